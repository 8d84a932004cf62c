// The tray on Windows: a notification-area icon (Shell_NotifyIcon) reporting to a hidden window
// of the window-system thread, the menu built from the model's entries at each right click, and
// the notifications as the icon's balloon. When Explorer restarts, the icon is added again.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cwchar>
#include <future>
#include <memory>
#include <vector>

#include "platform/tray.h"
#include "platform/window.h"
#include "platform/windows/text.h"
#include "services/desktop.h"
#include "shell/files_util.h"
#include "shell/trace.h"

namespace tolvex::platform {
namespace {

// Differs from kRunTasks in ui_thread.cpp, which is WM_APP + 1, although that one goes to another
// window.
constexpr UINT kIconMessage = WM_APP + 2;
constexpr UINT kIconId = 1;

// The icon image of an .ico file's bytes nearest the small-icon size (larger preferred), as an
// icon handle; null when the bytes hold no usable image.
HICON iconFromIco(std::string_view ico, int size) {
  // Each byte passes through unsigned char, so values from 0x80 up are not sign-extended: bytes
  // 0x20 0x01 read as 0x0120, or 288. Neither reader checks bounds, so the caller must do that
  // first.
  auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  const size_t count = u16(4);
  // While best equals count, no entry has been chosen.
  size_t best = count;
  int bestWidth = 0;
  // The count comes from the data, so the loop also stops where the directory is cut short: 38
  // bytes hold entries 0 and 1, while i = 2 would need 54.
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const size_t entry = 6 + 16 * i;
    const int width = static_cast<unsigned char>(ico[entry]) ? static_cast<unsigned char>(ico[entry]) : 256;
    const size_t bytes = u32(entry + 8), offset = u32(entry + 12);
    // Subtracting keeps offset + bytes from overflowing: in 1000 bytes, an entry at 900 with
    // length 200 is skipped because 200 > 100.
    if (offset > ico.size() || bytes > ico.size() - offset) continue;
    // The smallest width that reaches size wins, else the largest below it; of equal widths the
    // first stays. For size 20 and widths 16, 32 and 48, 16 is taken first, 32 replaces it, and 48
    // does not.
    const bool better = best == count || (width >= size && (bestWidth < size || width < bestWidth)) ||
                        (bestWidth < size && width > bestWidth);
    if (better) best = i, bestWidth = width;
  }
  if (best == count) return nullptr;
  const size_t entry = 6 + 16 * best;
  auto* image = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + u32(entry + 12)));
  // The handle is a private one, not shared, so whoever receives it must call DestroyIcon.
  return ::CreateIconFromResourceEx(image, u32(entry + 8), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

void copyTruncated(wchar_t* target, size_t capacity, const std::string& text) {
  // wcsncpy writes no terminator when the text fills the space, so the last cell is set by hand: a
  // field of 128 keeps at most 127 units.
  std::wcsncpy(target, win::widen(text).c_str(), capacity - 1);
  target[capacity - 1] = L'\0';
}

class WindowsTrayView;
WindowsTrayView* g_view = nullptr;  // window-system thread only

// Setters store the state first and then push it to the shell, so add() can rebuild the icon from
// the fields at any time. Clicks come back through proc, which calls the handlers or opens the
// menu.
class WindowsTrayView : public TrayView {
 public:
  explicit WindowsTrayView(TrayViewHandlers handlers) : handlers_(std::move(handlers)) {
    static const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    taskbarCreated_ = taskbarCreated;
    WNDCLASSW cls{};
    cls.lpfnWndProc = &WindowsTrayView::proc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = L"TolvexTray";
    ::RegisterClassW(&cls);
    // A top-level window that is never shown: message-only windows miss "TaskbarCreated".
    window_ = ::CreateWindowExW(0, cls.lpszClassName, L"Tolvex", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, cls.hInstance, nullptr);
    // Without a window the object stays inert: modify() and end() return at once, and g_view stays
    // null, so showNotification reports the missing icon.
    if (!window_) {
      traceLine("tray: cannot create the tray's window: error " + std::to_string(::GetLastError()));
      return;
    }
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // A stock system icon that must not be destroyed, which is why ownedIcon_ is kept separately.
    icon_ = ::LoadIconW(nullptr, IDI_APPLICATION);
    add();
    g_view = this;
  }
  ~WindowsTrayView() override { end(); }

  // Unusable bytes return false and leave the current icon as it was. A usable image is stored
  // even while the icon is not in the notification area, and the next add() shows it.
  bool setIcon(std::string_view image) override {
    HICON icon = iconFromIco(image, ::GetSystemMetrics(SM_CXSMICON));
    if (!icon) return false;
    if (ownedIcon_) ::DestroyIcon(ownedIcon_);
    ownedIcon_ = icon_ = icon;
    modify(NIF_ICON);
    return true;
  }

  void setTooltip(const std::string& text) override {
    tooltip_ = text;
    modify(NIF_TIP);
  }

  void setMenu(const std::vector<TrayEntry>& menu) override {
    // Nothing goes to the shell here; showMenu reads this copy at the next right click.
    menu_ = menu;
    std::string labels;
    for (const TrayEntry& e : menu_) labels += (labels.empty() ? "" : " | ") + (e.separator ? std::string("-") : e.text);
    traceLine("tray: menu: " + labels);
  }

  // May be called more than once: the null window_ makes the destructor's later call return at
  // once. The icon is deleted before the window, because the shell knows the icon by that window
  // and its id.
  void end() override {
    if (!window_) return;
    NOTIFYICONDATAW data = base();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    ::DestroyWindow(window_);
    window_ = nullptr;
    if (ownedIcon_) ::DestroyIcon(ownedIcon_);
    ownedIcon_ = nullptr;
    if (g_view == this) g_view = nullptr;
  }

  // The balloon of the icon: nullopt when it was handed to the notification area, else why not.
  std::optional<std::string> balloon(const std::string& title, const std::string& message, const std::string& iconFile) {
    if (!added_) return std::string("the tray icon is not in the notification area");
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_INFO;
    copyTruncated(data.szInfoTitle, std::size(data.szInfoTitle), title);
    copyTruncated(data.szInfo, std::size(data.szInfo), message);
    data.dwInfoFlags = NIIF_INFO;
    HICON picture = nullptr;
    if (!iconFile.empty()) {
      // A PNG or an icon file; anything else leaves the standard information icon.
      if (auto bytes = readWholeFile(iconFile)) {
        picture = iconFromIco(*bytes, ::GetSystemMetrics(SM_CXICON));
        // iconFromIco accepts only the icon directory format, so other bytes are tried as a single
        // image.
        if (!picture)
          picture = ::CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(bytes->data())), static_cast<DWORD>(bytes->size()),
                                               TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
      }
      if (picture) {
        data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
        data.hBalloonIcon = picture;
      }
    }
    const bool shown = ::Shell_NotifyIconW(NIM_MODIFY, &data);
    // The picture has to live until Shell_NotifyIconW has returned, and is released whether or not
    // the call succeeded.
    if (picture) ::DestroyIcon(picture);
    if (!shown) return "the notification area refused the balloon: error " + std::to_string(::GetLastError());
    return std::nullopt;
  }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  // Runs at construction and again at each "TaskbarCreated", sending the stored icon and tooltip.
  void add() {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_;
    copyTruncated(data.szTip, std::size(data.szTip), tooltip_);
    added_ = ::Shell_NotifyIconW(NIM_ADD, &data);
    // Without a notification area yet, "TaskbarCreated" brings the icon when one appears.
    traceLine(added_ ? "tray: icon added" : "tray: no notification area yet: error " + std::to_string(::GetLastError()));
  }

  void modify(UINT what) {
    if (!window_ || !added_) return;
    NOTIFYICONDATAW data = base();
    // Both the icon and the tip are filled in below, but the shell reads only those that uFlags
    // names.
    data.uFlags = what;
    data.hIcon = icon_;
    copyTruncated(data.szTip, std::size(data.szTip), tooltip_);
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  // One ids list is shared by all levels, so command numbers are unique across submenus: A, a
  // submenu with B and C, then D get 1, 2, 3 and 4 for A, B, C and D.
  void appendEntries(HMENU menu, const std::vector<TrayEntry>& entries, std::vector<std::uint64_t>& ids) {
    for (const TrayEntry& e : entries) {
      BOOL ok;
      if (e.separator) {
        ok = ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (!e.children.empty()) {
        HMENU sub = ::CreatePopupMenu();
        appendEntries(sub, e.children, ids);
        // Once attached, the submenu belongs to its parent, and destroying the top menu frees it
        // too.
        ok = ::AppendMenuW(menu, MF_POPUP | (e.checked ? MF_CHECKED : 0), reinterpret_cast<UINT_PTR>(sub), win::widen(e.text).c_str());
      } else {
        ids.push_back(e.id);  // the command is the entry's place in `ids`, plus one
        // Numbering starts at 1 because TrackPopupMenu returns 0 when nothing was chosen.
        ok = ::AppendMenuW(menu, MF_STRING | (e.checked ? MF_CHECKED : 0), ids.size(), win::widen(e.text).c_str());
      }
      if (!ok) traceLine("tray: cannot add the menu entry \"" + e.text + "\": error " + std::to_string(::GetLastError()));
    }
  }

  void showMenu() {
    HMENU menu = ::CreatePopupMenu();
    std::vector<std::uint64_t> ids;
    appendEntries(menu, menu_, ids);
    POINT at{};
    ::GetCursorPos(&at);
    // Foreground first, so the menu closes when the user clicks elsewhere.
    ::SetForegroundWindow(window_);
    // The call blocks in a message loop of its own, where queued tasks may replace menu_. The
    // choice still fits what was displayed, because ids is local to this menu.
    const UINT chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen > 0 && chosen <= ids.size() && handlers_.entryClicked) handlers_.entryClicked(ids[chosen - 1]);
  }

  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<WindowsTrayView*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // self is null for messages sent during CreateWindowExW, since the constructor stores the
    // pointer afterwards.
    if (self && message == kIconMessage) {
      if (LOWORD(lParam) == WM_LBUTTONUP && self->handlers_.activate) self->handlers_.activate();
      if (LOWORD(lParam) == WM_RBUTTONUP) self->showMenu();
      return 0;
    }
    if (message == WM_CLOSE) return 0;  // only end() removes the tray (taskkill closes top-level windows)
    // The number is registered at run time, so it cannot be a case label or a constant.
    if (self && message == self->taskbarCreated_) {
      self->add();  // Explorer came back: the icon with its current state
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  TrayViewHandlers handlers_;
  UINT taskbarCreated_ = 0;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  // The icon made by setIcon, null while the stock one is shown; only this handle is destroyed.
  HICON ownedIcon_ = nullptr;
  bool added_ = false;
  std::string tooltip_;
  std::vector<TrayEntry> menu_;
};

}  // namespace

std::unique_ptr<TrayView> createTrayView(const std::string&, TrayViewHandlers handlers) {
  return std::make_unique<WindowsTrayView>(std::move(handlers));
}

}  // namespace tolvex::platform

namespace tolvex {

// Must not be called on the window-system thread: it would block the loop that has to run the
// task, and end in the timeout.
FlagResult showNotification(const std::string& title, const std::string& message, const std::string& iconFile) {
  // Shared, because the task may run after this function has timed out and returned; the balloon
  // can then still appear.
  auto result = std::make_shared<std::promise<std::optional<std::string>>>();
  auto shown = result->get_future();
  platform::postToUi([=] {
    using platform::g_view;
    result->set_value(g_view ? g_view->balloon(title, message, iconFile)
                             : std::optional<std::string>("notifications need the tray icon, which is not there"));
  });
  if (shown.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return FlagResult::fail("the window-system thread did not answer within 5 s");
  if (auto why = shown.get()) return FlagResult::fail(*why);
  return FlagResult::ok("Success");
}

}  // namespace tolvex
