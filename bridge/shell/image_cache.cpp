/*
 * Writes those built-in images that the cache folder does not have yet; a missing list ends the
 * run, while a single failure is logged and costs only that image.
 */
#include "shell/image_cache.h"

#include "shell/files_util.h"

namespace tolvex {

void fillImageCache(const EmbeddedFileSet& files, const std::string& cacheDir, LogFn log) {
  makeDirs(cacheDir);
  const std::string builtIn = "frontend/dist/imgs";
  auto names = files.list(builtIn);
  if (!names) {
    log("Error reading images directory: open " + builtIn + ": file does not exist");
    return;
  }
  for (const auto& name : *names) {
    std::string target = cacheDir + "/" + name;
    if (pathExists(target)) continue;
    auto bytes = files.read(builtIn + "/" + name);
    if (!bytes) {
      log("Error reading image file: open " + builtIn + "/" + name + ": file does not exist");
      continue;
    }
    // Written atomically because a truncated file would pass the existence check on the next run
    // and stay.
    if (auto err = writeFileAtomically(target, *bytes, 0777)) log("Error writing image file: " + *err);
  }
}

}  // namespace tolvex
