#pragma once
// The update check and install: CheckForUpdates asks the primary API host for the newest version;
// DownloadAndInstallUpdate downloads the installer into a fresh temporary folder, verifies its
// code signature and hands it to the launcher (or, without one, to a command script).
#include <functional>
#include <optional>
#include <string>

#include "json.h"
#include "platform/processes.h"

namespace tolvex {

class Host;

struct UpdateInfo {
  std::string version, platform, url;
};

struct InstallResult {
  bool flag = false;
  std::string data;
  std::optional<std::string> error;  // set: the interface receives a rejected call with this text
};

class Updater {
 public:
  struct Hooks {
    std::function<Json()> settings;                    // the effective build settings
    std::function<bool()> devMode;
    std::string appData;                               // the application-data folder
    std::string programDir;                            // the folder of the program's executable
    std::string exeName;                               // the executable's file name ("Tolvex.exe")
    std::string debugLogFile;                          // where the debug log lies
    std::function<void(const std::string&)> debugLog;  // ForceSaveLog
    std::function<std::optional<std::string>(const platform::Command&)> start;  // started, not waited for
    std::string opener = "xdg-open";                   // "explorer" on Windows
  };
  explicit Updater(Hooks hooks) : hooks_(std::move(hooks)) {}

  // A newer version's record, nothing when there is none, or the error text.
  std::optional<UpdateInfo> CheckForUpdates(std::string& error) const;
  InstallResult DownloadAndInstallUpdate(const std::string& url) const;
  std::string GetUpdateLogs() const;
  std::optional<std::string> OpenLogsFolder() const;

 private:
  struct Install;
  class InstallerDownload;
  std::optional<std::string> download(const Install& in, const std::string& url, const std::string& path) const;
  InstallResult runScript(Install& in, const std::string& installer) const;

  Hooks hooks_;
};

void registerUpdateOperations(Host& host);

}  // namespace tolvex
