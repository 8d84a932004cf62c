// The service client's answer handling: the input is the raw HTTP answer (status line, headers,
// body) of a loopback server to serviceGet, which the service client and the updater share. The
// answer is fetched collected and streamed: a result or a transport error, headers handed over
// at most once, and a streamed 200 body equal to the collected one.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "api/service_http.h"
#include "fuzz_check.h"

using namespace tolvex;

namespace {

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
  server->setAnswer(std::string(reinterpret_cast<const char*>(data), size));

  ServiceGet get;
  get.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/v2/user/u/config";
  get.timeout = std::chrono::milliseconds(2000);
  int headerCalls = 0;
  get.onHeaders = [&headerCalls](const ServiceAnswer& answer) -> std::optional<std::string> {
    ++headerCalls;
    FUZZ_CHECK(answer.declaredLength >= -1);
    return std::nullopt;
  };
  const ServiceAnswer collected = serviceGet(get);
  FUZZ_CHECK(headerCalls <= 1);
  if (!collected.answered) {
    FUZZ_CHECK(!collected.error.empty());
    return 0;
  }
  FUZZ_CHECK(collected.status >= 0 && collected.status <= 999);
  FUZZ_CHECK(collected.body.size() <= size);
  for (const auto& [name, value] : collected.headers) FUZZ_CHECK(!name.empty());

  std::string streamed;
  get.onBody = [&streamed](std::string_view chunk) -> std::optional<std::string> {
    streamed.append(chunk);
    return std::nullopt;
  };
  headerCalls = 0;
  const ServiceAnswer again = serviceGet(get);
  FUZZ_CHECK(headerCalls <= 1);
  if (again.answered && again.status == 200 && collected.status == 200) FUZZ_CHECK(streamed == collected.body);
  return 0;
}
