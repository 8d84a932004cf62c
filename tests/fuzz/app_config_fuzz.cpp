// The host configuration loader: any text laid over the defaults, then the record written and
// read back unchanged.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "shell/app_config.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const AppConfig config = applyYaml(defaultFileConfig(), text);
  FUZZ_CHECK(applyYaml(AppConfig{}, toYaml(config)) == config);
  return 0;
}
