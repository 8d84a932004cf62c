// gzip extraction: the input's bytes as a gzip file must give a result and never crash, and the
// input compressed by zlib (one or two members) must come back exactly.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "services/archive.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& file, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // extractor opens the file.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One gzip member holding `bytes`.
std::string gzipMember(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer covers the worst case, so a single deflate call with Z_FINISH must reach the end of
  // the stream. Empty input still gives a complete member.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = fuzz::workFolder();
  const fs::path archive = root / "input.gz", target = root / "output";
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  writeAll(archive, bytes);
  const FlagResult raw = UnzipGZFile(archive.string(), target.string());
  FUZZ_CHECK(raw.flag || !raw.data.empty());

  const size_t half = size / 2;
  // Five bytes become members of two and three; an input of zero or one byte makes the first
  // member empty.
  writeAll(archive, gzipMember(bytes.substr(0, half)) + gzipMember(bytes.substr(half)));
  const FlagResult packed = UnzipGZFile(archive.string(), target.string());
  FUZZ_CHECK(packed.flag);
  // The target may still hold output of the raw run, so equality also requires that to be
  // replaced.
  FUZZ_CHECK(readAll(target) == bytes);
  fuzz::emptyFolder(root);
  return 0;
}
