// Requests, Download and Upload through the bridge's channel, against real loopback servers and
// small proxies written here (HTTP and SOCKS5) that record what they see.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "host.h"
#include "mmdb_writer.h"
#include "services/geoip.h"
#include "services/http.h"
#include "test_util.h"

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Lets stalled handlers go when a test ends, so no server thread outlives it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  void wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m);
    cv.wait_for(l, limit, [&] { return open; });
  }
};

// A loopback HTTP server on a free port.
struct Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;
  Gate gate;
  std::atomic<int> requests{0};

  Server() {
    // Counted before the handler runs: a logger runs after the answer has left, so a client
    // could read the count before its own request is in it.
    http.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  void start() {
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~Server() {
    gate.release();
    http.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// A proxy that answers every request itself with "via <kind> proxy" after recording the request
// line (HTTP) or the requested name (SOCKS5). A request whose path holds "/stall" gets no answer
// until the test ends.
struct TinyProxy {
  enum Kind { Http, Socks5 } kind;
  int fd = -1;
  int port = 0;
  std::thread acceptor;
  std::vector<std::thread> workers;
  std::mutex m;
  std::vector<std::string> seen;  // request heads (HTTP) or "name:port" (SOCKS5)
  Gate gate;

  explicit TinyProxy(Kind k) : kind(k) {
    fd = listenLoopback(port);
    acceptor = std::thread([this] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard l(m);
        workers.emplace_back([this, c] {
          serve(c);
          ::close(c);
        });
      }
    });
  }
  ~TinyProxy() {
    gate.release();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
    for (auto& w : workers) w.join();
  }
  std::string url(const std::string& userInfo = "") const {
    return std::string(kind == Http ? "http" : "socks5") + "://" + userInfo + "127.0.0.1:" + std::to_string(port);
  }
  std::vector<std::string> heard() {
    std::lock_guard l(m);
    return seen;
  }
  void record(std::string s) {
    std::lock_guard l(m);
    seen.push_back(std::move(s));
  }

  void serve(int c) {
    if (kind == Socks5) {
      unsigned char hello[2];
      if (!readExact(c, hello, 2) || hello[0] != 5) return;
      std::string methods(hello[1], '\0');
      if (!readExact(c, methods.data(), methods.size())) return;
      ::send(c, "\x05\x00", 2, 0);
      unsigned char req[4];
      if (!readExact(c, req, 4) || req[1] != 1) return;
      std::string target;
      if (req[3] == 3) {  // a domain name: the proxy resolves it
        unsigned char len;
        if (!readExact(c, &len, 1)) return;
        target.resize(len);
        if (!readExact(c, target.data(), len)) return;
      } else if (req[3] == 1) {
        unsigned char ip[4];
        if (!readExact(c, ip, 4)) return;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, ip, text, sizeof text);
        target = std::string("ip ") + text;
      } else {
        return;
      }
      unsigned char portBytes[2];
      if (!readExact(c, portBytes, 2)) return;
      record(target + ":" + std::to_string(portBytes[0] << 8 | portBytes[1]));
      ::send(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0);
    }
    std::string head = readHead(c);
    if (kind == Http) record(head);
    if (head.find("/stall") != std::string::npos) {
      gate.wait();
      return;
    }
    std::string body = kind == Http ? "via http proxy" : "via socks5 proxy";
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
};

// Replies and events of a Host whose channel runs the HTTP operations.
struct Bridge {
  Host host;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
  long long nextId = 1;

  Bridge() {
    registerHttpOperations(host);
    host.channel().addEventSink([this](const std::string& text) {
      Json msg = Json::parse(text);
      std::lock_guard l(m);
      events.emplace_back(msg["name"], msg["data"]);
      cv.notify_all();
    });
  }

  // Starts a call; the returned future gives the reply's value (or its error text as a string).
  std::future<Json> start(const std::string& op, Json args) {
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    Json call = {{"t", "call"}, {"id", nextId++}, {"op", op}, {"args", std::move(args)}};
    host.channel().receive(call.dump(), [promise](std::string text) {
      // The reply must be valid JSON whatever bytes the server sent.
      Json reply = Json::parse(text);
      promise->set_value(reply["ok"].get<bool>() ? reply["v"] : reply["err"]);
    });
    return future;
  }
  Json call(const std::string& op, Json args) {
    auto f = start(op, std::move(args));
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << op << " did not return";
      return Json();
    }
    return f.get();
  }
  void sendEvent(const std::string& name) {
    host.channel().receive(Json{{"t", "ev"}, {"name", name}}.dump(), [](std::string) {});
  }
  std::vector<Json> eventsNamed(const std::string& name) {
    std::lock_guard l(m);
    std::vector<Json> out;
    for (const auto& [n, d] : events)
      if (n == name) out.push_back(d);
    return out;
  }
  bool waitForEvent(const std::string& name, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] {
      for (const auto& e : events)
        if (e.first == name) return true;
      return false;
    });
  }
};

Json options(Json fields = Json::object()) {
  Json o = {{"Proxy", ""}, {"Insecure", false}, {"Timeout", 15}, {"CancelId", ""}, {"FileField", ""}};
  for (auto& [k, v] : fields.items()) o[k] = v;
  return o;
}

void expectFailure(const Json& result, const std::string& textPart) {
  EXPECT_EQ(result["flag"], false) << result.dump();
  EXPECT_EQ(result["status"], 500) << result.dump();
  EXPECT_TRUE(result["headers"].is_null()) << result.dump();
  EXPECT_NE(result["body"].get<std::string>().find(textPart), std::string::npos) << result.dump();
}

// Proxy variables of the machine running the tests must not steer loopback requests.
class HttpOps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(HttpOps, RequestsSendsAndReturnsHeadersAndBody) {
  Server s;
  httplib::Headers got;
  std::string gotMethod, gotBody;
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    got = req.headers;
    gotMethod = req.method;
    gotBody = req.body;
    res.status = 201;
    res.set_header("set-cookie", "a=1");
    res.set_header("set-cookie", "b=2");
    res.set_header("x-lower-case", "yes");
    res.set_content("answer \xFF\xFE body", "text/plain");
  };
  s.http.Patch("/echo", echo);
  s.http.Get("/echo", echo);
  s.start();
  Bridge b;

  Json r = b.call("Requests", {"PATCH", s.url("/echo"), {{"content-type", "application/json"}, {"x-token", "t"}},
                               "{\"a\":1}", options()});
  EXPECT_EQ(r["flag"], true) << r.dump();
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["headers"]["Set-Cookie"], Json({"a=1", "b=2"}));
  EXPECT_EQ(r["headers"]["X-Lower-Case"], Json({"yes"}));
  // Bytes that are not UTF-8 arrive as U+FFFD.
  EXPECT_EQ(r["body"], "answer \xEF\xBF\xBD\xEF\xBF\xBD body");
  EXPECT_EQ(gotMethod, "PATCH");
  EXPECT_EQ(gotBody, "{\"a\":1}");
  // Names go out in canonical form, exactly as spelled here; nothing unasked-for is added.
  std::set<std::string> names;
  for (const auto& [name, value] : got) names.insert(name);
  EXPECT_TRUE(names.count("Content-Type")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("X-Token"));
  EXPECT_FALSE(names.count("Accept"));
  EXPECT_FALSE(names.count("Expect"));
  EXPECT_EQ(got.find("Content-Type")->second, "application/json");

  // A GET with no body and no options record.
  Json plain = b.call("Requests", {"GET", s.url("/echo"), Json::object(), "", nullptr});
  EXPECT_EQ(plain["status"], 201) << plain.dump();
  EXPECT_EQ(gotMethod, "GET");
  EXPECT_FALSE(got.count("Content-Type"));
}

TEST_F(HttpOps, FailuresComeBackAsValues) {
  int closedPort = 0;
  ::close(listenLoopback(closedPort));  // nothing listens there any more
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  Bridge b;
  struct Case {
    Json args;
    std::string textPart;
  };
  const Case cases[] = {
      {{"GET", closed, Json::object(), "", options()}, "onnect"},
      {{"GET", "file:///etc/passwd", Json::object(), "", options()}, "rotocol"},
      {{"GET", "not a url", Json::object(), "", options()}, "URL"},
      {{"GET", closed, {{"X-Bad", "a\r\nInjected: 1"}}, "", options()}, "invalid value for header \"X-Bad\""},
      {{"GET", closed, {{"bad name", "v"}}, "", options()}, "invalid header name \"bad name\""},
      {{"GE T", closed, Json::object(), "", options()}, "invalid method"},
      {{"GET", closed, Json::object(), "", options({{"Proxy", "ftp://127.0.0.1:21"}})},
       "unsupported proxy scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    expectFailure(b.call("Requests", c.args), c.textPart);
  }
  // A mistyped argument rejects the call itself.
  EXPECT_EQ(b.call("Requests", {"GET", closed, Json::object(), "", {{"Timeout", "x"}}}),
            "argument 5: Timeout must be a number");
}

TEST_F(HttpOps, ABodyStallingPastTheLimitFails) {
  Server s;
  s.http.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      s.gate.wait();
      sink.done();
      return true;
    });
  });
  s.start();
  Bridge b;
  auto began = Clock::now();
  Json r = b.call("Requests", {"GET", s.url("/slow"), Json::object(), "", options({{"Timeout", 1}})});
  auto took = Clock::now() - began;
  expectFailure(r, "timed out");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpOps, CancelEndsStalledCallsSharingTheIdAndTheirListeners) {
  Server s;
  std::atomic<int> stalled{0};
  s.http.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.http.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    ++stalled;
    res.set_content_provider(1 << 20, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string part(1000, 'x');
        sink.write(part.data(), part.size());
        return true;
      }
      s.gate.wait();
      return false;
    });
  });
  s.start();
  TempDir dir;
  const std::string target = dir.str() + "/part.bin";
  writeText(target, "the file before");
  Bridge b;
  ::testing::internal::CaptureStderr();
  auto download = b.start("Download", {s.url("/stall"), target, Json::object(), "progress-1",
                                       options({{"CancelId", "cancel-1"}, {"Timeout", 60}})});
  auto request = b.start("Requests", {"GET", s.url("/stall"), Json::object(), "",
                                      options({{"CancelId", "cancel-1"}, {"Timeout", 60}})});
  ASSERT_TRUE(b.waitForEvent("progress-1"));
  for (int i = 0; i < 500 && stalled.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalled.load(), 2);
  EXPECT_EQ(b.host.channel().listenerCount("cancel-1"), 2u);

  auto sent = Clock::now();
  b.sendEvent("cancel-1");
  ASSERT_EQ(download.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
  auto took = Clock::now() - sent;
  std::string err = ::testing::internal::GetCapturedStderr();
  // At once, though both transfers are stalled: a cancel flag checked only when libcurl next
  // wakes up would take 200 ms to a second.
  EXPECT_LT(took, 100ms);
  expectFailure(download.get(), "cancelled");
  expectFailure(request.get(), "cancelled");
  // The file that was there stays as it was, and the part that arrived goes.
  EXPECT_EQ(readText(target), "the file before");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  EXPECT_EQ(b.eventsNamed("progress-1").front(), Json({1000, 1 << 20}));
  EXPECT_EQ(b.host.channel().listenerCount("cancel-1"), 0u);
  EXPECT_NE(err.find("Download Canceled: " + s.url("/stall") + " " + target + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Requests Canceled: GET " + s.url("/stall") + "\n"), std::string::npos) << err;

  // A call that ends normally leaves no listener behind either.
  Json ok = b.call("Requests", {"GET", s.url("/ok"), Json::object(), "", options({{"CancelId", "cancel-2"}})});
  EXPECT_EQ(ok["flag"], true);
  EXPECT_EQ(b.host.channel().listenerCount("cancel-2"), 0u);
}

TEST_F(HttpOps, DownloadSavesAnyStatusWithProgress) {
  Server s;
  const std::string big(300 * 1024 + 7, 'd');
  s.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such page", "text/html");
  });
  s.http.Get("/sized", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  s.http.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset < big.size()) {
        size_t n = std::min<size_t>(50000, big.size() - offset);
        sink.write(big.data() + offset, n);
      } else {
        sink.done();
      }
      return true;
    });
  });
  s.http.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  s.start();
  TempDir dir;
  Bridge b;

  struct Case {
    std::string path;
    int status;
    std::string content;
    long long total;  // in every progress event
  };
  const Case cases[] = {
      {"/missing", 404, "no such page", 12},
      {"/sized", 200, big, static_cast<long long>(big.size())},
      {"/chunked", 200, big, -1},
      {"/empty", 200, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string target = dir.str() + "/new/folders" + c.path + ".bin";
    writeText(target, "old content that must go, longer than some of the new ones");
    if (c.path == "/empty") std::filesystem::remove(target);  // created even when nothing arrives
    const std::string event = "dl" + c.path;
    Json r = b.call("Download", {s.url(c.path), target, {{"user-agent", "Tolvex/1.1"}}, event, options()});
    EXPECT_EQ(r["flag"], true) << r.dump();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["body"], "Success");
    EXPECT_TRUE(r["headers"].is_object());
    EXPECT_EQ(readText(target), c.content);
    auto events = b.eventsNamed(event);
    if (c.content.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_FALSE(events.empty());
    long long last = 0;
    for (const auto& e : events) {
      EXPECT_GT(e[0].get<long long>(), last);
      last = e[0].get<long long>();
      EXPECT_EQ(e[1], c.total);
    }
    EXPECT_EQ(last, static_cast<long long>(c.content.size()));
  }

  // A target that cannot be created fails after the answer came, with the system's reason.
  writeText(dir.path / "file", "x");
  expectFailure(b.call("Download", {s.url("/sized"), dir.str() + "/file/below-a-file", Json::object(), "", options()}),
                dir.str() + "/file: ");
}

TEST_F(HttpOps, DownloadOverAnOpenGeoIpDatabaseLeavesItsReaderIntact) {
  auto database = [](int asn) {
    MmdbWriter w(4, "GeoLite2-ASN");
    w.insert("1.128.0.0", 11, {{"autonomous_system_number", asn}, {"autonomous_system_organization", "Telstra"}});
    return w.bytes();
  };
  // Written in place, the reader's mapping would see the new bytes (or a file cut short: SIGBUS).
  const std::string next = database(4242);
  Server s;
  s.http.Get("/asn.mmdb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(next, "application/octet-stream");
  });
  s.start();
  TempDir dir;
  const std::string path = dir.str() + "/asn.mmdb";
  writeText(path, database(1221));
  GeoIpTable table;
  ASSERT_EQ(table.open(path, "plugin"), FlagResult::ok());
  auto asnOf = [&] { return Json::parse(table.query(path, "1.128.0.1", "ASN").data)["AutonomousSystemNumber"]; };
  ASSERT_EQ(asnOf(), 1221);

  Bridge b;
  Json r = b.call("Download", {s.url("/asn.mmdb"), path, Json::object(), "", options()});
  EXPECT_EQ(r["flag"], true) << r.dump();
  EXPECT_EQ(readText(path), next);
  EXPECT_EQ(asnOf(), 1221);  // the open reader still sees the file it opened
  ASSERT_EQ(table.close(path, "plugin"), FlagResult::ok());
  ASSERT_EQ(table.open(path, "plugin"), FlagResult::ok());
  EXPECT_EQ(asnOf(), 4242);
}

TEST_F(HttpOps, UploadSendsOneFilePartBuiltBeforeSending) {
  Server s;
  httplib::MultipartFormDataMap files;
  std::string contentType;
  std::vector<Json> eventsAtArrival;
  Bridge b;
  s.http.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    files = req.files;
    contentType = req.get_header_value("Content-Type");
    eventsAtArrival = b.eventsNamed("up-progress");
    res.set_content("stored", "text/plain");
  });
  s.start();
  TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
  writeText(dir.path / "upload me.bin", content);

  Json r = b.call("Upload", {s.url("/up"), dir.str() + "/upload me.bin", {{"content-type", "text/plain"}},
                             "up-progress", options({{"FileField", "attachment"}})});
  EXPECT_EQ(r["flag"], true) << r.dump();
  EXPECT_EQ(r["body"], "stored");
  ASSERT_EQ(files.size(), 1u);
  const auto& part = files.begin()->second;
  EXPECT_EQ(part.name, "attachment");
  EXPECT_EQ(part.filename, dir.str() + "/upload me.bin");  // the whole path, folders included
  EXPECT_EQ(part.content_type, "application/octet-stream");
  EXPECT_EQ(part.content, content);
  // The given content type is replaced by the form's.
  EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=")) << contentType;
  // Progress ran from the first chunk to the file size before the server saw anything.
  auto all = b.eventsNamed("up-progress");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), Json({content.size(), content.size()}));
  EXPECT_EQ(eventsAtArrival, all);

  // A missing file fails before any network activity.
  const int before = s.requests.load();
  expectFailure(b.call("Upload", {s.url("/up"), dir.str() + "/absent.bin", Json::object(), "p2", options()}),
                "absent.bin");
  EXPECT_EQ(s.requests.load(), before);
  EXPECT_TRUE(b.eventsNamed("p2").empty());

  // So does a folder, named in the failure, instead of an exception out of the operation.
  std::filesystem::create_directory(dir.path / "a folder");
  expectFailure(b.call("Upload", {s.url("/up"), dir.str() + "/a folder", Json::object(), "p3", options()}),
                dir.str() + "/a folder: not a regular file");
  EXPECT_EQ(s.requests.load(), before);
}

TEST_F(HttpOps, ProxiesCarryTheRequests) {
  Server direct;
  direct.http.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.start();
  TinyProxy http(TinyProxy::Http), socks(TinyProxy::Socks5);
  Bridge b;
  auto body = [&](const std::string& url, const std::string& proxy) {
    Json r = b.call("Requests", {"GET", url, Json::object(), "", options({{"Proxy", proxy}})});
    return r["flag"] == true ? r["body"].get<std::string>() : "failed: " + r["body"].get<std::string>();
  };
  const std::string named = "http://tolvex-test.invalid:8080/x";

  EXPECT_EQ(body(named, http.url()), "via http proxy");
  ASSERT_EQ(http.heard().size(), 1u);
  EXPECT_TRUE(http.heard()[0].starts_with("GET http://tolvex-test.invalid:8080/x HTTP/1.1\r\n")) << http.heard()[0];

  // socks5:// hands the name to the proxy: nothing is looked up on this machine.
  EXPECT_EQ(body(named, socks.url()), "via socks5 proxy");
  EXPECT_EQ(socks.heard(), std::vector<std::string>{"tolvex-test.invalid:8080"});

  // A proxy text that is not a URL is ignored; with no proxy variables the request goes direct.
  EXPECT_EQ(body(direct.url("/x"), "127.0.0.1:" + std::to_string(http.port)), "direct");
  EXPECT_EQ(http.heard().size(), 1u);

  // Without a usable Proxy the environment's variables and exclusion list decide.
  ::setenv("http_proxy", http.url().c_str(), 1);
  EXPECT_EQ(body(named, ""), "via http proxy");
  EXPECT_EQ(body(named, "not-a-url:1"), "via http proxy");
  ::setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(body(direct.url("/x"), ""), "direct");
  // A given proxy carries every request, the excluded ones too.
  EXPECT_EQ(body(direct.url("/x"), socks.url()), "via socks5 proxy");
  EXPECT_TRUE(socks.heard().back().ends_with("127.0.0.1:" + std::to_string(direct.port))) << socks.heard().back();
}

TEST_F(HttpOps, SecretsStayOutOfTheTrace) {
  TinyProxy proxy(TinyProxy::Http);
  Bridge b;
  ::testing::internal::CaptureStderr();
  auto call = b.start("Requests", {"POST", "http://bob:hunter2@tolvex-test.invalid/stall",
                                   {{"authorization", "Bearer s3cret"}, {"Proxy-Authorization", "Basic cHIweHk="}},
                                   "payload", options({{"Proxy", proxy.url("carol:pr0xy@")}, {"CancelId", "c-secret"}})});
  for (int i = 0; i < 200 && proxy.heard().empty(); ++i) std::this_thread::sleep_for(10ms);
  b.sendEvent("c-secret");
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  Json r = call.get();
  std::string err = ::testing::internal::GetCapturedStderr();
  expectFailure(r, "cancelled");
  for (const char* secret : {"hunter2", "s3cret", "pr0xy", "cHIweHk="}) EXPECT_EQ(err.find(secret), std::string::npos) << err;
  EXPECT_NE(err.find("Requests: POST http://bob:***@tolvex-test.invalid/stall map[Authorization:*** "
                     "Proxy-Authorization:***] payload {http://carol:***@127.0.0.1:" +
                     std::to_string(proxy.port) + " false 15 c-secret }\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Requests Canceled: POST http://bob:***@tolvex-test.invalid/stall\n"), std::string::npos) << err;
  // The secrets themselves did travel: to the proxy, as credentials.
  ASSERT_FALSE(proxy.heard().empty());
  EXPECT_NE(proxy.heard()[0].find("Proxy-Authorization: Basic "), std::string::npos);
}

TEST_F(HttpOps, InsecureSkipsTheCertificateCheck) {
  // A self-signed certificate for 127.0.0.1 (valid for a hundred years).
  static const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATagAwIBAgIUIXsiAkqIjsJHuWL2vK6ftbuTGAcwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTA2NTcwNVoYDzIxMjYxMTIx
MDY1NzA1WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASgoFCPY9b/1wq5Hv0DO/BozzFpSDrn2PQ1gGVzTS+qAXjh95uYmLIc
mAti71QZyG5Hay74TMTjCcZrygK50kRzo2QwYjAdBgNVHQ4EFgQUXyWTj+d1A+a8
96dJdKMgscbFcgUwHwYDVR0jBBgwFoAUXyWTj+d1A+a896dJdKMgscbFcgUwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0cAMEQC
IFiZoik9OAJAWOpwZkZGN27n1PCDHlNTZK+l1YZm7OL0AiA5gvlAMUW5M16ayRXD
X2Athm+GN2rFqrKjz0sqv1h6tA==
-----END CERTIFICATE-----
)";
  static const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1+W5U+1P5O3sB0c/
VkYAfiE9yAux7sqEc+hoV0otfi2hRANCAASgoFCPY9b/1wq5Hv0DO/BozzFpSDrn
2PQ1gGVzTS+qAXjh95uYmLIcmAti71QZyG5Hay74TMTjCcZrygK50kRz
-----END PRIVATE KEY-----
)";
  TempDir dir;
  writeText(dir.path / "cert.pem", kCert);
  writeText(dir.path / "key.pem", kKey);
  httplib::SSLServer tls((dir.path / "cert.pem").c_str(), (dir.path / "key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret page", "text/plain"); });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  Bridge b;

  expectFailure(b.call("Requests", {"GET", url, Json::object(), "", options()}), "certificate");
  Json r = b.call("Requests", {"GET", url, Json::object(), "", options({{"Insecure", true}})});
  EXPECT_EQ(r["flag"], true) << r.dump();
  EXPECT_EQ(r["body"], "secret page");

  tls.stop();
  serving.join();
}
