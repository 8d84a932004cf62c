#pragma once
// Where the host keeps its files. The rules are pure functions of the system's name so the
// Windows rules are tested on every system.
#include <optional>
#include <string>

namespace tolvex {

// Joins and cleans like the system's own path rules: on "windows" both separators count and the
// result uses backslashes; elsewhere forward slashes. ".", ".." and empty elements are resolved.
std::string joinPath(const std::string& os, const std::string& a, const std::string& b);
std::string cleanPath(const std::string& os, const std::string& path);
bool isAbsolutePath(const std::string& os, const std::string& path);

struct AppDataInputs {
  std::string os;
  std::string appName;                // "Tolvex.exe" on Windows
  std::optional<std::string> appData;  // the APPDATA variable (Windows)
  std::string home;                    // the user's home folder (other systems)
  std::string userName;                // macOS
  std::string workingDir;              // resolves a relative result
};

// The application-data folder.
std::string appDataFolder(const AppDataInputs& in);

// Whether every file of the host lies below the application-data folder (Windows and Linux).
// Other systems keep the host configuration in the working directory and resolve relative paths
// below the program's folder, which only fits running from a build tree.
bool filesBelowAppData(const std::string& os);

// Resolves a path that the interface passes to a host operation.
std::string resolvePath(const std::string& os, const std::string& path, const std::string& appData,
                        const std::string& basePath);

// Locations derived from the application-data folder.
std::string logPath(const std::string& os, const std::string& appData);
std::string singBoxPath(const std::string& os, const std::string& appData);
std::string singBoxConfigDir(const std::string& os, const std::string& appData);
std::string hostConfigPath(const std::string& os, const std::string& appData,
                           const std::string& workingDir);
std::string debugLogPath(const std::string& os, const std::string& appData,
                         const std::string& basePath);

// This process's values: the application-data folder and GetPath. Valid after InitBridge.
struct Paths {
  static void init(std::string appData, std::string workingDir);
  static const std::string& appData();
  static const std::string& workingDir();
};
std::string GetPath(const std::string& path);

// The current user's home folder: $HOME, else the password database.
std::string currentHome();
std::string currentUserName();

}  // namespace tolvex
