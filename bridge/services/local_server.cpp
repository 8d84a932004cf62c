#include "services/local_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "services/files.h"
#include "services/http_client.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "worker_pool.h"

namespace tolvex {
namespace {

bool looksLikeText(const std::string& body) {
  for (size_t i = 0; i < body.size();) {
    unsigned char c = body[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > body.size()) return false;
    for (int k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(body[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

// ---- the interface's answer ------------------------------------------------------------------

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "A sample http server";
};

// Reads the answer event's arguments: status, headers (JSON text), body, options (JSON text).
Answer readAnswer(const Json& data) {
  Answer a;
  if (!data.is_array() || data.size() < 4) return a;
  if (data[0].is_number()) {
    const double status = data[0].get<double>();
    a.status = status >= 0 && status < 10000 ? static_cast<int>(status) : 0;
  }
  if (data[1].is_string()) {
    Json h = Json::parse(data[1].get<std::string>(), nullptr, false);
    if (h.is_object())
      for (auto& [name, value] : h.items())
        if (value.is_string()) a.headers.emplace_back(canonicalHeaderName(name), value.get<std::string>());
  }
  if (data[2].is_string()) a.body = data[2].get<std::string>();
  std::string mode = "Text";
  if (data[3].is_string()) {
    Json o = Json::parse(data[3].get<std::string>(), nullptr, false);
    if (o.is_object())
      for (auto& [key, value] : o.items())
        if (value.is_string() && key.size() == 4 && strncasecmp(key.c_str(), "mode", 4) == 0) mode = value;
  }
  if (mode == "Binary") {
    std::string error;
    if (auto bytes = base64Decode(a.body, &error)) {
      a.body = std::move(*bytes);
    } else {
      a.status = 500;
      a.body = error;
    }
  }
  if (a.status < 100 || a.status > 999) {
    a.body = "invalid status code " + std::to_string(a.status) + " in the answer";
    a.status = 500;
  }
  return a;
}

void writeAnswer(const Answer& a, httplib::Response& res) {
  res.status = a.status;
  bool typed = false;
  for (const auto& [name, value] : a.headers) {
    // The server frames the body itself.
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (name == "Content-Type") typed = true;
    res.set_header(name, value);
  }
  if (!typed && !a.body.empty())
    res.set_header("Content-Type", looksLikeText(a.body) ? "text/plain; charset=utf-8" : "application/octet-stream");
  res.body = a.body;
}

// ---- connections -----------------------------------------------------------------------------

// Runs connections on threads made as they are needed: each request may wait for the interface
// for a long time, so a fixed pool would let a few slow answers stall every other request.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(size_t maxThreads) : pool_(std::make_unique<WorkerPool>(maxThreads, std::chrono::seconds(10))) {}
  void enqueue(std::function<void()> fn) override { pool_->post(std::move(fn)); }
  void shutdown() override { pool_.reset(); }  // waits for every task

 private:
  std::unique_ptr<WorkerPool> pool_;
};

constexpr size_t kMaxConnections = 256;

struct Endpoint {
  std::string host;
  int port = 0;
};

std::optional<Endpoint> parseAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Endpoint e;
  e.host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  if (e.host.empty()) e.host = "0.0.0.0";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  e.port = std::stoi(port);
  if (e.port > 65535) return std::nullopt;
  return e;
}

// The port and address a socket is bound to.
bool localName(int fd, sockaddr_storage& out) {
  socklen_t len = sizeof out;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) == 0 &&
         (out.ss_family == AF_INET || out.ss_family == AF_INET6);
}

int portOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

}  // namespace

void AnswerBox::expect(const std::string& requestId) {
  std::lock_guard lock(mutex_);
  waiting_.emplace(requestId, std::nullopt);
}

bool AnswerBox::deliver(const std::string& requestId, Json answer) {
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(requestId);
    if (closed_ || it == waiting_.end() || it->second) return false;
    it->second = std::move(answer);
  }
  changed_.notify_all();
  return true;
}

std::optional<Json> AnswerBox::take(const std::string& requestId, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  auto it = waiting_.find(requestId);
  if (it == waiting_.end()) return std::nullopt;
  changed_.wait_for(lock, limit, [&] { return closed_ || it->second.has_value(); });
  std::optional<Json> answer = std::move(it->second);
  waiting_.erase(it);
  return answer;
}

void AnswerBox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool AnswerBox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t AnswerBox::held() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [id, answer] : waiting_) n += answer.has_value();
  return n;
}

struct LocalServers::Server {
  std::string id;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  // Shared with the answer listeners, which may run a moment after their request has gone.
  std::shared_ptr<AnswerBox> answers = std::make_shared<AnswerBox>();
  int listenFd = -1;
  sockaddr_storage bound{};
  bool anyAddress = false;

  // Closes the listener, gives up on waiting requests and cuts every open connection, then
  // waits for the connection tasks to end.
  void shutdown() {
    http->stop();
    answers->close();
    cutConnections();
    if (thread.joinable()) thread.join();
  }

  // The HTTP library keeps no list of its connections, so they are found among the process's
  // sockets by the address they were accepted on. Shutting one down (not closing it) makes its
  // task see the end of the stream and close it.
  void cutConnections() const {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int port = portOf(bound);
    while (dirent* e = readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == dirfd(dir)) continue;
      struct stat st {};
      if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_storage local{};
      if (!localName(fd, local) || portOf(local) != port) continue;
      if (!anyAddress && !sameAddress(local, bound)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // not a connection
      ::shutdown(fd, SHUT_RDWR);
    }
    closedir(dir);
  }

  static bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
      return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
};

LocalServers::LocalServers(Host& host, std::chrono::milliseconds answerLimit)
    : host_(host), answerLimit_(answerLimit) {}

LocalServers::~LocalServers() {
  std::map<std::string, std::shared_ptr<Server>> servers;
  {
    std::lock_guard lock(mutex_);
    servers.swap(servers_);
  }
  for (auto& [id, s] : servers) s->shutdown();
}

FlagResult LocalServers::start(const std::string& address, const std::string& id, const std::string& certFile,
                               const std::string& keyFile) {
  auto endpoint = parseAddress(address);
  if (!endpoint) return FlagResult::fail("invalid listen address \"" + address + "\": expected host:port");

  // The same id again means the interface wants the new server: the earlier one goes first, so
  // that a restart on the same address finds it free.
  std::shared_ptr<Server> earlier;
  {
    std::lock_guard lock(mutex_);
    if (auto it = servers_.find(id); it != servers_.end()) {
      earlier = std::move(it->second);
      servers_.erase(it);
    }
  }
  if (earlier) earlier->shutdown();

  auto server = std::make_shared<Server>();
  server->id = id;
  if (!certFile.empty() && !keyFile.empty()) {
    const std::string cert = GetPath(certFile), key = GetPath(keyFile);
    ERR_clear_error();
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) {
      char reason[256] = "unreadable or mismatched files";
      if (unsigned long err = ERR_get_error()) ERR_error_string_n(err, reason, sizeof reason);
      ERR_clear_error();
      return FlagResult::fail("cannot load the TLS certificate " + cert + " and key " + key + ": " + reason);
    }
    server->http = std::move(tls);
  } else {
    server->http = std::make_unique<httplib::Server>();
  }

  httplib::Server& http = *server->http;
  http.new_task_queue = [] { return new GrowingTaskQueue(kMaxConnections); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(100);
  // Without this the library adds SO_REUSEPORT, and a second server could share a busy port.
  // The library tries the address's sockets in turn and keeps the first that binds: the last one
  // seen here is the listener.
  http.set_socket_options([raw = server.get()](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    raw->listenFd = sock;
  });

  std::weak_ptr<AnswerBox> weakAnswers = server->answers;
  auto handler = [this, id, weakAnswers](const httplib::Request& req, httplib::Response& res) {
    auto answers = weakAnswers.lock();
    if (!answers) return;
    const std::string requestId = randomUuidV4();
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) {
      // The library lists the connection's addresses among the headers; they were never sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      headers[canonicalHeaderName(name)].push_back(value);
    }
    answers->expect(requestId);
    const int listener = host_.channel().on(
        requestId, [answers, requestId](const Json& data) { answers->deliver(requestId, data); });
    host_.emit(id, Json::array({requestId, req.method, req.target, headers, base64Encode(req.body)}));
    std::optional<Json> data = answers->take(requestId, answerLimit_);
    host_.channel().off(listener);
    if (data) {
      writeAnswer(readAnswer(*data), res);
    } else if (answers->closed()) {
      res.status = 503;
    } else {
      const auto seconds = std::chrono::duration<double>(answerLimit_).count();
      char text[96];
      std::snprintf(text, sizeof text, "no answer from the interface within %g s", seconds);
      writeAnswer({504, {}, text}, res);
    }
  };
  // Every method the library routes; it refuses the rest itself.
  const std::string all = ".*";
  http.Get(all, handler).Post(all, handler).Put(all, handler).Patch(all, handler).Delete(all, handler).Options(all, handler);

  errno = 0;
  int port = endpoint->port;
  bool bound = port == 0 ? (port = http.bind_to_any_port(endpoint->host)) > 0 : http.bind_to_port(endpoint->host, port);
  if (!bound) {
    int err = errno;
    return FlagResult::fail("cannot listen on " + address + (err ? std::string(": ") + std::strerror(err) : ""));
  }
  // The listener's own address, to find its connections when it stops.
  if (sockaddr_storage local{}; localName(server->listenFd, local)) {
    server->bound = local;
    if (local.ss_family == AF_INET)
      server->anyAddress = reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr == htonl(INADDR_ANY);
    else
      server->anyAddress =
          std::memcmp(&reinterpret_cast<sockaddr_in6&>(local).sin6_addr, &in6addr_any, sizeof(in6_addr)) == 0;
  }

  server->thread = std::thread([&http] { http.listen_after_bind(); });
  // stop() is only heard once the accept loop runs; the port is already ours, so this is quick.
  for (int i = 0; i < 1000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!http.is_running()) {
    server->shutdown();
    return FlagResult::fail("cannot listen on " + address + ": the server did not start");
  }

  std::shared_ptr<Server> displaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = servers_[id];
    displaced = std::move(slot);  // another start under the same id won the race
    slot = std::move(server);
  }
  if (displaced) displaced->shutdown();
  return FlagResult::ok();
}

FlagResult LocalServers::stop(const std::string& id) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(id);
    if (it == servers_.end()) return FlagResult::fail("server not found");
    server = std::move(it->second);
    servers_.erase(it);
  }
  server->shutdown();
  return FlagResult::ok();
}

std::string LocalServers::list() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [id, server] : servers_) out += (out.empty() ? "" : "|") + id;
  return out;
}

LocalServers& processLocalServers(Host& host) {
  static LocalServers servers(host);
  return servers;
}

void registerLocalServerOperations(Host& host, LocalServers& servers) {
  App& app = host.app();
  app.add("StartServer", [&servers](const Json& args) {
    const std::string address = argString(args, 0), id = argString(args, 1);
    std::string cert, key;
    if (args.size() > 2 && args[2].is_object()) {
      if (args[2].contains("cert") && args[2]["cert"].is_string()) cert = args[2]["cert"];
      if (args[2].contains("key") && args[2]["key"].is_string()) key = args[2]["key"];
    }
    return servers.start(address, id, cert, key).toJson();
  });
  app.add("StopServer", [&servers](const Json& args) { return servers.stop(argString(args, 0)).toJson(); });
  app.add("ListServer", [&servers](const Json&) { return FlagResult::ok(servers.list()).toJson(); });
}

}  // namespace tolvex
