#pragma once
// The process-wide environment record and the dev-mode rule.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace tolvex {

// The program version ("1.1"), set by the build in a source file of its own (version.cpp.in).
extern const char* const kVersion;
inline constexpr const char* kDevModeVariable = "TOLVEX_DEV_MODE";

// The build-time text: "development" puts the program in dev mode from the first instruction.
const char* buildMode();

struct EnvResult {
  bool FromTaskSch = false;  // not sent to the interface
  std::string appName;
  std::string basePath;
  std::string os;
  std::string arch;
  int x64Level = 0;
  std::string version = kVersion;
  bool devMode = false;
};

// What GetEnv answers: devMode is always false there (the interface asks IsDevMode).
Json envToJson(const EnvResult& env);

// The dev-mode rule, first match wins: a development build, a "--dev"/"-dev" argument, or the
// variable set to exactly "1" or "true". `getenv` returns nothing for an unset variable.
bool checkDevMode(const std::string& buildModeText, const std::vector<std::string>& args,
                  const std::function<std::optional<std::string>(const char*)>& getenv);

bool isDevFlag(const std::string& arg);

// The x86-64 microarchitecture level of this processor: 0 when not x86-64, else 1..4.
int detectX64Level();

// The target system and architecture of this build, as Go names them ("windows", "linux", "amd64").
const char* targetOs();
const char* targetArch();

// The single process-wide record. Written by InitBridge before any other thread starts;
// only devMode changes later, so it lives in an atomic of its own.
class Environment {
 public:
  static Environment& get();

  void init(EnvResult env);
  const EnvResult& record() const { return env_; }
  bool devMode() const { return devMode_.load(); }
  void setDevMode(bool on) { devMode_.store(on); }

  // True on the first call in the process only (atomic test-and-clear).
  bool takeStartupFlag() { return startup_.exchange(false); }

 private:
  EnvResult env_;
  std::atomic<bool> devMode_{false};
  std::atomic<bool> startup_{true};
};

}  // namespace tolvex
