// Request paths and headers from local clients: the rolling-release middleware over a real folder
// (a file, a nested file and a symbolic link that leads out of it) and serve mode's token, host,
// origin and query rules. Nothing outside the folder is ever served.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "serve_mode.h"
#include "shell/rolling_release.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path folder;
  platform::AssetHandler handler;
};

const Tree& tree() {
  static const Tree t = [] {
    const fs::path root = fuzz::workFolder();
    const fs::path folder = root / "rolling-release";
    fs::create_directories(folder / "assets");
    std::ofstream(root / "secret.txt") << "outside";
    std::ofstream(folder / "index.html") << "rolling index";
    std::ofstream(folder / "assets" / "app.js") << "rolling script";
    fs::create_symlink(root / "secret.txt", folder / "leak.txt");
    fs::create_directory_symlink(root, folder / "up");
    auto builtIn = [](const std::string&) {
      AssetResponse r;
      r.status = 200;
      r.body = "built in";
      return r;
    };
    return Tree{folder, RollingRelease(builtIn, {[] { return true; }, [folder] { return folder.string(); }})};
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Tree& t = tree();

  const AssetResponse served = t.handler(text);
  const std::string_view body = served.bytes();
  FUZZ_CHECK(body == "built in" || body == "rolling index" || body == "rolling script");
  (void)rollingReleaseContentType(text);
  if (const auto file = rollingReleaseFile("/srv/rr", text)) {
    FUZZ_CHECK(file->rfind("/srv/rr/", 0) == 0);
    FUZZ_CHECK(file->find("/../") == std::string::npos && file->find("/./") == std::string::npos &&
               file->find("//") == std::string::npos);
  }

  // Serve mode's rules: only the exact loopback names, and a token only when it is equal.
  const int port = 20000 + static_cast<int>(size % 1000);
  const std::string p = ":" + std::to_string(port);
  FUZZ_CHECK(hostAllowed(text, port) == (text == "127.0.0.1" + p || text == "localhost" + p));
  FUZZ_CHECK(originAllowed(text, port) ==
             (text.empty() || text == "http://127.0.0.1" + p || text == "http://localhost" + p));
  const std::string token = queryParam(text, "token");
  FUZZ_CHECK(token.size() <= text.size());
  FUZZ_CHECK(tokenMatches(token, token) == !token.empty());
  FUZZ_CHECK(!tokenMatches(token, token + "x"));
  return 0;
}
