// The tray on Windows needs the window's message loop (Shell_NotifyIcon reports clicks to a
// window); a build without the window has no tray, as a Linux start without a display has none.
#include "platform/tray.h"

namespace tolvex::platform {

std::unique_ptr<TrayView> createTrayView(const std::string&, TrayViewHandlers) { return nullptr; }

}  // namespace tolvex::platform
