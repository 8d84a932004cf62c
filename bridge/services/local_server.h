#pragma once
// Small local HTTP servers whose requests the interface answers: StartServer, StopServer,
// ListServer. Each request goes to the interface as an event named by the server's id; the
// interface answers with an event named by the request's id.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host.h"
#include "services/flag_result.h"

namespace tolvex {

// The interface's answers to the requests of one server that wait for them, by request id. An
// answer is kept only while its request waits: one that arrives as the request gives up, or
// after the server stopped, is dropped, so nothing is left behind until the server stops.
class AnswerBox {
 public:
  void expect(const std::string& requestId);
  // Keeps the answer for its waiting request; false, and dropped, when none waits.
  bool deliver(const std::string& requestId, Json answer);
  // Waits up to `limit` for the answer (or until close()); the request stops waiting either way.
  std::optional<Json> take(const std::string& requestId, std::chrono::milliseconds limit);
  // Wakes every waiting request; later answers are dropped.
  void close();
  bool closed() const;
  size_t held() const;  // answers kept and not yet taken

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<Json>> waiting_;
  bool closed_ = false;
};

class LocalServers {
 public:
  // A request the interface leaves unanswered this long gets a 504, so that a lost answer never
  // holds a connection and a thread for ever.
  static constexpr std::chrono::seconds kAnswerLimit{60};

  explicit LocalServers(Host& host, std::chrono::milliseconds answerLimit = kAnswerLimit);
  ~LocalServers();  // stops every server
  LocalServers(const LocalServers&) = delete;
  LocalServers& operator=(const LocalServers&) = delete;

  // `address` is "host:port" (":port" listens on every address). TLS when both `certFile` and
  // `keyFile` (PEM, resolved with GetPath) are given. A server already under `id` is stopped first.
  FlagResult start(const std::string& address, const std::string& id, const std::string& certFile,
                   const std::string& keyFile);
  FlagResult stop(const std::string& id);
  std::string list();  // the ids joined by "|"

  struct Server;

 private:
  Host& host_;
  const std::chrono::milliseconds answerLimit_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Server>> servers_;
};

// The process's servers.
LocalServers& processLocalServers(Host& host);

void registerLocalServerOperations(Host& host, LocalServers& servers);
inline void registerLocalServerOperations(Host& host) { registerLocalServerOperations(host, processLocalServers(host)); }

}  // namespace tolvex
