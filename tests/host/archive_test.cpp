/*
 * Tests archive extraction with archives built on the spot by libzip and zlib. The path rule is
 * checked alone, as a pure function for both systems; the extraction tests run on real files in a
 * temporary folder that the fixture sets as the base path, so they pass relative names to the
 * extractor and check results through absolute ones. Failures are checked for their message and
 * for what they leave on disk, because extraction keeps what it wrote before it stopped.
 */
#include "services/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "shell/env.h"
#include "shell/paths.h"
#include "test_util.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

struct ZipEntry {
  std::string name;
  std::string content;             // ignored for directories
  std::optional<unsigned> mode;    // st_mode stored as Unix attributes
};

// Writes a ZIP archive with libzip, entries in the given order.
void makeZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  int err = 0;
  // Truncating drops an earlier archive of the same name, so a test can reuse one file name.
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    // A trailing slash in the name makes a folder entry.
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
      // entries must live until then.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
    // Unix attributes keep st_mode in the upper 16 bits: 0100755 is 0x81ED and is stored as
    // 0x81ED0000.
    if (e.mode)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.mode << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Returns one complete gzip member. Joined members form a valid gzip file, which the tests use to
// build files of several members.
std::string gzipMember(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

unsigned permOf(const fs::path& p) {
  // The zeroed record makes a missing path give 0, and lstat reports on a link itself and not on
  // its target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment and paths are shared by the process, so each test must point them at its own
    // new folder before it extracts anything.
    EnvResult rec;
    rec.appName = "Tolvex";
    rec.os = "linux";
    rec.basePath = dir.str();
    Environment::get().init(rec);
    Paths::init(dir.str(), dir.str());  // relative paths and the debug log land in the test folder
  }
  fs::path at(const std::string& rel) const { return dir.path / rel; }
  TempDir dir;
};

}  // namespace

TEST(ZipEntryDestination, KeepsEntriesInsideTheTargetOnBothSystems) {
  struct Case {
    const char* os;
    const char* target;
    const char* name;
    std::optional<std::string> dest;
  };
  // Names are reduced step by step before they are judged. "dir/./b/../c.txt" becomes "dir/c.txt"
  // and is accepted; "dir/../../evil" enters dir, returns to the target and then leaves it, so it
  // is refused. A name that reduces to the target itself, such as "dir/..", is refused too. On
  // Windows both slashes separate, and drive prefixes and rooted names are refused.
  const Case cases[] = {
      {"linux", "/t/out", "a.txt", "/t/out/a.txt"},
      {"linux", "/t/out/", "dir/./b/../c.txt", "/t/out/dir/c.txt"},
      {"linux", "/t/out", "../evil", std::nullopt},
      {"linux", "/t/out", "dir/../../evil", std::nullopt},
      {"linux", "/t/out", "../out2/x", std::nullopt},  // a sibling sharing the prefix
      {"linux", "/t/out", "/etc/passwd", std::nullopt},
      {"linux", "/t/out", ".", std::nullopt},
      {"linux", "/t/out", "dir/..", std::nullopt},
      {"linux", "/t/out", "..\\x", "/t/out/..\\x"},  // no separator here: one odd name
      {"windows", "C:\\t\\out", "a/b.txt", "C:\\t\\out\\a\\b.txt"},
      {"windows", "C:\\t\\out", "..\\evil", std::nullopt},
      {"windows", "C:\\t\\out", "a\\..\\..\\evil", std::nullopt},
      {"windows", "C:\\t\\out", "C:\\Windows\\x", std::nullopt},
      {"windows", "C:\\t\\out", "D:x", std::nullopt},
      {"windows", "C:\\t\\out", "\\Windows\\x", std::nullopt},
      {"windows", "C:\\t\\out", "/Windows/x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zipEntryDestination(c.os, c.target, c.name), c.dest) << c.os << " " << c.name;
}

TEST_F(Archives, ZipExtractsFoldersThenFilesWithTheirPermissions) {
  makeZip(at("rules.zip"), {{"geo/", "", 040755},
                            {"geo/site.srs", "site rules", 0100644},
                            {"geo/run.sh", "#!/bin/sh\n", 0100755},
                            {"top.txt", "no attributes", std::nullopt}});
  EXPECT_EQ(UnzipZIPFile("rules.zip", "data/out"), FlagResult::ok());
  EXPECT_EQ(readText(at("data/out/geo/site.srs")), "site rules");
  EXPECT_EQ(readText(at("data/out/top.txt")), "no attributes");
  // Only the execute bits are compared, so a umask such as 022, which removes write bits, does not
  // affect the result.
  EXPECT_EQ(permOf(at("data/out/geo/run.sh")) & 0111, 0111u);
  EXPECT_EQ(permOf(at("data/out/geo/site.srs")) & 0111, 0u);

  // Extracting again replaces the files' content.
  makeZip(at("rules.zip"), {{"top.txt", "v2", std::nullopt}});
  EXPECT_EQ(UnzipZIPFile("rules.zip", "data/out"), FlagResult::ok());
  EXPECT_EQ(readText(at("data/out/top.txt")), "v2");
}

TEST_F(Archives, ZipStopsAtAnEntryThatMayNotBeExtracted) {
  // The modes carry the file type and special bits: 0120777 marks a symbolic link whose content is
  // its target, 04000 in 0104755 is set-user-id and 02000 in 0102755 is set-group-id.
  const std::pair<ZipEntry, const char*> bad[] = {
      {{"../escaped.txt", "x", std::nullopt}, "climbs out"},
      {{"/tmp/absolute.txt", "x", std::nullopt}, "absolute"},
      {{"link", "/etc/passwd", 0120777}, "symbolic link"},
      {{"tool", "x", 0104755}, "set-user-id"},
      {{"group-tool", "x", 0102755}, "set-group-id"},
      {{"./", "", std::nullopt}, "the target itself"},
  };
  for (const auto& [entry, what] : bad) {
    SCOPED_TRACE(what);
    // Removing the folder ensures that first.txt comes from this round and not from the one
    // before.
    fs::remove_all(at("out"));
    // The bad entry sits between two good ones, which shows that extraction follows the archive's
    // order, stops at the bad entry and keeps the files already written.
    makeZip(at("bad.zip"), {{"first.txt", "first", std::nullopt}, entry, {"third.txt", "third", std::nullopt}});
    ::testing::internal::CaptureStderr();
    auto r = UnzipZIPFile("bad.zip", "out");
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, FlagResult::fail("invalid file path"));
    EXPECT_NE(trace.find("UnzipZIPFile: invalid file path\n"), std::string::npos) << trace;
    EXPECT_EQ(readText(at("out/first.txt")), "first");
    EXPECT_FALSE(fs::exists(at("out/third.txt")));
    EXPECT_FALSE(fs::exists(at("escaped.txt")));
    // exists follows links and is false for a dangling one, so is_symlink also asks about the link
    // itself.
    EXPECT_FALSE(fs::exists(at("out/link")) || fs::is_symlink(at("out/link")));
    EXPECT_FALSE(fs::exists(at("out/tool")));
  }
}

TEST_F(Archives, ZipFailuresNameTheCause) {
  writeText(at("plain.zip"), "this is no archive");
  auto r = UnzipZIPFile("plain.zip", "out");
  EXPECT_FALSE(r.flag);
  // The message holds the full path although the call was given a relative name.
  EXPECT_EQ(r.data, "open " + at("plain.zip").string() + ": Not a zip archive");
  r = UnzipZIPFile("missing.zip", "out");
  EXPECT_FALSE(r.flag);
  EXPECT_NE(r.data.find("No such file"), std::string::npos) << r.data;
}

TEST_F(Archives, GzipReadsEveryMemberIntoOneFile) {
  writeText(at("two.gz"), gzipMember("first member\n") + gzipMember("second member\n"));
  // The target already has content, so the comparison also shows that it is replaced and not
  // appended to.
  writeText(at("data/geo.db"), "old content that is longer");
  EXPECT_EQ(UnzipGZFile("two.gz", "data/geo.db"), FlagResult::ok());
  EXPECT_EQ(readText(at("data/geo.db")), "first member\nsecond member\n");
  // A member without data still has a header and trailer, so it succeeds and leaves an empty file;
  // a file of zero bytes fails as an invalid header.
  writeText(at("empty-member.gz"), gzipMember(""));
  EXPECT_EQ(UnzipGZFile("empty-member.gz", "e"), FlagResult::ok());
  EXPECT_EQ(readText(at("e")), "");
}

TEST_F(Archives, GzipFailuresKeepWhatWasWritten) {
  std::string big;
  // About 2.3 MB of text, so that output has already been written when the decoder meets the
  // damage.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  const std::string member = gzipMember(big);
  std::string badCrc = member;
  // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // belongs to the CRC. The compressed data stays intact and only the final check fails.
  badCrc[badCrc.size() - 6] ^= 0x55;
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
    bool partial;  // some output was written before the failure
  };
  const Case cases[] = {
      {"not gzip", "plain text, not compressed", "gzip: invalid header", false},
      {"empty file", "", "gzip: invalid header", false},
      {"truncated", member.substr(0, member.size() / 2), "gzip: unexpected end of file", true},
      {"checksum", badCrc, "gzip: incorrect data check", true},
      {"garbage after a member", member + "garbage", "gzip: invalid header", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(at("in.gz"), c.bytes);
    // Old content shows that the target is emptied even when the header is refused and nothing is
    // extracted.
    writeText(at("out.txt"), "previous");
    EXPECT_EQ(UnzipGZFile("in.gz", "out.txt"), FlagResult::fail(c.error));
    ASSERT_TRUE(fs::exists(at("out.txt")));
    std::string out = readText(at("out.txt"));
    if (c.partial) {
      EXPECT_FALSE(out.empty());
      // Whatever was written must be an exact beginning of the text. This also holds when all of
      // it came out, as with trailing garbage.
      EXPECT_EQ(big.compare(0, out.size(), out), 0);
    } else {
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_FALSE(UnzipGZFile("in.gz", "no/such/folder/out").flag);
}
