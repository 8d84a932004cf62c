// The .ico decoder: whatever the bytes, the PNG it finds lies inside them and starts with PNG's
// signature.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "shell/ico.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view ico(reinterpret_cast<const char*>(data), size);
  const std::string_view png = largestPngInIcon(ico);
  if (png.empty()) return 0;
  FUZZ_CHECK(png.data() >= ico.data() && png.data() + png.size() <= ico.data() + ico.size());
  FUZZ_CHECK(png.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8));
  return 0;
}
