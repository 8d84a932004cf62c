/*
 * Puts UTF-8 strings in front of the Win32 calls: text is widened on the way in and narrowed on
 * the way out. runProgram resolves the program with findProgram, joins the arguments with
 * commandLine, gives the child a pipe or the NUL device as its standard handles and polls until it
 * exits. A program that is not found, does not start or exits with a non-zero status is reported
 * through the result's error field, in the last case together with its output.
 */
#include "windows_process.h"

#include <windows.h>

namespace companions {
namespace {

std::wstring widen(const std::string& text, UINT codePage) {
  if (text.empty()) return {};
  // The first call measures and the second fills. The length is passed explicitly, so no
  // terminating null is counted in `size`.
  int size = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size, L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Owns one Win32 handle and closes it on every way out. out() overwrites the stored value without
// closing it, so pass it to a call only while the object is empty.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    // Both values mean "no handle": CreatePipe leaves null behind here, while CreateFileW reports
    // failure as INVALID_HANDLE_VALUE.
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::wstring widen(const std::string& utf8) { return widen(utf8, CP_UTF8); }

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

std::string systemMessage(unsigned long code) {
  wchar_t* buffer = nullptr;
  // System texts may contain inserts such as %1. No arguments are passed for them, so they must be
  // left unexpanded.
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

CommandResult runProgram(const std::string& program, const std::vector<std::string>& args, Capture capture,
                         WindowState window) {
  auto path = findProgram(program, environment(L"PATH"), environment(L"PATHEXT"), isFile);
  if (!path) return {{}, "exec: \"" + program + "\": executable file not found in %PATH%"};

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  bool keep = capture != Capture::None;
  Handle readEnd, writeEnd;
  if (keep) {
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 1 << 16)) return {{}, systemMessage(GetLastError())};
    // Both pipe ends were created inheritable; the child must get just the write end, so the read
    // end is taken back.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  }
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (window == WindowState::Hidden) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  startup.hStdInput = nul.get();
  startup.hStdOutput = keep ? writeEnd.get() : nul.get();
  startup.hStdError = capture == Capture::Combined ? writeEnd.get() : nul.get();

  std::wstring application = widen(*path);
  // CreateProcessW may modify the command line, so it needs this writable buffer. The line begins
  // with the name as the caller gave it, while `application` decides which file runs.
  std::wstring line = widen(commandLine(program, args));
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                                &process);
  // Saved at once, because closing the handles below may change the last error.
  DWORD startError = GetLastError();
  writeEnd.reset();  // only the child writes now, so the pipe ends with it
  nul.reset();
  if (!started) return {{}, "exec: \"" + program + "\": " + systemMessage(startError)};
  Handle processHandle(process.hProcess), threadHandle(process.hThread);

  // Read while the child runs, and stop once it has ended even when a program it started
  // (an installer may start the installed program) inherited the pipe and keeps it open.
  std::string output;
  // A child blocks once the pipe is full, so this runs about every 20 ms while it lives. Peeking
  // first keeps ReadFile from waiting on an empty pipe that another process still holds open.
  auto drain = [&] {
    DWORD available = 0;
    while (keep && PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      char buffer[4096];
      DWORD got = 0;
      // Asks for no more than is already there: with 10000 bytes waiting, the reads take 4096,
      // 4096 and 1808.
      if (!ReadFile(readEnd.get(), buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) ||
          got == 0)
        return;
      output.append(buffer, got);
    }
  };
  while (WaitForSingleObject(processHandle.get(), 20) == WAIT_TIMEOUT) drain();
  // Picks up what the child wrote between the last poll and its exit.
  drain();

  DWORD exitCode = 0;
  GetExitCodeProcess(processHandle.get(), &exitCode);
  if (exitCode != 0) return {output, "exit status " + std::to_string(exitCode)};
  return {output, std::nullopt};
}

std::string fromConsoleCodePage(const std::string& bytes) {
  UINT codePage = GetConsoleOutputCP();
  // GetConsoleOutputCP gives 0 on failure, for instance without a console; the system's OEM code
  // page stands in then.
  return narrow(widen(bytes, codePage ? codePage : CP_OEMCP));
}

void createDirectories(const std::string& dir) {
  std::wstring path = widen(dir);
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // Each separator and the end of the text close one prefix, parents first: "C:\a\b" creates
    // "C:\a", then "C:\a\b". The bare drive "C:" is skipped, and a folder that already exists just
    // makes its call fail without effect.
    if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
      std::wstring prefix = path.substr(0, i);
      if (!prefix.empty() && prefix.back() != L':') CreateDirectoryW(prefix.c_str(), nullptr);
    }
  }
}

std::FILE* openLog(const std::string& file) {
  // "N": the handle is not inherited.
  return _wfopen(widen(file).c_str(), L"abN");
}

}  // namespace companions
