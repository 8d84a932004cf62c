#pragma once
// The host's events waiting for the page, shared by the windows of both systems: they leave in
// batches, one JSON list per hand-over, and the first event of a new batch asks for a flush.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::platform {

class PendingEvents {
 public:
  // True when `message` starts a new batch: the caller then schedules one flush.
  bool add(std::string message) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(message));
    return pending_.size() == 1;
  }

  std::vector<std::string> take() {
    std::vector<std::string> batch;
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    return batch;
  }

  // The batch as one JSON text: the page parses it with JSON.parse, far cheaper than compiling
  // it as script source (a burst of output lines is thousands of object literals).
  static std::string batchText(const std::vector<std::string>& batch) {
    size_t size = 2;
    for (const auto& m : batch) size += m.size() + 1;
    std::string text;
    text.reserve(size);
    text += '[';
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i) text += ',';
      text += batch[i];
    }
    text += ']';
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> pending_;
};

}  // namespace tolvex::platform
