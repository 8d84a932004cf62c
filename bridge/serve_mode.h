#pragma once
// Serve mode: the interface and the bridge over HTTP and a WebSocket on 127.0.0.1, for browser
// tests and development. Off unless asked for; every socket needs the per-run token.
#include <memory>
#include <cstddef>
#include <string>
#include <string_view>

#include "channel.h"
#include "platform/window.h"

namespace tolvex {

class ServeMode {
 public:
  // Limits that keep one local client from exhausting the host.
  static constexpr int kMaxSessions = 64;                  // HTTP connections and bridge sockets at once
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;  // one WebSocket message
  static constexpr int kMaxNesting = Channel::kMaxNesting;  // arrays and objects inside one message

  // Listens on 127.0.0.1:`port` (0 picks a free one). Throws when it cannot listen.
  static std::unique_ptr<ServeMode> start(Channel& channel, platform::AssetHandler assets, int port,
                                          std::string token);
  virtual ~ServeMode() = default;
  virtual int port() const = 0;
  std::string url() const;
  const std::string& token() const { return token_; }

 protected:
  std::string token_;
};

// 32 random bytes as hex.
std::string randomToken();

// Serve-mode access rules, kept apart from the socket code.
bool tokenMatches(const std::string& expected, const std::string& given);
bool originAllowed(const std::string& origin, int port);  // empty: not a browser, allowed
bool hostAllowed(const std::string& host, int port);
std::string queryParam(const std::string& target, const std::string& name);

}  // namespace tolvex
