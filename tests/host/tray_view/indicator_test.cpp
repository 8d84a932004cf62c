// The tray indicator against a private session bus (dbus-run-session) and an X server (xvfb-run):
// once with a tray host that this test plays, once with none, once without any session bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/tray.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

// The object path ends in the same "tolvex" that the tests pass to createTrayView, so the two have
// to change together. The menu is addressed by appending "/Menu" to it.
const char* kItemPath = "/org/ayatana/NotificationItem/tolvex";

// Polls done() and, between checks, turns the default main loop, since the indicator, the bus
// callbacks and the test share this thread. Returns false on timeout. The deadline is tested only
// between calls of done(), so a predicate that itself spins, as exportedMenu does, can run past
// timeoutMs.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE keeps the iteration from blocking when no event is pending; otherwise the deadline
    // above might not be reached.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Reads in binary, so icon bytes arrive unchanged. A file that can't be opened gives an empty
// string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A StatusNotifierWatcher on a connection of its own, as a desktop's tray host would run it.
class FakeTrayHost {
 public:
  // Returns after the watcher name is owned, so a view created afterwards finds a tray host
  // already on the bus. The spinning is needed because the name callback arrives through the main
  // loop.
  FakeTrayHost() {
    GError* error = nullptr;
    // A connection opened by address is private to this object. The shared one from g_bus_get_sync
    // could also be the indicator's own, and then both sides would be one bus peer. The message
    // bus flag makes GLib say hello to the bus daemon, which assigns the unique name.
    conn_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // ADD_FAILURE doesn't throw, so the constructor ends normally with conn_, info_ and owner_
    // still unset; the destructor tests each one for this reason.
    if (!conn_) {
      ADD_FAILURE() << "no session bus: " << (error ? error->message : "?");
      return;
    }
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/></interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeTrayHost::onCall, &FakeTrayHost::onGet, nullptr, {}};
    // The object is exported before the name is requested, so a client that reacts to the name
    // appearing finds the methods already in place.
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    owner_ = g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer self) {
                                            static_cast<FakeTrayHost*>(self)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
    EXPECT_TRUE(spinUntil([this] { return owned_; }));
  }
  ~FakeTrayHost() {
    if (owner_) g_bus_unown_name(owner_);
    if (info_) g_dbus_node_info_unref(info_);
    if (conn_) g_object_unref(conn_);
  }

  // The unique bus name of the first item that registered.
  std::string item() {
    // Waits up to five seconds for a registration. After a timeout the result is the empty string,
    // which callers have to check for.
    spinUntil([this] { return !item_.empty(); });
    return item_;
  }

  // An asynchronous call while the main loop turns: the indicator answers on this same thread.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params) {
    // The callback writes into this stack object through a raw pointer. The call's own limit of
    // 3000 ms is below the 5000 ms of spinUntil, so an unanswered call finishes with an error
    // while p still exists.
    struct Pending {
      bool done = false;
      GVariant* result = nullptr;
      std::string error;
    } p;
    // The floating params variant is consumed by this call, so callers pass a fresh one and don't
    // release it.
    g_dbus_connection_call(
        conn_, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
          if (error) {
            p->error = error->message;
            g_error_free(error);
          }
          p->done = true;
        },
        &p);
    spinUntil([&] { return p.done; });
    EXPECT_EQ(p.error, "") << method;
    // Null after an error, which has then already been recorded as a test failure. Otherwise the
    // caller owns the reference and must release it.
    return p.result;
  }

  // Properties.Get wraps its answer twice: a tuple holding a variant that holds the value. A
  // failed call and a value that isn't a string both come back as the empty string.
  std::string itemProperty(const char* name) {
    GVariant* r = call(item(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return {};
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
    g_variant_unref(inner);
    g_variant_unref(r);
    return out;
  }

 private:
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    // The first registration wins; later ones are answered but not stored. The address kept is the
    // message's sender, which is the unique bus name that call() needs as destination, while the
    // method's argument is ignored.
    if (std::string(method) == "RegisterStatusNotifierItem" && static_cast<FakeTrayHost*>(self)->item_.empty())
      static_cast<FakeTrayHost*>(self)->item_ = sender;
    // Both methods get an empty reply, since a caller left without one would wait until its
    // timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer) {
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // Of the three properties declared in the XML, only the list of registered items gets this
    // far, and an empty string array matches its type "as".
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
  // Set by the name callback and awaited in the constructor.
  bool owned_ = false;
  std::string item_;
};

// One visible menu entry as the tray host sees it. The id is the one of the exported menu, not a
// TrayEntry id; toggleState is -1 where the entry has no check state; depth is 0 for the top
// level.
struct MenuLine {
  int id;
  std::string label;
  std::string type;
  int toggleState;
  int depth;
};

// The exported menu, flattened depth first.
void flatten(GVariant* node, int depth, std::vector<MenuLine>& out) {
  gint32 id;
  GVariant* props;
  GVariant* children;
  // The "@" formats hand out new references to props and children, which are released at the end,
  // after the recursion.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  // The layout's root is only a container. It is entered with depth -1 and skipped, so its
  // children get depth 0.
  if (depth >= 0) {
    // The exporter may leave out properties that have their default value, so the line starts from
    // the defaults and the lookups below overwrite what is present.
    MenuLine line{id, "", "standard", -1, depth};
    // "&s" yields a pointer into props, valid while props is held; assigning it to a std::string
    // makes the copy that outlives it.
    const char* s;
    if (g_variant_lookup(props, "label", "&s", &s)) line.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) line.type = s;
    gint32 t;
    if (g_variant_lookup(props, "toggle-state", "i", &t)) line.toggleState = t;
    gboolean visible;
    // A missing "visible" counts as visible. A hidden entry is left out, but its children are
    // still visited.
    if (!g_variant_lookup(props, "visible", "b", &visible) || visible) out.push_back(line);
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children are an array of variants, so each one has to be unboxed before it has the node
    // shape that flatten reads.
    GVariant* child = g_variant_get_variant(boxed);
    flatten(child, depth + 1, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// Spins the main loop through call(), so it can be used inside a spinUntil predicate. A failed
// call also gives an empty list, but call() has then recorded a failure.
std::vector<MenuLine> exportedMenu(FakeTrayHost& host) {
  std::vector<MenuLine> lines;
  // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for all
  // properties.
  GVariant* r = host.call(host.item(), std::string(kItemPath) + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return lines;
  guint32 revision;
  GVariant* layout;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  flatten(layout, -1, lines);
  g_variant_unref(layout);
  g_variant_unref(r);
  return lines;
}

// Renders the menu as one comparable string. Each level adds two spaces after the " | " joint, so
// a checked "TUN" at depth 1 following "Mode" reads "Mode |   TUN [x]".
std::string describe(const std::vector<MenuLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    out += std::string(static_cast<size_t>(l.depth) * 2, ' ');
    out += l.type == "separator" ? "---" : l.label;
    if (l.toggleState == 1) out += " [x]";
  }
  return out;
}

// Counts what the view reports back. The handlers capture this, so the object has to outlive the
// view; the tests declare it first, so it is destroyed last.
struct Recorded {
  std::vector<std::uint64_t> clicked;
  int activated = 0;
  int secondary = 0;
  platform::TrayViewHandlers handlers() {
    return {[this] { ++activated; }, [this] { ++secondary; }, [this](std::uint64_t id) { clicked.push_back(id); }};
  }
};

// A fatal failure in a global environment's SetUp keeps googletest from running the tests, so a
// missing display gives one clear message.
class Display : public ::testing::Environment {
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)"; }
};
// Registered during static initialisation, before the tests run. Googletest owns the object and
// deletes it.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

}  // namespace

TEST(TrayView, ShowsIconMenuAndTooltipToATrayHostAndRoutesItsClicks) {
  FakeTrayHost host;
  Recorded rec;
  auto view = platform::createTrayView("tolvex", rec.handlers());
  ASSERT_TRUE(view);

  // The tray host reads a PNG it can decode, made from the real ICO, in a folder only we can read.
  ASSERT_TRUE(view->setIcon(readFile(TOLVEX_TEST_ICO)));
  view->setTooltip("Tolvex");
  ASSERT_FALSE(host.item().empty()) << "the indicator never registered with the tray host";
  const std::string icon = host.itemProperty("IconName");
  ASSERT_EQ(fs::path(icon).extension(), ".png") << icon;
  // The PNG signature has a non-text byte first, so the letters are at offsets 1 to 3.
  EXPECT_EQ(readFile(icon).substr(1, 3), "PNG");
  GdkPixbuf* decoded = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  ASSERT_NE(decoded, nullptr);
  EXPECT_GE(gdk_pixbuf_get_width(decoded), 16);
  g_object_unref(decoded);
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(icon).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(host.itemProperty("Title"), "Tolvex");

  // A second icon replaces the first file; bytes that are no image keep the current one.
  ASSERT_TRUE(view->setIcon(readFile(TOLVEX_TEST_ICO)));
  // The new icon name reaches the bus through the main loop, so the old one may still be read for
  // a while. A timeout here shows up in the comparison that follows.
  spinUntil([&] { return host.itemProperty("IconName") != icon; });
  const std::string second = host.itemProperty("IconName");
  EXPECT_NE(second, icon);
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_FALSE(view->setIcon("not an image"));
  EXPECT_EQ(host.itemProperty("IconName"), second);

  std::vector<TrayEntry> menu = {trayItem("Connect", "Connect", {}), TrayEntry{}, trayItem("Mode", "", {}),
                                 trayItem("Exit_now", "", {})};
  // This entry is built from an empty TrayEntry rather than by trayItem, so its id and separator
  // flag are set by hand.
  menu[1].id = nextTrayEntryId();
  menu[1].separator = true;
  menu[2].children = {trayItem("TUN", "", {}), trayItem("Proxy", "", {})};
  menu[2].children[0].checked = true;
  view->setMenu(menu);
  std::vector<MenuLine> lines;
  spinUntil([&] {
    lines = exportedMenu(host);
    // Six lines are the four top-level entries, separator included, plus the two under "Mode".
    return lines.size() == 6;
  });
  // In exported labels a single underscore marks the access key, so a literal one has to be
  // doubled: "Exit_now" becomes "Exit__now".
  EXPECT_EQ(describe(lines), "Connect | --- | Mode |   TUN [x] |   Proxy | Exit__now");

  // The tray host's click on "Connect" and on "TUN" comes back with our entry ids; the check
  // mark stays what it was.
  for (const char* label : {"Connect", "TUN"}) {
    for (const auto& l : lines)
      if (l.label == label)
        g_variant_unref(host.call(host.item(), std::string(kItemPath) + "/Menu", "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", l.id, "clicked", g_variant_new_int32(0), 0u)));
  }
  // The reply to Event doesn't prove that the handler has run, so the loop turns until both ids
  // have arrived.
  ASSERT_TRUE(spinUntil([&] { return rec.clicked.size() == 2; }));
  EXPECT_EQ(rec.clicked, (std::vector<std::uint64_t>{menu[0].id, menu[2].children[0].id}));
  EXPECT_EQ(describe(exportedMenu(host)), "Connect | --- | Mode |   TUN [x] |   Proxy | Exit__now");

  // The middle click shows the window.
  g_variant_unref(host.call(host.item(), kItemPath, "org.kde.StatusNotifierItem", "SecondaryActivate",
                            g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(spinUntil([&] { return rec.secondary == 1; }));

  // A new menu replaces the old one whole.
  view->setMenu({});
  // An empty list can't hide a failed GetLayout, since call() reports that as a failure of its
  // own.
  EXPECT_TRUE(spinUntil([&] { return exportedMenu(host).empty(); }));

  view->end();
  EXPECT_FALSE(fs::exists(fs::path(second).parent_path()));
  // end() has to tolerate a second call, after the icon folder is already gone.
  view->end();
  view->setMenu(menu);  // after the end: nothing, and no crash
}

// No FakeTrayHost is created, so this test provides no watcher. The view must still be created and
// accept its icon, tooltip and menu.
TEST(TrayView, WithoutATrayHostTheProgramGoesOn) {
  Recorded rec;
  auto view = platform::createTrayView("tolvex", rec.handlers());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->setIcon(readFile(TOLVEX_TEST_ICO)));
  view->setTooltip("Tolvex");
  view->setMenu({trayItem("Show", "Show", {})});
  // A predicate that is never true simply turns the main loop for 300 ms, giving delayed callbacks
  // a chance to run and fail.
  spinUntil([] { return false; }, 300);
  view->end();
}

// The test doesn't remove the bus itself; it relies on being run in an environment without one.
// Its own suite name lets a filter select it for that run.
TEST(NoBus, WithoutASessionBusTheProgramGoesOn) {
  Recorded rec;
  auto view = platform::createTrayView("tolvex", rec.handlers());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->setIcon(readFile(TOLVEX_TEST_ICO)));
  view->setMenu({trayItem("Show", "Show", {})});
  spinUntil([] { return false; }, 300);
  view->end();
}
