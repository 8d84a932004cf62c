#pragma once
// The launcher's log: one line per message, flushed before the program goes on.
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "launcher.h"

namespace launcher {

// "2024/05/01 13:04:05 message\n": local date with slashes, time, the message.
std::string formatLogLine(const std::tm& time, const std::string& message);

std::tm localTimeNow();

class FileLog : public Log {
 public:
  // Writes to `file`, which it closes at the end, or to the standard error stream when `file`
  // is null (the log file could not be opened).
  explicit FileLog(std::FILE* file, std::function<std::tm()> clock = localTimeNow);
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  void write(const std::string& message) override;

 private:
  std::FILE* file_;
  std::function<std::tm()> clock_;
};

}  // namespace launcher
