// ZIP extraction. Half the inputs are archives of their own bytes; the other half are entry
// names (one a line) put into an archive made with libzip. Either way nothing may land outside
// the target folder, and the path rule itself is checked for both systems' separators.
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_folder.h"
#include "services/archive.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void checkPathRule(const std::string& name) {
  for (const auto& [os, target, separator] : {std::tuple{"linux", "/srv/target", '/'},
                                               std::tuple{"windows", "C:\\target", '\\'}}) {
    const auto dest = zipEntryDestination(os, target, name);
    if (!dest) continue;
    const std::string prefix = std::string(target) + separator;
    FUZZ_CHECK(dest->size() > prefix.size() && dest->compare(0, prefix.size(), prefix) == 0);
    FUZZ_CHECK(dest->find(std::string(1, separator) + ".." + separator) == std::string::npos);
  }
}

// Writes an archive whose entries are the given names, each holding its own name; odd entries
// carry a symbolic link's mode, every third a folder.
bool makeArchive(const fs::path& file, const std::vector<std::string>& names) {
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    zip_source_t* source = zip_source_buffer(z, names[i].data(), names[i].size(), 0);
    const zip_int64_t index = zip_file_add(z, names[i].c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    const zip_uint32_t mode = i % 3 == 2 ? S_IFDIR | 0755 : i % 2 ? S_IFLNK | 0777 : S_IFREG | 0644;
    zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  return zip_close(z) == 0 || (zip_discard(z), false);
}

// Whether every path below `root` lies below `target`, apart from the archive and the target's
// own folders.
bool onlyInsideTarget(const fs::path& root, const fs::path& target, const fs::path& archive) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& p = entry.path();
    if (p == archive || p == target || p == target.parent_path()) continue;
    const auto rel = p.lexically_relative(target);
    if (rel.empty() || *rel.begin() == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const fs::path& root = fuzz::workFolder();
  const fs::path archive = root / "input.zip", target = root / "out" / "target";
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] & 1) {
    std::ofstream(archive, std::ios::binary).write(rest.data(), static_cast<std::streamsize>(rest.size()));
  } else {
    std::vector<std::string> names = lines(rest);
    if (names.size() > 16) names.resize(16);
    for (const auto& name : names) checkPathRule(name);
    if (!makeArchive(archive, names)) {
      fuzz::emptyFolder(root);
      return 0;
    }
  }
  const FlagResult result = UnzipZIPFile(archive.string(), target.string());
  FUZZ_CHECK(result.flag || !result.data.empty());
  FUZZ_CHECK(onlyInsideTarget(root, target, archive));
  fuzz::emptyFolder(root);
  return 0;
}
