/*
 * Unpacks zip archives into a folder and gzip files into a single target file, and registers both
 * as app operations. A zip entry's recorded mode and its destination are worked out and checked
 * before anything of that entry reaches the disk. The first failure ends the run with an error
 * text, and entries extracted earlier stay where they are. Gzip data streams through zlib in fixed
 * buffers, with consecutive members appended to the same target.
 */
#include "services/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "host.h"
#include "shell/env.h"
#include "shell/files_util.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "shell/utf8_path.h"

namespace tolvex {
namespace {

constexpr char kInvalidPath[] = "invalid file path";

bool isWindows(const std::string& os) { return os == "windows"; }

// Closes its descriptor on every return path; -1 means it holds none. Don't copy one: both copies
// would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The permission bits and kind an entry asks for, the way the archive's maker recorded them:
// Unix makers store st_mode in the high half of the external attributes, DOS makers only a
// read-only flag.
struct EntryMode {
  unsigned type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ...
  unsigned perm = 0666;
};

// Starts from defaults and overrides them only with what the archive records. For a Unix entry
// with attributes 0x81ED0000, the shift gives 0100755: a regular file with permissions 0755.
EntryMode entryMode(zip_t* zip, zip_uint64_t index, bool nameIsDir) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  EntryMode m;
  m.type = nameIsDir ? S_IFDIR : S_IFREG;
  m.perm = nameIsDir ? 0777 : 0666;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return m;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) {
    unsigned mode = attributes >> 16;
    if (mode == 0) return m;  // nothing recorded
    // A trailing slash in the name outweighs the recorded kind; without one, a recorded directory
    // kind still counts.
    if (mode & S_IFMT) m.type = nameIsDir ? S_IFDIR : (mode & S_IFMT);
    // The set-id bits are kept here so that the caller can see them and refuse the entry.
    m.perm = mode & 07777;
  } else if (!nameIsDir && (attributes & 0x01)) {
    m.perm = 0444;  // DOS read-only
  }
  return m;
}

}  // namespace

// Returns where an entry goes, or nullopt if the joined path is not strictly below the target.
std::optional<std::string> zipEntryDestination(const std::string& os, const std::string& target,
                                               const std::string& entryName) {
  if (entryName.empty()) return std::nullopt;
  // Absolute names are refused outright: joining would otherwise quietly move them below the
  // target, which is not where the archive's maker meant them.
  if (entryName[0] == '/' || (isWindows(os) && (entryName[0] == '\\' || (entryName.size() >= 2 && entryName[1] == ':'))))
    return std::nullopt;
  const std::string clean = cleanPath(os, target);
  const std::string dest = joinPath(os, clean, entryName);
  // The prefix ends in a separator so that a sibling sharing the start of the name fails: for
  // target /data/app, /data/app2/x does not begin with /data/app/.
  const std::string prefix = clean + (isWindows(os) ? "\\" : "/");
  if (dest.size() <= prefix.size() || dest.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return dest;
}

FlagResult UnzipZIPFile(const std::string& archive, const std::string& targetFolder) {
  traceLine("UnzipZIPFile: " + archive + " -> " + targetFolder);
  const std::string os = Environment::get().record().os;
  const std::string from = GetPath(archive), to = GetPath(targetFolder);
  int code = 0;
  // The archive is only read, so the deleter discards the handle rather than committing changes
  // through zip_close.
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip(zip_open(from.c_str(), ZIP_RDONLY, &code),
                                                [](zip_t* z) { zip_discard(z); });
  if (!zip) {
    // With no archive handle to ask, the message has to be built from the bare error code.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "open " + from + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return FlagResult::fail(text);
  }
  // Reads the error stored in the archive handle, so call it straight after the failing call,
  // before another libzip call can replace it.
  auto zipError = [&](const std::string& what) {
    return FlagResult::fail(what + ": " + zip_error_strerror(zip_get_error(zip.get())));
  };
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (!rawName) return zipError("entry " + std::to_string(i));
    const std::string name = rawName;
    const bool nameIsDir = !name.empty() && name.back() == '/';
    const EntryMode mode = entryMode(zip.get(), index, nameIsDir);
    auto dest = zipEntryDestination(os, to, name);
    // Links could point anywhere and set-id bits would hand out rights: neither is extracted.
    const bool unsafe = mode.type == S_IFLNK || (mode.type != S_IFREG && mode.type != S_IFDIR) ||
                        (mode.perm & (S_ISUID | S_ISGID));
    if (!dest || unsafe) {
      traceLine("UnzipZIPFile: invalid file path");
      return FlagResult::fail(kInvalidPath);
    }
    if (mode.type == S_IFDIR) {
      makeDirs(*dest);  // a failure shows up with the first file inside it
      continue;
    }
    // An archive need not list a file's folders as entries of their own, so the parents are
    // created here.
    if (auto err = makeDirs(utf8Text(utf8Path(*dest).parent_path()))) return FlagResult::fail(*err);
    // An existing file is emptied and keeps its permissions; the recorded ones apply only to a
    // newly created file, less the umask. The mask also drops the sticky bit.
    Fd out{::open(dest->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.perm & 0777)};
    if (out.fd < 0) return FlagResult::fail(systemErrorText("open", *dest, errno));
    // Declared inside the loop, so each entry is closed before the next one opens and before the
    // archive handle goes.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen_index(zip.get(), index, 0), zip_fclose);
    if (!entry) return zipError("open " + name);
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
      if (n < 0) return FlagResult::fail("read " + name + ": " + zip_error_strerror(zip_file_get_error(entry.get())));
      if (n == 0) break;
      if (int e = writeAll(out.fd, {buf.data(), static_cast<size_t>(n)}))
        return FlagResult::fail(systemErrorText("write", *dest, e));
    }
  }
  return FlagResult::ok();
}

FlagResult UnzipGZFile(const std::string& archive, const std::string& targetFile) {
  traceLine("UnzipGZFile: " + archive + " -> " + targetFile);
  const std::string from = GetPath(archive), to = GetPath(targetFile);
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return FlagResult::fail(systemErrorText("open", from, errno));
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return FlagResult::fail(systemErrorText("open", to, errno));

  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify the checksum and
  // length in its trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return FlagResult::fail("gzip: out of memory");
  // Set up only after inflateInit2 succeeded, so inflateEnd never runs on an uninitialised stream.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::vector<unsigned char> input(1 << 16), output(1 << 16);
  bool atMemberStart = true;  // before the first byte of a member
  bool anyMember = false;
  bool eof = false;
  for (;;) {
    // Refill only once all input is consumed: next_in goes back to the start of the buffer, which
    // would overwrite bytes not yet read.
    if (z.avail_in == 0 && !eof) {
      ssize_t n = ::read(in.fd, input.data(), input.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return FlagResult::fail(systemErrorText("read", from, errno));
      }
      if (n == 0) eof = true;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    if (z.avail_in == 0 && eof) {
      // Input may end only between members. An empty file has had no member and reports an invalid
      // header; one cut off inside a member reports an unexpected end.
      if (atMemberStart && anyMember) return FlagResult::ok();  // every member complete
      return FlagResult::fail(atMemberStart ? "gzip: invalid header" : "gzip: unexpected end of file");
    }
    // Zlib would take anything for a header; check the magic so a non-gzip file is named as such.
    if (atMemberStart && z.avail_in >= 1) {
      // If only one byte has arrived, only that one is checked here, and zlib judges the second.
      if (z.next_in[0] != 0x1f || (z.avail_in >= 2 && z.next_in[1] != 0x8b))
        return FlagResult::fail("gzip: invalid header");
    }
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = output.size() - z.avail_out;
    if (produced)
      if (int e = writeAll(out.fd, {reinterpret_cast<const char*>(output.data()), produced}))
        return FlagResult::fail(systemErrorText("write", to, e));
    // The reset leaves next_in and avail_in alone, so bytes already buffered after this member are
    // read as the next one. It also zeroes total_in, which the checks below count per member.
    if (rc == Z_STREAM_END) {
      // Another member may follow: read it into the same target.
      inflateReset(&z);
      atMemberStart = true;
      anyMember = true;
      continue;
    }
    // Z_BUF_ERROR only means that no progress was possible, for instance for lack of input, so the
    // loop goes round and refills.
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (z.total_in > 0 || produced) atMemberStart = false;
      continue;
    }
    // The fixed gzip header is 10 bytes long, so an error on a member's first pass before that
    // point is blamed on the header. A wrong compression method, for example, fails after 4 bytes.
    if (rc == Z_DATA_ERROR && atMemberStart && z.total_in < 10)
      return FlagResult::fail("gzip: invalid header");
    return FlagResult::fail(std::string("gzip: ") + (z.msg ? z.msg : "damaged data"));
  }
}

// Arguments are positional: the archive first, then the target folder or file.
void registerArchiveOperations(Host& host) {
  App& app = host.app();
  app.add("UnzipZIPFile", [](const Json& a) { return UnzipZIPFile(argString(a, 0), argString(a, 1)).toJson(); });
  app.add("UnzipGZFile", [](const Json& a) { return UnzipGZFile(argString(a, 0), argString(a, 1)).toJson(); });
}

}  // namespace tolvex
