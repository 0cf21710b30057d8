// Applies arbitrary text as environment JSON: no input may crash the
// readers, and a text that is no JSON object changes nothing.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nuvela_base/environment/env_types.h"
#include "nuvela_base/environment/impl/env_json_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nuvela::env_internal::MovaEnvValues values;
  values.iot_domain = "unchanged";
  nuvela::env_internal::EnvJsonDisablesBuiltin(text);
  nuvela::env_internal::ApplyEnvJson(text, &values);
  if (!nuvela::IsJsonObjectText(text) && values.iot_domain != "unchanged")
    __builtin_trap();
  return 0;
}
