#pragma once
// The file questions whose answers each system gives in its own way, asked as shared code means
// them: is this the same file, what sits at a path (a link?), permission bits, a replacing rename.
#include <optional>
#include <string>

namespace tolvex::platform {

// Whether `a` and `b` name one and the same file, whatever their spelling (links followed, and
// hard links count). False when either does not exist.
bool sameFile(const std::string& a, const std::string& b);

// What sits at `path` itself, a final link not followed.
struct EntryInfo {
  bool isDirectory = false;  // a link to a directory is a link, not a directory
  bool isLink = false;
  long long size = 0;
};
// Nothing when nothing sits there (errno says why).
std::optional<EntryInfo> entryInfo(const std::string& path);

// Gives the open file `fd` the permission bits `mode`. Windows files carry none (their access
// list comes from the folder), so there it does nothing.
void setPermissions(int fd, unsigned mode);

// Renames `from` to `to`, replacing a file at `to` in one step, as POSIX rename does (the Windows
// runtime's refuses an existing target): 0, or the errno value of the failure.
int renameReplacing(const std::string& from, const std::string& to);

}  // namespace tolvex::platform
