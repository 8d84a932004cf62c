#pragma once
// A temporary folder for the fuzz targets that write files, made once per process and emptied
// after each input; the host's environment and paths point into it.
#include <filesystem>
#include <string>

#include "shell/env.h"
#include "shell/paths.h"

namespace tolvex::fuzz {

inline const std::filesystem::path& workFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvex-fuzz-XXXXXX").string();
    std::filesystem::path made = mkdtemp(pattern.data());
    EnvResult env;
    env.appName = "Tolvex";
    env.os = "linux";
    env.basePath = made.string();
    Environment::get().init(env);
    Paths::init(made.string(), made.string());
    return made;
  }();
  return folder;
}

inline void emptyFolder(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
}

}  // namespace tolvex::fuzz
