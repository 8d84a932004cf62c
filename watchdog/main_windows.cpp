// The Windows side of the watchdog: programs started with CreateProcessW, the log below APPDATA.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "log_file.h"
#include "watchdog.h"

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? narrow(value) : std::string();
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                              nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = size ? std::wstring(buffer, size) : L"error " + std::to_wstring(code);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

class WindowsSystem : public watchdog::System {
 public:
  watchdog::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                              watchdog::Capture capture) override {
    auto path = watchdog::findProgram(program, environment(L"PATH"), environment(L"PATHEXT"), isFile);
    if (!path) return {{}, "exec: \"" + program + "\": executable file not found in %PATH%"};

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 1 << 16)) return {{}, systemMessage(GetLastError())};
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nul.get();
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = capture == watchdog::Capture::Combined ? writeEnd.get() : nul.get();

    std::wstring application = widen(*path);
    std::wstring line = widen(watchdog::commandLine(program, args));
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                                  &startup, &process);
    DWORD startError = GetLastError();
    writeEnd.reset();  // only the child writes now, so the pipe ends with it
    nul.reset();
    if (!started) return {{}, "exec: \"" + program + "\": " + systemMessage(startError)};
    Handle processHandle(process.hProcess), threadHandle(process.hThread);

    // Read while the child runs; stop once it has ended, even when a grandchild that inherited
    // the pipe keeps it open.
    std::string output;
    auto drain = [&] {
      DWORD available = 0;
      while (PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(readEnd.get(), buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) ||
            got == 0)
          return;
        output.append(buffer, got);
      }
    };
    while (WaitForSingleObject(processHandle.get(), 20) == WAIT_TIMEOUT) drain();
    drain();

    DWORD exitCode = 0;
    GetExitCodeProcess(processHandle.get(), &exitCode);
    if (exitCode != 0) return {output, "exit status " + std::to_string(exitCode)};
    return {output, std::nullopt};
  }

  void sleep(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

void createDirectories(const std::wstring& path) {
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
      std::wstring prefix = path.substr(0, i);
      if (!prefix.empty() && prefix.back() != L':') CreateDirectoryW(prefix.c_str(), nullptr);
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  watchdog::Paths paths = watchdog::pathsFor(environment(L"APPDATA"));
  createDirectories(widen(paths.logDir));
  // "N": the log handle is not handed down to the programs the watchdog runs.
  watchdog::FileLog log(_wfopen(widen(paths.logFile).c_str(), L"abN"));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  WindowsSystem system;
  return watchdog::runWatchdog(args, system, log, paths.corePath);
}
