/*
 * Walks the directory of an .ico file and picks its widest PNG, checking each range before reading
 * it. The result is a view into the caller's bytes and lives only as long as they do.
 */
#include "shell/ico.h"

#include <cstdint>

namespace tolvex {
namespace {

std::uint32_t readLe(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  // Starts at the last byte: 34 12 gives 0x12, then 0x1234. The cast keeps bytes from 0x80 up from
  // being sign-extended.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

}  // namespace

std::string_view largestPngInIcon(std::string_view ico) {
  // ICONDIR: reserved 0, type 1 (icon), entry count; then 16-byte entries.
  if (ico.size() < 6 || readLe(ico, 0, 2) != 0 || readLe(ico, 2, 2) != 1) return {};
  const std::size_t count = readLe(ico, 4, 2);
  if (ico.size() < 6 + count * 16) return {};
  std::string_view best;
  std::uint32_t bestSide = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + i * 16;
    // A stored 0 means 256 pixels.
    const std::uint32_t side = readLe(ico, entry, 1) == 0 ? 256 : readLe(ico, entry, 1);
    const std::uint64_t size = readLe(ico, entry + 8, 4);
    const std::uint64_t offset = readLe(ico, entry + 12, 4);
    // The 64-bit sum of two 32-bit values cannot wrap round and pass this test.
    if (offset + size > ico.size()) continue;
    std::string_view image = ico.substr(offset, size);
    if (image.substr(0, kPngSignature.size()) != kPngSignature) continue;
    if (best.empty() || side > bestSide) {
      best = image;
      bestSide = side;
    }
  }
  return best;
}

}  // namespace tolvex
