#pragma once
// Force-included into every host source of the Windows build: the few POSIX names the shared
// file code uses that mean the same thing on the C runtime. Whatever Windows answers differently
// (same file? a link? permission bits, a rename that replaces) is asked through platform/files.h.
// Paths are UTF-8 narrow strings; the manifest makes UTF-8 the process's code page, so the
// runtime's narrow calls take them as they are.
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Binary mode always (the runtime's text mode would rewrite line ends), and no handle inherited
// by children, as close-on-exec does.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
// The Unix mode bits an archive records for its entries, read on every system.
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_ISUID
#define S_ISUID 04000
#endif
#ifndef S_ISGID
#define S_ISGID 02000
#endif

inline int fsync(int fd) { return _commit(fd); }
inline int mkdir(const char* path, int) { return _mkdir(path); }
inline struct tm* localtime_r(const time_t* t, struct tm* out) { return localtime_s(out, t) == 0 ? out : nullptr; }
inline struct tm* gmtime_r(const time_t* t, struct tm* out) { return gmtime_s(out, t) == 0 ? out : nullptr; }
#endif
