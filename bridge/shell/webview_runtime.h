#pragma once
// The web runtime check: at every start on Windows, make sure the WebView2 Runtime is installed,
// and install it silently when it is not. The logic is shared; the system's parts (running a
// program, the download, the signature check) come in through RuntimeCheckPorts, so every path is
// tested on any system.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "shell/code_signature.h"

namespace tolvex {

// The registry keys whose presence means the runtime is installed, queried in this order.
extern const std::vector<std::string> kWebView2ClientKeys;
inline constexpr const char* kWebView2InstallerName = "MicrosoftEdgeWebView2Setup.exe";
// The build settings naming the bootstrapper's download source (Microsoft's published link to
// the Evergreen bootstrapper) and whom its signature must name (Microsoft).
inline constexpr const char* kWebView2UrlSetting = "webview2BootstrapperUrl";
inline constexpr const char* kWebView2PublisherSetting = "webview2Publisher";

struct DownloadResult {
  bool ok = false;
  std::string body;   // whatever arrived, whatever the status
  std::string error;  // when !ok
};

struct RuntimeCheckPorts {
  std::string os;        // "windows" runs the check; any other system succeeds at once
  std::string tempDir;   // the system's temporary folder
  std::string basePath;  // the folder of the running executable
  std::string downloadUrl;
  // Runs a program and waits for it; nullopt when it ended with status 0, else why not.
  std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)> run;
  // One GET of `url` with a limit on the whole exchange and the server's certificate verified.
  std::function<DownloadResult(const std::string& url, std::chrono::seconds limit)> download;
  // nullopt when `file` carries a valid signature by the bootstrapper's publisher, else why not.
  std::function<std::optional<std::string>(const std::string& file)> verifySignature;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const std::string& line)> logError;  // the host's standard error stream
};

// nullopt on success, else the error text.
std::optional<std::string> EnsureWebView2Runtime(const RuntimeCheckPorts& ports);

// The process's ports: this system's name, temporary folder and program folder, children through
// the process seam, the download through the host's HTTP client from the source that `settings`
// name, the signature through the shared verifier against the publisher they name (with the
// extra trusted root that only dev mode honours).
RuntimeCheckPorts processRuntimeCheckPorts(const Json& settings, bool devMode);

// Copies `source` to `target` (created or emptied, mode 0666 before the umask).
std::optional<std::string> copyFile(const std::string& source, const std::string& target);

}  // namespace tolvex
