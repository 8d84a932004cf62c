// The key tables of the decoder against the published schema of the 1.11
// configuration. Where the schema and sing-box's own source disagree, the
// core follows the source; those keys are listed here with the reason.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config.h"

namespace devcore {
namespace {

using nlohmann::json;

class SchemaKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(DEVCORE_SCHEMA);
    if (!in) GTEST_SKIP() << "schema not found at " << DEVCORE_SCHEMA;
    std::stringstream text;
    text << in.rdbuf();
    schema = json::parse(text.str());
  }

  const json& resolve(const json& v) const {
    const json* at = &v;
    while (at->contains("$ref")) {
      std::string ref = (*at)["$ref"];
      at = &schema["$defs"][ref.substr(ref.rfind('/') + 1)];
    }
    return *at;
  }

  std::set<std::string> keys(const json& object) const {
    std::set<std::string> out;
    for (const auto& [k, v] : resolve(object)["properties"].items()) out.insert(k);
    return out;
  }

  std::set<std::string> def(const std::string& name) const { return keys(schema["$defs"][name]); }

  // The variant of a oneOf/anyOf list whose `field` is the constant `value`.
  std::set<std::string> variant(const json& list, const std::string& field, const std::string& value) const {
    for (const auto& v : list) {
      const json& r = resolve(v);
      if (r.contains("properties") && r["properties"].contains(field) &&
          resolve(r["properties"][field]).value("const", "") == value) {
        return keys(r);
      }
    }
    ADD_FAILURE() << "no variant with " << field << " = " << value;
    return {};
  }

  void expect_same(const std::string& kind, const std::set<std::string>& from_schema,
                   const std::set<std::string>& only_core = {}, const std::set<std::string>& only_schema = {}) {
    auto core = accepted_keys(kind);
    std::set<std::string> mine(core.begin(), core.end());
    ASSERT_FALSE(mine.empty()) << kind;
    for (const auto& k : mine) {
      if (!from_schema.count(k) && !only_core.count(k)) ADD_FAILURE() << kind << ": " << k << " is not in the schema";
    }
    for (const auto& k : from_schema) {
      if (!mine.count(k) && !only_schema.count(k)) ADD_FAILURE() << kind << ": " << k << " from the schema is refused";
    }
  }

  json schema;
};

TEST_F(SchemaKeys, TopLevelAndPlainSections) {
  expect_same("options", keys(schema));
  expect_same("log", def("LogOptions"));
  expect_same("dns", def("DNSOptions"));
  expect_same("dns/fakeip", def("DNSFakeIPOptions"));
  // address_fallback_delay is a field of the 1.11 server options.
  expect_same("dns/server", keys(resolve(resolve(schema["$defs"]["DNSOptions"])["properties"]["servers"])["items"]),
              {"address_fallback_delay"});
  expect_same("ntp", def("NTPOptions"));
  expect_same("route", def("RouteOptions"));
  // experimental.debug exists in 1.11; the schema leaves it out.
  expect_same("experimental", def("ExperimentalOptions"), {"debug"});
  // The removed cache fields of the Clash API are still read, to refuse them.
  expect_same("experimental/clash_api", def("ClashAPIOptions"),
              {"cache_file", "cache_id", "store_mode", "store_selected", "store_fakeip"});
  expect_same("experimental/cache_file", def("CacheFileOptions"));
}

TEST_F(SchemaKeys, Inbounds) {
  const std::set<std::string> proxy_protocol = {"proxy_protocol", "proxy_protocol_accept_no_header"};
  // The TUN options embed only the legacy inbound fields, not the listen
  // fields the documentation lists.
  expect_same("inbound/tun", def("TunInboundOptions"), {},
              {"listen", "listen_port", "tcp_keep_alive", "tcp_keep_alive_interval", "tcp_fast_open",
               "tcp_multi_path", "udp_fragment"});
  // The mixed inbound shares the HTTP inbound's options, TLS included.
  auto mixed_only = proxy_protocol;
  mixed_only.insert("tls");
  expect_same("inbound/mixed", def("MixedInboundOptions"), mixed_only);
  expect_same("inbound/http", def("HTTPInboundOptions"), proxy_protocol);
  expect_same("inbound/socks", def("SocksInboundOptions"), proxy_protocol);
}

TEST_F(SchemaKeys, Outbounds) {
  expect_same("outbound/vless", def("VLESSOutboundOptions"));
  expect_same("outbound/direct", def("DirectOutboundOptions"));
  expect_same("outbound/block", def("BlockOutboundOptions"));
  expect_same("outbound/dns", def("DNSOutboundOptions"));
  expect_same("outbound/selector", def("SelectorOutbound"));
  expect_same("outbound/urltest", def("URLTestOutbound"));
  expect_same("outbound/tls", def("OutboundTLSOptions"));
  expect_same("outbound/tls/utls", def("OutboundUTLSOptions"));
  expect_same("outbound/tls/reality", def("OutboundRealityOptions"));
  expect_same("outbound/multiplex", def("OutboundMultiplexOptions"));
}

TEST_F(SchemaKeys, RulesByAction) {
  const json& route_rules = resolve(resolve(schema["$defs"]["RouteRule"])["anyOf"][0])["anyOf"];
  for (const char* action : {"route", "route-options", "reject", "hijack-dns", "sniff", "resolve"}) {
    expect_same(std::string("route/rule/") + action, variant(route_rules, "action", action));
  }
  const json& dns_rules = resolve(resolve(schema["$defs"]["DNSRule"])["anyOf"][0])["anyOf"];
  for (const char* action : {"route", "route-options", "reject"}) {
    expect_same(std::string("dns/rule/") + action, variant(dns_rules, "action", action));
  }
  const json& rule_sets = resolve(schema["$defs"]["RuleSet"])["anyOf"];
  for (const char* type : {"inline", "local", "remote"}) {
    expect_same(std::string("route/rule_set/") + type, variant(rule_sets, "type", type));
  }
}

}  // namespace
}  // namespace devcore
