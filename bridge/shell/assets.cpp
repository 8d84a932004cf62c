/*
 * Maps a request path to a file in the embedded set and answers with its bytes and a content type
 * chosen by extension. A path that is refused or not found yields the default response, a 404 with
 * an empty body.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

namespace tolvex {

std::string mimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The comparison is case-sensitive, so "LOGO.PNG" falls through to the generic type. Each
  // extension includes its dot, so ".js" does not match "app.mjs" and the table's order does not
  // matter.
  for (const auto& [ext, type] : types)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext)
      return std::string(type);
  return "application/octet-stream";
}

AssetResponse serveEmbeddedAsset(const EmbeddedFileSet& files, std::string_view urlPath) {
  // "/index.js?v=2#top" becomes "/index.js" here and "index.js" after the slashes go. With neither
  // mark present, the search gives npos and the whole path is kept.
  urlPath = urlPath.substr(0, urlPath.find_first_of("?#"));
  while (!urlPath.empty() && urlPath.front() == '/') urlPath.remove_prefix(1);
  std::string path = urlPath.empty() ? "index.html" : std::string(urlPath);
  // The set holds plain names only, so ".." can never reach outside it; refuse it anyway.
  if (path.find("..") != std::string::npos) return {};
  AssetResponse r;
  if (auto bytes = files.read("frontend/dist/" + path)) {
    r.status = 200;
    // This is a view, not a copy: the embedded bytes must outlive the response.
    r.body = *bytes;
    r.contentType = mimeTypeFor(path);
  }
  return r;
}

}  // namespace tolvex
