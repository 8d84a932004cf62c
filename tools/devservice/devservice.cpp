// The development service: a loopback stand-in for the VPN service's HTTP API, for tests and the
// offline demo. Not for users.
//
//   devservice [--port N] [--state FILE] [--files DIR] [--port-file FILE]
//
// Endpoints (as the service has them):
//   GET /v2/user/{uuid}/config        the user's connection parameters (404 for an unknown or inactive key)
//   GET /v2/user/{uuid}/invite_code   the user's invite code
//   GET /app/windows/x64              the newest version and its installer address
//   GET /files/{name}                 a file of the --files folder (the installer)
// Control (for tests):
//   POST /_control/answers   {"config":[answer...], "invite":[...], "update":[...], "files":[...]}
//                            queues one-shot answers per endpoint, used before the state's own answer;
//                            an answer is {"status":N, "body":"text" | "json":{...}, "delayMs":N,
//                            "contentType":"...", "headers":{...}}
//   POST /_control/state     laid over the state, key by key (users, update)
//   POST /_control/reset     forgets queued answers and requests, reloads the state file
//   GET  /_control/requests  the requests so far: [{"method","target"}], the target exactly as sent
// State file: {"users":{"<uuid>":{"fp","pbk","sni","server_ip","invite_code","active":true}},
//              "update":{"version","platform","url"}}
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

using Json = nlohmann::json;

namespace {

struct Options {
  int port = 0;
  std::string stateFile;
  std::string filesDir;
  std::string portFile;
};

class Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) { reload(); }

  void reload() {
    Json state = Json::object();
    if (!options_.stateFile.empty()) {
      std::ifstream in(options_.stateFile);
      state = Json::parse(in, nullptr, false);
      if (state.is_discarded() || !state.is_object()) {
        std::cerr << "devservice: the state file " << options_.stateFile << " is not a JSON object\n";
        state = Json::object();
      }
    }
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    queues_.clear();
    requests_ = Json::array();
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({{"method", req.method}, {"target", req.target}});
  }

  // The next one-shot answer queued for `endpoint`, if any.
  std::optional<Json> takeQueued(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    auto& q = queues_[endpoint];
    if (q.empty()) return std::nullopt;
    Json a = q.front();
    q.pop_front();
    return a;
  }

  Json state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void patchState(const Json& patch) {
    std::lock_guard lock(mutex_);
    state_.merge_patch(patch);
  }
  void queue(const Json& answers) {
    std::lock_guard lock(mutex_);
    for (const auto& [endpoint, list] : answers.items())
      for (const auto& a : list) queues_[endpoint].push_back(a);
  }
  Json requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  const Options& options() const { return options_; }

 private:
  Options options_;
  std::mutex mutex_;
  Json state_;
  std::map<std::string, std::deque<Json>> queues_;
  Json requests_ = Json::array();
};

// Writes a queued answer. A stalled answer waits `delayMs` first, so a client with a shorter limit gives up.
void applyAnswer(const Json& a, httplib::Response& res) {
  if (int delay = a.value("delayMs", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  res.status = a.value("status", 200);
  std::string type = a.value("contentType", "application/json");
  std::string body;
  if (a.contains("json"))
    body = a["json"].dump();
  else
    body = a.value("body", "");
  if (a.contains("headers"))
    for (const auto& [k, v] : a["headers"].items()) res.set_header(k, v.get<std::string>());
  res.set_content(body, type);
}

// User ids are the customers' secrets: the log shows their first characters only.
std::string shorten(const std::string& target) {
  const std::string marker = "/user/";
  size_t at = target.find(marker);
  if (at == std::string::npos) return target;
  size_t start = at + marker.size();
  size_t end = target.find('/', start);
  if (end == std::string::npos) end = target.size();
  if (end - start <= 8) return target;
  return target.substr(0, start + 8) + "..." + target.substr(end);
}

std::string percentDecode(const std::string& s) { return httplib::detail::decode_url(s, false); }

void userEndpoint(Service& service, const std::string& uuid, httplib::Response& res, const std::string& which) {
  if (auto a = service.takeQueued(which)) return applyAnswer(*a, res);
  Json users = service.state().value("users", Json::object());
  if (!users.contains(uuid) || !users[uuid].value("active", true)) {
    res.status = 404;
    res.set_content(R"({"error":"not found"})", "application/json");
    return;
  }
  const Json& u = users[uuid];
  Json body;
  if (which == "config") {
    body = {{"fp", u.value("fp", "")},   {"pbk", u.value("pbk", "")},
            {"sni", u.value("sni", "")}, {"server_ip", u.value("server_ip", "")},
            {"uuid", uuid}};
  } else {
    body = {{"invite_code", u.value("invite_code", "")}, {"uuid", uuid}};
  }
  res.set_content(body.dump(), "application/json");
}

int run(const Options& options) {
  Service service(options);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);

  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::printf("devservice: %s %s -> %d\n", req.method.c_str(), shorten(req.target).c_str(), res.status);
    std::fflush(stdout);
  });
  // The user endpoints are matched on the target as sent, before the server decodes the path, so
  // that an encoded "/" in a user id stays inside its segment as it would at the real service.
  static const std::regex userRoute(R"(^/v2/user/([^/?#]+)/(config|invite_code)$)");
  server.set_pre_routing_handler([&service](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/_control/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    service.record(req);
    std::string target = req.target.substr(0, req.target.find('?'));
    std::smatch m;
    if (req.method == "GET" && std::regex_match(target, m, userRoute)) {
      userEndpoint(service, percentDecode(m[1]), res, m[2] == "config" ? "config" : "invite");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/app/windows/x64", [&service](const httplib::Request&, httplib::Response& res) {
    if (auto a = service.takeQueued("update")) return applyAnswer(*a, res);
    Json update = service.state().value("update", Json::object());
    res.set_content(Json{{"version", update.value("version", "1.1")},
                         {"platform", update.value("platform", "windows")},
                         {"url", update.value("url", "")}}
                        .dump(),
                    "application/json");
  });
  server.Get(R"(/files/([A-Za-z0-9._-]+))", [&service](const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> a = service.takeQueued("files");
    if (a && a->contains("status")) return applyAnswer(*a, res);
    std::string name = req.matches[1];
    std::filesystem::path file = std::filesystem::path(service.options().filesDir) / name;
    std::ifstream in(file, std::ios::binary);
    if (service.options().filesDir.empty() || name.find("..") != std::string::npos || !in) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
      return;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string type = a ? a->value("contentType", "application/octet-stream") : "application/octet-stream";
    res.set_content(data, type);
  });

  server.Post("/_control/answers", [&service](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    service.queue(body);
    res.set_content("{}", "application/json");
  });
  server.Post("/_control/state", [&service](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    service.patchState(body);
    res.set_content("{}", "application/json");
  });
  server.Post("/_control/reset", [&service](const httplib::Request&, httplib::Response& res) {
    service.reload();
    res.set_content("{}", "application/json");
  });
  server.Get("/_control/requests", [&service](const httplib::Request&, httplib::Response& res) {
    res.set_content(service.requests().dump(), "application/json");
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "devservice: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  if (!options.portFile.empty()) {
    std::ofstream(options.portFile + ".tmp") << port << "\n";
    std::filesystem::rename(options.portFile + ".tmp", options.portFile);
  }
  std::printf("devservice: listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "devservice: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = std::atoi(value().c_str());
    } else if (arg == "--state") {
      options.stateFile = value();
    } else if (arg == "--files") {
      options.filesDir = value();
    } else if (arg == "--port-file") {
      options.portFile = value();
    } else {
      std::fprintf(stderr,
                   "usage: devservice [--port N] [--state FILE] [--files DIR] [--port-file FILE]\n");
      return 2;
    }
  }
  return run(options);
}
