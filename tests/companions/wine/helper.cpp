// Stand-ins for the programs around the companions under wine. The role is the file's name:
//   tasklist.exe   records its arguments; for /FI "PID eq N" reports N while that process lives
//                  (wine's own tasklist prints nothing)
//   sing-box.exe   a core that runs until it is ended
//   setup.exe      an installer: puts Tolvex.exe into "C:\Custom Place\Tolvex" and records that
//                  folder under the uninstall key; notes the window state it was started with
//   tolvex.exe     with "wait": a running old version; without arguments: the updated program,
//                  which notes its arguments and working folder in started.txt beside itself
//   taskkill.exe   records its arguments, then waits while taskkill.hold lies beside it (at most
//                  two minutes): the launcher stays between its check and the installer's start
//   replace.exe    replace.exe <target> <other file>: tries to overwrite, delete and rename the
//                  target, one line per attempt ("overwrite: refused" or "overwrite: done")
#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <string>

namespace {

std::wstring selfPath() {
  wchar_t buffer[MAX_PATH];
  DWORD size = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, size);
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

void writeFile(const std::wstring& path, const std::string& text, const wchar_t* mode = L"wb") {
  if (FILE* file = _wfopen(path.c_str(), mode)) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

std::string narrow(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

int tasklist(int argc, wchar_t** argv, const std::wstring& dir) {
  std::wstring line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
  writeFile(dir + L"\\tasklist.calls", narrow(line) + "\n", L"ab");
  if (argc >= 3 && std::wstring(argv[1]) == L"/FI" && std::wstring(argv[2]).rfind(L"PID eq ", 0) == 0) {
    DWORD pid = std::wcstoul(argv[2] + 7, nullptr, 10);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    bool alive = process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (process) CloseHandle(process);
    if (alive)
      std::printf("\r\nfake_host.exe                 %lu Console                    1     10,000 K\r\n", pid);
    else
      std::printf("INFO: No tasks are running which match the specified criteria.\r\n");
  }
  return 0;
}

int installer(int argc, wchar_t** argv, const std::wstring& self, const std::wstring& dir) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += narrow(argv[i]) + "\n";
  writeFile(dir + L"\\setup.args", args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  writeFile(dir + L"\\setup.window", (startup.dwFlags & STARTF_USESHOWWINDOW)
                                          ? "show=" + std::to_string(startup.wShowWindow) + "\n"
                                          : std::string("show=default\n"));
  const std::wstring target = L"C:\\Custom Place\\Tolvex";
  CreateDirectoryW(L"C:\\Custom Place", nullptr);
  CreateDirectoryW(target.c_str(), nullptr);
  if (!CopyFileW(self.c_str(), (target + L"\\Tolvex.exe").c_str(), FALSE)) return 2;
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex", 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return 3;
  RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(target.c_str()),
                 static_cast<DWORD>((target.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  std::printf("installed\r\n");
  return 0;
}

int taskkill(int argc, wchar_t** argv, const std::wstring& dir) {
  std::wstring line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
  writeFile(dir + L"\\taskkill.calls", narrow(line) + "\n", L"ab");
  const std::wstring hold = dir + L"\\taskkill.hold";
  for (int i = 0; i < 2400 && GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  return 0;
}

int replace(int argc, wchar_t** argv) {
  if (argc < 3) return 9;
  const std::wstring target = argv[1];
  const bool overwritten = CopyFileW(argv[2], target.c_str(), FALSE);
  const bool deleted = !overwritten && DeleteFileW(target.c_str());
  const bool renamed = !overwritten && !deleted && MoveFileW(target.c_str(), (target + L".moved").c_str());
  std::printf("overwrite: %s\r\n", overwritten ? "done" : "refused");
  std::printf("delete: %s\r\n", deleted ? "done" : "refused");
  std::printf("rename: %s\r\n", renamed ? "done" : "refused");
  return 0;
}

int program(int argc, wchar_t** argv, const std::wstring& dir) {
  if (argc > 1 && std::wstring(argv[1]) == L"wait") {
    writeFile(dir + L"\\running", "");
    Sleep(60000);
    return 0;
  }
  wchar_t cwd[MAX_PATH];
  DWORD size = GetCurrentDirectoryW(MAX_PATH, cwd);
  writeFile(dir + L"\\started.txt",
            "args=" + std::to_string(argc - 1) + "\ncwd=" + narrow(std::wstring(cwd, size)) + "\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring self = selfPath();
  std::wstring dir = folderOf(self);
  std::wstring role = lower(self.substr(dir.size() + 1));
  if (role == L"tasklist.exe") return tasklist(argc, argv, dir);
  if (role == L"setup.exe") return installer(argc, argv, self, dir);
  if (role == L"tolvex.exe") return program(argc, argv, dir);
  if (role == L"taskkill.exe") return taskkill(argc, argv, dir);
  if (role == L"replace.exe") return replace(argc, argv);
  if (role == L"sing-box.exe") {
    writeFile(dir + L"\\running", "");
    Sleep(60000);
    return 0;
  }
  std::fprintf(stderr, "helper: unknown role\n");
  return 9;
}
