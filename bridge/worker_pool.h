#pragma once
// Runs host operations off the window's thread. Threads are added while every existing one is
// busy (operations may block on the network or a child process), up to a ceiling, and retire
// after a while idle; when the last one retires, the memory the work freed goes back to the system.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvex {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 64,
                      std::chrono::milliseconds idleRetire = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable allGone_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  const size_t maxThreads_;
  const std::chrono::milliseconds idleRetire_;
};

}  // namespace tolvex
