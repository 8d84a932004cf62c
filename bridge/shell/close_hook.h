#pragma once
// What runs before the window closes, whoever closes it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace tolvex {

// The core's process name as the system lists it.
std::string coreProcessName(const std::string& os);

// The commands that clear the system proxy setting, in order.
std::vector<platform::Command> proxyResetCommands(const std::string& os);

// The core's local proxy port in the generated configuration.
constexpr int kCoreProxyPort = 20122;

// One rule for reading GNOME's proxy settings, shared with the interface's read
// (tests/shared/gnome_proxy_reads.json holds the table both run).
// A value as `gsettings get` prints it, without its quoting or type: "'manual'" gives manual,
// "uint32 20122" gives 20122.
std::string gvariantValue(std::string text);
// The address the settings give: "" unless the mode is manual with a host and a port above 0;
// then "http://host:port" from the HTTP pair, else "socks=host:port" from the SOCKS pair.
std::string gnomeProxyAddress(const std::string& mode, const std::string& httpHost, const std::string& httpPort,
                              const std::string& socksHost, const std::string& socksPort);
// Whether an address read back from the system proxy setting is the core's proxy on 127.0.0.1:port.
bool proxyAddressIsCore(const std::string& address, int port);

struct CloseHookActions {
  std::function<void()> emitBeforeExit;
  std::function<std::vector<platform::ProcessEntry>()> listProcesses;
  std::function<bool(long pid, std::chrono::milliseconds grace)> terminateThenKill;
  std::function<int(const platform::Command&)> run;
  // A command's output, or nothing when it fails (Linux reads the desktop's proxy settings).
  std::function<std::optional<std::string>(const platform::Command&)> capture;
};

// Emits "onBeforeExitApp" without waiting, ends every core process one after the other, resets
// the proxy. Always allows the close (returns true).
bool runBeforeCloseHook(const std::string& os, const CloseHookActions& actions);

// The same with the real system behind it.
bool runBeforeCloseHook(const std::string& os, std::function<void()> emitBeforeExit);

}  // namespace tolvex
