#pragma once
// FlagResult: what most host operations answer. `data` is the payload, "Success" when there is
// none, or the error text when `flag` is false.
#include <string>

#include "json.h"

namespace tolvex {

struct FlagResult {
  bool flag = false;
  std::string data;

  static FlagResult ok(std::string data = "Success") { return {true, std::move(data)}; }
  static FlagResult fail(std::string error) { return {false, std::move(error)}; }
  Json toJson() const { return Json{{"flag", flag}, {"data", data}}; }
  bool operator==(const FlagResult&) const = default;
};

}  // namespace tolvex
