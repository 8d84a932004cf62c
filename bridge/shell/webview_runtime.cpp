/*
 * Looks for the WebView2 Runtime in the registry and, when no key answers, puts an installer in
 * the temporary folder, checks its signature and runs it silently. EnsureWebView2Runtime holds the
 * order of these steps and reaches the system through the ports it is given;
 * processRuntimeCheckPorts builds the real set from the settings and the environment. The
 * installer is copied from beside the executable or, when none lies there, downloaded, and both
 * kinds pass the same signature check before they run.
 */
#include "shell/webview_runtime.h"

#include <filesystem>
#include <thread>

#include "platform/processes.h"
#include "services/http_client.h"
#include "shell/build_settings.h"
#include "shell/env.h"
#include "shell/files_util.h"
#include "shell/trace.h"
#include "shell/utf8_path.h"

namespace tolvex {

const std::vector<std::string> kWebView2ClientKeys = {
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    "HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
};

std::optional<std::string> copyFile(const std::string& source, const std::string& target) {
  auto bytes = readWholeFile(source);
  if (!bytes) return bytes.error();
  return writeFileWithMode(target, *bytes, 0666);
}

// One successful query is enough to stop: where only the second key exists, the first `reg query`
// ends with a nonzero status, the second with 0, and the third is not run.
std::optional<std::string> EnsureWebView2Runtime(const RuntimeCheckPorts& ports) {
  if (ports.os != "windows") return std::nullopt;

  // A failed query only means "not installed".
  for (const std::string& key : kWebView2ClientKeys)
    if (!ports.run("reg", {"query", key})) return std::nullopt;

  // The paths are the running system's own: this part only ever runs on Windows.
  const std::filesystem::path folder = utf8Path(ports.tempDir) / "webview2_installer";
  if (auto err = makeDirs(utf8Text(folder))) return err;
  const std::string target = utf8Text(folder / kWebView2InstallerName);

  const std::string shipped = utf8Text(utf8Path(ports.basePath) / kWebView2InstallerName);
  const bool fromShippedCopy = pathExists(shipped);
  if (fromShippedCopy) {
    // A failed copy is logged rather than returned; the existence check below then decides whether
    // there is a file to go on with.
    if (auto err = copyFile(shipped, target)) ports.logError("Error copying file: " + *err);
  } else {
    DownloadResult got = ports.download(ports.downloadUrl, std::chrono::seconds(60));
    if (!got.ok) return got.error;
    if (auto err = writeFileWithMode(target, got.body, 0666)) return err;
  }

  if (!pathExists(target)) return std::string("failed to find or load WebView2 installer");
  // What runs here gets administrator rights: only the publisher's signed bootstrapper, whether
  // it was downloaded or lies beside the program.
  if (auto why = ports.verifySignature(target)) {
    // Only the file in the temporary folder is removed; a shipped original stays. The error code
    // keeps a failed removal from throwing, so the caller still gets the signature's reason.
    std::error_code ec;
    std::filesystem::remove(utf8Path(target), ec);
    return std::string(fromShippedCopy ? "the shipped" : "the downloaded") + " WebView2 installer was not run: " + *why;
  }
  if (auto err = ports.run(target, {"/silent", "/install"})) return err;
  ports.sleep(std::chrono::seconds(1));
  return std::nullopt;
}

RuntimeCheckPorts processRuntimeCheckPorts(const Json& settings, bool devMode) {
  RuntimeCheckPorts p;
  p.downloadUrl = settingText(settings, kWebView2UrlSetting);
  const EnvResult& env = Environment::get().record();
  p.os = env.os;
  p.basePath = env.basePath;
  std::error_code ec;
  p.tempDir = utf8Text(std::filesystem::temp_directory_path(ec));
  // Three failures share one form of answer: the child did not start, waiting for it failed, or it
  // ended with a status other than 0, which gives for example "exit status 1".
  p.run = [](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
    platform::SpawnRequest req;
    req.program = program;
    req.args = args;
    platform::Spawned child = platform::spawnChild(req);
    if (!child.error.empty()) return child.error;
    platform::ExitStatus status = platform::waitForExit(child.pid);
    if (!status.error.empty()) return status.error;
    if (status.code != 0) return "exit status " + std::to_string(status.code);
    return std::nullopt;
  };
  p.download = [](const std::string& url, std::chrono::seconds limit) {
    HttpRequest req;
    req.url = url;
    req.timeout = limit;
    HttpResponse res = httpRequest(req);
    return DownloadResult{res.ok, std::move(res.body), res.error};
  };
  // The publisher and the signature options are read now and captured by value, so the ports may
  // outlive `settings` and do not follow later changes to it.
  p.verifySignature = [publisher = settingText(settings, kWebView2PublisherSetting),
                       signature = signatureOptionsFor(devMode, settingText(settings, kExtraCaSetting))](const std::string& file) {
    return verifyCodeSignature(file, publisher, signature);
  };
  p.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  p.logError = [](const std::string& line) { traceLine(line); };
  return p;
}

}  // namespace tolvex
