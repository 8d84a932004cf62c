/*
 * Prepares the process-wide records and then starts the slower setup on a thread. InitBridge fills
 * the environment first, then the paths, then the configuration defaults, and copies that
 * configuration into its result before the thread exists. The thread runs runStartupTask, which
 * reads the environment and the paths, so both must be set by then. The promise shared between the
 * two tells the holder of the future that the web runtime check is over, while the rest of the
 * task may still be running.
 */
#include "shell/startup.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell/app_config.h"
#include "shell/build_settings.h"
#include "shell/debug_log.h"
#include "shell/env.h"
#include "shell/image_cache.h"
#include "shell/paths.h"
#include "shell/platform_init.h"
#include "shell/utf8_path.h"
#include "shell/webview_runtime.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tolvex {
namespace {

std::optional<std::string> executablePath() {
#if defined(_WIN32)
  std::wstring wide(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
  // A result that fills the buffer means the path was cut off, so it counts as a failure.
  if (n == 0 || n >= wide.size()) return std::nullopt;
  // The length is passed explicitly, so the size returned does not include a terminating zero.
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), path.data(), size, nullptr, nullptr);
  return path;
#else
  char buf[PATH_MAX];
  // readlink writes no terminating zero; the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
#endif
}

void logLine(const std::string& message) { ForceSaveLog(message); }

}  // namespace

void runStartupTask(const EmbeddedFileSet& files, std::promise<void>& webRuntimeChecked) {
  const auto& env = Environment::get().record();
  if (env.os == "windows") {
    const bool dev = Environment::get().devMode();
    if (auto err = EnsureWebView2Runtime(
            processRuntimeCheckPorts(effectiveBuildSettings(dev, std::getenv(kSettingsOverrideVariable)), dev)))
      ForceSaveLog("Warning: Failed to setup WebView2: " + *err);
  }
  // Set outside the Windows branch and also after a failed check, so a waiter is released in those
  // cases too.
  webRuntimeChecked.set_value();
  // Comes before loadHostConfig below, which reads the same path, so a first start finds a file to
  // load.
  createHostConfigIfAbsent(hostConfigPath(env.os, Paths::appData(), Paths::workingDir()), logLine);
  fillImageCache(files, GetPath("data/.cache/imgs"), logLine);
#if defined(_WIN32)
  // The Windows build's file set also carries the core builds, the watchdog and the launcher.
  if (auto err = initPlatformSpecific(files, utf8Path(Paths::appData()),
                                      {env.arch, env.x64Level, static_cast<std::uint32_t>(::GetCurrentProcessId())},
                                      logLine, platform::startHiddenProcess))
    ForceSaveLog("Error in platform initialization: " + *err);
#endif
  // Other systems carry none of the programs, so there is nothing to extract or start.
  loadHostConfig(hostConfigPath(env.os, Paths::appData(), Paths::workingDir()), logLine);
}

StartedBridge InitBridge(const std::vector<std::string>& args, const EmbeddedFileSet& files) {
  std::error_code ec;
  std::string workingDir = utf8Text(std::filesystem::current_path(ec));
  // An unknown working directory is carried on as empty text and does not stop the start.
  if (ec) workingDir.clear();
  auto exe = executablePath();

  EnvResult rec;
  rec.os = targetOs();
  rec.arch = targetArch();
  rec.x64Level = detectX64Level();
  rec.devMode = Environment::get().devMode();  // a development build is in dev mode already
  if (!exe) {
    Environment::get().init(rec);
    ForceSaveLog("Error getting executable path: cannot read /proc/self/exe");
    std::exit(1);
  }
  // The argument is accepted at any position.
  for (const auto& a : args)
    if (a == "tasksch") rec.FromTaskSch = true;
  const std::filesystem::path exePath = utf8Path(*exe);
  rec.basePath = utf8Text(exePath.parent_path());
  rec.appName = utf8Text(exePath.filename());
  rec.devMode = checkDevMode(buildMode(), args, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  Environment::get().init(rec);

  AppDataInputs in{rec.os, rec.appName, std::nullopt, currentHome(), currentUserName(), workingDir};
  if (const char* appData = std::getenv("APPDATA")) in.appData = appData;
  // Must come before the thread starts, because the task takes its folders from Paths.
  Paths::init(appDataFolder(in), workingDir);

  AppConfig config = AppConfigStore::get().snapshot();
  // Zero stands for "not set": on Linux an empty record becomes 360 by 510, elsewhere 360 by 640.
  if (config.Width == 0) config.Width = 360;
  if (config.Height == 0) config.Height = rec.os == "linux" ? 510 : 640;
  // Hidden needs both the "tasksch" argument and state 2. In a start without that argument, a
  // stored 2 is reset to 0 and the window is not marked hidden.
  config.StartHidden = rec.FromTaskSch && config.WindowStartState == 2;
  if (!rec.FromTaskSch) config.WindowStartState = 0;
  AppConfigStore::get().replace(config);

  // The record is taken before the task exists, so the file it loads cannot reach this start.
  auto checked = std::make_shared<std::promise<void>>();
  std::shared_future<void> webRuntimeChecked = checked->get_future().share();
  // The lambda shares ownership of the promise, which therefore outlives this function. `files` is
  // captured by reference and must stay alive until the task ends.
  return {config, std::thread([&files, checked] { runStartupTask(files, *checked); }), webRuntimeChecked};
}

}  // namespace tolvex
