/*
 * Tests the work done just before the program closes: announce the exit, end leftover core
 * processes, then undo the system proxy in the way the platform needs. Most steps go through a set
 * of replaceable actions, so the tests can record their order and fake their results. One test
 * uses a real child process to prove that the forced kill follows the polite request. The GNOME
 * tests check that proxy settings are cleared only while they point at this program's own core.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "json.h"
#include "shell/close_hook.h"
#include "test_util.h"

using namespace tolvex;
using platform::Command;

TEST(CloseHook, ProxyResetCommandsBySystem) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // The /f switch makes reg overwrite an existing value without asking; otherwise it would stop at
  // a prompt.
  EXPECT_EQ(proxyResetCommands("windows"),
            (std::vector<Command>{
                {"reg", {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}},
                {"reg", {"add", key, "/v", "ProxyServer", "/d", "", "/f"}},
            }));
  EXPECT_EQ(proxyResetCommands("darwin"),
            (std::vector<Command>{
                {"networksetup", {"-setwebproxystate", "Wi-Fi", "off"}},
                {"networksetup", {"-setsecurewebproxystate", "Wi-Fi", "off"}},
                {"networksetup", {"-setsocksfirewallproxystate", "Wi-Fi", "off"}},
            }));
  EXPECT_TRUE(proxyResetCommands("linux").empty());
}

TEST(CloseHook, StepsInOrderAndOnlyCoreProcesses) {
  std::vector<std::string> steps;
  CloseHookActions actions{
      [&] { steps.push_back("emit"); },
      [] {
        // On Windows the name must match with its extension, so 12 ("sing-box") is left alone
        // while 10 and 13 are ended.
        return std::vector<platform::ProcessEntry>{
            {10, "sing-box.exe"}, {11, "explorer.exe"}, {12, "sing-box"}, {13, "sing-box.exe"}};
      },
      [&](long pid, std::chrono::milliseconds grace) {
        steps.push_back("end " + std::to_string(pid) + " after " + std::to_string(grace.count()));
        return pid != 10;  // a process that cannot be opened does not stop the others
      },
      [&](const Command& c) {
        // The arguments start with add, the key and /v, so index 3 is the name of the value being
        // written.
        steps.push_back(c.program + " " + c.args[3]);
        return 1;  // failures are ignored
      },
  };
  EXPECT_TRUE(runBeforeCloseHook("windows", actions));
  EXPECT_EQ(steps, (std::vector<std::string>{"emit", "end 10 after 500", "end 13 after 500", "reg ProxyEnable",
                                             "reg ProxyServer"}));
}

TEST(CloseHook, EndsARealProcessNamedLikeTheCore) {
  TempDir dir;
  auto fake = dir.path / "sing-box";
  std::filesystem::copy_file("/bin/sleep", fake);
  pid_t pid = fork();
  if (pid == 0) {
    // Ignore the polite request, so only the kill after the grace period ends it.
    signal(SIGTERM, SIG_IGN);
    // An ignored signal stays ignored across exec, so the sleep program inherits the setting.
    execl(fake.c_str(), "sing-box", "30", nullptr);
    // Leaves a failed child at once, without running the exit handlers and buffered output it
    // copied from the test process.
    _exit(127);
  }
  // Wait until the system lists it under the core's name.
  bool listed = false;
  // Tries up to 200 times with 10 ms pauses, about two seconds. Seeing the new name also proves
  // that exec has happened, so SIGTERM is already ignored when the hook sends it.
  for (int i = 0; i < 200 && !listed; ++i) {
    for (auto& p : platform::listProcesses())
      if (p.pid == pid && p.name == "sing-box") listed = true;
    if (!listed) usleep(10000);
  }
  ASSERT_TRUE(listed);
  bool emitted = false;
  runBeforeCloseHook("linux", [&] { emitted = true; });
  int status = 0;
  // If the hook failed to kill it, the child would end by itself after 30 seconds and the signal
  // checks below would fail.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(emitted);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The same table as the interface's read of GNOME's settings: one rule in both languages.
TEST(CloseHook, GnomeProxyReadsFollowTheSharedTable) {
  std::ifstream in(GNOME_PROXY_READS);
  ASSERT_TRUE(in) << GNOME_PROXY_READS;
  Json table = Json::parse(in);
  const int port = table.at("port").get<int>();
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    std::string address =
        gnomeProxyAddress(c.at("mode"), c.at("http").at(0), c.at("http").at(1), c.at("socks").at(0), c.at("socks").at(1));
    EXPECT_EQ(address, c.at("address").get<std::string>()) << c.dump();
    EXPECT_EQ(proxyAddressIsCore(address, port), c.at("ours").get<bool>()) << c.dump();
  }
}

// Linux: the hook reads GNOME's proxy settings and clears them only while they are ours.
TEST(CloseHook, LinuxClearsGnomeProxyOnlyWhenOurs) {
  for (bool ours : {true, false}) {
    std::vector<std::string> sets;
    CloseHookActions actions{
        [] {},
        [] { return std::vector<platform::ProcessEntry>{}; },
        [](long, std::chrono::milliseconds) { return true; },
        [&](const Command& c) {
          std::string line = c.program;
          for (const auto& a : c.args) line += " " + a;
          sets.push_back(line);
          return 0;
        },
        [&](const Command& c) -> std::optional<std::string> {
          // The arguments are the verb, the schema and the key, so this gives text such as
          // "org.gnome.system.proxy mode".
          const std::string key = c.args.at(1) + " " + c.args.at(2);
          if (key == "org.gnome.system.proxy mode") return "'manual'\n";
          // Mode and port are the same in both runs, so the host alone decides whether the proxy
          // is ours. The quotes and the line end imitate what gsettings prints, and the hook has
          // to strip them.
          if (key == "org.gnome.system.proxy.http host") return ours ? "'127.0.0.1'\n" : "'proxy.lan'\n";
          if (key == "org.gnome.system.proxy.http port") return "20122\n";
          // The SOCKS keys have no answer here; the hook must still decide from the HTTP pair.
          return std::nullopt;
        },
    };
    runBeforeCloseHook("linux", actions);
    if (ours)
      EXPECT_EQ(sets, (std::vector<std::string>{"gsettings set org.gnome.system.proxy mode none"}));
    else
      EXPECT_TRUE(sets.empty());
  }
}
