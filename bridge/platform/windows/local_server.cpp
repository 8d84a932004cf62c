// The local servers on Windows: not carried yet. The shared one (services/local_server.cpp)
// finds connections through /proc and takes TLS from OpenSSL, neither of which this build has;
// StartServer says so rather than pretend to listen.
#include "services/local_server.h"

namespace tolvex {

struct LocalServers::Server {};

LocalServers::LocalServers(Host& host, std::chrono::milliseconds answerLimit) : host_(host), answerLimit_(answerLimit) {}
LocalServers::~LocalServers() = default;

FlagResult LocalServers::start(const std::string&, const std::string&, const std::string&, const std::string&) {
  return FlagResult::fail("local servers are not available in this Windows build");
}

FlagResult LocalServers::stop(const std::string&) { return FlagResult::fail("server not found"); }

std::string LocalServers::list() { return ""; }

LocalServers& processLocalServers(Host& host) {
  static LocalServers servers(host);
  return servers;
}

void registerLocalServerOperations(Host& host, LocalServers& servers) {
  App& app = host.app();
  app.add("StartServer", [&servers](const Json& args) {
    return servers.start(argString(args, 0), argString(args, 1), "", "").toJson();
  });
  app.add("StopServer", [&servers](const Json& args) { return servers.stop(argString(args, 0)).toJson(); });
  app.add("ListServer", [&servers](const Json&) { return FlagResult::ok(servers.list()).toJson(); });
}

}  // namespace tolvex
