/*
 * Runs the steps due before the window closes: announce the exit, end the core processes, then
 * reset the system proxy. The steps reach the system through a set of callbacks, and the last
 * overload fills these with the real platform functions. On Windows and macOS the proxy is reset
 * by fixed commands, while on Linux GNOME's settings are read first and cleared only if they point
 * at the core. The functions that parse those settings work on plain text and run nothing.
 */
#include "shell/close_hook.h"

#include <algorithm>
#include <regex>

#include "services/exec.h"

namespace tolvex {

namespace {
const char* kGnomeProxy = "org.gnome.system.proxy";

// Clears GNOME's proxy only when it is still ours: a user's own proxy stays.
void clearGnomeProxy(const CloseHookActions& actions) {
  if (!actions.capture) return;
  auto get = [&](const std::string& schema, const std::string& key) {
    // A failed read becomes empty text, which parses as "not manual" or "no host", so a failure
    // never leads to clearing the proxy on the strength of that value.
    return actions.capture({"gsettings", {"get", schema, key}}).value_or("");
  };
  const std::string base = kGnomeProxy;
  std::string mode = get(base, "mode");
  if (gvariantValue(mode) != "manual") return;
  std::string address = gnomeProxyAddress(mode, get(base + ".http", "host"), get(base + ".http", "port"),
                                          get(base + ".socks", "host"), get(base + ".socks", "port"));
  if (!proxyAddressIsCore(address, kCoreProxyPort)) return;
  actions.run({"gsettings", {"set", base, "mode", "none"}});
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Strips blanks first, then the type, then the quotes; the later patterns expect the value to
// start at the first character.
std::string gvariantValue(std::string text) {
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && isBlank(text[lead])) ++lead;
  text.erase(0, lead);
  // A type annotation in front: "uint32 8080", "int32 8080", "@as []".
  static const std::regex typed(R"(^(u?int\d+|@\w+)\s+)");
  text = std::regex_replace(text, typed, "", std::regex_constants::format_first_only);
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    std::string inner = text.substr(1, text.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      // Only the backslash before a quote is dropped: 'it\'s' gives it's, while other backslashes
      // stay.
      if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\'') continue;
      out += inner[i];
    }
    return out;
  }
  return text;
}

std::string gnomeProxyAddress(const std::string& mode, const std::string& httpHost, const std::string& httpPort,
                              const std::string& socksHost, const std::string& socksPort) {
  if (gvariantValue(mode) != "manual") return "";
  auto form = [](const std::string& hostText, const std::string& portText) -> std::string {
    std::string host = gvariantValue(hostText);
    std::string port = gvariantValue(portText);
    if (host.empty() || port.empty() || port.size() > 9 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "";
    // The checks above leave one to nine digits, so stol cannot throw: 999999999 fits even a
    // 32-bit long. Converting back also drops leading zeros, so "08080" gives 8080.
    long number = std::stol(port);
    return number > 0 ? host + ":" + std::to_string(number) : "";
  };
  if (std::string http = form(httpHost, httpPort); !http.empty()) return "http://" + http;
  if (std::string socks = form(socksHost, socksPort); !socks.empty()) return "socks=" + socks;
  return "";
}

bool proxyAddressIsCore(const std::string& address, int port) {
  const std::string at = "127.0.0.1:" + std::to_string(port);
  return address == "http://" + at || address == "socks=" + at;
}

std::string coreProcessName(const std::string& os) {
  return os == "windows" ? "sing-box.exe" : "sing-box";
}

std::vector<platform::Command> proxyResetCommands(const std::string& os) {
  if (os == "windows") {
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    return {
        {"reg", {"add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}},
        {"reg", {"add", key, "/v", "ProxyServer", "/d", "", "/f"}},
    };
  }
  if (os == "darwin") {
    return {
        {"networksetup", {"-setwebproxystate", "Wi-Fi", "off"}},
        {"networksetup", {"-setsecurewebproxystate", "Wi-Fi", "off"}},
        {"networksetup", {"-setsocksfirewallproxystate", "Wi-Fi", "off"}},
    };
  }
  // Linux gets an empty list because its reset depends on the current settings; clearGnomeProxy()
  // does it.
  return {};
}

bool runBeforeCloseHook(const std::string& os, const CloseHookActions& actions) {
  if (actions.emitBeforeExit) actions.emitBeforeExit();
  const std::string name = coreProcessName(os);
  // The results of ending processes and of the reset commands are ignored, so one failure does not
  // stop the later steps. Each matching process gets its own grace of 500 ms.
  for (const auto& p : actions.listProcesses())
    if (p.name == name) actions.terminateThenKill(p.pid, std::chrono::milliseconds(500));
  for (const auto& command : proxyResetCommands(os)) actions.run(command);
  if (os == "linux") clearGnomeProxy(actions);
  return true;
}

bool runBeforeCloseHook(const std::string& os, std::function<void()> emitBeforeExit) {
  auto capture = [](const platform::Command& c) -> std::optional<std::string> {
    FlagResult r = Exec(c.program, c.args, {});
    if (!r.flag) return std::nullopt;
    return r.data;
  };
  // The initialisers follow the field order of CloseHookActions; reordering that struct means
  // reordering them here.
  return runBeforeCloseHook(os, {std::move(emitBeforeExit), platform::listProcesses, platform::terminateThenKill,
                                 platform::runToCompletion, capture});
}

}  // namespace tolvex
