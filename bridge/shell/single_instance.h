#pragma once
// One running instance per lock id: a later start hands its arguments to the first and leaves.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvex {

struct SecondLaunch {
  std::vector<std::string> args;  // without the program path
  std::string workingDir;
};

class SingleInstanceLock {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  // Takes the lock for `id`. When another instance holds it, hands `launch` to that instance and
  // returns nullptr: the caller then ends with status 0. `onSecondLaunch` runs on a thread of the
  // lock's own for every later start. When the lock's name is held by another user, nothing is
  // handed over: one line is logged and a lock that holds nothing comes back, so this start runs
  // as an ordinary instance.
  static std::unique_ptr<SingleInstanceLock> acquire(const std::string& id, const SecondLaunch& launch,
                                                     Handler onSecondLaunch);
  virtual ~SingleInstanceLock() = default;
};

// The lock's name on this system (Linux: the abstract socket's name, without its leading zero byte).
std::string singleInstanceSocketName(const std::string& id);

// The application-data folder as 16 hex digits: locks are per folder, so per user.
std::string appDataLockKey();

// `count` bytes from the system's random source; throws when it cannot be read.
std::string randomBytes(size_t count);

// A random version-4 UUID in its 36-character form.
std::string randomUuidV4();

}  // namespace tolvex
