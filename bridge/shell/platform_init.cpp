/*
 * Unpacks the carried programs below the application-data folder and starts the watchdog. The core
 * comes first, and only its folder or its file can make the call fail; that early return leaves
 * the watchdog and launcher untouched. Later failures go to the debug log alone. Reading and
 * starting are passed in, and the command-line builder stands apart for code that must hand
 * Windows one string instead of a list.
 */
#include "shell/platform_init.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tolvex {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  // u8string gives std::string in C++17 and std::u8string in C++20; copying by iterators works
  // with both.
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string errnoText() { return errno ? std::strerror(errno) : "unknown error"; }

// Creates the file or replaces its content, with mode 0755.
std::optional<std::string> writeProgram(const fs::path& target, std::string_view bytes) {
  // Cleared because streams need not set errno: an old value would otherwise be reported as the
  // cause, whereas 0 reads "unknown error".
  errno = 0;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return "open " + utf8(target) + ": " + errnoText();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show only now; the stream is tested after it
  // for that reason.
  out.close();
  if (!out) return "write " + utf8(target) + ": " + errnoText();
  std::error_code ignored;
  fs::permissions(target, fs::perms(0755), ignored);
  return std::nullopt;
}

std::string notFound(const std::string& path) { return "open " + path + ": file does not exist"; }

void createFolders(const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
}

std::string quoteArgument(const std::string& arg) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are held back until the next character shows what they mean. For a\"b one is held
  // when the quote comes, so 1 * 2 + 1 = 3 are written before it, and the runtime reads back one
  // backslash and a plain quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: double them there, and escape the quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // Trailing backslashes stand before the closing quote; undoubled, the last one would escape it
  // and the argument would run on.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

std::string windowsCommandLine(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = quoteArgument(utf8(program));
  for (const auto& arg : args) line += " " + quoteArgument(arg);
  return line;
}

std::optional<std::string> initPlatformSpecific(const EmbeddedFileSet& resources, const fs::path& appDataDir,
                                                const PlatformFacts& facts,
                                                const std::function<void(const std::string&)>& debugLog,
                                                const StartProgram& startProgram) {
  debugLog("Starting platform initialization for Windows");

  // Processors below x86-64 level 3 get the legacy build.
  std::string build = facts.arch == "amd64" && facts.x64Level < 3 ? "win-amd64-legacy" : "win-amd64";

  fs::path coreDir = appDataDir / "data" / "sing-box";
  std::error_code ec;
  fs::create_directories(coreDir, ec);
  if (ec) {
    std::string error = "mkdir " + utf8(coreDir) + ": " + ec.message();
    debugLog("Error creating sing-box directory: " + error);
    return error;
  }

  fs::path core = coreDir / "sing-box.exe";
  bool written = false;
  // The first copy that can be both read and written wins. A level 2 amd64 processor tries
  // win-amd64-legacy, then the two general paths. Each attempt truncates the same target, so a
  // half-written one is replaced by the next.
  for (const std::string& candidate : {"resources/sing-box/" + build + "/sing-box.exe",
                                       std::string("resources/sing-box/windows/sing-box.exe"),
                                       std::string("resources/sing-box/sing-box.exe")}) {
    auto bytes = resources.read(candidate);
    if (!bytes) {
      debugLog("Error reading " + candidate + ": " + notFound(candidate));
      continue;
    }
    if (auto writeError = writeProgram(core, *bytes)) {
      debugLog("Error writing file: " + *writeError);
      continue;
    }
    written = true;
    break;
  }
  if (!written) {
    debugLog("CRITICAL ERROR: Failed to extract sing-box.exe!");
    return "failed to extract sing-box.exe";
  }
  debugLog("Successfully extracted sing-box.exe to: " + utf8(core));

  createFolders(appDataDir / "data" / ".cache" / "imgs");
  createFolders(appDataDir / "logs");

  // The watchdog and the launcher fail on their own: neither stops the other or the start.
  fs::path watchdogDir = appDataDir / "watchdog";
  // An error here is ignored because writing into the missing folder then fails and is logged.
  createFolders(watchdogDir);
  // Each branch runs only if the step before it succeeded, so a watchdog that could not be written
  // is not started. It gets the host's process id as its only argument.
  if (auto bytes = resources.read("resources/watchdog.exe"); !bytes) {
    debugLog("Error reading watchdog: " + notFound("resources/watchdog.exe"));
  } else if (auto writeError = writeProgram(watchdogDir / "watchdog.exe", *bytes)) {
    debugLog("Error writing watchdog file: " + *writeError);
  } else if (auto startError = startProgram(watchdogDir / "watchdog.exe", {std::to_string(facts.processId)})) {
    debugLog("Error starting watchdog: " + *startError);
  }

  fs::path launcherDir = appDataDir / "launcher";
  createFolders(launcherDir);
  // The launcher is only put in place here, not started.
  if (auto bytes = resources.read("resources/launcher.exe"); !bytes) {
    debugLog("Error reading launcher: " + notFound("resources/launcher.exe"));
  } else if (auto writeError = writeProgram(launcherDir / "launcher.exe", *bytes)) {
    debugLog("Error writing launcher file: " + *writeError);
  }

  return std::nullopt;
}

}  // namespace tolvex
