/*
 * Checks the development-mode rule as a function of its arguments alone, then the process-wide
 * Environment object and two helpers beside it. The rule's tests pass in their own variable
 * lookup, so the real environment plays no part. The Environment tests work on one shared object,
 * so a mode set by one test is still there for the next, and the startup flag can be taken once in
 * the whole run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "shell/env.h"

using namespace tolvex;

TEST(DevModeRule, FirstMatchWins) {
  struct Case {
    const char* name;
    std::string build;
    std::vector<std::string> args;
    std::optional<std::string> variable;
    bool want;
  };
  // An unset variable is nullopt and differs from one set to the empty string. In the last row the
  // value 0 does not veto the flag: "-dev" alone is enough.
  const Case cases[] = {
      {"development build", "development", {"Tolvex"}, std::nullopt, true},
      {"production build, nothing", "production", {"Tolvex"}, std::nullopt, false},
      {"--dev", "production", {"Tolvex", "--dev"}, std::nullopt, true},
      {"-dev", "production", {"Tolvex", "-dev"}, std::nullopt, true},
      {"upper case flag", "production", {"Tolvex", "--DEV"}, std::nullopt, false},
      {"word without dashes", "production", {"Tolvex", "dev"}, std::nullopt, false},
      {"variable 1", "production", {"Tolvex"}, "1", true},
      {"variable true", "production", {"Tolvex"}, "true", true},
      {"variable TRUE", "production", {"Tolvex"}, "TRUE", false},
      {"variable True", "production", {"Tolvex"}, "True", false},
      {"variable yes", "production", {"Tolvex"}, "yes", false},
      {"variable empty", "production", {"Tolvex"}, "", false},
      {"variable 0 with flag", "production", {"Tolvex", "-dev"}, "0", true},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "TOLVEX_DEV_MODE");
      return c.variable;
    };
    EXPECT_EQ(checkDevMode(c.build, c.args, getenv), c.want) << c.name;
  }
}

// The record goes in with devMode true and must come out as false, so the real mode does not show
// in the JSON.
TEST(Environment, GetEnvNeverReportsDevMode) {
  EnvResult rec;
  rec.appName = "Tolvex";
  rec.devMode = true;
  Json j = envToJson(rec);
  EXPECT_EQ(j["devMode"], false);
  EXPECT_EQ(j["appName"], "Tolvex");
  EXPECT_EQ(j["version"], "1.1");
  EXPECT_FALSE(j.contains("FromTaskSch"));
}

TEST(Environment, SetDevModeSwitchesBothWays) {
  auto& env = Environment::get();
  EnvResult rec;
  rec.devMode = true;
  env.init(rec);
  EXPECT_TRUE(env.devMode());
  env.setDevMode(false);
  EXPECT_FALSE(env.devMode());
  env.setDevMode(true);
  EXPECT_TRUE(env.devMode());
}

// Eight threads race for the flag and the count must be 1. A call made afterwards gets false too,
// so this holds only if nothing earlier in the process has taken the flag.
TEST(Environment, StartupFlagIsTrueForExactlyOneOfManyCallers) {
  Environment& env = Environment::get();
  std::atomic<int> trues{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (env.takeStartupFlag()) ++trues;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(trues.load(), 1);
  EXPECT_FALSE(env.takeStartupFlag());
}

TEST(Environment, ProcessorLevelIsAPsAbiLevel) {
  int level = detectX64Level();
#if defined(__x86_64__)
  EXPECT_GE(level, 1);
  EXPECT_LE(level, 4);
#else
  EXPECT_EQ(level, 0);
#endif
}
