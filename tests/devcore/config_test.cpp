// Which configurations the development core accepts, and the exact lines it
// prints for the ones it refuses. The first rows are the configuration the
// program writes; the others change one thing in it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "config.h"
#include "logging.h"

namespace devcore {
namespace {

// The file is read again on every call, so a case can change its copy without touching the next
// one. DEVCORE_TESTDATA has to be a string literal, as it is joined to the file name at compile
// time.
Json program_config() {
  std::ifstream in(DEVCORE_TESTDATA "/program_config.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// What one pass through the stages gave: accepted is true only when all three of them succeed, and
// lines holds what they reported, in order, for accepted configurations too, since those can still
// carry warnings.
struct Outcome {
  bool accepted = false;
  std::vector<std::string> lines;
};

// The stages `run` goes through before opening any socket.
Outcome run_stages(const std::vector<ConfigFile>& files, const std::map<std::string, std::string>& env) {
  // The map is captured by value, so the lookup owns its data. A variable that is not in the map
  // gives nullopt, which stays distinct from one set to an empty string.
  Getenv getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // One list goes through all the stages, so the notes of an earlier stage stand before the error
  // of a later one.
  std::vector<StdMessage> messages;
  auto config = decode_config(files, getenv, messages);
  Outcome out;
  // The && chain stops at the first stage that fails, and it also keeps *config from being read
  // when decoding gave nothing. The last argument of each call is the text that opens that stage's
  // errors, as in "FATAL[0000] create service: ...".
  out.accepted = config && create_service(*config, getenv, messages, "create service: ") &&
                 start_checks(*config, [](const std::string&) { return true; }, messages, "start service: ");
  // The fixed 0 gives the [0000] in the expected lines, so they do not depend on how long a run
  // takes.
  for (const auto& m : messages) out.lines.push_back(std_line(m.level, 0, m.text, false));
  return out;
}

// With this variable the legacy tun address field only brings a warning. Most rows use it so that
// the tun field does not end the run before the change under test is reached.
const std::map<std::string, std::string> kWithVariable = {{"ENABLE_DEPRECATED_TUN_ADDRESS_X", "true"}};
const std::map<std::string, std::string> kNoVariable = {};

const std::string kWarnSpecial =
    "WARN[0000] legacy special outbounds is deprecated in sing-box 1.11.0 and will be removed in sing-box 1.13.0, "
    "checkout documentation for migration: "
    "https://sing-box.sagernet.org/migration/#migrate-legacy-special-outbounds-to-rule-actions";
// The same note is printed at two levels: as WARN when the variable allows the field, and as
// ERROR, followed by kFatalTun, when it does not.
const std::string kTunNote =
    "legacy tun address fields is deprecated in sing-box 1.10.0 and will be removed in sing-box 1.12.0, checkout "
    "documentation for migration: https://sing-box.sagernet.org/migration/#tun-address-fields-are-merged";
const std::string kWarnTun = "WARN[0000] " + kTunNote;
const std::string kErrorTun = "ERROR[0000] " + kTunNote;
const std::string kFatalTun =
    "FATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_TUN_ADDRESS_X=true";

// One row of the table. The configuration comes either from text or from the program's
// configuration after change; the test then compares both the verdict and the full list of lines.
struct Case {
  std::string name;
  // May be null, which leaves the configuration as it is; the test checks for that before the
  // call, since calling an empty std::function throws.
  std::function<void(Json&)> change;  // applied to the program's configuration
  std::map<std::string, std::string> env;
  bool accepted;
  std::vector<std::string> lines;
  // An empty string means "not set", so a file with no content cannot be given as "". The
  // EmptyFile row uses blanks and a newline instead.
  std::string text;  // when set, used as the file instead of the program's configuration
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The name config.json has to match the one the test gives to run_stages, because the error
// repeats it.
std::string decode_fatal(const std::string& rest) { return "FATAL[0000] decode config at config.json: " + rest; }

// The expected lines also show how far a row got. An error in log, inbounds or experimental comes
// with no note, one in dns or route follows kWarnSpecial, and one raised while creating outbounds
// follows kWarnTun as well. A change to the order in which sections are read or built therefore
// shows up here even if the error text stays the same. The outbound indexes depend on the
// program's configuration, where an appended outbound becomes number 5.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"ProgramConfigWithVariable", nullptr, kWithVariable, true, {kWarnSpecial, kWarnTun}},
      {"ProgramConfigWithoutVariable", nullptr, kNoVariable, false, {kWarnSpecial, kErrorTun, kFatalTun}},
      {"VariableOne", nullptr, {{"ENABLE_DEPRECATED_TUN_ADDRESS_X", "1"}}, true, {kWarnSpecial, kWarnTun}},
      {"VariableYesIsNotTrue", nullptr, {{"ENABLE_DEPRECATED_TUN_ADDRESS_X", "yes"}}, false,
       {kWarnSpecial, kErrorTun, kFatalTun}},
      {"AddressInsteadOfLegacyField",
       [](Json& c) {
         // Both steps count: the old field alone brings the tun note. With only the merged field
         // left, the configuration passes without the variable and just the note on special
         // outbounds remains.
         c["inbounds"][0].erase("inet4_address");
         c["inbounds"][0]["address"] = {"172.19.0.1/28"};
       },
       kNoVariable, true, {kWarnSpecial}},
      {"UnknownTopLevelKey", [](Json& c) { c["outbound_providers"] = Json::array(); }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("outbound_providers: json: unknown field \"outbound_providers\"")}},
      // The error comes before the dns outbound is read, so no note either.
      {"UnknownOutboundKey", [](Json& c) { c["outbounds"][1]["filter"] = "x"; }, kWithVariable, false,
       {decode_fatal("outbounds[1].filter: json: unknown field \"filter\"")}},
      {"UnknownRealityKey", [](Json& c) { c["outbounds"][0]["tls"]["reality"]["short_ids"] = "ab"; }, kWithVariable,
       false, {decode_fatal("outbounds[0].tls.reality.short_ids: json: unknown field \"short_ids\"")}},
      {"UnknownRuleKey", [](Json& c) { c["route"]["rules"][2]["port_ranges"] = "1:2"; }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("route.rules[2].port_ranges: json: unknown field \"port_ranges\"")}},
      {"DnsServerInNewFormat", [](Json& c) { c["dns"]["servers"][0]["type"] = "https"; }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("dns.servers[0].type: json: unknown field \"type\"")}},
      {"BlockOutboundTakesNoOptions", [](Json& c) { c["outbounds"][3]["detour"] = "direct"; }, kWithVariable, false,
       {decode_fatal("outbounds[3].detour: json: unknown field \"detour\"")}},
      {"HijackDnsTakesNoOptions",
       [](Json& c) { c["route"]["rules"][0] = {{"port", 53}, {"action", "hijack-dns"}, {"outbound", "dns-out"}}; },
       kWithVariable, false, {kWarnSpecial, decode_fatal("route.rules[0].outbound: json: unknown field \"outbound\"")}},
      {"TunTakesNoListenFields", [](Json& c) { c["inbounds"][0]["listen_port"] = 1; }, kWithVariable, false,
       {decode_fatal("inbounds[0].listen_port: json: unknown field \"listen_port\"")}},
      {"PortAsText", [](Json& c) { c["inbounds"][1]["listen_port"] = "20122"; }, kWithVariable, false,
       {decode_fatal("inbounds[1].listen_port: json: cannot unmarshal string into Go value of type uint16")}},
      {"PortOutOfRange", [](Json& c) { c["inbounds"][1]["listen_port"] = 70000; }, kWithVariable, false,
       {decode_fatal("inbounds[1].listen_port: json: cannot unmarshal number 70000 into Go value of type uint16")}},
      {"BooleanAsText", [](Json& c) { c["log"]["timestamp"] = "yes"; }, kWithVariable, false,
       {decode_fatal("log.timestamp: json: cannot unmarshal string into Go value of type bool")}},
      {"DurationAsNumber", [](Json& c) { c["experimental"]["cache_file"]["rdrc_timeout"] = 7; }, kWithVariable, false,
       {decode_fatal("experimental.cache_file.rdrc_timeout: json: cannot unmarshal number into Go value of type "
                     "string")}},
      {"BadDuration", [](Json& c) { c["experimental"]["cache_file"]["rdrc_timeout"] = "7x"; }, kWithVariable, false,
       {decode_fatal("experimental.cache_file.rdrc_timeout: time: invalid duration \"7x\"")}},
      {"SelectorMembersNotAList",
       [](Json& c) { c["outbounds"].push_back({{"type", "selector"}, {"tag", "s"}, {"outbounds", "proxy"}}); },
       kWithVariable, false,
       {kWarnSpecial, decode_fatal("outbounds[5].outbounds: json: cannot unmarshal string into Go value of type "
                                   "[]string")}},
      {"BadPrefix", [](Json& c) { c["inbounds"][0]["inet4_address"] = "172.19.0.1"; }, kWithVariable, false,
       {decode_fatal("inbounds[0].inet4_address: netip.ParsePrefix(\"172.19.0.1\"): no '/'")}},
      {"UnknownDomainStrategy", [](Json& c) { c["dns"]["strategy"] = "ipv5_only"; }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("dns.strategy: unknown domain strategy: ipv5_only")}},
      {"UnknownOutboundType", [](Json& c) { c["outbounds"][1]["type"] = "foo"; }, kWithVariable, false,
       {decode_fatal("outbounds[1]: unknown outbound type: foo")}},
      {"MissingOutboundType", [](Json& c) { c["outbounds"][1].erase("type"); }, kWithVariable, false,
       {decode_fatal("outbounds[1]: missing outbound type")}},
      {"UnknownInboundType", [](Json& c) { c["inbounds"][1]["type"] = "bar"; }, kWithVariable, false,
       {decode_fatal("inbounds[1]: unknown inbound type: bar")}},
      {"UnknownRuleAction", [](Json& c) { c["route"]["rules"][0]["action"] = "foo"; }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("route.rules[0]: unknown rule action: foo")}},
      {"UnknownDnsRuleAction", [](Json& c) { c["dns"]["rules"][0]["action"] = "predefined"; }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("dns.rules[0]: unknown DNS rule action: predefined")}},
      {"DuplicateOutboundTag", [](Json& c) { c["outbounds"][2]["tag"] = "direct"; }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("duplicate outbound/endpoint tag: direct")}},
      {"DuplicateInboundTag", [](Json& c) { c["inbounds"][1]["tag"] = "tun-in"; }, kWithVariable, false,
       {kWarnSpecial, decode_fatal("duplicate inbound tag: tun-in")}},
      {"DnsDomainWithoutResolver", [](Json& c) { c["dns"]["servers"][0].erase("address_resolver"); }, kWithVariable,
       false,
       {kWarnSpecial, "FATAL[0000] create service: initialize router: parse dns server[dns-remote]: missing "
                      "address_resolver"}},
      {"DnsAddressWithoutResolver", [](Json& c) { c["dns"]["servers"][2]["address"] = "1.1.1.1"; }, kWithVariable,
       true, {kWarnSpecial, kWarnTun}},
      {"DnsResolverNotFound", [](Json& c) { c["dns"]["servers"][0]["address_resolver"] = "nowhere"; }, kWithVariable,
       false,
       {kWarnSpecial, "FATAL[0000] create service: initialize router: parse dns server[dns-remote]: address "
                      "resolver not found: nowhere"}},
      {"RealityWithoutUtls", [](Json& c) { c["outbounds"][0]["tls"]["utls"]["enabled"] = false; }, kWithVariable,
       false,
       {kWarnSpecial, kWarnTun,
        "FATAL[0000] create service: initialize outbound[0]: uTLS is required by reality client"}},
      {"RealityKeyTooShort", [](Json& c) { c["outbounds"][0]["tls"]["reality"]["public_key"] = "AAAA"; },
       kWithVariable, false,
       {kWarnSpecial, kWarnTun, "FATAL[0000] create service: initialize outbound[0]: invalid public_key"}},
      {"UnsupportedFlow", [](Json& c) { c["outbounds"][0]["flow"] = "xyz"; }, kWithVariable, false,
       {kWarnSpecial, kWarnTun, "FATAL[0000] create service: initialize outbound[0]: unsupported flow: xyz"}},
      {"FinalNamesNoOutbound", [](Json& c) { c["route"]["final"] = "nowhere"; }, kWithVariable, false,
       {kWarnSpecial, kWarnTun, "FATAL[0000] start service: default outbound not found: nowhere"}},
      // A legacy rule naming a missing outbound only fails per connection.
      {"RuleNamesMissingOutbound", [](Json& c) { c["route"]["rules"][1]["outbound"] = "nowhere"; }, kWithVariable,
       true, {kWarnSpecial, kWarnTun}},
      {"RouteRuleWithoutOutbound", [](Json& c) { c["route"]["rules"][0].erase("outbound"); }, kWithVariable, false,
       {kWarnSpecial, "FATAL[0000] create service: initialize router: parse rule[0]: missing outbound field"}},
      {"BadLogLevel", [](Json& c) { c["log"]["level"] = "verbose"; }, kWithVariable, false,
       {kWarnSpecial,
        "FATAL[0000] create service: create log factory: parse log level: unknown log level: verbose"}},
      {"FakeIpServerWithoutFakeIp",
       [](Json& c) { c["dns"]["servers"].push_back({{"tag", "fakeip"}, {"address", "fakeip"}}); }, kWithVariable,
       false, {kWarnSpecial, kWarnTun, "FATAL[0000] start service: initialize DNS server[4]: fakeip not enabled"}},
      {"FakeIpServerWithFakeIp",
       [](Json& c) {
         // The same server as in the row before, where it is refused as server 4, the place an
         // appended entry takes after the four already there.
         c["dns"]["servers"].push_back({{"tag", "fakeip"}, {"address", "fakeip"}});
         // This switch is the only difference from that refused row, so it is what makes the
         // server acceptable.
         c["dns"]["fakeip"]["enabled"] = true;
       },
       kWithVariable, true, {kWarnSpecial, kWarnTun}},
      {"SpecialOutboundNotedOnce", [](Json& c) { c["outbounds"].push_back({{"type", "dns"}, {"tag", "dns-2"}}); },
       kWithVariable, true, {kWarnSpecial, kWarnTun}},
      {"TunGso", [](Json& c) { c["inbounds"][0]["gso"] = true; }, kWithVariable, false,
       {kWarnSpecial, kWarnTun,
        "ERROR[0000] GSO option in tun is deprecated in sing-box 1.11.0 and will be removed in sing-box 1.12.0, "
        "checkout documentation for migration: https://sing-box.sagernet.org/migration/#gso-option-in-tun",
        "FATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_TUN_GSO=true"}},
      {"LegacyClashApiCache", [](Json& c) { c["experimental"]["clash_api"]["store_selected"] = true; },
       kWithVariable, false,
       {kWarnSpecial, kWarnTun,
        "FATAL[0000] create service: create clash-server: cache_file and related fields in Clash API is deprecated "
        "in sing-box 1.8.0, use experimental.cache_file instead."}},
      {"SelectorWithoutMembers",
       [](Json& c) {
         // An empty list is still a list, so decoding accepts it and the refusal comes when the
         // service is created. A plain string in its place fails earlier, while decoding, as
         // SelectorMembersNotAList shows.
         c["outbounds"].push_back({{"type", "selector"}, {"tag", "s"}, {"outbounds", Json::array()}});
       },
       kWithVariable, false, {kWarnSpecial, kWarnTun, "FATAL[0000] create service: initialize outbound[5]: missing tags"}},
      {"SelectorMemberNotFound",
       [](Json& c) {
         // Members are counted from 0: "proxy" is found as 0, so the message names "ghost" as 1.
         // The lookup belongs to the start stage, which is why the error opens with "start
         // service".
         c["outbounds"].push_back({{"type", "selector"}, {"tag", "s"}, {"outbounds", Json::array({"proxy", "ghost"})}});
       },
       kWithVariable, false,
       {kWarnSpecial, kWarnTun, "FATAL[0000] start service: start outbound/selector[s]: outbound 1 not found: ghost"}},
      {"RulesWithActions",
       [](Json& c) {
         // Replaces the whole rule list to mix rules with an action and one with only an outbound.
         // In these brace lists a list made up of pairs that begin with a string becomes an
         // object, and other lists become arrays. The extra braces around {"port", 22} thus make
         // it an object of its own inside the array of the logical rule; without them the two
         // conditions would merge into one object.
         c["route"]["rules"] = {{{"action", "sniff"}},
                                {{"protocol", "dns"}, {"action", "hijack-dns"}},
                                {{"ip_is_private", true}, {"outbound", "direct"}},
                                {{"clash_mode", "Direct"}, {"action", "route"}, {"outbound", "direct"}},
                                {{"domain_suffix", Json::array({"example.com"})}, {"action", "reject"}, {"method", "drop"}},
                                {{"type", "logical"},
                                 {"mode", "or"},
                                 {"rules", {{{"port", 22}}, {{"port_range", "1000:2000"}}}},
                                 {"action", "route"},
                                 {"outbound", "bypass"}}};
       },
       kWithVariable, true, {kWarnSpecial, kWarnTun}},
      {"RuleSetReferenceMissing",
       [](Json& c) { c["route"]["rules"][0] = {{"rule_set", "geosite-ads"}, {"outbound", "block"}}; }, kWithVariable,
       false, {kWarnSpecial, kWarnTun, "FATAL[0000] start service: initialize rule[0]: rule-set not found: geosite-ads"}},
      {"SyntaxError", nullptr, kWithVariable, false,
       {decode_fatal("invalid character '}' looking for beginning of object key string: row 3, column 1")},
       "{\n  \"log\": {},\n}\n"},
      {"CommentsAndSchema", nullptr, kNoVariable, true, {},
       "// written by hand\n{ # settings\n  \"$schema\": \"https://example.com/schema.json\",\n"
       "  \"log\": {\"level\": \"info\"} /* quiet */\n}\n"},
      {"TrailingTextIgnored", nullptr, kNoVariable, true, {}, "{\"log\": {}} trailing"},
      {"EmptyFile", nullptr, kNoVariable, false, {decode_fatal("EOF")}, "  \n"},
      {"TruncatedFile", nullptr, kNoVariable, false, {decode_fatal("unexpected EOF")}, "{\"log\": {"},
      {"TopLevelArray", nullptr, kNoVariable, false,
       {decode_fatal("json: cannot unmarshal array into Go value of type option._Options")}, "[]"},
  };
  // A reference is enough, as the static table lives until the program ends.
  return table;
}

// Adds no state of its own; it only gives the suite its name and parameter type.
class ConfigTable : public ::testing::TestWithParam<Case> {};

// Runs one row. Both checks are EXPECT, so a wrong verdict still shows the lines that go with it.
TEST_P(ConfigTable, AcceptsOrRefusesWithSingBoxLines) {
  const Case& c = GetParam();
  std::string text = c.text;
  // Rows with their own text skip the JSON library, which could not write out broken syntax,
  // comments or trailing text. The others are changed as a JSON value and then written out as the
  // file to decode.
  if (text.empty()) {
    Json config = program_config();
    if (c.change) c.change(config);
    text = config.dump(2);
  }
  Outcome out = run_stages({{"config.json", text}}, c.env);
  EXPECT_EQ(out.accepted, c.accepted);
  // Equality of the whole vectors: a missing, additional or reordered line fails the row, even
  // when the verdict is right.
  EXPECT_EQ(out.lines, c.lines);
}

// The row name becomes part of the test name, so it has to be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Configurations, ConfigTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Calls the first two stages directly, without start_checks. The fault is the one from the
// RealityWithoutUtls row, where the same message follows "create service: "; with an empty prefix
// it has to stand alone.
TEST(ConfigCheck, CheckStagePrintsNoServicePrefixAndSkipsStartChecks) {
  Json config = program_config();
  config["outbounds"][0]["tls"]["utls"]["enabled"] = false;
  // Answers "true" for whatever name is asked, so no deprecated field can end the run before the
  // outbound is reached.
  Getenv getenv = [](const std::string&) { return std::optional<std::string>("true"); };
  std::vector<StdMessage> messages;
  auto decoded = decode_config({{"config.json", config.dump()}}, getenv, messages);
  ASSERT_TRUE(decoded);
  // Drops the notes from decoding, so that what is checked below can only come from
  // create_service.
  messages.clear();
  EXPECT_FALSE(create_service(*decoded, getenv, messages, ""));
  // back() on an empty vector is undefined, so the test has to stop here if nothing was reported.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, "initialize outbound[0]: uTLS is required by reality client");
}

// Both files carry an outbounds list. The result has two entries in file order, "a" then "b", so
// the second list is added to the first and does not replace it, while route comes from the second
// file alone.
TEST(ConfigMerge, FilesAreMergedWithListsAppended) {
  std::vector<ConfigFile> files = {
      {"a.json", R"({"outbounds": [{"type": "direct", "tag": "a"}]})"},
      {"b.json", R"({"outbounds": [{"type": "direct", "tag": "b"}], "route": {"final": "b"}})"},
  };
  std::vector<StdMessage> messages;
  auto config = decode_config(files, [](const std::string&) { return std::nullopt; }, messages);
  ASSERT_TRUE(config);
  // Has to be an assertion, because the next line reads index 1.
  ASSERT_EQ(config->outbounds.size(), 2u);
  EXPECT_EQ(config->outbounds[1].tag, "b");
  EXPECT_EQ(config->route.final_outbound, "b");
}

// The first file is valid and empty, so the error has to carry the name of the second one. The
// count of one shows that a failed decode reports the fault once and adds no notes here.
TEST(ConfigMerge, ErrorNamesTheFileItCameFrom) {
  std::vector<ConfigFile> files = {{"a.json", "{}"}, {"b.json", R"({"logs": {}})"}};
  std::vector<StdMessage> messages;
  EXPECT_FALSE(decode_config(files, [](const std::string&) { return std::nullopt; }, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "decode config at b.json: logs: json: unknown field \"logs\"");
}

// Results are in nanoseconds. "7d" is 7 * 86400 = 604800 seconds, and "1h30m" is 3600 + 1800 =
// 5400 seconds, so units add up. The LL suffix keeps the products in 64 bits; they would not fit
// in 32.
TEST(ConfigDurations, GoDurationsWithDays) {
  EXPECT_EQ(parse_duration_ns("7d"), 7LL * 86400 * 1000000000);
  EXPECT_EQ(parse_duration_ns("1h30m"), 5400LL * 1000000000);
  EXPECT_EQ(parse_duration_ns("1.5s"), 1500000000LL);
  EXPECT_EQ(parse_duration_ns("300ms"), 300000000LL);
  // Zero is the one number accepted here without a unit, and it is a real result, distinct from
  // the empty one that marks a refusal.
  EXPECT_EQ(parse_duration_ns("0"), 0);
  // Refused for want of a unit, where "0" passes. The empty text and the blank between number and
  // unit below are refused as well.
  EXPECT_FALSE(parse_duration_ns("3"));
  EXPECT_FALSE(parse_duration_ns(""));
  EXPECT_FALSE(parse_duration_ns("5 m"));
}

}  // namespace
}  // namespace devcore
