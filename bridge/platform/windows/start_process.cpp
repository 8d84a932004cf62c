// Starting the watchdog on Windows: hidden, in a process group of its own, not waited for.
#include <windows.h>

#include "platform/windows/text.h"
#include "shell/platform_init.h"

namespace tolvex::platform {

using win::systemMessage;
using win::widen;

std::optional<std::string> startHiddenProcess(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  std::wstring line = widen(windowsCommandLine(program, args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  // 0x600: CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process))
    return systemMessage(GetLastError());
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::nullopt;
}

}  // namespace tolvex::platform
