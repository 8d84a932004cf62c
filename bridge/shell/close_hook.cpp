#include "shell/close_hook.h"

#include "services/exec.h"

namespace tolvex {

namespace {
// "'manual'" -> manual, "uint32 20122" -> 20122: the printed value without its quoting.
std::string gvariantValue(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.rfind("uint32 ", 0) == 0) text = text.substr(7);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  return text;
}

const char* kGnomeProxy = "org.gnome.system.proxy";

// Clears GNOME's proxy only when it is still ours: a user's own proxy stays.
void clearGnomeProxy(const CloseHookActions& actions) {
  if (!actions.capture) return;
  auto get = [&](const std::string& schema, const std::string& key) {
    return actions.capture({"gsettings", {"get", schema, key}}).value_or("");
  };
  const std::string base = kGnomeProxy;
  std::string mode = get(base, "mode");
  if (gvariantValue(mode) != "manual") return;
  if (!gnomeProxyPointsAt(mode, get(base + ".http", "host"), get(base + ".http", "port"), get(base + ".socks", "host"),
                          get(base + ".socks", "port"), kCoreProxyPort))
    return;
  actions.run({"gsettings", {"set", base, "mode", "none"}});
}
}  // namespace

bool gnomeProxyPointsAt(const std::string& mode, const std::string& httpHost, const std::string& httpPort,
                        const std::string& socksHost, const std::string& socksPort, int port) {
  if (gvariantValue(mode) != "manual") return false;
  const std::string wanted = std::to_string(port);
  return (gvariantValue(httpHost) == "127.0.0.1" && gvariantValue(httpPort) == wanted) ||
         (gvariantValue(socksHost) == "127.0.0.1" && gvariantValue(socksPort) == wanted);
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
  return {};
}

bool runBeforeCloseHook(const std::string& os, const CloseHookActions& actions) {
  if (actions.emitBeforeExit) actions.emitBeforeExit();
  const std::string name = coreProcessName(os);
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
  return runBeforeCloseHook(os, {std::move(emitBeforeExit), platform::listProcesses, platform::terminateThenKill,
                                 platform::runToCompletion, capture});
}

}  // namespace tolvex
