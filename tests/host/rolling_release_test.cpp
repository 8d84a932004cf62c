/*
 * Runs a real server over a temporary folder and fetches from it with raw sockets, to check when a
 * request is answered from that folder and when it falls through to the built-in files. The
 * built-in handler answers with a marker naming the path it was given, so the body alone tells
 * which side replied. The switch and the folder's location reach the server as callbacks, which
 * lets a test change the one and count the calls of the other while the server runs.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "host.h"
#include "serve_mode.h"
#include "shell/rolling_release.h"
#include "test_util.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

struct Reply {
  // Stays 0 when the connection fails or the answer is too short to hold a status line.
  int status = 0;
  std::string contentType;
  std::string body;
};

// One raw HTTP/1.1 exchange, so the request target reaches the server exactly as written.
Reply get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Asking for the connection to be closed is what ends the read loop below: on a kept-alive
  // connection recv would go on waiting after the full answer.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply r;
  // "HTTP/1.1 200" is 12 characters: the three status digits start at offset 9.
  if (raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  const size_t headerEnd = raw.find("\r\n\r\n");
  const std::string headers = raw.substr(0, headerEnd);
  const size_t ct = headers.find("Content-Type: ");
  // 14 is the length of "Content-Type: ". If this is the last header, no line end follows it in
  // headers; find then gives npos and substr simply takes the rest.
  if (ct != std::string::npos) r.contentType = headers.substr(ct + 14, headers.find("\r\n", ct) - ct - 14);
  r.body = raw.substr(headerEnd + 4);
  return r;
}

// The built-in files, as far as this test cares: they answer with a marker.
AssetResponse builtIn(const std::string& path) {
  // The path is echoed so that a test can see it arrived as sent, not decoded or cleaned on the
  // way.
  AssetResponse r;
  r.status = 200;
  r.owned = "built-in " + path;
  r.contentType = "text/plain";
  return r;
}

class RollingReleaseServe : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path / "data" / "rolling-release";
    writeText(folder / "index.html", "<p>rolling</p>");
    writeText(folder / "app.js", "console.log(1)");
    writeText(folder / "style.css", "p{}");
    writeText(folder / "favicon.ico", "ICO");
    writeText(folder / "imgs" / "logo.png", "PNG");
    writeText(folder / "imgs" / "logo.svg", "<svg/>");
    writeText(folder / "LICENSE", "text");
    writeText(folder / "upper.JS", "upper");
    writeText(folder / "with space.js", "spaced");
    writeText(folder / "empty.js", "");
    // Lies one level above the served folder, the target of the escape attempts; its content must
    // never come back.
    writeText(dir.path / "data" / "secret.txt", "SECRET");
    // Two links lead out of the folder and one stays inside. What counts is where a link ends, not
    // that it is a link.
    fs::create_symlink(dir.path / "data" / "secret.txt", folder / "link-out.txt");
    fs::create_directory_symlink(dir.path / "data", folder / "dir-out");
    fs::create_symlink(folder / "app.js", folder / "link-in.js");

    // Both callbacks run while the test thread waits in recv, so the values they share with the
    // tests are atomic.
    RollingReleaseSource source{[this] { return enabled.load(); },
                                [this] {
                                  ++folderReads;
                                  return folder.string();
                                }};
    // Port 0 lets the system pick a free port, which fetch reads back. The token is not kept,
    // since files are served without one.
    serve = ServeMode::start(host.channel(), RollingRelease(builtIn, source), 0, randomToken());
  }

  Reply fetch(const std::string& target) { return get(serve->port(), target); }

  // Declaration order matters: serve comes last and is destroyed first, while the host, the
  // counters and the folder that its callbacks use still exist.
  TempDir dir;
  fs::path folder;
  std::atomic<bool> enabled{true};
  std::atomic<int> folderReads{0};
  Host host;
  std::unique_ptr<ServeMode> serve;
};

}  // namespace

TEST_F(RollingReleaseServe, ServesTheFolderWithContentTypesByExtension) {
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  };
  // The extension is compared with its case, so upper.JS gets the fallback type, as do svg and a
  // name without extension. The query is cut off and %20 decoded before the lookup, and an empty
  // file is a served file, not a missing one.
  const Case cases[] = {
      {"/", "text/html", "<p>rolling</p>"},
      {"/index.html?x=1", "text/html", "<p>rolling</p>"},
      {"/app.js", "text/javascript", "console.log(1)"},
      {"/style.css", "text/css", "p{}"},
      {"/favicon.ico", "image/x-icon", "ICO"},
      {"/imgs/logo.png", "image/png", "PNG"},
      {"/imgs/logo.svg", "application/octet-stream", "<svg/>"},
      {"/LICENSE", "application/octet-stream", "text"},
      {"/upper.JS", "application/octet-stream", "upper"},
      {"/with%20space.js", "text/javascript", "spaced"},
      {"/empty.js", "text/javascript", ""},
      {"/link-in.js", "text/javascript", "console.log(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = fetch(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RollingReleaseServe, MissingFilesAndEscapesGoToTheBuiltInFiles) {
  const char* targets[] = {
      "/missing.js",
      "/imgs",  // a folder, not a file
      "/../secret.txt",
      "/imgs/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/imgs/..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "//" ,
      "//etc/passwd",
      "/./index.html",
      "/link-out.txt",
      "/dir-out/secret.txt",
      "/app.js%00.png",
      "/%zz",
      "/%2",
      "/C:/secret.txt",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    Reply r = fetch(target);
    EXPECT_EQ(r.status, 200);
    // The marker must hold the target still encoded, such as "built-in /%2e%2e/secret.txt". Only a
    // query would be cut; without a '?' find gives npos and the whole target is kept.
    EXPECT_EQ(r.body, std::string("built-in ") + std::string(target).substr(0, std::string(target).find('?')));
  }
  // An absolute path in the request never names a file of the system.
  EXPECT_EQ(fetch("/" + (dir.path / "data" / "secret.txt").string()).body.find("SECRET"), std::string::npos);
}

TEST_F(RollingReleaseServe, SwitchOffNeverLooksAtTheFolderAndIsReadPerRequest) {
  enabled = false;
  EXPECT_EQ(fetch("/").body, "built-in /");
  EXPECT_EQ(fetch("/app.js").body, "built-in /app.js");
  // Has to be checked before the switch goes on, since the fetch after that does ask for the
  // folder.
  EXPECT_EQ(folderReads.load(), 0);
  enabled = true;
  EXPECT_EQ(fetch("/app.js").body, "console.log(1)");
}
