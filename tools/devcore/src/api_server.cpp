/*
 * Serves the controller's API over HTTP on Boost.Asio coroutines. listen() binds the address and
 * starts accept_loop, which starts one serve() per connection; serve() passes each parsed request
 * to the controller and writes back the answer. A result that names a stream takes over the
 * connection, and its messages are pulled one by one from a Feed and sent as WebSocket messages or
 * HTTP chunks. The coroutines share ownership of State and Session, so these outlive the ApiServer
 * object until the last coroutine has ended.
 */
#include "api_server.h"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "proxy.h"
#include "runtime.h"

namespace devcore {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using boost::system::error_code;

namespace {

// The messages of one stream, paced the way sing-box paces them.
struct Feed : std::enable_shared_from_this<Feed> {
  Feed(net::io_context& io, std::shared_ptr<Controller> c, std::shared_ptr<Tracker> t, const ApiResult& r)
      : controller(std::move(c)), tracker(std::move(t)), kind(r.stream), interval_ms(r.interval_ms),
        level(r.log_level), timer(io) {}

  std::shared_ptr<Controller> controller;
  std::shared_ptr<Tracker> tracker;
  Stream kind;
  int interval_ms;
  Level level;
  // Serves as pacing clock and as wake-up signal: cancelling it resumes a next() that is waiting.
  net::steady_timer timer;
  // Its effect depends on the stream: connections skip the first wait, traffic takes its starting
  // totals, and memory reports 0 once.
  bool first = true;
  bool stopped = false;
  std::uint64_t last_up = 0;
  std::uint64_t last_down = 0;
  std::deque<std::string> queue;

  // The timer's error is dropped because a cancelled wait is a normal wake-up. The result tells
  // whether to go on: true after expiry or a push, false once stop() was called.
  awaitable<bool> sleep(std::chrono::milliseconds d) {
    timer.expires_after(d);
    error_code ec;
    co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
    co_return !stopped;
  }

  void stop() {
    stopped = true;
    timer.cancel();
  }

  void push(std::string message) {
    // Queued before the cancel, so the woken next() finds it. If nothing is waiting, the cancel
    // has no effect and the following next() sees a queue that is not empty.
    queue.push_back(std::move(message));
    timer.cancel();
  }

  // Gives the next message when it is due, or nullopt when the stream is over.
  awaitable<std::optional<std::string>> next() {
    using std::chrono::milliseconds;
    switch (kind) {
      case Stream::Connections:
        // The first snapshot goes out at once, then one per interval.
        if (first) {
          first = false;
          co_return controller->connections_message();
        }
        if (!co_await sleep(milliseconds(interval_ms))) co_return std::nullopt;
        co_return controller->connections_message();
      case Stream::Traffic: {
        // Bytes since the previous message: the first one comes after a
        // second, and the sum of all messages equals what went through.
        if (first) {
          first = false;
          last_up = tracker->upload_total();
          last_down = tracker->download_total();
        }
        if (!co_await sleep(milliseconds(1000))) co_return std::nullopt;
        // Each total is read once and the same value is kept for the next round, so bytes counted
        // in between are not lost. Totals of 100, 250 and 400 give messages of 150 and 150.
        std::uint64_t up = tracker->upload_total();
        std::uint64_t down = tracker->download_total();
        auto message = Controller::traffic_message(up - last_up, down - last_down);
        last_up = up;
        last_down = down;
        co_return message;
      }
      case Stream::Memory: {
        if (!co_await sleep(milliseconds(1000))) co_return std::nullopt;
        std::uint64_t inuse = first ? 0 : memory_in_use();
        first = false;
        co_return Controller::memory_message(inuse);
      }
      case Stream::Logs:
        // The long wait is just a way to sleep until a push. The loop looks at the queue again
        // because the timer can also expire with nothing queued.
        while (queue.empty()) {
          if (!co_await sleep(std::chrono::hours(24))) co_return std::nullopt;
        }
        {
          std::string message = std::move(queue.front());
          queue.pop_front();
          co_return message;
        }
      case Stream::None:
        break;
    }
    co_return std::nullopt;
  }
};

// One connection. The socket lives in http until a WebSocket upgrade moves it into ws, so code
// that runs after the upgrade must not use http.
struct Session {
  explicit Session(tcp::socket socket) : http(std::move(socket)) {}
  std::optional<beast::tcp_stream> http;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  std::shared_ptr<Feed> feed;

  // Closing the socket makes pending reads and writes finish with an error, which ends their
  // coroutines. It can run twice, from ApiServer::close() and at the end of serve(); the error of
  // a second close is ignored.
  void close() {
    if (feed) feed->stop();
    error_code ec;
    if (ws) beast::get_lowest_layer(*ws).socket().close(ec);
    if (http) http->socket().close(ec);
  }
};

}  // namespace

struct ApiServer::State : std::enable_shared_from_this<State> {
  State(net::io_context& io_, std::shared_ptr<Controller> c, std::shared_ptr<Tracker> t, std::shared_ptr<BoxLogger> l)
      : io(io_), controller(std::move(c)), tracker(std::move(t)), logger(std::move(l)), acceptor(io_) {}
  // A reference, so the io_context has to outlive this object.
  net::io_context& io;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<BoxLogger> logger;
  tcp::acceptor acceptor;
  bool closed = false;
  // Weak, because the coroutines own the sessions; the list exists so that close() can reach those
  // still open.
  std::vector<std::weak_ptr<Session>> sessions;
};

namespace {

using State = ApiServer::State;

// Follows a feed until it ends or the client goes away.
awaitable<void> drain_websocket(std::shared_ptr<Session> s) {
  // A pending read is needed for Beast to handle ping and close frames and to notice a lost
  // client. What the client sends is thrown away, and clearing the buffer keeps it from growing.
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await s->ws->async_read(buffer, net::redirect_error(use_awaitable, ec));
    if (ec) break;
    buffer.clear();
  }
  if (s->feed) s->feed->stop();
}

int subscribe_logs(const std::shared_ptr<State>& st, const std::shared_ptr<Feed>& feed) {
  // The logger holds the callback, so a weak pointer keeps the subscription from prolonging the
  // feed's life.
  std::weak_ptr<Feed> weak = feed;
  net::io_context& io = st->io;
  return st->logger->subscribe([weak, &io](Level level, const std::string& message) {
    // Posted rather than pushed directly, so the feed's queue and timer are touched from the
    // io_context and not from within the logging call. The feed may be gone by the time the
    // handler runs, hence the lock there.
    net::post(io, [weak, level, message] {
      auto f = weak.lock();
      if (f && level <= f->level) f->push(Controller::log_message(level, message));
    });
  });
}

awaitable<void> websocket_stream(std::shared_ptr<State> st, std::shared_ptr<Session> s,
                                 http::request<http::string_body> req, ApiResult result) {
  s->ws.emplace(std::move(*s->http));
  s->http.reset();
  auto& ws = *s->ws;
  // A copy, since the decorator runs later, while the handshake response is being built.
  auto headers = result.response.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& m) {
    for (const auto& [k, v] : headers) {
      // Content-Type describes the body of an ordinary response, and the upgrade response has
      // none.
      if (k != "Content-Type") m.insert(k, v);
    }
  }));
  error_code ec;
  // serve() has already read the request from the socket, so it is passed in instead of being read
  // again.
  co_await ws.async_accept(req, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  ws.text(true);
  s->feed = std::make_shared<Feed>(st->io, st->controller, st->tracker, result);
  int subscription = result.stream == Stream::Logs ? subscribe_logs(st, s->feed) : 0;
  // Runs beside the write loop below; Beast allows one read and one write to be pending on a
  // stream at the same time.
  net::co_spawn(st->io, drain_websocket(s), net::detached);
  for (;;) {
    auto message = co_await s->feed->next();
    if (!message) break;
    co_await ws.async_write(net::buffer(*message), net::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  // Both ways out of the loop come through here; 0 means that there was no subscription.
  if (subscription) st->logger->unsubscribe(subscription);
}

awaitable<void> chunked_stream(std::shared_ptr<State> st, std::shared_ptr<Session> s, ApiResult result,
                               unsigned version) {
  // The body type is empty because just the header goes through the serializer; the messages
  // follow as chunks built by hand.
  http::response<http::empty_body> res{http::status::ok, version};
  for (const auto& [k, v] : result.response.headers) res.insert(k, v);
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  error_code ec;
  co_await http::async_write_header(*s->http, serializer, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  s->feed = std::make_shared<Feed>(st->io, st->controller, st->tracker, result);
  int subscription = result.stream == Stream::Logs ? subscribe_logs(st, s->feed) : 0;
  for (;;) {
    // No read is pending here, unlike with a WebSocket, so a client that has left is noticed when
    // a write fails.
    auto message = co_await s->feed->next();
    if (!message) break;
    co_await net::async_write(*s->http, http::make_chunk(net::buffer(*message)),
                              net::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  if (subscription) st->logger->unsubscribe(subscription);
}

awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<Session> s) {
  // Kept across requests, because a read may already have taken in the start of the next one. The
  // parser is made anew in the loop since it handles a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 4 MiB, or 4194304 bytes. A larger body makes the read fail, and the connection is closed
    // without a response.
    parser.body_limit(4 * 1024 * 1024);
    error_code ec;
    co_await http::async_read(*s->http, buffer, parser, net::redirect_error(use_awaitable, ec));
    if (ec) break;
    auto req = parser.release();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
    request.body = req.body();
    ApiResult result = st->controller->handle(request);
    // A stream request that was refused has another status and is answered below like any other
    // request.
    if (result.stream != Stream::None && result.response.status == 200) {
      if (result.websocket) {
        co_await websocket_stream(st, s, std::move(req), std::move(result));
      } else {
        co_await chunked_stream(st, s, std::move(result), req.version());
      }
      // The stream has used up the connection. After an upgrade http is empty, so another round
      // would dereference an empty optional.
      break;
    }
    http::response<http::string_body> res{static_cast<http::status>(result.response.status), req.version()};
    for (const auto& [k, v] : result.response.headers) res.insert(k, v);
    res.body() = std::move(result.response.body);
    res.keep_alive(req.keep_alive());
    // A 204 response has no body and must not carry a Content-Length, which prepare_payload could
    // add.
    if (result.response.status != 204) res.prepare_payload();
    co_await http::async_write(*s->http, res, net::redirect_error(use_awaitable, ec));
    if (ec || !req.keep_alive()) break;
  }
  s->close();
}

awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await st->acceptor.async_accept(net::redirect_error(use_awaitable, ec));
    if (ec) {
      // Closing the acceptor ends the pending accept with an error; this tells that apart from a
      // failed single connection, after which accepting goes on.
      if (st->closed || !st->acceptor.is_open()) co_return;
      continue;
    }
    auto s = std::make_shared<Session>(std::move(socket));
    // Finished sessions are dropped at each new connection, so the list does not grow with every
    // client ever served.
    std::erase_if(st->sessions, [](const auto& w) { return w.expired(); });
    st->sessions.push_back(s);
    net::co_spawn(st->io, serve(st, s), net::detached);
  }
}

}  // namespace

ApiServer::ApiServer(net::io_context& io, std::shared_ptr<Controller> controller, std::shared_ptr<Tracker> tracker,
                     std::shared_ptr<BoxLogger> logger)
    : state_(std::make_shared<State>(io, std::move(controller), std::move(tracker), std::move(logger))) {}

ApiServer::~ApiServer() { close(); }

// Returns nullopt on success and otherwise a message that starts with "listen tcp" and the
// address.
std::optional<std::string> ApiServer::listen(const std::string& address) {
  auto& st = *state_;
  std::string where = "listen tcp " + address + ": ";
  // The last colon, because an IPv6 host has its own: "[::1]:9090" splits into "[::1]" and "9090",
  // and the brackets are then removed.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return where + "missing port in address";
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":9090" has no host and listens on all IPv4 addresses.
  if (host.empty()) host = "0.0.0.0";
  error_code ec;
  tcp::resolver resolver(st.io);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return where + "lookup " + host + ": " + ec.message();
  tcp::endpoint endpoint = results.begin()->endpoint();
  st.acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // On Windows this option would let the listener share a port already in use, which Go never
  // does there: a second core must fail with the port in use.
  if (!ec) st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  // Runs only if the steps before it succeeded, so ec still holds the first error. A failed open
  // is therefore reported with the "bind" prefix as well.
  if (!ec) st.acceptor.bind(endpoint, ec);
  if (ec) return where + "bind: " + errno_text(ec.value());
  st.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + errno_text(ec.value());
  net::co_spawn(st.io, accept_loop(state_), net::detached);
  return std::nullopt;
}

std::string ApiServer::address() const {
  error_code ec;
  // Asks the socket itself, so after listening on port 0 this gives the port the system chose. The
  // result is empty when the acceptor is not open.
  auto e = state_->acceptor.local_endpoint(ec);
  return ec ? "" : join_host_port(e.address().to_string(), e.port());
}

void ApiServer::close() {
  if (!state_ || state_->closed) return;
  // Set before the acceptor is closed, so that accept_loop finds it when its pending accept fails.
  // It also makes a later call, such as the destructor's, return at once.
  state_->closed = true;
  error_code ec;
  state_->acceptor.close(ec);
  for (auto& w : state_->sessions) {
    if (auto s = w.lock()) s->close();
  }
  state_->sessions.clear();
}

}  // namespace devcore
