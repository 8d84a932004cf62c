// The Windows half of the process seam: children with a hidden window in a process group of
// their own, the console break, process names and code page 54936. The decisions (program,
// environment, arguments, lines) are made by the shared rules before these are called.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/processes.h"
#include "platform/windows/text.h"
#include "shell/platform_init.h"
#include "shell/utf8_path.h"

namespace tolvex::platform {
namespace {

using win::narrow;
using win::systemMessage;
using win::widen;

HANDLE asHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Children started but not yet waited for or released: their process handles, so that a wait
// reaches the very process started even if its id is reused later.
std::mutex childrenMutex;
std::map<long, HANDLE> children;

HANDLE takeChild(long pid) {
  std::lock_guard lock(childrenMutex);
  auto it = children.find(pid);
  if (it == children.end()) return nullptr;
  HANDLE h = it->second;
  children.erase(it);
  return h;
}

// A process that has ended stays openable while any handle to it is open (ours for a child not
// yet collected, or another program's). It runs nothing: callers treat it as one that is missing,
// with the text OpenProcess gives for a missing id.
bool hasEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

template <typename F>
F lookup(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The console break of the core's stop: attach to the target's console, ignore the break
// ourselves, send it to the target's process group. Functions are looked up at run time, and
// the library released on every way out.
std::optional<std::string> sendConsoleBreak(DWORD pid) {
  HMODULE kernel = LoadLibraryW(L"kernel32.dll");
  if (!kernel) return "LoadLibrary kernel32.dll: " + systemMessage(GetLastError());
  struct Release {
    HMODULE m;
    ~Release() { FreeLibrary(m); }
  } release{kernel};
  auto attach = lookup<BOOL(WINAPI*)(DWORD)>(kernel, "AttachConsole");
  auto setHandler = lookup<BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL)>(kernel, "SetConsoleCtrlHandler");
  auto generate = lookup<BOOL(WINAPI*)(DWORD, DWORD)>(kernel, "GenerateConsoleCtrlEvent");
  if (!attach || !setHandler || !generate) return "kernel32.dll: " + systemMessage(GetLastError());
  // A process has one console: two stops at once would attach to, break and leave each other's.
  static std::mutex consoleMutex;
  std::lock_guard console(consoleMutex);
  bool attached = attach(pid);
  // Access denied means we already share a console; anything else stops here.
  if (!attached && GetLastError() != ERROR_ACCESS_DENIED) return "AttachConsole: " + systemMessage(GetLastError());
  if (!setHandler(nullptr, TRUE)) {
    DWORD code = GetLastError();
    if (attached) FreeConsole();  // never stay on the target's console
    return "SetConsoleCtrlHandler: " + systemMessage(code);
  }
  if (!generate(CTRL_BREAK_EVENT, pid)) {
    DWORD code = GetLastError();
    if (attached) FreeConsole();
    return "GenerateConsoleCtrlEvent: " + systemMessage(code);
  }
  // Leave the target's console, so that the next stop attaches to its own target's console. The
  // host keeps ignoring console breaks: it is a window program and never wants them.
  if (attached) FreeConsole();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> createPipe(Pipe& pipe) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return "CreatePipe: " + systemMessage(GetLastError());
  // Only the child's end may be inherited, and only by the child it is listed for.
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  pipe.readEnd = reinterpret_cast<Handle>(r);
  pipe.writeEnd = reinterpret_cast<Handle>(w);
  return std::nullopt;
}

void closeHandle(Handle handle) {
  if (handle != kNoHandle) CloseHandle(asHandle(handle));
}

long readHandle(Handle handle, char* buffer, size_t size) {
  DWORD n = 0;
  if (!ReadFile(asHandle(handle), buffer, static_cast<DWORD>(size), &n, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return static_cast<long>(n);
}

Spawned spawnChild(const SpawnRequest& request) {
  std::wstring line = widen(windowsCommandLine(utf8Path(request.program), request.args));
  std::wstring block;
  if (request.env) {
    for (const auto& e : *request.env) {
      block += widen(e);
      block += L'\0';
    }
    if (request.env->empty()) block += L'\0';
    block += L'\0';
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                           nullptr);
  if (nul == INVALID_HANDLE_VALUE) return {0, "open NUL: " + systemMessage(GetLastError())};
  HANDLE out = request.stdoutTo == kNoHandle ? nul : asHandle(request.stdoutTo);
  HANDLE err = request.stderrTo == kNoHandle ? nul : asHandle(request.stderrTo);

  // The child inherits its three standard handles and nothing else.
  HANDLE inherit[3];
  DWORD count = 0;
  for (HANDLE h : {nul, out, err})
    if (std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attrs;
  PROCESS_INFORMATION process{};
  // 0x600 (a new process group, a Unicode environment), plus the extended start-up record that
  // carries the handle list. No application name: the system's program search finds "reg".
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                           request.env ? block.data() : nullptr, nullptr, &startup.StartupInfo, &process);
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(nul);
  if (!ok) return {0, "exec: \"" + request.program + "\": " + systemMessage(code)};
  CloseHandle(process.hThread);
  std::lock_guard lock(childrenMutex);
  children[static_cast<long>(process.dwProcessId)] = process.hProcess;
  return {static_cast<long>(process.dwProcessId), {}};
}

ExitStatus waitForExit(long pid) {
  HANDLE h = takeChild(pid);
  if (!h) return {-1, "wait: not a child of this program"};
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return {static_cast<int>(code), {}};
}

void reapWhenDone(long pid) {
  // Nothing stays behind on Windows: the process handle is simply released.
  if (HANDLE h = takeChild(pid)) CloseHandle(h);
}

std::optional<std::string> stopProcess(long pid, std::chrono::milliseconds grace) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(pid));
  if (!h) return "OpenProcess: " + systemMessage(GetLastError());
  if (hasEnded(h)) {
    CloseHandle(h);
    return "OpenProcess: " + systemMessage(ERROR_INVALID_PARAMETER);
  }
  if (auto err = sendConsoleBreak(static_cast<DWORD>(pid))) {
    CloseHandle(h);
    return err;
  }
  // The process handle is the one-slot report of its end: waiting on it never outlives the call.
  DWORD wait = WaitForSingleObject(h, static_cast<DWORD>(grace.count()));
  std::optional<std::string> result;
  if (wait == WAIT_OBJECT_0) {
  } else if (wait == WAIT_TIMEOUT) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 2000);
    result = "timeout waiting for process to exit";
  } else {
    result = "WaitForSingleObject: " + systemMessage(GetLastError());
  }
  CloseHandle(h);
  return result;
}

std::string processName(long pid, std::string& error) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    error = "OpenProcess: " + systemMessage(GetLastError());
    return {};
  }
  if (hasEnded(h)) {
    CloseHandle(h);
    error = "OpenProcess: " + systemMessage(ERROR_INVALID_PARAMETER);
    return {};
  }
  wchar_t path[32768];
  DWORD size = static_cast<DWORD>(std::size(path));
  BOOL ok = QueryFullProcessImageNameW(h, 0, path, &size);
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) {
    error = "QueryFullProcessImageName: " + systemMessage(code);
    return {};
  }
  std::wstring full(path, size);
  return narrow(full.substr(full.find_last_of(L"\\/") + 1));
}

std::string gb18030ToUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Code page 54936 is GB18030; what it cannot decode becomes U+FFFD.
  int size = MultiByteToWideChar(54936, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return std::string(bytes);
  std::wstring wide(size, L'\0');
  MultiByteToWideChar(54936, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), size);
  return narrow(wide);
}

std::vector<std::string> hostEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    // Entries such as "=C:=C:\" are the shell's per-drive folders, not variables.
    if (*p != L'=') out.push_back(narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace tolvex::platform
