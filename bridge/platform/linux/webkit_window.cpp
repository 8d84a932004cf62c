// GTK 3 + WebKitGTK window. Calls arrive through a script message handler whose reply resolves
// the page's promise; events leave in batches, one script call at a time.
#include <gtk/gtk.h>

#include <algorithm>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pending_events.h"
#include "platform/window.h"
#include "shell/trace.h"

namespace tolvex::platform {
namespace {

// Shows the interface in a GTK window and carries calls, replies and events between the page and
// the channel. The constructor wires everything before it loads the page, which then fetches its
// files through the "app" scheme from the asset handler. A page message goes through onMessage to
// the channel, and its reply hops back to the window thread to settle the promise. Events go the
// other way: queueEvent gathers them and flushEvents sends them as JSON batches. The in-flight
// count belongs to the window thread, while the event queue has its own lock.
constexpr const char* kHandlerName = "tolvex";

// Looks the feature up by comparing identifiers, so one that this WebKitGTK does not know leaves
// the settings as they are.
void disableFeature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  // The features read in the loop belong to the list, so it is released only after the last of
  // them was used.
  webkit_feature_list_unref(features);
}

// GTK, WebKit and the channel all hold this object as a bare pointer in their callbacks, so it has
// to stay at one address and outlive every callback that can still arrive.
class WebKitWindow : public Window {
 public:
  WebKitWindow(const WindowOptions& o, AssetHandler assets, Channel& channel, WindowHooks hooks)
      : assets_(std::move(assets)), channel_(channel), hooks_(std::move(hooks)) {
    // Comes before the window is made: GTK 3 takes the window's class name from the program name
    // at that point.
    g_set_prgname(o.programName.c_str());
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    // The limits are kept as fields because GTK takes minimum and maximum together: a later change
    // of one has to send the other again.
    minWidth_ = o.minWidth, minHeight_ = o.minHeight, maxWidth_ = o.maxWidth, maxHeight_ = o.maxHeight;
    applySizeHints();
    gtk_window_set_resizable(window_, o.resizable);
    setIcon(o.iconIco);

    WebKitWebContext* context = webkit_web_context_new();
    // The scheme has to be known to the context before the page is loaded from it below. The last
    // argument is null because the context does not own this object.
    webkit_web_context_register_uri_scheme(context, "app", &WebKitWindow::onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    // The part after "::" has to equal kHandlerName. If only one of them changes, messages from
    // the page no longer reach onMessage.
    g_signal_connect(content, "script-message-with-reply-received::tolvex",
                     G_CALLBACK(&WebKitWindow::onMessage), this);

    // Context and content manager can only be given to a web view while it is constructed, hence
    // g_object_new with properties. The view takes references of its own, so ours are dropped
    // right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, o.devTools);
    const GpuPolicy gpu = gpuPolicyFor(o.gpuPolicy);
    const char* noCompositing = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    // With policy 0 and the variable unset or "0" the feature stays on; with the variable at "1",
    // or with policy 2 whatever the variable says, it is switched off. This has to happen before
    // the page loads and looks for it.
    if (!viewTransitionsSafe(gpu, noCompositing ? noCompositing : "")) disableFeature(settings, "ViewTransitions");
    switch (gpu) {
      case GpuPolicy::Always:
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        break;
      case GpuPolicy::OnDemand:
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
        break;
      case GpuPolicy::Never:
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        break;
    }
    // Opaque white is what shows until the page paints or setBackgroundColour replaces it.
    GdkRGBA white{1, 1, 1, 1};
    webkit_web_view_set_background_color(view_, &white);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitWindow::onDecidePolicy), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitWindow::onDelete), this);
    // Destroying the window ends the main loop, so an allowed close makes runLoop return. The
    // handler needs no object, hence the null user data.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    // Registered before the load starts, so that events sent while the page is still loading are
    // already queued.
    sink_ = channel_.addEventSink([this](const std::string& msg) { queueEvent(msg); });
    webkit_web_view_load_uri(view_, "app://localhost/");

    // The view is shown on its own first, so that it is already visible inside the window whenever
    // that appears, even after a hidden start.
    gtk_widget_show(GTK_WIDGET(view_));
    // GTK remembers a state asked for before the window is on screen and applies it when it
    // appears, so this works together with startHidden too.
    switch (o.startState) {
      case 1: gtk_window_maximize(window_); break;
      case 2: gtk_window_iconify(window_); break;
      case 3: gtk_window_fullscreen(window_); break;
      default: break;
    }
    if (!o.startHidden) gtk_widget_show(GTK_WIDGET(window_));
    if (o.devTools) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  }

  // The channel's sink captures this object's pointer, so it is taken back before the members go.
  ~WebKitWindow() override { channel_.removeEventSink(sink_); }

  void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  void bringToFront() override {
    GtkWidget* widget = GTK_WIDGET(window_);
    // There is no GdkWindow until the widget has been realised; a window never shown so far
    // therefore counts as not minimised.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    bool minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    FrontSteps steps = frontStepsFor(minimised);
    if (steps.show) gtk_widget_show(widget);
    // Asked for again because the show above may just have created it.
    gdk = gtk_widget_get_window(widget);
    // Not gtk_window_present: it also restores a minimised window.
    if (steps.raiseAndFocus && gdk) {
      gdk_window_raise(gdk);
      gdk_window_focus(gdk, GDK_CURRENT_TIME);
    }
  }
  void present() override {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  }
  void setTitle(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }

  void center() override {
    GdkRectangle area{};
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some systems, Wayland among them, name no primary monitor; the first one stands in. Without
    // any monitor the window stays where it is.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    // The work area leaves out panels and may not start at 0. With an area of 1920x1050 at (0, 30)
    // and a window of 360x640, x is 0 + 1560 / 2 = 780 and y is 30 + 410 / 2 = 235.
    gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }
  void setFullscreen(bool on) override { on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_); }
  void setMaximised(bool on) override { on ? gtk_window_maximize(window_) : gtk_window_unmaximize(window_); }
  void setMinimised(bool on) override { on ? gtk_window_iconify(window_) : gtk_window_deiconify(window_); }
  // The size limits are geometry hints, and a window that is not resizable keeps its size: a new
  // size widens the hints as far as it needs.
  void setSize(int width, int height) override {
    // With both limits at 360x640, setSize(400, 600) gives a minimum of 360x600 and a maximum of
    // 400x640. The hints have to be widened before the resize, or it would be clamped to the old
    // ones. They stay widened afterwards.
    minWidth_ = std::min(minWidth_, width), minHeight_ = std::min(minHeight_, height);
    maxWidth_ = std::max(maxWidth_, width), maxHeight_ = std::max(maxHeight_, height);
    applySizeHints();
    gtk_widget_set_size_request(GTK_WIDGET(window_), -1, -1);
    gtk_window_resize(window_, width, height);
  }
  void setMinSize(int width, int height) override {
    minWidth_ = width, minHeight_ = height;
    applySizeHints();
  }
  void setMaxSize(int width, int height) override {
    maxWidth_ = width, maxHeight_ = height;
    applySizeHints();
  }
  void setPosition(int x, int y) override { gtk_window_move(window_, x, y); }
  void setAlwaysOnTop(bool on) override { gtk_window_set_keep_above(window_, on); }
  void setBackgroundColour(int r, int g, int b, int a) override {
    // GDK wants each part from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA colour{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
  }
  void setTheme(WindowTheme theme) override {
    // The frame follows GTK's theme; "system" drops our preference again. Every change restyles
    // the whole window (60 ms at start on a slow machine, with the page's calls waiting behind
    // it), and the interface asks for the system theme at each start: only a change is applied.
    if (theme == theme_) return;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // Recorded only once the settings object is there: after a call without one, the same theme
    // can be asked for again and is not skipped as unchanged.
    theme_ = theme;
    if (theme == WindowTheme::System)
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    else
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == WindowTheme::Dark, nullptr);
  }
  WindowState state() const override {
    WindowState s;
    // Before the window is realised there are no flags to read, and all three states come out
    // false.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    s.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    s.maximised = flags & GDK_WINDOW_STATE_MAXIMIZED;
    s.minimised = flags & GDK_WINDOW_STATE_ICONIFIED;
    gtk_window_get_position(window_, &s.x, &s.y);
    gtk_window_get_size(window_, &s.width, &s.height);
    return s;
  }

  void runPageFunction(const std::string& body, std::function<void(std::string)> done) override {
    // The C callback can carry only a pointer, so the function moves to the heap and the callback
    // below takes ownership of it.
    auto* callback = new std::function<void(std::string)>(std::move(done));
    // The body becomes an inner async function, so it may use await and return. A body of "return
    // 1 + 1;" hands "2" to done; one that returns nothing hands over "undefined", because
    // JSON.stringify then yields no text.
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        view_, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Frees the function on both ways out, the error return included.
          std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // No value means that the script threw or the call itself failed. The caller still gets
          // its one answer, marked by the "error: " prefix.
          if (!value) {
            std::string text = std::string("error: ") + (error ? error->message : "unknown");
            if (error) g_error_free(error);
            (*cb)(text);
            return;
          }
          gchar* text = jsc_value_to_string(value);
          (*cb)(text ? text : "");
          g_free(text);
          g_object_unref(value);
        },
        callback);
  }

 private:
  void setIcon(std::string_view ico) {
    if (ico.empty()) return;
    // The loader works out the image format from the bytes. If they cannot be decoded, the
    // window's icon is left alone.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data()), ico.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The image is complete only after the close above. It belongs to the loader, and the window
      // takes its own reference before the loader is released.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    auto* w = static_cast<WebKitWindow*>(self);
    AssetResponse r = w->assets_(webkit_uri_scheme_request_get_path(request));
    GInputStream* stream;
    if (r.owned.empty()) {
      // This stream reads the handler's bytes in place and frees nothing, so they have to stay
      // valid until WebKit has read them.
      stream = g_memory_input_stream_new_from_data(r.body.data(), static_cast<gssize>(r.body.size()), nullptr);
    } else {
      // Bytes made for this request would die with the local response, while WebKit reads the
      // stream later. They move into a heap string that is deleted with the last reference to the
      // GBytes.
      auto* copy = new std::string(std::move(r.owned));
      GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                 [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    gint64 size = static_cast<gint64>(r.bytes().size());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.contentType.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Only the interface's own origin may be shown in the window.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    std::string uri = webkit_uri_request_get_uri(req);
    // The slash that ends the prefix also ends the host name, so a longer host with the same
    // beginning does not match. A new window is refused whatever its address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind("app://localhost/", 0) == 0)
      return FALSE;
    traceLine(std::string("window: refused navigation to ") + uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* w = static_cast<WebKitWindow*>(self);
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "bridge messages must be JSON text");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    JSCContext* context = jsc_value_get_context(value);
    // The reply may come long after this handler has returned, so both objects are kept alive
    // until finish releases them. That is why finish has to run exactly once for each message.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto finish = [reply, context](const char* replyText) {
      JSCValue* result = replyText ? jsc_value_new_string(context, replyText) : jsc_value_new_null(context);
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // The result says who settles the promise: true leaves it to the callback, false to the finish
    // call below. The callback's text travels inside the posted task, so it still exists when
    // finish reads it.
    bool willReply = w->channel_.receive(text, [finish](std::string replyText) {
      // The reply object belongs to the window thread; hop there (it may be this very thread).
      postToUi([finish, replyText = std::move(replyText)] { finish(replyText.c_str()); });
    });
    g_free(text);
    // Events and dropped messages carry no reply: settle the page's promise at once.
    if (!willReply) finish(nullptr);
    return TRUE;
  }

  void queueEvent(const std::string& msg) {
    // Only the first event of a batch posts a flush. Of three events added before the loop turns,
    // the second and third just join the queue.
    if (pendingEvents_.add(msg)) postToUi([this] { flushEvents(); });
  }

  // One batch in flight at a time: what queues up meanwhile leaves as the next batch when the
  // page has taken this one, so a flood of events makes few large script calls, not a backlog
  // of small ones. Every batch reports back, so a close can wait for those still on their way.
  void flushEvents() {
    // Nothing is lost by leaving here: the running call's completion calls flushEvents again and
    // takes what has queued up.
    if (inFlight_ > 0) return;
    std::vector<std::string> batch = pendingEvents_.take();
    // Happens when an earlier flush already took the events this one was posted for, and it also
    // ends the chain of completions calling back here.
    if (batch.empty()) return;
    std::string text = PendingEvents::batchText(batch);
    batch.clear();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    // Messages are valid UTF-8 (the channel replaces bad bytes); a string variant insists on it.
    gchar* owned = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                       ? g_strndup(text.data(), text.size())
                       : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // The variant takes over the string. The key "batch" becomes the name of the argument that the
    // script below uses.
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_take_string(owned));
    text.clear();
    // False means that the page has no receiver object; the completion stores that answer in
    // lastBatchTaken_.
    static const char kDeliver[] = "return window.__tolvex ? (window.__tolvex.receive(batch), true) : false;";
    ++inFlight_;
    webkit_web_view_call_async_javascript_function(
        view_, kDeliver, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          auto* w = static_cast<WebKitWindow*>(self);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // Counted down before flushEvents is called below, which would otherwise return at its
          // first check and leave the queue waiting.
          --w->inFlight_;
          // A script that threw gives no value and counts as not taken.
          w->lastBatchTaken_ = value && jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          w->flushEvents();
        },
        this);
  }

  // Window thread. Runs the loop's other sources meanwhile, as a modal dialog would.
  void flushEventsAndWait(std::chrono::milliseconds limit) {
    // Does nothing when a batch is already on its way. The loop below then waits for that one and
    // for the batches its completion starts, since each raises the count again before the loop
    // checks it.
    flushEvents();
    bool timedOut = false;
    // The timer also wakes the blocking loop iteration when nothing else happens, so the limit
    // holds even if the page never answers.
    guint timer = g_timeout_add(static_cast<guint>(limit.count()), [](gpointer flag) {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &timedOut);
    while (inFlight_ > 0 && !timedOut) g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has already removed itself. One still pending has to go, because it
    // points at a local variable of this call.
    if (!timedOut) g_source_remove(timer);
    if (inFlight_ > 0)
      traceLine(std::string("window: the page did not take the last events within ") + std::to_string(limit.count()) + " ms of closing");
    else if (lastBatchTaken_)
      traceLine("window: the last events reached the page before closing");
    else
      traceLine("window: the page could not take the last events before closing");
  }

 public:
  void deliverPendingEvents(std::chrono::milliseconds limit) override {
    // Posting the work and then blocking here would keep the window thread from ever running it.
    if (onUiThread()) {
      flushEventsAndWait(limit);
      return;
    }
    struct Done {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    };
    // Shared by both sides, so a task that runs after the waiting thread has given up still finds
    // its lock and flag.
    auto done = std::make_shared<Done>();
    postToUi([this, limit, done] {
      flushEventsAndWait(limit);
      std::lock_guard lock(done->m);
      done->done = true;
      done->cv.notify_all();
    });
    // The predicate is checked before sleeping, so a task that finished earlier is noticed. With a
    // limit of 500 ms the wait is at most 1000 ms: up to 500 for the flush itself and the rest for
    // the window thread to get to it.
    std::unique_lock lock(done->m);
    // A window thread that is stuck elsewhere must not hold the close for ever.
    done->cv.wait_for(lock, limit * 2, [&] { return done->done; });
  }

 private:
  // GTK reads the result the other way round from the hook: TRUE stops the close, FALSE lets GTK
  // destroy the window. Without a hook every close is allowed.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebKitWindow*>(self);
    bool allow = !w->hooks_.beforeClose || w->hooks_.beforeClose();
    return allow ? FALSE : TRUE;
  }

  // Sends all four limits at once, as each call replaces the hints set before. Equal minimum and
  // maximum, like the default 360x640, pin the window to that size.
  void applySizeHints() {
    GdkGeometry geometry{};
    geometry.min_width = minWidth_;
    geometry.min_height = minHeight_;
    geometry.max_width = maxWidth_;
    geometry.max_height = maxHeight_;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  AssetHandler assets_;
  // Not owned: the channel has to outlive the window, whose destructor still calls it.
  Channel& channel_;
  WindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The channel's token for our event sink, needed to remove it again.
  int sink_ = 0;
  int minWidth_ = 0, minHeight_ = 0, maxWidth_ = 0, maxHeight_ = 0;
  WindowTheme theme_ = WindowTheme::System;  // the one in force; at start GTK's own
  // Has its own lock, so events can be added from any thread, unlike the two fields below.
  PendingEvents pendingEvents_;
  // Window thread only.
  int inFlight_ = 0;
  // Tells how the latest finished batch went; flushEventsAndWait reads it for its closing trace
  // line.
  bool lastBatchTaken_ = false;
};

}  // namespace

// GTK has to be initialised first, through initWindowSystem(true), because the constructor creates
// widgets and starts loading the page at once.
std::unique_ptr<Window> createWindow(const WindowOptions& options, AssetHandler assets, Channel& channel,
                                     WindowHooks hooks) {
  return std::make_unique<WebKitWindow>(options, std::move(assets), channel, std::move(hooks));
}

}  // namespace tolvex::platform
