#include "shell/close_hook.h"

namespace tolvex {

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
  return true;
}

bool runBeforeCloseHook(const std::string& os, std::function<void()> emitBeforeExit) {
  return runBeforeCloseHook(os, {std::move(emitBeforeExit), platform::listProcesses,
                                 platform::terminateThenKill, platform::runToCompletion});
}

}  // namespace tolvex
