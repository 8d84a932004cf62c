/*
 * Carries out the interface's file operations and registers them with the host under their names.
 * Each operation writes a trace line, resolves its paths through GetPath, does the work and turns
 * a failure into a FlagResult holding the error text. Binary content crosses the interface as
 * Base64, so Writefile decodes it and Readfile encodes it. Writefile goes through
 * replaceFileWhole, which prepares a temporary file and renames it, while Copyfile writes straight
 * into its target. No state is kept between calls.
 */
#include "services/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host.h"
#include "platform/files.h"
#include "shell/files_util.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "shell/utf8_path.h"

namespace tolvex {
namespace fs = std::filesystem;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the place of a character in kAlphabet, or -1 for one outside it. "=" also gives -1, so the
// decoder has to handle padding before it asks here.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string errnoText(const std::string& op, const std::string& path, int err) {
  return systemErrorText(op, path, err);
}

std::string parentOf(const std::string& path) { return utf8Text(utf8Path(path).parent_path()); }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is read back as four 6-bit indexes: "Man" is
    // 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. They sit at the top of the 24 bits with zeros below, so the
  // same shifts apply: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects four 6-bit values in acc and then emits three bytes, starting afresh for each group.
// Empty text decodes to an empty result, which is a success and differs from nullopt.
std::optional<std::string> base64Decode(std::string_view text, std::string* error) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;     // sextets in the current group
  int padding = 0;  // "=" seen in the current group
  size_t groupStart = 0;
  auto fail = [&](size_t at) -> std::optional<std::string> {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return std::nullopt;
  };
  bool ended = false;  // a padded group closed the data
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Comes before the check of ended, so line breaks after the padding are still accepted.
    if (c == '\r' || c == '\n') continue;
    if (ended) return fail(i);
    if (have == 0 && padding == 0) groupStart = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (have < 2) return fail(i);
      ++padding;
      if (have + padding == 4) {
        // Three characters hold 18 bits, of which the low 2 are filler; two hold 12 bits with 4 of
        // filler. For "TQ==", acc is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, the letter "M".
        if (padding == 1) {
          out += static_cast<char>((acc >> 10) & 0xFF);
          out += static_cast<char>((acc >> 2) & 0xFF);
        } else {
          out += static_cast<char>((acc >> 4) & 0xFF);
        }
        ended = true;
      }
      continue;
    }
    int v = base64Value(c);
    // Once a group has a "=", nothing but its remaining padding may follow, so "TQ=A" fails at
    // byte 3.
    if (v < 0 || padding > 0) return fail(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // A group cut short is reported at its first character: "TWFuTQ" fails with byte 4.
  if (!ended && (have != 0 || padding != 0)) return fail(groupStart);
  return out;
}

// The order matters: the bytes are written, flushed and closed before the rename makes them
// visible under the real name. Any earlier failure removes the temporary file and leaves the
// target as it was.
std::optional<std::string> replaceFileWhole(const std::string& requested, std::string_view bytes, unsigned mode) {
  auto r = openReplacement(requested, mode);
  if (!r) return r.error();
  std::optional<std::string> err;
  if (int e = writeAll(r->fd, bytes))
    err = errnoText("write", r->target, e);
  else if (::fsync(r->fd) != 0)
    err = errnoText("sync", r->target, errno);
  // The descriptor is closed on failure too, but a close error must not hide the first one.
  if (::close(r->fd) != 0 && !err) err = errnoText("close", r->target, errno);
  if (err) {
    ::unlink(r->temp.c_str());
    return err;
  }
  return renameIntoPlace(*r);
}

FlagResult Writefile(const std::string& path, const std::string& content, const std::string& mode) {
  traceLine("Writefile [" + mode + "]: " + path);
  const std::string full = GetPath(path);
  // Holds the decoded bytes outside the branch because the view in bytes points into it until the
  // write is done.
  std::string decoded;
  std::string_view bytes;
  if (mode == "Text") {
    bytes = content;
  } else if (mode == "Binary") {
    std::string error;
    auto d = base64Decode(content, &error);
    // Decoding comes before any folder is made, so malformed Base64 changes nothing on disk.
    if (!d) return FlagResult::fail(error);
    decoded = std::move(*d);
    bytes = decoded;
  } else {
    // Nothing sensible to write: refuse rather than empty the file.
    return FlagResult::fail("unknown mode \"" + mode + "\": expected \"Text\" or \"Binary\"");
  }
  if (auto err = makeDirs(parentOf(full))) return FlagResult::fail(*err);
  if (auto err = replaceFileWhole(full, bytes, 0644)) return FlagResult::fail(*err);
  return FlagResult::ok();
}

FlagResult Readfile(const std::string& path, const std::string& mode) {
  traceLine("Readfile [" + mode + "]: " + path);
  auto content = readWholeFile(GetPath(path));
  if (!content) return FlagResult::fail(content.error());
  if (mode == "Text") return FlagResult::ok(std::move(*content));
  if (mode == "Binary") return FlagResult::ok(base64Encode(*content));
  // Any other mode gets an empty payload, though an unreadable file has already been reported as a
  // failure by then.
  return FlagResult::ok("");
}

FlagResult Movefile(const std::string& source, const std::string& target) {
  traceLine("Movefile: " + source + " -> " + target);
  const std::string from = GetPath(source), to = GetPath(target);
  if (int e = platform::renameReplacing(from, to))
    return FlagResult::fail("rename " + from + " " + to + ": " + std::strerror(e));
  return FlagResult::ok();
}

FlagResult Removefile(const std::string& path) {
  traceLine("RemoveFile: " + path);
  // An empty path resolves to the program's own folder: never remove that by accident.
  if (path.empty()) return FlagResult::fail("remove: empty path");
  const std::string full = GetPath(path);
  std::error_code ec;
  // A path that does not exist is no error for remove_all, and a symbolic link is removed without
  // following it.
  fs::remove_all(utf8Path(full), ec);
  if (ec) return FlagResult::fail("remove " + full + ": " + ec.message());
  return FlagResult::ok();
}

FlagResult Copyfile(const std::string& source, const std::string& target) {
  traceLine("Copyfile: " + source + " -> " + target);
  const std::string from = GetPath(source), to = GetPath(target);
  // The source is opened first, so a missing source fails before the target is created or emptied.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FlagResult::fail(errnoText("open", from, errno));
  // Opening the target would empty the source when both are the same file: nothing to do.
  if (platform::sameFile(from, to)) {
    ::close(in);
    return FlagResult::ok();
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved at once, since the close that follows may overwrite errno.
    int e = errno;
    ::close(in);
    return FlagResult::fail(errnoText("open", to, e));
  }
  std::optional<std::string> err;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      err = errnoText("read", from, errno);
      break;
    }
    if (n == 0) break;
    if (int e = writeAll(out, {buf.data(), static_cast<size_t>(n)})) {
      err = errnoText("write", to, e);
      break;
    }
  }
  ::close(in);
  // Some write errors surface only at close, so its result counts unless an earlier error is
  // already held.
  if (::close(out) != 0 && !err) err = errnoText("close", to, errno);
  return err ? FlagResult::fail(*err) : FlagResult::ok();
}

FlagResult Makedir(const std::string& path) {
  traceLine("Makedir: " + path);
  if (auto err = makeDirs(GetPath(path))) return FlagResult::fail(*err);
  return FlagResult::ok();
}

FlagResult Readdir(const std::string& path) {
  traceLine("Readdir: " + path);
  const std::string full = GetPath(path);
  DIR* dir = ::opendir(full.c_str());
  if (!dir) return FlagResult::fail(errnoText("open", full, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting by bytes makes the answer repeatable and puts "B" before
  // "a".
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    // An entry that vanished meanwhile is left out.
    auto entry = platform::entryInfo(full + "/" + name);
    if (!entry) continue;
    if (!out.empty()) out += '|';
    // Entries are joined by "|": a 12-byte file "a" and a 5-byte file "b" give
    // "a,12,false|b,5,false".
    out += name + "," + std::to_string(entry->size) + "," + (entry->isDirectory ? "true" : "false");
  }
  return FlagResult::ok(std::move(out));
}

FlagResult AbsolutePath(const std::string& path) {
  traceLine("AbsolutePath: " + path);
  return FlagResult::ok(GetPath(path));
}

FlagResult FileExists(const std::string& path) {
  traceLine("FileExists: " + path);
  const std::string full = GetPath(path);
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) return FlagResult::ok("true");
  // ENOTDIR means that a part of the path before the last is not a folder, so nothing can exist
  // there. stat follows links, so a link to a missing file also answers "false". Other errors,
  // such as a denied folder, leave the question open and are failures.
  if (errno == ENOENT || errno == ENOTDIR) return FlagResult::ok("false");
  return FlagResult::fail(errnoText("stat", full, errno));
}

namespace {
// The interface's options record: {"Mode": "Text" | "Binary"}.
std::string modeArg(const Json& args, size_t index) {
  // A missing or malformed record matches neither mode name, so Writefile refuses it instead of
  // guessing a mode.
  if (!args.is_array() || index >= args.size() || !args[index].is_object()) return "";
  const Json& mode = args[index].value("Mode", Json());
  return mode.is_string() ? mode.get<std::string>() : "";
}
}  // namespace

// The lambdas fix the argument positions the interface must keep: the options record is third for
// Writefile, after path and content, but second for Readfile.
void registerFilesOperations(Host& host) {
  App& app = host.app();
  app.add("Writefile", [](const Json& a) {
    return Writefile(argString(a, 0), argString(a, 1), modeArg(a, 2)).toJson();
  });
  app.add("Readfile", [](const Json& a) { return Readfile(argString(a, 0), modeArg(a, 1)).toJson(); });
  app.add("Movefile", [](const Json& a) { return Movefile(argString(a, 0), argString(a, 1)).toJson(); });
  app.add("Removefile", [](const Json& a) { return Removefile(argString(a, 0)).toJson(); });
  app.add("Copyfile", [](const Json& a) { return Copyfile(argString(a, 0), argString(a, 1)).toJson(); });
  app.add("Makedir", [](const Json& a) { return Makedir(argString(a, 0)).toJson(); });
  app.add("Readdir", [](const Json& a) { return Readdir(argString(a, 0)).toJson(); });
  app.add("AbsolutePath", [](const Json& a) { return AbsolutePath(argString(a, 0)).toJson(); });
  app.add("FileExists", [](const Json& a) { return FileExists(argString(a, 0)).toJson(); });
}

}  // namespace tolvex
