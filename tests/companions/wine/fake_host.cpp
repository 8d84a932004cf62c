// A stand-in host under wine: it writes the carried programs below APPDATA\Tolvex as the real
// host does at start, starts the watchdog with its own id, then lives for the given milliseconds.
#include <windows.h>

#include <cstdio>

#include "shell/platform_init.h"

namespace tolvex {
extern const EmbeddedFileSet kTestWindowsResources;
}

int wmain(int argc, wchar_t** argv) {
  const wchar_t* appData = _wgetenv(L"APPDATA");
  std::filesystem::path folder = std::filesystem::path(appData ? appData : L"") / L"Tolvex";
  tolvex::PlatformFacts facts{"amd64", 3, GetCurrentProcessId()};
  auto result = tolvex::initPlatformSpecific(
      tolvex::kTestWindowsResources, folder, facts,
      [](const std::string& line) { std::printf("debug: %s\n", line.c_str()); }, tolvex::platform::startHiddenProcess);
  std::printf("pid: %lu\nresult: %s\n", GetCurrentProcessId(), result ? result->c_str() : "ok");
  std::fflush(stdout);
  Sleep(argc > 1 ? static_cast<DWORD>(_wtoi(argv[1])) : 3000);
  return result ? 1 : 0;
}
