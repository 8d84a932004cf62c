// The window-system thread is the GLib main loop on the main thread, with or without GTK.
#include <gtk/gtk.h>

#include <thread>

#include "platform/window.h"

namespace tolvex::platform {
namespace {

GMainLoop* g_plainLoop = nullptr;  // the loop when there is no window (serve mode only)
bool g_gtk = false;
std::thread::id g_uiThread;

gboolean runTask(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void prepareWindowSystem() {
  // With compositing switched off (machines without a GPU, Xvfb) nothing in this process draws
  // with GL, yet GDK would still start the GL driver to choose its visuals; with Mesa's software
  // driver that holds the window back by 40-80 ms.
  const char* compositing = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (compositingSwitchedOff(compositing ? compositing : "")) g_setenv("GDK_GL", "disable", FALSE);
}

bool initWindowSystem(bool withWindow) {
  g_uiThread = std::this_thread::get_id();
  if (withWindow) {
    g_gtk = gtk_init_check(nullptr, nullptr);
    return g_gtk;
  }
  g_plainLoop = g_main_loop_new(nullptr, FALSE);
  return true;
}

void runLoop() {
  if (g_gtk)
    gtk_main();
  else if (g_plainLoop)
    g_main_loop_run(g_plainLoop);
}

void quitLoop() {
  postToUi([] {
    if (g_gtk)
      gtk_main_quit();
    else if (g_plainLoop)
      g_main_loop_quit(g_plainLoop);
  });
}

bool onUiThread() { return std::this_thread::get_id() == g_uiThread; }

void postToUi(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &runTask, new std::function<void()>(std::move(task)), &deleteTask);
}

}  // namespace tolvex::platform
