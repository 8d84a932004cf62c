/*
 * Answers HTTP requests in the shape of the Clash REST API, over the router, the connection
 * tracker and optional hooks. A request enters through handle, which deals with CORS preflights,
 * the web UI pages and unknown paths before it checks the secret; what remains goes to route,
 * which matches path and method. The result is either a complete response or a stream kind with
 * its settings and, for streams, the *_message builders format the single messages. JSON bodies
 * pass through go_json so that the text matches what Go's encoder writes. Changes to the mode or
 * to a selector go to the router first, and the state_changed hook runs only after the router has
 * accepted them.
 */
#include "controller.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace devcore {

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char gives for bytes above 0x7f on platforms where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Strips spaces and tabs only; a string made of nothing else gives "".
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Keeps empty pieces and returns at least one element: "" gives {""} and "a,,b" gives {"a", "",
// "b"}. Callers rely on this when they use front() or seg[0] without checking the size.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// Applies the escapes Go's json encoder uses by default to JSON that is already serialized. That
// works on the whole text because <, > and & have no place in JSON syntax and so occur only inside
// strings.
std::string escape_html(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9. All three bytes are matched
      // before anything is replaced, so other characters that start with e2 pass through
      // unchanged.
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The body must already be serialized JSON; it is sent as given, without an added newline.
HttpResponse json_response(int status, const std::string& body) {
  return {status, {{"Content-Type", "application/json"}}, body};
}

// Error body in the form {"message":"..."}. The newline is the one Go's json.Encoder writes after
// each value, which is why most JSON replies here end with one.
HttpResponse message(int status, const std::string& text) {
  return json_response(status, Controller::go_json(Json{{"message", text}}) + "\n");
}

// Same text and headers as Go's http.NotFound, for paths that lead nowhere. A missing object under
// a known path gets a JSON message with 404 instead.
HttpResponse not_found_page() {
  return {404,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          "404 page not found\n"};
}

HttpResponse no_content() { return {204, {}, ""}; }
HttpResponse method_not_allowed() { return {405, {}, ""}; }

std::string display_type(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"direct", "Direct"},       {"block", "Reject"},      {"dns", "DNS"},         {"socks", "SOCKS"},
      {"http", "HTTP"},           {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"}, {"trojan", "Trojan"},
      {"wireguard", "WireGuard"}, {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "TUIC"},
      {"vless", "VLESS"},         {"tor", "Tor"},           {"ssh", "SSH"},         {"shadowtls", "ShadowTLS"},
      {"selector", "Selector"},   {"urltest", "URLTest"}};
  // A type that is not in the table is shown as it is spelled in the configuration.
  auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

// The clash names of the log levels /configs and /logs use.
std::string clash_level(Level level) {
  // Level grows with verbosity, so >= also covers trace, and whatever is more severe than a
  // warning falls through to "error".
  if (level >= Level::Debug) return "debug";
  if (level == Level::Info) return "info";
  if (level == Level::Warn) return "warning";
  return "error";
}

// A body Go's json decoder would accept into a struct, as an object.
std::optional<nlohmann::json> decode_body(const std::string& body) {
  // Parsing with exceptions off yields a discarded value for bad syntax, and an empty body counts
  // as bad syntax. null is let through because Go decodes it into a struct without error and
  // leaves the fields unset; callers that need an object must check for it.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  return j;
}

}  // namespace

// Decodes %XX pairs in one pass and leaves malformed ones as text: "%41" becomes "A", while "%4"
// and "%zz" stay. A decoded percent sign is not read again, so "%2541" gives "%41". A plus is
// kept, since it means a space only in queries.
std::string url_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns the first match; a key without "=" counts as present with an empty value, which differs
// from nullopt for a missing key.
std::optional<std::string> query_value(const std::string& query, std::string_view key) {
  for (const auto& pair : split(query, '&')) {
    auto eq = pair.find('=');
    std::string k = url_unescape(pair.substr(0, eq));
    if (k != key) continue;
    std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Must run before the unescaping: "a+b%2Bc" becomes "a b+c", whereas the other order would
    // turn the encoded plus into a space as well.
    std::replace(v.begin(), v.end(), '+', ' ');
    return url_unescape(v);
  }
  return std::nullopt;
}

// Header names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

bool HttpRequest::websocket_upgrade() const {
  auto connection = header("Connection");
  auto upgrade = header("Upgrade");
  if (!connection || !upgrade || lower(*upgrade) != "websocket") return false;
  // Connection is a comma-separated list, for instance "keep-alive, Upgrade", so each token is
  // compared rather than the whole value.
  for (const auto& token : split(*connection, ',')) {
    if (lower(trim(token)) == "upgrade") return true;
  }
  return false;
}

// Compact output with non-ASCII text left as UTF-8, which is why escape_html has to look for raw
// bytes. The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw
// on such a string. This overload takes the sorted json type, the other one the type that keeps
// insertion order.
std::string Controller::go_json(const nlohmann::json& j) {
  return escape_html(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string Controller::go_json(const Json& j) {
  return escape_html(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Controller::Controller(const ClashApi& options, Level log_level, Router& router, Tracker& tracker,
                       BoxLogger& logger, Hooks hooks)
    : options_(options), log_level_(log_level), router_(router), tracker_(tracker), logger_(logger),
      hooks_(std::move(hooks)) {}

std::string Controller::traffic_message(std::uint64_t up, std::uint64_t down) {
  return go_json(Json{{"up", up}, {"down", down}}) + "\n";
}

std::string Controller::memory_message(std::uint64_t inuse) {
  return go_json(Json{{"inuse", inuse}, {"oslimit", 0}}) + "\n";
}

// Serves both the plain GET reply and the messages of the stream. Without a memory hook the usage
// is given as 0.
std::string Controller::connections_message() const {
  return go_json(tracker_.snapshot(hooks_.memory ? hooks_.memory() : 0)) + "\n";
}

std::string Controller::log_message(Level level, const std::string& payload) {
  return go_json(Json{{"type", clash_level(level)}, {"payload", payload}}) + "\n";
}

// An empty list allows every origin. Entries compare without regard to case and may hold a
// wildcard, of which the first star counts.
bool Controller::origin_allowed(const std::string& origin) const {
  std::vector<std::string> allowed = options_.allow_origin;
  if (allowed.empty()) allowed = {"*"};
  std::string o = lower(origin);
  for (const auto& entry : allowed) {
    std::string e = lower(entry);
    if (e == "*") return true;
    auto star = e.find('*');
    if (star == std::string::npos) {
      if (e == o) return true;
      continue;
    }
    std::string prefix = e.substr(0, star);
    std::string suffix = e.substr(star + 1);
    // The length test keeps prefix and suffix from matching the same characters: "ab*ba" needs at
    // least four, so "aba" is refused although it starts with "ab" and ends with "ba".
    if (o.size() >= prefix.size() + suffix.size() && o.starts_with(prefix) && o.ends_with(suffix)) return true;
  }
  return false;
}

// Returns nullopt when the request is no preflight, and handle then goes on as usual. A refused
// preflight still gets status 200 but only the Vary headers; the browser blocks the call because
// the Allow headers are absent. Each check therefore returns r as it stands, and the Allow headers
// must be added after the last check.
std::optional<HttpResponse> Controller::cors_preflight(const HttpRequest& request) const {
  auto requested_method = request.header("Access-Control-Request-Method");
  if (request.method != "OPTIONS" || !requested_method) return std::nullopt;
  HttpResponse r{200, {}, ""};
  r.headers = {{"Vary", "Origin"},
               {"Vary", "Access-Control-Request-Method"},
               {"Vary", "Access-Control-Request-Headers"}};
  auto origin = request.header("Origin");
  if (!origin || !origin_allowed(*origin)) return r;
  static const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::string method = upper(*requested_method);
  if (method != "OPTIONS" && std::find(methods.begin(), methods.end(), method) == methods.end()) return r;
  std::string requested_headers = request.header("Access-Control-Request-Headers").value_or("");
  static const std::vector<std::string> allowed_headers = {"content-type", "authorization", "origin"};
  for (const auto& h : split(requested_headers, ',')) {
    std::string name = lower(trim(h));
    if (name.empty()) continue;
    if (std::find(allowed_headers.begin(), allowed_headers.end(), name) == allowed_headers.end()) return r;
  }
  bool all = options_.allow_origin.empty() ||
             std::find(options_.allow_origin.begin(), options_.allow_origin.end(), "*") != options_.allow_origin.end();
  r.headers.emplace_back("Access-Control-Allow-Origin", all ? "*" : *origin);
  r.headers.emplace_back("Access-Control-Allow-Methods", method);
  if (!trim(requested_headers).empty()) r.headers.emplace_back("Access-Control-Allow-Headers", requested_headers);
  r.headers.emplace_back("Access-Control-Max-Age", "300");
  if (options_.allow_private_network &&
      lower(request.header("Access-Control-Request-Private-Network").value_or("")) == "true") {
    r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return r;
}

// CORS headers for requests other than preflights. Vary is set even when the origin is refused, so
// that a cache does not hand a reply made for one origin to another.
std::vector<std::pair<std::string, std::string>> Controller::cors_actual(const HttpRequest& request) const {
  std::vector<std::pair<std::string, std::string>> headers = {{"Vary", "Origin"}};
  auto origin = request.header("Origin");
  static const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (!origin || !origin_allowed(*origin)) return headers;
  if (std::find(methods.begin(), methods.end(), upper(request.method)) == methods.end()) return headers;
  bool all = options_.allow_origin.empty() ||
             std::find(options_.allow_origin.begin(), options_.allow_origin.end(), "*") != options_.allow_origin.end();
  headers.emplace_back("Access-Control-Allow-Origin", all ? "*" : *origin);
  return headers;
}

// An empty secret turns the check off. Otherwise the secret comes as "Authorization: Bearer
// <secret>" or, for WebSocket upgrades, as the token query parameter, since browsers cannot set
// that header on a WebSocket.
bool Controller::authorized(const HttpRequest& request, const std::string& query) const {
  const std::string& secret = options_.secret;
  if (secret.empty()) return true;
  auto token = query_value(query, "token").value_or("");
  // A non-empty token decides alone, and the header is not consulted after a mismatch. On a plain
  // HTTP request the token is ignored.
  if (request.websocket_upgrade() && !token.empty()) return token == secret;
  std::string header = request.header("Authorization").value_or("");
  auto space = header.find(' ');
  if (space == std::string::npos) return false;
  return header.substr(0, space) == "Bearer" && header.substr(space + 1) == secret;
}

ApiResult Controller::handle(const HttpRequest& request) {
  // Comes before the secret check because browsers send preflights without credentials.
  if (auto preflight = cors_preflight(request)) return {*preflight};
  auto cors = cors_actual(request);
  std::string target = request.target;
  auto qpos = target.find('?');
  std::string path = target.substr(0, qpos);
  std::string query = qpos == std::string::npos ? "" : target.substr(qpos + 1);

  ApiResult result;
  // First path segment: "/proxies/a" gives "proxies", and "/" gives "", which is why the table
  // below has an empty entry.
  std::string first = split(path.size() > 1 ? path.substr(1) : "", '/').front();
  // First segments that lie behind the secret check. Some have no handler in route, so they answer
  // 401 without the secret and 404 with it, while a segment missing from this table gives 404
  // either way. A new endpoint must be added here as well as in route.
  static const std::vector<std::string> api = {"",      "logs",        "traffic", "memory",    "version",
                                               "configs", "proxies",   "rules",   "connections", "providers",
                                               "script",  "profile",   "cache",   "dns",         "group"};
  if (first == "ui" && !options_.external_ui.empty()) {
    if (path == "/ui") {
      result.response = {301, {{"Location", "/ui/"}, {"Content-Type", "text/html; charset=utf-8"}},
                         "<a href=\"/ui/\">Moved Permanently</a>.\n\n"};
    } else {
      std::string file = path.substr(4);
      // "/ui/" leaves an empty name and "/ui/a/" leaves "a/"; both resolve to an index.html.
      if (file.empty() || file.back() == '/') file += "index.html";
      auto content = hooks_.ui_file ? hooks_.ui_file(file) : std::nullopt;
      result.response = content ? HttpResponse{200, {}, *content} : not_found_page();
    }
  } else if (std::find(api.begin(), api.end(), first) == api.end() || (first.empty() && path != "/")) {
    result.response = not_found_page();
  } else if (!authorized(request, query)) {
    result.response = message(401, "Unauthorized");
  } else {
    result = route(request, path, query);
  }
  auto& headers = result.response.headers;
  // Added to every reply that gets here, errors included, since a browser hides even a 401 from
  // the page when the CORS headers are missing.
  headers.insert(headers.begin(), cors.begin(), cors.end());
  return result;
}

// Keys are written in insertion order, so the order of these assignments is the order in the
// reply. Only the group types carry "now" and "all".
Json Controller::proxy_info(const Outbound& o) const {
  Json info;
  info["type"] = display_type(o.type);
  info["name"] = o.tag;
  info["udp"] = router_.udp(o);
  info["history"] = Json::array();
  if (o.type == "selector" || o.type == "urltest") {
    info["now"] = router_.now(o);
    info["all"] = o.members;
  }
  return info;
}

// Builds the whole proxy list, led by a GLOBAL entry that is no configured outbound but presents
// the tagged ones as one group. Direct, block and dns outbounds are left out of its "all" list but
// still get entries of their own.
Json Controller::proxies() const {
  std::string def = router_.default_outbound();
  std::vector<std::string> all;
  for (const auto& o : router_.outbounds()) {
    if (o.type == "direct" || o.type == "block" || o.type == "dns" || o.tag.empty()) continue;
    all.push_back(o.tag);
  }
  // Moves the default outbound to the front and keeps the rest in order: a, b, c with default b
  // becomes b, a, c. If the default was filtered out above, nothing moves.
  std::stable_partition(all.begin(), all.end(), [&](const std::string& t) { return t == def; });
  // GLOBAL is built as a Go map, so its keys come out sorted.
  Json global;
  global["all"] = all;
  global["history"] = Json::array();
  global["name"] = "GLOBAL";
  global["now"] = def;
  global["type"] = "Fallback";
  global["udp"] = true;
  Json map;
  map["GLOBAL"] = global;
  for (const auto& o : router_.outbounds()) {
    if (!o.tag.empty()) map[o.tag] = proxy_info(o);
  }
  return Json{{"proxies", map}};
}

// Expects a request that handle has already authorized. Early returns such as {message(...)} build
// a new ApiResult, so stream settings already stored in r do not leak into an error reply.
ApiResult Controller::route(const HttpRequest& request, const std::string& raw_path, const std::string& query) {
  ApiResult r;
  const std::string& m = request.method;
  std::string path = raw_path;
  // One trailing slash is ignored, so "/version/" equals "/version"; the size test keeps "/"
  // itself intact.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  // Split before unescaping, so a tag containing "%2F" stays in one segment and is decoded only
  // when it is looked up.
  std::vector<std::string> seg = split(path.substr(1), '/');

  if (path == "/") {
    if (m != "GET") return {method_not_allowed()};
    // With a UI configured, the root redirects there unless the client declares application/json,
    // in which case it gets the greeting.
    if (!options_.external_ui.empty() && request.header("Content-Type").value_or("") != "application/json") {
      r.response = {307, {{"Location", "/ui/"}, {"Content-Type", "text/html; charset=utf-8"}},
                    "<a href=\"/ui/\">Temporary Redirect</a>.\n\n"};
      return r;
    }
    r.response = json_response(200, go_json(Json{{"hello", "clash"}}) + "\n");
    return r;
  }
  if (path == "/version") {
    if (m != "GET") return {method_not_allowed()};
    r.response = json_response(200, go_json(Json{{"meta", true}, {"premium", true}, {"version", "sing-box 1.11.15"}}) +
                                        "\n");
    return r;
  }
  // These replies leave the body empty and name the stream to run; r.websocket tells whether the
  // client asked for an upgrade or for a plain HTTP response.
  if (path == "/traffic" || path == "/memory" || path == "/logs") {
    if (m != "GET") return {method_not_allowed()};
    r.stream = path == "/traffic" ? Stream::Traffic : path == "/memory" ? Stream::Memory : Stream::Logs;
    r.websocket = request.websocket_upgrade();
    if (r.stream == Stream::Logs) {
      static const std::map<std::string, Level> levels = {
          {"debug", Level::Debug}, {"info", Level::Info}, {"warning", Level::Warn}, {"error", Level::Error}};
      // A missing or empty level means info, while an unknown one is refused. Names must match
      // exactly, so "warn" gives 400 where "warning" works.
      std::string wanted = query_value(query, "level").value_or("");
      if (wanted.empty()) wanted = "info";
      auto it = levels.find(wanted);
      if (it == levels.end()) return {message(400, "Body invalid")};
      r.log_level = it->second;
    }
    r.response = {200, {{"Content-Type", "application/json"}}, ""};
    return r;
  }
  if (path == "/configs") {
    if (m == "GET") {
      // trace shows as debug; fatal and panic as error.
      Level shown = log_level_ == Level::Trace ? Level::Debug : std::max(log_level_, Level::Error);
      Json c;
      c["port"] = 0;
      c["socks-port"] = 0;
      c["redir-port"] = 0;
      c["tproxy-port"] = 0;
      c["mixed-port"] = 0;
      c["allow-lan"] = false;
      c["bind-address"] = "*";
      c["mode"] = router_.mode();
      c["mode-list"] = router_.mode_list();
      c["log-level"] = std::string(level_name(shown));
      c["ipv6"] = false;
      c["tun"] = nullptr;
      r.response = json_response(200, go_json(c) + "\n");
      return r;
    }
    // Accepted without reading the body, and nothing changes; only PATCH can switch the mode.
    if (m == "PUT") return {no_content()};
    if (m == "PATCH") {
      auto body = decode_body(request.body);
      // Absent and null both count as "no mode given" and end in 204 without a change; a number or
      // an object is a type error. contains() is false on a null body, so that case needs no test
      // of its own.
      if (!body || (body->contains("mode") && !(*body)["mode"].is_string() && !(*body)["mode"].is_null())) {
        return {message(400, "Body invalid")};
      }
      std::string mode;
      if (body->is_object() && body->contains("mode") && (*body)["mode"].is_string()) mode = (*body)["mode"];
      if (!mode.empty()) {
        // The hook and the log line run only when the router reports a change, and the log shows
        // the value it returned rather than the text from the request.
        if (auto changed = router_.set_mode(mode)) {
          if (hooks_.state_changed) hooks_.state_changed();
          logger_.log(Level::Info, "clash-api: updated mode: " + *changed);
        }
      }
      return {no_content()};
    }
    return {method_not_allowed()};
  }
  if (seg[0] == "proxies") {
    if (seg.size() == 1) {
      if (m != "GET") return {method_not_allowed()};
      // This one goes out without a Content-Type of its own (Go sniffs
      // text/plain) and without the trailing newline.
      r.response = {200, {{"Content-Type", "text/plain; charset=utf-8"}}, go_json(proxies())};
      return r;
    }
    if (seg.size() != 2) return {not_found_page()};
    std::string name = url_unescape(seg[1]);
    const Outbound* o = router_.find(name);
    // The method is checked before the lookup result, so a DELETE on an unknown name gives 405,
    // not 404.
    if (m != "GET" && m != "PUT") return {method_not_allowed()};
    if (o == nullptr) return {message(404, "Resource not found")};
    if (m == "GET") {
      r.response = json_response(200, go_json(proxy_info(*o)) + "\n");
      return r;
    }
    auto body = decode_body(request.body);
    // Stricter than the PATCH above: a null body is refused here. A missing or null name passes
    // and reaches select as an empty member.
    if (!body || body->is_null() || (body->contains("name") && !(*body)["name"].is_string() &&
                                     !(*body)["name"].is_null())) {
      return {message(400, "Body invalid")};
    }
    if (o->type != "selector") return {message(400, "Must be a Selector")};
    std::string member;
    if (body->contains("name") && (*body)["name"].is_string()) member = (*body)["name"];
    if (!router_.select(name, member)) return {message(400, "Selector update error: not found")};
    if (hooks_.state_changed) hooks_.state_changed();
    // Runs after the selection succeeded, so a refused switch leaves the connections going through
    // this group alone.
    if (o->interrupt_exist_connections) tracker_.close_through(name);
    return {no_content()};
  }
  if (path == "/rules") {
    if (m != "GET") return {method_not_allowed()};
    Json rules = Json::array();
    for (const auto& rule : router_.rules()) {
      rules.push_back({{"type", rule.logical ? "logical" : "default"},
                       {"payload", rule.description},
                       {"proxy", rule.action_description}});
    }
    // An empty list is sent as null, the way Go encodes a nil slice.
    if (rules.empty()) rules = nullptr;
    r.response = json_response(200, go_json(Json{{"rules", rules}}) + "\n");
    return r;
  }
  if (seg[0] == "connections") {
    if (seg.size() == 1) {
      if (m == "DELETE") {
        tracker_.close_all();
        return {no_content()};
      }
      if (m != "GET") return {method_not_allowed()};
      // Only a WebSocket client gets repeated snapshots; a plain GET receives a single one below.
      if (request.websocket_upgrade()) {
        r.stream = Stream::Connections;
        r.websocket = true;
        r.interval_ms = 1000;
        if (auto interval = query_value(query, "interval")) {
          try {
            std::size_t used = 0;
            int ms = std::stoi(*interval, &used);
            // The whole text must be a positive number: "500" is used, while "500ms", "0" and "-5"
            // keep the default of 1000. stoi throws on text without digits and on overflow, and
            // the empty catch keeps the default there too.
            if (used == interval->size() && ms > 0) r.interval_ms = ms;
          } catch (const std::exception&) {
          }
        }
        return r;
      }
      r.response = json_response(200, connections_message());
      return r;
    }
    if (seg.size() != 2) return {not_found_page()};
    if (m != "DELETE") return {method_not_allowed()};
    // The reply is 204 whatever the id was, as no result of the close is looked at.
    tracker_.close_one(url_unescape(seg[1]));
    return {no_content()};
  }
  // Providers are not backed by any data here: the list is an empty object, and any name below it
  // is reported as not found.
  if (seg[0] == "providers" && seg.size() >= 2 && seg[1] == "proxies") {
    if (seg.size() == 2) {
      if (m != "GET") return {method_not_allowed()};
      r.response = json_response(200, go_json(Json{{"providers", Json::object()}}) + "\n");
      return r;
    }
    return {message(404, "Resource not found")};
  }
  return {not_found_page()};
}

}  // namespace devcore
