/*
 * Builds icon files in memory and checks which embedded image the reader picks out of them. The
 * icon() helper lays out the directory and then the images, and the tests vary one property at a
 * time: image kind, side, type field or length.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/ico.h"

using tolvex::largestPngInIcon;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

void putLe(std::string& out, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Entry {
  int side;  // 0 stands for 256
  std::string image;
};

std::string icon(const std::vector<Entry>& entries, int type = 1) {
  std::string out;
  putLe(out, 0, 2);
  putLe(out, type, 2);
  putLe(out, entries.size(), 2);
  // Images start after the 6-byte header and one 16-byte record per entry, so with two entries the
  // first image sits at 38.
  std::size_t offset = 6 + entries.size() * 16;
  for (const Entry& e : entries) {
    out.push_back(static_cast<char>(e.side));
    out.push_back(static_cast<char>(e.side));
    out.append(2, '\0');
    putLe(out, 1, 2);
    putLe(out, 32, 2);
    putLe(out, e.image.size(), 4);
    putLe(out, offset, 4);
    offset += e.image.size();
  }
  for (const Entry& e : entries) out += e.image;
  return out;
}

}  // namespace

TEST(Icon, TheLargestPngEntryIsTaken) {
  const std::string small = kPng + "small", large = kPng + "large", bitmap = "BMPDATA";
  EXPECT_EQ(largestPngInIcon(icon({{16, small}, {32, large}, {48, bitmap}})), large);
  EXPECT_EQ(largestPngInIcon(icon({{0, large}, {48, small}})), large);  // 0 is 256 pixels
}

TEST(Icon, NothingForOtherBytes) {
  const std::string png = kPng + "x";
  // One entry puts the image at 22 and its 9 bytes end at 31, so cutting at 30 loses just the last
  // byte.
  const std::string cut = icon({{32, png}}).substr(0, 30);  // the image runs past the end
  const std::string cases[] = {"", png, icon({{32, png}}, 2), icon({{32, "BMPDATA"}}), cut};
  for (const std::string& bytes : cases) EXPECT_TRUE(largestPngInIcon(bytes).empty()) << bytes.size();
}
