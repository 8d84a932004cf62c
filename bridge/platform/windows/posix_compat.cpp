// The parts of posix_compat.h that need the Windows API.
#include <windows.h>

#include <cerrno>

#include "platform/windows/text.h"

// Renames a file over an existing target and reports as POSIX rename does: 0, or -1 with the cause
// in errno.
int renameReplacing(const char* from, const char* to) {
  using tolvex::platform::win::widen;
  if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    // Copying is not allowed in the flags, so a move to another volume fails here.
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO;
  }
  return -1;
}
