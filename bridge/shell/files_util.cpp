/*
 * Reads, writes and replaces files through POSIX descriptors and turns failures into texts instead
 * of exceptions. The whole-file writers share one open, write and close sequence and differ in
 * their flags and in whether a rename follows. Replacing a file comes in two forms: one call that
 * takes all the data, or a pair between which the caller fills and closes the descriptor itself.
 */
#include "shell/files_util.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "shell/utf8_path.h"

namespace tolvex {

std::string systemErrorText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::failure(systemErrorText("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the text is built.
      int e = errno;
      ::close(fd);
      return Result<std::string>::failure(systemErrorText("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round sends 6 from offset 4.
    // Empty data makes no call and returns 0.
    done += static_cast<size_t>(n);
  }
  return 0;
}

namespace {
std::optional<std::string> writeWithFlags(const std::string& path, std::string_view data,
                                          unsigned mode, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return systemErrorText("open", path, errno);
  std::optional<std::string> err;
  if (int e = writeAll(fd, data)) err = systemErrorText("write", path, e);
  // Some file systems report a failed write only on close, so this counts as a failure too, but an
  // earlier write error is the one kept.
  if (::close(fd) != 0 && !err) err = systemErrorText("close", path, errno);
  return err;
}
}  // namespace

std::optional<std::string> writeFileWithMode(const std::string& path, std::string_view data,
                                             unsigned mode) {
  return writeWithFlags(path, data, mode, O_TRUNC);
}

std::optional<std::string> writeFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file lies in the same folder because a rename cannot cross file systems. O_TRUNC
  // clears a leftover from an earlier process that had the same id.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  if (auto err = writeWithFlags(temp, data, mode, O_TRUNC)) {
    ::unlink(temp.c_str());
    return err;
  }
  if (int e = platform::renameReplacing(temp, path)) {
    ::unlink(temp.c_str());
    return systemErrorText("rename", path, e);
  }
  return std::nullopt;
}

Result<Replacement> openReplacement(const std::string& requested, unsigned mode) {
  namespace fs = std::filesystem;
  Replacement r{requested, "", -1};
  std::error_code ec;
  // Renaming over a symbolic link would replace the link and leave the file behind it unchanged,
  // so the link is resolved first. If that fails, the requested path stays the target.
  if (auto entry = platform::entryInfo(requested); entry && entry->isLink) {
    fs::path real = fs::weakly_canonical(utf8Path(requested), ec);
    if (!ec) r.target = utf8Text(real);
  }
  struct stat old {};
  const bool replacing = ::stat(r.target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // 07777 keeps the set-user-id, set-group-id and sticky bits along with the usual nine.
  if (replacing) mode = old.st_mode & 07777;
  // pid + counter makes the name unique among concurrent writers of this and other processes;
  // O_EXCL guards against anything left over.
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100 && r.fd < 0; ++attempt) {
    r.temp = r.target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    r.fd = ::open(r.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already taken is worth another try with the next counter value; a missing
    // folder, for instance, would fail each time.
    if (r.fd < 0 && errno != EEXIST) return Result<Replacement>::failure(systemErrorText("open", r.temp, errno));
  }
  if (r.fd < 0) return Result<Replacement>::failure(systemErrorText("open", r.temp, EEXIST));
  // The creation mode passed the umask; an existing file's own bits are restored exactly.
  if (replacing) platform::setPermissions(r.fd, mode);
  return r;
}

std::optional<std::string> renameIntoPlace(const Replacement& r) {
  int e = platform::renameReplacing(r.temp, r.target);
  if (e == 0) return std::nullopt;
  ::unlink(r.temp.c_str());
  return systemErrorText("rename", r.target, e);
}

std::optional<std::string> appendWithSingleWrite(const std::string& path, std::string_view data,
                                                 unsigned mode) {
  // With O_APPEND the system moves to the end of the file as part of the write, so another
  // appender's data is not overwritten.
  return writeWithFlags(path, data, mode, O_APPEND);
}

std::optional<std::string> makeDirs(const std::string& path) {
  // An empty path means there is no folder to make, which counts as success. Folders that already
  // exist are no error either.
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(utf8Path(path), ec);
  if (ec) return "mkdir " + path + ": " + ec.message();
  return std::nullopt;
}

bool pathExists(const std::string& path) { return platform::entryInfo(path).has_value(); }

}  // namespace tolvex
