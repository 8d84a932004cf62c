/*
 * Formats time-stamped log lines and writes each one to the owned file, or to standard error
 * without one, flushing every time.
 */
#include "log_file.h"

namespace companions {

std::string formatLogLine(const std::tm& time, const std::string& message) {
  char stamp[32];
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 124 and 0 print as 2024/01.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", time.tm_year + 1900, time.tm_mon + 1,
                time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
  return stamp + message + "\n";
}

std::tm localTimeNow() {
  std::time_t now = std::time(nullptr);
  return *std::localtime(&now);  // single-threaded program
}

FileLog::FileLog(std::FILE* file, std::function<std::tm()> clock) : file_(file), clock_(std::move(clock)) {}

FileLog::~FileLog() {
  if (file_) std::fclose(file_);
}

void FileLog::write(const std::string& message) {
  std::string line = formatLogLine(clock_(), message);
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace companions
