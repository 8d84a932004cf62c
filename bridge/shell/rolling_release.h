#pragma once
// The rolling-release middleware: while the host configuration's switch is on, the interface's
// files are served from "data/rolling-release" when a file of that path exists there; every
// other request goes to the built-in files.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace tolvex {

// The content type by the extension of the path's last element (exact, lower case).
std::string rollingReleaseContentType(std::string_view path);

// The file below `folder` that a request path names, or nothing when the path is not a plain
// one: bad percent escapes, "..", ".", empty elements, backslashes, colons or NUL. "/" names
// "/index.html". The query and fragment are ignored.
std::optional<std::string> rollingReleaseFile(const std::string& folder, std::string_view urlPath);

struct RollingReleaseSource {
  std::function<bool()> enabled;        // read at every request
  std::function<std::string()> folder;  // the rolling-release folder
};
// The process's switch (host configuration) and folder (GetPath("data/rolling-release")).
RollingReleaseSource processRollingRelease();

// Wraps `next` (the built-in files). A file that is missing, unreadable or reached through a
// symbolic link leading out of the folder is left to `next`, as is everything while the switch
// is off.
platform::AssetHandler RollingRelease(platform::AssetHandler next,
                                      RollingReleaseSource source = processRollingRelease());

}  // namespace tolvex
