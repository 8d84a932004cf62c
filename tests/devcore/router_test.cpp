// Route decisions: rule items, their groups, logical rules, the clash mode
// and the chain through groups.
#include <gtest/gtest.h>

#include "config.h"
#include "router.h"

namespace devcore {
namespace {

// Decodes JSON text with the decoder, builds a Router from the result and checks which outbound,
// chain and rule text each connection gets. The Routes suite sends one connection per case through
// the shared kRoutes rules; the other tests use small configurations or change the router's mode
// and selections. Those changes live in the Router object, so each test builds its own. When
// decoding fails, the helper here records a test failure and returns an empty Config, so the
// caller still gets a value to work with.
Config decode(const std::string& text) {
  std::vector<StdMessage> messages;
  auto config = decode_config({{"config.json", text}}, [](const std::string&) { return std::nullopt; }, messages);
  EXPECT_TRUE(config) << (messages.empty() ? "" : messages.back().text);
  return config ? *config : Config{};
}

// The sniff rule has no conditions and must not end the search, since the cases below reach rules
// after it. The last rule is inverted and catches every inbound other than mixed-in, so a case
// meant to end at final has to use that tag. No case supplies a process name, so the curl rule
// must stay unmatched.
const char* kRoutes = R"({
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "node-1"], "default": "auto"},
    {"type": "urltest", "tag": "auto", "outbounds": ["node-1"]},
    {"type": "vless", "tag": "node-1", "server": "example.net", "server_port": 443, "uuid": "x"},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"},
    {"type": "dns", "tag": "dns-out"}
  ],
  "route": {
    "rules": [
      {"port": 53, "outbound": "dns-out"},
      {"action": "sniff"},
      {"domain_suffix": "ads.example", "action": "reject"},
      {"domain_suffix": "example.com", "domain": "exact.org", "outbound": "direct"},
      {"ip_cidr": ["203.0.113.0/24"], "port_range": "8000:8100", "outbound": "block"},
      {"clash_mode": "Direct", "outbound": "direct"},
      {"type": "logical", "mode": "and", "rules": [{"port": 22}, {"source_ip_cidr": "10.0.0.0/8"}], "outbound": "direct"},
      {"process_name": "curl", "outbound": "direct"},
      {"inbound": "mixed-in", "invert": true, "outbound": "block"}
    ],
    "final": "proxy"
  }
})";

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// or underscores. The rule text is compared in full.
struct RouteCase {
  std::string name;
  std::string inbound;
  std::string source;
  std::string host;
  std::uint16_t port;
  Decision::Kind kind;
  std::vector<std::string> chains;
  std::string rule;
};

// Makes gtest print the case name on failure instead of a dump of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, Decide) {
  const auto& c = GetParam();
  Router router(decode(kRoutes));
  ConnectionInfo info;
  info.inbound_type = "mixed";
  info.inbound_tag = c.inbound;
  info.source_ip = c.source;
  info.source_port = 50000;
  info.destination_host = c.host;
  info.destination_port = c.port;
  Decision d = router.route(info);
  EXPECT_EQ(d.kind, c.kind);
  EXPECT_EQ(d.rule, c.rule);
  // Chains are not compared for rejected connections, so those cases leave them empty.
  if (c.kind != Decision::Kind::Reject) EXPECT_EQ(d.chains, c.chains);
}

using K = Decision::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(
        RouteCase{"Port53", "mixed-in", "127.0.0.1", "1.2.3.4", 53, K::Dial, {"dns-out"}, "port=53 => route(dns-out)"},
        RouteCase{"RejectAction", "mixed-in", "127.0.0.1", "x.ads.example", 443, K::Reject, {},
                  "domain_suffix=ads.example => reject"},
        RouteCase{"SuffixMatches", "mixed-in", "127.0.0.1", "www.Example.com", 443, K::Dial, {"direct"},
                  "domain_suffix=example.com domain=exact.org => route(direct)"},
        RouteCase{"DomainItemsAreAlternatives", "mixed-in", "127.0.0.1", "exact.org", 80, K::Dial, {"direct"},
                  "domain_suffix=example.com domain=exact.org => route(direct)"},
        RouteCase{"SuffixNeedsALabelBoundary", "mixed-in", "127.0.0.1", "notexample.com", 443, K::Dial,
                  {"node-1", "auto", "proxy"}, "final"},
        RouteCase{"AddressAndPortBothMatch", "mixed-in", "127.0.0.1", "203.0.113.5", 8050, K::Reject, {},
                  "ip_cidr=203.0.113.0/24 port_range=8000:8100 => route(block)"},
        RouteCase{"AddressWithoutPortFallsThrough", "mixed-in", "127.0.0.1", "203.0.113.5", 9000, K::Dial,
                  {"node-1", "auto", "proxy"}, "final"},
        RouteCase{"Logical", "mixed-in", "10.1.2.3", "1.1.1.1", 22, K::Dial, {"direct"},
                  "(port=22) && (source_ip_cidr=10.0.0.0/8) => route(direct)"},
        RouteCase{"LogicalNeedsAll", "mixed-in", "127.0.0.1", "1.1.1.1", 22, K::Dial, {"node-1", "auto", "proxy"},
                  "final"},
        RouteCase{"Inverted", "socks-in", "127.0.0.1", "8.8.8.8", 443, K::Reject, {},
                  "!(inbound=mixed-in) => route(block)"}),
    [](const auto& info) { return info.param.name; });

TEST(Router, ClashModeRoutes) {
  Router router(decode(kRoutes));
  ConnectionInfo info{"mixed", "mixed-in", "tcp", "127.0.0.1", 1, "8.8.8.8", 443, ""};
  // The clash_mode rule does not match until the mode is changed.
  EXPECT_EQ(router.route(info).rule, "final");
  // set_mode returns the new mode only when it changes something; the same or an unknown name
  // gives nullopt.
  EXPECT_EQ(router.set_mode("direct"), "Direct");  // stored in its listed spelling
  Decision d = router.route(info);
  EXPECT_EQ(d.rule, "clash_mode=Direct => route(direct)");
  EXPECT_EQ(d.chains, std::vector<std::string>{"direct"});
  EXPECT_EQ(router.set_mode("Direct"), std::nullopt);   // unchanged
  EXPECT_EQ(router.set_mode("Turbo"), std::nullopt);    // unknown: ignored
  EXPECT_EQ(router.mode(), "Direct");
}

TEST(Router, SelectorChoiceChangesTheChain) {
  Router router(decode(kRoutes));
  // proxy defaults to auto, and auto leads to its only member, so the chain reads from node-1
  // outward.
  EXPECT_EQ(router.chain("proxy"), (std::vector<std::string>{"node-1", "auto", "proxy"}));
  EXPECT_TRUE(router.select("proxy", "node-1"));
  EXPECT_EQ(router.chain("proxy"), (std::vector<std::string>{"node-1", "proxy"}));
  EXPECT_FALSE(router.select("proxy", "ghost"));
  // node-1 is a member of auto, so it is the group's type that makes this fail.
  EXPECT_FALSE(router.select("auto", "node-1"));  // not a selector
  // The refused ghost choice has left the earlier selection in place.
  EXPECT_EQ(router.now(*router.find("proxy")), "node-1");
  // Although now is empty, chain above still resolved auto to node-1.
  EXPECT_EQ(router.now(*router.find("auto")), "");  // no URL test has run

  Router restored(decode(kRoutes));
  // The second router starts with the default auto, so node-1 can only come from the restored
  // state.
  restored.restore(router.state());
  EXPECT_EQ(restored.now(*restored.find("proxy")), "node-1");
}

TEST(Router, DefaultOutboundIsFinalElseTheFirst) {
  Router with_final(decode(kRoutes));
  EXPECT_EQ(with_final.default_outbound(), "proxy");
  Router first(decode(R"({"outbounds": [{"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"}]})"));
  EXPECT_EQ(first.default_outbound(), "a");
  // With no outbounds configured the router still dials, through an implicit one named direct.
  Router none(decode("{}"));
  ConnectionInfo info{"mixed", "m", "tcp", "127.0.0.1", 1, "127.0.0.1", 80, ""};
  Decision d = none.route(info);
  EXPECT_EQ(d.kind, Decision::Kind::Dial);
  EXPECT_EQ(d.chains, std::vector<std::string>{"direct"});
}

TEST(Router, MissingOutboundIsReportedPerConnection) {
  // An outbound that is missing from the list passes decoding and shows up only when a connection
  // matches the rule. The decision keeps the missing tag.
  Router router(decode(R"({"outbounds": [{"type": "direct", "tag": "direct"}],
                           "route": {"rules": [{"port": 53, "outbound": "dns-out"}]}})"));
  ConnectionInfo info{"mixed", "m", "tcp", "127.0.0.1", 1, "1.1.1.1", 53, ""};
  Decision d = router.route(info);
  EXPECT_EQ(d.kind, Decision::Kind::NotFound);
  EXPECT_EQ(d.outbound, "dns-out");
}

TEST(Router, DefaultModeFromConfigAndExtraModes) {
  Router router(decode(R"({"experimental": {"clash_api": {"default_mode": "global"}},
                           "route": {"rules": [{"clash_mode": "Gaming", "outbound": "x"}]}})"));
  EXPECT_EQ(router.mode(), "Global");
  // Gaming comes from the rule and is appended after the three built-in modes. Its outbound x is
  // never looked up here.
  EXPECT_EQ(router.mode_list(), (std::vector<std::string>{"Rule", "Global", "Direct", "Gaming"}));
}

TEST(Addresses, PrivateAndCidr) {
  // Besides the private ranges this covers loopback, link-local, multicast, the unspecified
  // address and an IPv4 address mapped into IPv6.
  for (const char* a : {"127.0.0.1", "10.2.3.4", "172.16.0.1", "192.168.1.1", "169.254.1.1", "224.0.0.1", "::1",
                        "fe80::1", "fd00::1", "::ffff:192.168.0.1", "0.0.0.0"}) {
    EXPECT_TRUE(is_private_address(a)) << a;
  }
  for (const char* a : {"8.8.8.8", "172.32.0.1", "2001:4860::8888", "example.com"}) {
    EXPECT_FALSE(is_private_address(a)) << a;
  }
  // A /3 compares the top three bits: 224 and 255 both begin with 111, while 192 begins with 110.
  EXPECT_TRUE(in_cidr("224.1.2.3", "224.0.0.0/3"));
  EXPECT_TRUE(in_cidr("255.255.255.255", "224.0.0.0/3"));
  EXPECT_FALSE(in_cidr("192.0.0.1", "224.0.0.0/3"));
  EXPECT_TRUE(in_cidr("ff02::1", "ff00::/8"));
  // Address families never match each other, even though ff also begins with 111.
  EXPECT_FALSE(in_cidr("ff02::1", "224.0.0.0/3"));
  // A prefix without a slash stands for that single address.
  EXPECT_TRUE(in_cidr("10.0.0.1", "10.0.0.1"));
}

}  // namespace
}  // namespace devcore
