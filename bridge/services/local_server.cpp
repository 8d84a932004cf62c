#include <utility>  // before asio with g++ 12
//
#include "services/local_server.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#if TOLVEX_LOCAL_SERVER_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

#if !defined(_WIN32)
#include <fcntl.h>
#endif

#include <cstdio>
#include <set>
#include <thread>

#include "services/files.h"
#include "services/http_client.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "worker_pool.h"

namespace tolvex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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

// A header the interface may set: a token for a name, a value without line breaks (which would
// let an answer add headers of its own making or end the head early).
bool usableHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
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
        if (value.is_string() && beast::iequals(key, "mode")) mode = value;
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

using Response = http::response<http::string_body>;

// The HTTP answer to a request (HEAD gets the head a GET would get); keepAlive says whether the
// request lets the connection stay open.
std::shared_ptr<Response> httpAnswer(const Answer& a, const http::request<http::string_body>& req, bool keepAlive) {
  auto res = std::make_shared<Response>();
  res->version(req.version());
  res->result(static_cast<unsigned>(a.status));
  if (http::int_to_status(static_cast<unsigned>(a.status)) == http::status::unknown) res->reason("Unknown");
  bool typed = false;
  for (const auto& [name, value] : a.headers) {
    // The server frames the body itself.
    if (name == "Content-Length" || name == "Transfer-Encoding" || !usableHeader(name, value)) continue;
    if (name == "Content-Type") typed = true;
    res->insert(name, value);
  }
  if (!typed && !a.body.empty())
    res->set(http::field::content_type,
             looksLikeText(a.body) ? "text/plain; charset=utf-8" : "application/octet-stream");
  const bool answerCloses = beast::iequals((*res)[http::field::connection], "close");
  res->keep_alive(keepAlive && !answerCloses);
  if (req.method() == http::verb::head) {
    res->content_length(a.body.size());
  } else {
    res->body() = a.body;
    res->prepare_payload();
  }
  return res;
}

// What a request carries to the interface: id, method, target, headers (each name a list of
// values), body in Base64.
Json requestEvent(const std::string& requestId, const http::request<http::string_body>& req) {
  Json headers = Json::object();
  for (const auto& field : req) {
    const auto name = field.name_string();
    headers[canonicalHeaderName(std::string_view(name.data(), name.size()))].push_back(std::string(field.value()));
  }
  return Json::array({requestId, std::string(req.method_string()), std::string(req.target()), headers,
                      base64Encode(req.body())});
}

bool routedMethod(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::patch:
    case http::verb::delete_:
    case http::verb::options:
      return true;
    default:
      return false;
  }
}

constexpr size_t kMaxConnections = 256;
constexpr unsigned kMaxRequestsPerConnection = 100;
constexpr uint64_t kMaxBodyBytes = 64ull << 20;
// A client has this long to send a whole request (or, with TLS, to finish its handshake).
constexpr std::chrono::seconds kRequestLimit{30};

struct Endpoint {
  std::string host;
  std::string port;
};

std::optional<Endpoint> parseAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Endpoint e;
  e.host = address.substr(0, colon);
  e.port = address.substr(colon + 1);
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  if (e.host.empty()) e.host = "0.0.0.0";
  if (e.port.empty() || e.port.size() > 5 || e.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(e.port) > 65535)
    return std::nullopt;
  return e;
}

// Children never inherit a server's sockets: a stopped server's connections end with it.
void keepFromChildren([[maybe_unused]] tcp::socket::native_handle_type handle) {
#if !defined(_WIN32)  // Windows children inherit only the handles listed for them
  ::fcntl(handle, F_SETFD, FD_CLOEXEC);
#endif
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

namespace {

class Connection;

}  // namespace

// One listener and its connections. All socket work runs on the server's one I/O thread, which
// also keeps the table of open connections, so that stopping can cut every one of them; a
// request waiting for the interface waits on a worker thread of its own, never on the I/O thread.
struct LocalServers::Server {
  Host& host;
  const std::string id;
  const std::chrono::milliseconds answerLimit;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
#if TOLVEX_LOCAL_SERVER_TLS
  std::unique_ptr<asio::ssl::context> tls;
#endif
  // Shared with the answer listeners, which may run a moment after their request has gone.
  std::shared_ptr<AnswerBox> answers = std::make_shared<AnswerBox>();
  // Threads are made as they are needed: each request may wait for the interface for a long
  // time, so a fixed pool would let a few slow answers stall every other request.
  std::unique_ptr<WorkerPool> waits = std::make_unique<WorkerPool>(kMaxConnections, std::chrono::seconds(10));
  std::set<std::shared_ptr<Connection>> open;  // only touched on the I/O thread
  std::thread thread;

  Server(Host& h, std::string serverId, std::chrono::milliseconds limit)
      : host(h), id(std::move(serverId)), answerLimit(limit) {}

  FlagResult listen(const std::string& address, const Endpoint& endpoint);
  void accept();
  void admit(tcp::socket socket);
  void forget(const std::shared_ptr<Connection>& connection) { open.erase(connection); }

  // Gives up on waiting requests, closes the listener and cuts every open connection, then
  // waits for the I/O thread to run out of work and for the workers to finish.
  void shutdown();
};

namespace {

// One accepted connection: reads requests one after another, hands each to a worker that waits
// for the interface's answer, writes the answer back on the I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(LocalServers::Server& server) : server_(server) {}
  virtual ~Connection() = default;
  virtual void start() = 0;
  // Shuts the socket down and closes it; pending reads and writes end with an error.
  void cut() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 protected:
  virtual tcp::socket& socket() = 0;
  virtual void readRequest() = 0;
  virtual void writeResponse(std::shared_ptr<Response> res) = 0;

  void end() { server_.forget(shared_from_this()); }

  void handle() {
    const http::request<http::string_body>& req = parser_->get();
    const bool keepAlive = req.keep_alive() && ++served_ < kMaxRequestsPerConnection;
    if (!routedMethod(req.method())) {
      Answer refused{405, {{"Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"}}, "method not allowed\n"};
      writeResponse(httpAnswer(refused, req, keepAlive));
      return;
    }
    auto self = shared_from_this();
    server_.waits->post([self, keepAlive] {
      Answer answer = self->askInterface();
      auto res = httpAnswer(answer, self->parser_->get(), keepAlive);
      asio::post(self->server_.io, [self, res] { self->writeResponse(res); });
    });
  }

  // Runs on a worker: hands the request to the interface and waits for its answer.
  Answer askInterface() {
    const std::shared_ptr<AnswerBox>& answers = server_.answers;
    Host& host = server_.host;
    const std::string requestId = randomUuidV4();
    answers->expect(requestId);
    const int listener =
        host.channel().on(requestId, [answers, requestId](const Json& data) { answers->deliver(requestId, data); });
    host.emit(server_.id, requestEvent(requestId, parser_->get()));
    std::optional<Json> data = answers->take(requestId, server_.answerLimit);
    host.channel().off(listener);
    if (data) return readAnswer(*data);
    if (answers->closed()) return {503, {}, "the server is stopping\n"};
    const auto seconds = std::chrono::duration<double>(server_.answerLimit).count();
    char text[96];
    std::snprintf(text, sizeof text, "no answer from the interface within %g s", seconds);
    return {504, {}, text};
  }

  // A fresh parser for each request: the body limit and the request's state start over.
  http::request_parser<http::string_body>& newParser() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    return *parser_;
  }

  // A request that could not be read: one that broke the limits gets its status, then the end.
  void refuseUnreadable(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      Answer tooLarge{413, {}, "request body larger than 64 MiB\n"};
      writeResponse(httpAnswer(tooLarge, parser_->get(), false));
    } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      writeResponse(httpAnswer({400, {}, "bad request\n"}, http::request<http::string_body>{}, false));
    } else {
      end();
    }
  }

  LocalServers::Server& server_;
  std::optional<http::request_parser<http::string_body>> parser_;
  beast::flat_buffer buffer_;
  unsigned served_ = 0;
};

template <class Stream>
class StreamConnection : public Connection {
 public:
  template <class... Args>
  StreamConnection(LocalServers::Server& server, Args&&... args)
      : Connection(server), stream_(std::forward<Args>(args)...) {}

  void start() override {
#if TOLVEX_LOCAL_SERVER_TLS
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(stream_).expires_after(kRequestLimit);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = shared(), this](beast::error_code ec) { ec ? end() : readRequest(); });
      return;
    }
#endif
    readRequest();
  }

 protected:
  tcp::socket& socket() override { return beast::get_lowest_layer(stream_).socket(); }

  void readRequest() override {
    beast::get_lowest_layer(stream_).expires_after(kRequestLimit);
    http::async_read(stream_, buffer_, newParser(), [self = shared(), this](beast::error_code ec, size_t) {
      if (ec) return refuseUnreadable(ec);
      beast::get_lowest_layer(stream_).expires_never();
      handle();
    });
  }

  void writeResponse(std::shared_ptr<Response> res) override {
    beast::get_lowest_layer(stream_).expires_after(kRequestLimit);
    http::async_write(stream_, *res, [self = shared(), this, res](beast::error_code ec, size_t) {
      if (!ec && res->keep_alive()) return readRequest();
      beast::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      end();
    });
  }

 private:
  std::shared_ptr<StreamConnection> shared() { return std::static_pointer_cast<StreamConnection>(shared_from_this()); }
  Stream stream_;
};

}  // namespace

FlagResult LocalServers::Server::listen(const std::string& address, const Endpoint& endpoint) {
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto candidates = resolver.resolve(endpoint.host, endpoint.port, tcp::resolver::passive, ec);
  if (ec) return FlagResult::fail("cannot listen on " + address + ": " + ec.message());
  // The first of the address's endpoints that takes the listener wins.
  for (const auto& candidate : candidates) {
    beast::error_code tried;
    acceptor.close(tried);
    acceptor.open(candidate.endpoint().protocol(), tried);
    if (tried) {
      ec = tried;
      continue;
    }
    keepFromChildren(acceptor.native_handle());
#if !defined(_WIN32)  // on Windows it would let another program take over the port
    acceptor.set_option(asio::socket_base::reuse_address(true), tried);
#endif
    acceptor.bind(candidate.endpoint(), tried);
    if (!tried) acceptor.listen(asio::socket_base::max_listen_connections, tried);
    if (!tried) return FlagResult::ok();
    ec = tried;
  }
  acceptor.close();
  return FlagResult::fail("cannot listen on " + address + (ec ? ": " + ec.message() : ""));
}

void LocalServers::Server::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;  // stopping
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void LocalServers::Server::admit(tcp::socket socket) {
  keepFromChildren(socket.native_handle());
  beast::error_code ignored;
  if (open.size() >= kMaxConnections) {
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Connection> connection;
#if TOLVEX_LOCAL_SERVER_TLS
  if (tls)
    connection = std::make_shared<StreamConnection<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls);
  else
#endif
    connection = std::make_shared<StreamConnection<beast::tcp_stream>>(*this, std::move(socket));
  open.insert(connection);
  connection->start();
}

void LocalServers::Server::shutdown() {
  answers->close();
  asio::post(io, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& connection : open) connection->cut();
    open.clear();
  });
  // The workers go only once the I/O thread has ended: until then a request read just before
  // the cut may still be handed to them.
  if (thread.joinable()) thread.join();
  waits.reset();
}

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

  auto server = std::make_shared<Server>(host_, id, answerLimit_);
  if (!certFile.empty() && !keyFile.empty()) {
#if TOLVEX_LOCAL_SERVER_TLS
    const std::string cert = GetPath(certFile), key = GetPath(keyFile);
    server->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    server->tls->use_certificate_chain_file(cert, ec);
    if (!ec) server->tls->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec)
      return FlagResult::fail("cannot load the TLS certificate " + cert + " and key " + key + ": " + ec.message());
    if (SSL_CTX_check_private_key(server->tls->native_handle()) != 1)
      return FlagResult::fail("cannot load the TLS certificate " + cert + " and key " + key +
                              ": the key does not belong to the certificate");
#else
    return FlagResult::fail("TLS local servers are not available in this build");
#endif
  }

  if (FlagResult listening = server->listen(address, *endpoint); !listening.flag) return listening;
  server->accept();
  server->thread = std::thread([raw = server.get()] { raw->io.run(); });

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
