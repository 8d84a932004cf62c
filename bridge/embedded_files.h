#pragma once
// A read-only set of files compiled into the program (see tools/embed).
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

struct EmbeddedFile {
  std::string_view path;  // "frontend/dist/index.html", "resources/watchdog.exe", ...
  std::string_view data;
};

class EmbeddedFileSet {
 public:
  constexpr EmbeddedFileSet(const EmbeddedFile* files, std::size_t count)
      : files_(files), count_(count) {}

  // The bytes of the file at `path`, or nothing when the set has no such file.
  std::optional<std::string_view> read(std::string_view path) const {
    auto end = files_ + count_;
    auto it = std::lower_bound(files_, end, path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == end || it->path != path) return std::nullopt;
    return it->data;
  }

  // Names of the files directly inside `dir`, in name order; nothing when `dir` holds no file.
  std::optional<std::vector<std::string>> list(std::string_view dir) const {
    std::string prefix(dir);
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count_; ++i) {
      std::string_view p = files_[i].path;
      if (p.size() <= prefix.size() || p.substr(0, prefix.size()) != prefix) continue;
      std::string_view rest = p.substr(prefix.size());
      auto slash = rest.find('/');
      names.emplace_back(rest.substr(0, slash));
    }
    if (names.empty()) return std::nullopt;
    // Path order is not name order ("a-b/x" sorts before "a/x"), so sort the names themselves.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  std::size_t size() const { return count_; }
  const EmbeddedFile* begin() const { return files_; }
  const EmbeddedFile* end() const { return files_ + count_; }

 private:
  const EmbeddedFile* files_;
  std::size_t count_;
};

}  // namespace tolvex
