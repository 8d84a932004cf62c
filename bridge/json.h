#pragma once
#include <nlohmann/json.hpp>

namespace tolvex {
using Json = nlohmann::json;
}
