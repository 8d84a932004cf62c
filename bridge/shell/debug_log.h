#pragma once
// The debug log: one "[time] message" line per call, written only in dev mode.
#include <ctime>
#include <string>
#include <vector>

namespace tolvex {

// Where start-up steps send their diagnostic lines (ForceSaveLog in the program, a collector in tests).
using LogFn = void (*)(const std::string&);

// "[2026-12-15 03:04:05] message\n" for the given local time.
std::string formatLogLine(const std::tm& localTime, const std::string& message);

// Appends one line to the debug log when dev mode is on; failures lose the line silently.
void ForceSaveLog(const std::string& message);
// One line per message, each `prefix` + message, with one time stamp and in one write: a burst of
// a child's output costs one file append instead of one per line.
void ForceSaveLogLines(const std::string& prefix, const std::vector<std::string>& messages);

}  // namespace tolvex
