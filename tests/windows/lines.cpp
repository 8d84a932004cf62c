// A small console program for the Windows host's process tests under wine:
//   lines.exe print <n> <code>  writes "line 1" .. "line <n>" (and "to-stderr" on standard error),
//                               then ends with <code>
//   lines.exe wait              prints "waiting" and runs until it is ended
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"print" && argc > 3) {
    const int n = std::wcstol(argv[2], nullptr, 10);
    for (int i = 1; i <= n; ++i) std::printf("line %d\n", i);
    std::fflush(stdout);
    std::fprintf(stderr, "to-stderr\n");
    return std::wcstol(argv[3], nullptr, 10);
  }
  if (mode == L"wait") {
    std::printf("waiting\n");
    std::fflush(stdout);
    for (;;) Sleep(1000);
  }
  std::fprintf(stderr, "usage: lines.exe print <n> <code> | wait\n");
  return 2;
}
