// The lock is an abstract Unix socket named after the user, the application-data folder and the
// lock id: it vanishes with the process that holds it, so a crash never leaves a stale lock
// behind. Two instances that keep their files in different folders (another $HOME, a test's
// sandbox) do not meet.
#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "json.h"
#include "shell/debug_log.h"
#include "shell/trace.h"

namespace tolvex {
namespace {

sockaddr_un lockAddress(const std::string& id, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = singleInstanceSocketName(id);
  addr.sun_path[0] = '\0';  // abstract namespace
  name.copy(addr.sun_path + 1, name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

enum class HandOver { Delivered, NoAnswer, ForeignHolder };

// Abstract socket names carry no permissions: anyone may bind ours first. The arguments (import
// links may carry the access key) only go to a holder of our own user or root.
HandOver handOver(const std::string& id, const SecondLaunch& launch, uid_t& holder) {
  socklen_t len = 0;
  sockaddr_un addr = lockAddress(id, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::NoAnswer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return HandOver::NoAnswer;
  }
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) cred.uid = static_cast<uid_t>(-1);
  if (cred.uid != ::getuid() && cred.uid != 0) {
    holder = cred.uid;
    ::close(fd);
    return HandOver::ForeignHolder;
  }
  bool ok = sendAll(fd, Json{{"args", launch.args}, {"cwd", launch.workingDir}}.dump());
  ::close(fd);
  return ok ? HandOver::Delivered : HandOver::NoAnswer;
}

// What a start holds when a stranger sits on the lock's name: nothing. It runs on its own.
class UnheldLock : public SingleInstanceLock {};

class UnixSocketLock : public SingleInstanceLock {
 public:
  UnixSocketLock(int fd, Handler handler) : fd_(fd), handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixSocketLock() override {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Only the same user (or root) may hand arguments to this instance.
      ucred cred{};
      socklen_t credLen = sizeof cred;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 ||
          (cred.uid != ::getuid() && cred.uid != 0)) {
        ::close(client);
        continue;
      }
      timeval timeout{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string text;
      char buf[4096];
      ssize_t n;
      while (text.size() < (1 << 20) && (n = ::recv(client, buf, sizeof buf, 0)) > 0)
        text.append(buf, static_cast<size_t>(n));
      ::close(client);
      Json msg = Json::parse(text, nullptr, false);
      if (msg.is_discarded() || !msg.is_object() || !msg["args"].is_array()) continue;
      SecondLaunch launch;
      for (const auto& a : msg["args"])
        if (a.is_string()) launch.args.push_back(a.get<std::string>());
      if (msg["cwd"].is_string()) launch.workingDir = msg["cwd"].get<std::string>();
      handler_(std::move(launch));
    }
  }

  int fd_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& id,
                                                                const SecondLaunch& launch,
                                                                Handler onSecondLaunch) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("single-instance lock: cannot create a socket");
    socklen_t len = 0;
    sockaddr_un addr = lockAddress(id, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0)
      return std::make_unique<UnixSocketLock>(fd, std::move(onSecondLaunch));
    ::close(fd);
    uid_t holder = 0;
    switch (handOver(id, launch, holder)) {
      case HandOver::Delivered:
        return nullptr;
      case HandOver::ForeignHolder: {
        std::string line = "single-instance lock: held by another user (uid " + std::to_string(holder) +
                           "); the arguments were not handed over and this start runs on its own";
        traceLine(line);
        ForceSaveLog(line);
        return std::make_unique<UnheldLock>();
      }
      case HandOver::NoAnswer:
        break;
    }
    // The holder was on its way out between our bind and connect: try to take the lock again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("single-instance lock: another instance holds the lock but does not answer");
}

std::string singleInstanceSocketName(const std::string& id) {
  std::string name = "tolvex/" + std::to_string(::getuid()) + "/" + appDataLockKey() + "/" + id;
  return name.substr(0, sizeof(sockaddr_un::sun_path) - 2);
}

std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(bytes.data(), static_cast<std::streamsize>(count)))
    throw std::runtime_error("cannot read random bytes from /dev/urandom");
  return bytes;
}

}  // namespace tolvex
