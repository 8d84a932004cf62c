// The Windows side of the launcher: commands and the updated program started with
// CreateProcessW, the log below APPDATA.
#include <windows.h>

#include <thread>

#include "launcher.h"
#include "windows_process.h"

namespace {

class WindowsSystem : public launcher::System {
 public:
  launcher::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                              launcher::Capture capture, launcher::WindowState window) override {
    auto result = companions::runProgram(program, args, capture, window);
    // Read in the console's code page, a Cyrillic install location (and taskkill's Russian
    // messages) stay intact in our UTF-8 text.
    result.output = companions::fromConsoleCodePage(result.output);
    return result;
  }

  std::optional<std::string> start(const std::string& program, const std::string& workDir) override {
    std::wstring application = companions::widen(program);
    std::wstring line = companions::widen(companions::quoteArgument(program));
    std::wstring folder = companions::widen(workDir);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A plain start: the program opens its window as it would from the desktop, and inherits
    // no handle of ours.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process))
      return companions::systemMessage(GetLastError());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
  }

  launcher::PathState stat(const std::string& path) override {
    if (GetFileAttributesW(companions::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
      return launcher::PathState::Exists;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return launcher::PathState::Missing;
    return launcher::PathState::Unknown;
  }

  void sleep(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  launcher::Paths paths = launcher::pathsFor(companions::environment(L"APPDATA"));
  companions::createDirectories(paths.logDir);
  companions::FileLog log(companions::openLog(paths.logFile));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(companions::narrow(argv[i]));
  WindowsSystem system;
  return launcher::runLauncher(args, system, log);
}
