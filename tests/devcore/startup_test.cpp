// The core started as the program starts it: its lines, its refusals, the
// working directory, the log settings, reload, and a quiet stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "support.h"

namespace devtest {
namespace {

// Runs the core as a separate process on a configuration written to a temporary directory, then
// checks its output lines, exit code and controller replies. The usual path is to take the
// program's configuration on free ports, change a key, write config.json, start the core and wait
// for a line, a reply or the exit. A core that starts is stopped with a signal and must return 0;
// a refused configuration must end the process by itself with 1. Two loggers share standard error:
// the std logger's deprecation notes come first, then the box logger's lines.
const std::string kWarnSpecial =
    "WARN[0000] legacy special outbounds is deprecated in sing-box 1.11.0 and will be removed in sing-box 1.13.0, "
    "checkout documentation for migration: "
    "https://sing-box.sagernet.org/migration/#migrate-legacy-special-outbounds-to-rule-actions";
// Kept without a level because it is printed as WARN when the core goes on and as ERROR when it
// refuses.
const std::string kTunNote =
    "legacy tun address fields is deprecated in sing-box 1.10.0 and will be removed in sing-box 1.12.0, checkout "
    "documentation for migration: https://sing-box.sagernet.org/migration/#tun-address-fields-are-merged";

// Each new object asks for its own pair of ports, so a test keeps one object and uses it for both
// the configuration and the expected text.
struct Ports {
  int mixed = free_port();
  int api = free_port();
};

// The program's configuration on free ports.
Json on_ports(const Ports& p) {
  Json c = program_config();
  c["inbounds"][1]["listen_port"] = p.mixed;
  c["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(p.api);
  return c;
}

// Returns lines.size() when nothing matches. The caller's chain of comparisons relies on this: a
// missing line gets an index past all real ones and breaks the expected order.
std::size_t index_of(const std::vector<std::string>& lines, const std::regex& re) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], re)) return i;
  }
  return lines.size();
}

TEST(Startup, ProgramConfigStartsAndStopsQuietly) {
  Ports p;
  RunningCore run(on_ports(p));
  ASSERT_TRUE(run.started);
  auto lines = run.core->lines();
  ASSERT_GE(lines.size(), 2u);
  // The two notes are compared in full and carry no date, because they come from the std logger
  // and not from the box logger, whose timestamps are on.
  EXPECT_EQ(lines[0], kWarnSpecial);
  EXPECT_EQ(lines[1], "WARN[0000] " + kTunNote);

  const std::string stamp = R"(^[+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";
  auto tun = index_of(lines, std::regex(stamp + R"(WARN inbound/tun\[tun-in\]: .*development core)"));
  auto mixed = index_of(lines, std::regex(stamp + R"(INFO inbound/mixed\[mixed-in\]: tcp server started at 127\.0\.0\.1:)" +
                                          std::to_string(p.mixed) + "$"));
  auto api = index_of(lines, std::regex(stamp + R"(INFO clash-api: restful api listening at 127\.0\.0\.1:)" +
                                        std::to_string(p.api) + "$"));
  auto started = index_of(lines, std::regex(stamp + R"(INFO sing-box started \(\d+\.\d+s\)$)"));
  EXPECT_LT(tun, lines.size());
  EXPECT_LT(mixed, api);
  EXPECT_LT(api, started);
  // The started line must be the last one, which also proves that it was found.
  EXPECT_EQ(started, lines.size() - 1);

  EXPECT_EQ(run.core->stop(SIGTERM), 0);
  // Waiting for the exit before reading again makes sure that anything printed during shutdown is
  // included in the count.
  run.core->wait_exit();
  EXPECT_EQ(run.core->lines().size(), lines.size()) << "nothing is printed on a clean stop";
  // All log output goes to standard error, so standard output stays empty.
  EXPECT_EQ(run.core->out(), "");
}

TEST(Startup, InterruptStopsCleanlyToo) {
  Ports p;
  RunningCore run(on_ports(p));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.core->stop(SIGINT), 0);
}

TEST(Startup, ProgramConfigRefusedWithoutTheVariable) {
  Ports p;
  TempDir dir;
  dir.write("config.json", on_ports(p).dump(2));
  // The second argument changes the environment of this child alone. The tun note then becomes an
  // ERROR followed by a FATAL line, while the note on special outbounds stays a WARN.
  Core core(Core::program_args(dir.path()), {{"ENABLE_DEPRECATED_TUN_ADDRESS_X", ""}});
  EXPECT_EQ(core.wait_exit(), 1);
  EXPECT_EQ(core.lines(), (std::vector<std::string>{
                              kWarnSpecial, "ERROR[0000] " + kTunNote,
                              "FATAL[0000] to continuing using this feature, set environment variable "
                              "ENABLE_DEPRECATED_TUN_ADDRESS_X=true"}));
}

// The cases are built before any port or directory is chosen, so the expected line holds
// placeholders that the test fills in. The change function receives the ports as well, for a case
// that needs a real number.
struct Refusal {
  std::string name;
  std::function<void(Json&, const Ports&)> change;
  std::string last_line;  // %M: mixed port, %A: controller port, %C: the config path
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, ExitOneWithTheFatalLine) {
  const auto& r = GetParam();
  Ports p;
  Json config = on_ports(p);
  // The change has to come before the configuration is written, since the core reads only the
  // file.
  r.change(config, p);
  TempDir dir;
  dir.write("config.json", config.dump(2));
  Core core(Core::program_args(dir.path()));
  EXPECT_EQ(core.wait_exit(), 1);
  std::string expected = std::regex_replace(r.last_line, std::regex("%M"), std::to_string(p.mixed));
  expected = std::regex_replace(expected, std::regex("%A"), std::to_string(p.api));
  // The path is filled in last, so a %M or %A inside it would not be replaced.
  expected = std::regex_replace(expected, std::regex("%C"), (dir.path() / "config.json").string());
  auto lines = core.lines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, because deprecation notes may be printed before the refusal.
  EXPECT_EQ(lines.back(), expected);
}

// The prefix shows how far the core got: a decode error names the file and the key path, a
// construction error says create service, and a failure while starting says start service. An
// unknown stack or a missing final outbound therefore passes decoding and is refused only at
// start.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{"UnknownKey", [](Json& c, const Ports&) { c["inbounds"][1]["listen_ports"] = 1; },
                "FATAL[0000] decode config at %C: inbounds[1].listen_ports: json: unknown field "
                "\"listen_ports\""},
        Refusal{"FinalNamesNoOutbound", [](Json& c, const Ports&) { c["route"]["final"] = "nowhere"; },
                "FATAL[0000] start service: default outbound not found: nowhere"},
        Refusal{"RealityWithoutUtls",
                [](Json& c, const Ports&) { c["outbounds"][0]["tls"]["utls"]["enabled"] = false; },
                "FATAL[0000] create service: initialize outbound[0]: uTLS is required by reality client"},
        Refusal{"UnknownStack", [](Json& c, const Ports&) { c["inbounds"][0]["stack"] = "lwip"; },
                "FATAL[0000] start service: start inbound/tun[tun-in]: unknown stack: lwip"},
        Refusal{"ControllerPortTaken",
                [](Json& c, const Ports& p) {
                  // Points the controller at the mixed inbound's port. That inbound listens
                  // earlier in the start order, so the controller finds the address in use.
                  c["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(p.mixed);
                },
                "FATAL[0000] start service: finish-start clash server: external controller listen error: listen tcp "
                "127.0.0.1:%M: bind: address already in use"}),
    [](const auto& info) { return info.param.name; });

TEST(Startup, ConfigNamedRelativeToDirectory) {
  // The program passes absolute paths; a relative -c is resolved inside -D.
  Ports p;
  TempDir dir;
  dir.write("config.json", on_ports(p).dump(2));
  // The arguments are spelled out here because the test needs a relative config name next to an
  // absolute directory.
  Core core({"run", "--disable-color", "-c", "config.json", "-D", dir.path().string()});
  EXPECT_TRUE(core.wait_for("sing-box started"));
  EXPECT_EQ(core.stop(SIGTERM), 0);
}

TEST(Startup, MissingDirectoryIsCreated) {
  Ports p;
  TempDir dir;
  dir.write("config.json", on_ports(p).dump(2));
  // Two missing levels, so the parent has to be created as well. The configuration stays outside
  // and is passed by its absolute path.
  auto work = dir.path() / "a" / "b";
  Core core({"run", "--disable-color", "-c", (dir.path() / "config.json").string(), "-D", work.string()});
  EXPECT_TRUE(core.wait_for("sing-box started"));
  EXPECT_TRUE(std::filesystem::is_directory(work));
  EXPECT_EQ(core.stop(SIGTERM), 0);
}

TEST(Startup, MissingConfigFile) {
  // Nothing is written to the directory, so reading fails before any deprecated key is seen and
  // the FATAL line is the only output.
  TempDir dir;
  std::string path = (dir.path() / "config.json").string();
  Core core(Core::program_args(dir.path()));
  EXPECT_EQ(core.wait_exit(), 1);
  EXPECT_EQ(core.lines(), std::vector<std::string>{"FATAL[0000] read config at " + path + ": open " + path +
                                                   ": no such file or directory"});
}

TEST(Startup, MixedPortTaken) {
  // Must stay alive for the whole test, since this server is what occupies the port. It replaces
  // p.mixed in the configuration.
  LoopbackServer taken("");
  Ports p;
  Json config = on_ports(p);
  config["inbounds"][1]["listen_port"] = taken.port();
  TempDir dir;
  dir.write("config.json", config.dump(2));
  Core core(Core::program_args(dir.path()));
  EXPECT_EQ(core.wait_exit(), 1);
  auto lines = core.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:" +
                              std::to_string(taken.port()) + ": bind: address already in use");
}

TEST(Startup, WarnLevelHidesStartedButServes) {
  Ports p;
  Json config = on_ports(p);
  config["log"]["level"] = "warn";
  TempDir dir;
  dir.write("config.json", config.dump(2));
  Core core(Core::program_args(dir.path()));
  // The started line is hidden at this level, so readiness is found by polling the controller
  // instead of waiting for output.
  EXPECT_TRUE(eventually([&] { return http(p.api, "GET", "/", {{"Authorization", "Bearer ID_4fq9zk2m"}}).status == 200; }));
  for (const auto& l : core.lines()) EXPECT_EQ(l.find("sing-box started"), std::string::npos) << l;
  EXPECT_EQ(core.stop(SIGTERM), 0);
}

TEST(Startup, DisabledLogKeepsOnlyStdLoggerLines) {
  Ports p;
  Json config = on_ports(p);
  // This silences the box logger only. The list is compared in full, so a single extra line would
  // fail the test.
  config["log"]["disabled"] = true;
  TempDir dir;
  dir.write("config.json", config.dump(2));
  Core core(Core::program_args(dir.path()));
  EXPECT_TRUE(eventually([&] { return http(p.api, "GET", "/version", {{"Authorization", "Bearer ID_4fq9zk2m"}}).status == 200; }));
  EXPECT_EQ(core.lines(), (std::vector<std::string>{kWarnSpecial, "WARN[0000] " + kTunNote}));
  EXPECT_EQ(core.stop(SIGTERM), 0);
}

TEST(Startup, WithoutTimestampAndIntoAFile) {
  Ports p;
  Json config = on_ports(p);
  config["log"]["timestamp"] = false;
  RunningCore console(config);
  ASSERT_TRUE(console.started);
  // Without a timestamp the line carries elapsed seconds; any four digits are accepted, since
  // start-up may take more than one second.
  EXPECT_TRUE(std::regex_match(console.core->lines().back(), std::regex(R"(INFO\[\d{4}\] sing-box started \(\d+\.\d+s\))")));
  EXPECT_EQ(console.core->stop(SIGTERM), 0);

  // Fresh ports keep the second start independent of whether the first core's ports are free
  // again.
  Ports q;
  config = on_ports(q);
  config["log"]["timestamp"] = false;
  // A relative name, which has to end up inside the temporary directory, where the poll below
  // opens it.
  config["log"]["output"] = "box.log";
  TempDir dir;
  dir.write("config.json", config.dump(2));
  Core core(Core::program_args(dir.path()));
  // The file may not exist or may be incomplete at first, so it is reopened and read in full on
  // each try. Lines in a file have neither colour nor elapsed seconds.
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(dir.path() / "box.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("INFO sing-box started (") != std::string::npos;
  }));
  EXPECT_EQ(core.stop(SIGTERM), 0);
  // Only the std logger's notes stay on standard error.
  EXPECT_EQ(core.lines().size(), 2u);
}

TEST(Startup, ReloadOnHangup) {
  Ports p;
  RunningCore run(on_ports(p));
  ASSERT_TRUE(run.started);
  // Remembers where the first start's output ends, so that its own started line is not counted
  // after the reload.
  std::size_t before = run.core->lines().size();

  // The unknown key makes the first reload fail. The process must survive it, because the next
  // SIGHUP goes to the same pid.
  run.dir.write("config.json", "{\"log\": {\"level\": \"info\"}, \"bogus\": 1}");
  ::kill(run.core->pid(), SIGHUP);
  EXPECT_TRUE(run.core->wait_for("reload service: decode config at"));
  auto lines = run.core->lines();
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(ERROR\[\d{4}\] reload service: decode config at .*config\.json: bogus: json: unknown field "bogus")")))
      << lines.back();

  Ports q;
  // The new configuration uses other ports, so a reply on q.api can come only from the reloaded
  // service.
  run.dir.write("config.json", on_ports(q).dump(2));
  ::kill(run.core->pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] {
    auto now = run.core->lines();
    // Exactly one started line is expected after the mark: the failed reload must not have printed
    // one.
    return std::count_if(now.begin() + static_cast<long>(before), now.end(),
                         [](const auto& l) { return l.find("sing-box started") != std::string::npos; }) == 1;
  }));
  EXPECT_TRUE(eventually([&] { return http(q.api, "GET", "/", {{"Authorization", "Bearer ID_4fq9zk2m"}}).status == 200; }));
  EXPECT_EQ(run.core->stop(SIGTERM), 0);
}

TEST(Check, ValidConfigExitsZeroWithOnlyTheNotes) {
  Ports p;
  TempDir dir;
  dir.write("config.json", on_ports(p).dump(2));
  // No --disable-color here, so the level names are coloured, unlike in the tests that pass the
  // flag.
  Core core({"check", "-c", (dir.path() / "config.json").string()});
  EXPECT_EQ(core.wait_exit(), 0);
  // The first 11 characters, the level, the bracketed seconds and a space, are cut off and
  // replaced by their coloured form. No started line follows, because check does not start the
  // service.
  EXPECT_EQ(core.lines(), (std::vector<std::string>{"\x1b[33mWARN\x1b[0m[0000] " + kWarnSpecial.substr(11),
                                                    "\x1b[33mWARN\x1b[0m[0000] " + kTunNote}));
}

TEST(Check, RefusalHasNoServicePrefix) {
  Ports p;
  Json config = on_ports(p);
  config["outbounds"][0]["tls"]["utls"]["enabled"] = false;
  config["route"]["final"] = "nowhere";  // a start check: `check` does not reach it
  TempDir dir;
  dir.write("config.json", config.dump(2));
  Core core({"check", "--disable-color", "-c", (dir.path() / "config.json").string()});
  EXPECT_EQ(core.wait_exit(), 1);
  // The run command reports the same refusal with "create service: " in front. Here the outbound
  // is still built, so the uTLS rule is checked, but the missing final outbound is not.
  EXPECT_EQ(core.lines().back(), "FATAL[0000] initialize outbound[0]: uTLS is required by reality client");
}

}  // namespace
}  // namespace devtest
