#pragma once
// Small local HTTP servers whose requests the interface answers: StartServer, StopServer,
// ListServer. Each request goes to the interface as an event named by the server's id; the
// interface answers with an event named by the request's id.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host.h"
#include "services/flag_result.h"

namespace tolvex {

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
