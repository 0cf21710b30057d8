// Feeds arbitrary text to the switch parser: no input may crash it, and
// whatever it accepts stays within the documented limits.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nuvela_base/dump/dump_config_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvela::DumpConfig config;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (nuvela::DumpConfigParser::Parse(text, &config, 1741338301)) {
    if (config.valid_time_s < 1 || config.valid_time_s > 86400 ||
        config.clean_time_s < 1 || config.clean_time_s > 86400 ||
        config.max_storage_kb > 10485760 ||
        config.max_single_file_size_kb > config.max_storage_kb ||
        config.enabled_points.size() > nuvela::kDumpPointCount) {
      __builtin_trap();
    }
    for (const std::string& point : config.enabled_points) {
      if (!nuvela::IsDumpPointName(point))
        __builtin_trap();
    }
  }
  return 0;
}
