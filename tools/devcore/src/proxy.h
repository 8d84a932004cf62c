// The local proxy inbounds: mixed (HTTP and SOCKS5 on one port), socks and
// http. Every connection is routed by the Router and then dialled directly:
// the development core speaks no VLESS/REALITY.
#pragma once

#include <utility>  // g++ 12 needs it before Asio

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config.h"
#include "logging.h"
#include "router.h"
#include "tracker.h"

namespace devcore {

struct ProxyServices {
  std::shared_ptr<Router> router;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<BoxLogger> logger;
};

class InboundListener {
 public:
  InboundListener(boost::asio::io_context& io, Inbound inbound, ProxyServices services);
  ~InboundListener();

  // Binds and starts accepting. On failure returns Go's error text
  // ("listen tcp 127.0.0.1:2080: bind: address already in use").
  std::optional<std::string> start();
  void close();
  // "127.0.0.1:2080", once started.
  std::string address() const;

  struct State;  // shared with the coroutines that serve connections

 private:
  std::shared_ptr<State> state_;
};

// "host:port", with brackets around IPv6 addresses.
std::string join_host_port(const std::string& host, unsigned port);

}  // namespace devcore
