#pragma once
// Paths travel through the host as UTF-8 texts. std::filesystem reads a plain narrow text in the
// C runtime's locale, which on Windows (mingw's msvcrt) takes each byte for one character, so
// "C:\Users\Иван" would name another folder; these cross over as UTF-8 explicitly instead.
#include <filesystem>
#include <string>

namespace tolvex {

inline std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tolvex
