// Helpers for the process tests: the core as a child process started the
// way the program starts it, a temporary folder, free loopback ports, a
// loopback HTTP server, and small HTTP, SOCKS5 and WebSocket clients.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace devtest {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A port nobody listens on right now.
int free_port();

// The program's configuration (tests/devcore/testdata/program_config.json).
Json program_config();

// The core as a child process. The destructor kills it if it still runs.
class Core {
 public:
  // `run --disable-color -c DIR/config.json -D DIR` with the program's two
  // environment entries added to ours; `env` overrides or removes entries
  // (an empty value removes one).
  static std::vector<std::string> program_args(const std::filesystem::path& dir);
  Core(std::vector<std::string> args, std::map<std::string, std::string> env = {},
       std::optional<std::filesystem::path> cwd = std::nullopt);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Waits for a standard-error line containing `text`; false on timeout or
  // when the process ended first.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Sends `signal` and returns the exit code (or 128 + signal number when
  // the process was killed by a signal, -1 on timeout).
  int stop(int signal, std::chrono::milliseconds timeout = 10s);
  // Waits for the process to end by itself.
  int wait_exit(std::chrono::milliseconds timeout = 10s);

  std::vector<std::string> lines() const;   // standard error
  std::string out() const;                  // standard output
  pid_t pid() const { return pid_; }

 private:
  void reader(int fd, bool is_err);
  int reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string out_;
  int open_streams_ = 2;
  std::thread err_thread_;
  std::thread out_thread_;
};

// Starts the core with `config` written to a fresh folder, the program's way,
// and waits for "sing-box started".
struct RunningCore {
  RunningCore(const Json& config, std::map<std::string, std::string> env = {});
  TempDir dir;
  std::unique_ptr<Core> core;
  bool started = false;
};

// A loopback HTTP server answering every request with `body` and closing.
// Records how many bytes each request had.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string body);
  ~LoopbackServer();
  int port() const { return port_; }
  std::vector<std::string> requests() const;

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::string body_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A connected loopback TCP socket with blocking I/O and a receive timeout.
class Socket {
 public:
  explicit Socket(int port);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& data);
  // Reads exactly n bytes (nullopt on EOF, error or timeout).
  std::optional<std::string> read(std::size_t n, std::chrono::milliseconds timeout = 5s);
  // Reads up to and including `delimiter`.
  std::optional<std::string> read_until(const std::string& delimiter, std::chrono::milliseconds timeout = 5s);
  // Reads until the peer closes.
  std::string read_all(std::chrono::milliseconds timeout = 5s);
  // True when the peer closed (EOF or reset) within the timeout.
  bool closed_by_peer(std::chrono::milliseconds timeout = 5s);

 private:
  int fd_ = -1;
  std::string buffer_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request with "Connection: close".
HttpReply http(int port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

// A WebSocket client reading text frames.
class WebSocket {
 public:
  WebSocket(int port, const std::string& target, const std::map<std::string, std::string>& headers = {});
  int status() const { return status_; }
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);

 private:
  Socket socket_;
  int status_ = 0;
};

// SOCKS5 CONNECT handshake; returns the reply code (0 is success) or -1.
int socks5_connect(Socket& s, const std::string& host, int port, const std::string& user = "",
                   const std::string& password = "");

// Polls `check` until it holds or the timeout passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s);

}  // namespace devtest
