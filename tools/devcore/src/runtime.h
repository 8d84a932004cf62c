// The running box: listeners, controller and signals. Kept free of Asio
// types so that main.cpp stays a light translation unit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "config.h"
#include "logging.h"

namespace devcore {

struct Instance {
  Config config;
  std::shared_ptr<BoxLogger> logger;
  Clock::time_point created;  // `box.New`: "sing-box started" counts from here
};

// Reads, decodes and checks the configuration again (SIGHUP); the error text
// is what "reload service: " is followed by.
using Loader = std::function<std::variant<Instance, std::string>()>;

// Writes a std-logger line ("FATAL[0000] ...").
using StdLog = std::function<void(Level, const std::string&)>;

// Starts the instance and runs until SIGINT or SIGTERM. Returns the exit
// code: 0 after a signal, 1 when the start failed (after its FATAL line).
int run_service(Instance instance, const Loader& reload, const StdLog& std_log);

// Process facts the controller and the start lines report.
std::uint64_t memory_in_use();
// The interface of the default route and its index, if there is one.
std::optional<std::pair<std::string, unsigned>> default_interface();
// Go's wording for an errno value ("address already in use").
std::string errno_text(int error);

}  // namespace devcore
