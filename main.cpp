// Tolvex: the entry sequence of the main program.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/debug_log.h"
#include "shell/env.h"
#include "host.h"
#include "operations.h"
#include "serve_mode.h"
#include "services/scheduler.h"
#include "shell/single_instance.h"
#include "shell/rolling_release.h"
#include "shell/startup.h"
#include "shell/tray.h"

using namespace tolvex;

namespace {

// Development switches, honoured only in dev mode: "--serve" also offers the interface and the
// bridge on 127.0.0.1 ("--serve-port=N" fixes the port), "--no-window" runs without a window.
struct DevSwitches {
  bool serve = false;
  int servePort = 0;
  bool noWindow = false;
};

DevSwitches readDevSwitches(const std::vector<std::string>& args) {
  DevSwitches s;
  for (const auto& a : args) {
    if (a == "--serve") s.serve = true;
    if (a.rfind("--serve-port=", 0) == 0) {
      s.serve = true;
      s.servePort = std::atoi(a.c_str() + 13);
    }
    if (a == "--no-window") s.noWindow = true;
  }
  return s;
}

// Ends the process without running static destructors: the start-up task and the worker
// threads may still be using the process-wide records.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // Program start: a development build is in dev mode from the first instruction.
  if (std::string(buildMode()) == "development") Environment::get().setDevMode(true);

  for (const auto& a : args)
    if (isDevFlag(a)) ::setenv(kDevModeVariable, "1", 1);  // inherited by every child
  std::cout << "--- Launching application ---" << std::endl;

  StartedBridge started = InitBridge(args, kEmbeddedFiles);
  started.task.detach();
  // The window of this start is built from the record as InitBridge left it.
  const AppConfig config = started.windowConfig;

  Host host;
  registerOperations(host);
  const std::string_view appIcon = kEmbeddedFiles.read("frontend/dist/favicon.ico").value_or(std::string_view{});
  std::function<void()> startTray = InitTray(host, appIcon);

  const bool dev = Environment::get().devMode();
  const int logLevel = dev ? 2 : 4;
  const EnvResult& env = Environment::get().record();

  std::string lockId = env.appName;
  if (config.MultipleInstance) {
    try {
      lockId = randomUuidV4();
    } catch (const std::exception& e) {
      std::cerr << "fatal: " << e.what() << "\n";
      leave(1);
    }
  }

  DevSwitches devSwitches = dev ? readDevSwitches(args) : DevSwitches{};
  const bool withWindow = !devSwitches.noWindow;

  std::vector<std::string> launchArgs(args.begin() + (args.empty() ? 0 : 1), args.end());
  try {
    if (!host.acquireInstanceLock(lockId, launchArgs)) leave(0);  // handed over to the running instance
  } catch (const std::exception& e) {
    ForceSaveLog(std::string("CRITICAL ERROR: ") + e.what());
    leave(0);
  }

  if (!platform::initWindowSystem(withWindow)) {
    ForceSaveLog("CRITICAL ERROR: cannot open the display");
    std::cerr << "Tolvex: cannot open the display\n";
    leave(0);
  }

  // The rolling-release middleware sits in front of the built-in files.
  platform::AssetHandler assets =
      RollingRelease([](const std::string& path) { return serveEmbeddedAsset(kEmbeddedFiles, path); });

  std::unique_ptr<platform::Window> window;
  if (withWindow) {
    platform::WindowOptions o;
    o.title = env.appName;
    o.programName = env.appName;
    o.width = config.Width;
    o.height = config.Height;
    o.startHidden = config.StartHidden;
    o.startState = config.WindowStartState;
    o.gpuPolicy = config.WebviewGpuPolicy;
    o.iconIco = kEmbeddedFiles.read("frontend/dist/favicon.ico").value_or(std::string_view{});
#ifdef TOLVEX_DEVTOOLS
    o.devTools = true;
#endif
    window = platform::createWindow(o, assets, host.channel(), {[&host] { return host.beforeClose(); }});
  }

  std::unique_ptr<ServeMode> serve;
  if (devSwitches.serve) {
    try {
      serve = ServeMode::start(host.channel(), assets, devSwitches.servePort, randomToken());
      std::cout << "Serve mode: " << serve->url() << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "serve mode: cannot listen: " << e.what() << "\n";
      leave(1);
    }
  }

  // The start-up hook, on a task of its own while the interface loads.
  std::thread([&host, logLevel, w = window.get(), startTray] {
    host.setLogLevel(logLevel);
    host.setWindow(w);
    processScheduler().start();
    startTray();
  }).detach();

  platform::runLoop();
  EndTray();

  leave(0);  // the window is gone
}
