#include "shell/build_settings.h"

#include <atomic>

#include "shell/files_util.h"
#include "shell/trace.h"

namespace tolvex {

extern const char* const kBuildSettingsJson;  // generated from config/build-settings.json
extern const bool kDevelopmentBuild;          // generated from TOLVEX_DEVELOPMENT_BUILD

const Json& compiledBuildSettings() {
  static const Json settings = Json::parse(kBuildSettingsJson);
  return settings;
}

bool developmentBuild() { return kDevelopmentBuild; }

Json effectiveBuildSettings(bool devMode, const char* overridePath, LogFn log) {
  Json settings = compiledBuildSettings();
  if (!devMode || !overridePath || !*overridePath) return settings;
  if (!kDevelopmentBuild) {
    // The environment of a user's program must not move its service hosts, update publisher or
    // signing CA, even with dev mode switched on.
    static std::atomic<bool> said{false};
    if (!said.exchange(true) && log)
      log(std::string("settings: ") + kSettingsOverrideVariable + " is ignored: this is a release build");
    return settings;
  }
  auto text = readWholeFile(overridePath);
  if (!text) {
    traceLine(std::string("settings: cannot read the override file: ") + text.error());
    return settings;
  }
  Json patch = Json::parse(*text, nullptr, false);
  if (patch.is_discarded() || !patch.is_object()) {
    traceLine(std::string("settings: the override file ") + overridePath + " is not a JSON object; ignored");
    return settings;
  }
  settings.merge_patch(patch);
  return settings;
}

std::string settingText(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tolvex
