// OggOpusReader: turns an Ogg Opus byte stream (RFC 7845) that arrives in
// pieces of any size into 48 kHz interleaved 16-bit PCM frames, with the
// stream's pre-skip dropped from the front and its end trim taken off the
// last packet.
//
//   nuvela::voxcore::OggOpusReader reader;
//   std::vector<std::shared_ptr<nuvela::AudioFrame>> frames;
//   reader.Feed(piece, piece_length, &frames);  // any split of the stream
//   ...
//   if (!reader.Flush(&frames)) ...;  // truncated or broken stream
//   // frames: codec 99, 48000 Hz, the stream's 1 or 2 channels; each
//   // timestamp is the ms of audio handed out before it (rounded down).
//   reader.Reset();                   // ready for the next stream
//
// One logical stream is read: the first page must begin it; pages of other
// logical streams are skipped; a hole in the page sequence, a malformed
// header, an undecodable packet or any byte after the end-of-stream page
// fail. Bytes between pages that form no page are skipped with a warning;
// after the last page they make the stream truncated. The frames, and
// whether Feed and Flush succeed, depend on the bytes only, never on how
// they were cut into pieces.
// One decoded packet is always held back until the next packet or the end,
// so that the end trim can shorten it. After a failure every call fails
// until Reset; frames emitted before it stay in the caller's list.
//
// Memory: at most 1 MiB of input waits for a page boundary; a packet may
// run over any number of pages, as Ogg allows, but one longer than 64 KiB
// fails the stream (beside it at most one page body is held). More
// than 1 MiB from the end of one page to the end of the next (or to the
// end of the input) fails it too, however the bytes were cut.
//
// Threading: one thread at a time; no locks.
#ifndef SDK_VOXCORE_OGG_OPUS_READER_OGG_OPUS_READER_H_
#define SDK_VOXCORE_OGG_OPUS_READER_OGG_OPUS_READER_H_

#include <ogg/ogg.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/common/audio_frame.h"
#include "audio/engine2/codec/audio_decoder.h"

namespace nuvela {
namespace voxcore {

class OggOpusReader {
 public:
  // Input bytes buffered while looking for a page, and input bytes fed
  // without a complete page.
  static constexpr size_t kMaxSyncBytes = 1 << 20;
  // Longest packet assembled from pages (header packets included).
  static constexpr size_t kMaxPacketBytes = 1 << 16;
  // Largest pre-skip, in samples per channel at 48 kHz.
  static constexpr int32_t kMaxPreSkip = 48000;
  // Largest Opus packet RFC 6716 allows short of padding: 120 ms as 48
  // frames of 2.5 ms, each at the 1275-byte frame limit, behind the code 3
  // header (table-of-contents and frame-count bytes) and the two-byte
  // lengths of all frames but the last. 1275 bytes bound one frame only.
  static constexpr size_t kMaxOpusFrameBytes = 1275;
  static constexpr size_t kMaxOpusPacketBytes =
      2 + 47 * 2 + 48 * kMaxOpusFrameBytes;
  static constexpr int32_t kOutputSampleRate = 48000;

  using FrameList = std::vector<std::shared_ptr<AudioFrame>>;

  OggOpusReader();
  OggOpusReader(const OggOpusReader&) = delete;
  OggOpusReader& operator=(const OggOpusReader&) = delete;
  ~OggOpusReader();

  // Forgets the stream: a new decoder, empty page and packet buffers, every
  // counter and flag cleared.
  void Reset();

  // Reads the |length| bytes at |data|, appending the frames they complete
  // to |frames|. An end-of-stream page finishes the stream (its frames
  // included). False on any error (logged); the reader is then failed,
  // except after a call without bytes.
  bool Feed(const uint8_t* data, size_t length, FrameList* frames);

  // Ends the stream, appending what is held. True for a stream that ended
  // cleanly on a page boundary after its two headers (with or without its
  // end-of-stream page, with or without audio); false when it was cut
  // short before its OpusTags packet or inside a page or packet, or when
  // bytes that form no page follow its last page.
  bool Flush(FrameList* frames);

  int32_t channels() const { return channels_; }
  int32_t pre_skip() const { return pre_skip_; }

 private:
  bool ReadPages(const uint8_t* data, size_t length, FrameList* frames);
  bool ParseOpusHead(const ogg_packet& packet);
  bool ParseOpusTags(const ogg_packet& packet);
  bool DecodePacket(const ogg_packet& packet, FrameList* frames);
  void EmitHeld(int64_t end_trim, FrameList* frames);
  void Finish(FrameList* frames);
  size_t SyncBuffered() const;
  // Input bytes after the last complete page: still buffered, or dropped
  // by libogg as no page.
  int64_t BytesSinceLastPage() const;
  size_t StreamBuffered() const;

  std::unique_ptr<IAudioDecoder> decoder_;
  ogg_sync_state sync_state_;
  ogg_stream_state stream_state_;
  bool stream_bound_ = false;
  int32_t channels_ = 1;
  int32_t pre_skip_ = 0;
  int64_t skipped_ = 0;
  int64_t decoded_ = 0;
  int64_t end_granule_position_ = 0;
  bool has_end_granule_ = false;
  int32_t packets_ = 0;
  int64_t emitted_ = 0;
  std::vector<int16_t> held_samples_;
  // Bytes libogg dropped while looking for a page since the last page.
  int64_t skipped_since_page_ = 0;
  bool end_of_stream_seen_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_OGG_OPUS_READER_OGG_OPUS_READER_H_
