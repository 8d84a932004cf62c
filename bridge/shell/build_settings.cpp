#include "shell/build_settings.h"

#include <iostream>

#include "shell/files_util.h"

namespace tolvex {

extern const char* const kBuildSettingsJson;  // generated from config/build-settings.json

const Json& compiledBuildSettings() {
  static const Json settings = Json::parse(kBuildSettingsJson);
  return settings;
}

Json effectiveBuildSettings(bool devMode, const char* overridePath) {
  Json settings = compiledBuildSettings();
  if (!devMode || !overridePath || !*overridePath) return settings;
  auto text = readWholeFile(overridePath);
  if (!text) {
    std::cerr << "settings: cannot read the override file: " << text.error() << "\n";
    return settings;
  }
  Json patch = Json::parse(*text, nullptr, false);
  if (patch.is_discarded() || !patch.is_object()) {
    std::cerr << "settings: the override file " << overridePath << " is not a JSON object; ignored\n";
    return settings;
  }
  settings.merge_patch(patch);
  return settings;
}

}  // namespace tolvex
