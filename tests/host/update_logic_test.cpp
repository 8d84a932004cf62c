/*
 * Pins down the updater's pure rules by comparing complete results for fixed input: version order,
 * ids and log lines, installer names, number formats, log filtering and the Windows command
 * script. Most tests walk a table of cases and print the input on failure. The id made from a time
 * is also what the tag and the script's log name are built from, so a change to its format shows
 * up in several tests.
 */
#include "update/update_logic.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tolvex {
namespace {

// Pieces are compared as numbers, at most three and only as far as both versions have them. A
// piece that isn't a number counts as 0: "1.x" is 1 then 0, so it beats 0.1 but neither 1.0 nor
// 1.1. "1.10" beats "1.1" because 10 is more than 1.
TEST(UpdateLogic, VersionComparison) {
  struct Case {
    std::string current, offered;
    bool newer;
  } cases[] = {
      {"1.1", "1.2", true},      {"1.1", "2.0", true},      {"1.1", "1.1", false},
      {"1.1", "1.0", false},     {"1.1", "0.9", false},     {"1.1", "1.1.1", false},  // no third piece to compare
      {"1.1.0", "1.1.1", true},  {"1.1.2", "1.1.1", false}, {"1.1", "v1.2", false},   // "v1" reads as 0
      {"1.1", "1.x", false},     {"1.0", "1.x", false},     {"0.1", "1.x", true},
      {"1.1.1.1", "1.1.1.9", false},  // positions after the third are never compared
      {"1.1", "1.10", true},     {"1.1", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewerVersion(c.current, c.offered), c.newer) << c.current << " vs " << c.offered;
}

TEST(UpdateLogic, UpdateIdAndTag) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 125 and 2 stand for March 2025 and give
  // "20250314".
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 30;
  t.tm_sec = 5;
  EXPECT_EQ(updateId(t), "update_20250314_093005");
  EXPECT_EQ(updateTag(updateId(t)), "[UPDATE:update_20250314_093005]");
  EXPECT_EQ(criticalLogLine(t, "[UPDATE:x]", "Starting update from URL: u"),
            "[2025-03-14 09:30:05] [UPDATE:x] CRITICAL: Starting update from URL: u\n");
}

// The name is the last path piece, with "/" and "\\" both counting as separators. Where no usable
// piece remains, as in an empty URL, "///" or "..", the fixed name Tolvex_Setup.exe is used, so
// the result always names a file inside the download folder.
TEST(UpdateLogic, InstallerFileName) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://host/dl/Tolvex_Setup_1.2.exe", "Tolvex_Setup_1.2.exe"},
      {"https://host/dl/setup.exe/", "setup.exe"},           // trailing separators ignored
      {"https://host/dl/setup.exe?token=1", "setup.exe?token=1"},  // the query stays part of the name
      {"C:\\downloads\\setup.exe", "setup.exe"},
      {"", "Tolvex_Setup.exe"},
      {"https://host/dl/Tolvex%20Setup.exe", "Tolvex_Setup.exe"},
      {"https://host/dl/..", "Tolvex_Setup.exe"},  // never the folder above
      {"https://host/dl/.", "Tolvex_Setup.exe"},
      {"///", "Tolvex_Setup.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(installerFileName(c.url), c.name) << c.url;
}

// The unit is chosen before rounding: 1048575 is still below one MiB, so it is divided by 1024 and
// its 1023.999 prints as "1024.0 KiB". Negative counts stay in plain bytes.
TEST(UpdateLogic, ByteFormat) {
  struct Case {
    long long bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},          {-1, "-1 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},   {1048576, "1.0 MiB"},   {5 * 1073741824LL, "5.0 GiB"}, {1048575, "1024.0 KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

// Below a second the largest fitting unit is used, and trailing zeros of the fraction are dropped.
// From a minute on, the smaller units are written even when zero, as in "1h0m0s".
TEST(UpdateLogic, DurationFormat) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {nanoseconds(0), "0s"},           {milliseconds(1500), "1.5s"},     {milliseconds(350), "350ms"},
      {microseconds(1500), "1.5ms"},    {nanoseconds(1500), "1.5µs"},     {nanoseconds(12), "12ns"},
      {seconds(90), "1m30s"},           {seconds(3600), "1h0m0s"},        {nanoseconds(2345678901), "2.345678901s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

TEST(UpdateLogic, UpdateLogFilter) {
  // Update lines are kept wherever they are.
  EXPECT_EQ(filterUpdateLogs("a\n[x] [UPDATE:u] INFO: m\nb\nОбновление\nобновления нет\nc\n"),
            "[x] [UPDATE:u] INFO: m\nОбновление\nобновления нет");
  // Without any: the last 50 pieces, a final line feed counting as one empty piece.
  std::string content;
  for (int i = 1; i <= 60; ++i) content += "line " + std::to_string(i) + "\n";
  std::string tail = filterUpdateLogs(content);
  EXPECT_EQ(tail.substr(0, 8), "line 12\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 60\n");
  EXPECT_EQ(filterUpdateLogs("one\ntwo"), "one\ntwo");
  EXPECT_EQ(filterUpdateLogs(""), "");
}

TEST(UpdateLogic, TheCommandScriptLineByLine) {
  const std::string a = "C:\\Users\\u\\AppData\\Roaming\\Tolvex";
  const std::string id = "update_20250314_093005";
  // The id already begins with "update_", so the file name has that word twice:
  // update_update_20250314_093005.log.
  const std::string log = "\"" + a + "\\logs\\update_" + id + ".log\"";
  // The first echo uses ">" and starts the log afresh; the later ones append with ">>".
  const std::vector<std::string> want = {
      "@echo off",
      "echo [%DATE% %TIME%] Начало процесса обновления > " + log,
      "",
      "REM Завершаем приложение",
      "taskkill /F /IM \"Tolvex.exe\"",
      "timeout /t 3 /nobreak > nul",
      "",
      "REM Запускаем установщик",
      "\"C:\\Temp\\tolvex_update_1\\Tolvex_Setup.exe\" /S",
      "echo [%DATE% %TIME%] Установщик запущен >> " + log,
      "timeout /t 15 /nobreak > nul",
      "",
      "REM Запускаем обновленное приложение",
      "echo [%DATE% %TIME%] Попытка запуска обновленного приложения >> " + log,
      "",
      "REM Используем смесь прямых команд и cmd /c для большей надежности",
      "cd /d \"C:\\Program Files\\Tolvex\"",
      "if exist \"Tolvex.exe\" (",
      "    echo [%DATE% %TIME%] Приложение найдено в Program Files >> " + log,
      "    start \"\" \"Tolvex.exe\"",
      "    goto end",
      ")",
      "",
      "cd /d \"C:\\Program Files (x86)\\Tolvex\"",
      "if exist \"Tolvex.exe\" (",
      // The ")" of "(x86)" is escaped: unescaped it would end the block early.
      "    echo [%DATE% %TIME%] Приложение найдено в Program Files (x86^) >> " + log,
      "    start \"\" \"Tolvex.exe\"",
      "    goto end",
      ")",
      "",
      "echo [%DATE% %TIME%] Попытка через start Tolvex >> " + log,
      "start Tolvex",
      "",
      ":end",
      "echo [%DATE% %TIME%] Процесс обновления завершен >> " + log,
      "REM Очистка временных файлов через 10 секунд",
      "timeout /t 10 /nobreak > nul",
      "rd /s /q \"C:\\Temp\\tolvex_update_1\"",
  };
  std::string text = updateScript({a, id, "Tolvex.exe", "C:\\Temp\\tolvex_update_1\\Tolvex_Setup.exe", "C:\\Temp\\tolvex_update_1"});
  // With a final line feed, getline below yields no extra empty piece, so the line counts can be
  // compared directly.
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> got;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // Has to be a fatal check: the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

}  // namespace
}  // namespace tolvex
