#pragma once
// The message protocol between the interface and the host, independent of the transport.
//   call:  {"t":"call","id":N,"op":"GetEnv","args":[...]}
//   reply: {"t":"ret","id":N,"ok":true,"v":...} or {"t":"ret","id":N,"ok":false,"err":"text"}
//   event: {"t":"ev","name":"...","data":[...]}  (both ways)
// A frame may carry a list of messages, handled in order. From the host such lists may nest: a
// run of events is one list, and a transport sends what queued up meanwhile as a list of those.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "worker_pool.h"

namespace tolvex {

class Channel {
 public:
  // Arrays and objects inside one message: a message nested deeper is dropped unparsed, since
  // copying, printing or freeing such a value recurses once per level.
  static constexpr int kMaxNesting = 512;

  using Task = std::function<void()>;
  using UiPoster = std::function<void(Task)>;
  using ReplyFn = std::function<void(std::string)>;
  using EventSink = std::function<void(const std::string& message)>;
  using EventListener = std::function<void(const Json& data)>;

  Channel(const App& app, WorkerPool& pool, UiPoster postToUi);

  // Handles one message from a transport (every transport: the nesting limit is checked here).
  // A call's reply text goes to `reply`, from whichever thread finished it. Returns false when no
  // reply will come (events, dropped messages).
  bool receive(std::string_view text, ReplyFn reply);
  // The same for a frame that may hold a list of messages (serve mode batches under load).
  void receiveFrame(std::string_view text, const ReplyFn& reply);

  // Host-to-interface events go to every sink (the window, serve-mode sockets). Sinks must not
  // block: they queue and deliver on their own thread.
  int addEventSink(EventSink sink);
  void removeEventSink(int id);
  void emit(const std::string& name, Json data = Json::array());
  // One event `name` per value, each with that value as its only argument, in order, handed to
  // the sinks as one message (a list of events): a burst of a child's output lines costs one
  // queue entry and one delivery instead of one per line.
  void emitEach(const std::string& name, std::vector<std::string> values);

  // Interface-to-host events.
  int on(const std::string& name, EventListener listener);
  void off(int id);
  // How many listeners wait on `name` (callers check that theirs are gone).
  size_t listenerCount(const std::string& name);

  static std::string replyText(long long id, const CallOutcome& outcome);
  static std::string eventText(const std::string& name, const Json& data);

 private:
  bool handle(Json msg, ReplyFn reply);
  void deliver(const std::string& text);
  void dispatchCall(long long id, const std::string& op, Json args, ReplyFn reply);

  const App& app_;
  WorkerPool& pool_;
  UiPoster postToUi_;

  std::mutex sinksMutex_;
  // Shared so that emit copies pointers, not functions, on its hot path.
  std::map<int, std::shared_ptr<const EventSink>> sinks_;
  int nextSink_ = 1;

  std::mutex listenersMutex_;
  std::multimap<std::string, std::pair<int, EventListener>> listeners_;
  int nextListener_ = 1;
};

// Whether no array or object in the JSON text lies deeper than `maxDepth` (strings are skipped).
bool nestingWithin(std::string_view text, int maxDepth);

}  // namespace tolvex
