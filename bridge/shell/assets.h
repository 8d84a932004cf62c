#pragma once
// Serving the interface's built-in files to the web view and to serve mode.
#include <string>
#include <string_view>

#include "embedded_files.h"

namespace tolvex {

struct AssetResponse {
  int status = 404;
  std::string_view body;  // points into the embedded set (or `owned` when set)
  std::string owned;      // bytes read from disk by a middleware
  std::string contentType = "text/plain; charset=utf-8";

  std::string_view bytes() const { return owned.empty() ? body : std::string_view(owned); }
};

std::string mimeTypeFor(std::string_view path);

// `urlPath` is the request path ("/", "/index.js", "/imgs/logo.svg"); the query is ignored.
AssetResponse serveEmbeddedAsset(const EmbeddedFileSet& files, std::string_view urlPath);

// The interface's files and the Windows resources, compiled into the program.
extern const EmbeddedFileSet kEmbeddedFiles;

}  // namespace tolvex
