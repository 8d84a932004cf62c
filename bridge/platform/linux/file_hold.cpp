/*
 * Does nothing with handle_, and take reports success for any path, even a missing one.
 */
#include "platform/file_hold.h"

namespace tolvex::platform {

FileHold::~FileHold() = default;

std::optional<std::string> FileHold::take(const std::string&) { return std::nullopt; }

void FileHold::keepUntilExit() {}

void FileHold::release() {}

}  // namespace tolvex::platform
