/*
 * Works out file locations as plain text, with the system's name as a parameter; these rules touch
 * no disk and follow no links. The location builders go through joinPath, which cleans what it
 * joins, so their results come out in one normal form. Two process-wide folders are set once by
 * Paths::init and read by GetPath together with the environment record, so both must be filled
 * before GetPath is used. The home folder and user name are the parts that ask the system.
 */
#include "shell/paths.h"

#include <cstdlib>
#include <vector>

#include "shell/env.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace tolvex {
namespace {

bool isWindows(const std::string& os) { return os == "windows"; }

bool isSep(const std::string& os, char c) { return c == '/' || (isWindows(os) && c == '\\'); }

// Length of the part of a Windows path that cleaning leaves alone: "C:" or "\\server\share".
size_t windowsVolumeLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // Exactly two leading separators start a share; with a third one the path is an ordinary rooted
  // path without a volume.
  if (p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
    size_t n = 2;
    while (n < p.size() && !sep(p[n])) ++n;  // server
    // For "\\srv\share\x" the server ends at 5 and the share at 11, so 11 is returned. A server
    // without a share returns its whole length.
    if (n < p.size()) {
      ++n;
      while (n < p.size() && !sep(p[n])) ++n;  // share
    }
    return n;
  }
  return 0;
}

}  // namespace

bool isAbsolutePath(const std::string& os, const std::string& path) {
  if (!isWindows(os)) return !path.empty() && path[0] == '/';
  size_t vol = windowsVolumeLength(path);
  // On Windows "\x" still depends on the current drive, so it does not count as absolute.
  if (vol == 0) return false;
  if (vol > 2) return true;  // UNC
  // "C:x" is relative to the current folder of drive C; only "C:\x" is absolute.
  return path.size() > 2 && isSep(os, path[2]);
}

std::string cleanPath(const std::string& os, const std::string& path) {
  const char sep = isWindows(os) ? '\\' : '/';
  size_t vol = isWindows(os) ? windowsVolumeLength(path) : 0;
  std::string volume = path.substr(0, vol);
  if (isWindows(os))
    for (auto& c : volume)
      if (c == '/') c = '\\';
  bool rooted = path.size() > vol && isSep(os, path[vol]);

  std::vector<std::string> parts;
  std::string cur;
  // Takes the element collected so far: "a//./b/../c" leaves a and c, because the empty element
  // and "." add nothing and ".." removes b.
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // A ".." removes only a real element. With none left it is dropped below a root ("/../a"
      // gives "/a") and kept in a relative path ("../../a" stays as it is).
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (size_t i = vol; i < path.size(); ++i) {
    if (isSep(os, path[i]))
      flush();
    else
      cur += path[i];
  }
  // The last element has no separator after it, so it is taken here.
  flush();

  std::string out = volume;
  if (rooted) out += sep;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  // Everything cancelled out, as in "a/..", which means the current folder.
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(const std::string& os, const std::string& a, const std::string& b) {
  // Joining an empty first part with a separator would turn the relative "b" into the rooted "/b".
  if (a.empty()) return cleanPath(os, b);
  if (b.empty()) return cleanPath(os, a);
  return cleanPath(os, a + (isWindows(os) ? "\\" : "/") + b);
}

std::string appDataFolder(const AppDataInputs& in) {
  std::string folder;
  if (isWindows(in.os)) {
    std::string name = in.appName;
    // "Tolvex.exe" becomes "Tolvex"; the comparison is case-sensitive.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
      name.resize(name.size() - 4);
    folder = in.appData ? joinPath(in.os, *in.appData, name) : name;
  } else if (in.os == "darwin") {
    folder = joinPath(in.os, "/Users", in.userName + "/Library/Application Support/" + in.appName);
  } else {
    folder = joinPath(in.os, in.home, ".config/" + in.appName);
  }
  // A missing APPDATA or an empty home leaves a relative folder here, which the working directory
  // makes absolute.
  if (!isAbsolutePath(in.os, folder) && !in.workingDir.empty())
    folder = joinPath(in.os, in.workingDir, folder);
  return folder;
}

bool filesBelowAppData(const std::string& os) { return isWindows(os) || os == "linux"; }

std::string resolvePath(const std::string& os, const std::string& path, const std::string& appData,
                        const std::string& basePath) {
  // An absolute path is returned as it came, without cleaning.
  if (isAbsolutePath(os, path)) return path;
  return joinPath(os, filesBelowAppData(os) ? appData : basePath, path);
}

std::string logPath(const std::string& os, const std::string& appData) {
  return joinPath(os, appData, "logs/app.log");
}

std::string singBoxPath(const std::string& os, const std::string& appData) {
  return joinPath(os, appData, isWindows(os) ? "sing-box/sing-box.exe" : "sing-box/sing-box");
}

std::string singBoxConfigDir(const std::string& os, const std::string& appData) {
  return joinPath(os, appData, "data/sing-box");
}

std::string hostConfigPath(const std::string& os, const std::string& appData,
                           const std::string& workingDir) {
  return joinPath(os, filesBelowAppData(os) ? appData : workingDir, "build/bin/data/user.yaml");
}

std::string debugLogPath(const std::string& os, const std::string& appData,
                         const std::string& basePath) {
  // macOS is named separately because filesBelowAppData is false for it, yet its debug log belongs
  // in the application-data folder.
  if (filesBelowAppData(os) || os == "darwin") return joinPath(os, appData, "logs/app_debug.log");
  return joinPath(os, basePath, "app_debug.log");
}

namespace {
// A static inside a function is built on first use, so the order in which source files initialize
// their globals does not matter.
std::string& appDataSlot() {
  static std::string s;
  return s;
}
std::string& workingDirSlot() {
  static std::string s;
  return s;
}
}  // namespace

// No lock guards these strings and the getters return references to them, so this has to finish
// before other threads ask.
void Paths::init(std::string appData, std::string workingDir) {
  appDataSlot() = std::move(appData);
  workingDirSlot() = std::move(workingDir);
}
const std::string& Paths::appData() { return appDataSlot(); }
const std::string& Paths::workingDir() { return workingDirSlot(); }

std::string GetPath(const std::string& path) {
  const auto& env = Environment::get().record();
  return resolvePath(env.os, path, Paths::appData(), env.basePath);
}

std::string currentHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
#if !defined(_WIN32)
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return {};
}

std::string currentUserName() {
#if !defined(_WIN32)
  // The order is the reverse of currentHome: the password database decides, and USER is only the
  // fallback.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
#endif
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return {};
}

}  // namespace tolvex
