// The main thread's loop on Windows: a message loop, with or without the window. Tasks from other
// threads reach it as a message to a message-only window, so they also run while a menu or a
// message box turns a loop of its own.
#include <windows.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/window.h"

namespace tolvex::platform {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
HWND g_dispatch = nullptr;  // made by initWindowSystem; until then tasks only queue up
std::thread::id g_uiThread;

void runQueuedTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(g_mutex);
      if (g_tasks.empty()) return;
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    task();
  }
}

LRESULT CALLBACK dispatchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunTasks) {
    runQueuedTasks();
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void prepareWindowSystem() {}

bool initWindowSystem(bool withWindow) {
  g_uiThread = std::this_thread::get_id();
  WNDCLASSW cls{};
  cls.lpfnWndProc = dispatchProc;
  cls.hInstance = ::GetModuleHandleW(nullptr);
  cls.lpszClassName = L"TolvexTasks";
  ::RegisterClassW(&cls);
  HWND dispatch = ::CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
  if (!dispatch) return false;
  {
    std::lock_guard lock(g_mutex);
    g_dispatch = dispatch;
  }
  ::PostMessageW(dispatch, kRunTasks, 0, 0);  // what was queued before there was a window
#if defined(TOLVEX_WEBVIEW2)
  return true;
#else
  return !withWindow;  // no web view in this build
#endif
}

void runLoop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void quitLoop() {
  postToUi([] { ::PostQuitMessage(0); });
}

bool onUiThread() { return std::this_thread::get_id() == g_uiThread; }

void postToUi(std::function<void()> task) {
  HWND dispatch;
  {
    std::lock_guard lock(g_mutex);
    g_tasks.push_back(std::move(task));
    dispatch = g_dispatch;
  }
  if (dispatch) ::PostMessageW(dispatch, kRunTasks, 0, 0);
}

#if !defined(TOLVEX_WEBVIEW2)
std::unique_ptr<Window> createWindow(const WindowOptions&, AssetHandler, Channel&, WindowHooks) {
  // The WebView2 window belongs to builds made with its SDK; this one has none.
  throw std::runtime_error("this build has no window (it was built without the WebView2 SDK)");
}
#endif

}  // namespace tolvex::platform
