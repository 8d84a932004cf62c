#pragma once
// Runs a benchmark script inside the real interface in a real window: waits until the page has
// its bridge (it may still be navigating), runs the script once, hands over its JSON result (or
// the failure) and ends the window system's loop. Used by the desktop benchmarks.
#include <gtk/gtk.h>

#include <functional>
#include <iostream>
#include <string>

#include "host.h"
#include "platform/window.h"

namespace tolvex::bench {

// `report` gets the script's parsed result and returns the program's exit status.
inline int runInInterface(platform::Window& window, const std::string& name, const std::string& script,
                          std::function<int(const Json&)> report) {
  int status = 1;
  int attempts = 0;
  std::function<void()> waitForInterface = [&] {
    window.runPageFunction("return !!window.tolvexBridge;", [&](std::string ok) {
      if (ok == "true") {
        window.runPageFunction(script, [&](std::string result) {
          Json r = Json::parse(result, nullptr, false);
          if (r.is_discarded()) std::cerr << name << ": " << result << "\n";
          else if (r.is_object() && r.contains("error")) std::cerr << name << ": " << r["error"].get<std::string>() << "\n";
          else status = report(r);
          gtk_main_quit();
        });
        return;
      }
      if (++attempts > 100) {
        std::cerr << name << ": the interface did not come up: " << ok << "\n";
        gtk_main_quit();
        return;
      }
      g_timeout_add(100, +[](gpointer f) {
        (*static_cast<std::function<void()>*>(f))();
        return G_SOURCE_REMOVE;
      }, &waitForInterface);
    });
  };
  platform::postToUi(waitForInterface);
  platform::runLoop();
  return status;
}

}  // namespace tolvex::bench
