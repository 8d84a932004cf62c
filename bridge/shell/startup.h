#pragma once
// Filling the process-wide records at start and the start-up background task.
#include <string>
#include <thread>
#include <vector>

#include "embedded_files.h"

namespace tolvex {

// Fixes the environment record, dev mode and the configuration defaults, then starts the
// start-up background task without waiting for it. `args` includes the program path.
// Returns the background task's thread so tests can wait for it; the program detaches it.
std::thread InitBridge(const std::vector<std::string>& args, const EmbeddedFileSet& files);

// The background task's steps, in order; each step logs its own failures.
void runStartupTask(const EmbeddedFileSet& files);

}  // namespace tolvex
