#pragma once
// The host configuration record and its YAML file.
#include <mutex>
#include <string>

#include "shell/debug_log.h"

namespace tolvex {

struct AppConfig {
  int WindowStartState = 0;
  int WebviewGpuPolicy = 0;
  int Width = 0;
  int Height = 0;
  bool MultipleInstance = false;
  bool RollingRelease = false;
  bool StartHidden = false;
  bool ExitOnClose = false;

  bool operator==(const AppConfig&) const = default;
};

// The record that a new file holds, written as its eight lines.
AppConfig defaultFileConfig();
std::string toYaml(const AppConfig& config);

// Lays the keys present in `yamlText` over `config`. Missing and unknown keys change nothing, a
// value of the wrong type leaves its field alone, and text that is not YAML changes nothing.
AppConfig applyYaml(AppConfig config, const std::string& yamlText);

// The process-wide record. The start-up task replaces it while request tasks read it, so it is
// only handed out as a copy under the lock.
class AppConfigStore {
 public:
  static AppConfigStore& get();
  AppConfig snapshot() const;
  void replace(const AppConfig& config);

 private:
  mutable std::mutex mutex_;
  AppConfig config_;
};

// Start-up steps. `log` receives the diagnostic lines.
void createHostConfigIfAbsent(const std::string& path, LogFn log);
void loadHostConfig(const std::string& path, LogFn log);

}  // namespace tolvex
