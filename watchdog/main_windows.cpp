// The Windows side of the watchdog: commands run through CreateProcessW, the log below APPDATA.
#include <thread>

#include "windows_process.h"
#include "watchdog.h"

namespace {

class WindowsSystem : public watchdog::System {
 public:
  // Output is logged as the bytes the command wrote.
  watchdog::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                              watchdog::Capture capture) override {
    return companions::runProgram(program, args, capture);
  }
  void sleep(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  watchdog::Paths paths = watchdog::pathsFor(companions::environment(L"APPDATA"));
  companions::createDirectories(paths.logDir);
  companions::FileLog log(companions::openLog(paths.logFile));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(companions::narrow(argv[i]));
  WindowsSystem system;
  return watchdog::runWatchdog(args, system, log, paths.corePath);
}
