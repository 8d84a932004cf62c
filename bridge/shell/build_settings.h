#pragma once
// The build settings left to us (service hosts, links, telemetry, update publisher). One source,
// config/build-settings.json, is compiled into both the host and the interface.
#include <string>

#include "json.h"
#include "shell/debug_log.h"

namespace tolvex {

inline constexpr const char* kSettingsOverrideVariable = "TOLVEX_SETTINGS";

const Json& compiledBuildSettings();

// Whether this build was configured as a development build (TOLVEX_DEVELOPMENT_BUILD).
bool developmentBuild();

// The compiled-in settings with the override file laid over them. The override (a JSON file named
// by TOLVEX_SETTINGS) is honoured only in dev mode of a development build, so tests and the offline
// demo can point every service address at a loopback stand-in while a user's program cannot be
// redirected that way. A release build in dev mode says once through `log` that it ignores the file.
Json effectiveBuildSettings(bool devMode, const char* overridePath, LogFn log = ForceSaveLog);

// A text setting's value; empty when it is missing or not a text.
std::string settingText(const Json& settings, const char* key);

}  // namespace tolvex
