#pragma once
// The decisions behind Exec and ExecBackground that need no process: which program to start,
// the child's environment, the core's argument rewriting, and how output becomes lines. Pure
// functions of their inputs (the system's name among them), so both systems' rules are tested
// everywhere.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex {

enum class PathCheck { Exists, NotFound, OtherError };

// The resolved path when it exists (any failure other than "not found" counts as existing), else
// the path exactly as the caller passed it, so that a bare name such as "reg" stays bare and the
// program search finds it.
std::string chooseProgram(const std::string& given, const std::string& resolved, PathCheck resolvedCheck);

// Whether the core's rules apply: on Windows a path containing "sing-box.exe" (case-sensitive);
// elsewhere a file named exactly "sing-box", since every path in the core's folder contains that
// text. The alpha build "sing-box-latest" matches on neither.
bool isCoreProgram(const std::string& os, const std::string& path);

using EnvEntries = std::vector<std::pair<std::string, std::string>>;  // name, value; in map order

inline constexpr const char* kCoreEnvironment[] = {"ENABLE_DEPRECATED_TUN_ADDRESS_X=true",
                                                  "SING_BOX_DISABLE_PRIVILEGED_TUN=true"};

// The child's environment as "NAME=value" entries. Without `env` entries the child inherits
// `hostEnv` whole; with them it gets exactly those (Windows adds the host's SYSTEMROOT when they
// lack it). A core gets `hostEnv` and the two core settings, whatever `env` holds.
std::vector<std::string> childEnvironment(const std::string& os, const EnvEntries& env,
                                          const std::vector<std::string>& hostEnv, bool core);

struct RewrittenArgs {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> changes;  // old, new: one per rewritten argument
};

// Core arguments: the first "data/sing-box" of each argument becomes the "sing-box" folder of
// the application-data folder (joined with the system's separator).
RewrittenArgs rewriteCoreArguments(const std::string& os, const std::vector<std::string>& args,
                                   const std::string& appData);

// Go's %v of Exec's arguments and options, for the trace line "Exec: %s %s %v".
std::string formatArgs(const std::vector<std::string>& args);
std::string formatExecOptions(bool convert, const EnvEntries& env);

// Turns a byte stream into lines: split at "\n", one "\r" before it dropped, empty lines kept,
// a last line without a break delivered by finish(). A line longer than `maxLine` bytes is
// delivered in pieces of at most `maxLine` bytes (never cutting a UTF-8 character unless one
// is longer than that), so nothing is lost and the buffer stays bounded however long the child
// writes without a break.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 65536;
  using Sink = std::function<void(std::string_view line)>;

  explicit LineSplitter(Sink sink, size_t maxLine = kMaxLine) : sink_(std::move(sink)), max_(maxLine) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void deliver(std::string_view line);  // a whole line, already without its break
  size_t pieceEnd(std::string_view text) const;

  Sink sink_;
  size_t max_;
  std::string pending_;
};

}  // namespace tolvex
