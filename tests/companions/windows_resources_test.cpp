// The resource set a Windows host carries, built here with fixture core builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "embedded_files.h"

namespace tolvex {
// The explicit extern matters because a namespace-scope const has internal linkage by default;
// this one refers to the set defined in another translation unit.
extern const EmbeddedFileSet kTestWindowsResources;
}

namespace {

// Binary mode keeps Windows from translating line ends, so the bytes compare one to one. A file
// that cannot be opened gives an empty string, which then fails the comparison.
std::string contentOf(const char* file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WindowsResources, HoldTheTwoCompanionsAsBuiltAndTheCoreBuilds) {
  const auto& set = tolvex::kTestWindowsResources;
  // ElementsAre also fixes the order of the names, while the folder below is compared without
  // regard to order.
  EXPECT_THAT(set.list("resources"), ::testing::Optional(::testing::ElementsAre("launcher.exe", "sing-box", "watchdog.exe")));
  EXPECT_THAT(set.list("resources/sing-box"),
              ::testing::Optional(::testing::UnorderedElementsAre("win-amd64", "win-amd64-legacy")));

  for (auto [path, built] : {std::pair{"resources/watchdog.exe", WATCHDOG_EXE}, std::pair{"resources/launcher.exe", LAUNCHER_EXE}}) {
    auto bytes = set.read(path);
    // The assertion ends the test before bytes is dereferenced.
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(bytes->substr(0, 2), "MZ") << path;
    EXPECT_EQ(*bytes, contentOf(built)) << path;
  }
  EXPECT_EQ(set.read("resources/sing-box/win-amd64/sing-box.exe"), "standard core fixture\n");
  EXPECT_EQ(set.read("resources/sing-box/win-amd64-legacy/sing-box.exe"), "legacy core fixture\n");
}

}  // namespace
