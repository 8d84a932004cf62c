#pragma once
#include <string>

#include "shell/debug_log.h"

#include "embedded_files.h"

namespace tolvex {

// Copies the interface's built-in images into `cacheDir`, leaving files that already exist alone
// (a user may have replaced one on purpose).
void fillImageCache(const EmbeddedFileSet& files, const std::string& cacheDir, LogFn log);

}  // namespace tolvex
