// The platform decoder's demuxing and decoding on in-memory bytes: any
// input must end in a refusal, an error or an end, never in a crash, a
// hang or PCM of an impossible format.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/media_decode_session.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::av_standin::MediaDecodeSession;
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  if (size < 1)
    return 0;
  // The first byte picks precise timing and the start, as the decoder's
  // callers do.
  const bool precise = data[0] & 1;
  const int64_t start_us = (data[0] >> 1) * 50000;
  MediaDecodeSession session;
  if (!session.Open(nuvela::av_standin::MemoryByteSource(
                        std::vector<uint8_t>(data + 1, data + size)),
                    "", precise)) {
    return 0;
  }
  if (!session.Start(session.audio_streams().back(), start_us, -1))
    return 0;
  nuvela::av_standin::PcmChunk chunk;
  for (int i = 0; i < 4000; ++i) {
    if (session.Next(&chunk) != MediaDecodeSession::kChunk)
      break;
    if (chunk.channels < 1 || chunk.channels > 64 || chunk.sample_rate < 1 ||
        chunk.bytes.size() % (2 * static_cast<size_t>(chunk.channels)) != 0)
      abort();
  }
  return 0;
}
