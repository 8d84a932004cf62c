/*
 * Carries out an update from outside the running program: it checks the installer, ends the
 * program, runs the installer and starts the program again. runLauncher drives these steps in a
 * fixed order through the `System` and `Log` it is given, so the process and file work lies behind
 * those interfaces. The other functions are text rules that work out where the installed program
 * may be, from standard folders and the uninstall entry in the registry.
 */
#include "launcher.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUninstallKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex";

using companions::inLine;
using companions::joinPath;

// A failed query or an unreadable answer is no error for the update: the search then goes by the
// standard folders alone.
std::optional<std::string> installLocation(System& system) {
  auto query = system.run("reg", {"query", kUninstallKey, "/v", "InstallLocation"}, Capture::Combined,
                          WindowState::Hidden);
  if (query.error) return std::nullopt;
  return parseInstallLocation(query.output);
}

}  // namespace

Paths pathsFor(const std::string& appData) {
  Paths paths;
  paths.logDir = joinPath(joinPath(appData, "Tolvex"), "logs");
  paths.logFile = joinPath(paths.logDir, "update_launcher.log");
  return paths;
}

// The comparison is case-sensitive: "Tolvex.exe" gives "Tolvex", while "Tolvex.EXE" comes back
// unchanged.
std::string programName(const std::string& exeName) {
  constexpr std::string_view suffix = ".exe";
  if (exeName.size() >= suffix.size() && exeName.compare(exeName.size() - suffix.size(), suffix.size(), suffix) == 0)
    return exeName.substr(0, exeName.size() - suffix.size());
  return exeName;
}

// Expects the text `reg query` prints, where the value follows its type: "InstallLocation
// REG_SZ    C:\My Apps\Tolvex" gives "C:\My Apps\Tolvex". Trimming the ends instead of splitting
// at blanks keeps the spaces inside the path.
std::optional<std::string> parseInstallLocation(std::string_view regOutput) {
  constexpr std::string_view marker = "REG_SZ";
  if (regOutput.find("InstallLocation") == std::string_view::npos) return std::nullopt;
  auto first = regOutput.find(marker);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = regOutput.substr(first + marker.size());
  // Stops at a second marker if there is one; otherwise find gives npos and substr takes the whole
  // rest.
  std::string location = companions::trimSpace(rest.substr(0, rest.find(marker)));
  if (location.empty()) return std::nullopt;
  return location;
}

// The order is the order of trial. "Tolvex.exe" is looked for as "C:\Program
// Files\Tolvex\Tolvex.exe" and its like on the other drives; the registry's folder comes last and
// gets no program subfolder added.
std::vector<std::string> candidatePaths(const std::string& exeName,
                                        const std::optional<std::string>& installLocation) {
  std::string name = programName(exeName);
  auto under = [&](const std::string& root) { return joinPath(joinPath(root, name), exeName); };
  std::vector<std::string> paths = {under("C:\\Program Files"), under("C:\\Program Files (x86)")};
  for (const char* drive : {"C:", "D:", "E:", "F:"}) {
    paths.push_back(under(std::string(drive) + "\\Program Files"));
    paths.push_back(under(std::string(drive) + "\\Program Files (x86)"));
  }
  if (installLocation) paths.push_back(joinPath(*installLocation, exeName));
  return paths;
}

std::string folderOf(const std::string& path) {
  auto separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return {};
  // "C:\app.exe" keeps the root's backslash: "C:" alone is the drive's working folder.
  if (separator > 0 && path[separator - 1] == ':') return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

// Returns 1 for the refusals that come before the program is ended, so the user keeps a running
// program in those cases. From taskkill on the result is 0, whatever the installer or the restart
// reports; the log alone tells how they went.
int runLauncher(const std::vector<std::string>& args, System& system, Log& log) {
  log.write("=== Лаунчер обновления запущен ===");
  if (args.size() < 2) {
    log.write("Ошибка: требуются аргументы: [путь_к_установщику] [appName]");
    return 1;
  }
  const std::string& installer = args[0];
  const std::string& exeName = args[1];
  log.write("Путь к установщику: " + installer);
  log.write("Имя приложения: " + exeName);

  // Any state other than Missing goes on to holdInstaller, whose error text then tells the reason.
  if (system.stat(installer) == PathState::Missing) {
    log.write("Ошибка: установщик не найден по пути: " + installer);
    return 1;
  }

  // The updater checked the installer before it started us, but its folder may be writable by
  // other programs of the user. Held from here on, the file checked below is the one that runs
  // elevated, and a refused one leaves the program running.
  if (auto error = system.holdInstaller(installer)) {
    log.write("Ошибка: не удалось открыть установщик для проверки: " + *error);
    return 1;
  }
  if (auto error = system.verifyHeldInstaller()) {
    log.write("Ошибка: подпись установщика не подтверждена: " + *error);
    system.releaseInstaller();
    return 1;
  }
  log.write("Подпись установщика проверена");

  log.write("Завершение текущего процесса приложения...");
  // The outcome is logged but not acted on: taskkill also reports an error when no such process is
  // running, and the update can go on then.
  auto kill = system.run("taskkill", {"/F", "/IM", exeName}, Capture::Combined, WindowState::Hidden);
  log.write("Результат завершения: " + inLine(kill.output));
  // Windows does not let a running executable be overwritten, so the ended process gets time to
  // disappear before the installer starts.
  system.sleep(2s);

  log.write("Запуск установщика: " + installer);
  // The installer's own window state: one that shows a dialog despite "/S" must not wait
  // invisibly for ever.
  auto install = system.run(installer, {"/S"}, Capture::Combined, WindowState::Default);
  // Released after the run has ended, so the hold spans the check and the whole installation.
  system.releaseInstaller();
  // A failed installation does not stop here: the user's program has been ended, so the steps
  // below still try to start whichever version is in place.
  if (install.error) {
    log.write("Ошибка при запуске установщика: " + inLine(install.output) + " - " + *install.error);
  } else {
    log.write("Установщик завершил работу: " + inLine(install.output));
  }

  log.write("Ожидание завершения установки...");
  system.sleep(5s);

  log.write("Поиск и запуск обновленного приложения...");
  bool started = false;
  for (const auto& candidate : candidatePaths(exeName, installLocation(system))) {
    log.write("Проверка пути: " + candidate);
    if (system.stat(candidate) != PathState::Exists) continue;
    log.write("Найден! Запуск: " + candidate);
    // A candidate that exists but does not start is passed over, and the next one gets its turn.
    if (auto error = system.start(candidate, folderOf(candidate))) {
      log.write("Ошибка запуска: " + *error);
      continue;
    }
    log.write("Приложение успешно запущено: " + candidate);
    started = true;
    break;
  }
  if (started) {
    log.write("=== Обновление успешно завершено, приложение запущено ===");
    return 0;
  }

  log.write("Не удалось запустить через прямые пути, пробуем через команду start...");
  // Last resort: `start` lets the Windows shell look up the bare file name. The error covers what
  // cmd itself reports, since the launcher has no direct hold on the program started this way.
  auto viaStart = system.run("cmd", {"/c", "start", exeName}, Capture::None, WindowState::Hidden);
  if (viaStart.error) {
    log.write("Ошибка запуска через start: " + *viaStart.error);
    log.write("=== Не удалось запустить обновленное приложение ===");
  } else {
    log.write("Приложение успешно запущено через команду start");
    log.write("=== Обновление успешно завершено, приложение запущено ===");
  }
  return 0;
}

}  // namespace launcher
