// The stand-in installer the development service offers: a real Windows program, so that it can
// be signed and verified like the service's own installer. It installs nothing. When
// TOLVEX_FAKE_INSTALLER_LOG names a file, it adds one line with its arguments there, so a test
// can tell that it ran and how.
#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* log = _wgetenv(L"TOLVEX_FAKE_INSTALLER_LOG");
  if (!log || !*log) return 0;
  FILE* out = _wfopen(log, L"a");
  if (!out) return 1;
  for (int i = 1; i < argc; ++i) fwprintf(out, i > 1 ? L" %ls" : L"%ls", argv[i]);
  fputws(L"\n", out);
  std::fclose(out);
  return 0;
}
