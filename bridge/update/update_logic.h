#pragma once
// The updater's pure rules: version comparison, the update id, the installer's file name, byte
// and duration formats, the command-script text and the update-log filter.
#include <chrono>
#include <ctime>
#include <string>

namespace tolvex {

inline constexpr const char* kDefaultInstallerName = "Tolvex_Setup.exe";

// Whether `offered` is newer than `current`: pieces 1 to 3 compared while both have them; a piece
// that is not a number counts as 0.
bool isNewerVersion(const std::string& current, const std::string& offered);

// "update_20250314_093005" for the given local time.
std::string updateId(const std::tm& localTime);
std::string updateTag(const std::string& id);  // "[UPDATE:%s]"

// The last element of the url (split at "/" and "\", trailing separators ignored); the default
// name for an empty url, a name holding "%", and names that would leave the folder ("." and "..").
std::string installerFileName(const std::string& url);

// "%d B" below 1024, else "%.1f %ciB" (1536 -> "1.5 KiB").
std::string formatBytes(long long bytes);

// Hours, minutes, seconds and fractions with unit letters, as Go prints a duration ("1.5s", "350ms").
std::string formatDuration(std::chrono::nanoseconds d);

// "[2025-03-14 09:30:05] [UPDATE:...] CRITICAL: message\n"
std::string criticalLogLine(const std::tm& localTime, const std::string& tag, const std::string& message);

struct ScriptValues {
  std::string appData;     // the application-data folder
  std::string updateId;
  std::string exeName;     // "Tolvex.exe"
  std::string installer;   // the installer's full path
  std::string tempDir;     // the update's temporary folder
};
// The "update.bat" text, lines ended by a single line feed.
std::string updateScript(const ScriptValues& v);

// What GetUpdateLogs shows of the debug log's content: the update lines, else the last 50 pieces.
std::string filterUpdateLogs(const std::string& content);

}  // namespace tolvex
