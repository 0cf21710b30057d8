// Feeds arbitrary bytes to the suite-file parser: it must answer with an
// error or a map that serializes back to the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "platform/foundation/ns_user_defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  NuvelaUserDefaultsMap values;
  if (NuvelaParseUserDefaults(bytes, &values) ==
          NSUserDefaultsLoadError::kNone &&
      NuvelaSerializeUserDefaults(values) != bytes) {
    abort();
  }
  return 0;
}
