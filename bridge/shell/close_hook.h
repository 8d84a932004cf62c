#pragma once
// What runs before the window closes, whoever closes it.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace tolvex {

// The core's process name as the system lists it.
std::string coreProcessName(const std::string& os);

// The commands that clear the system proxy setting, in order.
std::vector<platform::Command> proxyResetCommands(const std::string& os);

struct CloseHookActions {
  std::function<void()> emitBeforeExit;
  std::function<std::vector<platform::ProcessEntry>()> listProcesses;
  std::function<bool(long pid, std::chrono::milliseconds grace)> terminateThenKill;
  std::function<int(const platform::Command&)> run;
};

// Emits "onBeforeExitApp" without waiting, ends every core process one after the other, resets
// the proxy. Always allows the close (returns true).
bool runBeforeCloseHook(const std::string& os, const CloseHookActions& actions);

// The same with the real system behind it.
bool runBeforeCloseHook(const std::string& os, std::function<void()> emitBeforeExit);

}  // namespace tolvex
