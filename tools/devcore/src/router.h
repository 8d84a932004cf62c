// Which outbound a connection takes: the route rules in order, the clash
// mode, and the current member of each group. The development core dials
// every proxy outbound directly, but reports the route sing-box would take.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"

namespace devcore {

struct ConnectionInfo {
  std::string inbound_type;
  std::string inbound_tag;
  std::string network = "tcp";
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string destination_host;  // domain name, or an address as text
  std::uint16_t destination_port = 0;
  std::string auth_user;
};

struct Decision {
  enum class Kind { Dial, Reject, NotFound };
  Kind kind = Kind::Dial;
  std::string outbound;             // the tag the rule (or final) named
  std::vector<std::string> chains;  // leaf first, ending at `outbound`
  std::string leaf_type;            // type of the leaf outbound ("vless", "direct", "dns", ...)
  std::string rule;                 // "<rule> => <action>" or "final"
};

// True for addresses sing-box does not count as public (loopback, private,
// link-local, multicast, unspecified).
bool is_private_address(const std::string& address);
// Whether `address` lies in `cidr` ("10.0.0.0/8", "ff00::/8").
bool in_cidr(const std::string& address, const std::string& cidr);

class Router {
 public:
  explicit Router(const Config& config);

  Decision route(const ConnectionInfo& info) const;

  // Clash mode.
  std::string mode() const;
  std::vector<std::string> mode_list() const { return mode_list_; }
  // Matches exactly, then ignoring case; returns the stored mode when it
  // changed, nullopt when nothing changed (unknown modes are ignored).
  std::optional<std::string> set_mode(const std::string& requested);

  // Groups.
  const Outbound* find(const std::string& tag) const;
  const std::vector<Outbound>& outbounds() const { return outbounds_; }
  std::string now(const Outbound& group) const;  // current member; "" for an untested urltest
  bool select(const std::string& selector, const std::string& member);
  std::string default_outbound() const;
  std::vector<std::string> chain(const std::string& tag) const;
  bool udp(const Outbound& outbound) const;

  // What the cache file keeps: the mode and each selector's choice.
  nlohmann::json state() const;
  void restore(const nlohmann::json& state);

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  bool matches(const Rule& rule, const ConnectionInfo& info, const std::string& mode) const;

  std::vector<Outbound> outbounds_;
  std::map<std::string, std::size_t> index_;
  std::vector<Rule> rules_;
  std::string final_;
  std::vector<std::string> mode_list_;
  mutable std::mutex mutex_;
  std::string mode_;
  std::map<std::string, std::string> selected_;
};

}  // namespace devcore
