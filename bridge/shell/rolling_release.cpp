/*
 * Serves interface files from a folder on disk in place of the built-in ones. RollingRelease wraps
 * the next handler, and for each request asks its source for the switch and the folder.
 * rollingReleaseFile first checks the path as text, then the handler resolves links and compares
 * the real locations. A request that fails one of these steps falls through to the next handler,
 * so a refusal here gives no error response of its own.
 */
#include "shell/rolling_release.h"

#include <filesystem>

#include "shell/app_config.h"
#include "shell/files_util.h"
#include "shell/paths.h"
#include "shell/utf8_path.h"

namespace tolvex {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and does not look at its output again: "%41" gives "A", while "%252e" gives
// the text "%2e".
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: for "%4" at the end, i + 2 equals the size and the whole path is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// True when `inner` lies inside `outer`; both already canonical.
bool inside(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  // Compares whole elements, so "/a/rel" does not contain "/a/rel2/x" although the text is a
  // prefix.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  // Equal paths do not count as inside; something must be left below the folder.
  return i != inner.end();
}

}  // namespace

std::string rollingReleaseContentType(std::string_view path) {
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".png") return "image/png";
  if (ext == ".html") return "text/html";
  return "application/octet-stream";
}

std::optional<std::string> rollingReleaseFile(const std::string& folder, std::string_view urlPath) {
  // Cut before decoding, so an escaped "%3F" stays part of the file name.
  urlPath = urlPath.substr(0, urlPath.find_first_of("?#"));
  if (urlPath.empty() || urlPath.front() != '/') return std::nullopt;
  auto decoded = percentDecode(urlPath);
  if (!decoded) return std::nullopt;
  std::string path = *decoded == "/" ? "/index.html" : *decoded;
  // Only plain names below the folder: every element non-empty and not "." or "..", and no
  // character that another system reads as a separator, a drive or the end of the text.
  if (path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return std::nullopt;
  size_t start = 1;
  // The <= lets "/a/" reach one last, empty element at start 3, which is refused; "/a" ends with
  // start 3 past size 2.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view element(path.data() + start, end - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    start = end + 1;
  }
  return folder + path;
}

RollingReleaseSource processRollingRelease() {
  return {[] { return AppConfigStore::get().snapshot().RollingRelease; },
          [] { return GetPath("data/rolling-release"); }};
}

platform::AssetHandler RollingRelease(platform::AssetHandler next, RollingReleaseSource source) {
  return [next = std::move(next), source = std::move(source)](const std::string& urlPath) -> AssetResponse {
    if (!source.enabled()) return next(urlPath);
    const std::string folder = source.folder();
    auto file = rollingReleaseFile(folder, urlPath);
    if (!file) return next(urlPath);
    // A symbolic link may still lead out of the folder: compare where both really are.
    std::error_code ec;
    // The folder is resolved too, since it may itself be reached through a link. A folder that
    // does not exist fails here.
    auto realFolder = std::filesystem::canonical(utf8Path(folder), ec);
    if (ec) return next(urlPath);
    auto realFile = std::filesystem::canonical(utf8Path(*file), ec);
    if (ec || !inside(realFolder, realFile) || !std::filesystem::is_regular_file(realFile, ec))
      return next(urlPath);
    auto bytes = readWholeFile(utf8Text(realFile));
    if (!bytes) return next(urlPath);
    AssetResponse r;
    r.status = 200;
    r.owned = std::move(*bytes);
    // The type follows the requested name, not the name of a link's target.
    r.contentType = rollingReleaseContentType(*file);
    return r;
  };
}

}  // namespace tolvex
