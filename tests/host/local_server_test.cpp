/*
 * Runs real servers on loopback ports and plays both sides of them: the HTTP client and the
 * interface that answers. A client's request becomes an event on the host's channel, Requests
 * collects it, and answer() sends back an event named by the request id, which releases the
 * waiting client. Because a client call blocks until that answer or a time limit, tests that
 * answer run the client on its own thread and join it before reading its reply. Servers are
 * started, stopped and listed through the registered operations.
 */
#include "services/local_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <regex>
#include <thread>

#include "test_util.h"

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

// The address is zeroed, so bind asks for port 0 and the kernel picks a port, which getsockname
// then reads back. The socket is closed before returning so that the server under test can bind
// the same number.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A plain TCP connection to the loopback port, or -1.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// The requests a server hands to the interface, as the interface would see them.
struct Requests {
  // Guards the queue, which the event sink fills while the test thread waits on it.
  std::mutex m;
  std::condition_variable cv;
  std::deque<Json> got;
  Requests(Host& host, const std::string& serverId) {
    host.channel().addEventSink([this, serverId](const std::string& text) {
      Json ev = Json::parse(text);
      // Request events carry the server's id as their name; other events on the channel are
      // skipped.
      if (ev["name"] != serverId) return;
      std::lock_guard l(m);
      got.push_back(ev["data"]);
      cv.notify_all();
    });
  }
  // Returns everything gathered so far and empties the queue. After the time limit that may be
  // fewer than n, even none, so callers check the size before indexing.
  std::vector<Json> waitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m);
    cv.wait_for(l, limit, [&] { return got.size() >= n; });
    std::vector<Json> out(got.begin(), got.end());
    got.clear();
    return out;
  }
};

// The interface's answer: an event named by the request id.
void answer(Host& host, const std::string& requestId, const Json& data) {
  host.channel().receive(Channel::eventText(requestId, data), [](std::string) {});
}

struct Fixture {
  // Declared before the servers, which are built on it, so it is also destroyed after them.
  Host host;
  LocalServers servers;
  explicit Fixture(std::chrono::milliseconds limit = LocalServers::kAnswerLimit) : servers(host, limit) {
    registerLocalServerOperations(host, servers);
  }
  // Goes through the app's invoke, as a call by operation name with a JSON array of arguments. The
  // name must be registered, since the result of find is dereferenced unchecked. A failed call
  // marks the test as failed but still returns its value.
  Json call(const char* op, Json args) {
    CallOutcome out = App::invoke(*host.app().find(op), args);
    EXPECT_TRUE(out.ok) << op << ": " << out.error;
    return out.value;
  }
  Json listen(int port, const std::string& id, Json options = Json::object()) {
    return call("StartServer", {"127.0.0.1:" + std::to_string(port), id, options});
  }
};

Json flag(bool ok, const std::string& data) { return Json{{"flag", ok}, {"data", data}}; }

// What a client got, kept after its thread ends.
struct Reply {
  bool ok = false;
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string error;
  Reply() = default;
  // Left implicit so that a client call's result can be assigned straight to a Reply. On failure
  // there is no response to copy, so only the error text is filled and the status stays 0.
  Reply(const httplib::Result& r) : ok(static_cast<bool>(r)) {
    if (r) {
      status = r->status;
      body = r->body;
      headers = r->headers;
    } else {
      error = httplib::to_string(r.error());
    }
  }
  // A missing header and an empty one both give "". The library's header map ignores case in
  // names, so any spelling finds the value.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

}  // namespace

TEST(LocalServer, RequestReachesTheInterfaceAndItsAnswerTheClient) {
  Fixture f;
  const int port = freePort();
  Requests requests(f.host, "srv");
  ASSERT_EQ(f.listen(port, "srv"), flag(true, "Success"));

  Reply result;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers headers = {{"x-custom-THING", "a"}, {"X-Custom-Thing", "b"}};
    // The explicit length of 9 keeps the leading zero byte, which would otherwise end the string
    // at once: two control bytes plus the seven characters of " binary".
    result = c.Post("/path/a%20b?q=1&r=2", headers, std::string("\x00\x01 binary", 9), "application/octet-stream");
  });
  auto got = requests.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const Json& req = got[0];
  // The five parts are request id, method, target, headers and body, in that order.
  ASSERT_EQ(req.size(), 5u) << req;
  const std::string requestId = req[0];
  EXPECT_TRUE(std::regex_match(requestId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << requestId;
  EXPECT_EQ(req[1], "POST");
  EXPECT_EQ(req[2], "/path/a%20b?q=1&r=2");
  // Two spellings of one header name are merged under a single canonical name, with both values
  // kept in the order sent.
  EXPECT_EQ(req[3]["X-Custom-Thing"], Json::array({"a", "b"})) << req[3];
  EXPECT_EQ(req[3]["Content-Type"], Json::array({"application/octet-stream"}));
  // The HTTP library adds the peer address to a request's headers under this name; it was never
  // sent by the client and must not show up here.
  EXPECT_FALSE(req[3].contains("REMOTE_ADDR") || req[3].contains("Remote_addr")) << req[3];
  // The body travels as Base64, so the 9 raw bytes become these 12 characters.
  EXPECT_EQ(req[4], "AAEgYmluYXJ5");

  // An answer holds the status, the headers as JSON text, the body, and the options as JSON text.
  answer(f.host, requestId, {201, R"({"x-reply":"yes","content-type":"application/json"})", R"({"a":1})", "{}"});
  client.join();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, R"({"a":1})");
  EXPECT_EQ(result.header("Content-Type"), "application/json");
  bool canonical = false;
  // The names are compared one by one because a lookup ignores case and could not tell "X-Reply"
  // from "x-reply".
  for (const auto& [name, value] : result.headers) canonical |= name == "X-Reply" && value == "yes";
  EXPECT_TRUE(canonical);
}

TEST(LocalServer, AnswerRules) {
  Fixture f;
  const int port = freePort();
  Requests requests(f.host, "srv");
  ASSERT_EQ(f.listen(port, "srv")["flag"], true);

  struct Case {
    const char* what;
    Json answer;
    int status;
    std::string body;
    std::string contentType;
  };
  // Fewer than four arguments leave the whole default answer in place, even a valid status of 201.
  // With four, each one of the wrong type is ignored by itself. In the bad Base64 case the space
  // after "not" is the first illegal byte, at index 3, and the client gets a 500.
  const Case cases[] = {
      {"no arguments", Json::array(), 200, "A sample http server", "text/plain; charset=utf-8"},
      {"three arguments", {201, "{}", "ignored"}, 200, "A sample http server", "text/plain; charset=utf-8"},
      {"text body", {404, R"({"Content-Type":"text/html"})", "<p>gone</p>", R"({"Mode":"Text"})"}, 404, "<p>gone</p>",
       "text/html"},
      {"binary body, key in any case", {200, "{}", "aGVsbG8AAQ==", R"({"MODE":"Binary"})"}, 200,
       std::string("hello\0\x01", 7), "application/octet-stream"},
      {"bad Base64", {200, "{}", "not base64!", R"({"mode":"Binary"})"}, 500, "illegal base64 data at input byte 3",
       "text/plain; charset=utf-8"},
      {"mistyped arguments keep the defaults", {"201", "not json", 5, "{"}, 200, "A sample http server",
       "text/plain; charset=utf-8"},
      {"empty body", {204, "{}", "", "{}"}, 204, "", ""},
  };
  httplib::Client c("127.0.0.1", port);
  for (const auto& tc : cases) {
    Reply result;
    // The call blocks until the answer below, so it needs its own thread; joining it before the
    // next case lets all cases share one client.
    std::thread client([&] { result = c.Get("/"); });
    auto got = requests.waitFor(1);
    ASSERT_EQ(got.size(), 1u) << tc.what;
    answer(f.host, got[0][0], tc.answer);
    client.join();
    ASSERT_TRUE(result.ok) << tc.what << ": " << result.error;
    EXPECT_EQ(result.status, tc.status) << tc.what;
    EXPECT_EQ(result.body, tc.body) << tc.what;
    EXPECT_EQ(result.header("Content-Type"), tc.contentType) << tc.what;
  }
}

// What the interface cannot make the server send, and methods it never hears of.
TEST(LocalServer, HeadersThatWouldBreakTheHeadAndUnroutedMethods) {
  Fixture f;
  const int port = freePort();
  Requests requests(f.host, "srv");
  ASSERT_EQ(f.listen(port, "srv")["flag"], true);
  httplib::Client c("127.0.0.1", port);

  Reply result;
  std::thread client([&] { result = c.Get("/"); });
  auto got = requests.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Inside the raw string \r\n is a JSON escape, so it turns into a real line break only when the
  // headers are parsed. Written out as is, it would start a second header line named Injected.
  answer(f.host, got[0][0],
         {200, R"({"X-Split":"a\r\nInjected: 1","Bad Name":"v","X-Fine":"kept","Content-Length":"99"})", "body", "{}"});
  client.join();
  ASSERT_TRUE(result.ok) << result.error;
  // The body arrives whole although the answer claimed a length of 99, so the claimed length does
  // not reach the client.
  EXPECT_EQ(result.body, "body");
  EXPECT_EQ(result.header("X-Fine"), "kept");
  for (const char* dropped : {"X-Split", "Injected", "Bad Name"}) EXPECT_EQ(result.header(dropped), "") << dropped;

  // HEAD reaches the interface and gets the head a GET would get.
  std::thread head([&] { result = c.Head("/h"); });
  got = requests.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][1], "HEAD");
  answer(f.host, got[0][0], {200, "{}", "abc", "{}"});
  head.join();
  ASSERT_TRUE(result.ok) << result.error;
  // The length describes the three bytes of "abc", although a HEAD response carries no body.
  EXPECT_EQ(result.header("Content-Length"), "3");
  EXPECT_EQ(result.body, "");

  // TRACE never reaches the interface.
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  // Written by hand on a raw socket to send exactly this method. "Connection: close" makes the
  // server end the connection, which is what ends the receive loop below.
  const std::string trace = "TRACE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, trace.data(), trace.size(), 0), static_cast<ssize_t>(trace.size()));
  std::string response;
  char buf[1024];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n"), std::string::npos) << response;
  // Absence can only be shown by waiting a little: nothing may arrive within 200 ms.
  EXPECT_TRUE(requests.waitFor(1, 200ms).empty());
}

TEST(LocalServer, FiftyRequestsWaitForTheInterfaceAtOnce) {
  Fixture f;
  const int port = freePort();
  Requests requests(f.host, "many");
  ASSERT_EQ(f.listen(port, "many")["flag"], true);

  constexpr int kClients = 50;
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      // Longer than the 20 s allowed for gathering all the requests, so that early clients don't
      // give up while the last ones come in.
      c.set_read_timeout(30s);
      auto r = c.Get("/item/" + std::to_string(i));
      // Each thread writes only its own element of a vector that is already full size, so no lock
      // is needed.
      bodies[i] = r ? r->body : "error: " + httplib::to_string(r.error());
    });
  // Every request is waiting before any is answered.
  auto got = requests.waitFor(kClients, 20s);
  // No request is answered before this point, so a server that handled fewer than 50 at once would
  // fall short here.
  ASSERT_EQ(got.size(), static_cast<size_t>(kClients));
  // Each answer echoes the target of its own request, which reveals any answer handed to the wrong
  // client.
  for (const Json& req : got) answer(f.host, req[0], {200, "{}", req[2], "{}"});
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(bodies[i], "/item/" + std::to_string(i));
}

TEST(LocalServer, UnansweredRequestTimesOut) {
  // A short limit keeps the test quick; it also appears in the error body as 0.3 s.
  Fixture f(300ms);
  const int port = freePort();
  Requests requests(f.host, "slow");
  ASSERT_EQ(f.listen(port, "slow")["flag"], true);
  httplib::Client c("127.0.0.1", port);
  Reply result = c.Get("/");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, 504);
  EXPECT_EQ(result.body, "no answer from the interface within 0.3 s");
  // A late answer finds nobody waiting and changes nothing.
  auto got = requests.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  answer(f.host, got[0][0], {200, "{}", "late", "{}"});
  // The second request has its own id, so the late answer is not taken for it and it times out as
  // well.
  EXPECT_EQ(Reply(c.Get("/")).status, 504);
}

// The answer listener runs outside the channel's lock, so an answer can arrive just as its
// request gives up: it is dropped then, not kept until the server stops.
TEST(LocalServer, AnAnswerAfterTheRequestGaveUpIsDropped) {
  AnswerBox box;
  box.expect("late");
  // With no time to wait, take gives up at once and also withdraws the id, which is why the
  // delivery that follows is refused.
  EXPECT_EQ(box.take("late", 0ms), std::nullopt);
  EXPECT_FALSE(box.deliver("late", Json::array({200})));
  EXPECT_EQ(box.held(), 0u);

  box.expect("prompt");
  EXPECT_TRUE(box.deliver("prompt", Json::array({201})));
  EXPECT_FALSE(box.deliver("prompt", Json::array({202})));  // the first answer counts
  EXPECT_EQ(box.take("prompt", 0ms), Json::array({201}));
  EXPECT_EQ(box.held(), 0u);

  box.expect("stopping");
  box.close();
  EXPECT_FALSE(box.deliver("stopping", Json::array({200})));
  // The long limit is deliberate: if closing did not end the wait, the test would hang for a
  // minute.
  EXPECT_EQ(box.take("stopping", 60s), std::nullopt);  // no wait once closed
  EXPECT_EQ(box.held(), 0u);
}

TEST(LocalServer, StartFailuresAndTheTable) {
  Fixture f;
  // a port held by someone else
  const int busyPort = freePort();
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(busyPort));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The holder must listen, not just be bound, to stand for another program's server on that port.
  ASSERT_EQ(listen(holder, 1), 0);
  EXPECT_EQ(f.listen(busyPort, "busy"),
            flag(false, "cannot listen on 127.0.0.1:" + std::to_string(busyPort) + ": Address already in use"));
  close(holder);

  EXPECT_EQ(f.call("StartServer", {"nonsense", "bad", Json::object()}),
            flag(false, "invalid listen address \"nonsense\": expected host:port"));
  EXPECT_EQ(f.call("StopServer", {"nobody"}), flag(false, "server not found"));

  // one port, two ids: the second fails and is not listed
  const int port = freePort();
  EXPECT_EQ(f.listen(port, "one")["flag"], true);
  // A failed start must leave the table as it was, so the list below still shows only "one".
  EXPECT_EQ(f.listen(port, "two")["flag"], false);
  EXPECT_EQ(f.call("ListServer", Json::array()), flag(true, "one"));

  // the same id again replaces the server; the earlier one stops listening
  const int other = freePort();
  EXPECT_EQ(f.listen(other, "one")["flag"], true);
  // The replaced server's port refuses connections as soon as the new start has returned.
  EXPECT_EQ(connectTo(port), -1);
  EXPECT_EQ(f.listen(freePort(), "three")["flag"], true);
  EXPECT_EQ(f.call("ListServer", Json::array()), flag(true, "one|three"));
  EXPECT_EQ(f.call("StopServer", {"one"}), flag(true, "Success"));
  EXPECT_EQ(f.call("ListServer", Json::array()), flag(true, "three"));
}

TEST(LocalServer, StopClosesTheListenerAndOpenConnectionsAtOnce) {
  Fixture f;
  const int port = freePort();
  Requests requests(f.host, "srv");
  ASSERT_EQ(f.listen(port, "srv")["flag"], true);

  // a request waiting for the interface, and one still being sent
  Reply waiting;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", port);
    waiting = c.Get("/");
  });
  ASSERT_EQ(requests.waitFor(1).size(), 1u);
  // A connection that had one request answered and is halfway through sending the next.
  int idle = connectTo(port);
  ASSERT_GE(idle, 0);
  const std::string first = "GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(idle, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  auto firstRequest = requests.waitFor(1);
  ASSERT_EQ(firstRequest.size(), 1u);
  answer(f.host, firstRequest[0][0], {200, "{}", "first", "{}"});
  std::string response;
  char buf[4096];
  // The connection stays open after the response, so reading until it ends would block; the body
  // text marks the end instead.
  while (response.find("first") == std::string::npos) {
    ssize_t got = recv(idle, buf, sizeof buf, 0);
    ASSERT_GT(got, 0);
    response.append(buf, static_cast<size_t>(got));
  }
  // The blank line that ends a request head is left out, so the server keeps waiting for more.
  const std::string partial = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(send(idle, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server is reading it now

  Json stopped;
  // Stopping runs on its own thread so that the test can time how soon the half-sent connection is
  // closed.
  std::thread stopper([&] { stopped = f.call("StopServer", {"srv"}); });
  // It ends well before the library's 5 s read limit would end it.
  pollfd p{idle, POLLIN, 0};
  // A closed connection counts as readable, so poll returns 1 once the server drops it and 0 if 2
  // s pass first.
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  char byte;
  const ssize_t n = recv(idle, &byte, 1, MSG_DONTWAIT);
  // Either an orderly end or a reset will do, but no data, since the unfinished request must not
  // get a response.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  close(idle);
  stopper.join();
  client.join();
  EXPECT_EQ(stopped, flag(true, "Success"));
  // The request still waiting for the interface may be cut off or told 503; both release its
  // client.
  EXPECT_TRUE(!waiting.ok || waiting.status == 503) << waiting.status;
  EXPECT_EQ(connectTo(port), -1);
  EXPECT_EQ(f.call("ListServer", Json::array()), flag(true, ""));
}

// Requests keep arriving while the server stops: none may reach a server half taken down.
TEST(LocalServer, StopsWhileRequestsKeepArriving) {
  // The outcome depends on timing, so ten rounds with fresh servers give the race more chances to
  // appear.
  for (int round = 0; round < 10; ++round) {
    Fixture f;
    const int port = freePort();
    ASSERT_EQ(f.listen(port, "busy")["flag"], true);
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&] {
        while (!done) {
          int fd = connectTo(port);
          if (fd < 0) continue;
          const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          // The server may already have closed the connection; without this flag the write could
          // raise SIGPIPE and end the whole test program.
          send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          close(fd);
        }
      });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.call("StopServer", {"busy"}), flag(true, "Success"));
    // Set only after the stop has returned, so that the clients keep up the load throughout it.
    done = true;
    for (auto& t : clients) t.join();
  }
}

namespace {

// A self-signed certificate and key for 127.0.0.1, written as PEM files.
void writeCertificate(const std::string& certFile, const std::string& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 3600 seconds, long enough for one run.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so signing has to come last.
  X509_sign(cert, key, EVP_sha256());
  FILE* c = fopen(certFile.c_str(), "w");
  PEM_write_X509(c, cert);
  fclose(c);
  FILE* k = fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

TEST(LocalServer, ServesTlsFromPemFiles) {
  TempDir dir;
  const std::string cert = (dir.path / "cert.pem").string(), key = (dir.path / "key.pem").string();
  writeCertificate(cert, key);
  Fixture f;
  const int port = freePort();
  Requests requests(f.host, "tls");
  ASSERT_EQ(f.listen(port, "tls", {{"cert", cert}, {"key", key}}), flag(true, "Success"));

  Reply result;
  std::thread client([&] {
    httplib::SSLClient c("127.0.0.1", port);
    // No authority vouches for a self-signed certificate, so a checking client would refuse the
    // connection.
    c.enable_server_certificate_verification(false);
    result = c.Get("/secure");
  });
  auto got = requests.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][2], "/secure");
  answer(f.host, got[0][0], {200, "{}", "over TLS", "{}"});
  client.join();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.body, "over TLS");

  // a missing key file: refused at once and not listed
  Json refused = f.listen(freePort(), "broken", {{"cert", cert}, {"key", (dir.path / "none.pem").string()}});
  EXPECT_EQ(refused["flag"], false);
  // The message names the certificate's path even though it is the key file that is missing.
  EXPECT_EQ(refused["data"].get<std::string>().rfind("cannot load the TLS certificate " + cert, 0), 0u) << refused;
  EXPECT_EQ(f.call("ListServer", Json::array()), flag(true, "tls"));
}
