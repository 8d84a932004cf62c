#pragma once
// How a program and its arguments become one Windows command line, and where the search path
// finds a program. Plain text rules, so they are tested on any system.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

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

}  // namespace launcher
