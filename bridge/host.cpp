/*
 * Ties the operation table, worker pool, channel and window together and registers the shell's
 * operations. A call arrives through the channel, and its handler reaches the window, logger, lock
 * or environment through the Host it captured by reference, so the Host must outlive the
 * registered handlers. Window operations are registered for the UI thread, the others for the
 * pool. Restart and exit share exitApp, which ends the process without returning to the handler.
 */
#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/build_settings.h"
#include "shell/close_hook.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "shell/tray.h"
#include "platform/processes.h"
#include "shell/trace.h"

namespace tolvex {

// The channel keeps references to app_ and pool_, so both must stay declared before it in the
// class: they are then built first and destroyed last.
Host::Host() : channel_(app_, pool_, platform::postToUi) {}

platform::Window& Host::requireWindow() const {
  platform::Window* w = window_.load();
  // App::invoke turns this into a failed reply, so handlers need no null check of their own.
  if (!w) throw OperationError("the window is not ready yet");
  return *w;
}

void Host::log(int level, const std::string& message) const {
  static const char* names[] = {"", "TRA", "DEB", "INF", "WAR", "ERR", "FTL"};
  // Level 0 skips the threshold. With the default level 4, a call with 3 is dropped and one with 4
  // prints "WAR | text".
  if (level != 0 && level < logLevel_.load()) return;
  std::string line = std::string(level == 0 ? "PRI" : names[level]) + " | " + message + "\n";
  // The line is built first and written in one call, so that lines from several pool threads do
  // not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool Host::acquireInstanceLock(const std::string& id, std::vector<std::string> launchArgs) {
  // The callback captures this Host and only posts work to the UI thread. The lock is taken
  // without holding lockMutex_, which guards just the two fields set below.
  auto lock = SingleInstanceLock::acquire(id, {std::move(launchArgs), ""},
                                          [this](SecondLaunch l) { handleSecondLaunch(*this, std::move(l)); });
  if (!lock) return false;
  std::lock_guard guard(lockMutex_);
  // Kept after a release, so that reacquireInstanceLock knows which lock to take again.
  lockId_ = id;
  instanceLock_ = std::move(lock);
  return true;
}

void Host::releaseInstanceLock() {
  // Declared outside the guarded block so that the lock object is destroyed, and with it the lock
  // given up, after lockMutex_ is free again.
  std::unique_ptr<SingleInstanceLock> lock;
  {
    std::lock_guard guard(lockMutex_);
    lock = std::move(instanceLock_);
  }
}

void Host::reacquireInstanceLock() {
  std::string id;
  {
    std::lock_guard guard(lockMutex_);
    // Nothing to do when the lock is still held or was never obtained.
    if (instanceLock_ || lockId_.empty()) return;
    // The id is copied and the guard dropped because acquireInstanceLock takes lockMutex_ itself;
    // calling it from inside the block would deadlock.
    id = lockId_;
  }
  try {
    acquireInstanceLock(id, {});
  } catch (const std::exception& e) {
    traceLine(std::string("single-instance lock: ") + e.what());
  }
}

bool Host::beforeClose() {
  return runBeforeCloseHook(Environment::get().record().os, [this] {
    emit("onBeforeExitApp");
    // Events normally leave on a later idle turn, which never comes once the window goes. The
    // page's own handling of the event is not waited for.
    if (auto* w = window()) w->deliverPendingEvents(std::chrono::milliseconds(500));
  });
}

void Host::exitApp() {
  EndTray();
  // Must come before the loop is told to quit, since the exit event still has to reach the page.
  beforeClose();
  platform::quitLoop();
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // written out here. Pool threads still at work end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void handleSecondLaunch(Host& host, SecondLaunch launch) {
  // Window access belongs on the UI thread, so the arguments are moved into a posted task.
  platform::postToUi([&host, args = std::move(launch.args)] {
    if (auto* w = host.window()) w->bringToFront();
    // The arguments travel as one list: a launch with "a" and "b" sends the data [["a","b"]]. The
    // event goes out even when there is no window.
    host.emit("launchArgs", Json::array({args}));
  });
}

namespace {

Json flagResult(bool flag, const std::string& data) { return Json{{"flag", flag}, {"data", data}}; }

}  // namespace

// The window runtime's controls and queries; each runs on the window-system thread and fails
// clearly without a window.
static void registerWindowRuntime(Host& host) {
  App& app = host.app();
  using platform::Window;
  // Wraps an action as an operation that answers null. The action is captured by copy because the
  // handler outlives this function.
  const auto control = [&](const char* name, std::function<void(Window&, const Json&)> act) {
    app.add(name, [&host, act](const Json& args) {
      act(host.requireWindow(), args);
      return Json();
    }, RunOn::UiThread);
  };
  // Answers from one state snapshot taken per call and ignores the arguments.
  const auto query = [&](const char* name, std::function<Json(const platform::WindowState&)> read) {
    app.add(name, [&host, read](const Json&) { return read(host.requireWindow().state()); }, RunOn::UiThread);
  };
  // Both numbers are read before the setter runs, so a missing or mistyped second argument rejects
  // the call with the window unchanged.
  const auto pair = [](const Json& args, auto set) { set(static_cast<int>(argInt(args, 0)), static_cast<int>(argInt(args, 1))); };
  control("WindowSetTitle", [](Window& w, const Json& a) { w.setTitle(argString(a, 0)); });
  control("WindowCenter", [](Window& w, const Json&) { w.center(); });
  control("WindowFullscreen", [](Window& w, const Json&) { w.setFullscreen(true); });
  control("WindowUnfullscreen", [](Window& w, const Json&) { w.setFullscreen(false); });
  control("WindowMaximise", [](Window& w, const Json&) { w.setMaximised(true); });
  control("WindowUnmaximise", [](Window& w, const Json&) { w.setMaximised(false); });
  control("WindowToggleMaximise", [](Window& w, const Json&) { w.setMaximised(!w.state().maximised); });
  control("WindowMinimise", [](Window& w, const Json&) { w.setMinimised(true); });
  control("WindowUnminimise", [](Window& w, const Json&) { w.setMinimised(false); });
  control("WindowSetSize", [pair](Window& w, const Json& a) { pair(a, [&](int x, int y) { w.setSize(x, y); }); });
  control("WindowSetMinSize", [pair](Window& w, const Json& a) { pair(a, [&](int x, int y) { w.setMinSize(x, y); }); });
  control("WindowSetMaxSize", [pair](Window& w, const Json& a) { pair(a, [&](int x, int y) { w.setMaxSize(x, y); }); });
  control("WindowSetPosition", [pair](Window& w, const Json& a) { pair(a, [&](int x, int y) { w.setPosition(x, y); }); });
  control("WindowSetAlwaysOnTop", [](Window& w, const Json& a) { w.setAlwaysOnTop(argBool(a, 0)); });
  control("WindowSetBackgroundColour", [](Window& w, const Json& a) {
    w.setBackgroundColour(static_cast<int>(argInt(a, 0)), static_cast<int>(argInt(a, 1)), static_cast<int>(argInt(a, 2)),
                          static_cast<int>(argInt(a, 3)));
  });
  control("WindowSetSystemDefaultTheme", [](Window& w, const Json&) { w.setTheme(platform::WindowTheme::System); });
  control("WindowSetLightTheme", [](Window& w, const Json&) { w.setTheme(platform::WindowTheme::Light); });
  control("WindowSetDarkTheme", [](Window& w, const Json&) { w.setTheme(platform::WindowTheme::Dark); });
  query("WindowIsFullscreen", [](const platform::WindowState& s) { return Json(s.fullscreen); });
  query("WindowIsMaximised", [](const platform::WindowState& s) { return Json(s.maximised); });
  query("WindowIsMinimised", [](const platform::WindowState& s) { return Json(s.minimised); });
  // Normal means none of the three other states, so a fullscreen window is not normal even if it
  // is not maximised.
  query("WindowIsNormal", [](const platform::WindowState& s) { return Json(!s.fullscreen && !s.maximised && !s.minimised); });
  query("WindowGetSize", [](const platform::WindowState& s) { return Json{{"w", s.width}, {"h", s.height}}; });
  query("WindowGetPosition", [](const platform::WindowState& s) { return Json{{"x", s.x}, {"y", s.y}}; });
}

void registerShellOperations(Host& host) {
  App& app = host.app();
  auto& env = Environment::get();
  // The system name is copied once for the path handlers below, while the data path is asked for
  // again on each call.
  const std::string os = env.record().os;

  app.add("GetEnv", [&env](const Json&) { return envToJson(env.record()); });
  app.add("IsDevMode", [&env](const Json&) { return Json(env.devMode()); });
  app.add("SetDevMode", [&env](const Json& args) {
    env.setDevMode(argBool(args, 0));
    return Json();
  });
  app.add("IsStartup", [&env](const Json&) { return Json(env.takeStartupFlag()); });

  app.add("RestartApp", [&host, &env](const Json&) {
    const auto& rec = env.record();
    // The new instance must find the lock free, or it would hand itself over to us and leave.
    host.releaseInstanceLock();
    // An error text here means the start failed: the lock is taken back and the caller gets
    // {"flag":false} with that text. After a successful start exitApp ends the process, so that
    // call gets no reply.
    if (auto err = platform::startDetached({rec.basePath + "/" + rec.appName, {}})) {
      host.reacquireInstanceLock();
      return flagResult(false, *err);
    }
    host.exitApp();
  });
  // The return type is spelled out because the body returns nothing; it would otherwise be deduced
  // as void, which does not fit Handler.
  app.add("ExitApp", [&host](const Json&) -> Json { host.exitApp(); });

  app.add("GetAppDataPath", [](const Json&) { return Json(Paths::appData()); });
  app.add("GetLogPath", [os](const Json&) { return Json(logPath(os, Paths::appData())); });
  app.add("GetSingBoxPath", [os](const Json&) { return Json(singBoxPath(os, Paths::appData())); });
  app.add("GetSingBoxConfigDir", [os](const Json&) { return Json(singBoxConfigDir(os, Paths::appData())); });
  app.add("GetBuildSettings", [&env](const Json&) {
    // Dev mode and the override variable are read on each call, so a SetDevMode shows in the next
    // answer.
    return effectiveBuildSettings(env.devMode(), std::getenv(kSettingsOverrideVariable));
  });

  // The window framework's runtime, as the interface's call layer names it.
  const std::pair<const char*, int> loggers[] = {{"LogPrint", 0}, {"LogTrace", 1},   {"LogDebug", 2},
                                                 {"LogInfo", 3},  {"LogWarning", 4}, {"LogError", 5},
                                                 {"LogFatal", 6}};
  // The levels are also indexes into the name table in Host::log, so the two must be changed
  // together. The level is copied into each handler, as the loop variable is gone when the handler
  // runs.
  for (const auto& [name, level] : loggers)
    app.add(name, [&host, level = level](const Json& args) {
      host.log(level, argString(args, 0));
      return Json();
    });
  app.add("WindowShow", [&host](const Json&) {
    host.requireWindow().show();
    return Json();
  }, RunOn::UiThread);
  app.add("WindowHide", [&host](const Json&) {
    host.requireWindow().hide();
    return Json();
  }, RunOn::UiThread);
  registerWindowRuntime(host);
  app.add("Quit", [&host](const Json&) -> Json { host.exitApp(); });
}

}  // namespace tolvex
