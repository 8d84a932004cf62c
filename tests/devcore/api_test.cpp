// The controller API over its socket: authentication, CORS, selector and
// mode changes, and the pacing of the three streams the program opens.
#include <gtest/gtest.h>

#include <signal.h>

#include "support.h"

namespace devtest {
namespace {

// Passed to the requests that must get past authentication. The same token is written out again in
// the query strings and in the raw request below, so a change here has to be made there too.
const std::map<std::string, std::string> kAuth = {{"Authorization", "Bearer ID_4fq9zk2m"}};

class ApiTest : public ::testing::Test {
 protected:
  // Each test gets its own core, started from the program's configuration with a fresh listen port
  // and controller port, so it does not depend on fixed ports being free.
  void SetUp() override {
    Json config = program_config();
    config["inbounds"][1]["listen_port"] = free_port();
    api = free_port();
    config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(api);
    // The group the selector tests switch. Its members are named by tag, and "bypass" is the one
    // SelectorChange moves to.
    config["outbounds"].push_back(
        {{"type", "selector"}, {"tag", "select"}, {"outbounds", Json::array({"proxy", "bypass"})}});
    // Names the mode "Direct", which Authentication expects in mode-list and ModeChange switches
    // to.
    config["route"]["rules"].push_back({{"clash_mode", "Direct"}, {"outbound", "direct"}});
    run = std::make_unique<RunningCore>(config);
    ASSERT_TRUE(run->started);
  }

  // Each test therefore also checks that SIGTERM ends the core with exit code 0. GoogleTest calls
  // this even after a failed assertion in SetUp; run is assigned before that assertion, so the
  // pointer can be used here.
  void TearDown() override { EXPECT_EQ(run->core->stop(SIGTERM), 0); }

  int api = 0;
  std::unique_ptr<RunningCore> run;
};

TEST_F(ApiTest, Authentication) {
  auto refused = http(api, "GET", "/configs");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"message\":\"Unauthorized\"}\n");
  EXPECT_EQ(refused.headers["content-type"], "application/json");
  EXPECT_EQ(http(api, "GET", "/configs", {{"Authorization", "Bearer wrong"}}).status, 401);

  auto configs = http(api, "GET", "/configs", kAuth);
  EXPECT_EQ(configs.status, 200);
  // The body is compared as text, so key order and the closing newline count as well as the
  // values.
  EXPECT_EQ(configs.body,
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"allow-lan":false,)"
            R"("bind-address":"*","mode":"Global","mode-list":["Rule","Global","Direct"],"log-level":"debug",)"
            R"("ipv6":false,"tun":null})"
            "\n");

  // A WebSocket handshake may carry the secret as a token parameter or as the header; 101 means
  // the upgrade was accepted.
  EXPECT_EQ(WebSocket(api, "/traffic?token=wrong").status(), 401);
  EXPECT_EQ(WebSocket(api, "/traffic").status(), 401);
  EXPECT_EQ(WebSocket(api, "/traffic?token=ID_4fq9zk2m").status(), 101);
  EXPECT_EQ(WebSocket(api, "/memory", kAuth).status(), 101);
}

// Browsers send a preflight without the Authorization header, so it has to be answered before the
// secret is asked for.
TEST_F(ApiTest, PreflightNeedsNoSecret) {
  auto r = http(api, "OPTIONS", "/proxies/select",
                {{"Origin", "http://wails.localhost"},
                 {"Access-Control-Request-Method", "PUT"},
                 {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "PUT");
  // Sent without the secret too: an unknown path gets the 404 text and not the 401 message.
  EXPECT_EQ(http(api, "GET", "/nowhere").body, "404 page not found\n");
}

TEST_F(ApiTest, SelectorChange) {
  EXPECT_EQ(http(api, "PUT", "/proxies/select", kAuth, R"({"name":"bypass"})").status, 204);
  auto select = nlohmann::json::parse(http(api, "GET", "/proxies/select", kAuth).body);
  EXPECT_EQ(select["now"], "bypass");
  // ordered_json keeps the order of the document. The default json type sorts its keys, which
  // would put "GLOBAL" ahead of the lower-case tags whatever the core sent.
  auto proxies = nlohmann::ordered_json::parse(http(api, "GET", "/proxies", kAuth).body)["proxies"];
  EXPECT_EQ(proxies.begin().key(), "GLOBAL");
  EXPECT_EQ(proxies["select"]["type"], "Selector");
  EXPECT_EQ(proxies["select"]["all"], nlohmann::json({"proxy", "bypass"}));

  auto not_selector = http(api, "PUT", "/proxies/proxy", kAuth, R"({"name":"direct"})");
  EXPECT_EQ(not_selector.status, 400);
  EXPECT_EQ(not_selector.body, "{\"message\":\"Must be a Selector\"}\n");
  auto unknown = http(api, "PUT", "/proxies/select", kAuth, R"({"name":"ghost"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "{\"message\":\"Selector update error: not found\"}\n");
  EXPECT_EQ(http(api, "PUT", "/proxies/select", kAuth, "").body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(http(api, "GET", "/providers/proxies", kAuth).body, "{\"providers\":{}}\n");
}

TEST_F(ApiTest, ModeChange) {
  EXPECT_EQ(http(api, "PATCH", "/configs", kAuth, R"({"mode":"direct"})").status, 204);
  auto configs = nlohmann::json::parse(http(api, "GET", "/configs", kAuth).body);
  // The mode was sent as "direct" and comes back in its listed spelling, so the match ignores
  // case.
  EXPECT_EQ(configs["mode"], "Direct");
  EXPECT_TRUE(run->core->wait_for("INFO clash-api: updated mode: Direct"));
  // An unknown mode also gets 204; only the next read shows that it changed nothing.
  EXPECT_EQ(http(api, "PATCH", "/configs", kAuth, R"({"mode":"nonsense"})").status, 204);
  EXPECT_EQ(nlohmann::json::parse(http(api, "GET", "/configs", kAuth).body)["mode"], "Direct");
}

TEST_F(ApiTest, ConnectionsStreamSendsAtOnceThenPerInterval) {
  // With a long interval only the first snapshot can arrive: it is sent at once.
  WebSocket slow(api, "/connections?token=ID_4fq9zk2m&interval=60000");
  ASSERT_EQ(slow.status(), 101);
  auto first = slow.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(nlohmann::json::parse(*first).contains("connections"));
  EXPECT_FALSE(slow.next(1s));

  WebSocket fast(api, "/connections?token=ID_4fq9zk2m&interval=100");
  // The first message comes at once, so the second and third are the ones that show the 100 ms
  // interval at work.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fast.next()) << i;
}

TEST_F(ApiTest, TrafficWaitsASecondAndMemoryStartsAtZero) {
  WebSocket traffic(api, "/traffic?token=ID_4fq9zk2m");
  ASSERT_EQ(traffic.status(), 101);
  auto opened = std::chrono::steady_clock::now();
  auto sample = traffic.next();
  ASSERT_TRUE(sample);
  // The clock starts only after the handshake, when part of the core's second may have passed,
  // hence 900 ms and not a full second.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 900ms);
  EXPECT_EQ(*sample, "{\"up\":0,\"down\":0}\n");

  WebSocket memory(api, "/memory?token=ID_4fq9zk2m");
  ASSERT_EQ(memory.status(), 101);
  auto m1 = memory.next();
  auto m2 = memory.next();
  ASSERT_TRUE(m1 && m2);
  // The first sample is a fixed zero; real use shows from the second one on, so both have to be
  // read.
  EXPECT_EQ(*m1, "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_GT(nlohmann::json::parse(*m2)["inuse"].get<std::uint64_t>(), 0u);
}

TEST_F(ApiTest, TrafficWithoutUpgradeIsChunked) {
  Socket s(api);
  ASSERT_TRUE(s.send("GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ID_4fq9zk2m\r\n\r\n"));
  auto head = s.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos) << *head;
  // A chunk is a size line, the data and a closing CRLF. The JSON ends in its own newline, so the
  // text read up to CRLF ends in "\n\r\n".
  auto size = s.read_until("\r\n");
  auto chunk = s.read_until("\r\n");
  ASSERT_TRUE(size && chunk);
  EXPECT_EQ(*chunk, "{\"up\":0,\"down\":0}\n\r\n");
}

}  // namespace
}  // namespace devtest
