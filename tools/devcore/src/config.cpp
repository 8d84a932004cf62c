/*
 * Checks sing-box configuration files and reads them into a Config, reporting failures as messages
 * worded like the Go program's. Tables of Field and Shape drive a recursive check that throws
 * DecodeError at the first mismatch; decode_config catches it and adds a Fatal message. Once a
 * document has passed, read_config copies out values without checking types again, so the check
 * must come first. create_service and start_checks then test what the tables cannot express, such
 * as references between tags, and stop at the first fatal finding. accepted_keys and object_kinds
 * publish the key names from the same tables.
 */
#include "config.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "json_scan.h"

namespace devcore {

namespace {

// ---------------------------------------------------------------------------
// Errors carry the JSON path the way sing's context decoder prints it:
// keys joined by ".", indexes as "[n]".

struct DecodeError {
  // Already carries the JSON path; decode_config puts the file name or the merge step in front.
  std::string text;
};

// The root has an empty path, so the first key gets no leading dot: "log", then "log.level".
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
// Follows the key without a dot, so the paths combine to forms such as "inbounds[0].listen_port".
std::string child(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Ends the check by throwing, so code after a call may rely on the tested condition. An empty path
// leaves the message without a prefix.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw DecodeError{path.empty() ? message : path + ": " + message};
}

// How Go describes a JSON value that does not fit its target.
std::string go_value(const Json& v, bool numeric_target) {
  // A number is spelled out only for a numeric target: 70000 in a 16-bit field reads "number
  // 70000", while the same value in a string field reads just "number".
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return numeric_target ? "number " + v.dump() : "number";
    default:
      return "null";
  }
}

// For a listen_port of 70000 in the first inbound the text is "inbounds[0].listen_port: json:
// cannot unmarshal number 70000 into Go value of type uint16".
[[noreturn]] void type_error(const std::string& path, const Json& v, std::string_view go_type, bool numeric = false) {
  fail(path, "json: cannot unmarshal " + go_value(v, numeric) + " into Go value of type " + std::string(go_type));
}

// ---------------------------------------------------------------------------
// Small parsers shared by the checks.

bool parse_ip(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  // inet_pton knows no zone suffix, so "fe80::1%eth0" is tested as "fe80::1".
  if (s.find('%') != std::string::npos) s = s.substr(0, s.find('%'));
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool parse_prefix(std::string_view text, std::string& error) {
  auto slash = text.find('/');
  std::string quoted = "netip.ParsePrefix(\"" + std::string(text) + "\"): ";
  if (slash == std::string_view::npos) {
    error = quoted + "no '/'";
    return false;
  }
  std::string addr(text.substr(0, slash));
  std::string bits(text.substr(slash + 1));
  in_addr a4{};
  in6_addr a6{};
  int max_bits = 0;
  // The address family sets the upper limit for the length after the slash.
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    max_bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    max_bits = 128;
  } else {
    error = quoted + "ParseAddr(\"" + addr + "\"): unable to parse IP";
    return false;
  }
  bool digits = !bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), ::isdigit);
  if (!digits || (bits.size() > 1 && bits[0] == '0') || std::stoi(bits) > max_bits) {
    error = quoted + "bad bits after slash: \"" + bits + "\"";
    return false;
  }
  return true;
}

// Decodes the URL alphabet without padding: '=' has no value and makes the result nullopt. Empty
// input gives an empty string, not an error, so callers must test the length themselves.
std::optional<std::string> base64url_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over after groups of four holds 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Older bits shift out of the 32-bit word without harm, as at most 12 low bits are still
    // waiting to be used after each step.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Emits a byte as soon as 8 bits are there. 43 characters hold 258 bits, which gives 32 bytes,
    // and the last 2 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

bool is_hex(std::string_view s) {
  // True for an empty string. The cast is needed because isxdigit is undefined for negative char
  // values.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}


// ---------------------------------------------------------------------------
// Declarative key tables. Each object kind lists its keys and how each value
// is checked; polymorphic parts (inbounds, outbounds, rules) pick a table by
// their `type` or `action`.

struct Ctx;
using Custom = void (*)(Ctx&, const Json&, const std::string&);

// Selects the branch of check_value. The List kinds take one value or an array of them, whereas
// Strings, Object and ObjectArray insist on the exact JSON form.
enum class T {
  Bool,
  String,
  Int,
  U8,
  U16,
  U32,
  Duration,
  UdpTimeout,
  ListString,
  ListU16,
  ListU32,
  ListInt,
  ListPrefix,
  ListAny,
  Strings,
  Addr,
  Prefix,
  Strategy,
  Mark,
  AnyObject,
  Object,
  ObjectArray,
  Custom,
};

struct Shape;
// One accepted key. shape must be set for Object and ObjectArray, custom for Custom, and neither
// pointer owns its target. The "rules" entries with a null custom pointer only make the key known;
// the checks that use them handle the key before check_value could call the pointer.
struct Field {
  std::string key;
  T type;
  const Shape* shape = nullptr;
  Custom custom = nullptr;
};

// The accepted keys of one object kind, with the Go type name used in error texts.
struct Shape {
  std::string go_type;
  std::vector<Field> fields;
  const Field* find(std::string_view key) const {
    // The first match wins. In a "direct" route rule network_type is listed both as a rule item
    // and as a dial field, and the rule item is the one used.
    for (const auto& f : fields) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }
};

// Takes the left list by value and extends that copy, so the shared lists that tables are built
// from stay unchanged.
std::vector<Field> operator+(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// State of one checking run. messages belongs to the caller and must outlive the run; reported
// holds the names of notes already issued, so a note is given once per Ctx.
struct Ctx {
  Getenv getenv;
  std::vector<StdMessage>* messages;
  std::set<std::string> reported;
};

// Declared ahead because check_object and check_value call each other for nested objects.
void check_value(Ctx& ctx, const Json& v, const std::string& path, const Field& f);

// Null passes as if the object were absent. Keys are matched exactly, and one that is not in the
// table ends the check. skip names keys that the caller has already checked itself.
void check_object(Ctx& ctx, const Json& j, const std::string& path, const Shape& shape,
                  std::initializer_list<std::string_view> skip = {}) {
  if (j.is_null()) return;
  if (!j.is_object()) type_error(path, j, shape.go_type);
  for (const auto& [key, value] : j.items()) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    const Field* f = shape.find(key);
    if (f == nullptr) fail(child(path, key), "json: unknown field \"" + key + "\"");
    check_value(ctx, value, child(path, key), *f);
  }
}

void check_integer(const Json& v, const std::string& path, std::string_view go_type, long double min, long double max) {
  if (!v.is_number()) type_error(path, v, go_type);
  if (v.is_number_float()) {
    // A float passes when it has no fraction: 80.0 is accepted as a port, 80.5 is not.
    double d = v.get<double>();
    if (std::floor(d) != d) type_error(path, v, go_type, true);
  }
  // Unsigned is asked first because nlohmann counts unsigned values as integers too, and reading a
  // large one as int64 would turn it negative.
  long double d = v.is_number_unsigned()  ? static_cast<long double>(v.get<std::uint64_t>())
                  : v.is_number_integer() ? static_cast<long double>(v.get<std::int64_t>())
                                          : static_cast<long double>(v.get<double>());
  // Both bounds are inclusive, so 65535 is the last value a uint16 field takes.
  if (d < min || d > max) type_error(path, v, go_type, true);
}

void check_string(const Json& v, const std::string& path, std::string_view go_type = "string") {
  if (!v.is_string()) type_error(path, v, go_type);
}

// A bare number is refused before parsing, so 5 is a type error, "5" an invalid duration and "5s"
// is fine.
void check_duration(const Json& v, const std::string& path) {
  check_string(v, path);
  auto text = v.get<std::string>();
  if (!parse_duration_ns(text)) fail(path, "time: invalid duration \"" + text + "\"");
}

template <typename Each>
void listable(const Json& v, const std::string& path, Each each) {
  // A single value stands for a list of one. Elements are reported under the path of the list,
  // without an index, so the second entry of "port": [80, "x"] fails as "port". An empty array
  // calls nothing.
  if (v.is_array()) {
    for (const auto& e : v) each(e, path);
  } else {
    each(v, path);
  }
}

// Dispatches on the field's kind and throws if the value does not fit. The switch has no default,
// so a new T value passes unchecked until it gets a branch here.
void check_value(Ctx& ctx, const Json& v, const std::string& path, const Field& f) {
  if (v.is_null()) return;  // Go leaves the field alone
  switch (f.type) {
    case T::Bool:
      if (!v.is_boolean()) type_error(path, v, "bool");
      return;
    case T::String:
      check_string(v, path);
      return;
    case T::Int:
      // The bounds lie slightly outside the signed 64-bit range of about 9.22e18, so every int64
      // value passes.
      check_integer(v, path, "int", -9.3e18L, 9.3e18L);
      return;
    case T::U8:
      check_integer(v, path, "uint8", 0, 255);
      return;
    case T::U16:
      check_integer(v, path, "uint16", 0, 65535);
      return;
    case T::U32:
      check_integer(v, path, "uint32", 0, 4294967295.0L);
      return;
    case T::Duration:
      check_duration(v, path);
      return;
    case T::UdpTimeout:
      // Whole numbers pass as they are. Anything else must be a duration string, so 1.5 ends as a
      // type error.
      if (v.is_number_integer() || v.is_number_unsigned()) return;
      check_duration(v, path);
      return;
    case T::ListString:
      listable(v, path, [](const Json& e, const std::string& p) { check_string(e, p); });
      return;
    case T::ListU16:
      listable(v, path, [](const Json& e, const std::string& p) { check_integer(e, p, "uint16", 0, 65535); });
      return;
    case T::ListU32:
      listable(v, path, [](const Json& e, const std::string& p) { check_integer(e, p, "uint32", 0, 4294967295.0L); });
      return;
    case T::ListInt:
      listable(v, path, [](const Json& e, const std::string& p) { check_integer(e, p, "int32", -2147483648.0L, 2147483647.0L); });
      return;
    case T::ListPrefix:
      listable(v, path, [](const Json& e, const std::string& p) {
        check_string(e, p, "netip.Prefix");
        std::string error;
        if (!parse_prefix(e.get<std::string>(), error)) fail(p, error);
      });
      return;
    // Accepts any JSON value; query_type uses it.
    case T::ListAny:
      return;
    case T::Strings:
      if (!v.is_array()) type_error(path, v, "[]string");
      // Elements are reported with their index, unlike in the List kinds. Null as the whole value
      // has passed above, but a null element fails here as a non-string.
      for (std::size_t i = 0; i < v.size(); ++i) check_string(v[i], child(path, i));
      return;
    case T::Addr: {
      // Wrong types are reported under the name option.ListenAddress, while text that is no IP
      // address gets the ParseAddr wording.
      check_string(v, path, "option.ListenAddress");
      auto text = v.get<std::string>();
      if (!parse_ip(text)) fail(path, "ParseAddr(\"" + text + "\"): unable to parse IP");
      return;
    }
    case T::Prefix: {
      check_string(v, path, "netip.Prefix");
      std::string error;
      if (!parse_prefix(v.get<std::string>(), error)) fail(path, error);
      return;
    }
    case T::Strategy: {
      check_string(v, path, "option.DomainStrategy");
      // The empty string is a known strategy and equals leaving the choice open.
      static const std::set<std::string> known = {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
      if (!known.count(v.get<std::string>())) fail(path, "unknown domain strategy: " + v.get<std::string>());
      return;
    }
    case T::Mark:
      // A string passes here without being parsed; a number must fit 32 bits.
      if (v.is_string()) return;
      check_integer(v, path, "uint32", 0, 4294967295.0L);
      return;
    case T::AnyObject:
      if (!v.is_object()) type_error(path, v, "map[string]interface {}");
      return;
    case T::Object:
      // Relies on the table having set the shape, as the pointer is not tested.
      check_object(ctx, v, path, *f.shape);
      return;
    case T::ObjectArray:
      if (!v.is_array()) type_error(path, v, "[]" + f.shape->go_type);
      // check_object lets a null element through, so an array such as [null] passes.
      for (std::size_t i = 0; i < v.size(); ++i) check_object(ctx, v[i], child(path, i), *f.shape);
      return;
    case T::Custom:
      // Reached only by entries that name a function. A null pointer here would crash, which is
      // why the "rules" keys are handled earlier.
      f.custom(ctx, v, path);
      return;
  }
}

// Deprecation notes, printed by the std logger once per process.
struct Note {
  // Key under which Ctx remembers that the note was given, so it must differ between notes.
  std::string name;
  std::string description;
  std::string deprecated;
  std::string scheduled;
  std::string env;  // empty: never fatal in 1.11
  std::string link;
  // True makes the note fatal unless its environment variable is set; false makes it a warning in
  // any case.
  bool impending;
};

const Note kTunAddressX{"tun-address-x", "legacy tun address fields", "1.10.0", "1.12.0", "TUN_ADDRESS_X",
                        "https://sing-box.sagernet.org/migration/#tun-address-fields-are-merged", true};
const Note kTunGso{"tun-gso", "GSO option in tun", "1.11.0", "1.12.0", "TUN_GSO",
                   "https://sing-box.sagernet.org/migration/#gso-option-in-tun", true};
// Not impending, so report returns true for it and check_outbounds can ignore the result.
const Note kSpecialOutbounds{
    "special-outbounds", "legacy special outbounds", "1.11.0", "1.13.0", "SPECIAL_OUTBOUNDS",
    "https://sing-box.sagernet.org/migration/#migrate-legacy-special-outbounds-to-rule-actions", false};
const Note kDestinationOverride{
    "destination-override-fields", "destination override fields in direct outbound", "1.11.0", "1.13.0",
    "DESTINATION_OVERRIDE_FIELDS",
    "https://sing-box.sagernet.org/migration/#migrate-destination-override-fields-to-route-options", false};

// Returns false when the note is fatal (the ERROR + FATAL pair was added).
bool report(Ctx& ctx, const Note& note) {
  // A repeated note returns true, even after the first call was fatal, so callers have to stop at
  // the first false.
  if (!ctx.reported.insert(note.name).second) return true;
  std::string text = note.description + " is deprecated in sing-box " + note.deprecated +
                     " and will be removed in sing-box " + note.scheduled +
                     ", checkout documentation for migration: " + note.link;
  // For the GSO note the variable is ENABLE_DEPRECATED_TUN_GSO.
  std::string var = "ENABLE_DEPRECATED_" + note.env;
  // With the variable set to a true value the note falls through to the plain warning below and
  // checking goes on.
  if (note.impending && !env_true(ctx.getenv(var))) {
    ctx.messages->push_back({Level::Error, text});
    ctx.messages->push_back({Level::Fatal, "to continuing using this feature, set environment variable " + var + "=true"});
    return false;
  }
  ctx.messages->push_back({Level::Warn, text});
  return true;
}

// ---------------------------------------------------------------------------
// The tables.

const std::vector<Field> kListenFields = {
    {"listen", T::Addr},
    {"listen_port", T::U16},
    {"tcp_keep_alive", T::Duration},
    {"tcp_keep_alive_interval", T::Duration},
    {"tcp_fast_open", T::Bool},
    {"tcp_multi_path", T::Bool},
    {"udp_fragment", T::Bool},
    {"udp_timeout", T::UdpTimeout},
    {"proxy_protocol", T::Bool},
    {"proxy_protocol_accept_no_header", T::Bool},
    {"detour", T::String},
};

// Accepted by the mixed, http, socks and tun inbounds on top of their own keys.
const std::vector<Field> kLegacyInboundFields = {
    {"sniff", T::Bool},
    {"sniff_override_destination", T::Bool},
    {"sniff_timeout", T::Duration},
    {"domain_strategy", T::Strategy},
    {"udp_disable_domain_unmapping", T::Bool},
};

// Lists joined into a table must be defined above it. Constants in one source file are initialised
// from top to bottom, and the join copies its operands, so a list defined further down would be
// copied while still empty. Pointers to other shapes do not copy and have no such need.
const std::vector<Field> kTypeTag = {{"type", T::String}, {"tag", T::String}};

const Shape kUser{"auth.User", {{"username", T::String}, {"password", T::String}}};

// The contents of acme, ech and reality are not examined; they just have to be objects. The
// outbound side has tables for ech and reality.
const Shape kInboundTls{"option.InboundTLSOptions",
                       {{"enabled", T::Bool},
                        {"server_name", T::String},
                        {"alpn", T::ListString},
                        {"min_version", T::String},
                        {"max_version", T::String},
                        {"cipher_suites", T::ListString},
                        {"certificate", T::ListString},
                        {"certificate_path", T::String},
                        {"key", T::ListString},
                        {"key_path", T::String},
                        {"acme", T::AnyObject},
                        {"ech", T::AnyObject},
                        {"reality", T::AnyObject}}};

// Serves both the "mixed" and the "http" type, see inbound_shape.
const Shape kMixedInbound{"option.HTTPMixedInboundOptions",
                         kTypeTag + kListenFields + kLegacyInboundFields +
                             std::vector<Field>{{"users", T::ObjectArray, &kUser},
                                                {"set_system_proxy", T::Bool},
                                                {"tls", T::Object, &kInboundTls}}};

const Shape kSocksInbound{"option.SocksInboundOptions",
                         kTypeTag + kListenFields + kLegacyInboundFields +
                             std::vector<Field>{{"users", T::ObjectArray, &kUser}}};

// Kept apart because create_service walks this list to find legacy addresses. A key added here is
// both accepted on a tun inbound and covered by the deprecation note.
const std::vector<Field> kTunLegacyAddress = {
    {"inet4_address", T::ListPrefix},       {"inet6_address", T::ListPrefix},
    {"inet4_route_address", T::ListPrefix}, {"inet6_route_address", T::ListPrefix},
    {"inet4_route_exclude_address", T::ListPrefix}, {"inet6_route_exclude_address", T::ListPrefix},
};

// Does not include the listen fields, so "listen" on a tun inbound is an unknown field;
// udp_timeout and detour are therefore listed again.
const Shape kTunInbound{"option.TunInboundOptions",
                       kTypeTag +
                           std::vector<Field>{
                               {"interface_name", T::String},
                               {"mtu", T::U32},
                               {"address", T::ListPrefix},
                               {"auto_route", T::Bool},
                               {"iproute2_table_index", T::Int},
                               {"iproute2_rule_index", T::Int},
                               {"auto_redirect", T::Bool},
                               {"auto_redirect_input_mark", T::Mark},
                               {"auto_redirect_output_mark", T::Mark},
                               {"strict_route", T::Bool},
                               {"route_address", T::ListPrefix},
                               {"route_address_set", T::ListString},
                               {"route_exclude_address", T::ListPrefix},
                               {"route_exclude_address_set", T::ListString},
                               {"include_interface", T::ListString},
                               {"exclude_interface", T::ListString},
                               {"include_uid", T::ListU32},
                               {"include_uid_range", T::ListString},
                               {"exclude_uid", T::ListU32},
                               {"exclude_uid_range", T::ListString},
                               {"include_android_user", T::ListInt},
                               {"include_package", T::ListString},
                               {"exclude_package", T::ListString},
                               {"udp_timeout", T::UdpTimeout},
                               {"stack", T::String},
                               {"platform", T::AnyObject},
                               {"endpoint_independent_nat", T::Bool},
                               {"gso", T::Bool},
                               {"detour", T::String},
                           } +
                           kTunLegacyAddress + kLegacyInboundFields};

// "detour" has to stay first: the "direct" rule action takes this list from its second entry on to
// leave that key out.
const std::vector<Field> kDialFields = {
    {"detour", T::String},
    {"bind_interface", T::String},
    {"inet4_bind_address", T::Addr},
    {"inet6_bind_address", T::Addr},
    {"routing_mark", T::Mark},
    {"reuse_addr", T::Bool},
    {"connect_timeout", T::Duration},
    {"tcp_fast_open", T::Bool},
    {"tcp_multi_path", T::Bool},
    {"udp_fragment", T::Bool},
    {"domain_strategy", T::Strategy},
    {"network_strategy", T::String},
    {"network_type", T::ListString},
    {"fallback_network_type", T::ListString},
    {"fallback_delay", T::Duration},
};

const Shape kUtls{"option.OutboundUTLSOptions", {{"enabled", T::Bool}, {"fingerprint", T::String}}};
const Shape kReality{"option.OutboundRealityOptions",
                    {{"enabled", T::Bool}, {"public_key", T::String}, {"short_id", T::String}}};
const Shape kEch{"option.OutboundECHOptions",
                {{"enabled", T::Bool},
                 {"pq_signature_schemes_enabled", T::Bool},
                 {"dynamic_record_sizing_disabled", T::Bool},
                 {"config", T::ListString},
                 {"config_path", T::String}}};
// The nested tables are reached through T::Object, so a wrong key inside is reported with its full
// path, such as "outbounds[0].tls.utls.x".
const Shape kOutboundTls{"option.OutboundTLSOptions",
                        {{"enabled", T::Bool},
                         {"disable_sni", T::Bool},
                         {"server_name", T::String},
                         {"insecure", T::Bool},
                         {"alpn", T::ListString},
                         {"min_version", T::String},
                         {"max_version", T::String},
                         {"cipher_suites", T::ListString},
                         {"certificate", T::ListString},
                         {"certificate_path", T::String},
                         {"ech", T::Object, &kEch},
                         {"utls", T::Object, &kUtls},
                         {"reality", T::Object, &kReality}}};
const Shape kMultiplex{"option.OutboundMultiplexOptions",
                      {{"enabled", T::Bool},
                       {"protocol", T::String},
                       {"max_connections", T::Int},
                       {"min_streams", T::Int},
                       {"max_streams", T::Int},
                       {"padding", T::Bool},
                       {"brutal", T::AnyObject}}};

// Built on the first call and looked up by the transport's `type`. An entry without extra fields,
// like "quic", takes nothing but type and tag.
const std::map<std::string, Shape>& transport_shapes() {
  static const std::map<std::string, Shape> shapes = {
      {"http",
       {"option.V2RayHTTPOptions",
        kTypeTag + std::vector<Field>{{"host", T::ListString},
                                      {"path", T::String},
                                      {"method", T::String},
                                      {"headers", T::AnyObject},
                                      {"idle_timeout", T::Duration},
                                      {"ping_timeout", T::Duration}}}},
      {"ws",
       {"option.V2RayWebsocketOptions",
        kTypeTag + std::vector<Field>{{"path", T::String},
                                      {"headers", T::AnyObject},
                                      {"max_early_data", T::U32},
                                      {"early_data_header_name", T::String}}}},
      {"quic", {"option.V2RayQUICOptions", kTypeTag}},
      {"grpc",
       {"option.V2RayGRPCOptions",
        kTypeTag + std::vector<Field>{{"service_name", T::String},
                                      {"idle_timeout", T::Duration},
                                      {"ping_timeout", T::Duration},
                                      {"permit_without_stream", T::Bool}}}},
      {"httpupgrade",
       {"option.V2RayHTTPUpgradeOptions",
        kTypeTag + std::vector<Field>{{"host", T::String}, {"path", T::String}, {"headers", T::AnyObject}}}},
  };
  return shapes;
}

void check_transport(Ctx& ctx, const Json& v, const std::string& path) {
  if (!v.is_object()) type_error(path, v, "option.V2RayTransportOptions");
  std::string type;
  // A missing type leaves the name empty, which is in no table and fails below as an unknown
  // transport. A null type is a type error here.
  if (v.contains("type")) {
    check_string(v["type"], child(path, "type"));
    type = v["type"].get<std::string>();
  }
  auto it = transport_shapes().find(type);
  if (it == transport_shapes().end()) fail(path, "unknown transport type: " + type);
  check_object(ctx, v, path, it->second, {"type"});
}

// Checks form only. Flow, packet encoding and the TLS key material are judged later by
// create_service.
const Shape kVless{"option.VLESSOutboundOptions",
                  kTypeTag + kDialFields +
                      std::vector<Field>{{"server", T::String},
                                         {"server_port", T::U16},
                                         {"uuid", T::String},
                                         {"flow", T::String},
                                         {"network", T::String},
                                         {"tls", T::Object, &kOutboundTls},
                                         {"multiplex", T::Object, &kMultiplex},
                                         {"transport", T::Custom, nullptr, &check_transport},
                                         {"packet_encoding", T::String}}};
const Shape kDirect{"option.DirectOutboundOptions",
                   kTypeTag + kDialFields +
                       std::vector<Field>{{"override_address", T::String}, {"override_port", T::U16}}};
// Shared by "block" and "dns" outbounds, so any dial field on them is an unknown field.
const Shape kStub{"option.StubOptions", kTypeTag};
// outbounds is of kind Strings, so a lone tag instead of an array is refused.
const Shape kSelector{"option.SelectorOutboundOptions",
                     kTypeTag + std::vector<Field>{{"outbounds", T::Strings},
                                                   {"default", T::String},
                                                   {"interrupt_exist_connections", T::Bool}}};
// That interval may not exceed idle_timeout cannot be said in a table; create_service tests it.
const Shape kUrlTest{"option.URLTestOutboundOptions",
                    kTypeTag + std::vector<Field>{{"outbounds", T::Strings},
                                                  {"url", T::String},
                                                  {"interval", T::Duration},
                                                  {"tolerance", T::U16},
                                                  {"idle_timeout", T::Duration},
                                                  {"interrupt_exist_connections", T::Bool}}};

// Rule items shared by route and DNS rules.
const std::vector<Field> kRuleItems = {
    {"inbound", T::ListString},
    {"ip_version", T::Int},
    {"network", T::ListString},
    {"auth_user", T::ListString},
    {"protocol", T::ListString},
    {"client", T::ListString},
    {"domain", T::ListString},
    {"domain_suffix", T::ListString},
    {"domain_keyword", T::ListString},
    {"domain_regex", T::ListString},
    {"source_ip_cidr", T::ListString},
    {"source_ip_is_private", T::Bool},
    {"ip_cidr", T::ListString},
    {"ip_is_private", T::Bool},
    {"source_port", T::ListU16},
    {"source_port_range", T::ListString},
    {"port", T::ListU16},
    {"port_range", T::ListString},
    {"process_name", T::ListString},
    {"process_path", T::ListString},
    {"process_path_regex", T::ListString},
    {"package_name", T::ListString},
    {"user", T::ListString},
    {"user_id", T::ListInt},
    {"clash_mode", T::String},
    {"network_type", T::ListString},
    {"network_is_expensive", T::Bool},
    {"network_is_constrained", T::Bool},
    {"wifi_ssid", T::ListString},
    {"wifi_bssid", T::ListString},
    {"rule_set", T::ListString},
    {"rule_set_ip_cidr_match_source", T::Bool},
    {"invert", T::Bool},
};

// Cut out of kRuleItems by position: the first five entries, then from the seventh up to the one
// before last. That drops "client" at index 5 and "invert" at the end, which is added again below.
// Inserting an entry ahead of "domain", or after "invert", shifts the cut and changes what DNS
// rules accept.
const std::vector<Field> kDnsRuleItems =
    std::vector<Field>{kRuleItems.begin(), kRuleItems.begin() + 5} +  // inbound .. protocol
    std::vector<Field>{kRuleItems.begin() + 6, kRuleItems.end() - 1} +  // domain .. rule_set_ip_cidr_match_source
    std::vector<Field>{{"query_type", T::ListAny},
                       {"outbound", T::ListString},
                       {"rule_set_ip_cidr_accept_empty", T::Bool},
                       {"invert", T::Bool}};

// Used by "route" and "route-options" alike, so a new option reaches both actions.
const std::vector<Field> kRouteOptionFields = {
    {"override_address", T::String},
    {"override_port", T::U16},
    {"network_strategy", T::String},
    {"fallback_network_type", T::ListString},
    {"fallback_delay", T::Duration},
    {"udp_disable_domain_unmapping", T::Bool},
    {"udp_connect", T::Bool},
    {"udp_timeout", T::Duration},
};

// Keys that each action allows beside the matching items. "direct" takes the dial fields without
// "detour", and "hijack-dns" adds nothing.
const std::map<std::string, std::vector<Field>>& route_actions() {
  static const std::map<std::string, std::vector<Field>> actions = {
      {"route", std::vector<Field>{{"outbound", T::String}} + kRouteOptionFields},
      {"route-options", kRouteOptionFields},
      {"direct", std::vector<Field>{kDialFields.begin() + 1, kDialFields.end()}},
      {"reject", {{"method", T::String}, {"no_drop", T::Bool}}},
      {"hijack-dns", {}},
      {"sniff", {{"sniffer", T::ListString}, {"timeout", T::Duration}}},
      {"resolve", {{"strategy", T::Strategy}, {"server", T::String}}},
  };
  return actions;
}

const std::map<std::string, std::vector<Field>>& dns_actions() {
  // Must stand before the actions table, whose initialiser copies it on the first call.
  static const std::vector<Field> options = {
      {"disable_cache", T::Bool}, {"rewrite_ttl", T::U32}, {"client_subnet", T::String}};
  static const std::map<std::string, std::vector<Field>> actions = {
      {"route", std::vector<Field>{{"server", T::String}} + options},
      {"route-options", options},
      {"reject", {{"method", T::String}, {"no_drop", T::Bool}}},
  };
  return actions;
}

// Missing, null and empty all mean "route"; read_rule applies the same default, and the two have
// to agree. The caller must have made sure that v is an object.
std::string action_of(const Json& v, const std::string& path) {
  if (!v.contains("action") || v["action"].is_null()) return "route";
  check_string(v["action"], child(path, "action"));
  auto a = v["action"].get<std::string>();
  return a.empty() ? "route" : a;
}

// Declared ahead because a logical rule leads back from check_rule to check_rules.
void check_rule(Ctx& ctx, const Json& v, const std::string& path, bool dns, bool nested);

void check_rules(Ctx& ctx, const Json& v, const std::string& path, bool dns, bool nested) {
  if (!v.is_array()) type_error(path, v, dns ? "[]option.DNSRule" : "[]option.Rule");
  for (std::size_t i = 0; i < v.size(); ++i) check_rule(ctx, v[i], child(path, i), dns, nested);
}

// Builds the table of accepted keys anew for each rule, from its type and its action, and then
// checks the keys against it. dns selects the DNS tables and type names.
void check_rule(Ctx& ctx, const Json& v, const std::string& path, bool dns, bool nested) {
  if (!v.is_object()) type_error(path, v, dns ? "option.DNSRule" : "option.Rule");
  std::string type;
  if (v.contains("type") && !v["type"].is_null()) {
    check_string(v["type"], child(path, "type"));
    type = v["type"].get<std::string>();
  }
  std::string action = action_of(v, path);
  const auto& actions = dns ? dns_actions() : route_actions();
  auto it = actions.find(action);
  if (it == actions.end()) fail(path, std::string(dns ? "unknown DNS rule action: " : "unknown rule action: ") + action);
  std::vector<Field> fields;
  // A rule without a type is an ordinary matching rule, the same as "default".
  if (type.empty() || type == "default") {
    fields = dns ? kDnsRuleItems : kRuleItems;
  } else if (type == "logical") {
    // The "rules" entry has no function; the loop below recognises the key itself and recurses.
    fields = {{"mode", T::String}, {"rules", T::Custom, nullptr, nullptr}, {"invert", T::Bool}};
  } else {
    fail(path, "unknown rule type: " + type);
  }
  // The action decides the extra keys. A route rule with the action "sniff" and an "outbound" key
  // fails with an unknown field, as "outbound" belongs to "route".
  fields = fields + it->second;
  Shape shape{dns ? "option.DNSRule" : "option.Rule", fields};
  for (const auto& [key, value] : v.items()) {
    // Both were read and checked above and are in no table.
    if (key == "type" || key == "action") continue;
    const Field* f = shape.find(key);
    if (f == nullptr) fail(child(path, key), "json: unknown field \"" + key + "\"");
    // Has to come before check_value, which would call the null pointer of this entry. Nested
    // rules go through the same check, each with its own type and action.
    if (key == "rules" && type == "logical") {
      check_rules(ctx, value, child(path, key), dns, true);
      continue;
    }
    check_value(ctx, value, child(path, key), *f);
  }
  (void)nested;
}

void check_route_rules(Ctx& ctx, const Json& v, const std::string& path) {
  // Route rules may be given as one object instead of an array; the path then has no index.
  if (v.is_object()) {
    check_rule(ctx, v, path, false, false);
    return;
  }
  check_rules(ctx, v, path, false, false);
}
// Unlike for route rules, a single object is refused here.
void check_dns_rules(Ctx& ctx, const Json& v, const std::string& path) { check_rules(ctx, v, path, true, false); }

const std::map<std::string, Shape>& rule_set_shapes() {
  static const std::map<std::string, Shape> shapes = {
      {"inline", {"option.RuleSet", kTypeTag + std::vector<Field>{{"rules", T::Custom, nullptr, nullptr}}}},
      {"local", {"option.RuleSet", kTypeTag + std::vector<Field>{{"format", T::String}, {"path", T::String}}}},
      {"remote",
       {"option.RuleSet", kTypeTag + std::vector<Field>{{"format", T::String},
                                                        {"url", T::String},
                                                        {"download_detour", T::String},
                                                        {"update_interval", T::Duration}}}},
  };
  return shapes;
}

// The items are the DNS ones without any action keys, so an "action" inside an inline rule-set is
// an unknown field.
void check_headless_rules(Ctx& ctx, const Json& v, const std::string& path) {
  if (!v.is_array()) type_error(path, v, "[]option.HeadlessRule");
  Shape items{"option.HeadlessRule", kDnsRuleItems};
  for (std::size_t i = 0; i < v.size(); ++i) check_object(ctx, v[i], child(path, i), items);
}

void check_rule_sets(Ctx& ctx, const Json& v, const std::string& path) {
  // Checks one rule-set by the table of its type. A missing type stays empty and fails as unknown.
  auto one = [&](const Json& rs, const std::string& p) {
    if (!rs.is_object()) type_error(p, rs, "option.RuleSet");
    std::string type;
    if (rs.contains("type")) {
      check_string(rs["type"], child(p, "type"));
      type = rs["type"].get<std::string>();
    }
    auto it = rule_set_shapes().find(type);
    if (it == rule_set_shapes().end()) fail(p, "unknown rule-set type: " + type);
    for (const auto& [key, value] : rs.items()) {
      if (key == "type") continue;
      const Field* f = it->second.find(key);
      if (f == nullptr) fail(child(p, key), "json: unknown field \"" + key + "\"");
      // Intercepted before check_value because the table entry for "rules" has no function.
      if (key == "rules") {
        check_headless_rules(ctx, value, child(p, key));
      } else {
        check_value(ctx, value, child(p, key), *f);
      }
    }
  };
  // As with route rules, one object stands for a list of one.
  if (v.is_object()) {
    one(v, path);
    return;
  }
  if (!v.is_array()) type_error(path, v, "[]option.RuleSet");
  for (std::size_t i = 0; i < v.size(); ++i) one(v[i], child(path, i));
}

// Types sing-box knows but this program does not run. They get a message of their own, so they are
// not mistaken for a misspelt type.
const std::set<std::string> kOtherInbounds = {"direct",  "redirect",  "tproxy", "shadowsocks", "vmess", "trojan",
                                              "naive",   "hysteria",  "shadowtls", "vless",    "tuic",  "hysteria2"};
const std::set<std::string> kOtherOutbounds = {"socks", "http",     "shadowsocks", "vmess", "trojan", "wireguard",
                                               "hysteria", "hysteria2", "tuic",  "tor",    "ssh",    "shadowtls"};

// Returns nullptr for a type without a table; the caller then picks the message.
const Shape* inbound_shape(const std::string& type) {
  if (type == "tun") return &kTunInbound;
  if (type == "mixed" || type == "http") return &kMixedInbound;
  if (type == "socks") return &kSocksInbound;
  return nullptr;
}

const Shape* outbound_shape(const std::string& type) {
  if (type == "vless") return &kVless;
  if (type == "direct") return &kDirect;
  if (type == "block" || type == "dns") return &kStub;
  if (type == "selector") return &kSelector;
  if (type == "urltest") return &kUrlTest;
  return nullptr;
}

// Checks the tag along the way, which is why callers can skip both keys afterwards. A null type
// counts as missing and gives "", whereas a null tag is a type error.
std::string type_of(const Json& v, const std::string& path, std::string_view go_type) {
  if (!v.is_object()) type_error(path, v, go_type);
  if (v.contains("tag")) check_string(v["tag"], child(path, "tag"));
  if (!v.contains("type") || v["type"].is_null()) return "";
  check_string(v["type"], child(path, "type"));
  return v["type"].get<std::string>();
}

void check_inbounds(Ctx& ctx, const Json& v, const std::string& path) {
  if (!v.is_array()) type_error(path, v, "[]option.Inbound");
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string p = child(path, i);
    std::string type = type_of(v[i], p, "option.Inbound");
    if (type.empty()) fail(p, "missing inbound type");
    const Shape* shape = inbound_shape(type);
    // Both branches throw, so the shape is not null below.
    if (shape == nullptr) {
      if (kOtherInbounds.count(type)) fail(p, "inbound type " + type + " is not implemented by the development core");
      fail(p, "unknown inbound type: " + type);
    }
    check_object(ctx, v[i], p, *shape, {"type", "tag"});
  }
}

void check_outbounds(Ctx& ctx, const Json& v, const std::string& path) {
  if (!v.is_array()) type_error(path, v, "[]option.Outbound");
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string p = child(path, i);
    std::string type = type_of(v[i], p, "option.Outbound");
    if (type.empty()) fail(p, "missing outbound type");
    // The result can be ignored, since this note is never fatal. It is issued while decoding,
    // earlier than the notes from create_service.
    if (type == "dns") report(ctx, kSpecialOutbounds);
    const Shape* shape = outbound_shape(type);
    if (shape == nullptr) {
      if (kOtherOutbounds.count(type)) fail(p, "outbound type " + type + " is not implemented by the development core");
      fail(p, "unknown outbound type: " + type);
    }
    check_object(ctx, v[i], p, *shape, {"type", "tag"});
  }
}

// Each element ends in a failure, so the only array that passes is an empty one.
void check_endpoints(Ctx& ctx, const Json& v, const std::string& path) {
  (void)ctx;
  if (!v.is_array()) type_error(path, v, "[]option.Endpoint");
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string p = child(path, i);
    std::string type = type_of(v[i], p, "option.Endpoint");
    if (type.empty()) fail(p, "missing endpoint type");
    if (type == "wireguard") fail(p, "endpoint type wireguard is not implemented by the development core");
    fail(p, "unknown endpoint type: " + type);
  }
}

const Shape kLog{"option.LogOptions",
                {{"disabled", T::Bool}, {"level", T::String}, {"output", T::String}, {"timestamp", T::Bool}}};

// The address is just a string at this stage; create_service takes it apart and judges scheme and
// host.
const Shape kDnsServer{"option.DNSServerOptions",
                      {{"tag", T::String},
                       {"address", T::String},
                       {"address_resolver", T::String},
                       {"address_strategy", T::Strategy},
                       {"address_fallback_delay", T::Duration},
                       {"strategy", T::Strategy},
                       {"detour", T::String},
                       {"client_subnet", T::String}}};
const Shape kFakeIp{"option.DNSFakeIPOptions",
                   {{"enabled", T::Bool}, {"inet4_range", T::Prefix}, {"inet6_range", T::Prefix}}};
const Shape kDns{"option.DNSOptions",
                {{"servers", T::ObjectArray, &kDnsServer},
                 {"rules", T::Custom, nullptr, &check_dns_rules},
                 {"final", T::String},
                 {"strategy", T::Strategy},
                 {"disable_cache", T::Bool},
                 {"disable_expire", T::Bool},
                 {"independent_cache", T::Bool},
                 {"cache_capacity", T::U32},
                 {"reverse_mapping", T::Bool},
                 {"client_subnet", T::String},
                 {"fakeip", T::Object, &kFakeIp}}};

// The dial fields sit directly beside the ntp keys, not in an object of their own.
const Shape kNtp{"option.NTPOptions",
                std::vector<Field>{{"enabled", T::Bool},
                                   {"interval", T::Duration},
                                   {"write_to_system", T::Bool},
                                   {"server", T::String},
                                   {"server_port", T::U16}} +
                    kDialFields};

const Shape kRoute{"option.RouteOptions",
                  {{"rules", T::Custom, nullptr, &check_route_rules},
                   {"rule_set", T::Custom, nullptr, &check_rule_sets},
                   {"final", T::String},
                   {"find_process", T::Bool},
                   {"auto_detect_interface", T::Bool},
                   {"override_android_vpn", T::Bool},
                   {"default_interface", T::String},
                   {"default_mark", T::Mark},
                   {"default_network_strategy", T::String},
                   {"default_network_type", T::ListString},
                   {"default_fallback_network_type", T::ListString},
                   {"default_fallback_delay", T::Duration},
                   {"geoip", T::AnyObject},
                   {"geosite", T::AnyObject}}};

// The keys from cache_file to store_fakeip are accepted here but refused by create_service once
// they hold a value other than false or an empty string.
const Shape kClashApi{"option.ClashAPIOptions",
                     {{"external_controller", T::String},
                      {"external_ui", T::String},
                      {"external_ui_download_url", T::String},
                      {"external_ui_download_detour", T::String},
                      {"secret", T::String},
                      {"default_mode", T::String},
                      {"access_control_allow_origin", T::ListString},
                      {"access_control_allow_private_network", T::Bool},
                      {"cache_file", T::String},
                      {"cache_id", T::String},
                      {"store_mode", T::Bool},
                      {"store_selected", T::Bool},
                      {"store_fakeip", T::Bool}}};
const Shape kCacheFile{"option.CacheFileOptions",
                      {{"enabled", T::Bool},
                       {"path", T::String},
                       {"cache_id", T::String},
                       {"store_fakeip", T::Bool},
                       {"store_rdrc", T::Bool},
                       {"rdrc_timeout", T::Duration}}};
const Shape kExperimental{"option.ExperimentalOptions",
                         {{"cache_file", T::Object, &kCacheFile},
                          {"clash_api", T::Object, &kClashApi},
                          {"v2ray_api", T::AnyObject},
                          {"debug", T::AnyObject}}};

// The root table. Its keys form the first part of each error path, and any other top-level key is
// an unknown field.
const Shape kOptions{"option._Options",
                    {{"$schema", T::String},
                     {"log", T::Object, &kLog},
                     {"dns", T::Object, &kDns},
                     {"ntp", T::Object, &kNtp},
                     {"endpoints", T::Custom, nullptr, &check_endpoints},
                     {"inbounds", T::Custom, nullptr, &check_inbounds},
                     {"outbounds", T::Custom, nullptr, &check_outbounds},
                     {"route", T::Object, &kRoute},
                     {"experimental", T::Object, &kExperimental}}};

// ---------------------------------------------------------------------------
// Reading the checked document into the structures the runtime uses.

template <typename V>
V get_or(const Json& j, std::string_view key, V fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // Throws nlohmann's own exception on a type mismatch, which the DecodeError handlers do not
  // catch. Values must therefore have passed check_document.
  return it->template get<V>();
}

std::vector<std::string> string_list(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  // Mirrors the List kinds: one string or an array gives the same vector. The path is unused here.
  listable(*it, "", [&](const Json& e, const std::string&) { out.push_back(e.get<std::string>()); });
  return out;
}

std::string item_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Builds the readable form of a rule's conditions. A one-element list is written like a single
// value, "port=443"; longer ones give "port=[80 443]", and with invert the whole becomes
// "!(port=[80 443])".
std::string describe_items(const Json& items, bool invert) {
  std::string out;
  for (const auto& [key, value] : items.items()) {
    if (value.is_null()) continue;
    std::string part;
    if (value.is_boolean()) {
      // A condition set to false is left out, just like a null one; true shows as the bare key.
      if (!value.get<bool>()) continue;
      part = key;
    } else if (value.is_array()) {
      if (value.size() == 1) {
        part = key + "=" + item_text(value[0]);
      } else {
        part = key + "=[";
        for (std::size_t i = 0; i < value.size(); ++i) part += (i ? " " : "") + item_text(value[i]);
        part += "]";
      }
    } else {
      part = key + "=" + item_text(value);
    }
    out += (out.empty() ? "" : " ") + part;
  }
  return invert ? "!(" + out + ")" : out;
}

// Gives "route(proxy)" for a route to proxy, "reject(drop)" for that method and "sniff(tls,http)"
// for two sniffers. Actions without a case are shown by name alone.
std::string describe_action(const Json& j, const std::string& action) {
  if (action == "route") return "route(" + get_or<std::string>(j, "outbound", "") + ")";
  if (action == "reject") {
    auto method = get_or<std::string>(j, "method", "");
    return method.empty() || method == "default" ? "reject" : "reject(" + method + ")";
  }
  if (action == "sniff") {
    auto sniffers = string_list(j, "sniffer");
    if (sniffers.empty()) return "sniff";
    std::string s = "sniff(";
    for (std::size_t i = 0; i < sniffers.size(); ++i) s += (i ? "," : "") + sniffers[i];
    return s + ")";
  }
  return action;
}

// The set is built once from kRuleItems, so a new rule item is picked up by itself. "invert" is
// taken out because Rule holds it as a field of its own.
bool is_rule_item(const std::string& key) {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    for (const auto& f : kRuleItems) k.insert(f.key);
    k.erase("invert");
    return k;
  }();
  return keys.count(key) > 0;
}

Rule read_rule(const Json& j) {
  Rule r;
  r.action = get_or<std::string>(j, "action", "route");
  // An empty string passes the check, so it needs the same default as a missing key.
  if (r.action.empty()) r.action = "route";
  r.invert = get_or<bool>(j, "invert", false);
  r.outbound = get_or<std::string>(j, "outbound", "");
  if (get_or<std::string>(j, "type", "") == "logical") {
    r.logical = true;
    r.mode = get_or<std::string>(j, "mode", "");
    // Recurses before the description is made, because that is put together from the descriptions
    // of the nested rules.
    for (const auto& sub : j.value("rules", Json::array())) r.rules.push_back(read_rule(sub));
    std::string joined;
    for (const auto& sub : r.rules) {
      // Two nested rules under "or" give "(domain=a) || (port=443)". Any other mode is joined with
      // "&&", and create_service later refuses a mode that is neither "and" nor "or".
      joined += (joined.empty() ? "" : (r.mode == "or" ? " || " : " && ")) + ("(" + sub.description + ")");
    }
    r.description = r.invert ? "!(" + joined + ")" : joined;
  } else {
    for (const auto& [key, value] : j.items()) {
      // Keeps the matching conditions only; options of the action, such as override_port, do not
      // enter items or the description.
      if (is_rule_item(key)) r.items[key] = value;
    }
    r.description = describe_items(r.items, r.invert);
  }
  r.action_description = describe_action(j, r.action);
  return r;
}

// Expects a document that check_document has accepted, as it reads without checking types. Missing
// keys take the fallbacks given here, so the result needs no further defaulting of these values.
Config read_config(const Json& doc) {
  Config c;
  // The whole document is kept because create_service reads options that are not copied into the
  // structures below, such as "flow" or "gso".
  c.raw = doc;
  // The conditional makes a temporary copy in either case, and the const reference keeps it alive
  // to the end of the function. The same holds for the sections below.
  const Json& log = doc.contains("log") ? doc["log"] : Json();
  c.log.disabled = get_or<bool>(log, "disabled", false);
  c.log.level = get_or<std::string>(log, "level", "");
  c.log.output = get_or<std::string>(log, "output", "");
  c.log.timestamp = get_or<bool>(log, "timestamp", false);

  const Json& exp = doc.contains("experimental") ? doc["experimental"] : Json();
  // clash_api stays unset unless the object is there, so its presence tells whether the API was
  // configured at all.
  if (exp.is_object() && exp.contains("clash_api") && exp["clash_api"].is_object()) {
    const Json& api = exp["clash_api"];
    ClashApi a;
    a.external_controller = get_or<std::string>(api, "external_controller", "");
    a.external_ui = get_or<std::string>(api, "external_ui", "");
    a.secret = get_or<std::string>(api, "secret", "");
    a.default_mode = get_or<std::string>(api, "default_mode", "");
    a.allow_origin = string_list(api, "access_control_allow_origin");
    a.allow_private_network = get_or<bool>(api, "access_control_allow_private_network", false);
    c.clash_api = a;
  }
  if (exp.is_object() && exp.contains("cache_file") && exp["cache_file"].is_object()) {
    const Json& cf = exp["cache_file"];
    c.cache_file.enabled = get_or<bool>(cf, "enabled", false);
    c.cache_file.path = get_or<std::string>(cf, "path", "");
    // An empty path counts as missing.
    if (c.cache_file.path.empty()) c.cache_file.path = "cache.db";
    c.cache_file.cache_id = get_or<std::string>(cf, "cache_id", "");
  }

  for (const auto& in : doc.value("inbounds", Json::array())) {
    Inbound i;
    i.type = get_or<std::string>(in, "type", "");
    i.tag = get_or<std::string>(in, "tag", "");
    // Assigned only when given, so a missing address keeps the default of Inbound.
    if (in.contains("listen") && in["listen"].is_string()) i.listen = in["listen"].get<std::string>();
    // The range was proved by the U16 check, so narrowing to 16 bits loses nothing. A missing port
    // reads as 0.
    i.listen_port = get_or<std::uint16_t>(in, "listen_port", 0);
    for (const auto& u : in.value("users", Json::array())) {
      i.users.push_back({get_or<std::string>(u, "username", ""), get_or<std::string>(u, "password", "")});
    }
    i.sniff = get_or<bool>(in, "sniff", false);
    i.stack = get_or<std::string>(in, "stack", "");
    i.interface_name = get_or<std::string>(in, "interface_name", "");
    c.inbounds.push_back(std::move(i));
  }

  for (const auto& out : doc.value("outbounds", Json::array())) {
    Outbound o;
    o.type = get_or<std::string>(out, "type", "");
    o.tag = get_or<std::string>(out, "tag", "");
    // UDP is on unless the outbound is limited to TCP: a missing network gives "", which differs
    // from "tcp".
    o.udp = get_or<std::string>(out, "network", "") != "tcp";
    // The test also keeps out a null list, which passes the check.
    if (out.contains("outbounds") && out["outbounds"].is_array()) {
      for (const auto& m : out["outbounds"]) o.members.push_back(m.get<std::string>());
    }
    o.default_member = get_or<std::string>(out, "default", "");
    o.interrupt_exist_connections = get_or<bool>(out, "interrupt_exist_connections", false);
    o.server = get_or<std::string>(out, "server", "");
    o.server_port = get_or<std::uint16_t>(out, "server_port", 0);
    c.outbounds.push_back(std::move(o));
  }

  const Json& route = doc.contains("route") ? doc["route"] : Json();
  if (route.is_object()) {
    if (route.contains("rules")) {
      const Json& rules = route["rules"];
      // Follows check_route_rules in taking a single object as a list of one.
      if (rules.is_object()) {
        c.route.rules.push_back(read_rule(rules));
      } else if (rules.is_array()) {
        for (const auto& r : rules) c.route.rules.push_back(read_rule(r));
      }
    }
    if (route.contains("rule_set")) {
      // Reads one rule-set. Fields that its type does not have come out empty, such as the path of
      // a remote one.
      auto add = [&](const Json& rs) {
        c.route.rule_sets.push_back({get_or<std::string>(rs, "type", ""), get_or<std::string>(rs, "tag", ""),
                                     get_or<std::string>(rs, "path", ""), get_or<std::string>(rs, "url", "")});
      };
      const Json& rs = route["rule_set"];
      if (rs.is_object()) add(rs);
      if (rs.is_array()) {
        for (const auto& e : rs) add(e);
      }
    }
    c.route.final_outbound = get_or<std::string>(route, "final", "");
    c.route.auto_detect_interface = get_or<bool>(route, "auto_detect_interface", false);
    c.route.default_interface = get_or<std::string>(route, "default_interface", "");
    c.route.find_process = get_or<bool>(route, "find_process", false);
  }

  const Json& dns = doc.contains("dns") ? doc["dns"] : Json();
  if (dns.is_object()) {
    // Only servers, the final server and the fakeip switch are copied; DNS rules are checked but
    // remain in raw alone.
    for (const auto& s : dns.value("servers", Json::array())) {
      c.dns.servers.push_back({get_or<std::string>(s, "tag", ""), get_or<std::string>(s, "address", ""),
                               get_or<std::string>(s, "address_resolver", ""), get_or<std::string>(s, "detour", "")});
    }
    c.dns.final_server = get_or<std::string>(dns, "final", "");
    if (dns.contains("fakeip")) c.dns.fakeip_enabled = get_or<bool>(dns["fakeip"], "enabled", false);
  }
  return c;
}

// badjson.MergeJSON: objects merge key by key, lists are appended, any
// other value of the later file wins.
Json merge(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    Json out = a;
    // Recurses for keys present on both sides. Merging {"log": {"level": "info"}} with {"log":
    // {"timestamp": true}} keeps both settings.
    for (const auto& [k, v] : b.items()) out[k] = out.contains(k) ? merge(out[k], v) : v;
    return out;
  }
  if (a.is_array() && b.is_array()) {
    Json out = a;
    // Nothing is deduplicated, so equal tags from two files end up side by side; the check after
    // merging finds them.
    for (const auto& v : b) out.push_back(v);
    return out;
  }
  return b;
}

// Returns nullopt with the reason in error. Comments are filtered first, then the scanner finds
// the end of the first value or reports the syntax error, and only then is the text parsed.
std::optional<Json> parse_document(const ConfigFile& file, std::string& error) {
  std::string filtered = filter_comments(file.content);
  ScanResult scan = scan_first_value(filtered, file.content);
  if (scan.error) {
    error = *scan.error;
    return std::nullopt;
  }
  // Parses only up to the end the scanner found. Exceptions are switched off, so a failure comes
  // back as a discarded value.
  Json doc = Json::parse(filtered.begin(), filtered.begin() + static_cast<std::ptrdiff_t>(scan.end), nullptr, false);
  if (doc.is_discarded()) {
    error = "invalid JSON";
    return std::nullopt;
  }
  return doc;
}

void check_document(Ctx& ctx, const Json& doc) {
  if (doc.is_null()) return;
  if (!doc.is_object()) type_error("", doc, "option._Options");
  // Has to run before the tags are read, since get_or relies on each tag being a string.
  check_object(ctx, doc, "", kOptions);
  // Tags must be unique among inbounds, and among outbounds with endpoints.
  std::set<std::string> seen;
  for (const auto& in : doc.value("inbounds", Json::array())) {
    auto tag = get_or<std::string>(in, "tag", "");
    // Untagged entries may occur any number of times.
    if (tag.empty()) continue;
    if (!seen.insert(tag).second) fail("", "duplicate inbound tag: " + tag);
  }
  // Starts afresh, so an inbound and an outbound may share a tag.
  seen.clear();
  for (const auto& out : doc.value("outbounds", Json::array())) {
    auto tag = get_or<std::string>(out, "tag", "");
    if (tag.empty()) continue;
    if (!seen.insert(tag).second) fail("", "duplicate outbound/endpoint tag: " + tag);
  }
}

// Returns false so that a check can report and leave in one statement.
bool fatal(std::vector<StdMessage>& messages, std::string text) {
  messages.push_back({Level::Fatal, std::move(text)});
  return false;
}

// The host part of a DNS server address, or "" when the address names no host.
std::string dns_host(const std::string& address, std::string& scheme) {
  scheme.clear();
  // These two words are complete addresses. They are returned as the scheme, which lets the caller
  // handle them like the others.
  if (address == "local" || address == "fakeip") {
    scheme = address;
    return "";
  }
  std::string rest = address;
  auto sep = address.find("://");
  if (sep != std::string::npos) {
    scheme = address.substr(0, sep);
    rest = address.substr(sep + 3);
  }
  // What follows these schemes is not a host, so no resolver may be asked for.
  if (scheme == "rcode" || scheme == "dhcp") return "";
  auto end = rest.find_first_of("/?#");
  std::string hostport = rest.substr(0, end);
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    // Takes the text between the brackets: "[::1]:53" has its ']' at index 4 and yields the 3
    // characters "::1".
    return hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  // Must come before the port is cut off, or "::1" would lose its end at the last colon and become
  // ":".
  if (parse_ip(hostport)) return hostport;  // a bare IPv6 address
  auto colon = hostport.rfind(':');
  return colon == std::string::npos ? hostport : hostport.substr(0, colon);
}

}  // namespace

// Accepts exactly these spellings, the true values of Go's strconv.ParseBool. "yes", an empty
// string and an unset variable are all false.
bool env_true(const std::optional<std::string>& value) {
  if (!value) return false;
  static const std::set<std::string> truthy = {"1", "t", "T", "TRUE", "true", "True"};
  return truthy.count(*value) > 0;
}

// Adds up pairs of number and unit into nanoseconds: "1h30m" is 3600e9 plus 1800e9, or 5400
// seconds. Returns nullopt for malformed text or a result too large for 64 bits.
std::optional<std::int64_t> parse_duration_ns(std::string_view s) {
  // Go's time.ParseDuration, extended with "d" like sing-box's Duration.
  std::string orig(s);
  long double total = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "5" finds an empty unit below and fails.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  // The microsecond unit is accepted in three spellings: "us", and "s" after either the micro sign
  // or the Greek mu in UTF-8. std::less<> allows the lookup by string_view without a copy.
  static const std::map<std::string, long double, std::less<>> units = {
      {"ns", 1},         {"us", 1e3},        {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3}, {"ms", 1e6},
      {"s", 1e9},        {"m", 60e9},        {"h", 3600e9},      {"d", 86400e9}};
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t int_digits = i;
    long double value = int_digits ? std::stold(std::string(s.substr(0, i))) : 0;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      std::size_t start = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      frac_digits = i - start;
      // The digits after the dot are read as a fraction of their own, so "1.5h" becomes 1 + 0.5
      // and then 5400e9.
      if (frac_digits) value += std::stold("0." + std::string(s.substr(start, frac_digits)));
    }
    // A unit or a dot without any digit is refused; "1.s" and ".5s" both have one and pass.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    // The unit extends to the next digit or dot, which is what separates "h" from "30m" in
    // "1h30m".
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    auto unit = units.find(s.substr(i, u - i));
    if (unit == units.end()) return std::nullopt;
    total += value * unit->second;
    s.remove_prefix(u);
  }
  // Tested before the cast, because converting an out-of-range floating value to an integer is
  // undefined.
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // Cuts off fractions of a nanosecond. The sign is applied last, so the parts above are summed as
  // magnitudes.
  auto ns = static_cast<std::int64_t>(total);
  return negative ? -ns : ns;
}

// Checks each file on its own first, so an error can name its file, and then the merged result.
// Returns nullopt after adding one Fatal message; warnings may already be in the list.
std::optional<Config> decode_config(const std::vector<ConfigFile>& files, const Getenv& getenv,
                                    std::vector<StdMessage>& messages) {
  // One Ctx for all files and for the merged check, so a deprecation note is not repeated.
  Ctx ctx{getenv, &messages, {}};
  std::vector<Json> docs;
  for (const auto& file : files) {
    std::string prefix = "decode config at " + file.path + ": ";
    std::string error;
    auto doc = parse_document(file, error);
    if (!doc) {
      fatal(messages, prefix + error);
      return std::nullopt;
    }
    try {
      check_document(ctx, *doc);
    } catch (const DecodeError& e) {
      fatal(messages, prefix + e.text);
      return std::nullopt;
    }
    docs.push_back(std::move(*doc));
  }
  // Without files the result is a Config made of defaults.
  if (docs.empty()) return read_config(Json::object());
  // A single document has just been checked and needs neither merging nor a second pass.
  if (docs.size() == 1) return read_config(docs.front());
  Json merged;
  // The order of the files matters, as later scalars replace earlier ones. The first document is
  // taken whole.
  for (const auto& d : docs) merged = merged.is_null() ? d : merge(merged, d);
  try {
    // Files that are valid alone can clash once merged: if both define an inbound tagged "in", the
    // joined list fails as a duplicate. No single file is at fault, so the message names the
    // merge.
    check_document(ctx, merged);
  } catch (const DecodeError& e) {
    fatal(messages, "unmarshal merged config: " + e.text);
    return std::nullopt;
  }
  return read_config(merged);
}

// Expects a Config from decode_config and tests what needs more than one value or a known set of
// names. Stops at the first fatal finding with false. prefix goes in front of the fatal texts
// written here, but not in front of the deprecation notes.
bool create_service(const Config& config, const Getenv& getenv, std::vector<StdMessage>& messages,
                    std::string_view prefix) {
  std::string p(prefix);
  Ctx ctx{getenv, &messages, {}};

  // An empty level means none was given and is not an error.
  if (!config.log.level.empty() && !parse_level(config.log.level)) {
    return fatal(messages, p + "create log factory: parse log level: unknown log level: " + config.log.level);
  }

  // The router: rules, then DNS servers.
  for (std::size_t i = 0; i < config.route.rules.size(); ++i) {
    const Rule& r = config.route.rules[i];
    // read_rule has turned a missing action into "route", so a rule without action and outbound is
    // caught here as well.
    if (r.action == "route" && r.outbound.empty()) {
      return fatal(messages, p + "initialize router: parse rule[" + std::to_string(i) + "]: missing outbound field");
    }
    // The check of the tables only made sure that the mode is a string.
    if (r.logical && r.mode != "and" && r.mode != "or") {
      return fatal(messages, p + "initialize router: parse rule[" + std::to_string(i) +
                                 "]: unknown logical rule mode: " + r.mode);
    }
  }
  std::map<std::string, std::size_t> dns_index;
  for (std::size_t i = 0; i < config.dns.servers.size(); ++i) {
    const auto& s = config.dns.servers[i];
    // An untagged server is known by its position, so the third one is "2". The index is filled
    // before any server is judged, because a server may name a resolver listed after it.
    dns_index[s.tag.empty() ? std::to_string(i) : s.tag] = i;
  }
  // The empty scheme stands for a plain address without "://".
  static const std::set<std::string> schemes = {"", "local", "fakeip", "udp", "tcp", "tls", "https", "h3",
                                                "quic", "rcode", "dhcp"};
  static const std::set<std::string> rcodes = {"success", "format_error", "server_failure", "name_error",
                                               "not_implemented", "refused"};
  for (std::size_t i = 0; i < config.dns.servers.size(); ++i) {
    const auto& s = config.dns.servers[i];
    std::string name = s.tag.empty() ? std::to_string(i) : s.tag;
    std::string where = p + "initialize router: parse dns server[" + name + "]: ";
    if (s.address.empty()) return fatal(messages, where + "missing address");
    std::string scheme;
    std::string host = dns_host(s.address, scheme);
    if (!schemes.count(scheme)) return fatal(messages, where + "unknown transport scheme: " + scheme);
    if (scheme == "rcode" && !rcodes.count(s.address.substr(8))) {
      return fatal(messages, where + "unknown rcode: " + s.address.substr(8));
    }
    // A host name must itself be resolved first, so it needs another server for that; an IP
    // address or a scheme without a host does not.
    bool domain = !host.empty() && !parse_ip(host);
    if (domain && s.address_resolver.empty()) return fatal(messages, where + "missing address_resolver");
    if (!s.address_resolver.empty() && !dns_index.count(s.address_resolver)) {
      return fatal(messages, where + "address resolver not found: " + s.address_resolver);
    }
  }
  for (const auto& s : config.dns.servers) {
    // Following the resolvers from any server must end.
    std::set<std::string> visited;
    std::string at = s.tag;
    while (!at.empty()) {
      // Meeting a tag twice means a loop: with a resolved by b and b by a, the walk visits a, b
      // and then a again.
      if (!visited.insert(at).second) {
        return fatal(messages, p + "initialize router: found circular reference in dns servers");
      }
      auto it = dns_index.find(at);
      if (it == dns_index.end()) break;
      at = config.dns.servers[it->second].address_resolver;
    }
  }
  if (!config.dns.servers.empty()) {
    std::string final_tag = config.dns.final_server;
    if (!final_tag.empty() && !dns_index.count(final_tag)) {
      return fatal(messages, p + "initialize router: default dns server not found: " + final_tag);
    }
    // Without a final server the first one is the default. The lookup by tag cannot add an entry,
    // since the tag was found just above.
    const auto& def = final_tag.empty() ? config.dns.servers.front() : config.dns.servers[dns_index[final_tag]];
    if (def.address == "fakeip") {
      return fatal(messages, p + "initialize router: default DNS server cannot be fakeip");
    }
  }

  // Inbounds.
  const Json inbounds = config.raw.value("inbounds", Json::array());
  for (const auto& in : inbounds) {
    if (get_or<std::string>(in, "type", "") != "tun") continue;
    bool legacy = false;
    // A key set to null does not count as used.
    for (const auto& f : kTunLegacyAddress) legacy = legacy || (in.contains(f.key) && !in[f.key].is_null());
    // A false result means that the ERROR and FATAL pair is already in the list, so nothing is
    // added here.
    if (legacy && !report(ctx, kTunAddressX)) return false;
    // Raised only for gso set to true; writing false needs no migration.
    if (get_or<bool>(in, "gso", false) && !report(ctx, kTunGso)) return false;
  }

  // Outbounds.
  const Json outbounds = config.raw.value("outbounds", Json::array());
  // The empty name is accepted, so a fingerprint may be left out.
  static const std::set<std::string> fingerprints = {
      "",       "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
      "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"};
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& o = outbounds[i];
    std::string where = p + "initialize outbound[" + std::to_string(i) + "]: ";
    std::string type = get_or<std::string>(o, "type", "");
    if (type == "vless") {
      auto flow = get_or<std::string>(o, "flow", "");
      // Empty means no flow; the one supported flow has to match exactly.
      if (!flow.empty() && flow != "xtls-rprx-vision") return fatal(messages, where + "unsupported flow: " + flow);
      auto encoding = get_or<std::string>(o, "packet_encoding", "");
      if (encoding != "" && encoding != "packetaddr" && encoding != "xudp") {
        return fatal(messages, where + "unknown packet encoding: " + encoding);
      }
      const Json tls = o.value("tls", Json::object());
      // The inner settings are examined only while TLS is enabled. The test also proves that tls
      // is an object, which the value calls below require.
      if (get_or<bool>(tls, "enabled", false)) {
        const Json utls = tls.value("utls", Json::object());
        const Json reality = tls.value("reality", Json::object());
        bool utls_on = get_or<bool>(utls, "enabled", false);
        if (get_or<bool>(reality, "enabled", false)) {
          // Comes before the key checks, so a missing uTLS is reported even when the key is wrong
          // too.
          if (!utls_on) return fatal(messages, where + "uTLS is required by reality client");
          auto key = base64url_decode(get_or<std::string>(reality, "public_key", ""));
          if (!key) return fatal(messages, where + "decode public_key: illegal base64 data");
          // A missing key decodes to an empty string without an error and is refused here. 32
          // bytes correspond to 43 characters.
          if (key->size() != 32) return fatal(messages, where + "invalid public_key");
          auto short_id = get_or<std::string>(reality, "short_id", "");
          // Up to 8 bytes written as hex, so an odd number of digits is refused. An empty id
          // passes all three tests.
          if (short_id.size() > 16 || short_id.size() % 2 != 0 || !is_hex(short_id)) {
            return fatal(messages, where + "invalid short_id");
          }
        }
        auto fp = get_or<std::string>(utls, "fingerprint", "");
        if (utls_on && !fingerprints.count(fp)) return fatal(messages, where + "unknown uTLS fingerprint: " + fp);
      }
    } else if (type == "selector" || type == "urltest") {
      // Covers a missing, a null and an empty list.
      if (o.value("outbounds", Json::array()).empty()) return fatal(messages, where + "missing tags");
      if (type == "urltest") {
        // The defaults take part in the comparison: an interval of "1h" alone fails, because
        // idle_timeout is then 30 minutes.
        auto interval = parse_duration_ns(get_or<std::string>(o, "interval", "3m")).value_or(0);
        auto idle = parse_duration_ns(get_or<std::string>(o, "idle_timeout", "30m")).value_or(0);
        if (interval > idle) return fatal(messages, where + "interval must be less or equal than idle_timeout");
      }
    } else if (type == "direct") {
      // The result can be ignored, as this note only warns.
      if (o.contains("override_address") || o.contains("override_port")) report(ctx, kDestinationOverride);
    }
  }

  if (config.clash_api) {
    // Both keys exist here, because read_config sets clash_api only after finding them. Indexing a
    // const Json with a missing key would be undefined.
    const Json& api = config.raw["experimental"]["clash_api"];
    for (const char* legacy : {"cache_file", "cache_id", "store_mode", "store_selected", "store_fakeip"}) {
      if (!api.contains(legacy) || api[legacy].is_null()) continue;
      // False and an empty string count as not used, so they pass.
      if (api[legacy] == false || api[legacy] == "") continue;
      return fatal(messages, p + "create clash-server: cache_file and related fields in Clash API is deprecated in "
                                 "sing-box 1.8.0, use experimental.cache_file instead.");
    }
  }
  return true;
}

// Resolves the references between parts of the Config and returns false at the first that leads
// nowhere. File access goes through file_exists, so the caller decides how paths are looked up.
bool start_checks(const Config& config, const std::function<bool(const std::string&)>& file_exists,
                  std::vector<StdMessage>& messages, std::string_view prefix) {
  std::string p(prefix);
  std::set<std::string> tags;
  for (const auto& o : config.outbounds) {
    // Untagged outbounds cannot be referred to, and an empty tag in the set would let an empty
    // name pass as found.
    if (!o.tag.empty()) tags.insert(o.tag);
  }
  if (!config.route.final_outbound.empty() && !tags.count(config.route.final_outbound)) {
    return fatal(messages, p + "default outbound not found: " + config.route.final_outbound);
  }
  for (const auto& o : config.outbounds) {
    if (o.type != "selector" && o.type != "urltest") continue;
    std::string where = p + "start outbound/" + o.type + "[" + o.tag + "]: ";
    for (std::size_t i = 0; i < o.members.size(); ++i) {
      // Uses the complete set, so a group may name outbounds or groups that are listed after it.
      if (!tags.count(o.members[i])) {
        return fatal(messages, where + "outbound " + std::to_string(i) + " not found: " + o.members[i]);
      }
    }
    if (!o.default_member.empty() &&
        std::find(o.members.begin(), o.members.end(), o.default_member) == o.members.end()) {
      return fatal(messages, where + "default outbound not found: " + o.default_member);
    }
  }
  for (std::size_t i = 0; i < config.dns.servers.size(); ++i) {
    // The switch and the server are set in different places, so a fakeip server without the
    // enabled switch is caught here.
    if (config.dns.servers[i].address == "fakeip" && !config.dns.fakeip_enabled) {
      return fatal(messages, p + "initialize DNS server[" + std::to_string(i) + "]: fakeip not enabled");
    }
  }
  std::set<std::string> rule_set_tags;
  for (std::size_t i = 0; i < config.route.rule_sets.size(); ++i) {
    const auto& rs = config.route.rule_sets[i];
    // Gathered completely before the rules are looked at below. Only local sets are tested for
    // their file.
    rule_set_tags.insert(rs.tag);
    if (rs.type == "local" && !file_exists(rs.path)) {
      return fatal(messages, p + "initialize rule-set[" + std::to_string(i) + "]: open " + rs.path +
                                 ": no such file or directory");
    }
  }
  for (std::size_t i = 0; i < config.route.rules.size(); ++i) {
    // A rule without the item gives an empty list and passes.
    for (const auto& tag : string_list(config.route.rules[i].items, "rule_set")) {
      if (!rule_set_tags.count(tag)) {
        return fatal(messages, p + "initialize rule[" + std::to_string(i) + "]: rule-set not found: " + tag);
      }
    }
  }
  return true;
}

namespace {

// Keeps the order of the table, which is also the order accepted_keys returns.
std::vector<std::string> keys_of(const std::vector<Field>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

// Built once from the tables that drive the checks, so the keys follow them by themselves. A new
// shape, however, appears here only after it gets a line of its own.
const std::map<std::string, std::vector<std::string>>& kinds() {
  static const std::map<std::string, std::vector<std::string>> table = [] {
    std::map<std::string, std::vector<std::string>> t;
    t["options"] = keys_of(kOptions.fields);
    t["log"] = keys_of(kLog.fields);
    t["dns"] = keys_of(kDns.fields);
    t["dns/server"] = keys_of(kDnsServer.fields);
    t["dns/fakeip"] = keys_of(kFakeIp.fields);
    t["ntp"] = keys_of(kNtp.fields);
    t["route"] = keys_of(kRoute.fields);
    t["experimental"] = keys_of(kExperimental.fields);
    t["experimental/clash_api"] = keys_of(kClashApi.fields);
    t["experimental/cache_file"] = keys_of(kCacheFile.fields);
    t["inbound/tun"] = keys_of(kTunInbound.fields);
    t["inbound/mixed"] = keys_of(kMixedInbound.fields);
    t["inbound/http"] = keys_of(kMixedInbound.fields);
    t["inbound/socks"] = keys_of(kSocksInbound.fields);
    t["outbound/vless"] = keys_of(kVless.fields);
    t["outbound/direct"] = keys_of(kDirect.fields);
    t["outbound/block"] = keys_of(kStub.fields);
    t["outbound/dns"] = keys_of(kStub.fields);
    t["outbound/selector"] = keys_of(kSelector.fields);
    t["outbound/urltest"] = keys_of(kUrlTest.fields);
    t["outbound/tls"] = keys_of(kOutboundTls.fields);
    t["outbound/tls/utls"] = keys_of(kUtls.fields);
    t["outbound/tls/reality"] = keys_of(kReality.fields);
    t["outbound/multiplex"] = keys_of(kMultiplex.fields);
    for (const auto& [action, fields] : route_actions()) {
      // "action" is added by hand because check_rule handles that key outside the tables.
      t["route/rule/" + action] = keys_of(kRuleItems + fields + std::vector<Field>{{"action", T::String}});
    }
    for (const auto& [action, fields] : dns_actions()) {
      // The prefix keeps DNS actions apart from route actions of the same name, such as "reject".
      t["dns/rule/" + action] = keys_of(kDnsRuleItems + fields + std::vector<Field>{{"action", T::String}});
    }
    for (const auto& [type, shape] : rule_set_shapes()) t["route/rule_set/" + type] = keys_of(shape.fields);
    return t;
  }();
  return table;
}

}  // namespace

std::vector<std::string> accepted_keys(std::string_view kind) {
  // An unknown kind gives an empty list, not an error.
  auto it = kinds().find(std::string(kind));
  return it == kinds().end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> object_kinds() {
  std::vector<std::string> out;
  // The names come out sorted, as the map is ordered by key.
  for (const auto& [k, v] : kinds()) out.push_back(k);
  return out;
}

}  // namespace devcore
