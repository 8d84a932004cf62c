/*
 * One background thread sleeps until the earliest planned time, starts the callback of each due
 * entry on a thread of its own, and plans that entry again. A single mutex guards the entries, the
 * stop flag and the count of running callbacks. Adding an entry or stopping wakes the loop, which
 * then works out its deadline afresh. The host operations at the end turn calls from the interface
 * into add and remove, and a firing into an emitted event.
 */
#include "services/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "services/flag_result.h"
#include "shell/trace.h"

namespace tolvex {

Scheduler::~Scheduler() {
  // The handle is moved out under the lock but joined after it is released: run() needs the mutex
  // to see stopping_ and return, so joining with the lock held would deadlock.
  std::thread worker;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    worker = std::move(thread_);
  }
  if (worker.joinable()) worker.join();
  std::unique_lock lock(mutex_);
  // Detached firings still use the mutex and the counter of this object, so it must outlive the
  // last of them.
  firingsDone_.wait(lock, [this] { return firings_ == 0; });
}

Scheduler::Added Scheduler::add(const std::string& expression, std::function<void()> fire) {
  cron::ParseResult parsed = cron::parse(expression);
  if (!parsed.schedule) return {0, parsed.error};
  const time_t now = std::time(nullptr);
  std::lock_guard lock(mutex_);
  const int id = ++lastId_;
  entries_[id] = Entry{*parsed.schedule, std::move(fire), cron::next(*parsed.schedule, now)};
  // The new entry may be due before the deadline the loop is sleeping towards. remove() needs no
  // such wake: the loop at worst wakes once for nothing.
  wake_.notify_all();
  return {id, {}};
}

void Scheduler::remove(int id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

void Scheduler::start() {
  std::lock_guard lock(mutex_);
  // The second test keeps a thread from starting once destruction has begun.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void Scheduler::launch(std::function<void()> fire) {
  // Called with the lock held. Each firing gets a task of its own, so a slow one delays no other.
  ++firings_;
  // The callback runs before the lock is taken, so it may call add() or remove() itself. It is
  // owned by this thread, so removing the entry meanwhile does not disturb it.
  std::thread([this, fire = std::move(fire)] {
    fire();
    std::lock_guard lock(mutex_);
    if (--firings_ == 0) firingsDone_.notify_all();
  }).detach();
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  time_t lastSeen = std::time(nullptr);
  while (!stopping_) {
    const time_t now = std::time(nullptr);
    // One second of backward drift is tolerated: after 1000, a reading of 999 replans nothing, 998
    // does. Without replanning, entries would stay silent until the clock caught up with their old
    // times.
    if (now < lastSeen - 1)  // the clock was set back: plan every entry from the new time
      for (auto& [id, e] : entries_) e.next = cron::next(e.schedule, now - 1);
    lastSeen = now;

    std::optional<time_t> earliest;
    for (auto& [id, e] : entries_) {
      // An hourly entry due at 12:00 and seen at 15:20 fires once and is planned from 15:20, not
      // from 12:00, so 13:00 to 15:00 are skipped.
      if (e.next && *e.next <= now) {
        launch(e.fire);
        // Firings missed while the machine slept are not made up for: one, then the next due.
        e.next = cron::next(e.schedule, std::max(*e.next, now));
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    // Wake at the next firing, and at least once a minute to notice clock changes.
    auto until = std::chrono::system_clock::now() + std::chrono::minutes(1);
    if (earliest) until = std::min(until, std::chrono::system_clock::from_time_t(*earliest));
    // Waiting releases the mutex, which lets add(), remove() and finishing firings proceed. A
    // spurious wake is harmless, as the loop reads the clock again.
    wake_.wait_until(lock, until);
  }
}

Scheduler& processScheduler() {
  static Scheduler scheduler;
  return scheduler;
}

void registerSchedulerOperations(Host& host, Scheduler& scheduler) {
  App& app = host.app();
  app.add("AddScheduledTask", [&host, &scheduler](const Json& args) {
    const std::string expression = argString(args, 0), event = argString(args, 1);
    traceLine("AddScheduledTask: " + expression + " " + event);
    // The event name is copied but the host is held by reference, so it must outlive the entry and
    // its firings.
    Scheduler::Added added = scheduler.add(expression, [&host, event] { host.emit(event); });
    if (!added.error.empty()) return FlagResult::fail(added.error).toJson();
    return FlagResult::ok(std::to_string(added.id)).toJson();
  });
  app.add("RemoveScheduledTask", [&scheduler](const Json& args) {
    const long long id = argInt(args, 0);
    traceLine("RemoveScheduledTask: " + std::to_string(id));
    // The range is checked before narrowing: 4294967297 would otherwise typically become 1 and
    // remove an unrelated entry. The reply is the same whether or not something was removed.
    if (id > 0 && id <= INT32_MAX) scheduler.remove(static_cast<int>(id));
    return Json();
  });
  app.add("ValidateCron", [](const Json& args) {
    const std::string expression = argString(args, 0);
    traceLine("ValidateCron: " + expression);
    cron::ParseResult parsed = cron::parse(expression);
    return (parsed.schedule ? FlagResult::ok() : FlagResult::fail(parsed.error)).toJson();
  });
}

}  // namespace tolvex
