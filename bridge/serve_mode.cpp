#include <utility>  // before asio with g++ 12
//
#include "serve_mode.h"
#include "shell/single_instance.h"
#include "shell/trace.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string ServeMode::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + token_;
}

std::string randomToken() {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : randomBytes(32)) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

class Server;

// One place in the session count, held by an HTTP connection and then by its bridge socket.
class SessionTicket {
 public:
  explicit SessionTicket(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  ~SessionTicket() { --*count_; }
  SessionTicket(const SessionTicket&) = delete;
  SessionTicket& operator=(const SessionTicket&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// Whether the server's I/O context still stands. Replies and events reach a socket from other
// threads (workers, the window's thread), holding it while they queue a message on it; the server
// shuts the gate before it goes, so no such hold can be the socket's last one after the I/O
// context that the socket belongs to is gone.
struct ServerGate {
  std::mutex mutex;
  bool open = true;
};

// One WebSocket of the bridge. Outgoing messages queue on the socket's strand; everything queued
// while a write is in flight leaves as one array frame.
class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
 public:
  BridgeSocket(tcp::socket&& socket, Channel& channel, std::shared_ptr<ServerGate> gate,
               std::shared_ptr<SessionTicket> ticket)
      : ws_(std::move(socket)), channel_(channel), gate_(std::move(gate)), ticket_(std::move(ticket)) {}

  void start(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(ServeMode::kMaxMessageBytes);  // a larger message closes the socket
    auto self = shared_from_this();
    ws_.async_accept(req, asio::bind_executor(ws_.get_executor(), [self](beast::error_code ec) {
      if (ec) return;
      self->sink_ = self->channel_.addEventSink(
          [weak = std::weak_ptr<BridgeSocket>(self), gate = self->gate_](const std::string& msg) {
            sendFromAnyThread(weak, *gate, msg);
          });
      self->read();
    }));
  }

 private:
  // For replies and events, which may come from any thread after the socket or the server ended.
  static void sendFromAnyThread(const std::weak_ptr<BridgeSocket>& weak, ServerGate& gate, std::string msg) {
    std::lock_guard lock(gate.mutex);
    if (!gate.open) return;
    if (auto s = weak.lock()) s->send(std::move(msg));
  }

  void send(std::string msg) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)]() mutable {
      self->queue_.push_back(std::move(msg));
      if (!self->writing_) self->writeNext();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->channel_.removeEventSink(self->sink_);
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->channel_.receiveFrame(text, [weak = std::weak_ptr<BridgeSocket>(self), gate = self->gate_](std::string reply) {
        sendFromAnyThread(weak, *gate, std::move(reply));
      });
      self->read();
    });
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (queue_.size() == 1) {
      out_ = std::move(queue_.front());
    } else {
      out_ = "[";
      for (size_t i = 0; i < queue_.size(); ++i) {
        if (i) out_ += ',';
        out_ += queue_[i];
      }
      out_ += ']';
    }
    queue_.clear();
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->writeNext();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  Channel& channel_;
  std::shared_ptr<ServerGate> gate_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::string out_;
  bool writing_ = false;
  int sink_ = 0;
  std::shared_ptr<SessionTicket> ticket_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Server& server, std::shared_ptr<SessionTicket> ticket)
      : stream_(std::move(socket)), server_(server), ticket_(std::move(ticket)) {}
  void start() { read(); }

 private:
  void read();
  void handle();
  void respond(http::status status, std::string contentType, std::string_view body, bool keepAlive);

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  std::shared_ptr<SessionTicket> ticket_;
};

class Server : public ServeMode {
 public:
  Server(Channel& channel, platform::AssetHandler assets, int port, std::string token)
      : channel_(channel), assets_(std::move(assets)), acceptor_(io_), backoff_(io_) {
    token_ = std::move(token);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
#if defined(_WIN32)
    // Windows children inherit only the handles listed for them, so the listener stays ours.
    acceptor_.open(tcp::v4());
#else
    // Opened close-on-exec, so no child process (the core, a command) inherits the listener.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    acceptor_.assign(tcp::v4(), fd);
#endif
#if !defined(_WIN32)  // on Windows it would let another program take over the port
    acceptor_.set_option(asio::socket_base::reuse_address(true));
#endif
    acceptor_.bind(endpoint);
    acceptor_.listen();
    acceptor_.non_blocking(true);
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() override {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = false;
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const override { return port_; }

  Channel& channel() { return channel_; }
  const std::shared_ptr<ServerGate>& gate() const { return gate_; }
  const platform::AssetHandler& assets() const { return assets_; }

 private:
#if defined(_WIN32)
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of sockets or memory: wait a little instead of spinning on the same failure.
        if (!acceptFailing_)
          traceLine(std::string("serve mode: cannot accept a connection (") + ec.message() + "); trying again every 100 ms");
        acceptFailing_ = true;
        backoff_.expires_after(std::chrono::milliseconds(100));
        backoff_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      acceptFailing_ = false;
      admit(std::move(socket));
      accept();
    });
  }

  void admit(tcp::socket socket) {
    if (sessions_->load() >= kMaxSessions) {
      beast::error_code ignored;
      socket.close(ignored);
      if (!full_.exchange(true))
        traceLine(std::string("serve mode: ") + std::to_string(kMaxSessions) + " connections are open; refusing more");
      return;
    }
    full_ = false;
    ++*sessions_;
    auto ticket = std::make_shared<SessionTicket>(sessions_);
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpSession>(std::move(socket), *this, std::move(ticket))->start();
  }
#else
  // Waits until a connection is pending, then takes every pending one with accept4, which makes
  // the new socket close-on-exec in the same call.
  void accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      for (;;) {
        int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          acceptFailing_ = false;
          admit(fd);
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory: the connection stays queued and the listener stays
        // readable, so trying again at once would spin. Wait a little instead.
        if (!acceptFailing_)
          traceLine(std::string("serve mode: cannot accept a connection (") + std::strerror(errno) + "); trying again every 100 ms");
        acceptFailing_ = true;
        backoff_.expires_after(std::chrono::milliseconds(100));
        backoff_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      accept();
    });
  }

  void admit(int fd) {
    if (sessions_->load() >= kMaxSessions) {
      ::close(fd);
      if (!full_.exchange(true))
        traceLine(std::string("serve mode: ") + std::to_string(kMaxSessions) + " connections are open; refusing more");
      return;
    }
    full_ = false;
    ++*sessions_;
    auto ticket = std::make_shared<SessionTicket>(sessions_);
    tcp::socket socket(asio::make_strand(io_));
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpSession>(std::move(socket), *this, std::move(ticket))->start();
  }
#endif

  Channel& channel_;
  platform::AssetHandler assets_;
  std::shared_ptr<ServerGate> gate_ = std::make_shared<ServerGate>();
  std::shared_ptr<std::atomic<int>> sessions_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> full_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  bool acceptFailing_ = false;  // only touched by the one pending accept handler
  int port_ = 0;
  std::vector<std::thread> threads_;
};

void HttpSession::read() {
  req_ = {};
  stream_.expires_after(std::chrono::seconds(60));
  http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return;
    self->handle();
  });
}

void HttpSession::respond(http::status status, std::string contentType, std::string_view body,
                          bool keepAlive) {
  auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
  res->set(http::field::content_type, contentType);
  res->set(http::field::cache_control, "no-store");
  res->keep_alive(keepAlive);
  if (req_.method() == http::verb::head) {
    // The headers of the answer a GET would get, and no body.
    res->content_length(body.size());
  } else {
    res->body() = std::string(body);
    res->prepare_payload();
  }
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    if (ec || !res->keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    self->read();
  });
}

void HttpSession::handle() {
  const std::string target(req_.target());
  const std::string path = target.substr(0, target.find('?'));
  const int port = server_.port();
  if (!hostAllowed(std::string(req_[http::field::host]), port)) {
    respond(http::status::forbidden, "text/plain; charset=utf-8", "serve mode: host not allowed\n", false);
    return;
  }
  if (path == "/bridge") {
    if (!tokenMatches(server_.token(), queryParam(target, "token"))) {
      traceLine("serve mode: refused a bridge connection without the right token");
      respond(http::status::forbidden, "text/plain; charset=utf-8",
              "serve mode: missing or wrong token\n", false);
      return;
    }
    if (!originAllowed(std::string(req_[http::field::origin]), port)) {
      traceLine(std::string("serve mode: refused a bridge connection from origin ") + std::string(req_[http::field::origin]));
      respond(http::status::forbidden, "text/plain; charset=utf-8", "serve mode: origin not allowed\n", false);
      return;
    }
    if (!websocket::is_upgrade(req_)) {
      respond(http::status::bad_request, "text/plain; charset=utf-8",
              "serve mode: the bridge speaks WebSocket\n", false);
      return;
    }
    stream_.expires_never();
    std::make_shared<BridgeSocket>(stream_.release_socket(), server_.channel(), server_.gate(), ticket_)->start(std::move(req_));
    return;
  }
  if (req_.method() != http::verb::get && req_.method() != http::verb::head) {
    respond(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n",
            req_.keep_alive());
    return;
  }
  AssetResponse asset = server_.assets()(path);
  respond(static_cast<http::status>(asset.status), asset.contentType,
          asset.status == 404 ? std::string_view("not found\n") : asset.bytes(), req_.keep_alive());
}

}  // namespace

std::unique_ptr<ServeMode> ServeMode::start(Channel& channel, platform::AssetHandler assets, int port,
                                            std::string token) {
  return std::make_unique<Server>(channel, std::move(assets), port, std::move(token));
}

}  // namespace tolvex
