// What the watchdog and the launcher share: command lines, the search path, log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "command.h"
#include "log_file.h"

namespace companions {
namespace {

// Pins down the exact text that the shared helpers produce: quoted arguments, joined command
// lines, found program paths, trimmed outputs and stamped log lines. The lookups run against a set
// of names instead of a disk, and the log tests pass in a fixed clock, so the expected strings can
// be written out in full. Only the first log test touches a real file, which it removes before and
// after.
TEST(CommandLine, QuotesWhatTheRuntimeWouldSplitAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/FI", "/FI"},
      {"PID eq 42", "\"PID eq 42\""},
      {"", "\"\""},
      {"name='sing-box.exe'", "name='sing-box.exe'"},
      {"wininet.dll,InternetSetOptionW", "wininet.dll,InternetSetOptionW"},
      {"C:\\Program Files\\Tolvex\\", "\"C:\\Program Files\\Tolvex\\\\\""},
      {"C:\\dir\\setup.exe", "C:\\dir\\setup.exe"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteArgument(arg), quoted) << arg;
}

TEST(CommandLine, JoinsProgramAndArgumentsWithBlanks) {
  EXPECT_EQ(commandLine("reg", {"add", "HKCU\\Software\\A B", "/d", "", "/f"}),
            "reg add \"HKCU\\Software\\A B\" /d \"\" /f");
  EXPECT_EQ(commandLine("C:\\Users\\Иван\\Temp\\setup 1.1.exe", {"/S"}),
            "\"C:\\Users\\Иван\\Temp\\setup 1.1.exe\" /S");
}

TEST(FindProgram, SearchesThePathOnly) {
  // Compared exactly, capitals included, unlike a usual Windows disk; this is what lets
  // netstat.COM show which spelling the lookup asks for.
  std::set<std::string> files = {"C:\\Windows\\system32\\tasklist.exe", "C:\\Windows\\system32\\rundll32.exe",
                                 "C:\\Tools\\netstat.COM", "C:\\fake\\reg.exe", "C:\\dir\\setup.exe",
                                 "C:\\Windows\\system32\\cmd.exe"};
  auto isFile = [&](const std::string& path) { return files.count(path) > 0; };
  const std::string path = "C:\\Windows\\system32;;\"C:\\Tools\";C:\\Windows\\";
  const std::string ext = ".COM;.EXE;.BAT;.CMD";
  EXPECT_EQ(findProgram("tasklist", path, ext, isFile), "C:\\Windows\\system32\\tasklist.exe");
  EXPECT_EQ(findProgram("rundll32.exe", path, ext, isFile), "C:\\Windows\\system32\\rundll32.exe");
  // Endings are tried in lower case; the file system decides whether the case matters.
  EXPECT_EQ(findProgram("netstat", path, ext, isFile), std::nullopt);
  files.insert("C:\\Tools\\netstat.com");
  EXPECT_EQ(findProgram("netstat", path, ext, isFile), "C:\\Tools\\netstat.com");
  // A folder not on the path is never searched.
  EXPECT_EQ(findProgram("reg", path, ext, isFile), std::nullopt);
  EXPECT_EQ(findProgram("wmic", path, ext, isFile), std::nullopt);
  // A path is taken as it is.
  EXPECT_EQ(findProgram("C:\\dir\\setup.exe", path, ext, isFile), "C:\\dir\\setup.exe");
  // The ending is added to a full path too, but the search path plays no part: C:\dir is not on
  // it.
  EXPECT_EQ(findProgram("C:\\dir\\setup", path, ext, isFile), "C:\\dir\\setup.exe");
  EXPECT_EQ(findProgram("C:\\dir\\missing.exe", path, ext, isFile), std::nullopt);
  // Without PATHEXT the usual endings apply.
  EXPECT_EQ(findProgram("cmd", path, "", isFile), "C:\\Windows\\system32\\cmd.exe");
}

TEST(Text, PathsJoinWithOneBackslashAndOutputsLoseTheirEnds) {
  EXPECT_EQ(joinPath("C:\\Users\\u\\AppData\\Roaming", "Tolvex"), "C:\\Users\\u\\AppData\\Roaming\\Tolvex");
  EXPECT_EQ(joinPath("C:\\Custom\\", "Tolvex.exe"), "C:\\Custom\\Tolvex.exe");
  EXPECT_EQ(joinPath("C:\\", "Tolvex.exe"), "C:\\Tolvex.exe");
  // With no folder there is no leading backslash, which would turn a relative path into one from
  // the drive's root.
  EXPECT_EQ(joinPath("", "Tolvex"), "Tolvex");
  EXPECT_EQ(trimSpace(" \t C:\\Program Files\\Tolvex\r\n\r\n"), "C:\\Program Files\\Tolvex");
  EXPECT_EQ(inLine("SUCCESS: done.\r\n\r\n"), "SUCCESS: done.");
  // The blanks at both ends and the inner line break stay; what goes, as the line above shows, is
  // the line ends at the very end.
  EXPECT_EQ(inLine(" keeps inner\r\nlines "), " keeps inner\r\nlines ");
}

// Takes calendar numbers and converts them to what tm stores: years since 1900 and months from 0,
// so March 2024 becomes 124 and 2. The fields not set here stay zero.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(FileLog, WritesOneStampedLinePerMessageAndFlushesEach) {
  auto path = std::filesystem::temp_directory_path() /
              ("watchdog_log_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
  // The seed in the name can repeat between runs, so a leftover file must go first.
  std::filesystem::remove(path);
  {
    // The temporary stream closes at the end of this statement, so the earlier line is on disk
    // before the log opens the file.
    std::ofstream(path) << "2024/03/05 07:08:08 earlier run\n";
    // Append mode keeps the earlier line, and binary mode keeps each line end a single \n. The log
    // owns the handle and closes it when the block ends, before the file is removed.
    FileLog log(std::fopen(path.c_str(), "ab"), [] { return at(2024, 3, 5, 7, 8, 9); });
    log.write("Watchdog запущен для PID: 12");
    log.write("Watchdog завершает работу");
    // Each line is on disk before the log is closed.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "2024/03/05 07:08:08 earlier run\n"
              "2024/03/05 07:08:09 Watchdog запущен для PID: 12\n"
              "2024/03/05 07:08:09 Watchdog завершает работу\n");
  }
  std::filesystem::remove(path);
  EXPECT_EQ(formatLogLine(at(2025, 12, 31, 23, 59, 58), "x"), "2025/12/31 23:59:58 x\n");
}

TEST(FileLog, FallsBackToTheErrorStream) {
  ::testing::internal::CaptureStderr();
  {
    // The fields with one digit show the padding: 3:4:5 has to come out as 03:04:05.
    FileLog log(nullptr, [] { return at(2024, 1, 2, 3, 4, 5); });
    log.write("Ошибка: нужен PID в качестве аргумента");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "2024/01/02 03:04:05 Ошибка: нужен PID в качестве аргумента\n");
}

}  // namespace
}  // namespace companions
