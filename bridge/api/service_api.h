#pragma once
// The host side of the service's API: the API base (a fallback from the build settings, or the
// interface's override), the user-config and invite-code requests with their error classes, and
// the base refresh through the interface ("updateApiDomain").
#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "json.h"

namespace tolvex {

class Host;

struct ConfigResponse {
  std::string fp, pbk, sni, server_ip, uuid;
};
Json toJson(const ConfigResponse& r);

struct InviteResponse {
  std::string invite_code, uuid;
};

struct ConfigError {
  int code = 0;
  std::string message;
  std::string text() const;  // "%d: %s"
};

// A result or an error text; the error reaches the interface as a rejected call.
struct ApiOutcome {
  Json value;
  std::optional<std::string> error;
};

class ServiceApi {
 public:
  struct Hooks {
    std::function<Json()> settings;              // the effective build settings
    std::function<void()> requestBaseRefresh;    // emits "updateApiDomain"
    std::function<void(const std::string&)> info;  // the window framework's log, info level
    std::chrono::milliseconds refreshWait{1000};
    std::chrono::milliseconds timeout{5000};
  };
  explicit ServiceApi(Hooks hooks) : hooks_(std::move(hooks)) {}

  std::string GetAPIDomain() const;
  void UpdateAPIDomainFromJS(const std::string& domain);
  void TriggerConfigUpdate() const;
  ApiOutcome GetUserConfig(const std::string& uuid) const;
  ApiOutcome GetInviteCode(const std::string& uuid) const;

  // One user-config attempt against `base`: the record, or the classified error.
  std::pair<std::optional<ConfigResponse>, ConfigError> requestUserConfig(const std::string& base,
                                                                          const std::string& uuid) const;

 private:
  std::string refreshBase() const;

  Hooks hooks_;
  mutable std::shared_mutex overrideMutex_;
  std::string override_;
};

// The fallback API base: the fallback host's address followed by "/v2".
std::string fallbackApiBase(const Json& settings);

// Registers GetAPIDomain, UpdateAPIDomainFromJS, TriggerConfigUpdate, GetUserConfig and GetInviteCode.
void registerApiOperations(Host& host);

}  // namespace tolvex
