#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace tolvex::platform {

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
    if (!std::getline(comm, name)) continue;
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

namespace {
// posix_spawnp in a process group of its own; 0 or the error number.
int spawnInNewGroup(const Command& command, pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawnp(&pid, command.program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}
}  // namespace

int runToCompletion(const Command& command) {
  pid_t pid = 0;
  if (spawnInNewGroup(command, pid) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> startDetached(const Command& command) {
  pid_t pid = 0;
  if (int rc = spawnInNewGroup(command, pid); rc != 0)
    return "fork/exec " + command.program + ": " + std::strerror(rc);
  return std::nullopt;
}

}  // namespace tolvex::platform
