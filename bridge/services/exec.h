#pragma once
// Running outside programs for the interface: Exec runs one to its end, ExecBackground streams a
// long-running one's lines as events, ProcessInfo names a process, KillProcess stops one.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "services/exec_rules.h"
#include "services/flag_result.h"

namespace tolvex {

class Host;

struct ExecOptions {
  bool convert = false;
  EnvEntries env;  // in map order
};
// The interface's record {"convert": bool, "env": {name: value}}; a missing record is empty.
ExecOptions execOptionsFromJson(const Json& options);

// How a background child's lines and end reach the interface: one output event per line, handed
// on in runs (the lines of one read together, in order), then the end event with no arguments.
struct ExecEvents {
  std::function<void(const std::string& event, std::vector<std::string> lines)> lines;
  std::function<void(const std::string& event)> end;
};

FlagResult Exec(const std::string& path, const std::vector<std::string>& args, const ExecOptions& options);
FlagResult ExecBackground(const std::string& path, const std::vector<std::string>& args,
                          const std::string& outEvent, const std::string& endEvent, const ExecOptions& options,
                          const ExecEvents& events);
FlagResult ProcessInfo(long long pid);
FlagResult KillProcess(long long pid, std::chrono::milliseconds grace = std::chrono::seconds(15));

void registerExecOperations(Host& host);

}  // namespace tolvex
