#pragma once
// The Windows side that the watchdog and the launcher share: text conversions, the environment,
// commands run with CreateProcessW, and the log file. Compiled only into the Windows programs.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"

namespace companions {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& text);

// An environment variable as UTF-8; empty when it is not set.
std::string environment(const wchar_t* name);

// The system's text for an error code, in the user's language, as UTF-8.
std::string systemMessage(unsigned long code);

bool isFile(const std::string& path);

// Runs `program` (through PATH unless it names a folder) in a new process group, with no input,
// and waits for it to end. Its first window starts hidden unless `window` says otherwise. The
// output holds the bytes the program wrote; a non-zero exit status is an error.
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args, Capture capture,
                         WindowState window = WindowState::Hidden);

// Bytes a console program wrote to a pipe (in the console's code page) as UTF-8.
std::string fromConsoleCodePage(const std::string& bytes);

// Creates `dir` and its missing parents; failures are left to the caller's next step.
void createDirectories(const std::string& dir);

// Opens `file` for appending, its handle kept from the programs started later; null on failure.
std::FILE* openLog(const std::string& file);

}  // namespace companions
