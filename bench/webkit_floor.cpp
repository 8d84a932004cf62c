// The floor of the stack: the smallest GTK 3 + WebKitGTK window that shows a page, sized as
// Tolvex's window. make bench compares Tolvex's idle processes with this program's, and with
// "--print-page-start" the moment its page begins loading with Tolvex's (the page prints its
// performance.timeOrigin, ms since the epoch, and the program ends).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

void printPageStart(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title || std::strncmp(title, "start ", 6) != 0) return;
  std::printf("page began loading at %s\n", title + 6);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  const bool printStart = argc > 1 && std::strcmp(argv[1], "--print-page-start") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 640);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (printStart) {
    g_signal_connect(view, "notify::title", G_CALLBACK(printPageStart), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><title>floor</title><p>floor</p>"
                              "<script>document.title = 'start ' + Math.round(performance.timeOrigin)</script>",
                              nullptr);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>floor</title><p>floor</p>", nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
