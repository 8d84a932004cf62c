// HTTP and WebSocket transport for the controller. The only translation
// unit that includes Beast.
#pragma once

#include <utility>  // g++ 12 needs it before Asio

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "controller.h"
#include "tracker.h"

namespace devcore {

class ApiServer {
 public:
  ApiServer(boost::asio::io_context& io, std::shared_ptr<Controller> controller, std::shared_ptr<Tracker> tracker,
            std::shared_ptr<BoxLogger> logger);
  ~ApiServer();

  // Binds `host:port` and starts serving; on failure Go's error text
  // ("listen tcp 127.0.0.1:9090: bind: address already in use").
  std::optional<std::string> listen(const std::string& address);
  std::string address() const;
  // Stops accepting and ends every open connection and stream.
  void close();

  struct State;  // shared with the coroutines that serve connections

 private:
  std::shared_ptr<State> state_;
};

}  // namespace devcore
