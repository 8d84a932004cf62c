#pragma once
// Archive extraction for the interface: ZIP archives into a folder, gzip files into one file.
#include <optional>
#include <string>

#include "services/flag_result.h"

namespace tolvex {

class Host;

FlagResult UnzipZIPFile(const std::string& archive, const std::string& targetFolder);
FlagResult UnzipGZFile(const std::string& archive, const std::string& targetFile);

// Where a ZIP entry lands below `target` (both cleaned with `os`'s rules), or nothing when the
// entry must not be extracted there: a name that climbs out, an absolute name, or one that
// resolves to the target folder itself.
std::optional<std::string> zipEntryDestination(const std::string& os, const std::string& target,
                                               const std::string& entryName);

void registerArchiveOperations(Host& host);

}  // namespace tolvex
