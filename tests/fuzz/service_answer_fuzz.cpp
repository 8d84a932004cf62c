// The service client's answer handling: the input is the raw HTTP answer (status line, headers,
// body) of a loopback server to the user-config request; the result is a record or a classified
// error, and neither the error text nor the trace carries the user id.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "api/service_api.h"
#include "fuzz_check.h"

using namespace tolvex;

namespace {

constexpr const char* kUuid = "0d5e7c2a-1b3f-4c6d-8e9f-a0b1c2d3e4f5";

// Answers every connection with the current answer, then closes it.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(fd_, 16) == 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void setAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LoopbackServer* server = [] {
    // Redirects stay on the loopback server; no proxy of the machine is asked.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    return new LoopbackServer;
  }();
  static const ServiceApi api({[] { return Json::object(); }, [] {}, [](const std::string&) {},
                               std::chrono::milliseconds(0), std::chrono::milliseconds(1000)});

  server->setAnswer(std::string(reinterpret_cast<const char*>(data), size));
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/v2";
  const auto [record, error] = api.requestUserConfig(base, kUuid);
  if (record) {
    FUZZ_CHECK(error.code == 0);
  } else {
    FUZZ_CHECK(!error.message.empty());
    FUZZ_CHECK(error.message.find(kUuid) == std::string::npos);
  }
  return 0;
}
