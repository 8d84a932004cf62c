#pragma once
// What the watchdog and the launcher share about running Windows commands: the result of one
// run, how a command line is quoted and where the search path finds a program. Plain text
// rules, so they are tested on any system.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companions {

// What a finished command left behind. `error` is empty when the command started and exited
// with status 0; otherwise it holds the text logged in place of "%v".
struct CommandResult {
  std::string output;
  std::optional<std::string> error;
};

// How a command's window starts. Either way the command shares our (hidden) console.
enum class WindowState {
  Hidden,   // the window a program opens first stays hidden
  Default,  // the program's own default, as when started from the desktop
};

enum class Capture {
  Stdout,    // standard output only; the error stream is dropped
  Combined,  // standard output and error stream in one text, in the order written
  None,      // nothing kept: the command only has to end
};

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::string quoteArgument(const std::string& arg);

// `program` and `args`, each quoted when needed, separated by blanks.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

// The file that `name` names through the folders of `pathVariable` (";"-separated) and the
// endings of `pathExtVariable`. A name with a folder in it is taken as it is. The program's own
// folder and the working folder are not searched: both may be writable by anyone.
std::optional<std::string> findProgram(const std::string& name, const std::string& pathVariable,
                                       const std::string& pathExtVariable,
                                       const std::function<bool(const std::string&)>& isFile);

// `name` below `dir` with one backslash between; an empty `dir` leaves `name` relative.
std::string joinPath(const std::string& dir, const std::string& name);

// `text` without white space (blanks, tabs, line breaks) at either end.
std::string trimSpace(std::string_view text);

// A command's output placed inside a log line loses its final line break, so that the rest of
// the line stays on the same line of the log.
std::string inLine(std::string_view output);

}  // namespace companions
