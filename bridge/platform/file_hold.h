#pragma once
// A file that other programs may read but not change, replace or delete while it is held: the
// update's installer, from its signature check until the launcher (which takes a hold of its own
// and checks again) has run it.
#include <optional>
#include <string>

namespace tolvex::platform {

class FileHold {
 public:
  FileHold() = default;
  ~FileHold();
  FileHold(FileHold&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  FileHold& operator=(FileHold&&) = delete;
  FileHold(const FileHold&) = delete;

  // Opens `path` that way (Windows: a handle that shares reading only). Linux has no such lock
  // and our Linux build runs no installer: there the hold holds nothing. The error text on failure.
  std::optional<std::string> take(const std::string& path);
  // Keeps the file held until the process ends (the launcher ends it).
  void keepUntilExit();
  // Lets the file go now, so a refused file can be removed.
  void release();

 private:
  void* handle_ = nullptr;
};

}  // namespace tolvex::platform
