/*
 * Runs a core binary as a child process for tests and talks to it over loopback TCP. RunningCore
 * writes a configuration into a TempDir, starts a Core there and waits for its start message. Two
 * reader threads per Core drain the child's pipes into buffers guarded by a mutex, and waiting
 * callers sleep on a condition variable until new lines or the end of both streams. On the network
 * side, http(), WebSocket and socks5_connect() build on Socket, whose buffer keeps bytes received
 * beyond what a call asked for. Failures come back as empty values, false, status 0 or -1, so
 * callers must check them.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace devtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/devcore-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. If
  // it fails, path_ stays empty.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The empty check covers a failed mkdtemp. Passing ec keeps a removal error from being thrown
  // out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ / name, std::ios::binary);
  out << content;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port, which getsockname then reads back. The socket is
  // closed before returning, so nothing reserves the port afterwards.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Json program_config() {
  std::ifstream in(DEVCORE_TESTDATA "/program_config.json");
  std::stringstream text;
  text << in.rdbuf();
  // An unreadable file gives empty text, which is not valid JSON, so parse throws.
  return Json::parse(text.str());
}

std::vector<std::string> Core::program_args(const std::filesystem::path& dir) {
  return {"run", "--disable-color", "-c", (dir / "config.json").string(), "-D", dir.string()};
}

Core::Core(std::vector<std::string> args, std::map<std::string, std::string> env,
           std::optional<std::filesystem::path> cwd) {
  // The program adds these two to the host's environment for the core.
  std::map<std::string, std::string> vars = {{"ENABLE_DEPRECATED_TUN_ADDRESS_X", "true"},
                                             {"SING_BOX_DISABLE_PRIVILEGED_TUN", "true"}};
  // The caller's entries replace the two defaults. Names in vars are then left out of the
  // inherited environment, so an empty value removes a variable wherever it came from.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!vars.count(name)) envp.push_back(entry);
  }
  for (const auto& [k, v] : vars) {
    if (!v.empty()) envp.push_back(k + "=" + v);
  }

  int err_pipe[2];
  int out_pipe[2];
  // dup2 clears close-on-exec on its copies, so the child keeps just descriptors 1 and 2. Without
  // the flag, another child started meanwhile could hold a write end open and delay end of file.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv_text = {DEVCORE_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, and those in envv into envp, so neither vector may change
  // before execve. All of it is built before fork because a child forked from a threaded process
  // should not allocate memory.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envv;
  for (auto& e : envp) envv.push_back(e.data());
  envv.push_back(nullptr);

  // The parent-death signal set in the child follows the thread that forks, not the whole process,
  // so the thread that builds a Core must outlive it.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(err_pipe[1], 2);
    ::dup2(out_pipe[1], 1);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Its own process group, as the program starts the core; and it dies
    // with the test, even when the test crashes.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (cwd) {
      // Exit code 127 reports a failed chdir or execve, as shells do. The directory changes before
      // execve, so a relative binary path would be resolved against cwd.
      if (::chdir(cwd->c_str()) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  // The parent has just closed its own write ends; otherwise the readers would never see end of
  // file. Each reader owns its descriptor and closes it.
  err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, true); });
  out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, false); });
}

Core::~Core() {
  // Kill and reap come before the joins, since the readers run until the pipes close. A reaped
  // child is not signalled, because its pid may already belong to another process.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    reap(5s);
  }
  // The threads were never started if creating the pipes failed.
  if (err_thread_.joinable()) err_thread_.join();
  if (out_thread_.joinable()) out_thread_.join();
}

void Core::reader(int fd, bool is_err) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!is_err) {
      out_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A read can end in the middle of a line. After "ab\ncd", "ab" goes to lines_ and "cd" waits
    // in partial_ for the next read.
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, pos));
      partial_.erase(0, pos + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Keeps a last line that had no newline.
  if (is_err && !partial_.empty()) lines_.push_back(partial_);
  --open_streams_;
  changed_.notify_all();
}

bool Core::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Remembers how many lines were searched, so each wakeup looks at new ones alone. Lines that
  // arrived before the call count too.
  std::size_t checked = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(text) != std::string::npos) return true;
    }
    // Closed streams end the wait early, as no more lines can come. That makes the predicate true
    // without a match, hence the second search, still under the lock.
    return open_streams_ == 0;
  }) && std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

int Core::reap(std::chrono::milliseconds timeout) {
  // A child can be reaped once, so its code is cached for later calls.
  if (exit_code_) return *exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_code_;
    }
    // A timeout leaves exit_code_ unset, so a later call can try again.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

int Core::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!exit_code_) ::kill(pid_, signal);
  return reap(timeout);
}

int Core::wait_exit(std::chrono::milliseconds timeout) {
  int code = reap(timeout);
  if (code >= 0) {
    // Let the readers take the last lines.
    std::unique_lock lock(mutex_);
    // This can add up to two seconds to the caller's timeout. The exit code is returned even if a
    // stream is still open.
    changed_.wait_for(lock, 2s, [&] { return open_streams_ == 0; });
  }
  return code;
}

std::vector<std::string> Core::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Core::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

RunningCore::RunningCore(const Json& config, std::map<std::string, std::string> env) {
  dir.write("config.json", config.dump(2));
  // dir is declared before core, so on destruction the process is killed before its folder is
  // removed.
  core = std::make_unique<Core>(Core::program_args(dir.path()), std::move(env));
  started = core->wait_for("sing-box started");
}

LoopbackServer::LoopbackServer(std::string body) : body_(std::move(body)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the descriptor and port that serve() and callers use are set.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the join so that serve() leaves its loop. The flag is tested between connections,
  // so one in progress is finished first.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit makes an idle server look at stopping_ regularly.
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Connections are served one at a time, so a silent client would otherwise block the thread
    // and the join in the destructor.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[4096];
    // Stops at the blank line after the headers. Body bytes are recorded just as far as they
    // arrived with it, and a request cut short is still recorded and answered.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
    ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Wait for the peer to close so nothing is reset under it.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
}

Socket::Socket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the failed connection for ok() and keeps the destructor from closing the descriptor
    // twice.
    fd_ = -1;
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool Socket::send(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL turns a broken connection
    // into an error instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
// One read with a deadline: >0 bytes, 0 on EOF, -1 on error or timeout.
ssize_t read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without limit.
  if (left.count() <= 0) return -1;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n;
}
}  // namespace

std::optional<std::string> Socket::read(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < n) {
    // Bytes received before a failure stay in buffer_ for the next call. Asking for 0 bytes
    // succeeds without touching the socket.
    if (read_some(fd_, buffer_, deadline) <= 0) return std::nullopt;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::optional<std::string> Socket::read_until(const std::string& delimiter, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches before receiving, as an earlier call may have left the delimiter in the buffer.
    // Searching the whole buffer also finds a delimiter split between two receives.
    auto pos = buffer_.find(delimiter);
    if (pos != std::string::npos) {
      std::string out = buffer_.substr(0, pos + delimiter.size());
      buffer_.erase(0, pos + delimiter.size());
      return out;
    }
    if (read_some(fd_, buffer_, deadline) <= 0) return std::nullopt;
  }
}

std::string Socket::read_all(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // End of file, an error and the deadline all end the loop alike, so the result may be
  // incomplete.
  while (read_some(fd_, buffer_, deadline) > 0) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

bool Socket::closed_by_peer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Data that arrives while waiting is kept in buffer_ for later reads.
    ssize_t n = read_some(fd_, buffer_, deadline);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

namespace {

HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  auto head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  r.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space, giving 200. A
  // shorter line leaves status 0.
  if (line.size() > 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    // For a value of spaces alone the search returns npos, and erase then empties it.
    value.erase(0, value.find_first_not_of(' '));
    if (r.headers.count(name)) {
      // Repeated headers are joined: values "a" and "b" become "a, b".
      r.headers[name] += ", " + value;
    } else {
      r.headers[name] = value;
    }
  }
  return r;
}

}  // namespace

HttpReply http(int port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers, const std::string& body) {
  Socket s(port);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  // PUT and PATCH announce a length even for an empty body; other methods do so just when there is
  // one.
  if (!body.empty() || method == "PUT" || method == "PATCH") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!s.ok() || !s.send(request)) return {};
  // The "Connection: close" header lets read_all end at the peer's close rather than at its
  // timeout.
  return parse_reply(s.read_all());
}

WebSocket::WebSocket(int port, const std::string& target, const std::map<std::string, std::string>& headers)
    : socket_(port) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n";
  if (!socket_.ok() || !socket_.send(request)) return;
  // Frames that arrive together with the response head stay in the socket's buffer for next().
  auto head = socket_.read_until("\r\n\r\n");
  if (head) status_ = parse_reply(*head).status;
}

std::optional<std::string> WebSocket::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The timeout covers the wait for frame headers. The extended length and the payload each get
    // read()'s default timeout.
    auto head = socket_.read(2, left);
    if (!head) return std::nullopt;
    int opcode = (*head)[0] & 0x0f;
    std::uint64_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
    // Lengths up to 125 fit in the second byte; 126 means two more bytes follow and 127 means
    // eight, high byte first. The bytes 01 00 give 256.
    if (len == 126 || len == 127) {
      auto ext = socket_.read(len == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      len = 0;
      for (unsigned char ch : *ext) len = (len << 8) | ch;
    }
    auto payload = socket_.read(static_cast<std::size_t>(len));
    if (!payload) return std::nullopt;
    // Text is returned and a close frame ends the reading. Other frames, such as pings, are
    // consumed without an answer, and the loop goes on.
    if (opcode == 0x1) return payload;
    if (opcode == 0x8) return std::nullopt;
  }
}

int socks5_connect(Socket& s, const std::string& host, int port, const std::string& user,
                   const std::string& password) {
  bool auth = !user.empty();
  // Offers one method: 2 for user and password, or 0 for none. The explicit length matters because
  // a plain literal would be cut at its zero byte.
  s.send(auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  auto method = s.read(2);
  if (!method || (*method)[1] == '\xff') return -1;
  if (auth) {
    // Each field follows a one-byte length, so user and password may have at most 255 bytes.
    s.send(std::string("\x01", 1) + static_cast<char>(user.size()) + user + static_cast<char>(password.size()) +
           password);
    auto status = s.read(2);
    if (!status || (*status)[1] != 0) return -1;
  }
  // Type 3 sends the host as a name, even when it is a numeric address, for the proxy to resolve.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(host.size());
  request += host;
  // The port goes high byte first: 8080 is 0x1f90, sent as 1f 90.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  s.send(request);
  // A reply with an IPv4 address has 10 bytes: four of header, four of address and two of port.
  auto reply = s.read(10);
  if (!reply) return -1;
  return static_cast<unsigned char>((*reply)[1]);
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check catches a condition that came true during the final sleep, and makes a zero
  // timeout still test once.
  return check();
}

}  // namespace devtest
