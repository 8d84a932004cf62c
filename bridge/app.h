#pragma once
// App: the table of host operations the interface may call, by exact name.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvex {

// Thrown inside a handler to reject the call with `what()` as the error text. It never crosses
// the bridge: the dispatcher turns it (and any other exception) into a failed reply.
class OperationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RunOn {
  Worker,    // the worker pool; several at once
  UiThread,  // the window system's thread (window, tray, clipboard)
};

using Handler = std::function<Json(const Json& args)>;

struct Operation {
  std::string name;
  Handler handler;
  RunOn runOn = RunOn::Worker;
};

struct CallOutcome {
  bool ok = false;
  Json value;
  std::string error;
};

class App {
 public:
  void add(std::string name, Handler handler, RunOn runOn = RunOn::Worker);
  const Operation* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Runs the handler, turning every exception into a failed outcome.
  static CallOutcome invoke(const Operation& op, const Json& args);

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

// Argument readers for handlers: a missing or mistyped argument rejects the call clearly.
std::string argString(const Json& args, size_t index);
bool argBool(const Json& args, size_t index);
long long argInt(const Json& args, size_t index);

}  // namespace tolvex
