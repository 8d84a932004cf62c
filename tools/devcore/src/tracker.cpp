/*
 * Keeps the list of live proxied connections with their byte counts and renders both as JSON. A
 * connection enters the list through open, has its traffic added to the shared record it got back,
 * and leaves through finish. One mutex guards the list, while the counters are atomic so that
 * counting bytes takes no lock. Closing only runs a connection's callback; it does not itself
 * shorten the list.
 */
#include "tracker.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace devcore {

// Each thread has its own generator, so concurrent calls need no lock.
std::string new_uuid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng();
  std::uint64_t lo = rng();
  // Replaces the top digit of the third group: abcd becomes 4bcd.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

std::shared_ptr<Tracker::Connection> Tracker::open(ConnectionMetadata metadata, std::vector<std::string> chains,
                                                   std::string rule, std::function<void()> close) {
  auto c = std::make_shared<Connection>();
  c->id = new_uuid();
  c->metadata = std::move(metadata);
  c->chains = std::move(chains);
  c->rule = std::move(rule);
  c->start = Clock::now();
  c->close = std::move(close);
  // Locked only once the record is filled in, so a snapshot cannot see it half built.
  std::lock_guard lock(mutex_);
  connections_.push_back(c);
  return c;
}

void Tracker::finish(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  // Compares pointers, so finishing a connection twice does nothing the second time.
  std::erase(connections_, connection);
}

void Tracker::add_upload(Connection& c, std::uint64_t n) {
  c.upload += n;
  upload_total_ += n;
}

void Tracker::add_download(Connection& c, std::uint64_t n) {
  c.download += n;
  download_total_ += n;
}

std::size_t Tracker::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

nlohmann::json Tracker::snapshot(std::uint64_t memory) const {
  // Plain (sorted) objects: the controller marshals Go maps.
  nlohmann::json list = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
      const auto& m = c->metadata;
      nlohmann::json md = {
          {"destinationIP", m.destination_ip},
          {"destinationPort", std::to_string(m.destination_port)},
          {"dnsMode", "normal"},
          {"host", m.host},
          {"network", m.network},
          {"processPath", m.process_path},
          {"sourceIP", m.source_ip},
          {"sourcePort", std::to_string(m.source_port)},
          {"type", m.type},
      };
      list.push_back({
          {"chains", c->chains},
          {"download", c->download.load()},
          {"id", c->id},
          {"metadata", md},
          {"rule", c->rule},
          {"rulePayload", ""},
          {"start", rfc3339_nano(c->start)},
          {"upload", c->upload.load()},
      });
    }
  }
  // Read after the lock is released, so the totals may already include bytes that the listed
  // connections do not show.
  return {
      {"connections", list},
      {"downloadTotal", download_total_.load()},
      {"memory", memory},
      {"uploadTotal", upload_total_.load()},
  };
}

// Callbacks are copied under the lock and run after it is released: one that called finish would
// otherwise deadlock on the mutex. The predicate does run under the lock, so it must not call back
// into the tracker.
void Tracker::close_if(const std::function<bool(const Connection&)>& pick) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
      if (pick(*c) && c->close) closers.push_back(c->close);
    }
  }
  for (auto& close : closers) close();
}

void Tracker::close_one(const std::string& id) {
  close_if([&](const Connection& c) { return c.id == id; });
}

void Tracker::close_all() {
  close_if([](const Connection&) { return true; });
}

void Tracker::close_through(const std::string& tag) {
  // Any hop counts: the chain {"a", "select"} is closed by either tag.
  close_if([&](const Connection& c) { return std::find(c.chains.begin(), c.chains.end(), tag) != c.chains.end(); });
}

}  // namespace devcore
