/*
 * Turns message text into handler calls and listener calls, and turns outcomes and host events
 * back into text. Incoming text passes the nesting check, is parsed once and goes to handle, which
 * runs event listeners on the receiving thread and sends calls on to the pool or the UI thread.
 * Outgoing events are written once as text and given to each registered sink. Listeners and sinks
 * have a mutex each, and both are called with that mutex released.
 */
#include "channel.h"
#include "shell/trace.h"


namespace tolvex {

Channel::Channel(const App& app, WorkerPool& pool, UiPoster postToUi)
    : app_(app), pool_(pool), postToUi_(std::move(postToUi)) {}

std::string Channel::replyText(long long id, const CallOutcome& outcome) {
  Json msg = {{"t", "ret"}, {"id", id}, {"ok", outcome.ok}};
  if (outcome.ok)
    msg["v"] = outcome.value;
  else
    msg["err"] = outcome.error;
  // Invalid UTF-8 from a handler must not turn into an exception here.
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Channel::eventText(const std::string& name, const Json& data) {
  // A list becomes the argument list as it is; another value is wrapped, so 5 is sent as [5].
  Json msg = {{"t", "ev"}, {"name", name}, {"data", data.is_array() ? data : Json::array({data})}};
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Counts open brackets in one pass without recursion. With maxDepth 2, "[[1]]" passes and "[[["
// fails at the third bracket. Whether brackets match is left to the parser.
bool nestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that an escaped quote does not end the string and expose
      // brackets in the text to the count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

bool tooDeep(std::string_view text) {
  if (nestingWithin(text, Channel::kMaxNesting)) return false;
  traceLine("bridge: dropped a message nested deeper than " + std::to_string(Channel::kMaxNesting) + " levels");
  return true;
}

}  // namespace

bool Channel::receive(std::string_view text, ReplyFn reply) {
  if (tooDeep(text)) return false;
  // With exceptions switched off, bad JSON comes back as a discarded value, which handle drops.
  return handle(Json::parse(text, nullptr, false), std::move(reply));
}

void Channel::receiveFrame(std::string_view text, const ReplyFn& reply) {
  // The limit applies to the whole frame, so the list around the messages uses up one of the
  // levels.
  if (tooDeep(text)) return;
  Json frame = Json::parse(text, nullptr, false);
  if (!frame.is_array()) {
    handle(std::move(frame), reply);
    return;
  }
  // Calls are started in list order, but their replies may come in another order, since pool jobs
  // run side by side.
  for (auto& msg : frame) handle(std::move(msg), reply);
}

bool Channel::handle(Json msg, ReplyFn reply) {
  if (msg.is_discarded() || !msg.is_object()) {
    traceLine("bridge: dropped a message that is not a JSON object");
    return false;
  }
  // json::value throws when the key holds another type: read texts only as texts.
  auto text = [&msg](const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = text("t");
  if (type == "ev") {
    const std::string name = text("name");
    // Moved, not copied: copying a deeply nested value recurses once per level.
    Json data = msg.contains("data") ? std::move(msg["data"]) : Json::array();
    std::vector<EventListener> targets;
    {
      std::lock_guard lock(listenersMutex_);
      auto [from, to] = listeners_.equal_range(name);
      // Copied so that the listeners run without the mutex and may themselves call on or off. A
      // listener removed after this copy can still get this event.
      for (auto it = from; it != to; ++it) targets.push_back(it->second.second);
    }
    for (auto& listener : targets) listener(data);
    return false;
  }
  if (type != "call") {
    traceLine(std::string("bridge: dropped a message of unknown type \"") + type + "\"");
    return false;
  }
  // Indexing a missing key adds a null, which then fails the type check like any other wrong
  // value.
  const Json& idValue = msg["id"];
  if (!idValue.is_number_integer()) {
    traceLine("bridge: dropped a call without a numeric id");
    return false;
  }
  // From here on the id is known, so a malformed call gets an error reply instead of being
  // dropped.
  long long id = idValue.get<long long>();
  const Json& opValue = msg["op"];
  if (!opValue.is_string()) {
    reply(replyText(id, {false, nullptr, "call without an operation name"}));
    return true;
  }
  Json args = msg.contains("args") ? std::move(msg["args"]) : Json::array();
  if (!args.is_array()) {
    reply(replyText(id, {false, nullptr, "call arguments must be a list"}));
    return true;
  }
  dispatchCall(id, opValue.get<std::string>(), std::move(args), std::move(reply));
  return true;
}

void Channel::dispatchCall(long long id, const std::string& opName, Json args, ReplyFn reply) {
  const Operation* op = app_.find(opName);
  if (!op) {
    reply(replyText(id, {false, nullptr, "unknown operation: " + opName}));
    return;
  }
  // The job owns the arguments and the reply function, since it runs after this call has returned.
  // It keeps only a pointer to the operation, which relies on that entry staying in the App's map.
  auto job = [op, id, args = std::move(args), reply = std::move(reply)] {
    reply(replyText(id, App::invoke(*op, args)));
  };
  if (op->runOn == RunOn::UiThread)
    postToUi_(std::move(job));
  else
    pool_.post(std::move(job));
}

int Channel::addEventSink(EventSink sink) {
  std::lock_guard lock(sinksMutex_);
  sinks_.emplace(nextSink_, std::make_shared<const EventSink>(std::move(sink)));
  return nextSink_++;
}

void Channel::removeEventSink(int id) {
  std::lock_guard lock(sinksMutex_);
  // A delivery that has already copied its targets holds the sink alive and may still call it
  // after this.
  sinks_.erase(id);
}

void Channel::emit(const std::string& name, Json data) { deliver(eventText(name, data)); }

void Channel::emitEach(const std::string& name, std::vector<std::string> values) {
  if (values.empty()) return;
  if (values.size() == 1) {
    emit(name, Json::array({std::move(values[0])}));
    return;
  }
  // Written by hand: the name's part once, then each value's escaped text, instead of one
  // JSON object built and dumped per value.
  const std::string head = R"({"t":"ev","name":)" + Json(name).dump(-1, ' ', false, Json::error_handler_t::replace) +
                           R"(,"data":[)";
  // Most lines are printable ASCII with nothing to escape: those are copied as they are.
  auto plain = [](const std::string& v) {
    for (unsigned char c : v)
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
    return true;
  };
  // Two bytes for the outer brackets; the 6 per value covers the comma, two quotes and the closing
  // "]}". Escaping can make a value longer, in which case the string simply grows.
  size_t size = 2;
  for (const auto& value : values) size += head.size() + value.size() + 6;
  std::string text;
  text.reserve(size);
  text += '[';
  for (auto& value : values) {
    // Only the opening bracket is there before the first event, so a comma goes before each later
    // one.
    if (text.size() > 1) text += ',';
    text += head;
    if (plain(value)) {
      text += '"';
      text += value;
      text += '"';
    } else {
      text += Json(std::move(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    text += "]}";
  }
  text += ']';
  deliver(text);
}

void Channel::deliver(const std::string& text) {
  std::vector<std::shared_ptr<const EventSink>> targets;
  {
    std::lock_guard lock(sinksMutex_);
    for (auto& [id, sink] : sinks_) targets.push_back(sink);
  }
  // The sinks run without the mutex, so one of them may add or remove sinks during a delivery.
  for (auto& sink : targets) (*sink)(text);
}

int Channel::on(const std::string& name, EventListener listener) {
  std::lock_guard lock(listenersMutex_);
  int id = nextListener_++;
  listeners_.emplace(name, std::make_pair(id, std::move(listener)));
  return id;
}

void Channel::off(int id) {
  std::lock_guard lock(listenersMutex_);
  // The map is keyed by name, so finding an id means walking all entries; an unknown id changes
  // nothing.
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
    if (it->second.first == id) {
      listeners_.erase(it);
      return;
    }
}

size_t Channel::listenerCount(const std::string& name) {
  std::lock_guard lock(listenersMutex_);
  return listeners_.count(name);
}

}  // namespace tolvex
