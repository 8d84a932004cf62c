// Exec, ExecBackground, ProcessInfo and KillProcess with real child processes (tests/host/exec_child.cpp).
#include "services/exec.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host.h"
#include "platform/processes.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "test_util.h"

using namespace tolvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kChild = EXEC_CHILD;

// Collects one background child's events.
struct Events {
  // Guards the fields below. The callbacks may run on another thread, so a test holds this lock
  // when it reads them while events can still arrive.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int ends = 0;
  bool linesAfterEnd = false;
  ExecEvents emit() {
    // Both callbacks keep a pointer to this object, so it must outlive the child's last event.
    return {[this](const std::string& name, std::vector<std::string> run) {
              std::lock_guard lock(m);
              EXPECT_EQ(name, "out");
              EXPECT_FALSE(run.empty());
              // Only noted here; the test checks the flag once it has finished waiting.
              if (ends) linesAfterEnd = true;
              lines.insert(lines.end(), run.begin(), run.end());
              cv.notify_all();
            },
            [this](const std::string& name) {
              std::lock_guard lock(m);
              EXPECT_EQ(name, "end");
              ++ends;
              cv.notify_all();
            }};
  }
  // The predicate is tested before sleeping, so an end that came before the call is not missed.
  // Returns false when the limit passes first, which some tests expect.
  bool waitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return ends > 0; });
  }
  // Looks for a whole line equal to the text, among all those received so far, so lines that came
  // earlier count as well.
  bool waitLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};

// Signal 0 delivers nothing and only checks that the process can be signalled.
bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Whether the process is gone entirely (ended and collected), polling for a while.
bool goneWithin(long pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A zombie still has its folder under /proc, so this turns true only once the process has been
    // collected as well.
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ExecTest : public ::testing::Test {
 protected:
  // Gives each test a fresh folder as base path and fills in the shared Environment again, so
  // nothing set by an earlier test leaks in.
  void SetUp() override {
    EnvResult rec;
    rec.appName = "Tolvex";
    rec.os = "linux";
    rec.basePath = dir.str();
    Environment::get().init(rec);
    Environment::get().setDevMode(true);  // the debug log, read by some tests
    Paths::init(dir.str(), dir.str());  // relative paths and the debug log land in the test folder
  }
  void TearDown() override {
    // Readers still running would deliver into a test's finished Events.
    for (Events* e : started_) EXPECT_TRUE(e->waitEnd()) << "a child's streams never ended";
    Environment::get().setDevMode(false);
  }
  std::string debugLog() const { return readText(dir.path / "logs/app_debug.log"); }

  // On success the data is the process number as text, and the events are listed for TearDown to
  // wait on. Tests that expect no end event, or no child at all, call ExecBackground directly so
  // that TearDown does not wait for them.
  long start(const std::string& program, std::vector<std::string> args, Events& events, ExecOptions options = {}) {
    auto r = ExecBackground(program, args, "out", "end", options, events.emit());
    EXPECT_TRUE(r.flag) << r.data;
    if (r.flag) started_.push_back(&events);
    return r.flag ? std::stol(r.data) : 0;
  }

  TempDir dir;
  // Owned here, so that they outlive the test body until TearDown has seen every end.
  Events& track() { return events_.emplace_back(); }
  // A deque keeps references to its elements valid when it grows at the end, which track() relies
  // on. Events also holds a mutex and cannot be moved, as a growing vector would need.
  std::deque<Events> events_;
  std::vector<Events*> started_;
};

}  // namespace

TEST_F(ExecTest, ExecReturnsBothStreamsInterleavedOrTheExitStatus) {
  // The child writes 1 and 3 to standard output and 2 to standard error, so the expected text also
  // proves that the order across the two streams is kept.
  EXPECT_EQ(Exec(kChild, {"interleave"}, {}), FlagResult::ok("1\n2\n3\n"));
  // The child prints "some output" before it exits, but a failing status replaces that text in the
  // result.
  EXPECT_EQ(Exec(kChild, {"exit", "1"}, {}), FlagResult::fail("exit status 1"));
  EXPECT_EQ(Exec(kChild, {"exit", "7"}, {}), FlagResult::fail("exit status 7"));
  // A bare name goes through the program search.
  EXPECT_EQ(Exec("sh", {"-c", "echo found"}, {}), FlagResult::ok("found\n"));
  // A bare name fails in the search and a path with a slash fails at the start, so the two
  // messages differ.
  EXPECT_EQ(Exec("no-such-program-here", {}, {}),
            FlagResult::fail("exec: \"no-such-program-here\": executable file not found in $PATH"));
  EXPECT_EQ(Exec("/no/such/program", {}, {}), FlagResult::fail("fork/exec /no/such/program: No such file or directory"));
  // The shell kills itself through $$, so the result has to name the signal, as there is no exit
  // status.
  EXPECT_EQ(Exec("sh", {"-c", "kill -KILL $$"}, {}), FlagResult::fail("signal: killed"));
}

// The link is found although the test does not change the working directory, because a relative
// program name is resolved below the base path. The trace still shows the name as the caller gave
// it, not the resolved one.
TEST_F(ExecTest, ExecTracesItsCallAndResolvesBelowTheProgramFolder) {
  fs::create_directories(dir.path / "tools");
  fs::create_symlink(kChild, dir.path / "tools/child");
  ::testing::internal::CaptureStderr();
  auto r = Exec("tools/child", {"exit", "0"}, {false, {{"A", "1"}}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Exec: tools/child [exit 0] {false map[A:1]}\n");
  EXPECT_EQ(r, FlagResult::ok("some output\n"));
}

TEST_F(ExecTest, ExecEnvironmentIsTheEntriesOrTheHostsWhole) {
  ::setenv("TOLVEX_EXEC_TEST", "inherited", 1);
  auto inherit = Exec(kChild, {"args-env"}, {});
  ASSERT_TRUE(inherit.flag);
  EXPECT_NE(inherit.data.find("env TOLVEX_EXEC_TEST=inherited\n"), std::string::npos);
  EXPECT_NE(inherit.data.find("env PATH="), std::string::npos);
  // The whole output is compared, so one inherited variable would make this fail: given entries
  // replace the host's environment and are not added to it.
  EXPECT_EQ(Exec(kChild, {"args-env"}, {false, {{"ONLY", "this one"}}}), FlagResult::ok("env ONLY=this one\n"));
  ::unsetenv("TOLVEX_EXEC_TEST");
}

// The child writes two double-byte characters in GB18030. With the first option set they come back
// as UTF-8, otherwise the bytes pass through untouched.
TEST_F(ExecTest, ExecConvertsGb18030OnlyWhenAsked) {
  EXPECT_EQ(Exec(kChild, {"gb18030"}, {true, {}}), FlagResult::ok("中文 ok\n"));
  EXPECT_EQ(Exec(kChild, {"gb18030"}, {false, {}}), FlagResult::ok("\xD6\xD0\xCE\xC4 ok\n"));
}

TEST_F(ExecTest, BackgroundLinesArriveAsEventsThenTheEnd) {
  struct Case {
    std::string mode;
    std::vector<std::string> lines;
  };
  // The long line has 102400 characters. It arrives as a piece of 65536 and one of 36864, and the
  // short lines after it must still come out whole.
  const Case cases[] = {
      {"crlf", {"a", "b"}},
      {"stderr-only", {"first", "second"}},
      {"empty-line", {"one", "", "three"}},
      {"long-line", {std::string(65536, 'x'), std::string(100 * 1024 - 65536, 'x'), "after one", "after two"}},
  };
  for (const auto& c : cases) {
    Events& events = track();
    long pid = start(kChild, {c.mode}, events);
    ASSERT_TRUE(events.waitEnd()) << c.mode;
    std::this_thread::sleep_for(50ms);  // a stray event after the end would show here
    // The wait gave up its lock on return and the reader may still be at work, so the fields are
    // read under a new one.
    std::lock_guard lock(events.m);
    EXPECT_EQ(events.lines, c.lines) << c.mode;
    EXPECT_EQ(events.ends, 1) << c.mode;
    EXPECT_FALSE(events.linesAfterEnd) << c.mode;
    EXPECT_TRUE(goneWithin(pid, 2s)) << c.mode << ": the child stays as a zombie";
  }
  std::string log = debugLog();
  EXPECT_NE(log.find("] [STDOUT PID:"), std::string::npos) << log;
  EXPECT_NE(log.find("] [STDERR PID:"), std::string::npos) << log;
  EXPECT_NE(log.find(" завершился\n"), std::string::npos) << log;
}

// Sends 200000 lines through a registered operation and its channel, and checks that none is lost,
// doubled or moved, that the end comes once and last, and that lines travel in groups.
TEST_F(ExecTest, ABurstOfLinesReachesTheBridgeWholeInOrderWithTheEndLast) {
  // Through the operation and the channel as a transport sees them: messages that may be lists
  // of events (a run of lines), unpacked here as the interface does.
  Host host;
  registerExecOperations(host);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int ends = 0, linesAfterEnd = 0, messages = 0;
  // A std::function, because the lambda has to call itself for nested lists.
  std::function<void(const Json&)> unpack = [&](const Json& msg) {
    if (msg.is_array()) {
      for (const auto& inner : msg) unpack(inner);
      return;
    }
    // A failed ASSERT leaves only this call of the lambda, not the test. The checks further down
    // then see the missing lines.
    ASSERT_EQ(msg.at("t"), "ev");
    if (msg.at("name") == "burst_out") {
      ASSERT_EQ(msg.at("data").size(), 1u);
      if (ends) ++linesAfterEnd;
      lines.push_back(msg["data"][0].get<std::string>());
    } else if (msg.at("name") == "burst_end") {
      EXPECT_EQ(msg.at("data"), Json::array());
      ++ends;
    }
  };
  host.channel().addEventSink([&](const std::string& text) {
    Json msg = Json::parse(text);
    std::lock_guard lock(m);
    // Counts messages as the transport gets them, before unpacking, so a list of many events
    // counts as one.
    ++messages;
    unpack(msg);
    cv.notify_all();
  });
  constexpr int kLines = 200000;
  std::promise<Json> reply;
  // The empty env object stands for no entries, so the child inherits the host's environment.
  Json call = {{"t", "call"}, {"id", 1}, {"op", "ExecBackground"},
               {"args", {kChild, {"many", std::to_string(kLines)}, "burst_out", "burst_end", {{"env", Json::object()}}}}};
  // The reply may come from another thread, so it is passed over through a promise. The wait below
  // has a limit, and a missing reply fails the test and does not hang it.
  host.channel().receive(call.dump(), [&](std::string text) { reply.set_value(Json::parse(text)); });
  auto future = reply.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  Json r = future.get();
  ASSERT_EQ(r["v"]["flag"], true) << r.dump();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ends > 0; }));
  }
  std::this_thread::sleep_for(50ms);  // a stray event after the end would show here
  std::lock_guard lock(m);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(linesAfterEnd, 0);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  // Stops at the first wrong line, since one lost line would shift all the later ones and report
  // each of them.
  for (int i = 0; i < kLines; ++i)
    if (lines[i] != "line " + std::to_string(i)) FAIL() << "line " << i << " is \"" << lines[i] << "\"";
  // Runs, not one message per line (the child writes 60 KB blocks).
  EXPECT_LT(messages, kLines / 10);
  // The debug log holds each line once, with its stream and process.
  const std::string log = debugLog();
  // The tag holds the child's process number and the start of the line text, so log entries of
  // other children or other kinds are not counted.
  const std::string tag = "] [STDOUT PID:" + r["v"]["data"].get<std::string>() + "] line ";
  size_t logged = 0;
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) ++logged;
  EXPECT_EQ(logged, static_cast<size_t>(kLines));
}

// The child ends at once while its grandchild holds the streams for 800 ms. The two checks below
// take at most 500 and 200 ms, 700 together, so they finish while the grandchild is still asleep
// and the end cannot have come yet.
TEST_F(ExecTest, TheEndWaitsForAGrandchildHoldingTheStreamsButTheChildIsCollected) {
  Events& events = track();
  long pid = start(kChild, {"grandchild", "800"}, events);
  ASSERT_TRUE(events.waitLine("parent " + std::to_string(pid)));
  EXPECT_TRUE(goneWithin(pid, 500ms)) << "the ended child must not stay a zombie";
  EXPECT_FALSE(events.waitEnd(200ms));
  ASSERT_TRUE(events.waitEnd());
  std::lock_guard lock(events.m);
  EXPECT_EQ(events.lines.back(), "grandchild done");
}

TEST_F(ExecTest, ChildrenGetTheirOwnGroupAndOnlyTheStandardDescriptors) {
  // An open descriptor of the host without close-on-exec, as a socket could be.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream, which the child has anyway, and the test would
  // prove nothing.
  ASSERT_GE(leaked, 3);
  Events& fds = track();
  Events& group = track();
  start(kChild, {"fds"}, fds);
  long pid = start(kChild, {"group"}, group);
  ASSERT_TRUE(fds.waitEnd() && group.waitEnd());
  ::close(leaked);
  // The child puts a space after each number, hence the one at the end. The descriptor opened
  // above would show up here as a further number.
  EXPECT_EQ(fds.lines, std::vector<std::string>{"0 1 2 "});
  std::string id = std::to_string(pid);
  // All three numbers equal the child's own, so it leads both a new group and a new session.
  EXPECT_EQ(group.lines, std::vector<std::string>{"pid " + id + " pgid " + id + " sid " + id});
  EXPECT_EQ(Exec(kChild, {"fds"}, {}), FlagResult::ok("0 1 2 \n"));
}

// An empty output name means that no events are sent, so the end event stays away too, although
// the child has ended.
TEST_F(ExecTest, WithoutAnOutputEventTheChildWritesToTheNullDevice) {
  Events& events = track();
  auto r = ExecBackground(kChild, {"flood"}, "", "end", {}, events.emit());
  ASSERT_TRUE(r.flag) << r.data;
  // Four MiB of output into an unread pipe would stop it; it ends and is collected.
  EXPECT_TRUE(goneWithin(std::stol(r.data), 5s));
  EXPECT_FALSE(events.waitEnd(100ms));
  EXPECT_TRUE(events.lines.empty());
}

// Background starts do not search for a bare name: "sh" is refused here although Exec finds it.
// The message carries the name as given, not the resolved path.
TEST_F(ExecTest, BackgroundRefusesAMissingProgram) {
  Events& events = track();
  auto r = ExecBackground("data/sing-box/sing-box", {}, "out", "end", {}, events.emit());
  EXPECT_EQ(r, FlagResult::fail("Error: Executable file not found: data/sing-box/sing-box"));
  r = ExecBackground("sh", {}, "out", "end", {}, events.emit());
  EXPECT_EQ(r, FlagResult::fail("Error: Executable file not found: sh"));
  EXPECT_NE(debugLog().find("] Error: Executable file not found: data/sing-box/sing-box\n"), std::string::npos);
}

// The link's file name is what makes this child the core. That brings the host's environment in
// place of the given entries, lets one known entry through, adds a fixed setting and rewrites the
// paths in the arguments.
TEST_F(ExecTest, TheCoreGetsTheHostEnvironmentAndItsFolder) {
  fs::create_directories(dir.path / "data/sing-box");
  fs::create_symlink(kChild, dir.path / "data/sing-box/sing-box");
  ::setenv("TOLVEX_EXEC_TEST", "host value", 1);
  Events& events = track();
  start("data/sing-box/sing-box", {"args-env", "data/sing-box/config.json", "-D", "data/sing-box"}, events,
        {false, {{"ENABLE_DEPRECATED_TUN_ADDRESS_X", "true"}, {"EXTRA", "dropped"}}});
  ::unsetenv("TOLVEX_EXEC_TEST");
  ASSERT_TRUE(events.waitEnd());
  // The rewritten arguments point to this folder directly below the application folder, not to the
  // data/sing-box folder the program was started from.
  const std::string folder = dir.str() + "/sing-box";
  std::vector<std::string> args, env;
  // The child prefixes its lines with "arg " or "env ", and each goes to the matching list in its
  // original order.
  for (const auto& l : events.lines) (l.rfind("arg ", 0) == 0 ? args : env).push_back(l);
  EXPECT_EQ(args, (std::vector<std::string>{"arg " + folder + "/config.json", "arg -D", "arg " + folder}));
  // Needed before the index below, which would wrap around on a list shorter than two.
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[env.size() - 2], "env ENABLE_DEPRECATED_TUN_ADDRESS_X=true");
  EXPECT_EQ(env.back(), "env SING_BOX_DISABLE_PRIVILEGED_TUN=true");
  EXPECT_NE(std::find(env.begin(), env.end(), "env TOLVEX_EXEC_TEST=host value"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "env EXTRA=dropped"), env.end());
  EXPECT_NE(debugLog().find("Transformed argument path: data/sing-box/config.json -> " + folder + "/config.json\n"),
            std::string::npos);
}

// Both links lead to the same program, so the expected names can only come from the path used to
// start it. The longer one has 26 characters, more than the 15 that Linux keeps as a process's
// short name.
TEST_F(ExecTest, ProcessInfoNamesTheProgramAsTheUserSeesIt) {
  fs::create_symlink(kChild, dir.path / "sing-box");
  fs::create_symlink(kChild, dir.path / "a-rather-long-program-name");
  Events& a = track();
  Events& b = track();
  // The children ignore SIGINT but end by themselves after 3000 ms, so they do not linger if an
  // assertion leaves the test before the kills below.
  long core = start(dir.str() + "/sing-box", {"ignore-int", "3000"}, a);
  long longer = start(dir.str() + "/a-rather-long-program-name", {"ignore-int", "3000"}, b);
  ASSERT_TRUE(a.waitLine("ready") && b.waitLine("ready"));
  EXPECT_EQ(ProcessInfo(core), FlagResult::ok("sing-box"));
  EXPECT_EQ(ProcessInfo(longer), FlagResult::ok("a-rather-long-program-name"));
  EXPECT_EQ(ProcessInfo(::getpid()), FlagResult::ok("host_tests"));
  EXPECT_EQ(ProcessInfo(0), FlagResult::fail("process 0 does not exist"));
  EXPECT_EQ(ProcessInfo(999999999), FlagResult::fail("process 999999999 does not exist"));
  ::kill(static_cast<pid_t>(core), SIGKILL);
  ::kill(static_cast<pid_t>(longer), SIGKILL);
}

// The child prints "got SIGINT" from its handler, so that line proves it was asked to stop and not
// forced. Waiting for "ready" matters, because the handler is in place only from then on.
TEST_F(ExecTest, KillProcessStopsAChildThatHonoursTheRequest) {
  Events& events = track();
  long pid = start(kChild, {"wait-int"}, events);
  ASSERT_TRUE(events.waitLine("ready"));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(KillProcess(pid), FlagResult::ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(events.waitEnd());
  EXPECT_EQ(events.lines, (std::vector<std::string>{"ready", "got SIGINT"}));
}

TEST_F(ExecTest, KillProcessFailsAtOnceForAMissingProcess) {
  // To kill(), 0 means the caller's own group and -1 every process it may signal. Both must be
  // refused as missing and not passed on.
  const long long ids[] = {999999999, 0, -1};
  for (long long id : ids) {
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(KillProcess(id), FlagResult::fail("open process " + std::to_string(id) + ": No such process"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  }
}

// A core that ended but that its parent has not collected yet (a parent that never reaps, or
// process 1 reaping orphans late) is gone: nothing must re-attach to it or wait for it.
TEST_F(ExecTest, AZombieIsGoneForProcessInfoKillProcessAndTheProcessList) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and buffers copied from the test process, which must not run or
  // be written twice.
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  auto zombie = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // In the stat line the state letter follows the program name in parentheses, so "Z" right
    // after the closing one marks a zombie.
    return line.find(") Z ") != std::string::npos;
  };
  // The child needs a moment to end after the fork, so this polls for up to five seconds. Until
  // the waitpid below, its number cannot be given to another process.
  for (int i = 0; i < 500 && !zombie(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(zombie());
  EXPECT_EQ(ProcessInfo(pid), FlagResult::fail("process " + std::to_string(pid) + " does not exist"));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(KillProcess(pid), FlagResult::fail("open process " + std::to_string(pid) + ": No such process"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  for (const auto& p : platform::listProcesses()) EXPECT_NE(p.pid, pid) << p.name;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST_F(ExecTest, KillProcessReachesAProcessTheHostDidNotStart) {
  // Started by the test itself, in the test's own process group, as a core left by an earlier run.
  pid_t pid = 0;
  const char* argv[] = {kChild.c_str(), "wait-int", nullptr};
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the pipe, which is enough for the test to learn when the child is
  // ready.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  ASSERT_EQ(::posix_spawn(&pid, kChild.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  char buf[16];
  // Blocks until the child has set its handler and written. The test's own write end is closed by
  // now, so a child that dies early gives 0 here and not an endless wait.
  ASSERT_GT(::read(pipeFds[0], buf, sizeof buf), 0);  // "ready"
  ::close(pipeFds[0]);
  EXPECT_EQ(ProcessInfo(pid), FlagResult::ok("exec_child"));
  // The test is the parent, so only it can collect this child. A thread does that while
  // KillProcess waits for the process to go.
  std::thread reaper([pid] {
    int status;
    ::waitpid(pid, &status, 0);
  });
  EXPECT_EQ(KillProcess(pid), FlagResult::ok());
  reaper.join();
  EXPECT_TRUE(alive(::getpid()));  // the request went to that process, not to our group
}

// The child ignores the request for 300 ms and then exits. That is well inside the grace period of
// 5 s passed here in place of the default.
TEST_F(ExecTest, KillProcessWaitsForAProcessThatEndsOnItsOwn) {
  // It ignores the request but ends within the grace period: success, and nothing more is sent.
  Events& events = track();
  long pid = start(kChild, {"ignore-int", "300"}, events);
  ASSERT_TRUE(events.waitLine("ready"));
  EXPECT_EQ(KillProcess(pid, 5s), FlagResult::ok());
  EXPECT_TRUE(goneWithin(pid, 1s));
}

TEST_F(ExecTest, KillProcessForcesAProcessThatIgnoresTheRequestAfterFifteenSeconds) {
  Events& events = track();
  // Without a second argument the child sleeps for 600000 ms, ten minutes, so it cannot end on its
  // own during the test.
  long pid = start(kChild, {"ignore-int"}, events);
  ASSERT_TRUE(events.waitLine("ready"));
  auto began = std::chrono::steady_clock::now();
  // The result is a failure although the process is gone afterwards, because it did not leave when
  // asked. The lower time bound shows that the full grace period was granted first.
  EXPECT_EQ(KillProcess(pid), FlagResult::fail("timeout waiting for process to exit"));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(goneWithin(pid, 1s));
  // A forced end still closes the streams, so the end event arrives as usual.
  EXPECT_TRUE(events.waitEnd());
}
