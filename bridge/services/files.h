#pragma once
// The interface's file system: eleven operations on paths that GetPath resolves. Each answers a
// FlagResult and writes its trace line to standard error.
#include <optional>
#include <string>
#include <string_view>

#include "services/flag_result.h"

namespace tolvex {

class Host;

// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding skips "\r" and "\n" and fails with
// "illegal base64 data at input byte N".
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text, std::string* error);

FlagResult Writefile(const std::string& path, const std::string& content, const std::string& mode);
FlagResult Readfile(const std::string& path, const std::string& mode);
FlagResult Movefile(const std::string& source, const std::string& target);
FlagResult Removefile(const std::string& path);
FlagResult Copyfile(const std::string& source, const std::string& target);
FlagResult Makedir(const std::string& path);
FlagResult Readdir(const std::string& path);
FlagResult AbsolutePath(const std::string& path);
FlagResult FileExists(const std::string& path);

// Replaces `path` whole: the bytes go to a uniquely named temporary file beside it, are flushed
// and renamed over it, so readers see the old content or the new one, never a part. An existing
// file keeps its permission bits; a new one gets `mode`. Returns the error text.
std::optional<std::string> replaceFileWhole(const std::string& path, std::string_view bytes, unsigned mode);

void registerFilesOperations(Host& host);

}  // namespace tolvex
