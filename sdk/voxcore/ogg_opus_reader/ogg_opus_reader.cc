/*
 * Turns an Ogg Opus byte stream, fed in pieces of any size, into PCM frames. Feed hands bytes to
 * ReadPages, where libogg cuts them into pages and then packets: the first packet must pass
 * ParseOpusHead, the second ParseOpusTags, and later ones go to DecodePacket. One decoded packet
 * is held back until the next arrives, because the end trim is known only when the stream ends.
 * Finish releases that last packet, either from Feed once the end page is read or from Flush.
 * After a failure or a finish, Reset must come before new input.
 */
#include "sdk/voxcore/ogg_opus_reader/ogg_opus_reader.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "audio/engine2/codec/opus/opus_decoder2.h"
#include "nuvela_base/logger/logging.h"

// The format argument must be a string literal, since the tag is joined to it at compile time. The
// ## drops the comma when there are no further arguments.
#define OGG_OPUS_LOG(severity, format, ...)            \
  ::nuvela::LogPrint((severity), __FILE__, __LINE__, \
                     "[voxcore-ogg-opus]" format, ##__VA_ARGS__)

namespace nuvela {
namespace voxcore {
namespace {

constexpr int32_t kInfoSeverity = 0;
constexpr int32_t kWarningSeverity = 1;
constexpr int32_t kErrorSeverity = 2;

// 8 bytes of magic, then version 1, channels 1, pre-skip 2, input rate 4, gain 2 and mapping
// family 1: 19 in all, so reading p[18] stays inside the packet.
constexpr size_t kOpusHeadMinBytes = 19;
// 8 bytes of magic plus two 4-byte counts, for the vendor length and the number of comments, both
// of which may be zero.
constexpr size_t kOpusTagsMinBytes = 16;
constexpr int kMaxOpusHeadVersion = 15;

// Widens each byte before shifting, because p[3] << 24 in int would overflow from 128 up. Bytes 80
// BB 00 00 (hex) give 48000.
uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t ReadLe16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The longest packet |page| ends or leaves open, counting |open_bytes| of a
// packet earlier pages left open as the start of its first one. Each
// packet is bounded on its own: the complete packets beside a continued
// one do not count against it.
size_t LongestPacketWith(const ogg_page& page, size_t open_bytes) {
  // A lacing value of 255 means the packet goes on; a smaller one, even 0, ends it. With 300 open
  // bytes and lacings 255, 10, 40, the first packet reaches 565 and the second is 40, so the
  // result is 565.
  const unsigned char* header = page.header;
  // Byte 26 of a page header holds the segment count, and the lacing table follows from byte 27.
  const int segments = page.header_len > 26 ? header[26] : 0;
  size_t longest = open_bytes;
  size_t packet = open_bytes;
  for (int i = 0; i < segments && 27 + i < page.header_len; ++i) {
    const unsigned char lacing = header[27 + i];
    packet += lacing;
    longest = std::max(longest, packet);
    if (lacing < 255)
      packet = 0;
  }
  return longest;
}

}  // namespace

OggOpusReader::OggOpusReader() {
  // Both libogg states must be initialised before Reset, which resets them in place. The serial -1
  // is a placeholder until ReadPages binds the stream to its first page.
  ogg_sync_init(&sync_state_);
  ogg_stream_init(&stream_state_, -1);
  Reset();
}

OggOpusReader::~OggOpusReader() {
  decoder_.reset();
  // Frees the buffers libogg allocated for the two states set up in the constructor.
  ogg_stream_clear(&stream_state_);
  ogg_sync_clear(&sync_state_);
}

// Returns the reader to its state before the first byte. The decoder is replaced too, since it
// carries prediction state from packet to packet that must not leak into a new stream.
void OggOpusReader::Reset() {
  decoder_ = std::make_unique<OpusDecoder2>();
  ogg_sync_reset(&sync_state_);
  ogg_stream_reset_serialno(&stream_state_, -1);
  stream_bound_ = false;
  channels_ = 1;
  pre_skip_ = 0;
  skipped_ = 0;
  decoded_ = 0;
  end_granule_position_ = 0;
  has_end_granule_ = false;
  packets_ = 0;
  emitted_ = 0;
  held_samples_.clear();
  skipped_since_page_ = 0;
  end_of_stream_seen_ = false;
  finished_ = false;
  failed_ = false;
}

// Bytes libogg holds that have not yet been returned as a page or skipped.
size_t OggOpusReader::SyncBuffered() const {
  return static_cast<size_t>(sync_state_.fill - sync_state_.returned);
}

// Adds the bytes already dropped since the last page to those still held, so the sum is
// independent of how far libogg's search has got.
int64_t OggOpusReader::BytesSinceLastPage() const {
  return static_cast<int64_t>(SyncBuffered()) + skipped_since_page_;
}

// Body bytes of packets not yet taken out. Once ReadPages has drained the packets of a page, this
// is the size of the packet left open.
size_t OggOpusReader::StreamBuffered() const {
  return static_cast<size_t>(stream_state_.body_fill -
                             stream_state_.body_returned);
}

// Returns false without marking the reader failed for a null list or for empty input, so the
// caller may go on feeding. An error inside ReadPages is permanent until Reset. Frames appended
// before a failure stay in the list.
bool OggOpusReader::Feed(const uint8_t* data,
                         size_t length,
                         FrameList* frames) {
  if (!frames)
    return false;
  if (failed_) {
    OGG_OPUS_LOG(kErrorSeverity,
                 "reader is in error state, call Reset() before reuse");
    return false;
  }
  if (finished_) {
    OGG_OPUS_LOG(kErrorSeverity,
                 "stream already finished, call Reset() before reuse");
    // Bytes after the end fail the stream, as they do when they arrive in
    // the same piece as its last page.
    if (data && length > 0)
      failed_ = true;
    return false;
  }
  if (!data || length == 0) {
    OGG_OPUS_LOG(kErrorSeverity, "empty input data");
    return false;
  }
  if (length > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
    OGG_OPUS_LOG(kErrorSeverity, "input data too large: %zu", length);
    return false;
  }
  if (!ReadPages(data, length, frames)) {
    failed_ = true;
    return false;
  }
  // Finishing waits until ReadPages has consumed the whole piece, so bytes behind the end page are
  // noticed first.
  if (end_of_stream_seen_)
    Finish(frames);
  return true;
}

bool OggOpusReader::ReadPages(const uint8_t* data,
                              size_t length,
                              FrameList* frames) {
  const size_t buffered = SyncBuffered();
  // Testing buffered first keeps the subtraction from wrapping. The check also keeps length small
  // enough for the cast to long below.
  if (buffered > kMaxSyncBytes || kMaxSyncBytes - buffered < length) {
    OGG_OPUS_LOG(kErrorSeverity,
                 "ogg input exceeds buffered-byte limit: buffered=%zu, "
                 "input=%zu",
                 buffered, length);
    return false;
  }
  char* buffer = ogg_sync_buffer(&sync_state_, static_cast<long>(length));
  if (!buffer) {
    OGG_OPUS_LOG(kErrorSeverity, "ogg_sync_buffer failed, size=%zu", length);
    return false;
  }
  memcpy(buffer, data, length);
  if (ogg_sync_wrote(&sync_state_, static_cast<long>(length)) != 0) {
    OGG_OPUS_LOG(kErrorSeverity, "ogg_sync_wrote failed, size=%zu", length);
    return false;
  }

  for (;;) {
    ogg_page page;
    // Taken after ogg_sync_buffer, which may move the held bytes to the front and set returned
    // back to zero.
    const int returned_before = sync_state_.returned;
    // Positive means a page, zero means more bytes are needed, negative means bytes were skipped.
    // libogg reports a run of skipped bytes once and later skips silently, hence the count from
    // returned. With 10 stray bytes before a 100-byte page, the first call consumes 10 and the
    // second 100 - 100 = 0.
    const int result = ogg_sync_pageout(&sync_state_, &page);
    // libogg drops bytes that cannot start a page once it holds a whole
    // header's worth after them, so how many it dropped depends on how the
    // input was cut; counting them keeps the verdict on the bytes alone.
    int64_t consumed = sync_state_.returned - returned_before;
    if (result > 0)
      consumed -= page.header_len + page.body_len;
    skipped_since_page_ += consumed;
    if (result < 0) {
      OGG_OPUS_LOG(kWarningSeverity,
                   "ogg page sync lost, continue searching for next page");
      continue;
    }
    if (result == 0) {
      // By now the packets of the end page have been taken out, so fewer than two means that a
      // header packet can no longer arrive.
      if (end_of_stream_seen_ && packets_ < 2) {
        OGG_OPUS_LOG(kErrorSeverity, "stream ended before OpusTags packet");
        return false;
      }
      const int64_t after_end = BytesSinceLastPage();
      if (end_of_stream_seen_ && after_end > 0) {
        // Fed later, these bytes would fail as input after the finish.
        Finish(frames);
        OGG_OPUS_LOG(kErrorSeverity,
                     "received %lld bytes after end-of-stream page",
                     static_cast<long long>(after_end));
        return false;
      }
      // Counted from the end of the last page, not per piece: a piece
      // that brings a page no longer forgives the bytes around it.
      if (after_end > static_cast<int64_t>(kMaxSyncBytes)) {
        OGG_OPUS_LOG(kErrorSeverity,
                     "no complete Ogg page after %lld buffered bytes",
                     static_cast<long long>(after_end));
        return false;
      }
      // An incomplete page stays in the sync state, and the next Feed continues it.
      return true;
    }

    if (end_of_stream_seen_) {
      // The stream before it ends as it would had the page come later.
      Finish(frames);
      OGG_OPUS_LOG(kErrorSeverity, "received Ogg page after end-of-stream");
      return false;
    }
    // The same bound when the next page completes within the piece that
    // crosses it: the verdict must not depend on where the cut fell.
    const int64_t since_last_page =
        skipped_since_page_ + page.header_len + page.body_len;
    if (since_last_page > static_cast<int64_t>(kMaxSyncBytes)) {
      OGG_OPUS_LOG(kErrorSeverity,
                   "no complete Ogg page after %lld buffered bytes",
                   static_cast<long long>(since_last_page));
      return false;
    }
    skipped_since_page_ = 0;
    if (page.body_len < 0) {
      OGG_OPUS_LOG(kErrorSeverity, "invalid negative Ogg page body length");
      return false;
    }
    const int serial = ogg_page_serialno(&page);
    // The first page fixes which logical stream is read. Its serial number must be set before
    // ogg_stream_pagein, which refuses pages with a different one.
    if (!stream_bound_) {
      if (!ogg_page_bos(&page)) {
        OGG_OPUS_LOG(kErrorSeverity,
                     "first Ogg page is not a beginning-of-stream page");
        return false;
      }
      if (ogg_stream_reset_serialno(&stream_state_, serial) != 0) {
        OGG_OPUS_LOG(kErrorSeverity, "ogg_stream_reset_serialno failed");
        return false;
      }
      stream_bound_ = true;
    } else if (serial != stream_state_.serialno) {
      // Skipped before the end-of-stream test below, so the end flag of another stream does not
      // end this one.
      OGG_OPUS_LOG(kWarningSeverity, "skip page of another logical stream: %d",
                   serial);
      continue;
    }
    // Only this stream's packets are assembled: a page of another one
    // neither continues the open packet nor is held.
    const size_t stream_buffered = StreamBuffered();
    const size_t body = static_cast<size_t>(page.body_len);
    // Checked before ogg_stream_pagein, so an oversized packet is refused before its bytes are
    // added to the stream state.
    if (LongestPacketWith(page, stream_buffered) > kMaxPacketBytes) {
      OGG_OPUS_LOG(kErrorSeverity,
                   "Ogg packet exceeds buffered-byte limit: buffered=%zu, "
                   "page=%zu",
                   stream_buffered, body);
      return false;
    }

    if (ogg_page_eos(&page)) {
      // The granule position of the end page gives the total length in samples per channel,
      // pre-skip included. A value of -1 means that no packet ends on the page, which leaves
      // nothing to trim against.
      const int64_t granule = ogg_page_granulepos(&page);
      if (granule >= 0) {
        end_granule_position_ = granule;
        has_end_granule_ = true;
      } else {
        OGG_OPUS_LOG(kWarningSeverity,
                     "EOS Ogg page has no valid granulepos; skip end-trim");
      }
      end_of_stream_seen_ = true;
    }

    if (ogg_stream_pagein(&stream_state_, &page) != 0) {
      OGG_OPUS_LOG(kErrorSeverity, "ogg_stream_pagein failed");
      return false;
    }
    for (;;) {
      ogg_packet packet;
      // Zero means the next packet is still incomplete; negative means a gap in the page sequence.
      // A gap is fatal here, whereas lost page sync above is merely logged.
      const int out = ogg_stream_packetout(&stream_state_, &packet);
      if (out == 0)
        break;
      if (out < 0) {
        OGG_OPUS_LOG(kErrorSeverity,
                     "Ogg packet lost due to stream discontinuity");
        return false;
      }
      if (packet.b_o_s && packets_ > 0) {
        OGG_OPUS_LOG(kErrorSeverity, "unexpected beginning-of-stream packet");
        return false;
      }
      bool ok = false;
      if (packets_ == 0) {
        if (!packet.b_o_s) {
          OGG_OPUS_LOG(kErrorSeverity,
                       "OpusHead packet is missing beginning-of-stream flag");
          return false;
        }
        ok = ParseOpusHead(packet);
      } else if (packets_ == 1) {
        ok = ParseOpusTags(packet);
      } else {
        ok = DecodePacket(packet, frames);
      }
      if (!ok)
        return false;
      // Counts accepted packets, headers included, and selects the parser for the next one: 0 for
      // OpusHead, 1 for OpusTags, 2 and up for audio.
      ++packets_;
    }
  }
}

// Checks the size before any field is read, and stores channels_ and pre_skip_ only after all
// checks have passed. Later sample arithmetic relies on channels_ being 1 or 2.
bool OggOpusReader::ParseOpusHead(const ogg_packet& packet) {
  const size_t bytes = packet.bytes > 0 ? static_cast<size_t>(packet.bytes) : 0;
  const unsigned char* p = packet.packet;
  if (bytes < kOpusHeadMinBytes) {
    OGG_OPUS_LOG(kErrorSeverity, "invalid OpusHead, bytes=%zu", bytes);
    return false;
  }
  if (memcmp(p, "OpusHead", 8) != 0) {
    OGG_OPUS_LOG(kErrorSeverity, "first packet is not OpusHead");
    return false;
  }
  const int version = p[8];
  if (version == 0 || version > kMaxOpusHeadVersion) {
    OGG_OPUS_LOG(kErrorSeverity, "unsupported OpusHead version=%d", version);
    return false;
  }
  const int channels = p[9];
  if (channels != 1 && channels != 2) {
    OGG_OPUS_LOG(kErrorSeverity, "unsupported channel count=%d", channels);
    return false;
  }
  const int family = p[18];
  if (family != 0) {
    OGG_OPUS_LOG(kErrorSeverity, "unsupported channel mapping family=%d",
                 family);
    return false;
  }
  const int pre_skip = ReadLe16(p + 10);
  if (pre_skip > kMaxPreSkip) {
    OGG_OPUS_LOG(kErrorSeverity,
                 "OpusHead pre_skip too large: %d samples (max=%d)", pre_skip,
                 kMaxPreSkip);
    return false;
  }
  channels_ = channels;
  pre_skip_ = pre_skip;
  const uint32_t input_rate = ReadLe32(p + 12);
  // The gain is a signed fixed-point number with 8 fractional bits: FF00 hex is -256, or -1.00 dB.
  // It is used for the log line alone.
  const double gain_db = static_cast<int16_t>(ReadLe16(p + 16)) / 256.0;
  OGG_OPUS_LOG(kInfoSeverity,
               "OpusHead: version=%d, channels=%d, pre_skip=%d "
               "samples(%.2fms@48k), input_sample_rate=%u Hz(informational, "
               "decoder always uses 48000), output_gain=%.2f dB(ignored), "
               "channel_mapping_family=%d, head_bytes=%zu",
               version, channels, pre_skip, pre_skip / 48.0, input_rate,
               gain_db, family, bytes);
  return true;
}

// Walks the length fields to prove that the packet is well formed; the texts themselves are not
// kept. Bytes after the last comment are accepted.
bool OggOpusReader::ParseOpusTags(const ogg_packet& packet) {
  const size_t bytes = packet.bytes > 0 ? static_cast<size_t>(packet.bytes) : 0;
  const unsigned char* p = packet.packet;
  if (bytes < kOpusTagsMinBytes || memcmp(p, "OpusTags", 8) != 0) {
    OGG_OPUS_LOG(kErrorSeverity, "invalid OpusTags packet, bytes=%zu", bytes);
    return false;
  }
  const uint32_t vendor = ReadLe32(p + 8);
  // The subtraction cannot wrap, as bytes is at least 16 here. Comparing with what remains,
  // instead of adding to an offset, keeps a huge length from overflowing.
  if (vendor > bytes - 12) {
    OGG_OPUS_LOG(kErrorSeverity,
                 "OpusTags vendor length exceeds packet: vendor=%u, bytes=%zu",
                 vendor, bytes);
    return false;
  }
  size_t offset = 12 + static_cast<size_t>(vendor);
  if (bytes - offset < 4) {
    OGG_OPUS_LOG(kErrorSeverity, "OpusTags missing comment count");
    return false;
  }
  const uint32_t count = ReadLe32(p + offset);
  offset += 4;
  // A comment takes at least its 4-byte length field, so this bounds the loop by the packet size
  // before it starts. With 20 bytes left, a count above 5 fails.
  if (count > (bytes - offset) / 4) {
    OGG_OPUS_LOG(kErrorSeverity,
                 "OpusTags comment count exceeds packet: count=%u, bytes=%zu",
                 count, bytes);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes - offset < 4) {
      OGG_OPUS_LOG(kErrorSeverity, "OpusTags missing comment length: index=%u",
                   i);
      return false;
    }
    const uint32_t comment = ReadLe32(p + offset);
    offset += 4;
    if (comment > bytes - offset) {
      OGG_OPUS_LOG(kErrorSeverity,
                   "OpusTags comment length exceeds packet: index=%u, "
                   "length=%u",
                   i, comment);
      return false;
    }
    offset += comment;
  }
  return true;
}

// Decodes one packet and holds its samples, after releasing those of the packet before it. A
// decode that yields no samples counts as a failure.
bool OggOpusReader::DecodePacket(const ogg_packet& packet, FrameList* frames) {
  const size_t bytes = packet.bytes > 0 ? static_cast<size_t>(packet.bytes) : 0;
  if (bytes == 0 || bytes > kMaxOpusPacketBytes) {
    OGG_OPUS_LOG(kErrorSeverity, "invalid Opus packet size=%zu", bytes);
    return false;
  }
  auto input = MakeSharedAudioFrame();
  input->set_sample_rate(kOutputSampleRate);
  input->set_channels(channels_);
  input->set_codec(kAudioCodecOpus);
  input->SetData(packet.packet, bytes);
  input->set_level(1);
  std::shared_ptr<AudioFrame> output = decoder_->Decode(input);
  if (!output || !output->data() || output->size() == 0) {
    OGG_OPUS_LOG(kErrorSeverity, "opus decode failed, bytes=%zu", bytes);
    return false;
  }
  // Another packet has followed, so the held one is not the last and needs no end trim. This must
  // come before held_samples_ is overwritten.
  EmitHeld(0, frames);
  // Bytes to 16-bit samples to samples per channel: 3840 bytes of stereo give 3840 / 2 / 2 = 960,
  // or 20 ms at 48 kHz.
  const size_t per_channel =
      static_cast<size_t>(output->size()) / 2 / static_cast<size_t>(channels_);
  const int16_t* samples = output->data();
  held_samples_.assign(samples, samples + per_channel * channels_);
  // Counts samples before pre-skip is removed, to match the granule position that Finish compares
  // it with.
  decoded_ += static_cast<int64_t>(per_channel);
  return true;
}

// Emits the range [s, d) of the held samples, counted per channel. With 960 held, a pre-skip of
// 312 and a trim of 200, s is 312 and d is 760, so 448 are emitted. If the trim leaves nothing, no
// frame is added, but the held samples are still cleared.
void OggOpusReader::EmitHeld(int64_t end_trim, FrameList* frames) {
  if (held_samples_.empty() || channels_ <= 0)
    return;
  int64_t d = static_cast<int64_t>(held_samples_.size()) / channels_;
  int64_t s = 0;
  // The pre-skip may span several packets, so skipped_ carries the progress over. A pre-skip of
  // 1200 takes all 960 samples of one packet and 240 of the next.
  if (skipped_ < pre_skip_) {
    s = std::min<int64_t>(d, pre_skip_ - skipped_);
    skipped_ += s;
  }
  if (end_trim > 0)
    d -= end_trim;
  if (s < d) {
    auto frame = MakeSharedAudioFrame();
    frame->set_sample_rate(kOutputSampleRate);
    frame->set_channels(channels_);
    frame->set_codec(kAudioCodecPcm);
    // 48 samples per channel make one millisecond, so a frame that follows 960 emitted samples is
    // stamped 20. Skipped samples do not advance the time.
    frame->set_timestamp(static_cast<uint32_t>(emitted_ / 48));
    frame->SetData(held_samples_.data() + s * channels_,
                   static_cast<uint64_t>((d - s) * channels_) * 2);
    frames->push_back(std::move(frame));
    emitted_ += d - s;
  }
  held_samples_.clear();
}

// Runs once per stream; the flag makes later calls do nothing, so several paths may call it. If
// 2880 samples were decoded and the end granule is 2700, the last 180 are trimmed.
void OggOpusReader::Finish(FrameList* frames) {
  if (finished_)
    return;
  finished_ = true;
  int64_t end_trim = 0;
  if (end_of_stream_seen_ && has_end_granule_ &&
      decoded_ > end_granule_position_) {
    end_trim = decoded_ - end_granule_position_;
  }
  OGG_OPUS_LOG(kInfoSeverity,
               "stream finished, decoded=%lld, granulepos=%lld, end_trim=%lld",
               static_cast<long long>(decoded_),
               static_cast<long long>(end_granule_position_),
               static_cast<long long>(end_trim));
  EmitHeld(end_trim, frames);
}

// Ends a stream whose end page did not come. After a normal finish it returns true and adds
// nothing.
bool OggOpusReader::Flush(FrameList* frames) {
  if (!frames)
    return false;
  if (failed_) {
    OGG_OPUS_LOG(kErrorSeverity, "reader is in error state, skip flush");
    return false;
  }
  if (finished_)
    return true;
  // Bytes after the last page, whether libogg still holds them or already
  // dropped them as no page: the same count however the input was cut.
  const int64_t sync_remainder = BytesSinceLastPage();
  // An open packet leaves its body bytes and its lacing entries behind; either one marks the
  // stream as cut inside a packet.
  const size_t packet_remainder =
      StreamBuffered() + static_cast<size_t>(stream_state_.lacing_fill -
                                             stream_state_.lacing_returned);
  // A stream that ends on a page boundary after its headers is complete,
  // audio or not, as it is when that page carries the end-of-stream flag.
  if (!stream_bound_ || packets_ <= 1 || sync_remainder > 0 ||
      packet_remainder > 0) {
    OGG_OPUS_LOG(
        kErrorSeverity,
        "flush truncated Ogg Opus stream: bound=%d packets=%d "
        "sync_remainder=%d packet_remainder=%d",
        stream_bound_ ? 1 : 0, packets_,
        static_cast<int>(std::min<int64_t>(sync_remainder, INT32_MAX)),
        static_cast<int>(std::min<size_t>(packet_remainder, INT32_MAX)));
    // Releases the held audio even though the result is false, so the caller still gets what was
    // decoded. failed_ is set afterwards and makes further calls fail until Reset.
    Finish(frames);
    failed_ = true;
    return false;
  }
  if (!end_of_stream_seen_) {
    OGG_OPUS_LOG(kWarningSeverity,
                 "flush without Ogg EOS: last frame not end-trimmed, "
                 "packets=%d",
                 packets_);
  }
  Finish(frames);
  return true;
}

}  // namespace voxcore
}  // namespace nuvela
