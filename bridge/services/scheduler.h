#pragma once
// The scheduler of the interface's scheduled tasks: cron entries that each emit an event. One
// runs for the life of the process, in local time; it starts in the start-up hook.
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host.h"
#include "services/cron.h"

namespace tolvex {

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  struct Added {
    int id = 0;         // from 1, one higher per entry, never reused
    std::string error;  // the parser's text when the expression is refused (no id used)
  };
  // Entries may be added before start(); they fire once it runs.
  Added add(const std::string& expression, std::function<void()> fire);
  void remove(int id);  // an id not in use is ignored
  void start();         // idempotent

 private:
  struct Entry {
    cron::Schedule schedule;
    std::function<void()> fire;
    std::optional<time_t> next;
  };
  void run();
  void launch(std::function<void()> fire);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable firingsDone_;
  std::map<int, Entry> entries_;
  int lastId_ = 0;
  int firings_ = 0;  // firing tasks still running
  bool stopping_ = false;
  std::thread thread_;
};

// The process's scheduler.
Scheduler& processScheduler();

// AddScheduledTask, RemoveScheduledTask, ValidateCron.
void registerSchedulerOperations(Host& host, Scheduler& scheduler = processScheduler());

}  // namespace tolvex
