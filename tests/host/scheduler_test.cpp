/*
 * Drives the scheduler through the operations it registers on a host, the way a client would, and
 * watches the host's event channel for what it fires. Adding an entry answers with a flag and
 * either an id or the parser's refusal. The second test depends on real time, with waits chosen
 * around an interval of one second.
 */
#include "services/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

Json call(Host& host, const char* op, Json args) {
  // The operation must be registered before this, as the result of find is dereferenced unchecked.
  // A refused cron text is still an ok outcome; the refusal is in the value's flag.
  CallOutcome out = App::invoke(*host.app().find(op), args);
  EXPECT_TRUE(out.ok) << op << ": " << out.error;
  return out.value;
}

// Records the events the host emits.
struct EventLog {
  // Guards names, which the event sink fills while the test waits or counts.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> names;
  explicit EventLog(Host& host) {
    host.channel().addEventSink([this](const std::string& text) {
      std::lock_guard l(m);
      names.push_back(Json::parse(text)["name"]);
      cv.notify_all();
    });
  }
  size_t count(const std::string& name) {
    std::lock_guard l(m);
    return std::count(names.begin(), names.end(), name);
  }
  // Returns false if fewer than n events came within the limit. Events that arrived before the
  // call count too.
  bool waitFor(const std::string& name, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return std::count(names.begin(), names.end(), name) >= (long)n; });
  }
};

}  // namespace

TEST(Scheduler, OperationsHandOutIdsAndParserTexts) {
  Host host;
  Scheduler scheduler;
  registerSchedulerOperations(host, scheduler);

  Json first = call(host, "AddScheduledTask", {"0 0 0 1 1 *", "task-a"});
  ASSERT_EQ(first["flag"], true);
  // The id comes back as decimal text, while RemoveScheduledTask takes it as a number.
  const int id = std::stoi(first["data"].get<std::string>());

  EXPECT_EQ(call(host, "ValidateCron", {"*/5 * * * * *"}), (Json{{"flag", true}, {"data", "Success"}}));
  EXPECT_EQ(call(host, "ValidateCron", {"*/5 * * * *"}),
            (Json{{"flag", false},
                  {"data", "expected 6 fields (second minute hour day-of-month month day-of-week), found 5 in "
                           "\"*/5 * * * *\""}}));
  Json refused = call(host, "AddScheduledTask", {"* * * * *", "task-b"});
  EXPECT_EQ(refused["flag"], false);
  EXPECT_NE(refused["data"].get<std::string>().find("found 5"), std::string::npos);

  // Neither a validation nor a refused entry uses an id; a removed id is not handed out again.
  Json second = call(host, "AddScheduledTask", {"@daily", "task-c"});
  EXPECT_EQ(second, (Json{{"flag", true}, {"data", std::to_string(id + 1)}}));
  EXPECT_TRUE(call(host, "RemoveScheduledTask", {id + 1}).is_null());
  EXPECT_TRUE(call(host, "RemoveScheduledTask", {9999}).is_null());  // unknown ids are ignored
  EXPECT_EQ(call(host, "AddScheduledTask", {"@hourly", "task-d"})["data"], std::to_string(id + 2));
}

TEST(Scheduler, FiresItsEventUntilRemoved) {
  Host host;
  // Declared before the scheduler, so it outlives the source of the events it records.
  EventLog events(host);
  Scheduler scheduler;
  registerSchedulerOperations(host, scheduler);

  Json added = call(host, "AddScheduledTask", {"@every 1s", "tick"});
  ASSERT_EQ(added["flag"], true);
  scheduler.start();
  // Two firings one second apart need about 2 s, which leaves roughly 1.5 s for a slow machine.
  ASSERT_TRUE(events.waitFor("tick", 2, 3500ms)) << "fired " << events.count("tick") << " times";

  call(host, "RemoveScheduledTask", {std::stoi(added["data"].get<std::string>())});
  const size_t fired = events.count("tick");
  // Longer than the interval, so an entry that was still alive would fire at least once more.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(events.count("tick"), fired);
}
