#pragma once
// The OS seam for the window, the web view and the window system's thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/assets.h"
#include "channel.h"

namespace tolvex::platform {

struct WindowOptions {
  std::string title;
  std::string programName;
  int width = 360;
  int height = 640;
  int minWidth = 360, minHeight = 640, maxWidth = 360, maxHeight = 640;
  bool resizable = false;
  bool startHidden = false;
  int startState = 0;  // 0 normal, 1 maximised, 2 minimised, 3 full screen
  int gpuPolicy = 0;   // 0 always, 1 on demand, 2 never
  std::string_view iconIco;
  bool devTools = false;
};

using AssetHandler = std::function<AssetResponse(const std::string& urlPath)>;

// The web view's hardware-acceleration policy for the "webviewGpuPolicy" setting.
enum class GpuPolicy { Always, OnDemand, Never };
constexpr GpuPolicy gpuPolicyFor(int setting) {
  switch (setting) {
    case 1: return GpuPolicy::OnDemand;
    case 2: return GpuPolicy::Never;
    default: return GpuPolicy::Always;
  }
}

// WebKitGTK's UI process crashes on the first view transition when it draws without compositing
// (the "never" policy, or WEBKIT_DISABLE_COMPOSITING_MODE set as on machines without a GPU), so
// the page is only offered view transitions when the web view composites.
constexpr bool compositingSwitchedOff(std::string_view disableCompositingEnv) {
  return !disableCompositingEnv.empty() && disableCompositingEnv != "0";
}
constexpr bool viewTransitionsSafe(GpuPolicy policy, std::string_view disableCompositingEnv) {
  return policy != GpuPolicy::Never && !compositingSwitchedOff(disableCompositingEnv);
}

// What bringing the window to the front does. A minimised window is shown but stays minimised:
// raising or focusing it would make the window manager restore it.
struct FrontSteps {
  bool show = true;
  bool raiseAndFocus = true;
};
constexpr FrontSteps frontStepsFor(bool minimised) { return {true, !minimised}; }

// What the window runtime's queries report.
struct WindowState {
  bool fullscreen = false;
  bool maximised = false;
  bool minimised = false;
  int x = 0, y = 0, width = 0, height = 0;
};
enum class WindowTheme { System, Light, Dark };

class Window {
 public:
  virtual ~Window() = default;
  // Window-system thread only.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void bringToFront() = 0;  // visible, raised, focused; a minimised window stays so
  virtual void present() = 0;       // visible, restored when minimised, raised, focused
  virtual void setTitle(const std::string& title) = 0;
  // The window runtime's controls, as the interface's Window* functions name them.
  virtual void center() = 0;
  virtual void setFullscreen(bool on) = 0;
  virtual void setMaximised(bool on) = 0;
  virtual void setMinimised(bool on) = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void setMinSize(int width, int height) = 0;
  virtual void setMaxSize(int width, int height) = 0;
  virtual void setPosition(int x, int y) = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void setBackgroundColour(int r, int g, int b, int a) = 0;
  virtual void setTheme(WindowTheme theme) = 0;
  virtual WindowState state() const = 0;
  // Any thread. Hands the events queued for the page to the web view now and waits, at most
  // `limit`, until that script call has returned (not for what the page's handlers start).
  // For the close: the window is gone before the next idle turn would deliver them.
  virtual void deliverPendingEvents(std::chrono::milliseconds limit) = 0;
  // Runs `body` as an async function in the page once it has loaded; `done` gets the JSON text
  // of its result, or "error: ..." when it throws.
  virtual void runPageFunction(const std::string& body, std::function<void(std::string)> done) = 0;
};

struct WindowHooks {
  std::function<bool()> beforeClose;  // a close by the window system; true allows it
};

// Settles what the window system reads from the environment; call it first thing, while the
// process has a single thread (the environment is not safe to change later).
void prepareWindowSystem();
// The window-system thread: initialise once on the main thread, then run its loop there.
bool initWindowSystem(bool withWindow);
void runLoop();
void quitLoop();
// Whether the caller runs on the window-system thread.
bool onUiThread();
// Queues `task` on the window-system thread; safe from any thread, also before the loop runs.
void postToUi(std::function<void()> task);

std::unique_ptr<Window> createWindow(const WindowOptions& options, AssetHandler assets,
                                     Channel& channel, WindowHooks hooks);

}  // namespace tolvex::platform
