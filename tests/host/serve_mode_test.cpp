// Serve mode at the socket level: a real server on 127.0.0.1 and raw clients.
#include <utility>  // before asio with g++ 12
//
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "channel.h"
#include "serve_mode.h"

using namespace tolvex;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const std::string kPage = "<!doctype html><p>Tolvex</p>";

struct ServeFixture {
  App app;
  WorkerPool pool;
  Channel channel{app, pool, [](Channel::Task t) { t(); }};
  std::atomic<int> probes{0};
  std::unique_ptr<ServeMode> serve;

  ServeFixture() {
    app.add("Probe", [this](const Json&) {
      ++probes;
      return Json("ok");
    });
    serve = ServeMode::start(
        channel,
        [](const std::string& path) {
          AssetResponse r;
          if (path == "/") {
            r.status = 200;
            r.body = kPage;
            r.contentType = "text/html";
          }
          return r;
        },
        0, "t0ken");
  }
  int port() const { return serve->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
};

// A plain TCP connection made close-on-exec, so a test's own sockets never count as leaks.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the peer closes, or what came within `limit`.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the server closed this connection within `limit` (end of stream or reset).
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::string get(int port, const std::string& request,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  sendText(fd, request);
  std::string answer = readUntilClosed(fd, limit);
  ::close(fd);
  return answer;
}

// A bridge client over a real WebSocket.
struct BridgeClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  explicit BridgeClient(int port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=t0ken");
  }
  // A server that closes the socket mid-message makes the write fail; the next receive says so.
  void send(const std::string& text) {
    beast::error_code ec;
    ws.write(asio::buffer(text), ec);
  }
  // The next message, or an error text when the socket ended.
  std::string receive() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return "error: " + ec.message();
    return beast::buffers_to_string(buffer.data());
  }
  std::string call(int id) {
    send(R"({"t":"call","id":)" + std::to_string(id) + R"(,"op":"Probe","args":[]})");
    return receive();
  }
};

std::string nested(int depth) {
  return R"({"t":"ev","name":"deep","data":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
}

}  // namespace

TEST(ServeModeSockets, DeeplyNestedMessagesAreDroppedAndTheHostLivesOn) {
  ServeFixture f;
  std::atomic<int> delivered{0};
  f.channel.on("deep", [&](const Json&) { ++delivered; });
  BridgeClient client(f.port());

  client.send(nested(100));  // an ordinary depth is delivered
  client.send(nested(150000));  // within the size limit, far beyond any real message
  client.send("[" + nested(100000) + "]");
  EXPECT_EQ(client.call(1), R"({"id":1,"ok":true,"t":"ret","v":"ok"})");
  EXPECT_EQ(delivered.load(), 1);
}

// A worker's reply holds its socket while it queues there. Racing the server's end, that hold
// was sometimes the socket's last one and let go after the server's I/O context was gone: the
// process crashed as the worker destroyed the socket.
TEST(ServeModeSockets, AReplyRacingTheServersEndNeverOutlivesIt) {
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, released = false;
  };
  for (int round = 0; round < 2000; ++round) {
    Hold hold;  // declared before the fixture: the worker still leaves it as the fixture's pool ends
    ServeFixture f;
    f.app.add("Hold", [&hold](const Json&) {
      std::unique_lock lock(hold.mutex);
      hold.started = true;
      hold.changed.notify_all();
      hold.changed.wait(lock, [&hold] { return hold.released; });
      return Json("late");
    });
    BridgeClient client(f.port());
    client.send(R"({"t":"call","id":1,"op":"Hold","args":[]})");
    {
      std::unique_lock lock(hold.mutex);
      hold.changed.wait(lock, [&hold] { return hold.started; });
      hold.released = true;
      hold.changed.notify_all();
    }
    f.serve.reset();  // while the worker replies
  }
}

TEST(ServeModeSockets, AMessageOverTheSizeLimitClosesItsSocketOnly) {
  ServeFixture f;
  BridgeClient big(f.port());
  std::string text = R"({"t":"call","id":1,"op":"Probe","args":[")" +
                     std::string(ServeMode::kMaxMessageBytes, 'x') + "\"]}";
  big.send(text);
  EXPECT_EQ(big.receive().rfind("error: ", 0), 0u);
  EXPECT_EQ(f.probes.load(), 0);

  BridgeClient next(f.port());
  EXPECT_EQ(next.call(2), R"({"id":2,"ok":true,"t":"ret","v":"ok"})");
}

TEST(ServeModeSockets, ConnectionsBeyondTheCapAreClosedAndSlotsComeBack) {
  ServeFixture f;
  std::vector<int> held;
  for (int i = 0; i < ServeMode::kMaxSessions; ++i) {
    int fd = connectTo(f.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  int extra = connectTo(f.port());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedByPeer(extra, std::chrono::seconds(5))) << "the connection over the cap stayed open";
  ::close(extra);
  for (int fd : held) EXPECT_FALSE(closedByPeer(fd, std::chrono::milliseconds(0)));

  ::close(held.back());
  held.pop_back();
  // The freed slot serves the next client (its session ends a moment after the close).
  std::string answer;
  for (int i = 0; i < 50 && answer.rfind("HTTP/1.1 200", 0) != 0; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = get(f.port(), "GET / HTTP/1.1\r\nHost: " + f.host() + "\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  for (int fd : held) ::close(fd);
}

// With no descriptor left, accept fails while the connection stays queued: retrying at once
// would keep the I/O threads busy for as long as the shortage lasts.
TEST(ServeModeSockets, AnAcceptFailureBacksOffInsteadOfSpinning) {
  ServeFixture f;
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // the free numbers below the limit, so not one descriptor is left
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(f.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  timespec a{}, b{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fillers) ::close(fd);
  double cpu = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.02) << "CPU seconds spent in one second of descriptor shortage";

  // Once descriptors are free again, the queued connections are served.
  sendText(clients[0], "GET / HTTP/1.1\r\nHost: " + f.host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readUntilClosed(clients[0]).rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : clients) ::close(fd);
}

// Child processes (the core, commands) must not inherit the listener or any connection.
TEST(ServeModeSockets, ServerSocketsAreCloseOnExec) {
  ServeFixture f;
  BridgeClient bridge(f.port());
  EXPECT_EQ(bridge.call(1), R"({"id":1,"ok":true,"t":"ret","v":"ok"})");
  int page = connectTo(f.port());
  sendText(page, "GET / HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\n");
  ASSERT_NE(readUntilClosed(page, std::chrono::milliseconds(500)).find(kPage), std::string::npos);

  // The server's sockets: those whose local port is the serve port.
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X", f.port());
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local.size() >= 5 && local.substr(local.size() - 5) == portHex) inodes.insert(inode);
  }
  int checked = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) != 0 || !inodes.count(target.substr(8, target.size() - 9))) continue;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited by children";
    ++checked;
  }
  EXPECT_GE(checked, 3) << "expected the listener, the page's connection and the bridge socket";
  ::close(page);
}

TEST(ServeModeSockets, HeadGetsTheHeadersOfGetAndNoBody) {
  ServeFixture f;
  std::string answer = get(f.port(), "HEAD / HTTP/1.1\r\nHost: " + f.host() + "\r\nConnection: close\r\n\r\n");
  auto end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(kPage.size())), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(end + 4), "") << "HEAD was answered with a body";

  // On a kept-alive connection the next answer starts right after the headers.
  int fd = connectTo(f.port());
  sendText(fd, "HEAD / HTTP/1.1\r\nHost: " + f.host() + "\r\n\r\nGET / HTTP/1.1\r\nHost: " + f.host() +
                   "\r\nConnection: close\r\n\r\n");
  std::string both = readUntilClosed(fd);
  ::close(fd);
  auto second = both.find("\r\n\r\n") + 4;
  EXPECT_EQ(both.compare(second, 12, "HTTP/1.1 200"), 0) << both;
}

TEST(ServeModeSockets, TheBridgeRefusesAWrongHostHeader) {
  ServeFixture f;
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  for (const std::string host : {"evil.example:" + std::to_string(f.port()), std::string("127.0.0.1"),
                                 "127.0.0.1:" + std::to_string(f.port() + 1), std::string("")}) {
    std::string answer = get(f.port(), "GET /bridge?token=t0ken HTTP/1.1\r\nHost: " + host + "\r\n" + upgrade);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << host << ": " << answer;
    EXPECT_NE(answer.find("host not allowed"), std::string::npos) << answer;
  }
  EXPECT_EQ(f.probes.load(), 0);
  // The right host with the same request is let in.
  std::string ok = get(f.port(), "GET /bridge?token=t0ken HTTP/1.1\r\nHost: " + f.host() + "\r\n" + upgrade,
                       std::chrono::milliseconds(500));
  EXPECT_EQ(ok.rfind("HTTP/1.1 101", 0), 0u) << ok;
}
