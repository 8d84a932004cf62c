// The watchdog's sequence against recorded Windows outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "recording_log.h"
#include "watchdog.h"

namespace watchdog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using companions::RecordingLog;
using companions::Timeline;

// Stands in for Windows: it records every command and sleep and returns prepared results, so that
// no process is started or stopped. Commands and sleeps go to the same timeline as the log, which
// lets a test check how they interleave.
class FakeSystem : public System {
 public:
  explicit FakeSystem(Timeline& timeline) : timeline_(timeline) {}

  // Answers for one command line (as commandLine() quotes it); given out in turn, the last repeats.
  void answer(const std::string& line, std::vector<CommandResult> results) { answers_[line] = {std::move(results), 0}; }

  CommandResult run(const std::string& program, const std::vector<std::string>& args, Capture capture) override {
    // The command is turned into one quoted line first, and that line is the key for the answers.
    // A test therefore has to spell the quoting exactly as commandLine() produces it.
    std::string line = companions::commandLine(program, args);
    timeline_.push_back("run: " + line);
    captures.push_back(capture);
    runs.push_back(line);
    auto it = answers_.find(line);
    // A command without a prepared answer succeeds with empty output, so a test needs to prepare
    // just the commands it cares about.
    if (it == answers_.end()) return {};
    auto& [results, next] = it->second;
    // The binding refers to the stored pair, so the counter advances from call to call. With three
    // results the calls get indexes 0, 1, 2, 2 and so on. The list must hold at least one result,
    // because size() - 1 would wrap round for an empty one.
    return results[std::min(next++, results.size() - 1)];
  }

  // Returns at once and notes the number of seconds, so the tests take no real time.
  void sleep(std::chrono::seconds duration) override {
    timeline_.push_back("sleep: " + std::to_string(duration.count()));
  }

  // runs and captures grow together in run(), so the same index describes the same command in
  // both.
  std::vector<std::string> runs;
  std::vector<Capture> captures;

 private:
  Timeline& timeline_;
  // Maps a command line to its results and the index of the next one. Calling answer() again for
  // the same line replaces the results and starts from index 0.
  std::map<std::string, std::pair<std::vector<CommandResult>, std::size_t>> answers_;
};

// The timeline is declared first because the system and the log keep references to it: it has to
// be constructed before them and destroyed after them.
struct Fixture {
  Timeline timeline;
  FakeSystem system{timeline};
  RecordingLog log{timeline};
};

constexpr const char* kCore = "C:\\Users\\u\\AppData\\Roaming\\Tolvex\\data\\sing-box\\sing-box.exe";
// The tests return this text without an error, so a filter that matches nothing looks like a
// successful command. The code under test has to tell it from a real row by its content.
constexpr const char* kNoTasks = "INFO: No tasks are running which match the specified criteria.\r\n";

// Keeps the order and the repetitions of the matching commands, so a test can check how often
// something was killed.
std::vector<std::string> runsStartingWith(const std::vector<std::string>& runs, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& run : runs)
    if (run.rfind(prefix, 0) == 0) out.push_back(run);
  return out;
}

// --- arguments ---

struct ArgumentCase {
  // Becomes the last part of the test's name, which googletest limits to letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> args;
  // The expected message without the "log: " prefix that the timeline adds.
  std::string line;
};

class WatchdogArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(WatchdogArguments, LogsTheErrorAndExitsWithOneWithoutRunningAnything) {
  Fixture f;
  EXPECT_EQ(runWatchdog(GetParam().args, f.system, f.log, kCore), 1);
  // The comparison uses the timeline rather than the log, so a command or a sleep before the exit
  // would also fail the test.
  EXPECT_THAT(f.timeline, ElementsAre("log: " + GetParam().line));
}

// The number must be plain decimal: the blank after "12 " is not trimmed and the prefix of "0x1F"
// is not understood. Twenty nines are well formed but exceed 64 bits, so that row expects the
// range message instead of the syntax one.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogArguments,
    ::testing::Values(ArgumentCase{"missing", {}, "Ошибка: нужен PID в качестве аргумента"},
                      ArgumentCase{"word", {"abc"}, "Ошибка преобразования PID: parsing \"abc\": invalid syntax"},
                      ArgumentCase{"empty", {""}, "Ошибка преобразования PID: parsing \"\": invalid syntax"},
                      ArgumentCase{"blank", {"12 "}, "Ошибка преобразования PID: parsing \"12 \": invalid syntax"},
                      ArgumentCase{"hex", {"0x1F"}, "Ошибка преобразования PID: parsing \"0x1F\": invalid syntax"},
                      ArgumentCase{"too_large", {"99999999999999999999"},
                                   "Ошибка преобразования PID: parsing \"99999999999999999999\": value out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseInteger, AcceptsASignAndTheFullRange) {
  EXPECT_EQ(parseInteger("+42").value, 42);
  EXPECT_EQ(parseInteger("-7").value, -7);
  EXPECT_EQ(parseInteger("9223372036854775807").value, INT64_MAX);
  // The smallest value has a magnitude one above INT64_MAX, so parsing the digits as a positive
  // number and negating it afterwards would fail here.
  EXPECT_EQ(parseInteger("-9223372036854775808").value, INT64_MIN);
  // A sign without digits gives no value rather than zero.
  EXPECT_FALSE(parseInteger("+").value);
}

// --- the whole run ---

TEST(Watchdog, WatchesOncePerSecondThenRunsEveryCleanUpStepInOrder) {
  // The host is listed twice and gone the third time, which gives three checks with two sleeps
  // between them. After that the clean-up starts without a further wait.
  Fixture f;
  // tasklist without /FO prints a table row while the host lives.
  f.system.answer("tasklist /FI \"PID eq 4321\" /NH",
                  {{"\r\nTolvex.exe                    4321 Console                    1    120,312 K\r\n", {}},
                   {"\r\nTolvex.exe                    4321 Console                    1    120,316 K\r\n", {}},
                   {kNoTasks, {}}});
  // No core runs: every listing is empty, every kill fails.
  f.system.answer("tasklist /FI \"IMAGENAME eq sing-box.exe\" /FO CSV", {{kNoTasks, {}}});
  // The kill and one registry write are made to fail, to prove that a failed step is logged and
  // the following steps still run.
  f.system.answer("taskkill /F /IM sing-box.exe",
                  {{"ERROR: The process \"sing-box.exe\" not found.\r\n", "exit status 128"}});
  f.system.answer("reg add \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\" /v ProxyEnable "
                  "/t REG_DWORD /d 0 /f",
                  {{"The operation completed successfully.\r\n\r\n", {}}});
  f.system.answer("reg add \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\" /v ProxyServer "
                  "/d \"\" /f",
                  {{"ERROR: Access is denied.\r\n", "exit status 1"}});

  // The second argument has no effect, and the exit code is 0 although some clean-up commands
  // failed.
  EXPECT_EQ(runWatchdog({"4321", "ignored"}, f.system, f.log, kCore), 0);

  const std::string settings = "\"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\"";
  // Commands without a prepared answer show up with an empty result and "<nil>" as the error, as
  // in the PowerShell line. Logged output has lost its trailing line breaks: the registry answer
  // ends in two of them and appears without any. Adding, removing or moving a step means changing
  // this list at the same place.
  EXPECT_THAT(
      f.timeline,
      ElementsAreArray<std::string>({
          "log: Watchdog запущен для PID: 4321",
          "run: tasklist /FI \"PID eq 4321\" /NH",
          "sleep: 1",
          "run: tasklist /FI \"PID eq 4321\" /NH",
          "sleep: 1",
          "run: tasklist /FI \"PID eq 4321\" /NH",
          "log: Основной процесс 4321 завершен, начинаем очистку",
          "log: === НАЧАЛО ОЧИСТКИ ===",
          "log: Поиск всех процессов sing-box:",
          "run: tasklist /FI \"IMAGENAME eq sing-box.exe\" /FO CSV",
          "log: Поиск по имени sing-box.exe: INFO: No tasks are running which match the specified criteria.",
          "run: tasklist /FO CSV",
          "log: Попытка остановки sing-box.exe стандартными методами...",
          "run: taskkill /F /IM sing-box.exe",
          "log: taskkill результат: ERROR: The process \"sing-box.exe\" not found., ошибка: exit status 128",
          "run: powershell -Command \"Stop-Process -Name sing-box -Force -ErrorAction SilentlyContinue\"",
          "log: PowerShell результат: , ошибка: <nil>",
          std::string("log: Поиск и завершение по командной строке, содержащей: ") + kCore,
          "run: wmic process get caption,commandline,processid /format:csv",
          "log: Поиск и завершение процессов по известным портам sing-box...",
          "run: netstat -ano",
          "log: Агрессивная очистка всех связанных процессов...",
          "run: wmic process where name='sing-box.exe' delete",
          "run: taskkill /F /T /IM sing-box.exe",
          "run: powershell -Command \"Get-Process -Name sing-box -ErrorAction SilentlyContinue | Stop-Process "
          "-Force -ErrorAction SilentlyContinue\"",
          "log: Сброс настроек прокси...",
          "run: reg add " + settings + " /v ProxyEnable /t REG_DWORD /d 0 /f",
          "log: Отключение прокси: The operation completed successfully., ошибка: <nil>",
          "run: reg add " + settings + " /v ProxyServer /d \"\" /f",
          "log: Очистка адреса прокси: ERROR: Access is denied., ошибка: exit status 1",
          "run: netsh winhttp reset proxy",
          "run: rundll32.exe wininet.dll,InternetSetOptionW 0 37",
          "run: rundll32.exe wininet.dll,InternetSetOptionW 0 39",
          "log: Настройки прокси сброшены",
          "log: Финальная проверка наличия sing-box процессов:",
          "run: tasklist /FI \"IMAGENAME eq sing-box.exe\" /FO CSV",
          "log: Результат проверки sing-box: INFO: No tasks are running which match the specified criteria.",
          "log: === ОЧИСТКА ЗАВЕРШЕНА ===",
          "sleep: 3",
          "log: Watchdog завершает работу",
      }));
}

TEST(Watchdog, ListingsKeepOnlyStandardOutputAndTheRestCombinesBothStreams) {
  Fixture f;
  // No answer is prepared, so the first check returns an empty listing, the host counts as gone
  // and the whole clean-up runs at once.
  runWatchdog({"1"}, f.system, f.log, kCore);
  // The loop indexes both lists with the same number, so their sizes have to agree first.
  ASSERT_EQ(f.system.runs.size(), f.system.captures.size());
  for (std::size_t i = 0; i < f.system.runs.size(); ++i) {
    // The prefix is "tasklist" in full, so "taskkill" commands fall on the combined side.
    bool listing = f.system.runs[i].rfind("tasklist", 0) == 0;
    EXPECT_EQ(f.system.captures[i], listing ? Capture::Stdout : Capture::Combined) << f.system.runs[i];
  }
}

// --- one watch pass ---

struct AliveCase {
  const char* name;
  // The output and the error of the prepared command. An empty error means that it succeeded.
  CommandResult listing;
  bool alive;
};

class WatchPass : public ::testing::TestWithParam<AliveCase> {};

// Two things must hold: the command succeeded and its output shows 812. The last row shows the id
// but carries an error, so the process counts as gone.
TEST_P(WatchPass, SeesTheProcessOnlyInASuccessfulListingThatShowsItsId) {
  Fixture f;
  f.system.answer("tasklist /FI \"PID eq 812\" /NH", {GetParam().listing});
  EXPECT_EQ(processAlive(f.system, 812), GetParam().alive);
}

// The rows with a process begin with an empty line, as tasklist prints it, and cover both kinds of
// line ending. The "no tasks" text succeeds but does not contain the id.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchPass,
    ::testing::Values(
        AliveCase{"row_crlf", {"\r\nTolvex.exe                     812 Console                    1     98,100 K\r\n", {}}, true},
        AliveCase{"row_lf", {"\nTolvex.exe 812 Console 1 98,100 K\n", {}}, true},
        AliveCase{"no_match", {kNoTasks, {}}, false},
        AliveCase{"empty", {"", {}}, false},
        AliveCase{"failed_listing", {"Tolvex.exe 812 Console", "exit status 1"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- survey ---

TEST(Survey, LogsTheListingByNameAndEveryRowThatMentionsSing) {
  // The second listing is searched for "sing" in any letter case. That finds "SingleSignOn.exe" as
  // well as the core, which does no harm because this step just logs. The header, "System" and
  // "Tolvex.exe" do not contain it and are skipped.
  Fixture f;
  f.system.answer("tasklist /FI \"IMAGENAME eq sing-box.exe\" /FO CSV",
                  {{"\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
                    "\"sing-box.exe\",\"5120\",\"Console\",\"1\",\"31,440 K\"\r\n",
                    {}}});
  f.system.answer("tasklist /FO CSV", {{"\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
                                        "\"System\",\"4\",\"Services\",\"0\",\"144 K\"\r\n"
                                        "\"sing-box.exe\",\"5120\",\"Console\",\"1\",\"31,440 K\"\r\n"
                                        "\"SingleSignOn.exe\",\"700\",\"Console\",\"1\",\"2,000 K\"\r\n"
                                        "\"Tolvex.exe\",\"4321\",\"Console\",\"1\",\"120,312 K\"\r\n",
                                        {}}});
  findAllSingBoxProcesses(f.system, f.log);
  // The listing by name is logged in one piece: the line break between its two rows stays and the
  // one at the end is removed. The rows of the full listing are logged one by one.
  EXPECT_THAT(f.log.lines,
              ElementsAre("Поиск всех процессов sing-box:",
                          "Поиск по имени sing-box.exe: \"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem "
                          "Usage\"\r\n\"sing-box.exe\",\"5120\",\"Console\",\"1\",\"31,440 K\"",
                          "Найден потенциальный процесс: \"sing-box.exe\",\"5120\",\"Console\",\"1\",\"31,440 K\"",
                          "Найден потенциальный процесс: \"SingleSignOn.exe\",\"700\",\"Console\",\"1\",\"2,000 K\""));
}

// --- stop by command line ---

const std::string kWmicHeader = "\r\r\nNode,Caption,CommandLine,ProcessId\r\r\n";

// One wmic answer with what should follow from it. Logs and kills are separate because a line can
// be reported without its process being stopped.
struct CommandLineCase {
  const char* name;
  CommandResult wmic;
  std::vector<std::string> logs;   // after the step's first line
  std::vector<std::string> kills;  // taskkill runs
};

class StopByCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(StopByCommandLine, KillsOnlyCoreProcessesWithAValidId) {
  Fixture f;
  f.system.answer("wmic process get caption,commandline,processid /format:csv", {GetParam().wmic});
  killSingBoxByCommandLine(f.system, f.log, kCore);
  // Without this check, front() and begin() + 1 would be undefined for an empty log.
  ASSERT_FALSE(f.log.lines.empty());
  EXPECT_EQ(f.log.lines.front(), std::string("Поиск и завершение по командной строке, содержащей: ") + kCore);
  EXPECT_THAT(std::vector<std::string>(f.log.lines.begin() + 1, f.log.lines.end()), ElementsAreArray(GetParam().logs));
  // Compares the kills in order and including repetitions, so an unexpected extra kill fails too.
  EXPECT_THAT(runsStartingWith(f.system.runs, "taskkill"), ElementsAreArray(GetParam().kills));
}

// A row in wmic's column order: node, caption, command line, process id. The command line carries
// quotes and blanks, and the id 5120 comes after the last comma.
const std::string kCoreLine =
    "PC,sing-box.exe,\"C:\\Users\\u\\AppData\\Roaming\\Tolvex\\data\\sing-box\\sing-box.exe\" run --disable-color -c "
    "C:\\Users\\u\\AppData\\Roaming\\Tolvex\\data\\sing-box\\config.json -D "
    "C:\\Users\\u\\AppData\\Roaming\\Tolvex\\data\\sing-box,5120";

// A kill needs the core's image name in the caption and a numeric id. The id is read after the
// last comma, so the commas in "a,b,c.json" do not shift it, and " 901 " is trimmed to 901 while
// the logged line keeps its blank. Notepad merely names the core in its arguments, so it is logged
// and left running. An empty field, "ProcessId", "12a" and a row that ends at the caption give no
// usable id. When wmic fails, its output is ignored even though it holds a core row.
INSTANTIATE_TEST_SUITE_P(
    Table, StopByCommandLine,
    ::testing::Values(
        CommandLineCase{"core_with_header_crcrlf",
                        {kWmicHeader + "PC,System,,4\r\r\n" + kCoreLine + "\r\r\n\r\r\n", {}},
                        {"Найдена командная строка с sing-box: " + kCoreLine, "Завершение процесса с PID: 5120"},
                        {"taskkill /F /PID 5120"}},
        CommandLineCase{"core_lf_and_upper_case_image",
                        {"Node,Caption,CommandLine,ProcessId\nPC,SING-BOX.EXE,sing-box.exe run,77\n", {}},
                        {"Найдена командная строка с sing-box: PC,SING-BOX.EXE,sing-box.exe run,77",
                         "Завершение процесса с PID: 77"},
                        {"taskkill /F /PID 77"}},
        CommandLineCase{"commas_inside_the_command_line",
                        {"PC,sing-box.exe,sing-box.exe run -c a,b,c.json , 901 \r\n", {}},
                        {"Найдена командная строка с sing-box: PC,sing-box.exe,sing-box.exe run -c a,b,c.json , 901 ",
                         "Завершение процесса с PID: 901"},
                        {"taskkill /F /PID 901"}},
        CommandLineCase{"other_program_naming_the_core_is_only_logged",
                        {"PC,notepad.exe,notepad.exe C:\\singbox\\config.json,3300\r\n", {}},
                        {"Найдена командная строка с sing-box: PC,notepad.exe,notepad.exe C:\\singbox\\config.json,3300"},
                        {}},
        CommandLineCase{"unusable_ids_are_only_logged",
                        {"PC,sing-box.exe,sing-box.exe run,\r\nPC,sing-box.exe,sing-box.exe run,ProcessId\r\n"
                         "PC,sing-box.exe,sing-box.exe run,12a\r\nPC,sing-box.exe\r\n",
                         {}},
                        {"Найдена командная строка с sing-box: PC,sing-box.exe,sing-box.exe run,",
                         "Найдена командная строка с sing-box: PC,sing-box.exe,sing-box.exe run,ProcessId",
                         "Найдена командная строка с sing-box: PC,sing-box.exe,sing-box.exe run,12a",
                         "Найдена командная строка с sing-box: PC,sing-box.exe"},
                        {}},
        CommandLineCase{"empty_output", {"", {}}, {}, {}},
        CommandLineCase{"wmic_failed",
                        {kCoreLine + "\r\n", "exit status 2147749911"},
                        {"Ошибка получения командных строк: exit status 2147749911"},
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- stop by port ---

constexpr const char* kNetstatHead =
    "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";

// One netstat answer with the log lines and kills it must lead to.
struct PortCase {
  const char* name;
  CommandResult netstat;
  std::vector<std::string> logs;
  std::vector<std::string> kills;
};

class StopByPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(StopByPort, KillsOnlyTheCoreAmongTheOwnersOfItsPorts) {
  Fixture f;
  f.system.answer("netstat -ano", {GetParam().netstat});
  // Three owners are known: 5120 is the core, 8800 a browser and 6000 a process that has ended
  // since netstat ran. Looking up the image name is what keeps the browser from being killed.
  f.system.answer("tasklist /FI \"PID eq 5120\" /FO CSV /NH",
                  {{"\"sing-box.exe\",\"5120\",\"Console\",\"1\",\"31,440 K\"\r\n", {}}});
  f.system.answer("tasklist /FI \"PID eq 8800\" /FO CSV /NH",
                  {{"\"chrome.exe\",\"8800\",\"Console\",\"1\",\"80,000 K\"\r\n", {}}});
  f.system.answer("tasklist /FI \"PID eq 6000\" /FO CSV /NH", {{kNoTasks, {}}});
  killSingBoxByPorts(f.system, f.log);
  ASSERT_FALSE(f.log.lines.empty());
  EXPECT_EQ(f.log.lines.front(), "Поиск и завершение процессов по известным портам sing-box...");
  EXPECT_THAT(std::vector<std::string>(f.log.lines.begin() + 1, f.log.lines.end()), ElementsAreArray(GetParam().logs));
  // One kill is expected per match, so the same id may appear twice.
  EXPECT_THAT(runsStartingWith(f.system.runs, "taskkill"), ElementsAreArray(GetParam().kills));
}

// In the first row three TCP lines touch port 7890, one of them through its foreign address. 5120
// is reported and killed twice, while 8800 is reported and spared as chrome.exe. The lines for
// port 135 and for UDP lead to nothing. In the second row a single line matches 7891 and 7892 and
// is handled once for each. An owner that is gone has no image name, and a bracketed name is not a
// number, so neither is killed. Output of a failed netstat is not used.
INSTANTIATE_TEST_SUITE_P(
    Table, StopByPort,
    ::testing::Values(
        PortCase{"core_listening_and_a_browser_connected_crlf",
                 {std::string(kNetstatHead) +
                      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1000\r\n"
                      "  TCP    127.0.0.1:7890         0.0.0.0:0              LISTENING       5120\r\n"
                      "  TCP    127.0.0.1:7890         127.0.0.1:50123        ESTABLISHED     5120\r\n"
                      "  TCP    127.0.0.1:50123        127.0.0.1:7890         ESTABLISHED     8800\r\n"
                      "  UDP    127.0.0.1:7891         *:*                                    5120\r\n",
                  {}},
                 {"Найдено соединение на порту 7890 с PID: 5120", "Найдено соединение на порту 7890 с PID: 5120",
                  "Найдено соединение на порту 7890 с PID: 8800"},
                 {"taskkill /F /PID 5120", "taskkill /F /PID 5120"}},
        PortCase{"one_line_on_two_ports_lf",
                 {"  TCP    127.0.0.1:7891         127.0.0.1:7892         ESTABLISHED     5120\n", {}},
                 {"Найдено соединение на порту 7891 с PID: 5120", "Найдено соединение на порту 7892 с PID: 5120"},
                 {"taskkill /F /PID 5120", "taskkill /F /PID 5120"}},
        PortCase{"owner_gone_or_id_not_a_number",
                 {"  TCP    127.0.0.1:7892         0.0.0.0:0              LISTENING       6000\r\n"
                  "  TCP    127.0.0.1:7892         0.0.0.0:0              LISTENING       [svchost.exe]\r\n",
                  {}},
                 {"Найдено соединение на порту 7892 с PID: 6000", "Найдено соединение на порту 7892 с PID: [svchost.exe]"},
                 {}},
        PortCase{"no_connection_on_the_ports", {std::string(kNetstatHead), {}}, {}, {}},
        PortCase{"netstat_failed",
                 {"  TCP    127.0.0.1:7890         0.0.0.0:0              LISTENING       5120\r\n", "exit status 1"},
                 {"Ошибка получения сетевых соединений: exit status 1"},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The lookup has no prepared answer, so it returns an empty listing and no image name. The run
// therefore ends after two commands, and comparing the whole list proves that no kill follows an
// unknown owner.
TEST(StopByPort, LooksUpTheOwnerWithAListingFilteredByItsId) {
  Fixture f;
  f.system.answer("netstat -ano", {{"  TCP    127.0.0.1:7890         0.0.0.0:0              LISTENING       5120\r\n", {}}});
  killSingBoxByPorts(f.system, f.log);
  EXPECT_THAT(f.system.runs, ElementsAre("netstat -ano", "tasklist /FI \"PID eq 5120\" /FO CSV /NH"));
}

// --- text helpers ---

TEST(SplitLines, DropsCarriageReturnsOfEveryLineEnding) {
  // The third line ends in two carriage returns, as wmic writes them, and both are removed. With
  // just one removed, the other would stick to the last field of the row, which is the process id.
  EXPECT_THAT(splitLines("a\r\nb\nc\r\r\nd"), ElementsAre("a", "b", "c", "d"));
  // A final line break yields an empty last element, and empty text yields one empty element
  // rather than none. Code that walks over the lines has to cope with empty ones.
  EXPECT_THAT(splitLines("a\n"), ElementsAre("a", ""));
  EXPECT_THAT(splitLines(""), ElementsAre(""));
}

// The leading line break is skipped, because the search goes for the first pair of quotes. Text
// without quotes, such as the "no tasks" message, gives an empty name, which never equals the
// core's and so prevents a kill.
TEST(ImageNameFromListing, TakesTheFirstQuotedField) {
  EXPECT_EQ(imageNameFromListing("\r\n\"sing-box.exe\",\"5120\",\"Console\",\"1\",\"31,440 K\"\r\n"), "sing-box.exe");
  EXPECT_EQ(imageNameFromListing(kNoTasks), "");
  EXPECT_EQ(imageNameFromListing(""), "");
}

TEST(Paths, LieBelowTolvexInAppData) {
  Paths paths = pathsFor("C:\\Users\\Иван\\AppData\\Roaming");
  // The parts are joined with backslashes whatever platform the test runs on, and the Cyrillic
  // user name passes through unchanged. With an empty base no separator is put in front, since a
  // leading backslash would point to the root of the drive.
  EXPECT_EQ(paths.logDir, "C:\\Users\\Иван\\AppData\\Roaming\\Tolvex\\logs");
  EXPECT_EQ(paths.logFile, "C:\\Users\\Иван\\AppData\\Roaming\\Tolvex\\logs\\watchdog.log");
  EXPECT_EQ(paths.corePath, "C:\\Users\\Иван\\AppData\\Roaming\\Tolvex\\data\\sing-box\\sing-box.exe");
  // Without APPDATA the folders are relative to the working folder.
  EXPECT_EQ(pathsFor("").logFile, "Tolvex\\logs\\watchdog.log");
}

}  // namespace
}  // namespace watchdog
