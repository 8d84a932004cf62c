// The window on Windows: a frameless top-level window filled by a WebView2 web view. Written from
// the WebView2 SDK's documentation; no machine of ours has the runtime, so it is built here but
// runs only on Windows. The interface's files come from the embedded set (through the asset
// handler) for one virtual origin, answered in WebResourceRequested, so nothing lands on disk;
// the bridge travels as web messages with the same protocol and batching as the Linux window.
#if defined(TOLVEX_WEBVIEW2)
#include <windows.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "platform/pending_events.h"
#include "platform/window.h"
#include "platform/windows/text.h"
#include "platform/windows/web_runtime.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "shell/utf8_path.h"

namespace tolvex::platform {
namespace {

// The interface's origin: a name under ".invalid" can never be a real host.
constexpr wchar_t kOrigin[] = L"https://app.tolvex.invalid/";
constexpr wchar_t kWindowClass[] = L"TolvexWindow";

// Compares all 27 characters, including the final slash, so a longer host name that merely starts
// the same way does not match.
bool fromOrigin(const wchar_t* uri) { return uri && std::wcsncmp(uri, kOrigin, std::size(kOrigin) - 1) == 0; }

// One COM callback object around a function: the SDK's handlers are interfaces with one Invoke.
template <typename Interface, typename... Args>
class Callback final : public Interface {
 public:
  // Keeps a reference to iid, not a copy, so it must outlive the callback; the callers here pass
  // the SDK's global constants.
  Callback(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == iid_) {
      *out = static_cast<Interface*>(this);
      // COM requires a counted reference for each pointer handed out; the receiver releases it.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first, because after delete this no member may be read.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  const IID& iid_;
  std::function<HRESULT(Args...)> fn_;
  // Starts at 1 for the creator, whose reference Handed gives up.
  std::atomic<ULONG> refs_{1};
};

// Our reference to a new callback, dropped once the call that takes it (and keeps its own) returns.
template <typename Interface>
struct Handed {
  // The temporary lives to the end of the full expression, so Release runs after the call it was
  // passed to. A copy would release the same reference twice; callback() returns it without
  // copying.
  Interface* handler;
  ~Handed() { handler->Release(); }
  operator Interface*() const { return handler; }
};

// type_identity_t keeps fn out of template deduction, so a lambda converts to the std::function;
// the interface and argument types must be spelled out by the caller.
template <typename Interface, typename... Args>
Handed<Interface> callback(const IID& iid, std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  return Handed<Interface>{new Callback<Interface, Args...>(iid, std::move(fn))};
}

// Takes over a string that the web view allocated and frees it; a null pointer gives an empty
// string.
std::wstring takeCoText(LPWSTR text) {
  std::wstring out = text ? text : L"";
  ::CoTaskMemFree(text);
  return out;
}

// The window's DPI (per-monitor awareness comes from the manifest). GetDpiForWindow exists from
// Windows 10 1607 on; on older systems the screen's DPI stands in.
UINT dpiOf(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  // Looked up once per process; a null result selects the fallback below.
  static const auto getDpi =
      reinterpret_cast<GetDpi>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi) return getDpi(window);
  HDC screen = ::GetDC(nullptr);
  const UINT dpi = static_cast<UINT>(::GetDeviceCaps(screen, LOGPIXELSX));
  ::ReleaseDC(nullptr, screen);
  return dpi;
}

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader lies beside the program; it is loaded from there by its full path only.
CreateEnvironment loadLoader() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  // Keeps everything up to the last backslash, so C:\Apps\tolvex.exe leads to
  // C:\Apps\WebView2Loader.dll.
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"WebView2Loader.dll";
  // With this flag the loader's own dependencies are searched for from its folder. The module is
  // not freed, because the returned function pointer needs it loaded.
  HMODULE loader = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) throw std::runtime_error("cannot load WebView2Loader.dll beside the program");
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) throw std::runtime_error("WebView2Loader.dll lacks CreateCoreWebView2EnvironmentWithOptions");
  return create;
}

// The constructor makes the native window and starts an asynchronous chain: onEnvironment, then
// onController, which navigates to the page. Until then controller_ and view_ are null, and the
// methods using them outside that chain check for it. Page messages enter through onMessage;
// replies and events leave through post() on the window-system thread.
class WebView2Window : public Window {
 public:
  WebView2Window(const WindowOptions& o, AssetHandler assets, Channel& channel, WindowHooks hooks)
      : assets_(std::move(assets)), channel_(channel), hooks_(std::move(hooks)), devTools_(o.devTools) {
    // Comes first, so a missing loader throws before a window exists.
    const CreateEnvironment create = loadLoader();
    // Set before the window is created, since WM_GETMINMAXINFO reads the limits while the window
    // is being made and sized.
    min_ = {o.minWidth, o.minHeight}, max_ = {o.maxWidth, o.maxHeight};

    WNDCLASSW cls{};
    cls.lpfnWndProc = &WebView2Window::proc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = kWindowClass;
    cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // White shows until the web view covers the window, the same colour onController gives the
    // view.
    cls.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    cls.hIcon = ::LoadIconW(cls.hInstance, MAKEINTRESOURCEW(1));
    ::RegisterClassW(&cls);
    // Frameless: the interface draws its own title bar and marks it (app-region) as the handle.
    const DWORD style = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU | WS_CLIPCHILDREN;
    // Passing this lets proc store the pointer at WM_NCCREATE, before the later creation messages
    // arrive.
    window_ = ::CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, win::widen(o.title).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, o.width, o.height, nullptr, nullptr, cls.hInstance, this);
    if (!window_) throw std::runtime_error("cannot create the window: error " + std::to_string(::GetLastError()));
    // The DPI is known only once the window exists, so it is created unscaled and then resized.
    // Sizes count in units of 1/96 inch: 1000 at 144 DPI becomes 1500 pixels.
    const UINT dpi = dpiOf(window_);
    ::SetWindowPos(window_, nullptr, 0, 0, ::MulDiv(o.width, dpi, 96), ::MulDiv(o.height, dpi, 96),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Has to follow the resize, because it works from the current window rectangle.
    center();

    // The GPU policy "never" is a browser switch; the others are the browser's own choice.
    if (gpuPolicyFor(o.gpuPolicy) == GpuPolicy::Never)
      ::SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--disable-gpu");
    const std::wstring userData = (utf8Path(Paths::appData()) / "webview2").wstring();
    // Only starts the work; the callback comes later through the message loop. The environment
    // variable above must already be set, as it is read when the environment is created.
    const HRESULT started = create(
        nullptr, userData.c_str(), nullptr,
        callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [this](HRESULT result, ICoreWebView2Environment* environment) { return onEnvironment(result, environment); }));
    if (FAILED(started)) throw std::runtime_error("cannot start WebView2: HRESULT " + std::to_string(started));

    // Registered after the last throw above: a constructor that throws runs no destructor, which
    // would leave the channel with a sink pointing at a dead object.
    sink_ = channel_.addEventSink([this](const std::string& msg) { queueEvent(msg); });
    // 1 starts maximised, 2 minimised, any other value normal; startHidden overrides all three.
    switch (o.startState) {
      case 1: ::ShowWindow(window_, o.startHidden ? SW_HIDE : SW_SHOWMAXIMIZED); break;
      case 2: ::ShowWindow(window_, o.startHidden ? SW_HIDE : SW_SHOWMINIMIZED); break;
      default: ::ShowWindow(window_, o.startHidden ? SW_HIDE : SW_SHOWNORMAL); break;
    }
  }

  ~WebView2Window() override {
    // Removed first, so the channel stops calling into an object that is going away.
    channel_.removeEventSink(sink_);
    if (controller_) controller_->Close();
  }

  void show() override { ::ShowWindow(window_, SW_SHOW); }
  void hide() override { ::ShowWindow(window_, SW_HIDE); }
  void bringToFront() override {
    const FrontSteps steps = frontStepsFor(::IsIconic(window_));
    // SW_SHOWNA shows the window without activating it; focus is left to the separate step below.
    if (steps.show) ::ShowWindow(window_, SW_SHOWNA);
    if (steps.raiseAndFocus) ::SetForegroundWindow(window_);
  }
  // SW_SHOW would leave a minimised window minimised, hence SW_RESTORE for that case.
  void present() override {
    ::ShowWindow(window_, ::IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    ::SetForegroundWindow(window_);
  }
  void setTitle(const std::string& title) override { ::SetWindowTextW(window_, win::widen(title).c_str()); }
  void center() override {
    RECT r{};
    ::GetWindowRect(window_, &r);
    MONITORINFO m{};
    m.cbSize = sizeof m;
    ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &m);
    // The work area leaves out the taskbar, and its left and top place the window on the right
    // monitor: with an area from 1920 to 3840 and a width of 1200, left is 1920 + 360 = 2280.
    const RECT& a = m.rcWork;
    ::SetWindowPos(window_, nullptr, a.left + (a.right - a.left - (r.right - r.left)) / 2,
                   a.top + (a.bottom - a.top - (r.bottom - r.top)) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Fullscreen and maximised are one state here, so leaving fullscreen also restores a window that
  // was maximised before.
  void setFullscreen(bool on) override { setMaximised(on); }
  void setMaximised(bool on) override { ::ShowWindow(window_, on ? SW_MAXIMIZE : SW_RESTORE); }
  void setMinimised(bool on) override { ::ShowWindow(window_, on ? SW_MINIMIZE : SW_RESTORE); }
  void setSize(int width, int height) override {
    const UINT dpi = dpiOf(window_);
    ::SetWindowPos(window_, nullptr, 0, 0, ::MulDiv(width, dpi, 96), ::MulDiv(height, dpi, 96),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Only stores the limit, which applies when Windows next asks through WM_GETMINMAXINFO; the
  // current size is not changed here.
  void setMinSize(int width, int height) override { min_ = {width, height}; }
  void setMaxSize(int width, int height) override { max_ = {width, height}; }
  void setPosition(int x, int y) override { ::SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }
  void setAlwaysOnTop(bool on) override {
    ::SetWindowPos(window_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  // Has no effect before the controller exists, and the colour is not remembered. Alpha is reduced
  // to transparent (0) or opaque (any other value), because the web view supports no partial
  // transparency.
  void setBackgroundColour(int r, int g, int b, int a) override {
    ICoreWebView2Controller2* c2 = nullptr;
    if (controller_ && SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(&c2)))) {
      c2->put_DefaultBackgroundColor({static_cast<BYTE>(a ? 255 : 0), static_cast<BYTE>(r), static_cast<BYTE>(g), static_cast<BYTE>(b)});
      c2->Release();
    }
  }
  void setTheme(WindowTheme) override {}  // the interface draws its own theme; the frame has none
  // Position and size are physical pixels, while setSize takes 96-DPI units: a width of 1000 set
  // at 144 DPI reads back as 1500 when the limits allow it.
  WindowState state() const override {
    WindowState s;
    RECT r{};
    ::GetWindowRect(window_, &r);
    s.maximised = ::IsZoomed(window_), s.minimised = ::IsIconic(window_);
    s.x = r.left, s.y = r.top, s.width = r.right - r.left, s.height = r.bottom - r.top;
    return s;
  }
  // Web messages are posted without an answer: the batch is handed over now, nothing to wait for.
  void deliverPendingEvents(std::chrono::milliseconds) override {
    // The web view may be used only on the thread that made it; from other threads this returns
    // before the batch has gone out.
    if (onUiThread()) flushEvents();
    else postToUi([this] { flushEvents(); });
  }
  void runPageFunction(const std::string&, std::function<void(std::string)> done) override {
    // Answers at once on the calling thread, so the caller is not left waiting for a result.
    done("error: page functions are not run in the WebView2 window");
  }

 private:
  HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || !environment) return fail("cannot create the WebView2 environment", result);
    // The pointer is lent for the callback only, so a reference is taken; onResource needs the
    // environment later to build responses.
    environment_ = environment;
    environment_->AddRef();
    return environment_->CreateCoreWebView2Controller(
        window_, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                     [this](HRESULT r, ICoreWebView2Controller* c) { return onController(r, c); }));
  }

  HRESULT onController(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) return fail("cannot create the web view", result);
    controller_ = controller;
    controller_->AddRef();
    // The getter returns a reference that is already ours, so no AddRef follows, unlike for the
    // controller above.
    controller_->get_CoreWebView2(&view_);
    // Size messages that came before the controller existed did nothing, so the first bounds are
    // set here.
    fit();
    setBackgroundColour(255, 255, 255, 1);

    ICoreWebView2Settings* settings = nullptr;
    view_->get_Settings(&settings);
    settings->put_AreDevToolsEnabled(devTools_);
    settings->put_AreDefaultContextMenusEnabled(devTools_);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // The interface's app-region marks move the frameless window.
    ICoreWebView2Settings9* s9 = nullptr;
    // An older runtime may not offer this interface; the setting is then skipped and the rest goes
    // on.
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings9, reinterpret_cast<void**>(&s9)))) {
      s9->put_IsNonClientRegionSupportEnabled(TRUE);
      s9->Release();
    }
    settings->Release();

    // Each registration overwrites the token, which is fine as long as no handler is removed
    // individually.
    EventRegistrationToken token{};
    std::wstring filter = std::wstring(kOrigin) + L"*";
    // Without a filter that matches, WebResourceRequested is not raised at all.
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view_->add_WebResourceRequested(
        callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return onResource(args); }),
        &token);
    // Only the interface's own origin is shown, in the window and in any frame.
    auto onlyOrigin = [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
      LPWSTR uri = nullptr;
      args->get_Uri(&uri);
      const std::wstring address = takeCoText(uri);
      if (!fromOrigin(address.c_str())) {
        traceLine("window: refused navigation to " + win::narrow(address));
        args->put_Cancel(TRUE);
      }
      return S_OK;
    };
    view_->add_NavigationStarting(
        callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler, onlyOrigin),
        &token);
    view_->add_FrameNavigationStarting(
        callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler, onlyOrigin),
        &token);
    // Links go to the system browser through BrowserOpenURL; no window opens here.
    view_->add_NewWindowRequested(
        callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); }),
        &token);
    view_->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return onMessage(args); }),
        &token);
    // Comes last: the settings and handlers must be in place before the first page loads, or its
    // own files would not be answered.
    return view_->Navigate((std::wstring(kOrigin) + L"index.html").c_str());
  }

  // Runs on the window-system thread and answers before returning, so a slow asset handler holds
  // up the whole window.
  HRESULT onResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ICoreWebView2WebResourceRequest* request = nullptr;
    args->get_Request(&request);
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    request->Release();
    std::wstring address = takeCoText(uri);
    if (!fromOrigin(address.c_str())) return S_OK;  // not ours: the web view goes on as it would
    // The array has 28 elements with its terminator, so 26 is the index of the final slash. A
    // request for index.html?x=1 gives /index.html?x=1, and the next line cuts it to /index.html.
    std::wstring path = address.substr(std::size(kOrigin) - 2);  // from the slash after the host
    path = path.substr(0, path.find_first_of(L"?#"));
    const AssetResponse asset = assets_(win::narrow(path));
    const std::string_view bytes = asset.bytes();
    // The stream copies the bytes, so asset may go out of scope while the response is still being
    // read.
    IStream* body = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size()));
    const std::wstring headers = L"Content-Type: " + win::widen(asset.contentType);
    ICoreWebView2WebResourceResponse* response = nullptr;
    // Every status other than 200 is sent with the reason "Not Found"; the number itself is passed
    // on unchanged.
    environment_->CreateWebResourceResponse(body, asset.status, asset.status == 200 ? L"OK" : L"Not Found",
                                            headers.c_str(), &response);
    if (body) body->Release();
    if (response) {
      args->put_Response(response);
      response->Release();
    }
    return S_OK;
  }

  HRESULT onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    args->get_Source(&source);
    const std::wstring from = takeCoText(source);
    // Checks the sender's address for each message, so only pages of our origin reach the channel.
    if (!fromOrigin(from.c_str())) {
      traceLine("window: dropped a bridge message from " + win::narrow(from));
      return S_OK;
    }
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;  // the bridge sends JSON text only
    const std::string message = win::narrow(takeCoText(text));
    channel_.receive(message, [this](std::string reply) {
      // The reply may arrive on another thread, so it is moved to the window-system thread before
      // it touches the web view.
      postToUi([this, reply = std::move(reply)] { post(reply); });
    });
    return S_OK;
  }

  // The text must be valid JSON. Before the view exists a message is dropped, not kept for later.
  void post(const std::string& json) {
    if (view_) view_->PostWebMessageAsJson(win::widen(json).c_str());
  }

  void queueEvent(const std::string& msg) {
    // A flush is posted only when add() asks for one, so a burst of events can share a single
    // message.
    if (pendingEvents_.add(msg)) postToUi([this] { flushEvents(); });
  }

  // What queued up since the last flush leaves as one message: a list of events.
  void flushEvents() {
    // The batch may be empty: deliverPendingEvents can flush first and leave nothing for a flush
    // that was already posted.
    const std::vector<std::string> batch = pendingEvents_.take();
    if (!batch.empty()) post(PendingEvents::batchText(batch));
  }

  void fit() {
    RECT bounds{};
    ::GetClientRect(window_, &bounds);
    if (controller_) controller_->put_Bounds(bounds);
  }

  // Never a blank window: the user is told, and the program ends with the window.
  HRESULT fail(const char* what, HRESULT result) {
    // The log alone holds the actual cause; the message box shows the same text for each failure.
    // Destroying the window posts the quit message through WM_DESTROY, which ends runLoop.
    traceLine(std::string("window: ") + what + ": HRESULT " + std::to_string(result));
    ::MessageBoxW(window_, win::webRuntimeMissingText().c_str(), L"Tolvex", MB_OK | MB_ICONERROR);
    ::DestroyWindow(window_);
    // The failure has been dealt with here, so the web view is told that the callback succeeded.
    return S_OK;
  }

  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE)
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    auto* self = reinterpret_cast<WebView2Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent before WM_NCCREATE find no object yet and get the default handling.
    if (!self) return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
      case WM_SIZE:
        self->fit();
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        const UINT dpi = dpiOf(window);
        // Scaled at each request, so the limits follow the window to a monitor with another DPI.
        info->ptMinTrackSize = {::MulDiv(self->min_.x, dpi, 96), ::MulDiv(self->min_.y, dpi, 96)};
        info->ptMaxTrackSize = {::MulDiv(self->max_.x, dpi, 96), ::MulDiv(self->max_.y, dpi, 96)};
        return 0;
      }
      case WM_DPICHANGED: {
        // Windows suggests a rectangle already scaled for the new DPI. Applying it brings a
        // WM_SIZE, through which fit() resizes the web view.
        const RECT* suggested = reinterpret_cast<RECT*>(lParam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE:
        // A beforeClose that returns false keeps the window open; without a hook the window
        // closes.
        if (!self->hooks_.beforeClose || self->hooks_.beforeClose()) ::DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  AssetHandler assets_;
  // Held by reference, so the channel must outlive the window; the destructor still uses it.
  Channel& channel_;
  WindowHooks hooks_;
  const bool devTools_;
  HWND window_ = nullptr;
  // In 96-DPI units, as the caller gave them; proc converts them to pixels.
  POINT min_{}, max_{};
  int sink_ = 0;
  // These three hold counted references and stay null until the start-up callbacks fill them.
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  PendingEvents pendingEvents_;
};

}  // namespace

// Call it on the thread that runs the message loop: the web view needs a single-threaded
// apartment, and its callbacks arrive through that loop. Throws std::runtime_error when the
// loader, the window or the start of WebView2 fails; later failures go to fail() instead.
std::unique_ptr<Window> createWindow(const WindowOptions& options, AssetHandler assets, Channel& channel,
                                     WindowHooks hooks) {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return std::make_unique<WebView2Window>(options, std::move(assets), channel, std::move(hooks));
}

}  // namespace tolvex::platform
#endif
