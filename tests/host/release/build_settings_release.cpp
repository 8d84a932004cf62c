// The build-settings code as a release build compiles it (TOLVEX_DEVELOPMENT_BUILD off): the
// override file is never read, also in dev mode, and the debug log hears of it once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/build_settings.h"
#include "test_util.h"

using namespace tolvex;

namespace {
std::vector<std::string> logged;
void collect(const std::string& line) { logged.push_back(line); }
}  // namespace

TEST(ReleaseBuildSettings, TheOverrideFileIsIgnoredAndSaidSoOnce) {
  EXPECT_FALSE(developmentBuild());
  TempDir dir;
  auto file = dir.path / "settings.json";
  writeText(file, R"({"apiHostPrimary":"http://127.0.0.1:9","updatePublisher":"Anyone"})");
  const Json& compiled = compiledBuildSettings();

  struct Case {
    const char* name;
    bool devMode;
    std::string path;
    size_t linesAfter;
  };
  const Case cases[] = {
      {"not in dev mode: nothing to say", false, file.string(), 0},
      {"dev mode without a file named", true, "", 0},
      {"dev mode with the file: ignored and said", true, file.string(), 1},
      {"said once only", true, file.string(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveBuildSettings(c.devMode, c.path.c_str(), collect), compiled) << c.name;
    EXPECT_EQ(logged.size(), c.linesAfter) << c.name;
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "settings: TOLVEX_SETTINGS is ignored: this is a release build");
}
