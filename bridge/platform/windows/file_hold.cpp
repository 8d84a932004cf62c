#include "platform/file_hold.h"

#include "platform/windows/text.h"

namespace tolvex::platform {

FileHold::~FileHold() {
  if (handle_) ::CloseHandle(handle_);
}

std::optional<std::string> FileHold::take(const std::string& path) {
  // Reading stays shared: the signature check, the launcher's own hold and the installer's start
  // read the file. Writing, deleting and renaming wait until every hold is gone.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    const char* reason = error == ERROR_SHARING_VIOLATION ? "the file is in use by another program"
                         : error == ERROR_ACCESS_DENIED   ? "access denied"
                         : error == ERROR_FILE_NOT_FOUND  ? "no such file"
                                                          : nullptr;
    return "open " + path + ": " + (reason ? reason : "Windows error " + std::to_string(error));
  }
  if (handle_) ::CloseHandle(handle_);
  handle_ = h;
  return std::nullopt;
}

void FileHold::keepUntilExit() { handle_ = nullptr; }

void FileHold::release() {
  if (handle_) ::CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace tolvex::platform
