#pragma once
// The tray: the operations UpdateTrayMenus, UpdateTray and ShowMainWindow, the default menu and
// the routing of clicks. The model (shell/tray_model.h) holds the state; a view
// (platform/tray.h) shows it on the window-system thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "json.h"
#include "platform/tray.h"
#include "shell/tray_model.h"

namespace tolvex {

class Host;

class Tray {
 public:
  struct Actions {
    std::function<void(const std::string& event)> emit;  // an event without payload to the interface
    std::function<void()> showWindow;                    // window-system thread
    std::function<void(const std::string& title)> setTitle;  // window-system thread
    std::function<void()> restart;
    std::function<void()> exit;
    std::function<void(std::function<void()>)> postToUi;
    std::function<std::unique_ptr<platform::TrayView>(platform::TrayViewHandlers)> createView;
    std::function<std::optional<std::string>(const std::string& path)> readFile;  // through GetPath
  };

  Tray(Actions actions, std::string appIcon);

  // The start function: creates the icon on the window-system thread, then runs the ready
  // callback there.
  void start();

  // UpdateTrayMenus: replaces the whole menu. Throws OperationError for records of the wrong
  // shape, before anything changes. Before the tray is ready it changes nothing.
  void updateMenus(const Json& items);
  // UpdateTray: icon (read through GetPath; a failed read keeps the icon), window title, tooltip;
  // an empty or missing text changes nothing.
  void update(const Json& content);
  // A click on entry `id` of the current menu; stale ids do nothing.
  void click(std::uint64_t id);
  // Removes the icon, at most once per process; waits (briefly) for the window-system thread.
  void end();

  const TrayModel& model() const { return model_; }

 private:
  void ready();
  void sync();
  void applyToView();
  std::vector<TrayEntry> defaultMenu();

  Actions actions_;
  const std::string appIcon_;
  TrayModel model_;
  std::mutex menusMutex_;  // UpdateTrayMenus calls run one at a time

  // Window-system thread only.
  std::unique_ptr<platform::TrayView> view_;
  std::uint64_t shownIcon_ = 0, shownTooltip_ = 0, shownMenu_ = 0;
  std::atomic<std::thread::id> uiThread_{};
};

// InitTray: creates the process's tray for `host` with the application icon (ICO bytes) and
// returns the tray start function, which the start-up hook calls.
std::function<void()> InitTray(Host& host, std::string_view appIcon);
// Ends the process's tray if there is one (ExitApp, and the end of the window loop).
void EndTray();
// UpdateTrayMenus, UpdateTray and ShowMainWindow.
void registerTrayOperations(Host& host);

}  // namespace tolvex
