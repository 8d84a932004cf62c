/*
 * Runs the file operations against real files in a temporary folder and compares both their
 * answers and the state left on disk, which the tests read back through their own helpers. The
 * fixture points the process-wide environment and paths at that folder before a test body runs, so
 * relative paths given to the operations and paths built for checking meet at the same files. The
 * Base64 tests need no folder and use the plain test form. Mode bits and inode details are checked
 * with POSIX calls, so the tests need a POSIX host.
 */
#include "services/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "test_util.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

// Relative paths resolve below the application-data folder, a fresh folder per test.
class Files : public ::testing::Test {
 protected:
  // The environment and the paths are shared by the whole process, so they are set again for each
  // test; otherwise a test would still resolve paths below the folder of the one before it.
  void SetUp() override {
    EnvResult rec;
    rec.appName = "Tolvex";
    rec.os = "linux";
    rec.basePath = dir.str();
    Environment::get().init(rec);
    Paths::init(dir.str(), dir.str());  // relative paths and the debug log land in the test folder
  }
  // Builds the expected location without asking the code under test, so a wrong path resolution
  // there shows up as a missing or unchanged file.
  fs::path at(const std::string& rel) const { return dir.path / rel; }

  TempDir dir;
};

// The iterator gives entries in no fixed order, so the names are sorted before they are compared.
// Subfolders are listed by name but not entered.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Base64, EncodesAndDecodesWithPadding) {
  // The lengths cover each padding form: one byte gives two characters and "==", two bytes give
  // three and "=", three bytes give none. The explicit length 3 keeps the leading zero byte, which
  // would otherwise end the string at once.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    std::string error;
    auto back = base64Decode(text, &error);
    ASSERT_TRUE(back) << text << ": " << error;
    EXPECT_EQ(*back, bytes);
  }
  // Line breaks inside the text are skipped, as mail-style encoders insert them.
  EXPECT_EQ(base64Decode("YW\r\nJj", nullptr).value_or("?"), "abc");
}

TEST(Base64, RejectsWhatIsNotStandardBase64) {
  // The number is a zero-based offset: the star in "YW*j" is at 2. "YWJ" has valid characters
  // throughout and reports 0, not its end at 3.
  const std::pair<const char*, const char*> cases[] = {
      {"YW*j", "illegal base64 data at input byte 2"},  // outside the alphabet
      {"YWJ", "illegal base64 data at input byte 0"},   // missing padding
      {"Y===", "illegal base64 data at input byte 1"},  // too much padding
      {"YQ==YQ==", "illegal base64 data at input byte 4"},  // data after the end
      {"YW-j", "illegal base64 data at input byte 2"},  // URL alphabet
      {"YQ=a", "illegal base64 data at input byte 3"},
  };
  for (const auto& [text, message] : cases) {
    std::string error;
    EXPECT_FALSE(base64Decode(text, &error)) << text;
    EXPECT_EQ(error, message) << text;
  }
}

TEST_F(Files, WritefileCreatesTheFoldersAndReadfileReadsBothModes) {
  auto w = Writefile("data/one/two/settings.yaml", "key: värde\n", "Text");
  EXPECT_EQ(w, FlagResult::ok());
  EXPECT_EQ(readText(at("data/one/two/settings.yaml")), "key: värde\n");
  EXPECT_EQ(Readfile("data/one/two/settings.yaml", "Text"), FlagResult::ok("key: värde\n"));

  // In Binary mode the content travels as Base64 in both directions while the disk holds the raw
  // bytes: four characters "AP8Q" become the three bytes 00 FF 10.
  EXPECT_EQ(Writefile("data/three.bin", "AP8Q", "Binary"), FlagResult::ok());
  EXPECT_EQ(readText(at("data/three.bin")), std::string("\0\xff\x10", 3));
  EXPECT_EQ(Readfile("data/three.bin", "Binary"), FlagResult::ok("AP8Q"));

  // An empty file and an unknown mode give the same answer, so a caller cannot tell them apart
  // from the result. Mode names are case-sensitive: "text" is not "Text".
  writeText(at("empty"), "");
  EXPECT_EQ(Readfile("empty", "Binary"), FlagResult::ok(""));
  // Another mode reads nothing but is no failure.
  EXPECT_EQ(Readfile("data/three.bin", "text"), FlagResult::ok(""));
  // Absolute paths are taken as they are.
  EXPECT_EQ(Readfile(at("data/three.bin").string(), "Binary"), FlagResult::ok("AP8Q"));
}

TEST_F(Files, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
  writeText(at("data/user.yaml"), "old\n");
  // The second case fails because the line break is skipped and "new" is left, three characters
  // without padding. The third shows that writing refuses an unknown mode, whereas reading accepts
  // it.
  const std::pair<const char*, const char*> cases[] = {{"not base64!", "Binary"}, {"new\n", "Binary"}, {"new\n", "Texts"}};
  for (const auto& [content, mode] : cases) {
    auto r = Writefile("data/user.yaml", content, mode);
    EXPECT_FALSE(r.flag) << mode;
    EXPECT_EQ(readText(at("data/user.yaml")), "old\n") << mode;
  }
  // Offset 3 is the space after "not".
  EXPECT_EQ(Writefile("data/user.yaml", "not base64!", "Binary").data, "illegal base64 data at input byte 3");
  EXPECT_EQ(Writefile("data/user.yaml", "x", "Texts").data, "unknown mode \"Texts\": expected \"Text\" or \"Binary\"");

  // A folder in the file's place: the rename fails and the temporary file is gone again.
  fs::create_directories(at("data/folder/inner"));
  auto r = Writefile("data/folder", "text", "Text");
  EXPECT_FALSE(r.flag);
  // Finding "rename" in the message shows that the write got as far as its last step, so a
  // temporary file had existed and the listing below really tests its removal.
  EXPECT_NE(r.data.find("rename"), std::string::npos) << r.data;
  EXPECT_EQ(leftovers(at("data")), (std::vector<std::string>{"folder", "user.yaml"}));
}

TEST_F(Files, ConcurrentWritesEachLandWholeAndTheFileKeepsItsMode) {
  writeText(at("data/profiles.yaml"), "first\n");
  ::chmod(at("data/profiles.yaml").c_str(), 0600);
  std::vector<std::string> contents;
  // Each text repeats one letter, from a to h, so a file mixed from two writers or cut short
  // equals none of the eight.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(200000, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  // The threads hold references into contents, which must stay unchanged until they are joined.
  for (const auto& c : contents)
    writers.emplace_back([&c] { EXPECT_TRUE(Writefile("data/profiles.yaml", c, "Text").flag); });
  for (auto& t : writers) t.join();
  // Which writer comes last is left open; the result just has to be one complete text.
  std::string final = readText(at("data/profiles.yaml"));
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end()) << "a mixed or cut file";
  EXPECT_EQ(leftovers(at("data")), std::vector<std::string>{"profiles.yaml"});
  struct stat st {};
  ASSERT_EQ(::stat(at("data/profiles.yaml").c_str(), &st), 0);
  // The file is replaced rather than rewritten, so the new one has to take over the 0600 set
  // before the writes. The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, WritefileThroughALinkReplacesTheLinkedFile) {
  writeText(at("real/settings.yaml"), "old");
  fs::create_directories(at("data"));
  fs::create_symlink(at("real/settings.yaml"), at("data/settings.yaml"));
  EXPECT_EQ(Writefile("data/settings.yaml", "new", "Text"), FlagResult::ok());
  // Renaming onto the link's own path would put a plain file in place of the link, so the write
  // has to go to the link's target.
  EXPECT_TRUE(fs::is_symlink(at("data/settings.yaml")));
  EXPECT_EQ(readText(at("real/settings.yaml")), "new");
}

TEST_F(Files, RemoveMakeMoveAndExists) {
  writeText(at("data/rules/a.srs"), "a");
  // The answer is text in the data; the flag stays true for "false" as well.
  EXPECT_EQ(FileExists("data/rules/a.srs"), FlagResult::ok("true"));
  EXPECT_EQ(FileExists("data/rules"), FlagResult::ok("true"));
  EXPECT_EQ(FileExists("data/missing"), FlagResult::ok("false"));
  // A path below a plain file gives a different system error than a missing name, yet it counts as
  // not existing.
  EXPECT_EQ(FileExists("data/rules/a.srs/below"), FlagResult::ok("false"));

  EXPECT_EQ(Movefile("data/rules/a.srs", "data/b.srs"), FlagResult::ok());
  EXPECT_EQ(readText(at("data/b.srs")), "a");
  auto missing = Movefile("data/nothing", "data/c");
  EXPECT_FALSE(missing.flag);
  EXPECT_NE(missing.data.find("No such file or directory"), std::string::npos) << missing.data;

  // The folder still holds b.srs and rules, so removal works on whole trees. Removing something
  // absent succeeds too.
  EXPECT_EQ(Removefile("data"), FlagResult::ok());
  EXPECT_FALSE(fs::exists(at("data")));
  EXPECT_EQ(Removefile("data/never/was"), FlagResult::ok());
  // An empty path joined to the base would name the base folder itself, so it is refused, and the
  // folder must still stand afterwards.
  EXPECT_FALSE(Removefile("").flag);
  EXPECT_TRUE(fs::exists(dir.path));

  EXPECT_EQ(Makedir("data/x/y"), FlagResult::ok());
  EXPECT_EQ(Makedir("data/x/y"), FlagResult::ok());
  writeText(at("plain"), "");
  EXPECT_FALSE(Makedir("plain").flag);
  EXPECT_EQ(AbsolutePath("data/../data/x"), FlagResult::ok(at("data/x").string()));
  EXPECT_EQ(AbsolutePath("/etc/hosts"), FlagResult::ok("/etc/hosts"));
}

TEST_F(Files, ReaddirListsNameSizeAndKindInNameOrder) {
  fs::create_directories(at("list/a"));
  writeText(at("list/b.txt"), "12345");
  writeText(at("list/B"), "");
  struct stat st {};
  // The size of a folder depends on the file system, so the expected value is read from the
  // system.
  ASSERT_EQ(::stat(at("list/a").c_str(), &st), 0);
  // Names sort by byte value, so "B" (66) comes before "a" (97).
  EXPECT_EQ(Readdir("list"), FlagResult::ok("B,0,false|a," + std::to_string(st.st_size) + ",true|b.txt,5,false"));
  fs::create_directories(at("empty"));
  EXPECT_EQ(Readdir("empty"), FlagResult::ok(""));
  auto r = Readdir("nowhere");
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.data, "open " + at("nowhere").string() + ": No such file or directory");
}

TEST_F(Files, CopyfileCopiesIntoExistingFoldersOnlyAndSurvivesCopyingOntoItself) {
  writeText(at("src.txt"), "source bytes");
  // The old content has 25 bytes and the new one 12, so a target that is not cut to length would
  // show a leftover tail.
  writeText(at("dst.txt"), "a much longer old content");
  EXPECT_EQ(Copyfile("src.txt", "dst.txt"), FlagResult::ok());
  EXPECT_EQ(readText(at("dst.txt")), "source bytes");

  // Unlike Writefile, which creates the folder in the next step, a copy into a missing folder
  // fails.
  EXPECT_FALSE(Copyfile("src.txt", "new/dst.txt").flag);
  EXPECT_EQ(Writefile("new/dst.txt", "x", "Text"), FlagResult::ok());
  EXPECT_FALSE(Copyfile("absent.txt", "dst.txt").flag);

  // Opening the target for writing empties it, so copying a file onto itself under another
  // spelling or through a link would lose the content unless the two are recognised as one.
  EXPECT_EQ(Copyfile("src.txt", "./src.txt"), FlagResult::ok());
  EXPECT_EQ(readText(at("src.txt")), "source bytes");
  fs::create_symlink(at("src.txt"), at("link.txt"));
  EXPECT_EQ(Copyfile("link.txt", "src.txt"), FlagResult::ok());
  EXPECT_EQ(readText(at("src.txt")), "source bytes");
}

// The seam's answers to what shared file code asks: one file under several names, and what sits
// at a path itself.
TEST_F(Files, TheFileSeamKnowsOneFileByItsIdentity) {
  writeText(at("a.txt"), "a");
  // Same content as a.txt, so a comparison by content instead of identity would fail the pair
  // below.
  writeText(at("b.txt"), "a");
  fs::create_directories(at("sub"));
  fs::create_hard_link(at("a.txt"), at("hard.txt"));
  fs::create_symlink(at("a.txt"), at("soft.txt"));
  fs::create_directory_symlink(at("sub"), at("sublink"));
  const std::string d = dir.str();
  // Hard links, soft links and other spellings lead to one file. A missing path is not the same as
  // anything, not even itself.
  const struct {
    std::string a, b;
    bool same;
  } pairs[] = {
      {d + "/a.txt", d + "/a.txt", true},       {d + "/a.txt", d + "/./sub/../a.txt", true},
      {d + "/a.txt", d + "/hard.txt", true},    {d + "/soft.txt", d + "/a.txt", true},
      {d + "/a.txt", d + "/b.txt", false},      {d + "/a.txt", d + "/absent.txt", false},
      {d + "/absent.txt", d + "/absent.txt", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(platform::sameFile(p.a, p.b), p.same) << p.a << " ~ " << p.b;

  auto file = platform::entryInfo(d + "/a.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->isDirectory || file->isLink);
  EXPECT_EQ(file->size, 1);
  EXPECT_TRUE(platform::entryInfo(d + "/sub")->isDirectory);
  // The entry is described without following the link, so it is no directory although its target
  // is one.
  auto link = platform::entryInfo(d + "/sublink");
  EXPECT_TRUE(link->isLink);
  EXPECT_FALSE(link->isDirectory);
  fs::remove(at("a.txt"));
  EXPECT_TRUE(platform::entryInfo(d + "/soft.txt"));  // a dangling link still sits there
  EXPECT_FALSE(platform::entryInfo(d + "/absent.txt"));
}

TEST_F(Files, EachOperationTracesItsArgumentsAsPassed) {
  writeText(at("a"), "x");
  // The order matters: the move needs the file from the first call, the removal takes the copy,
  // and the later calls use the folder m. The expected lines show relative paths as given, not the
  // resolved ones.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { Writefile("data/w", "x", "Text"); }, "Writefile [Text]: data/w\n"},
      {[] { Readfile("a", "Binary"); }, "Readfile [Binary]: a\n"},
      {[] { Movefile("data/w", "data/v"); }, "Movefile: data/w -> data/v\n"},
      {[] { Copyfile("a", "b"); }, "Copyfile: a -> b\n"},
      {[] { Removefile("b"); }, "RemoveFile: b\n"},
      {[] { Makedir("m"); }, "Makedir: m\n"},
      {[] { Readdir("m"); }, "Readdir: m\n"},
      {[] { AbsolutePath("m"); }, "AbsolutePath: m\n"},
      {[] { FileExists("m"); }, "FileExists: m\n"},
  };
  for (const auto& [call, line] : cases) {
    ::testing::internal::CaptureStderr();
    call();
    // Full equality also means that the operation prints nothing else to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  }
}
