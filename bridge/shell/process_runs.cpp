// Running a program to its end, or leaving it running: the same on every platform, on top of each
// platform's spawnChild, waitForExit and reapWhenDone.
#include "platform/processes.h"

namespace tolvex::platform {

int runToCompletion(const Command& command) {
  Spawned child = spawnChild({command.program, command.args, std::nullopt, kNoHandle, kNoHandle});
  if (!child.error.empty()) return -1;
  ExitStatus status = waitForExit(child.pid);
  return status.error.empty() ? status.code : -1;
}

std::optional<std::string> startDetached(const Command& command) {
  Spawned child = spawnChild({command.program, command.args, std::nullopt, kNoHandle, kNoHandle});
  if (!child.error.empty()) return child.error;
  reapWhenDone(child.pid);
  return std::nullopt;
}

}  // namespace tolvex::platform
