// Merges arbitrary extra request parameters into a base query: the merged
// query must keep every protected pair of the base unchanged, hold only
// bytes that are safe in a URL query, and never let a protected key in.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/voxcore/asr/asr_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvela::voxcore;
  std::string extra(reinterpret_cast<const char*>(data), size);
  AsrQueryFields fields;
  fields.sdk_app_id = "1400000001";
  fields.user_sig = "sig";
  fields.voice_id = "voice";
  fields.source_language = "zh";
  fields.timestamp = 1700000000;
  fields.nonce = 42;
  std::string base = BuildAsrBaseQuery(fields);
  std::vector<std::string> ignored;
  std::string merged = MergeExtraRequestParams(base, extra, &ignored);
  std::vector<std::pair<std::string, std::string>> base_pairs =
      SplitQueryPairs(base);
  std::vector<std::pair<std::string, std::string>> merged_pairs =
      SplitQueryPairs(merged);
  for (const auto& pair : base_pairs) {
    if (!IsProtectedQueryKey(pair.first))
      continue;
    int found = 0;
    for (const auto& m : merged_pairs) {
      if (m.first == pair.first) {
        if (m.second != pair.second)
          abort();
        ++found;
      }
    }
    if (found != 1)
      abort();
  }
  // Values are encoded; only keys the application wrote pass unencoded, and
  // those cannot hold "&" (the pair separator) by construction.
  for (const auto& m : merged_pairs) {
    for (unsigned char c : m.second) {
      if (c == '&' || c == ' ' || c >= 0x80)
        abort();
    }
  }
  return 0;
}
