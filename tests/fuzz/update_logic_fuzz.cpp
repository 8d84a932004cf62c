// The update logic's rules over outside text: offered versions, installer URLs, the debug log's
// content, and byte counts.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "update/update_logic.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string current = in.ConsumeRandomLengthString(32);
  const std::string offered = in.ConsumeRandomLengthString(32);
  const long long bytes = in.ConsumeIntegral<long long>();
  const std::chrono::nanoseconds duration(in.ConsumeIntegral<int64_t>());
  const std::string rest = in.ConsumeRemainingBytesAsString();

  // Newer is a strict order: never both ways, never against itself.
  FUZZ_CHECK(!(isNewerVersion(current, offered) && isNewerVersion(offered, current)));
  FUZZ_CHECK(!isNewerVersion(current, current));

  // The installer's name stays one plain element of the download folder.
  const std::string name = installerFileName(rest);
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(name.find_first_of("/\\%") == std::string::npos);

  const std::string shown = formatBytes(bytes);
  FUZZ_CHECK(!shown.empty() && shown.size() < 32);
  FUZZ_CHECK(!formatDuration(duration).empty());
  (void)filterUpdateLogs(rest);
  return 0;
}
