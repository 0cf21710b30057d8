// Feeds the reader arbitrary bytes in pieces whose sizes the input chooses,
// then flushes it: no crash, no read or write out of bounds, and only
// frames of the reader's output format.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "base/logging.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/ogg_opus_reader/ogg_opus_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::voxcore::OggOpusReader;
  // The parsers log every refusal; fuzzing needs no log.
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    nuvela::SetLogLevel(nuvela::kFatal);
    return true;
  }();
  (void)quiet;
  static OggOpusReader* reader = new OggOpusReader();
  reader->Reset();
  OggOpusReader::FrameList frames;
  // The first byte picks the piece size (1 to 256 bytes, 0 for whole).
  size_t piece = size;
  if (size > 0) {
    piece = data[0] == 0 ? size : data[0];
    ++data;
    --size;
  }
  size_t offset = 0;
  while (offset < size) {
    const size_t n = piece < size - offset ? piece : size - offset;
    if (!reader->Feed(data + offset, n, &frames))
      break;
    offset += n;
  }
  reader->Flush(&frames);
  for (const auto& frame : frames) {
    if (frame->sample_rate() != 48000 ||
        (frame->channels() != 1 && frame->channels() != 2) ||
        frame->size() == 0 || frame->size() % (2 * frame->channels()) != 0)
      abort();
  }
  return 0;
}
