#pragma once
// The build settings left to us (service hosts, links, telemetry, update publisher). One source,
// config/build-settings.json, is compiled into both the host and the interface.
#include <string>

#include "json.h"

namespace tolvex {

inline constexpr const char* kSettingsOverrideVariable = "TOLVEX_SETTINGS";

const Json& compiledBuildSettings();

// The compiled-in settings with the override file laid over them. The override (a JSON file named
// by TOLVEX_SETTINGS) is honoured only in dev mode, so tests and the offline demo can point every
// service address at a loopback stand-in while a user's program cannot be redirected that way.
Json effectiveBuildSettings(bool devMode, const char* overridePath);

// A text setting's value; empty when it is missing or not a text.
std::string settingText(const Json& settings, const char* key);

}  // namespace tolvex
