#include "worker_pool.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvex {

namespace {

// Gives the memory that a burst of work freed back to the system: glibc keeps it otherwise.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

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
  const bool wentIdle = threads_ == 0 && !stopping_;
  allGone_.notify_all();
  lock.unlock();  // the pool may be gone from here on
  if (wentIdle) releaseFreeMemory();
}

}  // namespace tolvex
