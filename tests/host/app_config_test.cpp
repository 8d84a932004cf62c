/*
 * Tests the YAML host configuration at three levels: conversion between text and record, creation
 * of the file on disk, and loading into the store shared by the whole process. The code under test
 * reports through a callback that appends to one global list, so tests that look at the log clear
 * it first. The starting record has a height of 510 where the file defaults have 640, which shows
 * whether a value was kept from the record or came from the file defaults.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/app_config.h"
#include "test_util.h"

using namespace tolvex;

namespace {
std::vector<std::string> g_logged;
void collect(const std::string& line) { g_logged.push_back(line); }

AppConfig startDefaults() {
  AppConfig c;
  c.Width = 360;
  c.Height = 510;
  return c;
}
}  // namespace

TEST(HostConfigFile, NewFileHoldsExactlyTheEightLines) {
  EXPECT_EQ(toYaml(defaultFileConfig()),
            "windowStartState: 0\n"
            "webviewGpuPolicy: 0\n"
            "width: 360\n"
            "height: 640\n"
            "multipleInstance: false\n"
            "rollingRelease: false\n"
            "starthidden: false\n"
            "exitOnClose: false\n");
}

TEST(HostConfigFile, LoadLaysPresentKeysOver) {
  struct Case {
    const char* name;
    std::string yaml;
    AppConfig want;
  };
  AppConfig rolling = startDefaults();
  rolling.RollingRelease = true;
  AppConfig mixed = startDefaults();
  mixed.Height = 700;
  mixed.ExitOnClose = true;
  // This one starts from the file defaults because its YAML sets the height to 640 itself.
  AppConfig all = defaultFileConfig();
  all.WindowStartState = 2;
  all.WebviewGpuPolicy = 1;
  all.MultipleInstance = true;
  all.StartHidden = true;
  // A wrong type costs only its own field: with "width: wide" the width stays 360 while the height
  // becomes 700. A syntax error discards the whole text, even the valid "width: 500" before it.
  const Case cases[] = {
      {"only rollingRelease", "rollingRelease: true\n", rolling},
      {"wrong types skip only their field", "width: wide\nheight: 700\nmultipleInstance: 3\nexitOnClose: true\n",
       mixed},
      {"a list where a number belongs", "width: [1, 2]\nrollingRelease: true\n", rolling},
      {"unknown keys ignored", "rollingRelease: true\ncolour: blue\n", rolling},
      {"broken YAML changes nothing", "width: 500\nheight: [\n", startDefaults()},
      {"not a mapping changes nothing", "- width\n- 500\n", startDefaults()},
      {"empty file changes nothing", "", startDefaults()},
      {"lower-case starthidden key",
       "windowStartState: 2\nwebviewGpuPolicy: 1\nwidth: 360\nheight: 640\nmultipleInstance: true\n"
       "starthidden: true\n",
       all},
  };
  for (const auto& c : cases) EXPECT_EQ(applyYaml(startDefaults(), c.yaml), c.want) << c.name;
}

TEST(HostConfigFile, CreatedWhenAbsentAndLeftAloneAfterwards) {
  TempDir dir;
  // The test makes none of these parent folders, so the call has to create them.
  auto file = dir.path / "build/bin/data/user.yaml";
  g_logged.clear();
  createHostConfigIfAbsent(file.string(), collect);
  EXPECT_EQ(readText(file), toYaml(defaultFileConfig()));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  writeText(file, "width: 400\n");
  createHostConfigIfAbsent(file.string(), collect);
  EXPECT_EQ(readText(file), "width: 400\n");
  EXPECT_TRUE(g_logged.empty());
}

TEST(HostConfigFile, LoadIntoTheProcessRecord) {
  TempDir dir;
  auto& store = AppConfigStore::get();
  store.replace(startDefaults());
  g_logged.clear();

  loadHostConfig((dir.path / "missing.yaml").string(), collect);
  ASSERT_EQ(g_logged.size(), 1u);
  // Only the prefix is compared, since the rest of the message depends on the cause.
  EXPECT_EQ(g_logged[0].rfind("Error reading config: ", 0), 0u) << g_logged[0];
  EXPECT_EQ(store.snapshot(), startDefaults());

  writeText(dir.path / "user.yaml", "rollingRelease: true\n");
  loadHostConfig((dir.path / "user.yaml").string(), collect);
  EXPECT_TRUE(store.snapshot().RollingRelease);
  // The height stays 510, so loading lays the file over the store's current record and not over
  // the file defaults.
  EXPECT_EQ(store.snapshot().Height, 510);
}
