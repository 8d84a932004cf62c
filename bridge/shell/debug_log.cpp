#include "shell/debug_log.h"

#include <cstdio>
#include <filesystem>

#include "shell/env.h"
#include "shell/files_util.h"
#include "shell/paths.h"

namespace tolvex {

std::string formatLogLine(const std::tm& t, const std::string& message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return "[" + std::string(stamp) + "] " + message + "\n";
}

void ForceSaveLog(const std::string& message) {
  auto& env = Environment::get();
  if (!env.devMode()) return;
  const auto& rec = env.record();
  std::string file = debugLogPath(rec.os, Paths::appData(), rec.basePath);
  if (filesBelowAppData(rec.os) || rec.os == "darwin")
    makeDirs(std::filesystem::path(file).parent_path().string());
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  appendWithSingleWrite(file, formatLogLine(local, message), 0644);
}

}  // namespace tolvex
