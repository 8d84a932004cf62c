#pragma once
// The OS seam for the tray icon. A view shows what the tray model holds and reports the user's
// clicks; it keeps no menu logic of its own. Window-system thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray_model.h"

namespace tolvex::platform {

struct TrayViewHandlers {
  std::function<void()> activate;             // the icon's primary click
  std::function<void()> secondaryActivate;    // the icon's middle click
  std::function<void(std::uint64_t id)> entryClicked;
};

class TrayView {
 public:
  virtual ~TrayView() = default;
  // An image file's bytes (ICO on every system); false when they cannot be shown: the current
  // icon stays.
  virtual bool setIcon(std::string_view image) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Replaces the whole menu; the entries' ids come back through entryClicked.
  virtual void setMenu(const std::vector<TrayEntry>& menu) = 0;
  // Removes the icon. Later calls of any method do nothing.
  virtual void end() = 0;
};

// Creates the icon. Null when the system offers no tray at all (no display); where a tray
// host may appear later the view exists and shows up when it does.
std::unique_ptr<TrayView> createTrayView(const std::string& id, TrayViewHandlers handlers);

}  // namespace tolvex::platform
