// The bridge protocol: one message text (or a frame of several) from a transport into the
// channel, with operations that echo, read a text argument and fail, and an event listener.
#include <cstdint>
#include <string_view>

#include "channel.h"
#include "fuzz_check.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static App app = [] {
    App a;
    // Run on the "window thread", which here is the caller: every reply is in before we return.
    a.add("Echo", [](const Json& args) { return args; }, RunOn::UiThread);
    a.add("Text", [](const Json& args) { return Json(argString(args, 0)); }, RunOn::UiThread);
    a.add("Fails", [](const Json&) -> Json { throw OperationError("refused"); }, RunOn::UiThread);
    return a;
  }();
  static WorkerPool pool(1);
  static Channel channel(app, pool, [](Channel::Task task) { task(); });
  static int listener = channel.on("ev", [](const Json& payload) { (void)payload.dump(); });
  (void)listener;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int replies = 0;
  auto reply = [&replies](std::string replyText) {
    ++replies;
    const Json parsed = Json::parse(replyText, nullptr, false);
    FUZZ_CHECK(parsed.is_object() && parsed["t"] == "ret" && parsed["id"].is_number_integer());
  };
  const bool willReply = channel.receive(text, reply);
  FUZZ_CHECK(replies == (willReply ? 1 : 0));
  channel.receiveFrame(text, reply);
  return 0;
}
