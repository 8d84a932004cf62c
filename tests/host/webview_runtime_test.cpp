/*
 * Runs EnsureWebView2Runtime against the functions in its RuntimeCheckPorts and compares what it
 * did with an expected list. Check supplies these functions: they append one line per call to
 * steps, so a single vector shows both which actions happened and in what order. An empty optional
 * stands for success throughout, and a string is the error text. The last test takes the ports
 * from processRuntimeCheckPorts instead and serves the installer from a local HTTP server.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <thread>

#include "shell/webview_runtime.h"
#include "test_util.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

// Windows cannot run here: the runner, the download and the signature check are recorded
// stand-ins; the files are real, in a temporary folder.
struct Check {
  // Declared before temp and base, whose initialisers read dir.path; members are initialised in
  // declaration order.
  TempDir dir;
  fs::path temp = dir.path / "temp";
  fs::path base = dir.path / "program";
  // The shared record: the functions from ports() append to it and the tests compare it, so an
  // action that should not happen shows up as an extra entry.
  std::vector<std::string> steps;
  std::vector<std::string> installedKeys;  // "reg query" succeeds for these
  std::optional<std::string> installerFails;
  DownloadResult download{true, "MZ bootstrapper", ""};
  std::optional<std::string> badSignature;
  std::string ranInstallerBytes;

  // The functions capture this, so the Check has to outlive the returned ports and stay where it
  // is. The call also creates both folders, which is why tests that plant a file first take the
  // ports and then write.
  RuntimeCheckPorts ports() {
    fs::create_directories(temp);
    fs::create_directories(base);
    RuntimeCheckPorts p;
    p.os = "windows";
    p.tempDir = temp.string();
    p.basePath = base.string();
    p.downloadUrl = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
    p.run = [this](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      steps.push_back(line);
      if (program == "reg") {
        // The arguments of a query are "query" and the key, so index 1 is the key. A key that is
        // not listed gives an error, which the check reads as "not installed".
        for (const auto& k : installedKeys)
          if (args.at(1) == k) return std::nullopt;
        return "exit status 1";
      }
      // Read during the call, so a test sees the bytes that were in the file when it was started,
      // whatever happens to the file later.
      ranInstallerBytes = readText(program);
      return installerFails;
    };
    p.download = [this](const std::string& url, std::chrono::seconds limit) {
      steps.push_back("download " + url + " within " + std::to_string(limit.count()) + "s");
      return download;
    };
    p.verifySignature = [this](const std::string& file) {
      // Just the file name is recorded, so this step does not tell which folder the checked file
      // was in.
      steps.push_back("verify " + fs::path(file).filename().string());
      return badSignature;
    };
    p.sleep = [this](std::chrono::milliseconds ms) { steps.push_back("sleep " + std::to_string(ms.count())); };
    p.logError = [this](const std::string& line) { steps.push_back("log " + line); };
    return p;
  }

  // Where the installer is run from, for a shipped copy as well as for a downloaded one.
  std::string target() const { return (temp / "webview2_installer" / "MicrosoftEdgeWebView2Setup.exe").string(); }
};

std::string query(int key) { return "reg query " + kWebView2ClientKeys.at(static_cast<size_t>(key)); }

}  // namespace

TEST(WebViewRuntime, AnyInstalledKeyEndsTheCheckAtThatQuery) {
  for (int present = 0; present < 3; ++present) {
    SCOPED_TRACE(present);
    Check c;
    c.installedKeys = {kWebView2ClientKeys[static_cast<size_t>(present)]};
    EXPECT_EQ(EnsureWebView2Runtime(c.ports()), std::nullopt);
    std::vector<std::string> expected;
    // With present = 1 the expected steps are query 0 and query 1; a third query or a download
    // would make the lists differ.
    for (int k = 0; k <= present; ++k) expected.push_back(query(k));
    EXPECT_EQ(c.steps, expected);
  }
  // The loop takes its expectations from the same array as the code and could not notice a wrong
  // path, so the keys and their order are spelled out here.
  EXPECT_EQ(kWebView2ClientKeys[0],
            "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(kWebView2ClientKeys[1],
            "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  EXPECT_EQ(kWebView2ClientKeys[2],
            "HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
}

TEST(WebViewRuntime, OtherSystemsSucceedAtOnce) {
  Check c;
  auto p = c.ports();
  p.os = "linux";
  EXPECT_EQ(EnsureWebView2Runtime(p), std::nullopt);
  // Not even the registry is queried on a system other than Windows.
  EXPECT_TRUE(c.steps.empty());
}

TEST(WebViewRuntime, ShippedInstallerRunsWithoutADownloadOnlyWhenSigned) {
  Check c;
  auto p = c.ports();
  // A file of this name in the program folder replaces the download: the expected steps below have
  // none.
  writeText(c.base / "MicrosoftEdgeWebView2Setup.exe", "MZ shipped");
  EXPECT_EQ(EnsureWebView2Runtime(p), std::nullopt);
  // The command is the path in the temporary folder, not the one in the program folder, so the
  // shipped file is copied before it runs. The pause of 1000 ms follows a successful run.
  EXPECT_EQ(c.steps, (std::vector<std::string>{query(0), query(1), query(2), "verify MicrosoftEdgeWebView2Setup.exe",
                                               c.target() + " /silent /install", "sleep 1000"}));
  EXPECT_EQ(c.ranInstallerBytes, "MZ shipped");

  Check bad;
  bad.badSignature = "no signature";
  auto q = bad.ports();
  writeText(bad.base / "MicrosoftEdgeWebView2Setup.exe", "MZ swapped");
  EXPECT_EQ(EnsureWebView2Runtime(q), "the shipped WebView2 installer was not run: no signature");
  // The signature check is the last step: a rejected shipped copy is neither run nor replaced by a
  // download.
  EXPECT_EQ(bad.steps.back(), "verify MicrosoftEdgeWebView2Setup.exe");
  EXPECT_FALSE(fs::exists(bad.target()));
}

TEST(WebViewRuntime, DownloadedBootstrapperRunsOnlyWithMicrosoftsSignature) {
  Check good;
  // Nothing was put in the program folder, so the check goes on to the download after three failed
  // queries.
  EXPECT_EQ(EnsureWebView2Runtime(good.ports()), std::nullopt);
  EXPECT_EQ(good.steps, (std::vector<std::string>{
                            query(0), query(1), query(2),
                            "download https://go.microsoft.com/fwlink/p/?LinkId=2124703 within 60s",
                            "verify MicrosoftEdgeWebView2Setup.exe", good.target() + " /silent /install",
                            "sleep 1000"}));
  EXPECT_EQ(good.ranInstallerBytes, "MZ bootstrapper");

  Check bad;
  bad.badSignature = "signed by CN=Somebody Else, not O=Microsoft Corporation";
  EXPECT_EQ(EnsureWebView2Runtime(bad.ports()),
            "the downloaded WebView2 installer was not run: signed by CN=Somebody Else, not O=Microsoft Corporation");
  EXPECT_EQ(bad.steps.back(), "verify MicrosoftEdgeWebView2Setup.exe");
  // The rejected file must not stay behind in the temporary folder.
  EXPECT_FALSE(fs::exists(bad.target()));
}

TEST(WebViewRuntime, FailuresComeBackAsErrors) {
  {
    SCOPED_TRACE("no network: the request's error, nothing run");
    Check c;
    c.download = {false, "", "Get \"https://go.microsoft.com/fwlink/p/?LinkId=2124703\": could not resolve host"};
    EXPECT_EQ(EnsureWebView2Runtime(c.ports()), c.download.error);
    // Three queries and the download make four; a signature check or a run would be a fifth.
    EXPECT_EQ(c.steps.size(), 4u);
  }
  {
    SCOPED_TRACE("the installer fails");
    Check c;
    c.installerFails = "exit status 5";
    EXPECT_EQ(EnsureWebView2Runtime(c.ports()), "exit status 5");
    // rfind with position 0 tests for a prefix and returns 0 on a match, so this says that the
    // last step is not the pause.
    EXPECT_NE(c.steps.back().rfind("sleep", 0), 0u);
  }
  {
    SCOPED_TRACE("the shipped copy cannot be read: logged, then nothing to run");
    Check c;
    auto p = c.ports();
    fs::create_directories(c.base / "MicrosoftEdgeWebView2Setup.exe");  // a folder, not a file
    EXPECT_EQ(EnsureWebView2Runtime(p), "failed to find or load WebView2 installer");
    // An assertion that ends the test, because steps[3] is read next. The fourth step is the log
    // line, so a failed copy does not lead to a download.
    ASSERT_EQ(c.steps.size(), 4u);
    EXPECT_EQ(c.steps[3].rfind("log Error copying file: ", 0), 0u) << c.steps[3];
  }
  {
    SCOPED_TRACE("the working folder cannot be made");
    Check c;
    auto p = c.ports();
    // A plain file under the folder's name makes creating the folder fail without any change of
    // permissions.
    writeText(c.temp / "webview2_installer", "a file in the way");
    EXPECT_NE(EnsureWebView2Runtime(p), std::nullopt);
    // Just the three queries: the failure comes before any download or run.
    EXPECT_EQ(c.steps.size(), 3u);
  }
}

TEST(WebViewRuntime, CopyFile) {
  TempDir dir;
  // The length is given because the text holds a zero byte: 5 + 1 + 8 = 14 bytes. Without it the
  // string would end after "bytes".
  writeText(dir.path / "a.bin", std::string("bytes\0with nul", 14));
  // At 33 bytes this is longer than the 14 copied over it, so a copy that did not truncate would
  // leave 19 old bytes at the end.
  writeText(dir.path / "b.bin", "a longer old content that must go");
  EXPECT_EQ(copyFile((dir.path / "a.bin").string(), (dir.path / "b.bin").string()), std::nullopt);
  EXPECT_EQ(readText(dir.path / "b.bin"), std::string("bytes\0with nul", 14));
  EXPECT_NE(copyFile((dir.path / "missing").string(), (dir.path / "c.bin").string()), std::nullopt);
  // A missing source must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(dir.path / "c.bin"));
  EXPECT_NE(copyFile((dir.path / "a.bin").string(), (dir.path / "no/such/dir/c.bin").string()), std::nullopt);
}

// The process's own ports against a loopback server: the real download, the real signature check
// (a bootstrapper signed by our test publisher, whose root is trusted as in dev mode) and the real
// process runner; only the system's name is Windows' ("reg" does not exist here: not installed).
TEST(WebViewRuntime, LoopbackDownloadSignedBySomeoneElseIsNotRun) {
  const std::string fixtures = TOLVEX_SIGNING_FIXTURES;
  const std::string signedExe = readText(fixtures + "/signed.exe");
  // An empty file would fail the signature check too, and the test would then pass without having
  // tried a signed one.
  ASSERT_FALSE(signedExe.empty());
  httplib::Server server;
  int requests = 0;
  server.Get("/bootstrapper", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(signedExe, "application/octet-stream");
  });
  server.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  // Bound before the serving thread starts, so the port chosen by the system is known when the
  // addresses are built from it.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  TempDir dir;
  fs::create_directories(dir.path / "program");
  // The settings as dev mode's override leaves them: Microsoft as the publisher, our test root trusted.
  const std::string bootstrapper = "http://127.0.0.1:" + std::to_string(port) + "/bootstrapper";
  Json settings = {{"webview2BootstrapperUrl", bootstrapper},
                   {"webview2Publisher", "O=Microsoft Corporation"},
                   {"codeSigningExtraCaFile", fixtures + "/test-ca.pem"}};
  RuntimeCheckPorts p = processRuntimeCheckPorts(settings, true);
  p.os = "windows";
  p.tempDir = dir.str();
  // This folder is empty, so there is no shipped copy and the download is used.
  p.basePath = (dir.path / "program").string();
  std::vector<std::string> slept;
  // Replaces the real pause and reveals a successful run, since the pause comes after one.
  p.sleep = [&](std::chrono::milliseconds) { slept.push_back("slept"); };
  const std::string target = (dir.path / "webview2_installer" / "MicrosoftEdgeWebView2Setup.exe").string();

  auto err = EnsureWebView2Runtime(p);
  ASSERT_TRUE(err.has_value());
  // Just the prefix is compared; the rest is the real signature check's own wording.
  EXPECT_EQ(err->rfind("the downloaded WebView2 installer was not run: ", 0), 0u) << *err;
  EXPECT_EQ(requests, 1);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(slept.empty());

  // The status is not looked at: the 404 page is saved, fails the check and is not run either.
  p.downloadUrl = "http://127.0.0.1:" + std::to_string(port) + "/gone";
  EXPECT_NE(EnsureWebView2Runtime(p), std::nullopt);
  EXPECT_FALSE(fs::exists(target));

  // The serving thread sits in listen_after_bind until the server is stopped, so stop has to come
  // before join.
  server.stop();
  serving.join();
  // No server: the request's error comes back.
  p.downloadUrl = "http://127.0.0.1:" + std::to_string(port) + "/bootstrapper";
  err = EnsureWebView2Runtime(p);
  ASSERT_TRUE(err.has_value());
  // The text must be the request's error and not the signature verdict, whose message contains
  // "not run".
  EXPECT_EQ(err->find("not run"), std::string::npos) << *err;
}
