// The controller API without a socket: CORS before authentication, the
// bearer secret, and the exact bodies sing-box 1.11 answers with.
#include <gtest/gtest.h>

#include "controller.h"

namespace devcore {
namespace {

// The sample configuration of the core's contract, with a selector, a
// URL test group and a VLESS node.
const char* kSample = R"({
  "log": {"level": "info", "timestamp": true},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}],
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "node-1"], "default": "auto",
     "interrupt_exist_connections": true},
    {"type": "urltest", "tag": "auto", "outbounds": ["node-1"]},
    {"type": "vless", "tag": "node-1", "server": "example.com", "server_port": 443,
     "uuid": "bf000d23-0752-40b4-affe-68f7707a9661", "flow": "xtls-rprx-vision"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"rules": [{"ip_is_private": true, "outbound": "direct"}], "final": "proxy"},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s3cret"}}
})";

class ControllerTest : public ::testing::Test {
 protected:
  // A failed ASSERT during this call makes gtest skip the test body, so tests can use controller
  // and router without null checks.
  void SetUp() override { build(kSample); }

  // Tests may call this again to swap in another configuration. That replaces config, router,
  // logger and controller, but tracker, log_lines and state_changes keep what they held. The text
  // must contain experimental.clash_api, because it is dereferenced below without a check.
  void build(const std::string& text) {
    std::vector<StdMessage> messages;
    // The callback answers nullopt for every string it is asked about, so the result depends on
    // the inline text alone.
    auto decoded = decode_config({{"config.json", text}}, [](const std::string&) { return std::nullopt; }, messages);
    ASSERT_TRUE(decoded);
    config = *decoded;
    // Built from the member rather than from the local decoded value, which is gone once build
    // returns.
    router = std::make_unique<Router>(config);
    logger = std::make_unique<BoxLogger>(false, Level::Info, BoxLogFormat{},
                                         [this](const std::string& l) { log_lines.push_back(l); });
    Controller::Hooks hooks;
    // A fixed figure, so the connections snapshot can be compared exactly with 4096.
    hooks.memory = [] { return std::uint64_t{4096}; };
    hooks.state_changed = [this] { ++state_changes; };
    controller = std::make_unique<Controller>(*config.clash_api, Level::Info, *router, tracker, *logger, hooks);
  }

  // The default header carries the secret from kSample. Passing {} sends no headers at all, which
  // is how tests make an unauthenticated request. Configurations without a secret accept the
  // default header too.
  ApiResult call(const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer s3cret"}},
                 const std::string& body = "") {
    return controller->handle(HttpRequest{method, target, std::move(headers), body});
  }

  // Returns the first header whose name matches exactly, including case. An absent header gives
  // nullopt, so it stays distinct from one that is present with an empty value.
  static std::optional<std::string> header(const HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the controller goes before the logger, tracker,
  // router and config it was built from. Keep that order when adding members.
  Config config;
  std::unique_ptr<Router> router;
  Tracker tracker;
  std::unique_ptr<BoxLogger> logger;
  std::unique_ptr<Controller> controller;
  std::vector<std::string> log_lines;
  int state_changes = 0;
};

// Compares the raw text, so key order counts: GLOBAL has its keys in alphabetical order, while the
// other entries start with type, name, udp and history. The direct outbound has an entry of its
// own but is left out of GLOBAL's list.
TEST_F(ControllerTest, ProxiesInTheShapeOfSingBox) {
  auto r = call("GET", "/proxies").response;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"proxies":{"GLOBAL":{"all":["proxy","auto","node-1"],"history":[],"name":"GLOBAL","now":"proxy",)"
            R"("type":"Fallback","udp":true},)"
            R"("proxy":{"type":"Selector","name":"proxy","udp":true,"history":[],"now":"auto","all":["auto","node-1"]},)"
            R"("auto":{"type":"URLTest","name":"auto","udp":true,"history":[],"now":"","all":["node-1"]},)"
            R"("node-1":{"type":"VLESS","name":"node-1","udp":true,"history":[]},)"
            R"("direct":{"type":"Direct","name":"direct","udp":true,"history":[]}}})");
  // No JSON content type of its own and no trailing newline.
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
}

// Here route.final is "b", declared after "a", so the expected list is b, a instead of declaration
// order. The direct, block and dns outbounds stay out of that list, yet block and dns-out still
// have entries of their own.
TEST_F(ControllerTest, GlobalPutsTheDefaultFirstAndSkipsSpecialOutbounds) {
  build(R"({"outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
            {"type": "dns", "tag": "dns-out"}, {"type": "vless", "tag": "a", "server": "x", "uuid": "u"},
            {"type": "vless", "tag": "b", "server": "x", "uuid": "u", "network": "tcp"}],
            "route": {"final": "b"},
            "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}})");
  auto body = nlohmann::ordered_json::parse(call("GET", "/proxies").response.body);
  EXPECT_EQ(body["proxies"]["GLOBAL"]["all"], nlohmann::json({"b", "a"}));
  EXPECT_EQ(body["proxies"]["GLOBAL"]["now"], "b");
  EXPECT_EQ(body["proxies"]["block"]["type"], "Reject");
  EXPECT_EQ(body["proxies"]["dns-out"]["type"], "DNS");
  // Node b sets "network" to "tcp", which turns udp off; nodes that leave the key out, as in
  // kSample, report true.
  EXPECT_EQ(body["proxies"]["b"]["udp"], false);
}

TEST_F(ControllerTest, ConfigsKeysInOrder) {
  auto r = call("GET", "/configs").response;
  // mixed-port is 0 even though kSample has a mixed inbound on port 2080: the port fields do not
  // reflect the inbounds. Unlike /proxies, this body ends with a newline and is labelled as JSON.
  EXPECT_EQ(r.body,
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"allow-lan":false,)"
            R"("bind-address":"*","mode":"Rule","mode-list":["Rule","Global","Direct"],"log-level":"info",)"
            R"("ipv6":false,"tun":null})"
            "\n");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
}

struct AuthCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string target;
  int status;
};

// gtest finds this by argument-dependent lookup and prints the case name on failure; otherwise it
// would dump the bytes of the struct.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

// SetUp runs for each case, so all of them meet the kSample configuration with the secret s3cret.
class Auth : public ControllerTest, public ::testing::WithParamInterface<AuthCase> {};

// The refusal body is checked only for 401; the 200 and 404 cases are judged by status alone.
TEST_P(Auth, BearerOrWebSocketToken) {
  const auto& c = GetParam();
  auto r = call("GET", c.target, c.headers).response;
  EXPECT_EQ(r.status, c.status);
  if (c.status == 401) {
    EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }
}

// Holds no credentials, so each user adds a token to the target or an Authorization header to a
// copy.
const std::vector<std::pair<std::string, std::string>> kUpgrade = {{"Connection", "Upgrade"},
                                                                   {"Upgrade", "websocket"}};

// The scheme is matched strictly: case, the single space and the secret must all agree. A token in
// the query counts only on a WebSocket upgrade, and there it decides alone: a wrong token gives
// 401 even beside a correct Authorization header. Routing comes first, so an unknown path gives
// 404 without credentials.
INSTANTIATE_TEST_SUITE_P(
    Cases, Auth,
    ::testing::Values(
        AuthCase{"NoHeader", {}, "/version", 401},
        AuthCase{"Right", {{"Authorization", "Bearer s3cret"}}, "/version", 200},
        AuthCase{"HelloNeedsItToo", {}, "/", 401},
        AuthCase{"WrongSecret", {{"Authorization", "Bearer nope"}}, "/version", 401},
        AuthCase{"LowerCaseBearer", {{"Authorization", "bearer s3cret"}}, "/version", 401},
        AuthCase{"ExtraSpace", {{"Authorization", "Bearer  s3cret"}}, "/version", 401},
        AuthCase{"NoSpace", {{"Authorization", "Bearers3cret"}}, "/version", 401},
        AuthCase{"TokenOnUpgrade", kUpgrade, "/traffic?token=s3cret", 200},
        AuthCase{"WrongTokenOnUpgrade",
                 {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Authorization", "Bearer s3cret"}},
                 "/traffic?token=nope", 401},
        AuthCase{"TokenWithoutUpgradeIsIgnored", {}, "/version?token=s3cret", 401},
        AuthCase{"UnknownPathIsNotFoundBeforeAuth", {}, "/nowhere", 404}),
    [](const auto& info) { return info.param.name; });

// With no "secret" key in the configuration, a request without any headers is let through.
TEST_F(ControllerTest, NoSecretMeansNoCheck) {
  build(R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}})");
  EXPECT_EQ(call("GET", "/version", {}).response.status, 200);
}

// Browsers send preflights without credentials, so demanding the secret here would block every
// cross-origin call. The fixture has a secret and the request carries none, yet the answer is 200.
TEST_F(ControllerTest, PreflightIsAnsweredBeforeAuthentication) {
  auto r = call("OPTIONS", "/configs",
                {{"Origin", "http://ui.example"},
                 {"Access-Control-Request-Method", "PATCH"},
                 {"Access-Control-Request-Headers", "Authorization, Content-Type"}})
               .response;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
  // Only the method that was asked for is returned, not the whole list of allowed ones.
  EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "PATCH");
  EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(header(r, "Access-Control-Max-Age"), "300");

  // A header outside the list still gets 200, only without the grant.
  auto denied = call("OPTIONS", "/configs",
                     {{"Origin", "http://ui.example"},
                      {"Access-Control-Request-Method", "GET"},
                      {"Access-Control-Request-Headers", "X-Custom"}})
                    .response;
  EXPECT_EQ(denied.status, 200);
  EXPECT_FALSE(header(denied, "Access-Control-Allow-Origin"));
}

// The CORS headers must be on the 401 as well, or a browser would hide the status and body from
// the page that sent the request.
TEST_F(ControllerTest, ActualRequestsGetVaryAndOriginEvenWhenRefused) {
  auto r = call("GET", "/version", {{"Origin", "http://ui.example"}}).response;
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(header(r, "Vary"), "Origin");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
}

TEST_F(ControllerTest, ListedOriginsAreEchoed) {
  build(R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090",
            "access_control_allow_origin": ["http://*.allowed.example"],
            "access_control_allow_private_network": true}}})");
  auto r = call("OPTIONS", "/",
                {{"Origin", "http://ui.allowed.example"},
                 {"Access-Control-Request-Method", "GET"},
                 {"Access-Control-Request-Private-Network", "true"}})
               .response;
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://ui.allowed.example");
  EXPECT_EQ(header(r, "Access-Control-Allow-Private-Network"), "true");
  auto other = call("GET", "/", {{"Origin", "http://evil.example"}}).response;
  EXPECT_FALSE(header(other, "Access-Control-Allow-Origin"));
}

TEST_F(ControllerTest, FixedBodies) {
  EXPECT_EQ(call("GET", "/").response.body, "{\"hello\":\"clash\"}\n");
  EXPECT_EQ(call("GET", "/version").response.body, "{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.11.15\"}\n");
  EXPECT_EQ(call("GET", "/providers/proxies").response.body, "{\"providers\":{}}\n");
  EXPECT_EQ(call("GET", "/providers/proxies/x").response.status, 404);
  // The single rule of kSample yields both strings: its condition name becomes the payload, and
  // its outbound appears inside route(direct).
  EXPECT_EQ(call("GET", "/rules").response.body,
            "{\"rules\":[{\"type\":\"default\",\"payload\":\"ip_is_private\",\"proxy\":\"route(direct)\"}]}\n");
  auto missing = call("GET", "/nowhere").response;
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(header(missing, "Content-Type"), "text/plain; charset=utf-8");
  // A known path with the wrong method gives 405, not the 404 of an unknown path.
  EXPECT_EQ(call("POST", "/version").response.status, 405);
}

// Starts from the default member "auto". A successful change answers with an empty 204, notifies
// the state hook once and is visible both through the API and in the router.
TEST_F(ControllerTest, SelectorChange) {
  auto ok = call("PUT", "/proxies/proxy", {{"Authorization", "Bearer s3cret"}}, R"({"name":"node-1"})").response;
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(state_changes, 1);
  auto now = nlohmann::json::parse(call("GET", "/proxies/proxy").response.body);
  EXPECT_EQ(now["now"], "node-1");
  // The chain runs from the final node back to the group. With "auto" no longer selected, it drops
  // out and leaves node-1, proxy.
  EXPECT_EQ(router->chain("proxy"), (std::vector<std::string>{"node-1", "proxy"}));
}

struct PutCase {
  std::string name;
  std::string target;
  std::string body;
  int status;
  std::string response;
};

void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }

class PutProxy : public ControllerTest, public ::testing::WithParamInterface<PutCase> {};

// Besides the answer, each case checks that the selector still stands on "auto", so a refused
// request must leave no partial change.
TEST_P(PutProxy, Refusals) {
  const auto& c = GetParam();
  auto r = call("PUT", c.target, {{"Authorization", "Bearer s3cret"}}, c.body).response;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.response);
  EXPECT_EQ(router->now(*router->find("proxy")), "auto");
}

// The cases also fix the order of checks. An unknown target gives 404, and GLOBAL counts as
// unknown here although /proxies lists it. A target that is not a selector is refused whatever
// name is sent. An object without a name fails like an unknown member, while an empty or non-JSON
// body is invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutProxy,
    ::testing::Values(
        PutCase{"NotASelector", "/proxies/node-1", R"({"name":"x"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
        PutCase{"UrlTestIsNotASelector", "/proxies/auto", R"({"name":"node-1"})", 400,
                "{\"message\":\"Must be a Selector\"}\n"},
        PutCase{"UnknownMember", "/proxies/proxy", R"({"name":"ghost"})", 400,
                "{\"message\":\"Selector update error: not found\"}\n"},
        PutCase{"NoName", "/proxies/proxy", "{}", 400, "{\"message\":\"Selector update error: not found\"}\n"},
        PutCase{"EmptyBody", "/proxies/proxy", "", 400, "{\"message\":\"Body invalid\"}\n"},
        PutCase{"NotJson", "/proxies/proxy", "name=node-1", 400, "{\"message\":\"Body invalid\"}\n"},
        PutCase{"GlobalIsNotAnOutbound", "/proxies/GLOBAL", R"({"name":"proxy"})", 404,
                "{\"message\":\"Resource not found\"}\n"},
        PutCase{"UnknownProxy", "/proxies/nope", R"({"name":"x"})", 404, "{\"message\":\"Resource not found\"}\n"}),
    [](const auto& info) { return info.param.name; });

// The path segment must be percent-decoded before the lookup: my%20group has to find the tag "my
// group". Choosing b, the second member, shows that the request really moved the selector.
TEST_F(ControllerTest, EscapedProxyName) {
  build(R"({"outbounds": [{"type": "selector", "tag": "my group", "outbounds": ["a", "b"]},
            {"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"}],
            "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}})");
  EXPECT_EQ(call("PUT", "/proxies/my%20group", {}, R"({"name":"b"})").response.status, 204);
  EXPECT_EQ(router->now(*router->find("my group")), "b");
}

// Relies on interrupt_exist_connections being true in kSample. The first connection has "proxy" in
// its chain and is closed when that selector moves; the second passes only through "direct" and
// must survive.
TEST_F(ControllerTest, SelectorChangeInterruptsItsConnections) {
  bool through_proxy_closed = false;
  bool direct_closed = false;
  tracker.open({}, {"node-1", "auto", "proxy"}, "final", [&] { through_proxy_closed = true; });
  tracker.open({}, {"direct"}, "ip_is_private => route(direct)", [&] { direct_closed = true; });
  call("PUT", "/proxies/proxy", {{"Authorization", "Bearer s3cret"}}, R"({"name":"node-1"})");
  EXPECT_TRUE(through_proxy_closed);
  EXPECT_FALSE(direct_closed);
}

TEST_F(ControllerTest, ModeChange) {
  // Sent in lower case on purpose: the mode is matched without regard to case and stored in its
  // listed spelling, "Global".
  auto r = call("PATCH", "/configs", {{"Authorization", "Bearer s3cret"}}, R"({"mode":"global"})").response;
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(router->mode(), "Global");
  ASSERT_FALSE(log_lines.empty());
  EXPECT_EQ(log_lines.back(), "INFO[0000] clash-api: updated mode: Global");
  EXPECT_EQ(state_changes, 1);

  // Unknown modes and the same mode again change nothing, and still get 204.
  EXPECT_EQ(call("PATCH", "/configs", {{"Authorization", "Bearer s3cret"}}, R"({"mode":"Turbo"})").response.status,
            204);
  EXPECT_EQ(call("PATCH", "/configs", {{"Authorization", "Bearer s3cret"}}, R"({"mode":"Global"})").response.status,
            204);
  EXPECT_EQ(router->mode(), "Global");
  // Still 1 after three accepted requests, because only the first one changed the mode.
  EXPECT_EQ(state_changes, 1);
  EXPECT_EQ(call("PATCH", "/configs", {{"Authorization", "Bearer s3cret"}}, "mode=rule").response.body,
            "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(call("PUT", "/configs", {{"Authorization", "Bearer s3cret"}}, "{}").response.status, 204);
}

TEST_F(ControllerTest, Connections) {
  ConnectionMetadata md;
  md.type = "mixed/mixed-in";
  bool closed = false;
  auto c = tracker.open(md, {"direct"}, "ip_is_private => route(direct)", [&] { closed = true; });
  // These 10 bytes are the only traffic in the test, so uploadTotal must be exactly 10.
  tracker.add_upload(*c, 10);
  auto snapshot = nlohmann::json::parse(call("GET", "/connections").response.body);
  EXPECT_EQ(snapshot["uploadTotal"], 10);
  EXPECT_EQ(snapshot["memory"], 4096);
  EXPECT_EQ(snapshot["connections"][0]["rule"], "ip_is_private => route(direct)");

  // An id that matches nothing still gets 204, and the open connection is left alone.
  EXPECT_EQ(call("DELETE", "/connections/not-an-id").response.status, 204);
  EXPECT_FALSE(closed);
  EXPECT_EQ(call("DELETE", "/connections/" + c->id).response.status, 204);
  EXPECT_TRUE(closed);
  // Reset so the next check proves that deleting without an id runs the callback again. The entry
  // is still tracked after the first DELETE, which only invoked its close callback.
  closed = false;
  EXPECT_EQ(call("DELETE", "/connections").response.status, 204);
  EXPECT_TRUE(closed);
}

// For a stream, handle returns a description of what to send instead of the data: the kind of
// stream, whether it goes over a WebSocket, and its interval or log level.
TEST_F(ControllerTest, StreamsAreHandedToTheTransport) {
  auto upgrade = kUpgrade;
  upgrade.emplace_back("Authorization", "Bearer s3cret");
  auto traffic = call("GET", "/traffic", upgrade);
  EXPECT_EQ(traffic.stream, Stream::Traffic);
  EXPECT_TRUE(traffic.websocket);
  // /memory is a stream even without an upgrade; only the websocket flag differs. /connections, in
  // contrast, needs the upgrade to become a stream.
  auto chunked = call("GET", "/memory");
  EXPECT_EQ(chunked.stream, Stream::Memory);
  EXPECT_FALSE(chunked.websocket);
  auto connections = call("GET", "/connections?interval=250", upgrade);
  EXPECT_EQ(connections.stream, Stream::Connections);
  EXPECT_EQ(connections.interval_ms, 250);
  // An interval that is not a number falls back to 1000 ms instead of being refused, whereas an
  // unknown log level gives 400.
  EXPECT_EQ(call("GET", "/connections?interval=abc", upgrade).interval_ms, 1000);
  // Without an upgrade, /connections is a snapshot.
  EXPECT_EQ(call("GET", "/connections").stream, Stream::None);
  EXPECT_EQ(call("GET", "/logs?level=bogus").response.status, 400);
  EXPECT_EQ(call("GET", "/logs?level=warning").log_level, Level::Warn);
}

// Uses plain TEST because these message builders are static and need no configuration. Each
// message ends with a newline.
TEST(ControllerMessages, StreamBodies) {
  EXPECT_EQ(Controller::traffic_message(12, 345), "{\"up\":12,\"down\":345}\n");
  EXPECT_EQ(Controller::memory_message(0), "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_EQ(Controller::log_message(Level::Warn, "a<b"), "{\"type\":\"warning\",\"payload\":\"a\\u003cb\"}\n");
}

}  // namespace
}  // namespace devcore
