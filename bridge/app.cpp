/*
 * Stores handlers by name, runs them with exceptions turned into outcomes, and reads their
 * arguments. A caller gets an operation from find and passes it to invoke; the argument readers
 * throw OperationError, which invoke reports as the error text.
 */
#include "app.h"

namespace tolvex {

void App::add(std::string name, Handler handler, RunOn runOn) {
  Operation op{name, std::move(handler), runOn};
  // A second add under the same name replaces the earlier handler.
  ops_.insert_or_assign(std::move(name), std::move(op));
}

const Operation* App::find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> App::names() const {
  std::vector<std::string> out;
  for (const auto& [name, op] : ops_) out.push_back(name);
  return out;
}

CallOutcome App::invoke(const Operation& op, const Json& args) {
  try {
    return {true, op.handler(args), {}};
  } catch (const OperationError& e) {
    // Caught before std::exception, its base, so the handler's own text goes out without the
    // operation name in front.
    return {false, nullptr, e.what()};
  } catch (const std::exception& e) {
    return {false, nullptr, op.name + ": " + e.what()};
  } catch (...) {
    return {false, nullptr, op.name + ": unknown failure"};
  }
}

namespace {
const Json& argAt(const Json& args, size_t index, const char* want) {
  // The index counts from 0 and the error text from 1: index 1 in a one-element list reports
  // "missing argument 2".
  if (!args.is_array() || index >= args.size())
    throw OperationError("missing argument " + std::to_string(index + 1) + " (" + want + ")");
  return args[index];
}
[[noreturn]] void wrongType(size_t index, const char* want, const Json& got) {
  throw OperationError("argument " + std::to_string(index + 1) + ": expected " + want + ", got " +
                       got.type_name());
}
}  // namespace

std::string argString(const Json& args, size_t index) {
  const Json& v = argAt(args, index, "text");
  if (!v.is_string()) wrongType(index, "text", v);
  return v.get<std::string>();
}

bool argBool(const Json& args, size_t index) {
  const Json& v = argAt(args, index, "boolean");
  if (!v.is_boolean()) wrongType(index, "boolean", v);
  return v.get<bool>();
}

long long argInt(const Json& args, size_t index) {
  const Json& v = argAt(args, index, "integer");
  if (v.is_number_integer()) return v.get<long long>();
  // A float passes only when it is whole: 3.0 gives 3, while 2.5 is rejected.
  if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    return static_cast<long long>(v.get<double>());
  wrongType(index, "integer", v);
}

}  // namespace tolvex
