// The platform decoder's demuxing and decoding on in-memory bytes: any
// input must end in a refusal, an error or an end, never in a crash, a
// hang or PCM of an impossible format.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/media_decode_session.h"

extern "C" {
#include <libavutil/log.h>
}

// libvorbisfile (1.3.7) loses what it made of a later link whose headers
// do not read (its serial number list, its vorbis_info) when it refuses to
// open a file, whoever calls it. Its frames are found by the slow unwinder
// only (the library has no frame pointers).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvorbisfile.so\n";
}

extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace {

// The bytes as a live stream gives them: no length, no seek, so that the
// demuxers and chained Ogg's links are read as they come.
class StreamSource : public nuvela::av_standin::ByteSource {
 public:
  explicit StreamSource(std::vector<uint8_t> bytes)
      : bytes_(std::move(bytes)) {}
  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) override {
    if (offset < 0 || length < 0)
      return -1;
    if (offset >= static_cast<int64_t>(bytes_.size()))
      return 0;
    const int64_t n =
        std::min<int64_t>(length, static_cast<int64_t>(bytes_.size()) - offset);
    memcpy(destination, bytes_.data() + offset, static_cast<size_t>(n));
    return n;
  }
  int64_t Size() override { return -1; }
  bool Seekable() override { return false; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::av_standin::MediaDecodeSession;
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  if (size < 1)
    return 0;
  // The first byte picks precise timing, a file or a stream, and the
  // start, as the decoder's callers do.
  const bool precise = data[0] & 1;
  const bool stream = data[0] & 2;
  const int64_t start_us = (data[0] >> 2) * 50000;
  std::vector<uint8_t> bytes(data + 1, data + size);
  std::unique_ptr<nuvela::av_standin::ByteSource> source;
  if (stream)
    source = std::make_unique<StreamSource>(std::move(bytes));
  else
    source = nuvela::av_standin::MemoryByteSource(std::move(bytes));
  MediaDecodeSession session;
  if (!session.Open(std::move(source), "", precise))
    return 0;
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
