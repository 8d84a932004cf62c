// The main thread's loop on Windows without a window (headless dev mode): a task queue. A build
// with the WebView2 window runs a message loop here instead.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/window.h"

namespace tolvex::platform {
namespace {

std::mutex g_mutex;
std::condition_variable g_wake;
std::deque<std::function<void()>> g_tasks;
bool g_quit = false;
std::thread::id g_uiThread;

}  // namespace

void prepareWindowSystem() {}

bool initWindowSystem(bool withWindow) {
  g_uiThread = std::this_thread::get_id();
  return !withWindow;  // no window system in this build
}

void runLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(g_mutex);
      g_wake.wait(lock, [] { return g_quit || !g_tasks.empty(); });
      if (g_tasks.empty()) return;  // quit, and nothing left to run
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    task();
  }
}

void quitLoop() {
  postToUi([] {
    std::lock_guard lock(g_mutex);
    g_quit = true;
  });
}

bool onUiThread() { return std::this_thread::get_id() == g_uiThread; }

void postToUi(std::function<void()> task) {
  {
    std::lock_guard lock(g_mutex);
    g_tasks.push_back(std::move(task));
  }
  g_wake.notify_one();
}

std::unique_ptr<Window> createWindow(const WindowOptions&, AssetHandler, Channel&, WindowHooks) {
  // The WebView2 window belongs to builds made with its SDK; this one has none.
  throw std::runtime_error("this build has no window (it was built without the WebView2 SDK)");
}

}  // namespace tolvex::platform
