// Background output to the desktop window: runs bench/exec_lines.js inside the real interface
// in the real WebKit view (a child writes COUNT lines, each forwarded as an event) and prints
// the figures. Needs a display (Xvfb will do). The host is not in dev mode, as for users.
//   exec_lines_bench path/to/exec_lines.js [count]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/assets.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "host.h"
#include "operations.h"
#include "platform/window.h"
#include "page_runner.h"

using namespace tolvex;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: exec_lines_bench exec_lines.js [count]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream script;
  script << "const COUNT = " << (argc > 2 ? std::atol(argv[2]) : 1000000) << ";\n" << in.rdbuf();

  // The interface writes its settings and lists when it starts: into a throw-away folder, not
  // into the current directory.
  char folder[] = "/tmp/tolvex-bench-XXXXXX";
  if (!::mkdtemp(folder)) {
    std::perror("exec_lines_bench: mkdtemp");
    return 1;
  }
  EnvResult rec;
  rec.appName = "Tolvex";
  rec.os = targetOs();
  rec.arch = targetArch();
  rec.basePath = folder;
  Environment::get().init(rec);
  Paths::init(folder, folder);

  Host host;
  registerOperations(host);
  if (!platform::initWindowSystem(true)) {
    std::cerr << "exec_lines_bench: no display\n";
    return 1;
  }
  platform::WindowOptions options;
  options.title = "Tolvex output benchmark";
  options.programName = "Tolvex";
  auto window = platform::createWindow(
      options, [](const std::string& path) { return serveEmbeddedAsset(kEmbeddedFiles, path); }, host.channel(), {});
  host.setWindow(window.get());

  const int status = bench::runInInterface(*window, "exec_lines_bench", script.str(), [](const Json& r) {
    std::printf("background output, desktop (WebKitGTK): %lld of %lld lines in %.2f s, %lld lines/s, %lld lost, "
                "%lld out of order; the child wrote them in %.2f s\n",
                r["received"].get<long long>(), r["count"].get<long long>(), r["seconds"].get<double>(),
                r["linesPerSecond"].get<long long>(), r["lost"].get<long long>(),
                r["outOfOrder"].get<long long>(), r["childSeconds"].get<double>());
    return 0;
  });
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::fflush(stdout);
  std::_Exit(status);
}
