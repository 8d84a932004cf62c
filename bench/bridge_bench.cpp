// Bridge benchmark for the desktop window: runs bench/bridge_round_trip.js inside the real
// interface in the real WebKit view and prints the figures. Needs a display (Xvfb will do).
//   bridge_bench path/to/bridge_round_trip.js
#include <gtk/gtk.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/assets.h"
#include "shell/env.h"
#include "host.h"
#include "platform/window.h"
#include "page_runner.h"

using namespace tolvex;

// Returns 2 without a script argument and 1 without a display. Otherwise the status comes from
// runInInterface: 0 once the figures are printed, 1 if the page never came up or the script gave
// an error or no valid JSON.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bridge_bench bridge_round_trip.js\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream script;
  script << in.rdbuf();

  EnvResult rec;
  rec.appName = "Tolvex";
  rec.os = targetOs();
  rec.arch = targetArch();
  Environment::get().init(rec);

  Host host;
  registerShellOperations(host);
  if (!platform::initWindowSystem(true)) {
    std::cerr << "bridge_bench: no display\n";
    return 1;
  }
  platform::WindowOptions options;
  options.title = "Tolvex bridge benchmark";
  options.programName = "Tolvex";
  auto window = platform::createWindow(
      options, [](const std::string& path) { return serveEmbeddedAsset(kEmbeddedFiles, path); }, host.channel(), {});
  // The window needs the host's channel to be created, so the host exists first and learns of its
  // window only here, before runInInterface starts the loop.
  host.setWindow(window.get());

  const int status = bench::runInInterface(*window, "bridge_bench", script.str(), [](const Json& r) {
    std::printf("desktop bridge (WebKitGTK): median round trip %.3f ms (mean %.3f ms, p99 batch %.3f ms), "
                "%d calls/s with %d in flight\n",
                r["medianMs"].get<double>(), r["meanMs"].get<double>(), r["p99Ms"].get<double>(),
                r["callsPerSecond"].get<int>(), r["inFlight"].get<int>());
    return 0;
  });
  // _Exit runs no destructors and need not flush stdio, so without this the figures could be lost
  // when stdout is a pipe.
  std::fflush(stdout);
  std::_Exit(status);
}
