// The mixed inbound end to end: HTTP CONNECT, SOCKS5 and plain proxy
// requests to a loopback server, with the controller's counters following
// the bytes that went through.
#include <gtest/gtest.h>

#include <signal.h>

#include "support.h"

namespace devtest {
namespace {

// Drives a running core over loopback sockets: a client talks to the mixed inbound, the core
// connects to a small HTTP server, and the controller on a second port reports what passed
// through. The fixture writes both ports into the configuration before it launches the core, and
// stops it with SIGTERM afterwards, expecting exit code 0. Controller state is read over a
// separate connection from the proxied bytes, so lists and totals are polled until they hold the
// expected values. The header map here authorises those controller requests.
const std::map<std::string, std::string> kAuth = {{"Authorization", "Bearer ID_4fq9zk2m"}};

// gtest builds a new fixture object for each test, so each has its own server, ports and core. The
// exact byte totals below rely on that.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { start(program_config()); }

  // Must run before anything uses mixed, api or run. Called from SetUp, a failed start also keeps
  // the test body from running.
  void start(Json config) {
    mixed = free_port();
    api = free_port();
    // Relies on the mixed inbound being the second entry of the program's configuration.
    config["inbounds"][1]["listen_port"] = mixed;
    config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(api);
    run = std::make_unique<RunningCore>(config);
    ASSERT_TRUE(run->started);
  }

  void TearDown() override {
    // run is still null if a test ends before start has created the core.
    if (run) EXPECT_EQ(run->core->stop(SIGTERM), 0);
  }

  nlohmann::json connections() { return nlohmann::json::parse(http(api, "GET", "/connections", kAuth).body); }

  // Waits until the totals reach the given byte counts.
  bool totals_reach(std::uint64_t up, std::uint64_t down) {
    // The comparison is for equality, so bytes counted in excess fail the test just as missing
    // ones do.
    return eventually([&] {
      auto c = connections();
      return c["uploadTotal"] == up && c["downloadTotal"] == down;
    });
  }

  std::string request_to(int port) const {
    // Connection: close asks the server to hang up after its response, which gives read_all an end
    // of stream to stop at.
    return "GET /file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  }

  // The length is repeated in HttpConnect, which compares the last 1500 bytes of the response with
  // this body.
  LoopbackServer server{std::string(1500, 'x')};
  int mixed = 0;
  int api = 0;
  std::unique_ptr<RunningCore> run;
};

TEST_F(ProxyTest, HttpConnect) {
  Socket s(mixed);
  ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(server.port()) + "\r\n\r\n"));
  EXPECT_EQ(s.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  std::string request = request_to(server.port());
  ASSERT_TRUE(s.send(request));
  std::string response = s.read_all();
  EXPECT_NE(response.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(response.substr(response.size() - 1500), std::string(1500, 'x'));
  ASSERT_EQ(server.requests().size(), 1u);
  // Once the tunnel is open the request must arrive byte for byte, with no header added or
  // removed.
  EXPECT_EQ(server.requests()[0], request);
  // The CONNECT head and its 200 reply are left out of the totals: only the tunnelled bytes count.
  EXPECT_TRUE(totals_reach(request.size(), response.size()));
}

TEST_F(ProxyTest, Socks5) {
  Socket s(mixed);
  // 0 is the SOCKS5 reply code for success.
  ASSERT_EQ(socks5_connect(s, "127.0.0.1", server.port()), 0);
  std::string request = request_to(server.port());
  ASSERT_TRUE(s.send(request));
  std::string response = s.read_all();
  EXPECT_NE(response.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(totals_reach(request.size(), response.size()));
}

TEST_F(ProxyTest, PlainRequestIsForwardedInOriginForm) {
  Socket s(mixed);
  std::string port = std::to_string(server.port());
  ASSERT_TRUE(s.send("GET http://127.0.0.1:" + port + "/a?b=c HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                     "\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n"));
  std::string response = s.read_all();
  EXPECT_NE(response.find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  std::string forwarded = server.requests()[0];
  // The absolute URL is cut to path and query, Proxy-Connection is dropped, and Connection: close
  // is appended after the headers that are kept.
  EXPECT_EQ(forwarded, "GET /a?b=c HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // Upload is measured on the rewritten request sent to the server, not on the longer one the
  // client wrote.
  EXPECT_TRUE(totals_reach(forwarded.size(), response.size()));
}

TEST_F(ProxyTest, OpenConnectionIsListedWithItsRouteAndCanBeClosed) {
  Socket s(mixed);
  ASSERT_EQ(socks5_connect(s, "127.0.0.1", server.port()), 0);
  nlohmann::json list;
  ASSERT_TRUE(eventually([&] {
    list = connections()["connections"];
    return list.size() == 1;
  }));
  // This refers into list, so list must not be refilled while c is in use; the poll at the end
  // calls connections() afresh instead.
  const auto& c = list[0];
  EXPECT_EQ(c["chains"], nlohmann::json({"proxy"}));
  EXPECT_EQ(c["rule"], "final");
  EXPECT_EQ(c["metadata"]["type"], "mixed/mixed-in");
  EXPECT_EQ(c["metadata"]["network"], "tcp");
  EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(server.port()));
  EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
  // Only the SOCKS5 handshake has been sent so far, and it does not count as upload.
  EXPECT_EQ(c["upload"], 0);

  auto deleted = http(api, "DELETE", "/connections/" + c["id"].get<std::string>(), kAuth);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(s.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return connections()["connections"].empty(); }));
}

TEST_F(ProxyTest, DeleteAllClosesEveryConnection) {
  Socket a(mixed);
  Socket b(mixed);
  ASSERT_EQ(socks5_connect(a, "127.0.0.1", server.port()), 0);
  ASSERT_EQ(socks5_connect(b, "127.0.0.1", server.port()), 0);
  // Both connections have to be listed before the DELETE, or it could run while one is not yet
  // registered.
  ASSERT_TRUE(eventually([&] { return connections()["connections"].size() == 2; }));
  EXPECT_EQ(http(api, "DELETE", "/connections", kAuth).status, 204);
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(b.closed_by_peer());
}

TEST_F(ProxyTest, TrafficStreamMovesByTheBytesSent) {
  // The stream is opened before any traffic because its samples are increments: bytes moved
  // earlier could be missing from the sums below. The token travels in the query here instead of a
  // header.
  WebSocket traffic(api, "/traffic?token=ID_4fq9zk2m");
  ASSERT_EQ(traffic.status(), 101);
  auto opened = std::chrono::steady_clock::now();

  Socket s(mixed);
  ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(s.read_until("\r\n\r\n"));
  std::string request = request_to(server.port());
  ASSERT_TRUE(s.send(request));
  std::string response = s.read_all();

  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool first = true;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Runs until both sums reach their targets. The deadline is checked between messages, so a
  // stream that keeps sending zeros still ends the loop.
  while ((up < request.size() || down < response.size()) && std::chrono::steady_clock::now() < deadline) {
    auto message = traffic.next();
    ASSERT_TRUE(message);
    if (first) {
      // The first sample covers a whole second.
      EXPECT_GE(std::chrono::steady_clock::now() - opened, 900ms);
      first = false;
    }
    EXPECT_EQ(message->back(), '\n');
    auto j = nlohmann::json::parse(*message);
    // Each message holds the bytes since the previous one, so a transfer split over two samples
    // has to be added up.
    up += j["up"].get<std::uint64_t>();
    down += j["down"].get<std::uint64_t>();
  }
  // The loop also ends on an overshoot, which this equality then catches.
  EXPECT_EQ(up, request.size());
  EXPECT_EQ(down, response.size());
}

TEST_F(ProxyTest, ConnectionsStreamCarriesTheTotals) {
  Socket s(mixed);
  ASSERT_EQ(socks5_connect(s, "127.0.0.1", server.port()), 0);
  std::string request = request_to(server.port());
  ASSERT_TRUE(s.send(request));
  std::string response = s.read_all();
  // Settling the totals first lets the very first stream message be compared exactly.
  ASSERT_TRUE(totals_reach(request.size(), response.size()));

  WebSocket stream(api, "/connections?token=ID_4fq9zk2m&interval=200");
  ASSERT_EQ(stream.status(), 101);
  auto message = stream.next();
  ASSERT_TRUE(message);
  auto j = nlohmann::json::parse(*message);
  EXPECT_EQ(j["uploadTotal"], request.size());
  EXPECT_EQ(j["downloadTotal"], response.size());
  EXPECT_TRUE(j["connections"].is_array());
}

TEST_F(ProxyTest, RejectedAndFailedConnections) {
  // Nothing listens on this port: the dial fails and nothing stays listed.
  int closed_port = free_port();
  Socket s(mixed);
  ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n"));
  auto reply = s.read_until("\r\n\r\n");
  ASSERT_TRUE(reply);
  // rfind with position 0 is a prefix test, leaving the reason phrase after the status open.
  EXPECT_EQ(reply->rfind("HTTP/1.1 502 ", 0), 0u) << *reply;

  Socket socks(mixed);
  EXPECT_EQ(socks5_connect(socks, "127.0.0.1", closed_port), 5);  // connection refused
  EXPECT_TRUE(eventually([&] { return connections()["connections"].empty(); }));
}

class RoutedProxyTest : public ProxyTest {
 protected:
  // Left empty so that each test can edit the configuration first and call start itself. The
  // server member already exists by then, so its port can go into a rule.
  void SetUp() override {}
};

TEST_F(RoutedProxyTest, BlockRuleRefusesAndSelectorChoiceShowsInTheChain) {
  Json config = program_config();
  config["outbounds"].push_back({{"type", "selector"}, {"tag", "select"}, {"outbounds", Json::array({"proxy", "bypass"})}});
  config["route"]["final"] = "select";
  // One above the server's port, so the rule catches the first connection and leaves the later one
  // to the server alone.
  config["route"]["rules"].push_back({{"port", server.port() + 1}, {"outbound", "block"}});
  start(config);

  Socket blocked(mixed);
  // Code 2 tells a refusal by rule apart from the 5 that a failed dial returns.
  EXPECT_EQ(socks5_connect(blocked, "127.0.0.1", server.port() + 1), 2);  // not allowed by the rules

  // The choice is made before the connection opens, so that the connection is routed through
  // bypass.
  EXPECT_EQ(http(api, "PUT", "/proxies/select", kAuth, R"({"name":"bypass"})").status, 204);
  Socket s(mixed);
  ASSERT_EQ(socks5_connect(s, "127.0.0.1", server.port()), 0);
  nlohmann::json list;
  ASSERT_TRUE(eventually([&] {
    list = connections()["connections"];
    return list.size() == 1;
  }));
  // The member comes first and the group that chose it last.
  EXPECT_EQ(list[0]["chains"], nlohmann::json({"bypass", "select"}));
  EXPECT_EQ(list[0]["rule"], "final");
}

TEST_F(RoutedProxyTest, UsersAreRequired) {
  Json config = program_config();
  // The password contains a colon on purpose: Basic credentials must be split at the first one, so
  // u:p:w means user u and password p:w.
  config["inbounds"][1]["users"] = Json::array({{{"username", "u"}, {"password", "p:w"}}});
  start(config);

  Socket wrong(mixed);
  // -1 is the helper's result for a failed login, distinct from the reply codes 0, 2 and 5 seen
  // elsewhere.
  EXPECT_EQ(socks5_connect(wrong, "127.0.0.1", server.port(), "u", "nope"), -1);
  Socket right(mixed);
  EXPECT_EQ(socks5_connect(right, "127.0.0.1", server.port(), "u", "p:w"), 0);

  Socket anonymous(mixed);
  ASSERT_TRUE(anonymous.send("CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n\r\n"));
  auto refused = anonymous.read_until("\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("HTTP/1.1 407 ", 0), 0u);

  Socket basic(mixed);
  ASSERT_TRUE(basic.send("CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                         " HTTP/1.1\r\nProxy-Authorization: Basic dTpwOnc=\r\n\r\n"));  // u:p:w
  EXPECT_EQ(basic.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
}

}  // namespace
}  // namespace devtest
