// One instance per lock id on Windows: a named pipe whose first instance only one process can
// create. A later start writes its arguments into the pipe and leaves.
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "json.h"
#include "platform/windows/text.h"
#include "shell/debug_log.h"
#include "shell/single_instance.h"
#include "shell/trace.h"

namespace tolvex {
namespace {

std::wstring pipeName(const std::string& id) { return L"\\\\.\\pipe\\" + platform::win::widen(singleInstanceSocketName(id)); }

// The user a process runs as, as a SID text ("S-1-5-21-..."); empty when it cannot be read.
std::string processUser(DWORD pid) {
  std::string sid;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return sid;
  HANDLE token = nullptr;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    char* text = nullptr;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      ::LocalFree(text);
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return sid;
}

// The other end of a pipe may be trusted with launch arguments (import links that can carry the
// access key) when it runs as this user or as the system; one that cannot be told is not trusted.
bool trustedPeer(const std::string& peerUser) {
  static const std::string self = processUser(::GetCurrentProcessId());
  return !peerUser.empty() && (peerUser == self || peerUser == "S-1-5-18");
}

std::string pipeServerUser(HANDLE pipe) {
  ULONG pid = 0;
  return ::GetNamedPipeServerProcessId(pipe, &pid) ? processUser(pid) : std::string();
}

std::string pipeClientUser(HANDLE pipe) {
  ULONG pid = 0;
  return ::GetNamedPipeClientProcessId(pipe, &pid) ? processUser(pid) : std::string();
}

class UnheldLock : public SingleInstanceLock {};

class PipeLock : public SingleInstanceLock {
 public:
  PipeLock(std::wstring name, HANDLE first, Handler handler)
      : name_(std::move(name)), pipe_(first), handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PipeLock() override {
    stopping_ = true;
    // Wakes the waiting ConnectNamedPipe with a connection of our own.
    HANDLE self = ::CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (self != INVALID_HANDLE_VALUE) ::CloseHandle(self);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    HANDLE pipe = pipe_;
    while (pipe != INVALID_HANDLE_VALUE) {
      const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      std::string text;
      // A start of another user's is not listened to.
      if (connected && !stopping_ && trustedPeer(pipeClientUser(pipe))) {
        char buf[4096];
        DWORD n = 0;
        while (text.size() < (1 << 20) && ::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
      }
      // The next instance exists before this one goes: while the name is gone, a start would
      // find no holder and take the lock itself.
      HANDLE next = stopping_ ? INVALID_HANDLE_VALUE : nextInstance();
      ::DisconnectNamedPipe(pipe);
      ::CloseHandle(pipe);
      pipe = next;
      if (stopping_) {
        if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
        return;
      }
      Json msg = Json::parse(text, nullptr, false);
      if (msg.is_discarded() || !msg.is_object() || !msg["args"].is_array()) continue;
      SecondLaunch launch;
      for (const auto& a : msg["args"])
        if (a.is_string()) launch.args.push_back(a.get<std::string>());
      if (msg["cwd"].is_string()) launch.workingDir = msg["cwd"].get<std::string>();
      handler_(std::move(launch));
    }
  }

  HANDLE nextInstance() const {
    return ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 0, 1 << 16, 0, nullptr);
  }

  std::wstring name_;
  HANDLE pipe_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& id, const SecondLaunch& launch,
                                                                Handler onSecondLaunch) {
  const std::wstring name = pipeName(id);
  const std::string text = Json{{"args", launch.args}, {"cwd", launch.workingDir}}.dump();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A holder is looked for before the pipe is made: wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE,
    // so there the creation alone would never find one.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      const std::string holder = pipeServerUser(pipe);
      if (!trustedPeer(holder)) {
        ::CloseHandle(pipe);
        const std::string line = "single-instance lock: held by another user (" +
                                 (holder.empty() ? std::string("unknown") : holder) +
                                 "); the arguments were not handed over and this start runs on its own";
        traceLine(line);
        ForceSaveLog(line);
        return std::make_unique<UnheldLock>();
      }
      DWORD written = 0;
      const bool ok = ::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                      written == text.size();
      ::CloseHandle(pipe);
      if (ok) return nullptr;
      continue;  // the holder went away while we wrote
    }
    if (::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), 2000);
      continue;
    }
    HANDLE first = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, 0, 1 << 16, 0, nullptr);
    if (first != INVALID_HANDLE_VALUE) return std::make_unique<PipeLock>(name, first, std::move(onSecondLaunch));
    // Another start made it since we looked: hand the arguments over on the next round.
  }
  throw std::runtime_error("single-instance lock: cannot create or reach the pipe " + platform::win::narrow(name));
}

std::string singleInstanceSocketName(const std::string& id) {
  return "tolvex-" + appDataLockKey() + "-" + id;
}

std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw std::runtime_error("cannot read random bytes from the system");
  return bytes;
}

}  // namespace tolvex
