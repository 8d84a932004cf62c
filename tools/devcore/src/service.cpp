#include <utility>  // g++ 12 needs it before Asio

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <psapi.h>
#include <windows.h>
#else
#include <net/if.h>
#include <unistd.h>
#endif

#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/io_context.hpp>
#ifdef _WIN32
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>
#else
#include <boost/asio/signal_set.hpp>
#endif

#include "api_server.h"
#include "controller.h"
#include "proxy.h"
#include "runtime.h"

namespace devcore {

namespace net = boost::asio;

#ifdef _WIN32
namespace {

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::string errno_text(int error) {
  // Socket errors are Windows error codes (WSABASEERR and up), worded as Go words them on
  // Windows: the system's English text ("Only one usage of each socket address ... is
  // allowed."). The C runtime's errno values lie far below them.
  if (error >= WSABASEERR) {
    // Go asks for US English, then for the system's own language, then gives the number.
    wchar_t* buffer = nullptr;
    DWORD n = 0;
    for (DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
      n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(error), language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
      if (n > 0 && buffer != nullptr) break;
    }
    if (n > 0 && buffer != nullptr) {
      while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) buffer[--n] = L'\0';
      std::string text = utf8(buffer);
      LocalFree(buffer);
      if (!text.empty()) return text;
    }
    return "winapi error #" + std::to_string(error);
  }
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::uint64_t memory_in_use() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

// The interface the route to 0.0.0.0 leaves by, named by its alias ("Ethernet"), as the
// Windows build of sing-box names it.
std::optional<std::pair<std::string, unsigned>> default_interface() {
  DWORD index = 0;
  if (GetBestInterface(0, &index) != NO_ERROR) return std::nullopt;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    if (a->IfIndex == index && a->FriendlyName != nullptr) return std::make_pair(utf8(a->FriendlyName), unsigned(index));
  }
  return std::nullopt;
}
#else
std::string errno_text(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::uint64_t memory_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::optional<std::pair<std::string, unsigned>> default_interface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string destination;
    if (fields >> name >> destination && destination == "00000000") {
      return std::make_pair(name, if_nametoindex(name.c_str()));
    }
  }
  return std::nullopt;
}
#endif

namespace {

// Where the development core keeps what a real cache file would: its own
// JSON file beside the configured path, so that a real core's cache.db in
// the same folder is never overwritten.
std::string cache_path(const CacheFile& cache) { return cache.path + ".devcore.json"; }

nlohmann::json read_cache(const CacheFile& cache) {
  std::ifstream in(cache_path(cache));
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void write_cache(const CacheFile& cache, const nlohmann::json& state) {
  nlohmann::json all = read_cache(cache);
  all[cache.cache_id] = state;
  std::ofstream out(cache_path(cache), std::ios::trunc);
  out << all.dump(2) << "\n";
}

// One started box: what a reload closes and replaces.
class Box {
 public:
  Box(net::io_context& io, Instance instance) : io_(io), instance_(std::move(instance)) {}

  // Returns the FATAL text on failure, without the "start service: " part.
  std::optional<std::string> start() {
    const Config& config = instance_.config;
    auto& logger = instance_.logger;
    router_ = std::make_shared<Router>(config);
    tracker_ = std::make_shared<Tracker>();
    if (config.cache_file.enabled) {
      auto cached = read_cache(config.cache_file);
      if (cached.contains(config.cache_file.cache_id)) router_->restore(cached[config.cache_file.cache_id]);
    }
    if (config.route.auto_detect_interface) {
      if (auto iface = default_interface()) {
        logger->log(Level::Info, "network: updated default interface " + iface->first + ", index " +
                                     std::to_string(iface->second));
      }
    }
    for (const auto& rs : config.route.rule_sets) {
      if (rs.type == "remote") {
        logger->log(Level::Warn, "router: rule-set " + rs.tag + ": not downloaded by the development core");
      }
    }

    ProxyServices services{router_, tracker_, logger};
    for (const auto& in : config.inbounds) {
      std::string label = "inbound/" + in.type + "[" + in.tag + "]";
      if (in.type == "tun") {
        static const std::set<std::string> stacks = {"", "system", "gvisor", "mixed"};
        if (!stacks.count(in.stack)) return "start " + label + ": unknown stack: " + in.stack;
        // No device is created, so the program can run unprivileged.
        logger->log(Level::Warn, label + ": skipped by the development core: no TUN device is created");
        continue;
      }
      auto listener = std::make_unique<InboundListener>(io_, in, services);
      if (auto error = listener->start()) return "start " + label + ": " + *error;
      listeners_.push_back(std::move(listener));
    }

    if (config.clash_api && !config.clash_api->external_controller.empty()) {
      Controller::Hooks hooks;
      hooks.memory = memory_in_use;
      std::string ui_dir = config.clash_api->external_ui;
      hooks.ui_file = [ui_dir](const std::string& path) -> std::optional<std::string> {
        if (path.find("..") != std::string::npos) return std::nullopt;
        std::ifstream in(ui_dir + "/" + path, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
      };
      if (config.cache_file.enabled) {
        auto router = router_;
        auto cache = config.cache_file;
        hooks.state_changed = [router, cache] { write_cache(cache, router->state()); };
      }
      Level level = config.log.level.empty() ? Level::Trace : *parse_level(config.log.level);
      auto controller =
          std::make_shared<Controller>(*config.clash_api, level, *router_, *tracker_, *logger, std::move(hooks));
      api_ = std::make_unique<ApiServer>(io_, controller, tracker_, logger);
      controller_ = controller;
      if (auto error = api_->listen(config.clash_api->external_controller)) {
        return "finish-start clash server: external controller listen error: " + *error;
      }
      logger->log(Level::Info, "clash-api: restful api listening at " + api_->address());
    }

    double elapsed = std::chrono::duration<double>(Clock::now() - instance_.created).count();
    logger->log(Level::Info, "sing-box started (" + singbox_seconds(elapsed) + "s)");
    return std::nullopt;
  }

  void close() {
    for (auto& l : listeners_) l->close();
    if (api_) api_->close();
    if (tracker_) tracker_->close_all();
  }

 private:
  net::io_context& io_;
  Instance instance_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<Controller> controller_;
  std::vector<std::unique_ptr<InboundListener>> listeners_;
  std::unique_ptr<ApiServer> api_;
};

}  // namespace

#ifdef _WIN32
namespace {

// Console control events arrive on a thread of their own. Go's runtime turns Ctrl-C and
// Ctrl-Break into an interrupt and the console's close, log-off and shut-down into SIGTERM, and
// each of them stops sing-box cleanly; so they stop the development core. Windows has no SIGHUP,
// so there is no reload here.
std::mutex g_console_mutex;
std::condition_variable g_console_cv;
std::function<void()> g_console_stop;  // set while a box runs
bool g_console_done = false;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::unique_lock lock(g_console_mutex);
  if (g_console_stop) g_console_stop();
  // The system ends the process as soon as a close, log-off or shut-down handler returns (and
  // after 5 s at the latest): let the stop finish first.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    g_console_cv.wait_for(lock, std::chrono::seconds(4), [] { return g_console_done; });
  }
  return TRUE;
}

}  // namespace

int run_service(Instance instance, const Loader&, const StdLog& std_log) {
  net::io_context io(1);
  auto box = std::make_unique<Box>(io, std::move(instance));
  {
    std::lock_guard lock(g_console_mutex);
    g_console_done = false;
    // sing-box prints nothing when it stops cleanly.
    g_console_stop = [&io, &box] {
      net::post(io, [&io, &box] {
        box->close();
        io.stop();
      });
    };
  }
  // Installed before the start so that an early event is not lost.
  SetConsoleCtrlHandler(on_console_event, TRUE);
  int exit_code = 0;
  if (auto error = box->start()) {
    std_log(Level::Fatal, "start service: " + *error);
    exit_code = 1;
  } else {
    io.run();
  }
  {
    std::lock_guard lock(g_console_mutex);
    g_console_stop = nullptr;
    g_console_done = true;
  }
  g_console_cv.notify_all();
  return exit_code;
}
#else
int run_service(Instance instance, const Loader& reload, const StdLog& std_log) {
  net::io_context io(1);
  // Installed before the start so that an early signal is not lost.
  net::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  auto box = std::make_unique<Box>(io, std::move(instance));
  if (auto error = box->start()) {
    std_log(Level::Fatal, "start service: " + *error);
    return 1;
  }
  int exit_code = 0;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        if (signal != SIGHUP) {
          // sing-box prints nothing when it stops cleanly.
          box->close();
          io.stop();
          return;
        }
        auto next = reload();
        if (auto* error = std::get_if<std::string>(&next)) {
          std_log(Level::Error, "reload service: " + *error);
        } else {
          box->close();
          box = std::make_unique<Box>(io, std::move(std::get<Instance>(next)));
          if (auto failure = box->start()) {
            std_log(Level::Fatal, "start service: " + *failure);
            exit_code = 1;
            io.stop();
            return;
          }
        }
        signals.async_wait(on_signal);
      };
  signals.async_wait(on_signal);
  io.run();
  return exit_code;
}
#endif

}  // namespace devcore
