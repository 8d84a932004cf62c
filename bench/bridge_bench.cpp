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

using namespace tolvex;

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
  host.setWindow(window.get());

  int status = 1;
  int attempts = 0;
  // The page may still be navigating when asked: retry until the interface has its bridge.
  std::function<void()> measure;
  std::function<void()> waitForInterface = [&] {
    window->runPageFunction("return !!window.tolvexBridge;", [&](std::string ok) {
      if (ok != "true") {
        if (++attempts > 100) {
          std::cerr << "bridge_bench: the interface did not come up: " << ok << "\n";
          gtk_main_quit();
          return;
        }
        g_timeout_add(100, +[](gpointer f) {
          (*static_cast<std::function<void()>*>(f))();
          return G_SOURCE_REMOVE;
        }, &waitForInterface);
        return;
      }
      measure();
    });
  };
  measure = [&] {
    window->runPageFunction(script.str(), [&](std::string result) {
      Json r = Json::parse(result, nullptr, false);
      if (r.is_discarded()) {
        std::cerr << "bridge_bench: " << result << "\n";
      } else {
        std::printf("desktop bridge (WebKitGTK): median round trip %.3f ms (mean %.3f ms, p99 batch %.3f ms), "
                    "%d calls/s with %d in flight\n",
                    r["medianMs"].get<double>(), r["meanMs"].get<double>(), r["p99Ms"].get<double>(),
                    r["callsPerSecond"].get<int>(), r["inFlight"].get<int>());
        status = 0;
      }
      gtk_main_quit();
    });
  };
  platform::postToUi(waitForInterface);
  platform::runLoop();
  std::fflush(stdout);
  std::_Exit(status);
}
