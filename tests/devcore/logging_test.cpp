// Log line shapes: the std logger, the box logger with and without
// timestamps, and the "started" figure as sing-box 1.11 prints it.
#include <gtest/gtest.h>

#include <regex>

#include "logging.h"
#include "tracker.h"

namespace devcore {
namespace {

// Checks the exact text of log lines and timestamps, the box logger's filtering, level name
// parsing, and the JSON snapshot of the connection tracker. The formatting tests pass fixed inputs
// and compare whole strings, or use a regular expression where the clock or the local time zone
// enters the result. The tracker test depends on its order of calls: open a connection, add bytes,
// take a snapshot, close and finish the connection, then take a second snapshot to see what is
// left.
TEST(StartedFigure, KeepsSingBoxFormatting) {
  // 1.11 prints the hundredths and then their last digit once more.
  EXPECT_EQ(singbox_seconds(0.12), "0.122");
  // The hundredths are not padded: 0.05 gives 5, and the repeated last digit makes it 55.
  EXPECT_EQ(singbox_seconds(0.05), "0.55");
  EXPECT_EQ(singbox_seconds(1.50), "1.500");
  // Below one hundredth the count is 0, printed once and then repeated.
  EXPECT_EQ(singbox_seconds(0.001), "0.00");
  std::regex started(R"(sing-box started \(\d+\.\d+s\))");
  for (double s : {0.0, 0.004, 0.12, 0.99, 3.21}) {
    EXPECT_TRUE(std::regex_search("sing-box started (" + singbox_seconds(s) + "s)", started)) << s;
  }
}

TEST(StdLine, LevelAndSecondsSinceStart) {
  EXPECT_EQ(std_line(Level::Fatal, 0, "decode config at config.json: x", false),
            "FATAL[0000] decode config at config.json: x");
  // Elapsed seconds are padded to four digits, so 12 becomes 0012.
  EXPECT_EQ(std_line(Level::Warn, 12, "note", false), "WARN[0012] note");
  // Colour wraps the level name alone; the bracket stays outside the escape codes.
  EXPECT_EQ(std_line(Level::Fatal, 0, "x", true), "\x1b[31mFATAL\x1b[0m[0000] x");
}

TEST(BoxLine, Shapes) {
  auto now = Clock::now();
  std::string stamped = box_line({true, false, false}, Level::Info, now, 3, "sing-box started (0.122s)");
  EXPECT_TRUE(std::regex_match(stamped, std::regex(R"([+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} INFO sing-box started \(0\.122s\))")))
      << stamped;
  // Without a timestamp the elapsed 3 seconds appear as [0003]; with one, as above, they are left
  // out.
  EXPECT_EQ(box_line({false, false, false}, Level::Info, now, 3, "m"), "INFO[0003] m");
  EXPECT_EQ(box_line({false, false, true}, Level::Warn, now, 3, "m"), "WARN m");
  EXPECT_EQ(box_line({false, true, false}, Level::Info, now, 0, "m"), "\x1b[36mINFO\x1b[0m[0000] m");
  // A file never gets colour.
  EXPECT_EQ(box_line({false, true, true}, Level::Error, now, 0, "m"), "ERROR m");
}

TEST(BoxLogger, FiltersByLevelAndCanBeDisabled) {
  std::vector<std::string> lines;
  BoxLogger warn(false, Level::Warn, {false, false, false}, [&](const std::string& l) { lines.push_back(l); });
  warn.log(Level::Info, "sing-box started (0.00s)");
  warn.log(Level::Error, "bad");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR[0000] bad");

  lines.clear();
  BoxLogger off(true, Level::Trace, {false, false, false}, [&](const std::string& l) { lines.push_back(l); });
  // The threshold is Trace, so only the disabled flag can drop this Fatal line.
  off.log(Level::Fatal, "x");
  EXPECT_TRUE(lines.empty());
}

TEST(Levels, ParseTheConfigNames) {
  EXPECT_EQ(parse_level("warning"), Level::Warn);
  EXPECT_EQ(parse_level("trace"), Level::Trace);
  EXPECT_EQ(parse_level("panic"), Level::Panic);
  EXPECT_FALSE(parse_level("verbose"));
  // Names are matched case-sensitively.
  EXPECT_FALSE(parse_level("INFO"));
}

TEST(Timestamps, Rfc3339NanoDropsTrailingZeros) {
  // The 120 ms must print as .12, while the zone may be Z or an offset, depending on the machine.
  auto t = Clock::from_time_t(1700000000) + std::chrono::milliseconds(120);
  std::string s = rfc3339_nano(t);
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.12(Z|[+-]\d{2}:\d{2}))"))) << s;
  std::string whole = rfc3339_nano(Clock::from_time_t(1700000000));
  EXPECT_TRUE(std::regex_match(whole, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))"))) << whole;
}

TEST(Tracker, SnapshotShapeAndTotals) {
  Tracker tracker;
  ConnectionMetadata md;
  md.type = "mixed/mixed-in";
  md.source_ip = "127.0.0.1";
  md.source_port = 50000;
  md.host = "example.com";
  md.destination_port = 443;
  bool closed = false;
  // The chain runs from the node actually dialled out to the outermost group.
  auto c = tracker.open(md, {"node-1", "auto", "proxy"}, "final", [&] { closed = true; });
  tracker.add_upload(*c, 100);
  tracker.add_download(*c, 2000);
  auto snap = tracker.snapshot(42);
  ASSERT_EQ(snap["connections"].size(), 1u);
  const auto& j = snap["connections"][0];
  EXPECT_EQ(j["chains"], nlohmann::json({"node-1", "auto", "proxy"}));
  EXPECT_EQ(j["upload"], 100);
  EXPECT_EQ(j["download"], 2000);
  EXPECT_EQ(j["rule"], "final");
  EXPECT_EQ(j["rulePayload"], "");
  EXPECT_EQ(j["metadata"]["destinationPort"], "443");
  EXPECT_EQ(j["metadata"]["sourcePort"], "50000");
  EXPECT_EQ(j["metadata"]["host"], "example.com");
  EXPECT_EQ(j["metadata"]["destinationIP"], "");
  EXPECT_EQ(j["metadata"]["dnsMode"], "normal");
  EXPECT_TRUE(std::regex_match(j["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(snap["memory"], 42);

  // close_one finds the connection by id and runs the callback given to open; the test calls
  // finish itself before it expects an empty list.
  tracker.close_one(j["id"]);
  EXPECT_TRUE(closed);
  tracker.finish(c);
  auto after = tracker.snapshot(0);
  // With nothing open the field must still be an array, not null.
  EXPECT_EQ(after["connections"], nlohmann::json::array());
  // Finished connections still count in the totals.
  EXPECT_EQ(after["uploadTotal"], 100);
  EXPECT_EQ(after["downloadTotal"], 2000);
}

}  // namespace
}  // namespace devcore
