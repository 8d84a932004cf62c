#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace tolvex::platform {

namespace {
// A process that has ended but not been collected by its parent (state Z) still has its /proc
// entry and its name. It runs nothing and serves nothing: every caller here treats it as gone.
bool isZombie(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the name, which sits in parentheses and may itself hold ") ".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}
}  // namespace

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (!std::getline(comm, name) || isZombie(pid)) continue;
    out.push_back({pid, name});
  }
  ::closedir(dir);
  return out;
}

bool terminateThenKill(long pid, std::chrono::milliseconds grace) {
  // A pidfd pins the process we looked at, so a recycled pid is never signalled.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
  std::this_thread::sleep_for(grace);
  ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
  return true;
}

std::optional<std::string> createPipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec: a child started meanwhile by another thread must not keep our ends open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pipe.readEnd = fds[0];
  pipe.writeEnd = fds[1];
  return std::nullopt;
}

void closeHandle(Handle handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

long readHandle(Handle handle, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

Spawned spawnChild(const SpawnRequest& request) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.env) {
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::pair<Handle, int> outputs[] = {{request.stdoutTo, 1}, {request.stderrTo, 2}};
  for (const auto& [handle, target] : outputs) {
    if (handle >= 0)
      posix_spawn_file_actions_adddup2(&actions, static_cast<int>(handle), target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  }
  // Nothing but the three standard descriptors: not the serve-mode sockets, not the window's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own makes the child leader of a new process group, away from our terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(),
                          request.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) return {pid, {}};
  if (rc == ENOENT && request.program.find('/') == std::string::npos)
    return {0, "exec: \"" + request.program + "\": executable file not found in $PATH"};
  return {0, "fork/exec " + request.program + ": " + std::strerror(rc)};
}

ExitStatus waitForExit(long pid) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
    if (errno != EINTR) return {-1, std::string("wait: ") + std::strerror(errno)};
  }
  if (WIFEXITED(status)) return {WEXITSTATUS(status), {}};
  std::string name = WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "stopped";
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {-1, "signal: " + name};
}

void reapWhenDone(long pid) {
  // A small thread per child: waitpid on that one pid never steals another part's children.
  std::thread([pid] { waitForExit(pid); }).detach();
}

std::optional<std::string> stopProcess(long pid, std::chrono::milliseconds grace) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
    return "open process " + std::to_string(pid) + ": " + std::strerror(ESRCH);
  // The pidfd pins the process we mean: once it has ended, nothing sent through it reaches a
  // process that got the same id later.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return "open process " + std::to_string(pid) + ": " + std::strerror(errno);
  if (isZombie(pid)) {
    ::close(fd);
    return "open process " + std::to_string(pid) + ": " + std::strerror(ESRCH);
  }
  auto ended = [fd](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return rc;
  };
  // The graceful request goes to the process group, as a console break does on Windows, so the
  // core's helpers hear it too. A group id equal to the pid exists only while that process lives
  // and leads it; the pidfd tells that it still does.
  int sent;
  if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid) && ended(0) == 0)
    sent = ::kill(-static_cast<pid_t>(pid), SIGINT);
  else
    sent = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGINT, nullptr, 0));
  if (sent != 0 && errno != ESRCH) {  // ESRCH: it ended meanwhile, which the wait below sees
    std::string error = "signal process " + std::to_string(pid) + ": " + std::strerror(errno);
    ::close(fd);
    return error;
  }
  // The wait races the process's end against the grace period in one poll of the pidfd; nothing
  // is left waiting afterwards.
  auto deadline = std::chrono::steady_clock::now() + grace;
  int rc;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    rc = ended(static_cast<int>(std::max<long long>(0, left.count())));
    if (rc != 0 || left.count() <= 0) break;
  }
  if (rc < 0) {
    std::string error = std::string("wait: ") + std::strerror(errno);
    ::close(fd);
    return error;
  }
  if (rc > 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ended(2000);  // let the kill land before answering
  ::close(fd);
  return "timeout waiting for process to exit";
}

namespace {
std::string readSmallFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
}  // namespace

std::string processName(long pid, std::string& error) {
  const std::string dir = "/proc/" + std::to_string(pid);
  bool ok = false;
  std::string comm = pid > 0 ? readSmallFile(dir + "/comm", ok) : "";
  if (!ok || isZombie(pid)) {
    error = "process " + std::to_string(pid) + " does not exist";
    return {};
  }
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // The kernel keeps 15 bytes of the name: a longer one is taken from the program's file or
  // its first argument, whichever carries the kept part.
  if (comm.size() < 15) return comm;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
  if (!ec) {
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    if (baseName(exe).rfind(comm, 0) == 0) return baseName(exe);
  }
  std::string cmdline = readSmallFile(dir + "/cmdline", ok);
  std::string argv0 = baseName(cmdline.substr(0, cmdline.find('\0')));
  if (ok && argv0.rfind(comm, 0) == 0) return argv0;
  return comm;
}

std::string gb18030ToUtf8(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::string out;
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    if (::iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      size_t used = out.size() - outLeft;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // An invalid or cut sequence: one replacement character, then on with the next byte.
    if (outLeft < 3) {
      size_t used = out.size() - outLeft;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      outLeft = out.size() - used;
    }
    std::memcpy(dst, "\xEF\xBF\xBD", 3);
    dst += 3;
    outLeft -= 3;
    ++in;
    --inLeft;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(out.size() - outLeft);
  ::iconv_close(cd);
  return out;
}

std::vector<std::string> hostEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tolvex::platform
