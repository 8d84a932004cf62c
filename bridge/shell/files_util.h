#pragma once
// Small file helpers whose failures come back as error texts.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex {

// A value or an error text.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  static Result failure(std::string error) { return Result(Error{std::move(error)}); }
  explicit operator bool() const { return v_.index() == 0; }
  const T& operator*() const { return std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  struct Error {
    std::string text;
  };
  explicit Result(Error e) : v_(std::move(e)) {}
  std::variant<T, Error> v_;
};

Result<std::string> readWholeFile(const std::string& path);

// Writes all of `data` to `fd`, again after a partial write or an interruption: 0, or the errno
// value of the write that failed.
int writeAll(int fd, std::string_view data);

// Creates or truncates `path` with `mode` (applied on creation) and writes `data` in full.
std::optional<std::string> writeFileWithMode(const std::string& path, std::string_view data,
                                             unsigned mode);

// Writes `data` to a temporary file beside `path` and renames it into place, so a process that
// ends half-way (a second start leaving at once) never leaves a truncated file behind.
std::optional<std::string> writeFileAtomically(const std::string& path, std::string_view data, unsigned mode);

// A new file beside the one `requested` names, to be filled and renamed over it, so that no reader
// (a mapped database, a program being started) ever sees that file half written. `target` is the
// file to replace (through a symbolic link, the file the link points to); `temp` is created with
// O_EXCL under a name unique among this and other processes, with the target's permission bits
// when it exists, else `mode`; `fd` is open for writing.
struct Replacement {
  std::string target;
  std::string temp;
  int fd = -1;
};
Result<Replacement> openReplacement(const std::string& requested, unsigned mode);
// Renames the closed replacement over its target; on failure the temporary file is removed.
std::optional<std::string> renameIntoPlace(const Replacement& replacement);

// Appends `data` with a single write, creating the file with `mode` when missing.
std::optional<std::string> appendWithSingleWrite(const std::string& path, std::string_view data,
                                                 unsigned mode);

// Creates `path` and its missing parents with mode 0777; errors are returned, not thrown.
std::optional<std::string> makeDirs(const std::string& path);

bool pathExists(const std::string& path);

// "open <path>: <system message>", the shape of the error texts the host reports.
std::string systemErrorText(const std::string& op, const std::string& path, int err);

}  // namespace tolvex
