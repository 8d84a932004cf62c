/*
 * Checks how the settings compiled into the program combine with an optional JSON file. In dev
 * mode the file's keys are laid over the compiled ones; outside dev mode, or when the path is
 * empty, the file is absent or its text does not parse, the compiled settings come through
 * unchanged.
 */
#include <gtest/gtest.h>

#include "shell/build_settings.h"
#include "test_util.h"

using namespace tolvex;

TEST(BuildSettings, TheOverrideFileCountsOnlyInDevMode) {
  TempDir dir;
  const Json& compiled = compiledBuildSettings();
  ASSERT_TRUE(compiled.contains("apiHostPrimary"));
  auto file = dir.path / "settings.json";
  writeText(file, R"({"apiHostPrimary":"http://127.0.0.1:9","extra":{"a":1}})");

  struct Case {
    const char* name;
    bool devMode;
    std::string path;
    std::string wantPrimary;
  };
  const std::string primary = compiled["apiHostPrimary"];
  const Case cases[] = {
      {"dev mode: laid over", true, file.string(), "http://127.0.0.1:9"},
      {"not in dev mode: ignored", false, file.string(), primary},
      {"no file named", true, "", primary},
      {"missing file", true, (dir.path / "none.json").string(), primary},
  };
  for (const auto& c : cases) {
    Json s = effectiveBuildSettings(c.devMode, c.path.c_str());
    EXPECT_EQ(s["apiHostPrimary"], c.wantPrimary) << c.name;
    // The file does not name this key, so it must keep its compiled value: the overlay works key
    // by key and does not replace the whole object.
    EXPECT_EQ(s["apiHostFallback"], compiled["apiHostFallback"]) << c.name;
  }

  writeText(file, "[not an object");
  EXPECT_EQ(effectiveBuildSettings(true, file.string().c_str()), compiled);
}
