// The configuration as sing-box 1.11 reads it: strict decoding with the
// error texts and JSON paths that sing-box prints, the deprecation notes, and
// the checks that `box.New` and the start of the box make before any socket
// is opened. Pure logic: no I/O besides the environment lookups passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging.h"

namespace devcore {

using Json = nlohmann::ordered_json;

struct User {
  std::string username;
  std::string password;
};

struct Inbound {
  std::string type;
  std::string tag;
  std::optional<std::string> listen;
  std::uint16_t listen_port = 0;
  std::vector<User> users;
  bool sniff = false;
  std::string stack;           // tun
  std::string interface_name;  // tun
};

struct Outbound {
  std::string type;
  std::string tag;
  bool udp = true;                   // network list includes udp
  std::vector<std::string> members;  // selector, urltest
  std::string default_member;        // selector
  bool interrupt_exist_connections = false;
  std::string server;  // vless
  std::uint16_t server_port = 0;
};

// One route rule. Match items stay as written; `description` is the text
// sing-box shows for the rule ("port=53", "ip_cidr=[224.0.0.0/3 ff00::/8]").
struct Rule {
  bool logical = false;
  std::string mode;         // logical: and|or
  std::vector<Rule> rules;  // logical
  bool invert = false;
  Json items = Json::object();
  std::string action = "route";
  std::string outbound;  // route
  std::string description;
  std::string action_description;  // "route(proxy)", "reject", ...
};

struct RuleSet {
  std::string type;
  std::string tag;
  std::string path;
  std::string url;
};

struct Route {
  std::vector<Rule> rules;
  std::vector<RuleSet> rule_sets;
  std::string final_outbound;
  bool auto_detect_interface = false;
  std::string default_interface;
  bool find_process = false;
};

struct DnsServer {
  std::string tag;
  std::string address;
  std::string address_resolver;
  std::string detour;
};

struct Dns {
  std::vector<DnsServer> servers;
  std::string final_server;
  bool fakeip_enabled = false;
};

struct ClashApi {
  std::string external_controller;
  std::string external_ui;
  std::string secret;
  std::string default_mode;
  std::vector<std::string> allow_origin;
  bool allow_private_network = false;
};

struct CacheFile {
  bool enabled = false;
  std::string path = "cache.db";
  std::string cache_id;
};

struct LogOptions {
  bool disabled = false;
  std::string level;  // checked when the service is created
  std::string output;
  bool timestamp = false;
};

struct Config {
  LogOptions log;
  std::optional<ClashApi> clash_api;
  CacheFile cache_file;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  Route route;
  Dns dns;
  Json raw;  // the decoded document
};

// A line of the std logger: deprecation notes and fatal errors.
struct StdMessage {
  Level level;
  std::string text;
};

struct ConfigFile {
  std::string path;  // as given on the command line
  std::string content;
};

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Go's strconv.ParseBool, which sing-box uses for ENABLE_DEPRECATED_*.
bool env_true(const std::optional<std::string>& value);

// Stage 1, reading: syntax, unknown keys, types, unknown types and actions,
// duplicate tags. Several files are merged first, as `-c a -c b` does.
// On failure the last message is the FATAL one and nullopt is returned.
std::optional<Config> decode_config(const std::vector<ConfigFile>& files, const Getenv& getenv,
                                    std::vector<StdMessage>& messages);

// Stage 2, what `box.New` refuses: log level, DNS servers, legacy TUN
// fields, outbound settings. `prefix` is "create service: " under `run`
// and empty under `check`.
bool create_service(const Config& config, const Getenv& getenv, std::vector<StdMessage>& messages,
                    std::string_view prefix);

// Stage 3, what the start refuses before any listener is opened: the
// default outbound, group members, fake-IP servers, rule-set references.
// `file_exists` answers for local rule-set paths.
bool start_checks(const Config& config, const std::function<bool(const std::string&)>& file_exists,
                  std::vector<StdMessage>& messages, std::string_view prefix);

// The keys accepted by one kind of object ("log", "inbound/tun",
// "outbound/vless", "route/rule/route", "dns/server", ...), for checking the
// tables against the published schema.
std::vector<std::string> accepted_keys(std::string_view kind);
std::vector<std::string> object_kinds();

// Go's time.ParseDuration plus the "d" unit sing-box adds; nullopt on error.
std::optional<std::int64_t> parse_duration_ns(std::string_view text);

}  // namespace devcore
