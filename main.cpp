// Tolvex: the entry sequence of the main program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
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

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(_WIN32)
#include <windows.h>

#include "platform/windows/text.h"
#include "platform/windows/web_runtime.h"
#endif

using namespace tolvex;

namespace {

// Development switches, honoured only in dev mode: "--serve" also offers the interface and the
// bridge on 127.0.0.1 ("--serve-port=N" fixes the port), "--no-window" runs without a window.
// They may also stand, blank-separated, in the variable "TOLVEX_DEV_SWITCHES", which children
// inherit: a program that the update launcher starts again (with no arguments) comes back the
// way the one it replaced ran.
struct DevSwitches {
  bool serve = false;
  int servePort = 0;
  bool noWindow = false;
};

void readDevSwitches(const std::vector<std::string>& args, DevSwitches& s) {
  for (const auto& a : args) {
    if (a == "--serve") s.serve = true;
    if (a.rfind("--serve-port=", 0) == 0) {
      s.serve = true;
      s.servePort = std::atoi(a.c_str() + 13);
    }
    if (a == "--no-window") s.noWindow = true;
  }
}

DevSwitches readDevSwitches(const std::vector<std::string>& args) {
  DevSwitches s;
  if (const char* text = std::getenv("TOLVEX_DEV_SWITCHES")) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    readDevSwitches(words, s);
  }
  readDevSwitches(args, s);
  return s;
}

// The serve-mode token: random per run, or in dev mode the one "TOLVEX_SERVE_TOKEN" names (at
// least 32 characters), so that whoever started us can reach a program started again for us.
std::string serveToken() {
  const char* fixed = std::getenv("TOLVEX_SERVE_TOKEN");
  if (fixed && std::strlen(fixed) >= 32) return fixed;
  return randomToken();
}

// Ends the process without running static destructors: the start-up task and the worker
// threads may still be using the process-wide records.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

#if defined(_WIN32)
// A GUI program has no console; a start from one (dev mode, tests) still gets its lines there.
void attachParentConsole() {
  if (::GetStdHandle(STD_ERROR_HANDLE) != nullptr && ::GetStdHandle(STD_ERROR_HANDLE) != INVALID_HANDLE_VALUE) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
}
#endif

int run(std::vector<std::string> args);

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  attachParentConsole();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::win::narrow(argv[i]));
  return run(std::move(args));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif

namespace {

int run(std::vector<std::string> args) {
#if defined(__GLIBC__)
  // Most of the host's threads only wait; an arena of its own for each would keep what each freed.
  mallopt(M_ARENA_MAX, 2);
#endif
  platform::prepareWindowSystem();

  // Program start: a development build is in dev mode from the first instruction.
  if (std::string(buildMode()) == "development") Environment::get().setDevMode(true);

  for (const auto& a : args)
    if (isDevFlag(a)) {  // inherited by every child
#if defined(_WIN32)
      ::SetEnvironmentVariableA(kDevModeVariable, "1");
      ::_putenv_s(kDevModeVariable, "1");
#else
      ::setenv(kDevModeVariable, "1", 1);
#endif
    }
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

#if defined(_WIN32)
  // Never a blank window: the start-up task installs a missing web runtime when it can; when it
  // is still missing after that, the user is told so and the program ends.
  if (withWindow && !platform::win::webRuntimeInstalled()) {
    started.webRuntimeChecked.wait();
    if (!platform::win::webRuntimeInstalled()) {
      const std::wstring text = platform::win::webRuntimeMissingText();
      ForceSaveLog("CRITICAL ERROR: " + platform::win::narrow(text));
      std::cerr << platform::win::narrow(text) << "\n";
      ::MessageBoxW(nullptr, text.c_str(), L"Tolvex", MB_OK | MB_ICONERROR);
      leave(1);
    }
  }
#endif
#if defined(_WIN32) && !defined(TOLVEX_WEBVIEW2)
  // Built without the WebView2 SDK: there is no window to show, only the headless dev mode.
  if (withWindow || !devSwitches.serve) {
    const char* text =
        "Tolvex: this build has no window (it was built without the WebView2 SDK); "
        "it runs only in dev mode as --dev --serve --no-window";
    ForceSaveLog(std::string("CRITICAL ERROR: ") + text);
    std::cerr << text << "\n";
    ::MessageBoxA(nullptr, text, "Tolvex", MB_OK | MB_ICONERROR);
    leave(1);
  }
#endif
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
    try {
      window = platform::createWindow(o, assets, host.channel(), {[&host] { return host.beforeClose(); }});
    } catch (const std::exception& e) {
      ForceSaveLog(std::string("CRITICAL ERROR: ") + e.what());
      std::cerr << "Tolvex: " << e.what() << "\n";
#if defined(_WIN32)
      ::MessageBoxW(nullptr, platform::win::widen(std::string("Tolvex: ") + e.what()).c_str(), L"Tolvex", MB_OK | MB_ICONERROR);
#endif
      leave(1);
    }
  }

  std::unique_ptr<ServeMode> serve;
  if (devSwitches.serve) {
    try {
      serve = ServeMode::start(host.channel(), assets, devSwitches.servePort, serveToken());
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

}  // namespace
