/*
 * Turns the host configuration into YAML and back, and keeps the process-wide record behind a
 * mutex. At start-up, creating the file comes before loading it, so that a first run finds the
 * defaults on disk. Loading lays the file's keys over the current record and puts the result back
 * in the store.
 */
#include "shell/app_config.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shell/files_util.h"
#include "shell/utf8_path.h"

namespace tolvex {

AppConfig defaultFileConfig() {
  AppConfig c;
  // The other fields keep the zero and false values of the struct.
  c.Width = 360;
  c.Height = 640;
  return c;
}

std::string toYaml(const AppConfig& c) {
  // Booleans are spelt out because a stream would print 1 or 0, which yaml-cpp does not decode as
  // a bool.
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::ostringstream out;
  out << "windowStartState: " << c.WindowStartState << "\n"
      << "webviewGpuPolicy: " << c.WebviewGpuPolicy << "\n"
      << "width: " << c.Width << "\n"
      << "height: " << c.Height << "\n"
      << "multipleInstance: " << b(c.MultipleInstance) << "\n"
      << "rollingRelease: " << b(c.RollingRelease) << "\n"
      << "starthidden: " << b(c.StartHidden) << "\n"
      << "exitOnClose: " << b(c.ExitOnClose) << "\n";
  return out.str();
}

namespace {

// Decodes into a temporary and assigns only on success, so "width: wide" leaves the width as it
// was. The root is const, so looking up a missing key does not insert it.
template <typename T>
void readKey(const YAML::Node& root, const char* key, T& field) {
  const YAML::Node node = root[key];
  if (!node || !node.IsScalar()) return;
  T value;
  if (YAML::convert<T>::decode(node, value)) field = value;
}

}  // namespace

AppConfig applyYaml(AppConfig config, const std::string& yamlText) {
  YAML::Node root;
  try {
    root = YAML::Load(yamlText);
  } catch (const YAML::Exception&) {
    return config;
  }
  // Empty text parses to a null node and a bare word to a scalar; both end here with the record
  // unchanged.
  if (!root.IsMap()) return config;
  readKey(root, "windowStartState", config.WindowStartState);
  readKey(root, "webviewGpuPolicy", config.WebviewGpuPolicy);
  readKey(root, "width", config.Width);
  readKey(root, "height", config.Height);
  readKey(root, "multipleInstance", config.MultipleInstance);
  readKey(root, "rollingRelease", config.RollingRelease);
  readKey(root, "starthidden", config.StartHidden);
  readKey(root, "exitOnClose", config.ExitOnClose);
  return config;
}

AppConfigStore& AppConfigStore::get() {
  static AppConfigStore store;
  return store;
}

AppConfig AppConfigStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void AppConfigStore::replace(const AppConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

void createHostConfigIfAbsent(const std::string& path, LogFn log) {
  // With an error code, a failed query comes back as a status type instead of an exception.
  std::error_code ec;
  auto status = std::filesystem::status(utf8Path(path), ec);
  // Only a clear "does not exist" creates the file; any other answer counts as present.
  if (status.type() != std::filesystem::file_type::not_found) return;
  makeDirs(utf8Text(utf8Path(path).parent_path()));
  if (auto err = writeFileAtomically(path, toYaml(defaultFileConfig()), 0644))
    log("Error creating config: " + *err);
}

void loadHostConfig(const std::string& path, LogFn log) {
  auto text = readWholeFile(path);
  if (!text) {
    // The store keeps its present record when the file cannot be read.
    log("Error reading config: " + text.error());
    return;
  }
  // Keys the file lacks keep the store's values, which start from the struct's zeros and not from
  // defaultFileConfig().
  auto& store = AppConfigStore::get();
  // Read, merge and replace: the start-up task is the only writer.
  store.replace(applyYaml(store.snapshot(), *text));
}

}  // namespace tolvex
