/*
 * Sends a line and its newline to standard error, carrying on after a partial write.
 */
#include "shell/trace.h"

#include <unistd.h>

#include <cerrno>

namespace tolvex {

void traceLine(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // Interrupted before a byte was written: try the same rest again.
    if (n < 0 && errno == EINTR) continue;
    // Other failures drop the rest silently.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace tolvex
