#pragma once
// The watchdog's steps as plain logic: every command, wait and log line goes through the
// small interfaces below, so the whole sequence runs on any system against recorded outputs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "log_file.h"

namespace watchdog {

using companions::Capture;
using companions::CommandResult;
using companions::Log;

class System {
 public:
  virtual ~System() = default;
  // Runs `program` from the search path with `args` to its end.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            Capture capture) = 0;
  virtual void sleep(std::chrono::seconds duration) = 0;
};

// The folders the watchdog knows, below the folder named by APPDATA (which may be empty).
struct Paths {
  std::string logDir;
  std::string logFile;
  std::string corePath;
};
Paths pathsFor(const std::string& appData);

// The whole program after the log is open: `args` are the arguments after the program name.
// Returns the exit status.
int runWatchdog(const std::vector<std::string>& args, System& system, Log& log,
                const std::string& corePath);

// One watch pass: does a listing filtered by `pid` still show it?
bool processAlive(System& system, std::int64_t pid);

// The clean-up and its steps, in the order cleanupSingBox runs them.
void cleanupSingBox(System& system, Log& log, const std::string& corePath);
void findAllSingBoxProcesses(System& system, Log& log);
void killSingBoxStandard(System& system, Log& log);
void killSingBoxByCommandLine(System& system, Log& log, const std::string& corePath);
void killSingBoxByPorts(System& system, Log& log);
void forceKillAllRelatedProcesses(System& system, Log& log);
void resetProxySettingsSafely(System& system, Log& log);
void checkSingBoxRunning(System& system, Log& log);

// Small text helpers, public for the tests.

// A decimal integer with an optional sign, or the error text for "%v".
struct ParsedInteger {
  std::optional<std::int64_t> value;
  std::string error;
};
ParsedInteger parseInteger(std::string_view text);

// Lines split at line feeds, each without its trailing carriage returns (wmic ends lines with
// "\r\r\n" when its output is a pipe).
std::vector<std::string> splitLines(std::string_view text);

// The image name in the first row of a "tasklist /FO CSV /NH" listing; empty when there is none.
std::string imageNameFromListing(std::string_view listing);

}  // namespace watchdog
