#include "api/service_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/service_http.h"
#include "devservice_fixture.h"
#include "host.h"
#include "test_util.h"

namespace tolvex {
namespace {

// Only hexadecimal digits and hyphens, so encoding leaves it unchanged in a URL.
const std::string kUser = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f4a5b6c";

// The service's data, keyed by user id. The record itself has no uuid, yet the expected answers
// carry one equal to the key.
Json userState() {
  Json state = Json::object();
  state["users"][kUser] = Json::parse(
      R"({"fp":"chrome","pbk":"PUBKEY","sni":"sni.example","server_ip":"203.0.113.7","invite_code":"INV42"})");
  return state;
}

// A ServiceApi whose fallback host is `fallback`; the refresh hook counts events and may move
// the base, as the interface does when it answers "updateApiDomain".
struct Harness {
  // The timeout can be shortened so that a stalled answer need not hold up the test for the
  // default five seconds.
  explicit Harness(std::string fallback, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
      : fallback_(std::move(fallback)),
        api({[this] { return Json{{"apiHostFallback", fallback_}}; },
             [this] {
               ++refreshes;
               // Empty unless a test sets it, and calling an empty std::function throws.
               if (onRefresh) onRefresh();
             },
             [this](const std::string& m) {
               std::lock_guard lock(mutex);
               infos.push_back(m);
             },
             std::chrono::milliseconds(1000), timeout}) {}
  std::string fallback_;
  std::atomic<int> refreshes{0};
  std::function<void()> onRefresh;
  std::mutex mutex;
  std::vector<std::string> infos;
  // Declared last, so the fields its hooks use are built before it and destroyed after it.
  ServiceApi api;
};

TEST(ServiceApi, TheBaseIsTheOverrideOrTheFallback) {
  Harness h("https://fallback.example");
  EXPECT_EQ(h.api.GetAPIDomain(), "https://fallback.example/v2");
  h.api.UpdateAPIDomainFromJS("https://api2.example");
  EXPECT_EQ(h.api.GetAPIDomain(), "https://api2.example/v2");
  // An empty override is not a base of its own: it clears the earlier one and the fallback applies
  // again.
  h.api.UpdateAPIDomainFromJS("");
  EXPECT_EQ(h.api.GetAPIDomain(), "https://fallback.example/v2");
  h.api.TriggerConfigUpdate();
  EXPECT_EQ(h.refreshes, 1);
}

TEST(ServiceApi, PathSegmentEncoding) {
  struct Case {
    // Dots are escaped although they are legal in a URL, because a bare ".." segment could be
    // resolved as the parent folder. Escaping works on bytes: "ü" is two bytes in UTF-8 and
    // becomes %C3%BC.
    std::string in, out;
  } cases[] = {
      {kUser, kUser},
      {"a/b", "a%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"..", "%2E%2E"},
      {"a.b", "a%2Eb"},
      {"50%", "50%25"},
      {"a b\n", "a%20b%0A"},
      {"ü", "%C3%BC"},
      {"A-z_0~", "A-z_0~"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodePathSegment(c.in), c.out) << c.in;
}

TEST(ServiceHttp, StatusTextOfAStatusLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 404 Gone Fishing", "404 Gone Fishing"},  // the server's own phrase stays
      {"HTTP/2 404", "404 Not Found"},                     // HTTP/2 sends none
      {"HTTP/1.1 503 ", "503 Service Unavailable"},
      {"HTTP/2 200", "200 OK"},
      {"HTTP/2 599", "599"},  // no standard phrase
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(statusTextOf(line), text) << line;
}

// A body cut short after the headers is a failed exchange that still says what the answer was.
TEST(ServiceHttp, ABodyCutShortKeepsTheStatus) {
  // Promises 100 bytes but sends 9 before the end, so the transfer fails after the status line and
  // headers were read.
  RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  ServiceGet get;
  get.url = server.url("/x");
  ServiceAnswer answer = serviceGet(get);
  EXPECT_FALSE(answer.answered);
  EXPECT_FALSE(answer.error.empty());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.statusText, "200 OK");
}

TEST(ServiceApi, UserConfigAnswers) {
  DevService service(userState());
  // Without a running service each case below would fail for the wrong reason.
  ASSERT_GT(service.port(), 0);
  const Json full = Json::parse(R"({"fp":"chrome","pbk":"PUBKEY","sni":"sni.example","server_ip":"203.0.113.7","uuid":")" +
                                kUser + "\"}");
  // What the caller gets in place of an error for some failures: the same keys as a full answer,
  // all empty but the uuid.
  const Json placeholder = Json::parse(R"({"fp":"","pbk":"","sni":"","server_ip":"","uuid":")" + kUser + "\"}");
  const std::string u = kUser;
  struct Case {
    std::string name;
    std::string answers;  // JSON list queued for the config endpoint
    Json value;
    std::optional<std::string> error;
    int refreshes;
    // Requests that reach the service for one call: 2 means that the first answer led to a refresh
    // and a retry.
    size_t requests;
  };
  // Only a 500, or a 200 whose body can't be decoded, is retried here. 400 and 429 give the
  // placeholder at once, while 404 and 502 come back as errors. After a retry even a 404 gives the
  // placeholder, so the error for an inactive key comes from a first answer only.
  const Case cases[] = {
      {"200 with every field", "[]", full, std::nullopt, 0, 1},
      {"200, unknown keys ignored, missing keys empty",
       R"([{"status":200,"json":{"uuid":")" + u + R"(","sni":"s","extra":1}}])",
       Json::parse(R"({"fp":"","pbk":"","sni":"s","server_ip":"","uuid":")" + u + R"("})"), std::nullopt, 0, 1},
      {"400: placeholder", R"([{"status":400}])", placeholder, std::nullopt, 0, 1},
      {"404: key inactive", R"([{"status":404}])", Json(), "404: key inactive", 0, 1},
      {"429: placeholder", R"([{"status":429}])", placeholder, std::nullopt, 0, 1},
      {"502: server error, no retry", R"([{"status":502}])", Json(), "502: server error", 0, 1},
      {"500, then the retry answers", R"([{"status":500}])", full, std::nullopt, 1, 2},
      {"500, then a 404 retry: still the placeholder", R"([{"status":500},{"status":404}])", placeholder,
       std::nullopt, 1, 2},
      {"bad JSON counts as 500", R"([{"status":200,"body":"{not json"}])", full, std::nullopt, 1, 2},
      {"a field of another type fails the decoding", R"([{"status":200,"json":{"uuid":5}},{"status":429}])",
       placeholder, std::nullopt, 1, 2},
  };
  for (const auto& c : cases) {
    // Queued answers are used up first, then the service answers from its state. With a single
    // queued 500 the retry therefore gets the full config.
    service.answers(Json{{"config", Json::parse(c.answers)}});
    // The list of targets grows over all cases, so each case counts from where it began.
    size_t before = service.targets().size();
    // A new harness per case starts with no refreshes, no log lines and no override.
    Harness h(service.url());
    ApiOutcome out = h.api.GetUserConfig(kUser);
    EXPECT_EQ(out.error, c.error) << c.name;
    if (!c.error) EXPECT_EQ(out.value, c.value) << c.name;
    EXPECT_EQ(h.refreshes, c.refreshes) << c.name;
    EXPECT_EQ(service.targets().size() - before, c.requests) << c.name;
    if (c.error == std::optional<std::string>("404: key inactive")) EXPECT_EQ(h.infos, std::vector<std::string>{"Key is inactive"});
  }
}

TEST(ServiceApi, AStalledAnswerIsATimeoutThatRefreshesTheBase) {
  DevService service(userState());
  // The answer is delayed by 1500 ms, well past this 400 ms limit.
  Harness h(service.url(), std::chrono::milliseconds(400));
  service.answers(Json::parse(R"({"config":[{"delayMs":1500}]})"));
  // Before the retry, the interface hands over another base: the retry goes there.
  DevService second(userState());
  h.onRefresh = [&] { h.api.UpdateAPIDomainFromJS(second.url()); };
  ApiOutcome out = h.api.GetUserConfig(kUser);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.value["server_ip"], "203.0.113.7");
  EXPECT_EQ(h.refreshes, 1);
  // Exactly one request reached the second service: the retry, sent to the base that the hook had
  // just set.
  EXPECT_EQ(second.targets(), std::vector<std::string>{"/v2/user/" + kUser + "/config"});
}

TEST(ServiceApi, ARefusedConnectionIsATimeoutToo) {
  DevService service(userState());
  Harness h("http://127.0.0.1:1");  // nothing listens there
  // A single attempt, without the retry of GetUserConfig, so the error of the attempt itself can
  // be seen.
  std::pair<std::optional<ConfigResponse>, ConfigError> r = h.api.requestUserConfig("http://127.0.0.1:1/v2", kUser);
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second.text(), "408: request timeout");
  // The retry inside GetUserConfig picks up the new base and finds a live service, which turns the
  // refused connection into a success.
  h.onRefresh = [&] { h.api.UpdateAPIDomainFromJS(service.url()); };
  ApiOutcome out = h.api.GetUserConfig(kUser);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.value["uuid"], kUser);
  EXPECT_EQ(out.value["sni"], "sni.example");
}

TEST(ServiceApi, AUserIdStaysOnePathSegment) {
  // Ids that would change the URL if pasted in as they are: split the path, start a query or
  // fragment, or climb out of the user folder. "%2e%2e" checks that a percent sign is itself
  // escaped, so the service decodes back to the same id and not to "..".
  const std::vector<std::string> ids = {"a/b", "x?y=1", "frag#ment", "..", "../../app/windows/x64", "%2e%2e", "a b"};
  Json state = Json::object();
  for (const auto& id : ids) state["users"][id] = Json::parse(R"({"server_ip":"198.51.100.1","invite_code":"C"})");
  DevService service(state);
  Harness h(service.url());
  for (const auto& id : ids) {
    size_t before = service.targets().size();
    ApiOutcome config = h.api.GetUserConfig(id);
    ASSERT_FALSE(config.error) << id;
    // The service found exactly this user: the id arrived whole, as one segment.
    EXPECT_EQ(config.value["server_ip"], "198.51.100.1") << id;
    EXPECT_EQ(config.value["uuid"], id) << id;
    auto targets = service.targets();
    // One request only, so the id was found at the first try and no retry hid a failure.
    ASSERT_EQ(targets.size(), before + 1) << id;
    // For "a/b" the target is /v2/user/a%2Fb/config.
    EXPECT_EQ(targets.back(), "/v2/user/" + encodePathSegment(id) + "/config") << id;
    ApiOutcome invite = h.api.GetInviteCode(id);
    ASSERT_FALSE(invite.error) << id;
    EXPECT_EQ(invite.value["uuid"], id) << id;
  }
}

TEST(ServiceApi, InviteCodes) {
  DevService service(userState());
  {
    Harness h(service.url());
    ApiOutcome out = h.api.GetInviteCode(kUser);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.value, Json::parse(R"({"invite_code":"INV42","uuid":")" + kUser + "\"}"));
  }
  {
    Harness h(service.url());
    service.answers(Json::parse(R"({"invite":[{"status":403}]})"));
    EXPECT_EQ(h.api.GetInviteCode(kUser).error, "API returned status: 403");
    // An HTTP status such as 403 is a final answer for invite codes, with no refresh.
    EXPECT_EQ(h.refreshes, 0);
  }
  {
    Harness h(service.url());
    service.answers(Json::parse(R"({"invite":[{"status":200,"body":"<html>"}]})"));
    // A body that isn't JSON is an error here even with status 200; there is no placeholder as for
    // the user config.
    EXPECT_TRUE(h.api.GetInviteCode(kUser).error);
  }
  {
    // A timeout: one refresh and one retry.
    Harness h(service.url(), std::chrono::milliseconds(400));
    // One stalled answer is queued, so the retry is answered from the service's state.
    service.answers(Json::parse(R"({"invite":[{"delayMs":1500}]})"));
    size_t before = service.targets().size();
    ApiOutcome out = h.api.GetInviteCode(kUser);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.value["invite_code"], "INV42");
    EXPECT_EQ(h.refreshes, 1);
    EXPECT_EQ(service.targets().size() - before, 2u);
  }
  {
    // Refused twice: the second failure comes back unchanged, without the user id in it.
    Harness h("http://127.0.0.1:1");
    ApiOutcome out = h.api.GetInviteCode(kUser);
    ASSERT_TRUE(out.error);
    // The hook leaves the base alone, so both attempts meet the closed port. The text is the
    // connection's own, where the user config reports "408: request timeout" for the same failure.
    EXPECT_EQ(*out.error, "connection refused");
    EXPECT_EQ(h.refreshes, 1);
  }
}

TEST(ServiceApi, TheServiceLogShortensUserIds) {
  DevService service(userState());
  Harness h(service.url());
  h.api.GetUserConfig(kUser);
  // The service writes its line once the answer is out: give it a moment.
  std::string log;
  // Polls every 10 ms for up to 2 s and stops as soon as the line is there.
  for (int i = 0; i < 200 && log.find("-> 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = service.output();
  }
  // The first eight characters of the id remain, enough to tell users apart in a log.
  EXPECT_NE(log.find("GET /v2/user/3f1c2a9e.../config -> 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(kUser), std::string::npos) << log;
}

}  // namespace

// A second registration (a test, a restart in one process) gets its own API base and reaches its
// own host, never the first one's.
TEST(ServiceApi, EachRegistrationHasItsOwnState) {
  Host first, second;
  registerApiOperations(first);
  registerApiOperations(second);
  // The operation must already be registered on the given host, because the result of find is
  // dereferenced.
  auto call = [](Host& host, const char* name, Json args = Json::array()) {
    CallOutcome r = App::invoke(*host.app().find(name), args);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  };
  call(first, "UpdateAPIDomainFromJS", Json::array({"https://first.example"}));
  EXPECT_EQ(call(first, "GetAPIDomain"), "https://first.example/v2");
  // The second host's own base depends on its settings, so the test only requires that it isn't
  // the first one's.
  EXPECT_NE(call(second, "GetAPIDomain"), "https://first.example/v2");

  std::atomic<int> firstEvents{0}, secondEvents{0};
  first.channel().addEventSink([&](const std::string&) { ++firstEvents; });
  second.channel().addEventSink([&](const std::string&) { ++secondEvents; });
  call(second, "TriggerConfigUpdate");
  EXPECT_EQ(firstEvents.load(), 0);
  // Exactly one event, and on the host whose operation was called: the hook is bound to its own
  // registration.
  EXPECT_EQ(secondEvents.load(), 1);
}

}  // namespace tolvex
