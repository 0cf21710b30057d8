// Splits arbitrary bytes into appends at fuzzer-chosen offsets, with
// fuzzer-chosen extra delimiters and end mark: the queued requests,
// followed by what stays buffered, are the whole text in order, and the end
// mark leaves nothing buffered.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/logging.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/tts/internal/synthesis_request_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::voxcore::tts::SynthesisRequest;
  using nuvela::voxcore::tts::SynthesisRequestQueue;
  // Every append logs; fuzzing needs no log.
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    nuvela::SetLogLevel(nuvela::kFatal);
    return true;
  }();
  (void)quiet;
  FuzzedDataProvider input(data, size);
  std::vector<std::string> extra;
  const int extra_count = input.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < extra_count; ++i)
    extra.push_back(input.ConsumeRandomLengthString(4));
  const bool is_end = input.ConsumeBool();
  std::vector<size_t> lengths;
  const int append_count = input.ConsumeIntegralInRange<int>(1, 16);
  for (int i = 0; i < append_count; ++i)
    lengths.push_back(input.ConsumeIntegralInRange<size_t>(0, 64));
  const std::string text = input.ConsumeRemainingBytesAsString();

  SynthesisRequestQueue queue;
  std::string requests;
  size_t begin = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const bool last = i + 1 == lengths.size();
    const std::string piece =
        last ? text.substr(begin) : text.substr(begin, lengths[i]);
    begin += piece.size();
    if (piece.empty() && !(last && is_end))
      continue;
    if (!queue.Append("id", piece, last && is_end, 1, extra))
      __builtin_trap();
    // One request per append at most.
    if (queue.pending() > 1)
      __builtin_trap();
    SynthesisRequest request;
    if (queue.Pop(&request)) {
      if (request.text.empty() && !request.is_end)
        __builtin_trap();
      requests += request.text;
    }
  }
  if (is_end && queue.buffered() != 0)
    __builtin_trap();
  if (requests.size() + queue.buffered() != text.size() ||
      text.compare(0, requests.size(), requests) != 0) {
    __builtin_trap();
  }
  return 0;
}
