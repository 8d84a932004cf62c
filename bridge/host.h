#pragma once
// The host's process-wide parts: the operation table, the worker pool, the message channel and
// the window once it exists (the App's `Ctx`).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app.h"
#include "channel.h"
#include "platform/window.h"
#include "shell/single_instance.h"
#include "worker_pool.h"

namespace tolvex {

class Host {
 public:
  Host();

  App& app() { return app_; }
  Channel& channel() { return channel_; }

  // The window framework's context: set by the start-up hook, null before.
  void setWindow(platform::Window* window) { window_.store(window); }
  platform::Window* window() const { return window_.load(); }
  // For operations that need the window: rejects the call clearly when it does not exist yet.
  platform::Window& requireWindow() const;

  void emit(const std::string& name, Json data = Json::array()) { channel_.emit(name, std::move(data)); }

  // The runtime logger's level (trace 1, debug 2, info 3, warning 4, error 5).
  void setLogLevel(int level) { logLevel_.store(level); }
  void log(int level, const std::string& message) const;

  // Takes the single-instance lock; false when another instance holds it (and now has our
  // arguments). Throws when the lock cannot be taken at all.
  bool acquireInstanceLock(const std::string& id, std::vector<std::string> launchArgs);
  void releaseInstanceLock();
  void reacquireInstanceLock();

  // The before-close hook; runs on the caller's thread and always allows the close.
  bool beforeClose();
  // Ends the tray, runs the before-close hook, ends the loop and the process with status 0.
  [[noreturn]] void exitApp();

 private:
  App app_;
  // Operations come in bursts (the start, a connect); idle threads go soon after one.
  WorkerPool pool_{64, std::chrono::seconds(5)};
  Channel channel_;
  std::atomic<platform::Window*> window_{nullptr};
  std::atomic<int> logLevel_{4};
  std::mutex lockMutex_;
  std::unique_ptr<SingleInstanceLock> instanceLock_;
  std::string lockId_;
};

// Registers the shell's operations (environment, dev mode, start-up flag, restart, exit, paths,
// build settings, window and logger runtime) on the host's App.
void registerShellOperations(Host& host);

// Hands a second launch to the running instance: window to the front, "launchArgs" to the interface.
void handleSecondLaunch(Host& host, SecondLaunch launch);

}  // namespace tolvex
