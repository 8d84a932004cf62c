/*
 * Tests the desktop operations on Linux against real services: the kernel's network interfaces, a
 * private D-Bus session with a small notification service, and a clipboard on a virtual X server.
 * Helper programs are started as children and give their address or display number on their first
 * line of output, which the test then puts into the environment for the libraries to find. Tests
 * that need a program that is not installed are skipped from that point on. The order of start and
 * shutdown matters, because GLib and GDK can end the process when their connection disappears.
 */
#include "services/desktop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace tolvex;

extern char** environ;

namespace {

// A child process whose first line of output we need (a bus address, a display number).
struct Helper {
  pid_t pid = -1;
  std::string line;
  // Starts the program with the given descriptor joined to a pipe, then blocks until a full line
  // or the end of output. The descriptor must match what the program is told on its command line:
  // 1 for dbus-daemon, 3 for Xvfb.
  Helper(std::vector<std::string> argv, int outputFd) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The close has to come before the dup2. The pipe's read end may itself have number 3, and
    // closing it afterwards would shut the output that was just put there.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], outputFd);
    std::vector<char*> args;
    // posix_spawnp wants writable, null-terminated text. argv was taken by value, so these
    // pointers stay good until the call is over.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end before reading. Otherwise a child that
    // died without printing would never cause an end of file, and the read would block for ever.
    close(fds[1]);
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
  }
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Collects the child's exit status, so no zombie is left and the program is really gone when
      // the destructor returns.
      waitpid(pid, nullptr, 0);
    }
  }
  bool ok() const { return pid > 0 && !line.empty(); }
};

bool onPath(const char* program) {
  // An unset PATH is replaced by empty text, since a string cannot be built from a null pointer.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A notification service on the private bus: the methods libnotify uses, recording what it gets.
class NotificationService {
 public:
  // Returns only when the thread has reported success or failure, so a caller that finds ready()
  // true can send a notification at once: the name on the bus is already owned.
  explicit NotificationService(const std::string& busAddress) {
    thread_ = std::thread([this, busAddress] { run(busAddress); });
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return state_ != 0; });
  }
  ~NotificationService() {
    if (loop_) g_main_loop_quit(loop_);
    // The thread works on this object's members, so it must have ended before they are destroyed.
    thread_.join();
  }
  bool ready() const { return state_ == 1; }
  std::vector<std::string> received() {
    std::lock_guard l(m_);
    return received_;
  }

 private:
  // GDBus checks incoming calls against this description and refuses other argument types, which
  // lets onCall read the arguments by fixed position.
  static constexpr const char* kInterface = R"(<node><interface name='org.freedesktop.Notifications'>
    <method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>
    <method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/></method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
  </interface></node>)";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<NotificationService*>(self);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      // The hints are the seventh argument, after the application, the replaced id, the icon, the
      // summary, the body and the actions. This returns a reference of its own, released below.
      GVariant* hints = g_variant_get_child_value(params, 6);
      // The "&s" format borrows the text from the parameters without copying it, so it is not
      // freed and must be copied before this method returns.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      gchar* printed = g_variant_print(hints, TRUE);
      {
        // This runs on the service's thread while the test reads the list from its own.
        std::lock_guard l(s->m_);
        // The hints are kept as printed text because a client may pass the icon there instead of
        // in the icon argument; the test looks for the path anywhere in the record.
        s->received_.push_back(std::string(summary) + "|" + body + "|" + icon + "|" + printed);
      }
      g_free(printed);
      g_variant_unref(hints);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tolvex", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      // Methods without a result, such as CloseNotification, are still answered, or the client
      // would wait until its call timed out.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default when the object is
    // registered. Pushing this one first makes onCall run in this thread's loop and not in the
    // test's.
    g_main_context_push_thread_default(context);
    int state = 2;
    // Opens a separate connection instead of the shared session one, which the test holds for
    // libnotify, so that the client and the service are two parties on the bus.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    if (conn && info) {
      static const GDBusInterfaceVTable vtable = {&onCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // The name is requested after the object is registered: as soon as it has an owner, a client
      // may call, and by then the methods must be there.
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (reply) {
        state = 1;
        g_variant_unref(reply);
      }
    }
    // The loop is created before the state is published, because the destructor may use it as soon
    // as the constructor has returned.
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard l(m_);
      state_ = state;
    }
    cv_.notify_all();
    if (state == 1) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int state_ = 0;  // 1 ready, 2 failed
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> received_;
};

// Runs the operation directly on the test's thread, without the channel or its pool. The operation
// must be registered already. A failure is reported with EXPECT because ASSERT cannot be used in a
// function that returns a value.
Json call(Host& host, const char* op, Json args = Json::array()) {
  CallOutcome out = App::invoke(*host.app().find(op), args);
  EXPECT_TRUE(out.ok) << op << ": " << out.error;
  return out.value;
}

}  // namespace

TEST(Desktop, InterfacesAreListedOnceEachInTheSystemsOrder) {
  Host host;
  registerDesktopOperations(host);
  Json result = call(host, "GetInterfaces");
  ASSERT_EQ(result["flag"], true) << result;
  std::vector<std::string> names;
  // The operation returns the names as one text joined by "|", for example "lo|eth0".
  std::istringstream in(result["data"].get<std::string>());
  for (std::string name; std::getline(in, name, '|');) names.push_back(name);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << result["data"];  // one entry per interface, not per address
  EXPECT_TRUE(unique.count("lo")) << result["data"];
  // The kernel keeps one entry per interface here, which gives a list to compare with that does
  // not depend on the operation's own method.
  std::set<std::string> system;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) system.insert(e.path().filename());
  EXPECT_EQ(unique, system);
  // the system's order is by interface index
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(if_nametoindex(names[i - 1].c_str()), if_nametoindex(names[i].c_str()));
}

// One test, because libnotify keeps its bus connection for the life of the process.
TEST(Desktop, NotifyReachesTheNotificationServiceOrSaysWhyNot) {
  if (!onPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  // Without forking, the process started here is the daemon itself, so Helper can end it. The
  // address is printed to descriptor 1, which is the one Helper reads.
  Helper bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, 1);
  ASSERT_TRUE(bus.ok()) << "private session bus did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.line.c_str(), 1);
  // The process's shared session bus connection (libnotify's too) ends the process when the bus
  // goes, unless told otherwise; this bus goes with the test. Held here so that libnotify gets
  // this very connection.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(session);
  g_dbus_connection_set_exit_on_close(session, FALSE);

  Host host;
  registerDesktopOperations(host);
  const std::string icon = "/tmp/tolvex-test-icons/notify_success.png";

  // Nobody owns the notification service's name yet.
  testing::internal::CaptureStderr();
  // The call as such succeeds; the failure is inside its value, as flag false with the reason in
  // data. The reason has to name the missing service.
  Json refused = call(host, "Notify", {"Connected", "VPN is on", icon});
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused["flag"], false);
  EXPECT_NE(refused["data"].get<std::string>().find("org.freedesktop.Notifications"), std::string::npos) << refused;
  // The attempt and its failure are traced, the message text is not.
  EXPECT_EQ(trace, "Notify: Connected -> " + refused["data"].get<std::string>() + "\n");

  // Started only now, since the refusal above needs a bus on which nobody owns the name.
  NotificationService service(bus.line);
  ASSERT_TRUE(service.ready());
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(host, "Notify", {"Connected", "VPN is on", icon}), (Json{{"flag", true}, {"data", "Success"}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Notify: Connected -> Success\n");
  auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  // Finding the text at position 0 makes this a prefix check; what follows is the icon argument
  // and the hints.
  EXPECT_EQ(got[0].rfind("Connected|VPN is on|", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(icon), std::string::npos) << got[0];
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Gives back the reference taken by g_bus_get_sync above. The bus itself ends later, when its
  // Helper goes out of scope, and exit-on-close is already off by then.
  g_object_unref(session);
}

TEST(Desktop, ClipboardTextOnTheWindowThread) {
  Host host;
  registerDesktopOperations(host);
  std::mutex m;
  std::vector<Json> replies;
  // Sends the call through the channel and plays the window thread itself. It waits up to 5000
  // turns of at least 1 ms, so five seconds or a little more, and the lock is dropped between
  // turns so that the reply can be stored.
  auto clipboard = [&] {
    host.channel().receive(R"({"t":"call","id":1,"op":"GetClipboardText","args":[]})", [&](std::string text) {
      std::lock_guard l(m);
      replies.push_back(Json::parse(text));
    });
    // The call waits on the window system's thread: turn its loop until the reply comes.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(m);
        if (!replies.empty()) break;
      }
      // FALSE makes this return at once when nothing is pending; a blocking call could sleep past
      // the limit of the loop.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard l(m);
    // Without a reply this is a null value, which makes the comparisons after it fail rather than
    // read from an empty list.
    Json reply = replies.empty() ? Json() : replies.back();
    replies.clear();
    return reply;
  };

  // Without a display: empty text and the trace line.
  testing::internal::CaptureStderr();
  // This part must come before GTK is initialised below, while the process has no display open.
  Json reply = clipboard();
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["v"], "") << reply;
  EXPECT_NE(trace.find("Failed to get clipboard text: no display is open\n"), std::string::npos) << trace;

  if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // With -displayfd the server picks a free display number itself and writes it to descriptor 3
  // once it is ready, so parallel runs do not collide and no extra waiting is needed.
  Helper xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, 3);
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  ::setenv("DISPLAY", (":" + xvfb.line).c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The checking form reports a failure to open the display, where plain gtk_init would end the
  // process.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // A length of -1 means the text runs to its terminating null. The Cyrillic part checks that text
  // outside ASCII survives the trip.
  gtk_clipboard_set_text(board, "vless://key@example.com:443#Привет", -1);
  EXPECT_EQ(clipboard()["v"], "vless://key@example.com:443#Привет");

  // An empty clipboard gives the same empty result as a missing display, so only the trace line
  // tells the two cases apart.
  gtk_clipboard_clear(board);
  testing::internal::CaptureStderr();
  reply = clipboard();
  trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["v"], "") << reply;
  EXPECT_NE(trace.find("Failed to get clipboard text: the clipboard holds no text\n"), std::string::npos) << trace;
  // Let go of the display before the X server goes, or GDK ends the process when it notices.
  gdk_display_close(gdk_display_get_default());
  ::unsetenv("DISPLAY");
}

TEST(Desktop, BrowserLinksAreOnlyPlainWebAddresses) {
  using platform::Command;
  struct Case {
    std::string os, url;
    std::optional<Command> expected;
  };
  const Case cases[] = {
      {"linux", "https://example.org/a?b=c#d", Command{"xdg-open", {"https://example.org/a?b=c#d"}}},
      {"linux", "HTTP://example.org", Command{"xdg-open", {"HTTP://example.org"}}},
      {"linux", "mailto:help@example.org", Command{"xdg-open", {"mailto:help@example.org"}}},
      {"windows", "https://example.org/", Command{"explorer", {"https://example.org/"}}},
      // Anything else could name a file or a program, or split on the Windows command line.
      {"linux", "file:///etc/passwd", std::nullopt},
      {"linux", "javascript:alert(1)", std::nullopt},
      {"linux", "/usr/bin/xterm", std::nullopt},
      {"linux", "--help", std::nullopt},
      {"linux", "", std::nullopt},
      {"windows", "https://example.org/\" & calc", std::nullopt},
      {"linux", "https://example.org/a b", std::nullopt},
      {"linux", "https://example.org/\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browserCommand(c.os, c.url), c.expected) << c.os << " " << c.url;
}
