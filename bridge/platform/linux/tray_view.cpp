// The tray icon on Linux: an AppIndicator (StatusNotifierItem over D-Bus, with its menu exported
// through dbusmenu). A tray host reads the icon from a file and may not read ICO, so every icon
// is decoded here and handed over as a PNG in a private folder.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <glib/gstdio.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "platform/tray.h"
#include "shell/ico.h"
#include "platform/window.h"
#include "shell/trace.h"

namespace tolvex::platform {
namespace {

// Shared with the D-Bus filter, which runs on GDBus's own thread and may outlive the view.
struct ActivationRoute {
  std::string objectPath;
  TrayViewHandlers handlers;
};

class IndicatorView : public TrayView {
 public:
  IndicatorView(const std::string& id, TrayViewHandlers handlers) : handlers_(std::move(handlers)) {
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    setMenu({});
    watchActivation(id);
  }

  ~IndicatorView() override { end(); }

  bool setIcon(std::string_view image) override {
    if (!indicator_) return false;
    GdkPixbuf* pixbuf = decode(image);
    if (!pixbuf) {
      traceLine("tray: the icon is not an image this system can read; the current icon stays");
      return false;
    }
    if (folder_.empty()) {
      std::string tmpl = std::string(g_get_user_runtime_dir()) + "/tolvex-tray-XXXXXX";
      if (!g_mkdtemp(tmpl.data())) {
        traceLine(std::string("tray: cannot create a folder for the icon: ") + g_strerror(errno));
        g_object_unref(pixbuf);
        return false;
      }
      folder_ = tmpl;
    }
    // A new name for every icon: tray hosts cache what they read by name.
    std::string path = folder_ + "/icon-" + std::to_string(++iconCount_) + ".png";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      traceLine(std::string("tray: cannot write the icon: ") + (error ? error->message : "unknown"));
      if (error) g_error_free(error);
      return false;
    }
    app_indicator_set_icon_full(indicator_, path.c_str(), "Tolvex");
    if (!iconPath_.empty()) g_remove(iconPath_.c_str());
    iconPath_ = path;
    return true;
  }

  void setTooltip(const std::string& text) override {
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
  }

  void setMenu(const std::vector<TrayEntry>& entries) override {
    if (!indicator_) return;
    GtkWidget* menu = gtk_menu_new();
    fill(GTK_MENU_SHELL(menu), entries);
    gtk_widget_show_all(menu);
    // The indicator takes its own reference and drops the previous menu.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
  }

  void end() override {
    if (!indicator_) return;
    if (connection_ && filter_) g_dbus_connection_remove_filter(connection_, filter_);
    if (connection_) g_object_unref(connection_);
    connection_ = nullptr;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

 private:
  static GdkPixbuf* decode(std::string_view image) {
    if (image.empty()) return nullptr;
    if (std::string_view png = largestPngInIcon(image); !png.empty()) image = png;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()), image.size(),
                                            nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && ok) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  void fill(GtkMenuShell* shell, const std::vector<TrayEntry>& entries) {
    for (const TrayEntry& e : entries) {
      if (e.separator) {
        gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = e.checked ? gtk_check_menu_item_new_with_label(e.text.c_str())
                                  : gtk_menu_item_new_with_label(e.text.c_str());
      if (e.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
      if (!e.tooltip.empty()) gtk_widget_set_tooltip_text(item, e.tooltip.c_str());
      if (!e.children.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        fill(GTK_MENU_SHELL(submenu), e.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      } else {
        g_object_set_data(G_OBJECT(item), "tolvex-entry-id", reinterpret_cast<gpointer>(static_cast<uintptr_t>(e.id)));
        g_signal_connect(item, "activate", G_CALLBACK(&IndicatorView::onActivate), this);
      }
      gtk_menu_shell_append(shell, item);
    }
  }

  static void onActivate(GtkMenuItem* item, gpointer self) {
    auto* view = static_cast<IndicatorView*>(self);
    if (view->restoringCheck_) return;
    // A check item toggles itself when clicked; the mark stays what the interface sent. Setting
    // it back activates the item once more, which is not a click.
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
      if (!gtk_check_menu_item_get_active(check)) {
        view->restoringCheck_ = true;
        gtk_check_menu_item_set_active(check, TRUE);
        view->restoringCheck_ = false;
      }
    }
    auto id = static_cast<std::uint64_t>(reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(item), "tolvex-entry-id")));
    if (view->handlers_.entryClicked) view->handlers_.entryClicked(id);
  }

  // An indicator has no primary click of its own (the host opens the menu); the middle click
  // arrives as a SecondaryActivate call, which the library forwards only to a menu entry. We
  // watch for the call instead, so the menu stays exactly the interface's.
  void watchActivation(const std::string& id) {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
      traceLine(std::string("tray: no session bus (") + (error ? error->message : "unknown") + "); going on without a tray");
      if (error) g_error_free(error);
      return;
    }
    std::string clean;
    for (char c : id) clean += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    auto* route = new ActivationRoute{"/org/ayatana/NotificationItem/" + clean, handlers_};
    filter_ = g_dbus_connection_add_filter(connection_, &IndicatorView::onBusMessage, route,
                                           [](gpointer p) { delete static_cast<ActivationRoute*>(p); });
  }

  static GDBusMessage* onBusMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    auto* route = static_cast<ActivationRoute*>(data);
    const char* path = g_dbus_message_get_path(message);
    const char* iface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    if (!path || !iface || !member || route->objectPath != path || std::string(iface) != "org.kde.StatusNotifierItem")
      return message;
    const std::string m = member;
    std::function<void()> handler;
    if (m == "SecondaryActivate" || m == "XAyatanaSecondaryActivate")
      handler = route->handlers.secondaryActivate;
    else if (m == "Activate")
      handler = route->handlers.activate;
    if (handler) postToUi(std::move(handler));
    return message;  // the library still answers the call
  }

  TrayViewHandlers handlers_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::string folder_;
  std::string iconPath_;
  unsigned iconCount_ = 0;
  bool restoringCheck_ = false;
};

}  // namespace

std::unique_ptr<TrayView> createTrayView(const std::string& id, TrayViewHandlers handlers) {
  if (!gdk_display_get_default()) {
    traceLine("tray: no display; going on without a tray");
    return nullptr;
  }
  return std::make_unique<IndicatorView>(id, std::move(handlers));
}

}  // namespace tolvex::platform
