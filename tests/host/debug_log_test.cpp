/*
 * Tests the debug log: the format of one line, and writing to the logs folder under the data path,
 * which happens in dev mode only. The environment and the paths are process-wide, so they are
 * initialised before the first write.
 */
#include <gtest/gtest.h>

#include <regex>

#include "shell/debug_log.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "test_util.h"

using namespace tolvex;

TEST(DebugLog, LineFormat) {
  std::tm t{};
  // A tm counts years from 1900 and months from 0, so month 0 is January.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogLine(t, "Error reading config: x"), "[2026-01-05 07:03:09] Error reading config: x\n");
}

TEST(DebugLog, WrittenOnlyInDevModeToTheLogsFolder) {
  TempDir dir;
  EnvResult rec;
  rec.os = "linux";
  rec.basePath = dir.str();
  rec.appName = "Tolvex";
  Environment::get().init(rec);
  Paths::init(dir.str() + "/appdata", dir.str());
  auto file = dir.path / "appdata/logs/app_debug.log";

  ForceSaveLog("not in dev mode");
  // Outside dev mode not even the folder may appear.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "appdata"));

  Environment::get().setDevMode(true);
  ForceSaveLog("first");
  ForceSaveLog("second");
  std::string text = readText(file);
  EXPECT_NE(text.find("] first\n["), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 9), "] second\n");
  EXPECT_EQ(text[0], '[');
  EXPECT_FALSE(std::filesystem::exists(dir.path / "app_debug.log"));  // not beside the program

  // A run of lines: each with the prefix and its own time stamp, empty ones kept.
  ForceSaveLogLines("[STDOUT PID:7] ", {"a", "", "c"});
  // An empty run adds nothing; the pattern below is anchored at the end and would otherwise fail.
  ForceSaveLogLines("[STDOUT PID:7] ", {});
  text = readText(file);
  const std::string stamp = R"(\[[-0-9: ]{19}\] \[STDOUT PID:7\] )";
  EXPECT_TRUE(std::regex_search(text, std::regex("\\] second\n" + stamp + "a\n" + stamp + "\n" + stamp + "c\n$")))
      << text;
  // Other tests in this process share the setting, so it is switched off again.
  Environment::get().setDevMode(false);
}
