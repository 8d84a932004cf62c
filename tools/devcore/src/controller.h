// The Clash-compatible controller API as sing-box 1.11 answers it:
// CORS before authentication, the bearer secret, and the JSON shapes of
// each endpoint. Transport-free: the server hands in parsed requests and
// sends what comes back, and runs the streams this asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "logging.h"
#include "router.h"
#include "tracker.h"

namespace devcore {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool websocket_upgrade() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

enum class Stream { None, Traffic, Memory, Connections, Logs };

struct ApiResult {
  HttpResponse response;  // for a stream: the headers to send with the upgrade or chunked reply
  Stream stream = Stream::None;
  bool websocket = false;
  int interval_ms = 1000;         // /connections
  Level log_level = Level::Info;  // /logs
};

class Controller {
 public:
  struct Hooks {
    std::function<std::uint64_t()> memory;                                   // bytes in use
    std::function<std::optional<std::string>(const std::string&)> ui_file;  // external_ui contents
    std::function<void()> state_changed;                                     // mode or selection changed
  };

  Controller(const ClashApi& options, Level log_level, Router& router, Tracker& tracker, BoxLogger& logger,
             Hooks hooks);

  ApiResult handle(const HttpRequest& request);

  // Stream messages, each ending with "\n" like Go's json.Encoder.
  static std::string traffic_message(std::uint64_t up, std::uint64_t down);
  static std::string memory_message(std::uint64_t inuse);
  std::string connections_message() const;
  static std::string log_message(Level level, const std::string& payload);

  // Go's JSON encoder escapes <, > and & for HTML.
  static std::string go_json(const nlohmann::json& j);
  static std::string go_json(const Json& j);

 private:
  ApiResult route(const HttpRequest& request, const std::string& path, const std::string& query);
  Json proxy_info(const Outbound& outbound) const;
  Json proxies() const;
  std::vector<std::pair<std::string, std::string>> cors_actual(const HttpRequest& request) const;
  std::optional<HttpResponse> cors_preflight(const HttpRequest& request) const;
  bool origin_allowed(const std::string& origin) const;
  bool authorized(const HttpRequest& request, const std::string& query) const;

  ClashApi options_;
  Level log_level_;
  Router& router_;
  Tracker& tracker_;
  BoxLogger& logger_;
  Hooks hooks_;
};

std::string url_unescape(std::string_view text);
std::optional<std::string> query_value(const std::string& query, std::string_view key);

}  // namespace devcore
