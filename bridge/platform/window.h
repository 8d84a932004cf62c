#pragma once
// The OS seam for the window, the web view and the window system's thread.
#include <functional>
#include <memory>
#include <string>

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

class Window {
 public:
  virtual ~Window() = default;
  // Window-system thread only.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void bringToFront() = 0;  // visible, raised, focused; a minimised window stays so
  virtual void setTitle(const std::string& title) = 0;
  // Runs `body` as an async function in the page once it has loaded; `done` gets the JSON text
  // of its result, or "error: ..." when it throws.
  virtual void runPageFunction(const std::string& body, std::function<void(std::string)> done) = 0;
};

struct WindowHooks {
  std::function<bool()> beforeClose;  // a close by the window system; true allows it
};

// The window-system thread: initialise once on the main thread, then run its loop there.
bool initWindowSystem(bool withWindow);
void runLoop();
void quitLoop();
// Queues `task` on the window-system thread; safe from any thread, also before the loop runs.
void postToUi(std::function<void()> task);

std::unique_ptr<Window> createWindow(const WindowOptions& options, AssetHandler assets,
                                     Channel& channel, WindowHooks hooks);

}  // namespace tolvex::platform
