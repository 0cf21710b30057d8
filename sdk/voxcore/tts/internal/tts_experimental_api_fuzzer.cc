// Applies arbitrary bytes as an experimental-API call of the synthesis
// pipeline, on top of settings already made: no crash, no hang, and the
// delimiters kept are never empty strings.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/logging.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/tts/internal/tts_experimental_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::voxcore::tts::TTSExperimentalSettings;
  // Every refusal logs; fuzzing needs no log.
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    nuvela::SetLogLevel(nuvela::kFatal);
    return true;
  }();
  (void)quiet;
  TTSExperimentalSettings settings;
  settings.Apply(R"({"api":"setExtraSentenceDelimiters",)"
                 R"("params":{"delimiters":["x"]}})");
  settings.Apply(std::string(reinterpret_cast<const char*>(data), size));
  for (const std::string& delimiter : settings.extra_sentence_delimiters()) {
    if (delimiter.empty())
      __builtin_trap();
  }
  settings.online_extra_params();
  return 0;
}
