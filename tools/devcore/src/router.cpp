/*
 * Decides which outbound a connection uses by testing the configured rules in order and following
 * selector and urltest groups down to a concrete outbound. The top helpers compare addresses,
 * ports and domains with JSON rule values; matches() combines them per rule, and route() turns the
 * first deciding rule, or the default outbound, into a Decision. The constructor builds the tag
 * index and the mode list. The current mode and the selector choices change at run time and are
 * guarded by mutex_; both can be exported with state() and loaded again with restore().
 */
#include "router.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <regex>
#include <set>

namespace devcore {

namespace {

// An IPv4 address uses the first four bytes and leaves the rest zero.
struct Ip {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

// Accepts bracketed and zoned text: "[fe80::1%eth0]" is read as "fe80::1". A domain name or an
// empty string gives nullopt, which the rule code uses to tell names from addresses.
std::optional<Ip> parse(const std::string& text) {
  std::string s = text;
  if (!s.empty() && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
      // Unmap ::ffff:a.b.c.d so that IPv4 rules apply to it.
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.v6 = false;
    }
    return ip;
  }
  return std::nullopt;
}

bool prefix_match(const Ip& ip, const Ip& net, int bits) {
  if (ip.v6 != net.v6) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[static_cast<std::size_t>(i)] & mask) != (net.bytes[static_cast<std::size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool iequals(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Rule values may be a single item or a list; this gives both the same shape, and null becomes an
// empty list that matches nothing.
std::vector<nlohmann::ordered_json> values(const nlohmann::ordered_json& v) {
  std::vector<nlohmann::ordered_json> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e);
  } else if (!v.is_null()) {
    out.push_back(v);
  }
  return out;
}

bool any_string(const nlohmann::ordered_json& v, const std::function<bool(const std::string&)>& pred) {
  for (const auto& e : values(v)) {
    if (e.is_string() && pred(e.get<std::string>())) return true;
  }
  return false;
}

// Either end may be left out: "1000:2000" is inclusive, ":3000" means 0 to 3000 and "4000:" means
// 4000 to 65535. Text without a colon is no range and does not match.
bool port_in_ranges(const nlohmann::ordered_json& v, std::uint16_t port) {
  return any_string(v, [port](const std::string& r) {
    auto colon = r.find(':');
    if (colon == std::string::npos) return false;
    std::string a = r.substr(0, colon);
    std::string b = r.substr(colon + 1);
    long lo = a.empty() ? 0 : std::strtol(a.c_str(), nullptr, 10);
    long hi = b.empty() ? 65535 : std::strtol(b.c_str(), nullptr, 10);
    return port >= lo && port <= hi;
  });
}

bool port_listed(const nlohmann::ordered_json& v, std::uint16_t port) {
  for (const auto& e : values(v)) {
    // Only JSON numbers count here; a port written as a string is passed over.
    if (e.is_number() && e.get<long>() == port) return true;
  }
  return false;
}

bool domain_matches(const std::string& key, const nlohmann::ordered_json& v, const std::string& host) {
  // The host is empty when the destination is an address, so domain items do not match address
  // literals.
  if (host.empty()) return false;
  std::string h = lower(host);
  if (key == "domain") return any_string(v, [&](const std::string& d) { return lower(d) == h; });
  if (key == "domain_suffix") {
    return any_string(v, [&](const std::string& s) {
      std::string suffix = lower(s);
      // A leading dot asks for a real subdomain: ".example.com" matches "a.example.com" but not
      // "example.com". Without the dot both match, while "notexample.com" does not, because a dot
      // is put before the suffix.
      if (!suffix.empty() && suffix[0] == '.') return h.size() >= suffix.size() && h.ends_with(suffix);
      return h == suffix || h.ends_with("." + suffix);
    });
  }
  if (key == "domain_keyword") {
    return any_string(v, [&](const std::string& k) { return h.find(lower(k)) != std::string::npos; });
  }
  if (key == "domain_regex") {
    return any_string(v, [&](const std::string& re) {
      try {
        // Searches anywhere in the host, so a pattern needs its own anchors. Unlike the other
        // kinds it sees the host in its original case. A pattern that does not compile counts as
        // no match and does not abort routing.
        return std::regex_search(host, std::regex(re));
      } catch (const std::regex_error&) {
        return false;
      }
    });
  }
  return false;
}

}  // namespace

// Also covers loopback, link-local, multicast, unspecified and broadcast addresses, not only the
// private ranges. Text that is no address gives false.
bool is_private_address(const std::string& address) {
  auto ip = parse(address);
  if (!ip) return false;
  static const std::vector<std::pair<std::string, int>> v4 = {
      {"0.0.0.0", 32},   {"127.0.0.0", 8},   {"169.254.0.0", 16}, {"10.0.0.0", 8},
      {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"224.0.0.0", 4},    {"255.255.255.255", 32}};
  static const std::vector<std::pair<std::string, int>> v6 = {
      {"::", 128}, {"::1", 128}, {"fe80::", 10}, {"fc00::", 7}, {"ff00::", 8}};
  for (const auto& [net, bits] : ip->v6 ? v6 : v4) {
    // The table entries are fixed valid literals, so the parse result is used without a check; a
    // new entry must be valid too.
    if (prefix_match(*ip, *parse(net), bits)) return true;
  }
  return false;
}

bool in_cidr(const std::string& address, const std::string& cidr) {
  auto ip = parse(address);
  if (!ip) return false;
  auto slash = cidr.find('/');
  std::string net_text = slash == std::string::npos ? cidr : cidr.substr(0, slash);
  auto net = parse(net_text);
  if (!net) return false;
  // Without a slash the text is one address and is compared over its full width, 32 or 128 bits.
  int bits = slash == std::string::npos ? (net->v6 ? 128 : 32) : std::atoi(cidr.c_str() + slash + 1);
  return prefix_match(*ip, *net, bits);
}

Router::Router(const Config& config)
    : outbounds_(config.outbounds), rules_(config.route.rules), final_(config.route.final_outbound) {
  for (std::size_t i = 0; i < outbounds_.size(); ++i) {
    // emplace keeps the first outbound when a tag occurs twice. Outbounds without a tag are not
    // indexed and cannot be found by name.
    if (!outbounds_[i].tag.empty()) index_.emplace(outbounds_[i].tag, i);
  }
  mode_list_ = {"Rule", "Global", "Direct"};
  // Walks nested logical rules as well, so a mode named only in an inner rule is still selectable.
  // It is a std::function because the lambda has to call itself.
  std::function<void(const Rule&)> collect = [&](const Rule& r) {
    for (const auto& sub : r.rules) collect(sub);
    // The contains() test must come first: operator[] on a const JSON object requires the key to
    // exist.
    if (!r.items.contains("clash_mode") || !r.items["clash_mode"].is_string()) return;
    auto m = r.items["clash_mode"].get<std::string>();
    // Modes that differ only in case count as one, and the first spelling stays: "global" in a
    // rule adds nothing beside "Global".
    bool known = std::any_of(mode_list_.begin(), mode_list_.end(), [&](const auto& x) { return iequals(x, m); });
    if (!m.empty() && !known) mode_list_.push_back(m);
  };
  for (const auto& r : rules_) collect(r);
  std::string wanted = config.clash_api ? config.clash_api->default_mode : "";
  mode_ = "Rule";
  if (!wanted.empty()) {
    // A known default takes the spelling in the list; an unknown one is put at the front, so mode_
    // is a member of mode_list_ in either case.
    auto it = std::find_if(mode_list_.begin(), mode_list_.end(), [&](const auto& x) { return iequals(x, wanted); });
    if (it != mode_list_.end()) {
      mode_ = *it;
    } else {
      mode_list_.insert(mode_list_.begin(), wanted);
      mode_ = wanted;
    }
  }
}

std::string Router::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

// An exact spelling wins over one that differs in case. The result is the new mode only if
// something changed; nullopt stands for an unknown mode as well as for the mode already set.
std::optional<std::string> Router::set_mode(const std::string& requested) {
  std::lock_guard lock(mutex_);
  auto it = std::find(mode_list_.begin(), mode_list_.end(), requested);
  if (it == mode_list_.end()) {
    it = std::find_if(mode_list_.begin(), mode_list_.end(), [&](const auto& x) { return iequals(x, requested); });
  }
  if (it == mode_list_.end() || *it == mode_) return std::nullopt;
  mode_ = *it;
  return mode_;
}

// The pointer refers to an element of outbounds_, so it holds only while that container is
// unchanged. An unknown tag gives nullptr.
const Outbound* Router::find(const std::string& tag) const {
  auto it = index_.find(tag);
  return it == index_.end() ? nullptr : &outbounds_[it->second];
}

// For a selector the order is the explicit choice, then the configured default, then the first
// member. It locks mutex_ itself, so chain() and udp() call it without holding the lock.
std::string Router::now(const Outbound& group) const {
  if (group.type == "selector") {
    std::lock_guard lock(mutex_);
    auto it = selected_.find(group.tag);
    if (it != selected_.end()) return it->second;
    if (!group.default_member.empty()) return group.default_member;
    return group.members.empty() ? "" : group.members.front();
  }
  return "";  // urltest: no test has run
}

// Refuses unknown tags, groups that are not selectors and members that are not in the group, so
// selected_ holds only choices that now() can return as they are.
bool Router::select(const std::string& selector, const std::string& member) {
  const Outbound* group = find(selector);
  if (group == nullptr || group->type != "selector") return false;
  if (std::find(group->members.begin(), group->members.end(), member) == group->members.end()) return false;
  std::lock_guard lock(mutex_);
  selected_[selector] = member;
  return true;
}

std::string Router::default_outbound() const {
  if (!final_.empty()) return final_;
  return outbounds_.empty() ? "direct" : outbounds_.front().tag;
}

// Follows groups from the outside in and returns the path reversed, leaf first: "proxy" choosing
// "auto" choosing "node1" gives {"node1", "auto", "proxy"}. An unknown tag on the way gives an
// empty path, which route() reports as NotFound.
std::vector<std::string> Router::chain(const std::string& tag) const {
  std::vector<std::string> path;
  std::set<std::string> seen;
  std::string at = tag;
  // The set of visited tags ends the walk when groups refer back to each other.
  while (!at.empty() && seen.insert(at).second) {
    const Outbound* o = find(at);
    if (o == nullptr) {
      // With no outbounds configured, default_outbound() can name "direct" without an entry to
      // find, so it is accepted here as a built-in.
      if (outbounds_.empty() && at == "direct") return {"direct"};
      return {};
    }
    path.push_back(at);
    if (o->type != "selector" && o->type != "urltest") break;
    std::string next = now(*o);
    // now() is empty for urltest groups, so the first member stands in for the one a test would
    // have picked.
    if (next.empty() && !o->members.empty()) next = o->members.front();
    at = next;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// A group answers for its current member. When there is none to ask, as for a urltest group, whose
// now() is empty, the answer is true.
bool Router::udp(const Outbound& outbound) const {
  if (outbound.type != "selector" && outbound.type != "urltest") return outbound.udp;
  std::string member = now(outbound);
  const Outbound* m = member.empty() ? nullptr : find(member);
  if (m == nullptr || m == &outbound) return true;
  return udp(*m);
}

// Logical rules combine their sub-rules by recursion; plain rules test their items. The inversion
// comes last in both, on the finished result, and an inner rule applies its own before the outer
// one combines it.
bool Router::matches(const Rule& rule, const ConnectionInfo& info, const std::string& mode) const {
  bool result = true;
  if (rule.logical) {
    bool any = false;
    bool all = true;
    for (const auto& sub : rule.rules) {
      bool m = matches(sub, info, mode);
      any = any || m;
      all = all && m;
    }
    result = rule.mode == "or" ? any : all;
    return rule.invert ? !result : result;
  }
  // At most one of the two is non-empty, so address items and domain items cannot both match the
  // same destination.
  auto dest_ip = parse(info.destination_host) ? info.destination_host : std::string();
  auto dest_domain = dest_ip.empty() ? info.destination_host : std::string();
  // Items of one group (destination address, source address, destination
  // port, source port) match when any of them does; groups and the other
  // items must all match.
  std::optional<bool> dest_address;
  std::optional<bool> source_address;
  std::optional<bool> dest_port;
  std::optional<bool> source_port;
  auto orin = [](std::optional<bool>& group, bool m) { group = group.value_or(false) || m; };
  for (const auto& [key, v] : rule.items.items()) {
    // Null and false count as not written, so "ip_is_private": false does not ask for public
    // addresses.
    if (v.is_null() || (v.is_boolean() && !v.get<bool>())) continue;
    if (key == "domain" || key == "domain_suffix" || key == "domain_keyword" || key == "domain_regex") {
      orin(dest_address, domain_matches(key, v, dest_domain));
    } else if (key == "ip_cidr") {
      orin(dest_address, !dest_ip.empty() && any_string(v, [&](const auto& c) { return in_cidr(dest_ip, c); }));
    } else if (key == "ip_is_private") {
      orin(dest_address, !dest_ip.empty() && is_private_address(dest_ip));
    } else if (key == "source_ip_cidr") {
      orin(source_address, any_string(v, [&](const auto& c) { return in_cidr(info.source_ip, c); }));
    } else if (key == "source_ip_is_private") {
      orin(source_address, is_private_address(info.source_ip));
    } else if (key == "port") {
      orin(dest_port, port_listed(v, info.destination_port));
    } else if (key == "port_range") {
      orin(dest_port, port_in_ranges(v, info.destination_port));
    } else if (key == "source_port") {
      orin(source_port, port_listed(v, info.source_port));
    } else if (key == "source_port_range") {
      orin(source_port, port_in_ranges(v, info.source_port));
    } else if (key == "inbound") {
      result = result && any_string(v, [&](const auto& t) { return t == info.inbound_tag; });
    } else if (key == "network") {
      result = result && any_string(v, [&](const auto& n) { return n == info.network; });
    } else if (key == "auth_user") {
      result = result && any_string(v, [&](const auto& u) { return u == info.auth_user; });
    } else if (key == "clash_mode") {
      result = result && v.is_string() && iequals(v.get<std::string>(), mode);
    } else if (key == "ip_version") {
      // A domain destination leaves dest_ip empty, parse() then gives nullopt, and the item fails
      // for both versions.
      auto ip = parse(dest_ip);
      result = result && ip && v.is_number() && v.get<int>() == (ip->v6 ? 6 : 4);
    } else {
      // Process, Wi-Fi, rule-set and sniffed-protocol items need facts the
      // development core does not gather: they never match.
      result = false;
    }
  }
  for (const auto& group : {dest_address, source_address, dest_port, source_port}) {
    if (group) result = result && *group;
  }
  // A rule without effective items arrives here with true and so matches every connection unless
  // it is inverted.
  return rule.invert ? !result : result;
}

// Takes the first rule that matches and decides; without one the default outbound applies, with
// "final" as the rule text.
Decision Router::route(const ConnectionInfo& info) const {
  Decision d;
  // Read once up front, so that all rules are tested against the same mode even if it is switched
  // meanwhile, and the lock is not held during matching.
  std::string current_mode = mode();
  std::string tag;
  bool matched = false;
  for (const auto& rule : rules_) {
    if (!matches(rule, info, current_mode)) continue;
    std::string text = rule.description + " => " + rule.action_description;
    if (rule.action == "route") {
      tag = rule.outbound;
    } else if (rule.action == "reject" || rule.action == "hijack-dns") {
      d.kind = Decision::Kind::Reject;
      d.rule = text;
      return d;
    } else if (rule.action == "direct") {
      // The direct action skips the outbound lookup, so it works even if no outbound has the tag
      // "direct".
      d.chains = {"direct"};
      d.leaf_type = "direct";
      d.rule = text;
      return d;
    } else {
      continue;  // sniff, resolve and route-options do not end the search
    }
    d.rule = text;
    matched = true;
    break;
  }
  if (!matched) {
    tag = default_outbound();
    d.rule = "final";
  }
  // Stored before the chain is built, so that a NotFound decision still names the missing tag for
  // the log.
  d.outbound = tag;
  d.chains = chain(tag);
  if (d.chains.empty()) {
    d.kind = Decision::Kind::NotFound;
    return d;
  }
  const Outbound* leaf = find(d.chains.front());
  // The leaf is missing only for the built-in "direct" that chain() accepts without a configured
  // entry.
  d.leaf_type = leaf ? leaf->type : "direct";
  // A block outbound is turned into a rejection here, so callers never dial it; the chain and rule
  // text remain filled in.
  if (d.leaf_type == "block") d.kind = Decision::Kind::Reject;
  return d;
}

// Holds the lock throughout, so mode and choices belong to the same moment. Selectors without an
// explicit choice are left out.
nlohmann::json Router::state() const {
  std::lock_guard lock(mutex_);
  nlohmann::json selected = nlohmann::json::object();
  for (const auto& [group, member] : selected_) selected[group] = member;
  return {{"mode", mode_}, {"selected", selected}};
}

// Reads what state() produced and skips whatever has the wrong type or no longer fits the
// configuration, keeping the current value instead.
void Router::restore(const nlohmann::json& state) {
  if (!state.is_object()) return;
  if (state.contains("mode") && state["mode"].is_string()) {
    auto m = state["mode"].get<std::string>();
    // The lock ends with this block, before select() takes it again below. The mode must match a
    // listed one exactly, unlike in set_mode().
    std::lock_guard lock(mutex_);
    if (std::find(mode_list_.begin(), mode_list_.end(), m) != mode_list_.end()) mode_ = m;
  }
  if (state.contains("selected") && state["selected"].is_object()) {
    for (const auto& [group, member] : state["selected"].items()) {
      // Goes through select() for its checks; a saved member that has since left the group is
      // dropped.
      if (member.is_string()) select(group, member.get<std::string>());
    }
  }
}

}  // namespace devcore
