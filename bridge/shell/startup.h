#pragma once
// Filling the process-wide records at start and the start-up background task.
#include <string>
#include <thread>
#include <vector>

#include "embedded_files.h"
#include "shell/app_config.h"

namespace tolvex {

struct StartedBridge {
  // The configuration record as it stood before the background task started: the window, the
  // single-instance id and the log level of this start are built from it, never from the file
  // that the task loads later.
  AppConfig windowConfig;
  // The background task; tests wait for it, the program detaches it.
  std::thread task;
};

// Fixes the environment record, dev mode and the configuration defaults, then starts the
// start-up background task without waiting for it. `args` includes the program path.
StartedBridge InitBridge(const std::vector<std::string>& args, const EmbeddedFileSet& files);

// The background task's steps, in order; each step logs its own failures.
void runStartupTask(const EmbeddedFileSet& files);

}  // namespace tolvex
