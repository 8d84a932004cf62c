/*
 * Accepts TCP clients on a configured inbound, works out where each wants to go from a SOCKS5 or
 * HTTP proxy handshake, and copies bytes between client and server. The accept loop starts one
 * session coroutine per socket; the session picks a handshake, which asks the router for a
 * decision, dials the server, answers the client and hands over to two pumps. A Conn carries
 * sockets, unread client bytes and the tracker entry through these stages. Coroutines take shared
 * pointers by value, so a Conn or listener State lives as long as some coroutine still uses it.
 */
#include "proxy.h"

#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime.h"

namespace devcore {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using boost::system::error_code;

// IPv6 text contains colons itself, so without brackets the port could not be told apart: "::1"
// and 443 give "[::1]:443", while "example.com" gives "example.com:443". The host must come in
// without brackets.
std::string join_host_port(const std::string& host, unsigned port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

std::string endpoint_text(const tcp::endpoint& e) { return join_host_port(e.address().to_string(), e.port()); }

// Each character adds six bits to acc, and a byte is taken off the top whenever eight or more are
// waiting. For "TWFu", T=19 and W=22 make 1238 with 12 bits; shifting right by 4 gives 77, the
// letter M, and 4 bits stay for the next round. Decoding ends at the first '=', and a character
// outside the alphabet, a space included, gives nullopt.
std::optional<std::string> base64_decode(std::string_view s) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    // Bits already written out stay in acc and drift off the top; unsigned arithmetic makes that
    // harmless, and the 0xff mask below hides them.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits "host:port" and "[v6]:port".
bool split_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
  std::string p;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon, so "[::1]" without a port returns false
    // and http_proxy falls back to its default port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // At most five digits reach std::stoul, so it can neither throw nor overflow; 99999 still gets
  // through here and is stopped by the 65535 check. When false is returned, host may already have
  // been overwritten.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(p);
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

// Shared by the listener, its accept loop and its sessions, so it can outlive the InboundListener.
// The io_context is held by reference and must outlive them all.
struct InboundListener::State : std::enable_shared_from_this<State> {
  State(net::io_context& io_, Inbound inbound_, ProxyServices services_)
      : io(io_), inbound(std::move(inbound_)), s(std::move(services_)), acceptor(io_) {
    // Built from the member, not from the parameter, which has been moved from by now.
    label = "inbound/" + inbound.type + "[" + inbound.tag + "]";
  }
  net::io_context& io;
  Inbound inbound;
  ProxyServices s;
  tcp::acceptor acceptor;
  std::string label;
  bool closed = false;
};

namespace {

using State = InboundListener::State;

// One client connection from accept to close. The member order counts: st is initialised before
// remote, whose constructor reads st->io.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<State> st_, tcp::socket client_)
      : st(std::move(st_)), client(std::move(client_)), remote(st->io) {
    // Seeded once per thread, so a new connection costs one generator step and not a fresh
    // random_device. The id only labels log lines; nothing checks that it is unique.
    static thread_local std::mt19937 rng{std::random_device{}()};
    id = rng();
  }
  std::shared_ptr<State> st;
  tcp::socket client;
  tcp::socket remote;
  std::uint32_t id;
  Clock::time_point start = Clock::now();
  std::string buffered;  // client bytes read past the handshake
  std::string user;
  int pumps = 0;
  bool closed = false;
  std::shared_ptr<Tracker::Connection> entry;

  void log(Level level, const std::string& text) {
    auto& logger = *st->s.logger;
    // Checked first so that a disabled level costs no prefix formatting.
    if (!logger.enabled(level)) return;
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    logger.log(level, connection_prefix(id, age, logger.color()) + text);
  }

  // Can be called from either pump, a handshake or the tracker callback; the flag lets the first
  // call do the work, so the tracker entry is finished once. Closing the sockets also makes
  // pending reads and writes complete with an error, which is how the other coroutines learn that
  // they must end.
  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    client.close(ec);
    remote.close(ec);
    if (entry) st->s.tracker->finish(entry);
  }

  // Reads until the buffer holds at least n bytes.
  awaitable<bool> fill(std::size_t n) {
    std::array<char, 4096> tmp;
    // Returns at once when enough bytes are held already. One read may bring more than was asked
    // for, and the surplus stays in buffered for the next step or for relay().
    while (buffered.size() < n) {
      error_code ec;
      std::size_t k = co_await client.async_read_some(net::buffer(tmp), net::redirect_error(use_awaitable, ec));
      // End of stream counts as failure too, so a client that leaves in mid-handshake ends up in
      // the callers' close path.
      if (ec) co_return false;
      buffered.append(tmp.data(), k);
    }
    co_return true;
  }

  // Removes exactly n bytes from the front of buffered. With n = 0 it gives an empty string
  // without reading, which is what a zero-length field in a SOCKS5 message needs.
  awaitable<std::optional<std::string>> take(std::size_t n) {
    if (!co_await fill(n)) co_return std::nullopt;
    std::string out = buffered.substr(0, n);
    buffered.erase(0, n);
    co_return out;
  }

  // The returned text includes the delimiter, and whatever follows it stays buffered, such as the
  // start of a request body.
  awaitable<std::optional<std::string>> until(std::string_view delimiter, std::size_t limit) {
    for (;;) {
      auto pos = buffered.find(delimiter);
      if (pos != std::string::npos) {
        std::string out = buffered.substr(0, pos + delimiter.size());
        buffered.erase(0, pos + delimiter.size());
        co_return out;
      }
      // Asking for one byte more than is held forces one more read. The limit is tested only when
      // the delimiter is absent, so the buffer can pass it by up to one read of 4096 bytes.
      if (buffered.size() > limit || !co_await fill(buffered.size() + 1)) co_return std::nullopt;
    }
  }

  // Takes the data by value so that the bytes live in this coroutine's frame until the write has
  // finished.
  awaitable<bool> send_client(std::string data) {
    error_code ec;
    co_await net::async_write(client, net::buffer(data), net::redirect_error(use_awaitable, ec));
    co_return !ec;
  }
};

// Keeps the reason for a failed dial so that each handshake can word its own answer: SOCKS5 maps
// it to a reply code, HTTP to 403 for Rejected and 502 for the rest.
enum class DialResult { Ok, Rejected, NotFound, Refused, Unreachable, Failed };

// Routes the request, registers it with the tracker and connects c->remote. It does not answer or
// close the client; on any result but Ok the caller must do both, and closing also finishes the
// tracker entry. The host is taken by reference, so callers have to await this directly while
// their string is alive.
awaitable<DialResult> route_and_dial(std::shared_ptr<Conn> c, const std::string& host, std::uint16_t port) {
  auto& s = c->st->s;
  ConnectionInfo info;
  info.inbound_type = c->st->inbound.type;
  info.inbound_tag = c->st->inbound.tag;
  error_code ec;
  // Fails if the client has already gone; the source fields then keep their defaults and routing
  // goes on.
  auto peer = c->client.remote_endpoint(ec);
  if (!ec) {
    info.source_ip = peer.address().to_string();
    info.source_port = peer.port();
  }
  info.destination_host = host;
  info.destination_port = port;
  info.auth_user = c->user;
  std::string target = join_host_port(host, port);
  c->log(Level::Info, c->st->label + ": inbound connection to " + target);

  Decision d = s.router->route(info);
  if (d.kind == Decision::Kind::NotFound) {
    c->log(Level::Error, "router: outbound not found: " + d.outbound);
    co_return DialResult::NotFound;
  }
  if (d.kind == Decision::Kind::Reject) {
    c->log(Level::Info, "router: " + d.rule + ": rejected");
    co_return DialResult::Rejected;
  }
  // Chains run from the leaf to the outermost group, so the front is the outbound that would carry
  // the traffic. It exists here because the router reports an empty chain as NotFound.
  std::string leaf = d.chains.front();
  c->log(Level::Info, "outbound/" + d.leaf_type + "[" + leaf + "]: outbound connection to " + target);

  // DNS outbound traffic is not shown on /connections, as in sing-box.
  if (d.leaf_type != "dns") {
    ConnectionMetadata md;
    md.type = info.inbound_type + "/" + info.inbound_tag;
    md.source_ip = info.source_ip;
    md.source_port = info.source_port;
    error_code address_ec;
    // Used only as a test for whether the host is an address literal; the parsed value is dropped.
    net::ip::make_address(host, address_ec);
    if (!address_ec) {
      md.destination_ip = host;
    } else {
      md.host = host;
    }
    md.destination_port = port;
    // The callback holds a weak pointer, so a stored callback does not keep a finished connection
    // alive. It posts the close to the io_context and does not touch the sockets in the caller's
    // own context.
    std::weak_ptr<Conn> weak = c;
    auto& io = c->st->io;
    c->entry = s.tracker->open(md, d.chains, d.rule, [weak, &io] {
      net::post(io, [weak] {
        if (auto conn = weak.lock()) conn->close();
      });
    });
  }

  // The outbound is dialled directly whatever its type: no VLESS here.
  tcp::resolver resolver(c->st->io);
  auto results = co_await resolver.async_resolve(host, std::to_string(port), net::redirect_error(use_awaitable, ec));
  if (ec) {
    c->log(Level::Error, "connection: open outbound connection: dial tcp " + target + ": lookup " + host + ": " +
                             ec.message());
    co_return DialResult::Unreachable;
  }
  // One five-second budget covers all resolved addresses together, not each attempt. The name
  // lookup above is outside it.
  net::steady_timer timer(c->st->io, std::chrono::seconds(5));
  std::weak_ptr<Conn> weak = c;
  // Held by shared pointer because the timer handler may run after this coroutine has returned and
  // its locals are gone.
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait([weak, timed_out](error_code e) {
    // cancel() also runs this handler, with an error, and then the socket must stay open.
    if (e) return;
    *timed_out = true;
    if (auto conn = weak.lock()) {
      error_code ignored;
      conn->remote.close(ignored);
    }
  });
  // This value survives only if the result list is empty, so that case is reported as a failure
  // and not as a success.
  error_code connect_ec = net::error::host_unreachable;
  for (const auto& r : results) {
    error_code ignored;
    // Drops the socket of the previous attempt; async_connect opens a new one of the right family,
    // so IPv6 and IPv4 results can follow each other.
    c->remote.close(ignored);
    co_await c->remote.async_connect(r.endpoint(), net::redirect_error(use_awaitable, connect_ec));
    // A failed attempt leaves the socket open and the next address is tried. A closed socket means
    // that the timer or close() stepped in, and trying on would reopen it.
    if (!connect_ec || !c->remote.is_open()) break;
  }
  timer.cancel();
  // The timer can close the socket just after a connect has succeeded, leaving connect_ec clear,
  // so openness is tested as well.
  if (connect_ec || !c->remote.is_open()) {
    std::string why = *timed_out ? "i/o timeout" : "connect: " + errno_text(connect_ec.value());
    c->log(Level::Error, "connection: open outbound connection: dial tcp " + target + ": " + why);
    co_return connect_ec == net::error::connection_refused ? DialResult::Refused : DialResult::Failed;
  }
  co_return DialResult::Ok;
}

// Copies one direction until it ends. Each block is fully written before the next read, so a slow
// receiver slows the sender and no data piles up here.
awaitable<void> pump(std::shared_ptr<Conn> c, bool upload, bool close_at_end) {
  tcp::socket& from = upload ? c->client : c->remote;
  tcp::socket& to = upload ? c->remote : c->client;
  std::array<char, 32 * 1024> buf;
  for (;;) {
    error_code ec;
    std::size_t n = co_await from.async_read_some(net::buffer(buf), net::redirect_error(use_awaitable, ec));
    if (ec) {
      // One side has finished sending but may still be receiving. Passing on only the end of
      // stream lets the opposite pump deliver the rest, for example a response to a client that
      // has shut down its sending half.
      if (ec == net::error::eof && !close_at_end) {
        error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        c->close();
      }
      break;
    }
    co_await net::async_write(to, net::buffer(buf.data(), n), net::redirect_error(use_awaitable, ec));
    if (ec) {
      c->close();
      break;
    }
    // The entry is null for DNS outbounds, which are not tracked. Bytes are counted only after the
    // write has succeeded.
    if (c->entry) {
      if (upload) {
        c->st->s.tracker->add_upload(*c->entry, n);
      } else {
        c->st->s.tracker->add_download(*c->entry, n);
      }
    }
  }
  // After two clean half-closes neither pump has closed the connection, so the last one to finish
  // does it. If close() already ran, this call does nothing.
  if (--c->pumps == 0) c->close();
}

// Sends what the client sent past its handshake, then copies both ways.
awaitable<void> relay(std::shared_ptr<Conn> c, std::string first, bool close_with_response) {
  // Bytes read beyond the handshake must go out before the upload pump starts, or they would be
  // lost or overtaken by later data. For plain HTTP, first is the rewritten request head and
  // buffered the start of its body.
  first += c->buffered;
  c->buffered.clear();
  if (!first.empty()) {
    error_code ec;
    co_await net::async_write(c->remote, net::buffer(first), net::redirect_error(use_awaitable, ec));
    if (ec) {
      c->close();
      co_return;
    }
    if (c->entry) c->st->s.tracker->add_upload(*c->entry, first.size());
  }
  // Set before either pump is spawned, so that the first to finish cannot bring the count to zero
  // while the other still runs. This coroutine then returns, and the pumps' own pointers keep the
  // Conn alive.
  c->pumps = 2;
  auto ex = c->st->io.get_executor();
  net::co_spawn(ex, pump(c, true, false), net::detached);
  net::co_spawn(ex, pump(c, false, close_with_response), net::detached);
}

std::string socks_reply(char code) { return std::string{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// Needs at least four bytes in raw, which socks5 ensures by taking exactly four.
std::string ipv4_text(const std::string& raw) {
  net::ip::address_v4::bytes_type b{};
  std::copy(raw.begin(), raw.begin() + 4, b.begin());
  return net::ip::make_address_v4(b).to_string();
}

std::string ipv6_text(const std::string& raw) {
  net::ip::address_v6::bytes_type b{};
  std::copy(raw.begin(), raw.begin() + 16, b.begin());
  return net::ip::make_address_v6(b).to_string();
}

// Both fields must match exactly, case included. With no users configured this returns false, so
// callers skip authentication in that case.
bool user_allowed(const Inbound& in, const std::string& user, const std::string& password) {
  for (const auto& u : in.users) {
    if (u.username == user && u.password == password) return true;
  }
  return false;
}

// Runs the greeting, the optional password exchange and the request in order, each read resting on
// the lengths from the one before. A failed read or send closes the connection at once.
awaitable<void> socks5(std::shared_ptr<Conn> c) {
  const Inbound& in = c->st->inbound;
  auto head = co_await c->take(2);
  if (!head) co_return c->close();
  // The cast keeps lengths above 127 positive: byte 0xC8 means 200, while a signed char would give
  // -56 and turn into a huge size.
  auto methods = co_await c->take(static_cast<unsigned char>((*head)[1]));
  if (!methods) co_return c->close();
  // Method 0 is no authentication, method 2 username and password. With users configured, a client
  // that offers only method 0 is turned away.
  char wanted = in.users.empty() ? 0x00 : 0x02;
  if (methods->find(wanted) == std::string::npos) {
    co_await c->send_client(std::string("\x05\xff", 2));
    co_return c->close();
  }
  if (!co_await c->send_client(std::string(1, 0x05) + wanted)) co_return c->close();
  if (wanted == 0x02) {
    auto ver = co_await c->take(2);
    if (!ver) co_return c->close();
    // Each read on its own line: g++ 12 miscompiles co_await inside ?:.
    auto user = co_await c->take(static_cast<unsigned char>((*ver)[1]));
    if (!user) co_return c->close();
    auto plen = co_await c->take(1);
    if (!plen) co_return c->close();
    auto pass = co_await c->take(static_cast<unsigned char>((*plen)[0]));
    if (!pass) co_return c->close();
    if (!user_allowed(in, *user, *pass)) {
      co_await c->send_client(std::string("\x01\x01", 2));
      c->log(Level::Error, c->st->label + ": process connection from " + c->user + ": socks5: authentication failed");
      co_return c->close();
    }
    c->user = *user;
    // The explicit length is needed because the second byte is zero and would otherwise end the
    // string.
    if (!co_await c->send_client(std::string("\x01\x00", 2))) co_return c->close();
  }
  auto req = co_await c->take(4);
  if (!req) co_return c->close();
  std::string host;
  switch ((*req)[3]) {
    case 0x01: {
      auto a = co_await c->take(4);
      if (!a) co_return c->close();
      host = ipv4_text(*a);
      break;
    }
    case 0x03: {
      auto len = co_await c->take(1);
      if (!len) co_return c->close();
      auto name = co_await c->take(static_cast<unsigned char>((*len)[0]));
      if (!name) co_return c->close();
      // The name is passed on unresolved, so that domain rules can match it; the lookup happens
      // after routing.
      host = *name;
      break;
    }
    case 0x04: {
      auto a = co_await c->take(16);
      if (!a) co_return c->close();
      host = ipv6_text(*a);
      break;
    }
    default:
      co_await c->send_client(socks_reply(0x08));
      co_return c->close();
  }
  auto port_bytes = co_await c->take(2);
  if (!port_bytes) co_return c->close();
  // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
  auto port = static_cast<std::uint16_t>((static_cast<unsigned char>((*port_bytes)[0]) << 8) |
                                         static_cast<unsigned char>((*port_bytes)[1]));
  // Tested only after the address and port have been taken, so the whole request is consumed
  // before the refusal goes out.
  if ((*req)[1] != 0x01) {
    // TCP only: UDP ASSOCIATE and BIND are refused.
    co_await c->send_client(socks_reply(0x07));
    co_return c->close();
  }
  DialResult r = co_await route_and_dial(c, host, port);
  if (r != DialResult::Ok) {
    // A failed name lookup is reported as host unreachable (4). An unknown outbound, a timeout and
    // other connect errors share the general failure code 1.
    char code = r == DialResult::Rejected    ? 0x02
                : r == DialResult::Refused   ? 0x05
                : r == DialResult::Unreachable ? 0x04
                                             : 0x01;
    co_await c->send_client(socks_reply(code));
    co_return c->close();
  }
  // Success is sent only once the server is connected; after this reply the client treats the
  // stream as its own data.
  if (!co_await c->send_client(socks_reply(0x00))) co_return c->close();
  co_await relay(c, "", false);
}

// Reads the request head, checks credentials, then either opens a CONNECT tunnel or forwards a
// single plain request. The server is dialled before any success is sent, so a failed dial can
// still be answered with an HTTP status.
awaitable<void> http_proxy(std::shared_ptr<Conn> c) {
  const Inbound& in = c->st->inbound;
  auto head = co_await c->until("\r\n\r\n", 64 * 1024);
  if (!head) co_return c->close();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < head->size();) {
    auto end = head->find("\r\n", start);
    // The head ends with an empty line, so find() succeeds on every round and this break ends the
    // loop. A head that is nothing but the empty line leaves no lines and gets a 400.
    if (end == start) break;
    lines.push_back(head->substr(start, end - start));
    start = end + 2;
  }
  // Captures by reference, which works because every use is awaited at once while this frame is
  // alive.
  auto fail = [&](std::string status) -> awaitable<void> {
    co_await c->send_client("HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    c->close();
  };
  if (lines.empty()) co_return co_await fail("400 Bad Request");
  std::string method, target, version;
  {
    const std::string& l = lines[0];
    auto a = l.find(' ');
    auto b = a == std::string::npos ? std::string::npos : l.find(' ', a + 1);
    if (b == std::string::npos) co_return co_await fail("400 Bad Request");
    method = l.substr(0, a);
    target = l.substr(a + 1, b - a - 1);
    version = l.substr(b + 1);
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string value = lines[i].substr(colon + 1);
    // For a value of blanks only, find_first_not_of returns npos and the erase empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    headers.emplace_back(lines[i].substr(0, colon), value);
  }
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
  };

  if (!in.users.empty()) {
    bool ok = false;
    // The scheme is compared without regard to case. A match proves that at least six characters
    // are present, so substr(6) below cannot throw.
    if (auto auth = header("Proxy-Authorization"); auth && lower(auth->substr(0, 6)) == "basic ") {
      if (auto decoded = base64_decode(auth->substr(6))) {
        // Splits at the first colon, so a password may contain colons: "bob:a:b" is user "bob"
        // with password "a:b".
        auto colon = decoded->find(':');
        if (colon != std::string::npos) {
          ok = user_allowed(in, decoded->substr(0, colon), decoded->substr(colon + 1));
          if (ok) c->user = decoded->substr(0, colon);
        }
      }
    }
    if (!ok) {
      co_await c->send_client(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
          "Connection: close\r\nContent-Length: 0\r\n\r\n");
      co_return c->close();
    }
  }

  std::string host;
  std::uint16_t port = 0;
  if (method == "CONNECT") {
    // A tunnel has no default port, so "example.com" without one is a bad request.
    if (!split_host_port(target, host, port)) co_return co_await fail("400 Bad Request");
    DialResult r = co_await route_and_dial(c, host, port);
    if (r != DialResult::Ok) co_return co_await fail(r == DialResult::Rejected ? "403 Forbidden" : "502 Bad Gateway");
    if (!co_await c->send_client("HTTP/1.1 200 Connection established\r\n\r\n")) co_return c->close();
    co_return co_await relay(c, "", false);
  }

  // A plain request names its server in an absolute URI; it is forwarded
  // in origin form with "Connection: close", so each request is one
  // tracked connection.
  std::string rest;
  std::uint16_t default_port = 80;
  if (lower(target.substr(0, 7)) == "http://") {
    rest = target.substr(7);
  } else if (lower(target.substr(0, 8)) == "https://") {
    rest = target.substr(8);
    default_port = 443;
  } else {
    co_return co_await fail("400 Bad Request");
  }
  auto path_start = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (path[0] != '/') path = "/" + path;
  // Cuts off a "user:password@" part, which belongs neither in the dialled host nor in a Host
  // header made from the authority.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!split_host_port(authority, host, port)) {
    host = authority;
    port = default_port;
    // For "[::1]" without a port the brackets are removed, since resolving and address rules take
    // the bare "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) co_return co_await fail("400 Bad Request");
  DialResult r = co_await route_and_dial(c, host, port);
  if (r != DialResult::Ok) co_return co_await fail(r == DialResult::Rejected ? "403 Forbidden" : "502 Bad Gateway");
  std::string out = method + " " + path + " " + version + "\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    std::string name = lower(k);
    // These headers concern the hop between client and proxy. Passing them on would hand the proxy
    // credentials to the server and contradict the "Connection: close" added below.
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive") {
      continue;
    }
    has_host = has_host || name == "host";
    out += k + ": " + v + "\r\n";
  }
  if (!has_host) out += "Host: " + authority + "\r\n";
  out += "Connection: close\r\n\r\n";
  // The true makes the download pump close everything when the server ends its response, even if
  // the client keeps its side open.
  co_await relay(c, out, true);
}

awaitable<void> session(std::shared_ptr<State> st, tcp::socket socket) {
  auto c = std::make_shared<Conn>(st, std::move(socket));
  error_code ec;
  auto peer = c->client.remote_endpoint(ec);
  if (!ec) c->log(Level::Info, st->label + ": inbound connection from " + endpoint_text(peer));
  const std::string& type = st->inbound.type;
  if (type == "socks") co_return co_await socks5(c);
  if (type == "http") co_return co_await http_proxy(c);
  // For other types the protocol is told by the first byte, which fill() leaves in buffered so
  // that the chosen handshake reads it again. SOCKS5 starts with 5, SOCKS4 with 4, and anything
  // else is tried as HTTP.
  if (!co_await c->fill(1)) co_return c->close();
  if (c->buffered[0] == 0x05) co_return co_await socks5(c);
  if (c->buffered[0] == 0x04) {
    c->log(Level::Error, st->label + ": socks4 is not implemented by the development core");
    co_return c->close();
  }
  co_await http_proxy(c);
}

awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await st->acceptor.async_accept(net::redirect_error(use_awaitable, ec));
    if (ec) {
      // A closed listener ends the loop; any other accept error, such as a client that vanished
      // early, must not stop the service.
      if (st->closed || !st->acceptor.is_open()) co_return;
      continue;
    }
    // Spawned and not awaited, so a slow handshake does not hold up further accepts.
    net::co_spawn(st->io, session(st, std::move(socket)), net::detached);
  }
}

}  // namespace

InboundListener::InboundListener(net::io_context& io, Inbound inbound, ProxyServices services)
    : state_(std::make_shared<State>(io, std::move(inbound), std::move(services))) {}

// The accept loop owns a share of State as well, so dropping state_ alone would not stop it;
// closing the acceptor does.
InboundListener::~InboundListener() { close(); }

// Returns nullopt on success. Each step runs only if the one before succeeded, and the prefix
// names the address, so the caller can show the text as it is.
std::optional<std::string> InboundListener::start() {
  auto& st = *state_;
  // A listener without `listen` binds the loopback address in 1.11.
  std::string host = st.inbound.listen.value_or("127.0.0.1");
  std::string where = "listen tcp " + join_host_port(host, st.inbound.listen_port) + ": ";
  error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (ec) return where + "invalid address";
  tcp::endpoint endpoint(ip, st.inbound.listen_port);
  st.acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // On Windows this option would let the listener share a port already in use, which Go never
  // does there: a second core must fail with the port in use.
  if (!ec) st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) st.acceptor.bind(endpoint, ec);
  if (ec) return where + "bind: " + errno_text(ec.value());
  st.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + errno_text(ec.value());
  // Accepting begins when the io_context runs, so the caller must be running it.
  net::co_spawn(st.io, accept_loop(state_), net::detached);
  st.s.logger->log(Level::Info, st.label + ": tcp server started at " + address());
  return std::nullopt;
}

// Asks the socket and not the configuration, so with a configured port of 0 it shows the port the
// system chose. Gives an empty string when the acceptor is not open.
std::string InboundListener::address() const {
  error_code ec;
  auto e = state_->acceptor.local_endpoint(ec);
  return ec ? "" : endpoint_text(e);
}

void InboundListener::close() {
  if (!state_ || state_->closed) return;
  // Set before the acceptor is closed, so the accept loop sees the aborted accept as its end and
  // not as an error to retry. Running sessions hold State themselves and carry on.
  state_->closed = true;
  error_code ec;
  state_->acceptor.close(ec);
}

}  // namespace devcore
