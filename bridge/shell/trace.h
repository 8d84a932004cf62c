#pragma once
// The host's trace lines on standard error.
#include <string>

namespace tolvex {

// Writes one line to standard error in a single write, so the lines of concurrent threads never
// interleave (a stream insertion chain is several writes, and another thread's line can land
// between its pieces).
void traceLine(const std::string& line);

}  // namespace tolvex
