#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "shell/build_settings.h"
#include "shell/close_hook.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "shell/tray.h"
#include "platform/processes.h"

namespace tolvex {

Host::Host() : channel_(app_, pool_, platform::postToUi) {}

platform::Window& Host::requireWindow() const {
  platform::Window* w = window_.load();
  if (!w) throw OperationError("the window is not ready yet");
  return *w;
}

void Host::log(int level, const std::string& message) const {
  static const char* names[] = {"", "TRA", "DEB", "INF", "WAR", "ERR", "FTL"};
  if (level != 0 && level < logLevel_.load()) return;
  std::string line = std::string(level == 0 ? "PRI" : names[level]) + " | " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool Host::acquireInstanceLock(const std::string& id, std::vector<std::string> launchArgs) {
  auto lock = SingleInstanceLock::acquire(id, {std::move(launchArgs), ""},
                                          [this](SecondLaunch l) { handleSecondLaunch(*this, std::move(l)); });
  if (!lock) return false;
  std::lock_guard guard(lockMutex_);
  lockId_ = id;
  instanceLock_ = std::move(lock);
  return true;
}

void Host::releaseInstanceLock() {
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
    if (instanceLock_ || lockId_.empty()) return;
    id = lockId_;
  }
  try {
    acquireInstanceLock(id, {});
  } catch (const std::exception& e) {
    std::cerr << "single-instance lock: " << e.what() << "\n";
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
  beforeClose();
  platform::quitLoop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void handleSecondLaunch(Host& host, SecondLaunch launch) {
  platform::postToUi([&host, args = std::move(launch.args)] {
    if (auto* w = host.window()) w->bringToFront();
    host.emit("launchArgs", Json::array({args}));
  });
}

namespace {

Json flagResult(bool flag, const std::string& data) { return Json{{"flag", flag}, {"data", data}}; }

}  // namespace

void registerShellOperations(Host& host) {
  App& app = host.app();
  auto& env = Environment::get();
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
    if (auto err = platform::startDetached({rec.basePath + "/" + rec.appName, {}})) {
      host.reacquireInstanceLock();
      return flagResult(false, *err);
    }
    host.exitApp();
  });
  app.add("ExitApp", [&host](const Json&) -> Json { host.exitApp(); });

  app.add("GetAppDataPath", [](const Json&) { return Json(Paths::appData()); });
  app.add("GetLogPath", [os](const Json&) { return Json(logPath(os, Paths::appData())); });
  app.add("GetSingBoxPath", [os](const Json&) { return Json(singBoxPath(os, Paths::appData())); });
  app.add("GetSingBoxConfigDir", [os](const Json&) { return Json(singBoxConfigDir(os, Paths::appData())); });
  app.add("GetBuildSettings", [&env](const Json&) {
    return effectiveBuildSettings(env.devMode(), std::getenv(kSettingsOverrideVariable));
  });

  // The window framework's runtime, as the interface's call layer names it.
  const std::pair<const char*, int> loggers[] = {{"LogPrint", 0}, {"LogTrace", 1},   {"LogDebug", 2},
                                                 {"LogInfo", 3},  {"LogWarning", 4}, {"LogError", 5},
                                                 {"LogFatal", 6}};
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
  app.add("Quit", [&host](const Json&) -> Json { host.exitApp(); });
}

}  // namespace tolvex
