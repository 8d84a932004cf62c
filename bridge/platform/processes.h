#pragma once
// The OS seam for processes the host did not start itself.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::platform {

struct ProcessEntry {
  long pid = 0;
  std::string name;  // as the system reports it: "sing-box" on Linux, "sing-box.exe" on Windows
};

std::vector<ProcessEntry> listProcesses();

// Asks the process to terminate, waits `grace`, then kills it. False when it could not be opened.
bool terminateThenKill(long pid, std::chrono::milliseconds grace);

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// Runs a command to its end with a hidden window; the result is ignored by the callers that use it.
int runToCompletion(const Command& command);

// Starts a command in a new process group and does not wait for it; the error text when it could
// not start ("fork/exec <program>: <reason>").
std::optional<std::string> startDetached(const Command& command);

}  // namespace tolvex::platform
