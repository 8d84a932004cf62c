#pragma once
// A log that keeps its lines and also writes them into a shared timeline, in which the test's
// fake system records its own steps ("run: ...", "sleep: N"), so a test sees one order of events.
#include <string>
#include <vector>

#include "log_file.h"

namespace companions {

using Timeline = std::vector<std::string>;

class RecordingLog : public Log {
 public:
  explicit RecordingLog(Timeline& timeline) : timeline_(timeline) {}
  void write(const std::string& message) override {
    timeline_.push_back("log: " + message);
    lines.push_back(message);
  }
  std::vector<std::string> lines;

 private:
  Timeline& timeline_;
};

}  // namespace companions
