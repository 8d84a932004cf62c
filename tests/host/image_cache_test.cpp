/*
 * Fills an image cache folder from a small embedded file set and looks at what ends up on disk and
 * in the log. The embedded set itself is also tested for listing and reading. The log lines go to
 * one global vector that only grows unless a test clears it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/image_cache.h"
#include "test_util.h"

using namespace tolvex;

namespace {
const EmbeddedFile kFiles[] = {
    {"frontend/dist/imgs/logo.svg", "<svg/>"},
    {"frontend/dist/imgs/spinner.svg", "<svg spin/>"},
    {"frontend/dist/index.html", "<html>"},
};
// The count is passed apart from the array, so it must change whenever a file is added above.
const EmbeddedFileSet kSet{kFiles, 3};
std::vector<std::string> g_logged;
void collect(const std::string& line) { g_logged.push_back(line); }
}  // namespace

TEST(ImageCache, ReplacedImagesStayAndDeletedOnesComeBack) {
  TempDir dir;
  auto cache = dir.path / "data/.cache/imgs";
  fillImageCache(kSet, cache.string(), collect);
  EXPECT_EQ(readText(cache / "logo.svg"), "<svg/>");
  EXPECT_EQ(readText(cache / "spinner.svg"), "<svg spin/>");
  EXPECT_FALSE(std::filesystem::exists(cache / "index.html"));

  writeText(cache / "logo.svg", "mine");
  std::filesystem::remove(cache / "spinner.svg");
  // The second fill writes only what is missing: the edited logo survives, while the removed
  // spinner is written again.
  fillImageCache(kSet, cache.string(), collect);
  EXPECT_EQ(readText(cache / "logo.svg"), "mine");
  EXPECT_EQ(readText(cache / "spinner.svg"), "<svg spin/>");
  EXPECT_TRUE(g_logged.empty());
}

TEST(EmbeddedFileSet, ListsNamesInNameOrder) {
  // Sorted by path, "win-amd64-legacy/..." comes before "win-amd64/...".
  const EmbeddedFile files[] = {
      {"resources/launcher.exe", "l"},
      {"resources/sing-box/win-amd64-legacy/sing-box.exe", "b"},
      {"resources/sing-box/win-amd64/sing-box.exe", "a"},
      {"resources/sing-box/win-amd64/z.txt", "z"},
  };
  EmbeddedFileSet set{files, 4};
  EXPECT_EQ(*set.list("resources/sing-box"), (std::vector<std::string>{"win-amd64", "win-amd64-legacy"}));
  EXPECT_EQ(*set.list("resources/"), (std::vector<std::string>{"launcher.exe", "sing-box"}));
  EXPECT_FALSE(set.list("nothing"));
  EXPECT_EQ(set.read("resources/sing-box/win-amd64/sing-box.exe"), "a");
  // A folder prefix is no file, so reading it yields nothing even though it can be listed.
  EXPECT_FALSE(set.read("resources/sing-box"));
}

TEST(ImageCache, MissingImageFolderIsLogged) {
  TempDir dir;
  const EmbeddedFile none[] = {{"frontend/dist/index.html", "<html>"}};
  g_logged.clear();
  fillImageCache(EmbeddedFileSet{none, 1}, (dir.path / "imgs").string(), collect);
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].rfind("Error reading images directory: ", 0), 0u);
  // The cache folder is created even when there are no images to put in it.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "imgs"));
}
