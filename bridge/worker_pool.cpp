#include "worker_pool.h"

namespace tolvex {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleRetire)
    : maxThreads_(maxThreads), idleRetire_(idleRetire) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  allGone_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= maxThreads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { run(); }).detach();
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = wake_.wait_for(lock, idleRetire_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  allGone_.notify_all();
}

}  // namespace tolvex
