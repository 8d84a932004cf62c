#pragma once
// Writing the carried programs (the sing-box build for this processor, the watchdog and the
// launcher) into the application-data folder and starting the watchdog.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "embedded_files.h"

namespace tolvex {

// What the step needs to know of the running host.
struct PlatformFacts {
  std::string arch;             // "amd64", "arm64", ...
  int x64Level = 0;             // x86-64 microarchitecture level, 0 when unknown
  std::uint32_t processId = 0;  // the host's own id, handed to the watchdog
};

// Starts `program` with `args` and does not wait; the error text when it could not start.
using StartProgram =
    std::function<std::optional<std::string>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Windows hosts call this once from the start-up task. It writes the programs of `resources`
// below `appDataDir`, logs through `debugLog` and starts the watchdog through `startProgram`.
// Returns nothing on success, else the error text (no core could be written).
std::optional<std::string> initPlatformSpecific(const EmbeddedFileSet& resources,
                                                const std::filesystem::path& appDataDir,
                                                const PlatformFacts& facts,
                                                const std::function<void(const std::string&)>& debugLog,
                                                const StartProgram& startProgram);

// The command line (UTF-8) that CreateProcessW gets: every piece quoted so that the C runtime
// splits it back into the same pieces.
std::string windowsCommandLine(const std::filesystem::path& program, const std::vector<std::string>& args);

namespace platform {
// Windows builds only (platform/windows/start_process.cpp): a new process group, a Unicode
// environment and a hidden window; the environment and working folder are the host's.
std::optional<std::string> startHiddenProcess(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);
}  // namespace platform

}  // namespace tolvex
