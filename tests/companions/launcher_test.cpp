// The update launcher's sequence against recorded Windows outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "launcher.h"
#include "recording_log.h"

namespace launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using companions::RecordingLog;
using companions::Timeline;

// Plays the operating system for the launcher's sequence: it answers from tables that a test fills
// and writes down what it was asked. Its events and the messages of the recording log go into one
// shared timeline, so a test can check the order of actions and log lines together. A test fills
// the tables in a Fixture, calls runLauncher, then compares the exit code with the whole timeline,
// its tail or the events of one kind. Later tests check the pure helpers directly, without a fake.
class FakeSystem : public System {
 public:
  // Keeps a reference, so the timeline has to outlive the fake.
  explicit FakeSystem(Timeline& timeline) : timeline_(timeline) {}

  // The key is the full line with its quotes, as commandLine builds it. A line without an entry
  // gets an empty result with no error, which the launcher takes as success.
  std::map<std::string, CommandResult> answers;  // by command line
  std::set<std::string> existing;                // paths that exist
  // Consulted after `existing`, so a path in both sets counts as existing. A path in neither is
  // Missing.
  std::set<std::string> unknown;                 // paths the system cannot tell about
  // Keyed by program path. A program without an entry starts successfully, even when `existing`
  // does not list it.
  std::map<std::string, std::string> startErrors;
  // In the order of the calls, so back() belongs to the last command run.
  std::vector<Capture> captures;
  // A line that is run twice keeps the window state of its second run.
  std::map<std::string, WindowState> windows;  // by command line

  CommandResult run(const std::string& program, const std::vector<std::string>& args, Capture capture,
                    WindowState window) override {
    // Built with the shared quoting code, so the recorded line is the command line a real start
    // would use for these arguments.
    std::string line = companions::commandLine(program, args);
    timeline_.push_back("run: " + line);
    captures.push_back(capture);
    windows[line] = window;
    auto it = answers.find(line);
    return it == answers.end() ? CommandResult{} : it->second;
  }
  std::optional<std::string> start(const std::string& program, const std::string& workDir) override {
    timeline_.push_back("start: " + program + " in " + workDir);
    auto it = startErrors.find(program);
    if (it == startErrors.end()) return std::nullopt;
    return it->second;
  }
  PathState stat(const std::string& path) override {
    timeline_.push_back("stat: " + path);
    if (existing.count(path)) return PathState::Exists;
    return unknown.count(path) ? PathState::Unknown : PathState::Missing;
  }
  // Records the wait without waiting, so the pauses of 2 and 5 seconds cost the tests no time.
  void sleep(std::chrono::seconds duration) override {
    timeline_.push_back("sleep: " + std::to_string(duration.count()));
  }
  std::optional<std::string> holdInstaller(const std::string& path) override {
    timeline_.push_back("hold: " + path);
    return holdError;
  }
  std::optional<std::string> verifyHeldInstaller() override {
    timeline_.push_back("verify");
    return signatureError;
  }
  // Leaves no state behind; whether the release comes at the right moment shows in its place on
  // the timeline.
  void releaseInstaller() override { timeline_.push_back("release"); }

  // Empty by default, so holding and verifying succeed unless a test sets a reason.
  std::optional<std::string> holdError;
  std::optional<std::string> signatureError;

 private:
  Timeline& timeline_;
};

struct Fixture {
  // Has to stand before the other two members: they bind to it when they are built, and members
  // are built in the order of declaration.
  Timeline timeline;
  FakeSystem system{timeline};
  RecordingLog log{timeline};

  // Picks the events that begin with `prefix` and cuts it off, in their original order: with
  // "stat: " the event "stat: C:\a" gives "C:\a". The prefix has to include the blank after the
  // colon, or it would remain in front of the results.
  std::vector<std::string> only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& event : timeline)
      if (event.rfind(prefix, 0) == 0) out.push_back(event.substr(prefix.size()));
    return out;
  }
};

// The blank in the file name is deliberate test data: it makes the recorded command start with a
// quoted path.
const std::string kInstaller = "C:\\Users\\u\\AppData\\Local\\Temp\\tolvex-update-1\\Tolvex-Setup 1.2.exe";
// Serves both as the key for a prepared answer and as the expected event, so it has to match the
// launcher's arguments to the letter.
const std::string kRegQuery =
    "reg query HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex /v InstallLocation";
const std::string kNotRunning = "ERROR: The process \"Tolvex.exe\" not found.\r\n";

// The ten paths in the order they are tried. The two C: folders come twice, and the repeats are
// part of the expected result: merging them would change the number of checks and start attempts.
std::vector<std::string> driveCandidates() {
  return {"C:\\Program Files\\Tolvex\\Tolvex.exe",       "C:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
          "C:\\Program Files\\Tolvex\\Tolvex.exe",       "C:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
          "D:\\Program Files\\Tolvex\\Tolvex.exe",       "D:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
          "E:\\Program Files\\Tolvex\\Tolvex.exe",       "E:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
          "F:\\Program Files\\Tolvex\\Tolvex.exe",       "F:\\Program Files (x86)\\Tolvex\\Tolvex.exe"};
}

// --- arguments and installer ---

TEST(Launcher, WithFewerThanTwoArgumentsLogsOneErrorAndKillsNothing) {
  // Covers no argument and the installer alone. The timeline is compared as a whole, so even a
  // file check before the argument check would fail the test.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {kInstaller}}) {
    Fixture f;
    EXPECT_EQ(runLauncher(args, f.system, f.log), 1);
    EXPECT_THAT(f.timeline, ElementsAre("log: === Лаунчер обновления запущен ===",
                                        "log: Ошибка: требуются аргументы: [путь_к_установщику] [appName]"));
  }
}

TEST(Launcher, AMissingInstallerEndsTheRunBeforeAnythingIsKilled) {
  Fixture f;
  // The fixture lists no paths, so the installer is Missing. The expected timeline ends without a
  // hold or a release, since nothing was opened.
  EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log), 1);
  EXPECT_THAT(f.timeline, ElementsAre("log: === Лаунчер обновления запущен ===",
                                      "log: Путь к установщику: " + kInstaller, "log: Имя приложения: Tolvex.exe",
                                      "stat: " + kInstaller,
                                      "log: Ошибка: установщик не найден по пути: " + kInstaller));
}

// The installer is held from before its check until it has run; one that cannot be held or whose
// signature is refused is not run, and the program it would replace keeps running.
TEST(Launcher, AnInstallerThatCannotBeHeldOrIsNotValidlySignedIsNotRun) {
  struct Case {
    const char* name;
    std::optional<std::string> holdError, signatureError;
    std::vector<std::string> tail;
  };
  // The two tails differ in their end: after a failed hold there is nothing to verify or release,
  // while a refused signature is logged first and the held file is released after it.
  const Case cases[] = {
      {"in use by a writer", "The process cannot access the file because it is being used by another process.", {},
       {"hold: " + kInstaller,
        "log: Ошибка: не удалось открыть установщик для проверки: The process cannot access the file because it is "
        "being used by another process."}},
      {"replaced by an unsigned file", {}, "файл не подписан",
       {"hold: " + kInstaller, "verify", "log: Ошибка: подпись установщика не подтверждена: файл не подписан",
        "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Without this the run would already end at the file check and not reach the hold.
    f.system.existing.insert(kInstaller);
    f.system.holdError = c.holdError;
    f.system.signatureError = c.signatureError;
    EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log), 1);
    // Takes as many events from the end as the case expects. The size is unsigned, hence the cast
    // before it is subtracted from an iterator.
    std::vector<std::string> tail(f.timeline.end() - static_cast<long>(c.tail.size()), f.timeline.end());
    EXPECT_EQ(tail, c.tail);
    // No command at all, so taskkill was not called either and the running program is left alone.
    EXPECT_THAT(f.only("run: "), IsEmpty());
  }
}

TEST(Launcher, AnInstallerTheSystemCannotTellAboutIsStillRun) {
  Fixture f;
  // Unknown means the system gave no clear answer. The launcher stops here on Missing alone; for
  // an unclear path it goes on to the hold and the signature check.
  f.system.unknown.insert(kInstaller);
  // Gives the search a hit on its first candidate, so the run ends without the fallback command.
  f.system.existing.insert("C:\\Program Files\\Tolvex\\Tolvex.exe");
  EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log), 0);
  EXPECT_THAT(f.only("run: "), ::testing::Contains("\"" + kInstaller + "\" /S"));
}

// --- the whole run ---

TEST(Launcher, EndsTheProgramRunsTheInstallerAndStartsTheCopyFoundOnDriveD) {
  Fixture f;
  f.system.existing = {kInstaller, "D:\\Program Files\\Tolvex\\Tolvex.exe"};
  // taskkill reports an error when the program was not running. The run has to go on regardless,
  // because there is nothing left to end.
  f.system.answers["taskkill /F /IM Tolvex.exe"] = {kNotRunning, "exit status 128"};
  f.system.answers["\"" + kInstaller + "\" /S"] = {"", {}};
  f.system.answers[kRegQuery] = {
      "ERROR: The system was unable to find the specified registry key or value.\r\n", "exit status 1"};

  // The third argument has no effect: it turns up nowhere in the expected timeline.
  EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe", "ignored"}, f.system, f.log), 0);

  // The order carries the rules. The signature is confirmed before the program is ended, the
  // installer stays held until its run is over, and the release comes before the result is logged.
  // The search stops at the first copy that starts: D: is the fifth candidate, so the second D:
  // folder, E: and F: are not checked.
  EXPECT_THAT(f.timeline,
              ElementsAreArray<std::string>({
                  "log: === Лаунчер обновления запущен ===",
                  "log: Путь к установщику: " + kInstaller,
                  "log: Имя приложения: Tolvex.exe",
                  "stat: " + kInstaller,
                  "hold: " + kInstaller,
                  "verify",
                  "log: Подпись установщика проверена",
                  "log: Завершение текущего процесса приложения...",
                  "run: taskkill /F /IM Tolvex.exe",
                  "log: Результат завершения: ERROR: The process \"Tolvex.exe\" not found.",
                  "sleep: 2",
                  "log: Запуск установщика: " + kInstaller,
                  "run: \"" + kInstaller + "\" /S",
                  "release",
                  "log: Установщик завершил работу: ",
                  "log: Ожидание завершения установки...",
                  "sleep: 5",
                  "log: Поиск и запуск обновленного приложения...",
                  "run: " + kRegQuery,
                  "log: Проверка пути: C:\\Program Files\\Tolvex\\Tolvex.exe",
                  "stat: C:\\Program Files\\Tolvex\\Tolvex.exe",
                  "log: Проверка пути: C:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
                  "stat: C:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
                  "log: Проверка пути: C:\\Program Files\\Tolvex\\Tolvex.exe",
                  "stat: C:\\Program Files\\Tolvex\\Tolvex.exe",
                  "log: Проверка пути: C:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
                  "stat: C:\\Program Files (x86)\\Tolvex\\Tolvex.exe",
                  "log: Проверка пути: D:\\Program Files\\Tolvex\\Tolvex.exe",
                  "stat: D:\\Program Files\\Tolvex\\Tolvex.exe",
                  "log: Найден! Запуск: D:\\Program Files\\Tolvex\\Tolvex.exe",
                  "start: D:\\Program Files\\Tolvex\\Tolvex.exe in D:\\Program Files\\Tolvex",
                  "log: Приложение успешно запущено: D:\\Program Files\\Tolvex\\Tolvex.exe",
                  "log: === Обновление успешно завершено, приложение запущено ===",
              }));
  // Holds because this run finds a copy to start; the fallback through cmd uses Capture::None.
  EXPECT_THAT(f.system.captures, ::testing::Each(Capture::Combined));
  // The installer opens its window as it would from the desktop; the tools stay hidden.
  EXPECT_THAT(f.system.windows, ElementsAre(::testing::Pair("\"" + kInstaller + "\" /S", WindowState::Default),
                                            ::testing::Pair(kRegQuery, WindowState::Hidden),
                                            ::testing::Pair("taskkill /F /IM Tolvex.exe", WindowState::Hidden)));
}

TEST(Launcher, StartsTheLocationFromTheUninstallKeyWhenNoDriveHasTheProgram) {
  Fixture f;
  f.system.existing = {kInstaller, "D:\\Программы\\Tolvex\\Tolvex.exe"};
  // The shape of a successful reg query: an empty line, the key, then the value's name, type and
  // data, ended by CRLF.
  f.system.answers[kRegQuery] = {
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex\r\n"
      "    InstallLocation    REG_SZ    D:\\Программы\\Tolvex\r\n\r\n",
      {}};
  EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log), 0);
  // Twelve checks in all: the installer, the ten drive folders and the registry location at the
  // end, although that location was known before the first folder was tried.
  std::vector<std::string> checked = {kInstaller};
  for (const auto& path : driveCandidates()) checked.push_back(path);
  checked.push_back("D:\\Программы\\Tolvex\\Tolvex.exe");
  EXPECT_THAT(f.only("stat: "), ElementsAreArray(checked));
  // The working folder is the program's own folder, not the launcher's.
  EXPECT_THAT(f.only("start: "), ElementsAre("D:\\Программы\\Tolvex\\Tolvex.exe in D:\\Программы\\Tolvex"));
  EXPECT_EQ(f.log.lines.back(), "=== Обновление успешно завершено, приложение запущено ===");
}

TEST(Launcher, AFailedStartMovesOnToTheNextCandidate) {
  Fixture f;
  // The C: copy cannot start; as the drive list names it twice, it is tried twice.
  f.system.existing = {kInstaller, "C:\\Program Files\\Tolvex\\Tolvex.exe", "E:\\Program Files\\Tolvex\\Tolvex.exe"};
  // The file exists but does not start, so finding a file is not enough to end the search.
  f.system.startErrors["C:\\Program Files\\Tolvex\\Tolvex.exe"] = "The requested operation requires elevation.";
  EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log), 0);
  // The first C: folder is candidate one and three, and E: is candidate seven; the folders between
  // them are Missing and cause no start attempt.
  EXPECT_THAT(f.only("start: "), ElementsAre("C:\\Program Files\\Tolvex\\Tolvex.exe in C:\\Program Files\\Tolvex",
                                             "C:\\Program Files\\Tolvex\\Tolvex.exe in C:\\Program Files\\Tolvex",
                                             "E:\\Program Files\\Tolvex\\Tolvex.exe in E:\\Program Files\\Tolvex"));
  EXPECT_EQ(std::count(f.log.lines.begin(), f.log.lines.end(),
                       "Ошибка запуска: The requested operation requires elevation."),
            2);
  EXPECT_EQ(f.log.lines.back(), "=== Обновление успешно завершено, приложение запущено ===");
}

TEST(Launcher, AFailingInstallerIsLoggedAndTheRunGoesOn) {
  Fixture f;
  f.system.existing = {kInstaller, "C:\\Program Files\\Tolvex\\Tolvex.exe"};
  // The result has both output and an error. The log line joins them with " - " after the line end
  // of the output is cut off.
  f.system.answers["\"" + kInstaller + "\" /S"] = {"Installation aborted\r\n", "exit status 2"};
  EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log), 0);
  EXPECT_THAT(f.log.lines, ::testing::Contains("Ошибка при запуске установщика: Installation aborted - exit status 2"));
  // The wait after the installer is kept although the installer failed.
  EXPECT_THAT(f.only("sleep: "), ElementsAre("2", "5"));
  EXPECT_THAT(f.only("start: "), ElementsAre("C:\\Program Files\\Tolvex\\Tolvex.exe in C:\\Program Files\\Tolvex"));
}

// One outcome of the start command and the three log lines that have to end the run.
struct FallbackCase {
  const char* name;
  CommandResult cmd;
  std::vector<std::string> lastLines;
};

class StartFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(StartFallback, TriesTheStartCommandWhenNoCandidateStartedAndExitsWithZero) {
  Fixture f;
  // With the installer alone on the list, the ten candidates are Missing. The registry query has
  // no prepared answer and so gives empty output, which adds no location.
  f.system.existing = {kInstaller};
  f.system.answers["cmd /c start Tolvex.exe"] = GetParam().cmd;
  // Zero in both cases: a program that could not be started again shows in the log, not in the
  // exit code.
  EXPECT_EQ(runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log), 0);
  EXPECT_THAT(f.only("start: "), IsEmpty());
  // An ASSERT, not an EXPECT: with fewer than three lines, the next statement would step back past
  // the start of the vector.
  ASSERT_GE(f.log.lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(f.log.lines.end() - 3, f.log.lines.end()), ElementsAreArray(GetParam().lastLines));
  // Two log lines follow the command, its result and the closing message, so it is the third event
  // from the end.
  EXPECT_EQ(f.timeline.end()[-3], "run: cmd /c start Tolvex.exe");
  // cmd only has to return: its output is not kept.
  EXPECT_EQ(f.system.captures.back(), Capture::None);
  EXPECT_EQ(f.system.windows.at("cmd /c start Tolvex.exe"), WindowState::Hidden);
}

// The first expected line is the same in both cases because it is logged before the command runs.
// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFallback,
    ::testing::Values(FallbackCase{"start_works",
                                   {"", {}},
                                   {"Не удалось запустить через прямые пути, пробуем через команду start...",
                                    "Приложение успешно запущено через команду start",
                                    "=== Обновление успешно завершено, приложение запущено ==="}},
                      FallbackCase{"start_fails",
                                   {"", "exit status 1"},
                                   {"Не удалось запустить через прямые пути, пробуем через команду start...",
                                    "Ошибка запуска через start: exit status 1",
                                    "=== Не удалось запустить обновленное приложение ==="}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- pieces ---

struct RegCase {
  const char* name;
  std::string output;
  // Empty when the output has to be read as having no location.
  std::optional<std::string> location;
};

class InstallLocation : public ::testing::TestWithParam<RegCase> {};

TEST_P(InstallLocation, IsTheTrimmedTextAfterTheFirstRegSz) {
  EXPECT_EQ(parseInstallLocation(GetParam().output), GetParam().location);
}

// Inner blanks and a closing backslash are kept; blanks, tabs and line ends around the value are
// not. REG_EXPAND_SZ does not contain the text REG_SZ and so gives nothing, and a REG_SZ under
// another value name does not count. A value of blanks alone is treated like a missing one.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallLocation,
    ::testing::Values(
        RegCase{"crlf",
                "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex\r\n"
                "    InstallLocation    REG_SZ    C:\\Program Files\\Tolvex\r\n\r\n",
                "C:\\Program Files\\Tolvex"},
        RegCase{"lf_and_tabs", "\nHKEY_LOCAL_MACHINE\\...\\Tolvex\n\tInstallLocation\tREG_SZ\tE:\\Apps\\Tolvex\\\t\n",
                "E:\\Apps\\Tolvex\\"},
        RegCase{"cyrillic", "    InstallLocation    REG_SZ    C:\\Программы\\Tolvex\r\n", "C:\\Программы\\Tolvex"},
        RegCase{"expandable_value_has_no_reg_sz",
                "    InstallLocation    REG_EXPAND_SZ    %ProgramFiles%\\Tolvex\r\n", std::nullopt},
        RegCase{"error_text", "ERROR: The system was unable to find the specified registry key or value.\r\n",
                std::nullopt},
        RegCase{"other_value", "    DisplayName    REG_SZ    Tolvex\r\n", std::nullopt},
        RegCase{"empty_value", "    InstallLocation    REG_SZ    \r\n", std::nullopt},
        RegCase{"empty_output", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallLocation, AQueryThatFailsAddsNoCandidateWhateverItPrinted) {
  Fixture f;
  // The file is there, so it would be started if the printed location were used.
  f.system.existing = {kInstaller, "C:\\Custom\\Tolvex.exe"};
  f.system.answers[kRegQuery] = {"    InstallLocation    REG_SZ    C:\\Custom\r\n", "exit status 1"};
  runLauncher({kInstaller, "Tolvex.exe"}, f.system, f.log);
  EXPECT_THAT(f.only("start: "), IsEmpty());
  // The installer and the ten drive folders make eleven checks; the location from the failed query
  // is not even looked at.
  EXPECT_EQ(f.only("stat: ").size(), 1 + driveCandidates().size());
}

TEST(Candidates, AreTheTenDriveFoldersThenTheInstallLocation) {
  EXPECT_THAT(candidatePaths("Tolvex.exe", std::nullopt), ElementsAreArray(driveCandidates()));
  auto withKey = driveCandidates();
  withKey.push_back("C:\\Custom Place\\Tolvex.exe");
  // The registry location is itself the program's folder, so just the file name is added, unlike
  // on the drives. Its closing backslash is not doubled.
  EXPECT_THAT(candidatePaths("Tolvex.exe", "C:\\Custom Place\\"), ElementsAreArray(withKey));
  // The folder name comes from programName, which leaves an upper-case ending alone, so the ending
  // appears in the folder as well.
  EXPECT_EQ(candidatePaths("Tolvex.EXE", std::nullopt).front(), "C:\\Program Files\\Tolvex.EXE\\Tolvex.EXE");
}

TEST(ProgramName, DropsOnlyAFinalLowerCaseExe) {
  EXPECT_EQ(programName("Tolvex.exe"), "Tolvex");
  EXPECT_EQ(programName("Tolvex.EXE"), "Tolvex.EXE");
  EXPECT_EQ(programName("Tolvex"), "Tolvex");
  // One ending is removed, not a whole run of them.
  EXPECT_EQ(programName("my.exe.exe"), "my.exe");
}

TEST(FolderOf, IsWhereTheProgramRuns) {
  EXPECT_EQ(folderOf("C:\\Program Files\\Tolvex\\Tolvex.exe"), "C:\\Program Files\\Tolvex");
  // The root keeps its backslash, because "C:" alone means the current folder of that drive.
  EXPECT_EQ(folderOf("C:\\Tolvex.exe"), "C:\\");
  // An empty result means no folder was given; the Windows side then passes none, and the program
  // starts in the launcher's current folder.
  EXPECT_EQ(folderOf("Tolvex.exe"), "");
}

TEST(Paths, TheLogLiesBelowTolvexInAppData) {
  EXPECT_EQ(pathsFor("C:\\Users\\Иван\\AppData\\Roaming").logFile,
            "C:\\Users\\Иван\\AppData\\Roaming\\Tolvex\\logs\\update_launcher.log");
  // Without APPDATA the path is relative, with no leading backslash, so the log goes below the
  // current folder.
  EXPECT_EQ(pathsFor("").logDir, "Tolvex\\logs");
}

}  // namespace
}  // namespace launcher
