/*
 * Runs the service as a child process whose state file, port file and log share one temporary
 * folder, and speaks HTTP to it through libcurl. The constructor spawns the child and then polls
 * the port file until it has content. The control calls all go through exchange(), which builds
 * its address from that port, so they mean nothing before the constructor has finished. The
 * destructor ends and collects the child before the folder member is destroyed.
 */
#pragma once
// Starts the development service (tools/devservice) on a free loopback port for one test, and
// talks to its control endpoints.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "test_util.h"

extern char** environ;

class DevService {
 public:
  // `state` is the state file's content; `filesDir` the folder behind /files/.
  explicit DevService(const tolvex::Json& state = tolvex::Json::object(), const std::string& filesDir = "") {
    writeText(dir_.path / "state.json", state.dump());
    std::string portFile = (dir_.path / "port").string();
    std::vector<std::string> args = {TOLVEX_DEVSERVICE, "--state", (dir_.path / "state.json").string(),
                                     "--port-file", portFile};
    if (!filesDir.empty()) {
      args.push_back("--files");
      args.push_back(filesDir);
    }
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn. The closing null ends the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its request lines go to a file a failing test can show.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_.path / "out.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Waits at most 500 times 10 ms, about five seconds. If the port file stays empty that long,
    // port_ keeps its 0.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::string text = readText(portFile);
      if (!text.empty()) port_ = std::stoi(text);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DevService() {
    // The guard matters because kill() with process 0 would signal the test's own process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and collect the same child a second time.
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return readText(dir_.path / "out.log"); }

  // Queues one-shot answers: {"config":[{"status":500}], ...}.
  void answers(const tolvex::Json& body) { post("/_control/answers", body); }
  void state(const tolvex::Json& body) { post("/_control/state", body); }
  // The request targets received so far, exactly as sent.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    // Parsing without exceptions turns a malformed or empty reply into a discarded value, which is
    // not an array, so the caller gets an empty list.
    tolvex::Json list = tolvex::Json::parse(get("/_control/requests"), nullptr, false);
    if (list.is_array())
      for (const auto& r : list) out.push_back(r.value("target", ""));
    return out;
  }

 private:
  // libcurl takes any return value other than the size it offered as a write error and aborts the
  // transfer.
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string exchange(const std::string& path, const std::string* body) {
    std::string out;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, (url() + path).c_str());
    // Setting the fields makes the request a POST; a null body leaves it a GET. libcurl does not
    // copy the text, so it must live until the transfer is over.
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return out;
  }
  void post(const std::string& path, const tolvex::Json& body) {
    std::string text = body.dump();
    exchange(path, &text);
  }
  std::string get(const std::string& path) { return exchange(path, nullptr); }

  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};
