// The Linux answers of the file seam: stat and lstat, fchmod, rename.
#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace tolvex::platform {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // Inode numbers are unique only within one device, so both fields must match; any failed stat,
  // not just a missing file, gives false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::optional<EntryInfo> entryInfo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // For a link, the size is the length of its target path, not of the file it points to.
  return EntryInfo{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), static_cast<long long>(st.st_size)};
}

void setPermissions(int fd, unsigned mode) { ::fchmod(fd, static_cast<mode_t>(mode)); }

int renameReplacing(const std::string& from, const std::string& to) {
  // errno is read only after a failure, as success does not reset it.
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace tolvex::platform
