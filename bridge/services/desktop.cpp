/*
 * Backs four operations the interface can call: opening a link, showing a notification, listing
 * network interfaces and reading the clipboard. registerDesktopOperations wires each name to a
 * small function that can be called without the host, then turns its outcome into JSON or an
 * OperationError. The notification, interface and clipboard functions here are built only outside
 * Windows, while the link check and the registration are common to both. Calls share no state
 * apart from libnotify's connection, which a mutex guards.
 */
#include "services/desktop.h"

#if !defined(_WIN32)
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <net/if.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "shell/env.h"
#include "shell/paths.h"
#include "shell/trace.h"

namespace tolvex {

// The Windows half of these three is platform/windows/desktop.cpp.
#if !defined(_WIN32)
FlagResult showNotification(const std::string& title, const std::string& message, const std::string& iconFile) {
  // libnotify keeps one process-wide connection that it sets up lazily and without locking.
  static std::mutex libnotify;
  std::lock_guard lock(libnotify);
  // The connection is set up on the first call and kept, so the application name is read once;
  // later calls skip this block.
  if (!notify_is_initted()) {
    std::string app = Environment::get().record().appName;
    if (!notify_init(app.empty() ? "Tolvex" : app.c_str())) return FlagResult::fail("cannot start desktop notifications");
  }
  NotifyNotification* n =
      notify_notification_new(title.c_str(), message.c_str(), iconFile.empty() ? nullptr : iconFile.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return FlagResult::ok();
  // The text is copied before g_clear_error frees it; error stays null when no reason was given,
  // hence the fallback.
  std::string text = error && error->message ? error->message : "the notification service refused the notification";
  g_clear_error(&error);
  return FlagResult::fail(text);
}

// The system's array ends with an entry of index 0 and a null name. A name is appended only on its
// first insertion into `seen`, so lo, eth0, lo gives "lo|eth0".
FlagResult interfaceNames() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return FlagResult::fail(std::string("cannot list the network interfaces: ") + std::strerror(errno));
  std::string joined;
  std::set<std::string> seen;
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i)
    if (seen.insert(i->if_name).second) joined += (joined.empty() ? "" : "|") + std::string(i->if_name);
  if_freenameindex(list);
  return FlagResult::ok(joined);
}

std::optional<std::string> clipboardText(std::string& error) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    error = "no display is open";
    return std::nullopt;
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  // This waits by running the main loop, so other window events may be handled before it returns.
  // The text belongs to the caller and is freed once copied.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) {
    error = "the clipboard holds no text";
    return std::nullopt;
  }
  std::string out(text);
  g_free(text);
  return out;
}

#endif

std::optional<platform::Command> browserCommand(const std::string& os, const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("mailto:", 0) == 0;
  if (!web || url.size() > 8192) return std::nullopt;
  // Blanks and control characters have no place in a link, and the Windows command line would split at them.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '"') return std::nullopt;
  if (os == "windows") return platform::Command{"explorer", {url}};
  return platform::Command{"xdg-open", {url}};
}

void registerDesktopOperations(Host& host) {
  App& app = host.app();
  app.add("BrowserOpenURL", [](const Json& args) -> Json {
    const std::string url = argString(args, 0);
    traceLine("BrowserOpenURL: " + url);
    auto command = browserCommand(Environment::get().record().os, url);
    if (!command) throw OperationError("not a web address: " + url);
    if (auto err = platform::startDetached(*command)) throw OperationError(*err);
    return Json();
  });
  app.add("Notify", [](const Json& args) {
    const std::string title = argString(args, 0), message = argString(args, 1), icon = argString(args, 2);
    FlagResult shown = showNotification(title, message, icon.empty() ? "" : GetPath(icon));
    // A notification that never appears is otherwise invisible: say which one and why.
    traceLine("Notify: " + title + " -> " + shown.data);
    return shown.toJson();
  });
  app.add("GetInterfaces", [](const Json&) { return interfaceNames().toJson(); });
  // Failure gives the interface an empty string rather than an error; the reason goes only to the
  // trace.
  app.add("GetClipboardText", [](const Json&) {
    std::string error;
    if (auto text = clipboardText(error)) return Json(*text);
    traceLine("Failed to get clipboard text: " + error);
    return Json("");
  }, RunOn::UiThread);
}

}  // namespace tolvex
