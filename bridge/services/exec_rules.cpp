/*
 * Works out how a child program is started and how its output is cut into lines. The system's name
 * arrives as text, so one build can answer for Windows and for other systems. The free functions
 * share no state. LineSplitter does keep some: pending_ carries an unfinished line from one feed
 * to the next, so finish has to follow the last feed or that tail is not delivered.
 */
#include "services/exec_rules.h"

#include <algorithm>
#include <cctype>


namespace tolvex {
namespace {

bool isWindows(const std::string& os) { return os == "windows"; }

// An entry without "=" yields its whole text, because substr stops at the end when find returns
// npos.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool sameName(const std::string& os, std::string a, std::string b) {
  if (isWindows(os)) {
    auto upper = [](std::string& s) {
      // toupper is undefined for negative values, so each char passes through unsigned char first.
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    upper(a);
    upper(b);
  }
  return a == b;
}

}  // namespace

std::string chooseProgram(const std::string& given, const std::string& resolved, PathCheck resolvedCheck) {
  return resolvedCheck == PathCheck::NotFound ? given : resolved;
}

bool isCoreProgram(const std::string& os, const std::string& path) {
  if (isWindows(os)) return path.find("sing-box.exe") != std::string::npos;
  size_t slash = path.find_last_of('/');
  // Compares from the file name's first character to the end of the path, so "/opt/sing-box"
  // matches while "/opt/sing-box/run" does not.
  return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "sing-box") == 0;
}

std::vector<std::string> childEnvironment(const std::string& os, const EnvEntries& env,
                                          const std::vector<std::string>& hostEnv, bool core) {
  if (core) {
    std::vector<std::string> out = hostEnv;
    for (const char* entry : kCoreEnvironment) out.push_back(entry);
    return out;
  }
  if (env.empty()) return hostEnv;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  if (isWindows(os)) {
    auto named = [&](const std::string& e) { return sameName(os, nameOf(e), "SYSTEMROOT"); };
    // The host may spell the name in another case: "SystemRoot=C:\Windows" is found too and goes
    // in as "SYSTEMROOT=C:\Windows". If the host has no such entry, nothing is added.
    if (std::none_of(out.begin(), out.end(), named)) {
      auto host = std::find_if(hostEnv.begin(), hostEnv.end(), named);
      if (host != hostEnv.end()) out.push_back("SYSTEMROOT" + host->substr(host->find('=')));
    }
  }
  return out;
}

RewrittenArgs rewriteCoreArguments(const std::string& os, const std::vector<std::string>& args,
                                   const std::string& appData) {
  static const std::string marker = "data/sing-box";
  const std::string folder = appData + (isWindows(os) ? "\\" : "/") + "sing-box";
  RewrittenArgs out;
  for (const auto& arg : args) {
    // Off Windows the core's folder from GetSingBoxConfigDir is an absolute path with forward
    // slashes that itself contains the marker; it is already resolved and must stay as it is.
    const bool resolved = !isWindows(os) && !arg.empty() && arg.front() == '/';
    size_t at = resolved ? std::string::npos : arg.find(marker);
    if (at == std::string::npos) {
      out.args.push_back(arg);
      continue;
    }
    std::string changed = arg;
    // Just the marker is swapped and the rest keeps its slashes: on Windows with appData "C:\A",
    // "data/sing-box/c.json" becomes "C:\A\sing-box/c.json".
    changed.replace(at, marker.size(), folder);
    out.changes.emplace_back(arg, changed);
    out.args.push_back(std::move(changed));
  }
  return out;
}

std::string formatArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out + "]";
}

std::string formatExecOptions(bool convert, const EnvEntries& env) {
  std::string out = std::string("{") + (convert ? "true" : "false") + " map[";
  for (size_t i = 0; i < env.size(); ++i) out += (i ? " " : "") + env[i].first + ":" + env[i].second;
  return out + "]}";
}

// Steps back from the limit, at most three bytes, to find where a character starts. With max_ 4
// and "abc" followed by a three-byte character, byte 4 is a continuation and byte 3 the start, so
// the cut falls at 3. The back > 0 tests prevent an empty piece, which would keep the callers'
// loops from advancing.
size_t LineSplitter::pieceEnd(std::string_view text) const {
  size_t end = max_;
  if (text.size() <= end) return text.size();
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t back = end;
  while (back > 0 && end - back < 3 && continuation(back)) --back;
  // Cut before the character's first byte, unless that is no character start at all.
  if (back < end && back > 0 && static_cast<unsigned char>(text[back]) >= 0xC0) return back;
  return end;
}

void LineSplitter::deliver(std::string_view line) {
  while (line.size() > max_) {
    size_t end = pieceEnd(line);
    sink_(line.substr(0, end));
    line.remove_prefix(end);
  }
  sink_(line);
}

void LineSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string_view rest = pending_;
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    deliver(line);
    rest.remove_prefix(nl + 1);
  }
  // No break in sight: hand on whole pieces early so the buffer stays bounded. Two bytes stay
  // behind so that a "\r" before a coming "\n" never turns into a piece of its own.
  while (rest.size() >= max_ + 2) {
    size_t end = pieceEnd(rest);
    sink_(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // rest is a view into pending_, so the consumed front is erased once, after the view's last use.
  pending_.erase(0, pending_.size() - rest.size());
}

void LineSplitter::finish() {
  if (pending_.empty()) return;
  std::string_view line = pending_;
  // A lone "\r" left at the end therefore gives one empty line.
  if (line.back() == '\r') line.remove_suffix(1);
  deliver(line);
  pending_.clear();
}

}  // namespace tolvex
