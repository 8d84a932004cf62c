// Every proxied connection with its route and byte counters, as the
// controller's /connections and /traffic report them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging.h"

namespace devcore {

struct ConnectionMetadata {
  std::string network = "tcp";
  std::string type;  // "mixed/mixed-in"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string destination_ip;  // set when the destination is an address
  std::string host;            // set when the destination is a domain name
  std::uint16_t destination_port = 0;
  std::string process_path;
};

class Tracker {
 public:
  struct Connection {
    std::string id;
    ConnectionMetadata metadata;
    std::vector<std::string> chains;  // leaf first
    std::string rule;                 // "port=53 => route(dns-out)" or "final"
    Clock::time_point start;
    std::atomic<std::uint64_t> upload{0};
    std::atomic<std::uint64_t> download{0};
    std::function<void()> close;  // ends the connection; runs at most once
  };

  std::shared_ptr<Connection> open(ConnectionMetadata metadata, std::vector<std::string> chains, std::string rule,
                                   std::function<void()> close);
  // Drops a finished connection from the list; its bytes stay in the totals.
  void finish(const std::shared_ptr<Connection>& connection);

  void add_upload(Connection& c, std::uint64_t n);
  void add_download(Connection& c, std::uint64_t n);

  std::uint64_t upload_total() const { return upload_total_; }
  std::uint64_t download_total() const { return download_total_; }

  // The /connections document; `memory` is the figure the caller measured.
  nlohmann::json snapshot(std::uint64_t memory) const;
  std::size_t size() const;

  void close_one(const std::string& id);
  void close_all();
  // Closes the connections whose chain passes through `tag`.
  void close_through(const std::string& tag);

 private:
  void close_if(const std::function<bool(const Connection&)>& pick);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

std::string new_uuid();

}  // namespace devcore
