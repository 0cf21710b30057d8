// Parses arbitrary bytes as an event stream, whole and in blocks whose
// sizes the input chooses: no crash, memory within the caps, and the same
// events either way.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/logging.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/tts/online/sse_event_stream_parser.h"

namespace {

using nuvela::voxcore::tts::SseEvent;
using nuvela::voxcore::tts::SseEventStreamParser;

struct Outcome {
  std::vector<std::string> events;
  bool ok = true;
};

Outcome Parse(const uint8_t* data,
              size_t size,
              const std::vector<size_t>& blocks) {
  Outcome outcome;
  SseEventStreamParser parser([&outcome](const SseEvent& event) {
    if (event.data.size() > SseEventStreamParser::kMaxEventDataBytes)
      abort();
    outcome.events.push_back(event.event + '\0' + event.data);
  });
  size_t offset = 0;
  for (size_t i = 0; offset < size; ++i) {
    const size_t want = blocks.empty() ? size : blocks[i % blocks.size()];
    const size_t n = want < size - offset ? want : size - offset;
    if (!parser.FeedEventStream(reinterpret_cast<const char*>(data) + offset,
                                n)) {
      outcome.ok = false;
      return outcome;
    }
    offset += n;
  }
  outcome.ok = parser.Finish();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parsers log every refusal; fuzzing needs no log.
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    nuvela::SetLogLevel(nuvela::kFatal);
    return true;
  }();
  (void)quiet;
  // The first bytes, up to a 0, give the block sizes (1 to 255).
  std::vector<size_t> blocks;
  size_t i = 0;
  for (; i < size && i < 16 && data[i] != 0; ++i)
    blocks.push_back(data[i]);
  if (i < size)
    ++i;
  const Outcome whole = Parse(data + i, size - i, {});
  const Outcome split = Parse(data + i, size - i, blocks);
  if (whole.ok != split.ok || (whole.ok && whole.events != split.events))
    abort();
  return 0;
}
