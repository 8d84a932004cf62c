#pragma once
// The update launcher's steps as plain logic: commands, file checks, waits and log lines go
// through the small interfaces below, so the sequence runs on any system against recorded outputs.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "log_file.h"

namespace launcher {

using companions::Capture;
using companions::CommandResult;
using companions::Log;
using companions::WindowState;

enum class PathState { Exists, Missing, Unknown };

class System {
 public:
  virtual ~System() = default;
  // Runs `program` (from the search path unless it names a folder) with `args` to its end;
  // the launcher keeps the combined output or nothing.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            Capture capture, WindowState window) = 0;
  // Starts `program` with no arguments in `workDir` without waiting; the error text on failure.
  virtual std::optional<std::string> start(const std::string& program, const std::string& workDir) = 0;
  // Missing only when the system answers that the path does not exist.
  virtual PathState stat(const std::string& path) = 0;
  virtual void sleep(std::chrono::seconds duration) = 0;
  // Opens the installer so that no one can change, replace or delete it until it is released;
  // the error text when it cannot be opened that way.
  virtual std::optional<std::string> holdInstaller(const std::string& path) = 0;
  // Checks the held installer's code signature (valid and trusted); the reason when it is not.
  virtual std::optional<std::string> verifyHeldInstaller() = 0;
  virtual void releaseInstaller() = 0;
};

// The log folder and file below the folder named by APPDATA (which may be empty).
struct Paths {
  std::string logDir;
  std::string logFile;
};
Paths pathsFor(const std::string& appData);

// The whole program after the log is open: `args` are the arguments after the program name.
// Returns the exit code.
int runLauncher(const std::vector<std::string>& args, System& system, Log& log);

// Helpers, public for the tests.

// "Tolvex.exe" -> "Tolvex"; only a final, lower-case ".exe" goes.
std::string programName(const std::string& exeName);

// The install location in the output of "reg query ... /v InstallLocation"; nothing when the
// output lacks the value.
std::optional<std::string> parseInstallLocation(std::string_view regOutput);

// Where the updated program may be, in the order they are tried.
std::vector<std::string> candidatePaths(const std::string& exeName,
                                        const std::optional<std::string>& installLocation);

// The folder part of a Windows path ("C:\A\b.exe" -> "C:\A").
std::string folderOf(const std::string& path);

}  // namespace launcher
