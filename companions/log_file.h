#pragma once
// The companions' logs: one line per message, "yyyy/mm/dd hh:mm:ss message", each flushed
// before the program goes on.
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace companions {

class Log {
 public:
  virtual ~Log() = default;
  virtual void write(const std::string& message) = 0;
};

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

}  // namespace companions
