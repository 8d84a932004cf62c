/*
 * Feeds JSON text to the channel between the interface and the host, and checks what comes back
 * through reply functions, event sinks and listeners. A call names an operation registered on the
 * app; it runs on the worker pool, or is queued for the window thread when registered that way,
 * and its reply repeats the call's id with a value or an error text. Events travel both ways and
 * get no reply. Replies may arrive on another thread, so the tests collect them in a locked list
 * and wait with a time limit.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "channel.h"

using namespace tolvex;

namespace {

// Collects replies from whichever thread sends them.
struct Replies {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> got;
  Channel::ReplyFn fn() {
    // The function holds a pointer to this object, so the object must outlive any call that may
    // still reply through it.
    return [this](std::string text) {
      std::lock_guard l(m);
      got.push_back(Json::parse(text));
      cv.notify_all();
    };
  }
  // Gives up after 10 seconds and returns a copy of whatever has come by then, possibly fewer than
  // n, so callers check the size before they index.
  std::vector<Json> waitFor(size_t n) {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
    return got;
  }
};

struct Fixture {
  App app;
  WorkerPool pool;
  std::vector<Channel::Task> uiQueue;
  // Tasks for the window thread are only stored here, and a test decides when to run them. The
  // channel is declared last because it is built from the app and the pool and must be destroyed
  // before them.
  Channel channel{app, pool, [this](Channel::Task t) { uiQueue.push_back(std::move(t)); }};
};

}  // namespace

TEST(Channel, CallsAndTheirReplies) {
  Fixture f;
  f.app.add("Echo", [](const Json& args) { return args; });
  f.app.add("Fails", [](const Json&) -> Json { throw OperationError("404: key inactive"); });
  f.app.add("Crashes", [](const Json&) -> Json { throw std::runtime_error("boom"); });
  // Arguments are indexed from 0 in code but counted from 1 in messages, so index 0 shows up below
  // as "argument 1".
  f.app.add("NeedsText", [](const Json& args) { return Json(argString(args, 0)); });

  struct Case {
    std::string message;
    Json want;
  };
  const Case cases[] = {
      {R"({"t":"call","id":1,"op":"Echo","args":[1,"a"]})", {{"t", "ret"}, {"id", 1}, {"ok", true}, {"v", {1, "a"}}}},
      {R"({"t":"call","id":2,"op":"Fails","args":[]})",
       {{"t", "ret"}, {"id", 2}, {"ok", false}, {"err", "404: key inactive"}}},
      {R"({"t":"call","id":3,"op":"Crashes","args":[]})", {{"t", "ret"}, {"id", 3}, {"ok", false}, {"err", "Crashes: boom"}}},
      {R"({"t":"call","id":4,"op":"Nope","args":[]})",
       {{"t", "ret"}, {"id", 4}, {"ok", false}, {"err", "unknown operation: Nope"}}},
      {R"({"t":"call","id":5,"op":"NeedsText","args":[7]})",
       {{"t", "ret"}, {"id", 5}, {"ok", false}, {"err", "argument 1: expected text, got number"}}},
      {R"({"t":"call","id":6,"op":"NeedsText"})",
       {{"t", "ret"}, {"id", 6}, {"ok", false}, {"err", "missing argument 1 (text)"}}},
      {R"({"t":"call","id":7,"op":"Echo","args":{"a":1}})",
       {{"t", "ret"}, {"id", 7}, {"ok", false}, {"err", "call arguments must be a list"}}},
  };
  for (const auto& c : cases) {
    Replies r;
    // True means the message was taken as a call and a reply will follow. It says nothing about
    // success: the failing operations and the unknown one return true here too.
    EXPECT_TRUE(f.channel.receive(c.message, r.fn()));
    auto got = r.waitFor(1);
    ASSERT_EQ(got.size(), 1u) << c.message;
    EXPECT_EQ(got[0], c.want) << c.message;
  }
}

TEST(Channel, AFrameMayCarrySeveralMessages) {
  Fixture f;
  f.app.add("Echo", [](const Json& args) { return args[0]; });
  std::vector<Json> heard;
  f.channel.on("hello", [&](const Json& data) { heard.push_back(data); });
  Replies r;
  // The stray 7 between the messages must be skipped without losing the call after it.
  f.channel.receiveFrame(R"([{"t":"call","id":1,"op":"Echo","args":["a"]},{"t":"ev","name":"hello","data":[]},)"
                         R"(7,{"t":"call","id":2,"op":"Echo","args":["b"]}])",
                         r.fn());
  auto got = r.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // The two calls run on pool threads and may finish in either order, so the values are compared
  // as a set.
  std::set<std::string> values{got[0]["v"].get<std::string>(), got[1]["v"].get<std::string>()};
  EXPECT_EQ(values, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(heard.size(), 1u);
}

TEST(Channel, MalformedMessagesGetNoReplyAndNoCrash) {
  Fixture f;
  // A bare list such as [1,2] is refused here because a single message must be an object; lists
  // belong to receiveFrame. The call without an id gets no reply either, as there is nothing to
  // address one to.
  for (const char* text : {"not json", "[1,2]", R"({"t":"call","op":"X"})", R"({"t":"what"})", R"({"t":5})",
                           R"({"t":["ev"],"id":1})", R"({"t":"ev","name":7,"data":[]})"}) {
    bool replied = false;
    EXPECT_FALSE(f.channel.receive(text, [&](std::string) { replied = true; })) << text;
    EXPECT_FALSE(replied) << text;
  }
}

TEST(Channel, DeeplyNestedMessagesAreDroppedOnEveryTransport) {
  Fixture f;
  f.app.add("Echo", [](const Json& args) { return args; });
  int heard = 0;
  f.channel.on("deep", [&](const Json&) { ++heard; });
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto call = [&](int id, int depth) {
    return R"({"t":"call","id":)" + std::to_string(id) + R"(,"op":"Echo","args":)" + nested(depth) + "}";
  };

  // 200,000 levels: far beyond any real message, and once enough to bring the host down.
  bool replied = false;
  EXPECT_FALSE(f.channel.receive(call(1, 200000), [&](std::string) { replied = true; }));
  EXPECT_FALSE(f.channel.receive(R"({"t":"ev","name":"deep","data":)" + nested(200000) + "}", nullptr));
  f.channel.receiveFrame("[" + call(2, 200000) + "]", [&](std::string) { replied = true; });
  // Brackets inside strings do not count.
  EXPECT_TRUE(nestingWithin(R"({"s":"[[[[[[[[\"[[[["})", 2));

  // The deepest message the limit lets through is handled as usual.
  Replies r;
  // The message object is itself one level, so a list nested kMaxNesting - 1 deep brings the whole
  // message to exactly kMaxNesting.
  EXPECT_TRUE(f.channel.receive(call(3, Channel::kMaxNesting - 1), r.fn()));
  auto got = r.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 3);
  EXPECT_EQ(got[0]["v"].dump(), nested(Channel::kMaxNesting - 1));
  EXPECT_FALSE(replied);
  EXPECT_EQ(heard, 0);
}

TEST(Channel, ManyCallsRunAtOnce) {
  Fixture f;
  // Each call waits until all of them have started: this only finishes when they run in parallel.
  constexpr int kCalls = 8;
  std::atomic<int> started{0};
  f.app.add("Rendezvous", [&](const Json& args) {
    ++started;
    // Without this deadline a pool that ran calls one after another would block here for good;
    // with it, the test fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < kCalls && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return args[0];
  });
  Replies r;
  for (int i = 0; i < kCalls; ++i)
    f.channel.receive(Json{{"t", "call"}, {"id", i}, {"op", "Rendezvous"}, {"args", {i}}}.dump(), r.fn());
  auto got = r.waitFor(kCalls);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCalls));
  std::set<int> ids;
  for (auto& g : got) {
    EXPECT_TRUE(g["ok"].get<bool>());
    // Each call passes its own id as its argument, so equal id and value prove that no reply was
    // mixed up with another call's.
    EXPECT_EQ(g["id"], g["v"]);
    ids.insert(g["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(started.load(), kCalls);
}

TEST(Channel, WindowOperationsRunOnTheWindowThread) {
  Fixture f;
  f.app.add("Show", [](const Json&) { return Json("shown"); }, RunOn::UiThread);
  Replies r;
  f.channel.receive(R"({"t":"call","id":9,"op":"Show","args":[]})", r.fn());
  ASSERT_EQ(f.uiQueue.size(), 1u);
  // Reading the list without its lock is fine here: the one task that could write to it is still
  // waiting in the queue.
  EXPECT_TRUE(r.got.empty());
  f.uiQueue[0]();
  EXPECT_EQ(r.waitFor(1)[0]["v"], "shown");
}

TEST(Channel, EventsBothWays) {
  Fixture f;
  std::vector<std::string> sinkA, sinkB;
  int a = f.channel.addEventSink([&](const std::string& m) { sinkA.push_back(m); });
  f.channel.addEventSink([&](const std::string& m) { sinkB.push_back(m); });
  // The data of an event is its argument list. Here it has one argument that is itself a list,
  // hence the double nesting.
  f.channel.emit("launchArgs", Json::array({Json::array({"tolvex://import"})}));
  f.channel.removeEventSink(a);
  f.channel.emit("onBeforeExitApp");
  ASSERT_EQ(sinkA.size(), 1u);
  EXPECT_EQ(Json::parse(sinkA[0]), (Json{{"t", "ev"}, {"name", "launchArgs"}, {"data", {{"tolvex://import"}}}}));
  ASSERT_EQ(sinkB.size(), 2u);
  EXPECT_EQ(Json::parse(sinkB[1]), (Json{{"t", "ev"}, {"name", "onBeforeExitApp"}, {"data", Json::array()}}));

  std::vector<Json> heard;
  int id = f.channel.on("cancel-1", [&](const Json& data) { heard.push_back(data); });
  // False does not mean the event was lost, since the listener below does hear it. It says that no
  // call was accepted, so no reply will come.
  EXPECT_FALSE(f.channel.receive(R"({"t":"ev","name":"cancel-1","data":[true]})", nullptr));
  EXPECT_FALSE(f.channel.receive(R"({"t":"ev","name":"other","data":[]})", nullptr));
  f.channel.off(id);
  f.channel.receive(R"({"t":"ev","name":"cancel-1","data":[]})", nullptr);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], Json::array({true}));
}

TEST(Channel, ARunOfEventsIsOneMessageHoldingOneEventPerValue) {
  Fixture f;
  std::vector<std::string> sink;
  f.channel.addEventSink([&](const std::string& m) { sink.push_back(m); });
  const std::string name = "ID_\"out\"\\";  // escaped in the hand-written part too
  f.channel.emitEach(name, {"first", "", "quote \" back\\slash \t tab \x01", "bad \xff byte", "Процесс"});
  f.channel.emitEach(name, {"alone"});
  // An empty run sends nothing at all, which is why two messages are expected from three runs.
  f.channel.emitEach(name, {});
  ASSERT_EQ(sink.size(), 2u);
  // Builds the text a single event would have, so the run is checked to hold the same events as if
  // each value had been sent alone.
  auto ev = [&](const std::string& value) {
    return Json::parse(Channel::eventText(name, Json::array({value})));
  };
  EXPECT_EQ(Json::parse(sink[0]), Json::array({ev("first"), ev(""), ev("quote \" back\\slash \t tab \x01"),
                                               ev("bad \xff byte"), ev("Процесс")}));
  // The byte 0xFF cannot occur in UTF-8; it arrives as U+FFFD, the replacement character, whose
  // encoding is EF BF BD.
  EXPECT_EQ(Json::parse(sink[0])[3]["data"][0], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(Json::parse(sink[1]), ev("alone"));
}

TEST(Channel, InvalidUtf8FromAHandlerStillReplies) {
  Fixture f;
  f.app.add("Bytes", [](const Json&) { return Json(std::string("ok\xff")); });
  Replies r;
  f.channel.receive(R"({"t":"call","id":1,"op":"Bytes","args":[]})", r.fn());
  // The returned text ends in a byte that is not valid UTF-8, yet the caller must still get a
  // parseable reply, or it would wait for ever.
  EXPECT_TRUE(r.waitFor(1)[0]["ok"].get<bool>());
}
