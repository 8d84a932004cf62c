#pragma once
// Filling the process-wide records at start and the start-up background task.
#include <future>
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
  // Ready once the task's web runtime check has ended (at once on systems without one): the
  // Windows window waits for it before it gives up on a missing runtime.
  std::shared_future<void> webRuntimeChecked;
};

// Fixes the environment record, dev mode and the configuration defaults, then starts the
// start-up background task without waiting for it. `args` includes the program path.
StartedBridge InitBridge(const std::vector<std::string>& args, const EmbeddedFileSet& files);

// The background task's steps, in order; each step logs its own failures. `webRuntimeChecked`
// is settled when the first step has ended.
void runStartupTask(const EmbeddedFileSet& files, std::promise<void>& webRuntimeChecked);

}  // namespace tolvex
