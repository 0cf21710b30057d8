/*
 * Builds Ogg Opus byte streams in memory, with optional defects, and decodes raw Opus packets for
 * comparison. WriteOggOpusStream encodes a generated tone with libopus, then wraps an
 * identification header, a comment header and the audio packets in pages. MakeOggPage does the
 * framing for all of them, and the little-endian helpers write the integer fields. Pages carry
 * consecutive sequence numbers, so the order of building them is the order in the stream.
 */
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>

namespace nuvela {
namespace test {
namespace {

// Low byte first whatever the host byte order: 0x1234 becomes 34 12.
void AppendLe16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

void AppendLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendLe64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// Each packet is described by lacing values of 255 and a final one below 255 that ends it: 600
// bytes give 255, 255, 90, and 510 give 255, 255, 0. A continued last packet omits that final
// value, so its part on this page must be a multiple of 255 bytes, or the lacing would not cover
// the body.
std::string MakeOggPage(const OggPageLayout& layout) {
  std::string lacing;
  std::string body;
  for (size_t i = 0; i < layout.packets.size(); ++i) {
    const std::string& packet = layout.packets[i];
    const bool open =
        layout.last_packet_continues && i + 1 == layout.packets.size();
    size_t left = packet.size();
    while (left >= 255) {
      lacing.push_back(static_cast<char>(255));
      left -= 255;
    }
    if (!open)
      lacing.push_back(static_cast<char>(left));
    body += packet;
  }
  std::string header = "OggS";
  header.push_back(0);
  header.push_back(static_cast<char>((layout.continued ? 1 : 0) |
                                     (layout.beginning_of_stream ? 2 : 0) |
                                     (layout.end_of_stream ? 4 : 0)));
  // The cast keeps the bit pattern, so -1 becomes eight 0xff bytes, Ogg's mark for a page on which
  // no packet ends.
  AppendLe64(&header, static_cast<uint64_t>(layout.granule_position));
  AppendLe32(&header, layout.serial);
  AppendLe32(&header, layout.sequence);
  // Placeholder for the checksum at bytes 22 to 25, filled in by ogg_page_checksum_set once header
  // and body are complete.
  AppendLe32(&header, 0);
  // The count has one byte, so a page's packets may need at most 255 lacing values together.
  header.push_back(static_cast<char>(lacing.size() & 0xff));
  header += lacing;

  ogg_page page;
  page.header = reinterpret_cast<unsigned char*>(&header[0]);
  page.header_len = static_cast<long>(header.size());
  page.body =
      reinterpret_cast<unsigned char*>(body.empty() ? nullptr : &body[0]);
  page.body_len = static_cast<long>(body.size());
  ogg_page_checksum_set(&page);
  // Flipped after the checksum is computed, so only the stored value is wrong and the rest of the
  // page stays intact.
  if (layout.bad_crc)
    header[22] = static_cast<char>(header[22] ^ 0x01);
  return header + body;
}

// Produces the 19-byte header without a channel mapping table, the form that mapping family 0
// uses. The gain is in 1/256 dB, so 256 means +1 dB, and negative values are stored as two's
// complement.
std::string MakeOpusHead(int channels,
                         int pre_skip,
                         uint32_t input_rate,
                         int16_t output_gain_q8,
                         int version,
                         int family) {
  std::string head = "OpusHead";
  head.push_back(static_cast<char>(version));
  head.push_back(static_cast<char>(channels));
  AppendLe16(&head, static_cast<uint16_t>(pre_skip));
  AppendLe32(&head, input_rate);
  AppendLe16(&head, static_cast<uint16_t>(output_gain_q8));
  head.push_back(static_cast<char>(family));
  return head;
}

std::string MakeOpusTags(const std::string& vendor,
                         const std::vector<std::string>& comments) {
  std::string tags = "OpusTags";
  AppendLe32(&tags, static_cast<uint32_t>(vendor.size()));
  tags += vendor;
  AppendLe32(&tags, static_cast<uint32_t>(comments.size()));
  for (const std::string& comment : comments) {
    AppendLe32(&tags, static_cast<uint32_t>(comment.size()));
    tags += comment;
  }
  return tags;
}

// Returns an empty stream if the encoder can't be created or a packet fails to encode, so callers
// can check for empty bytes.
OggOpusTestStream WriteOggOpusStream(const OggOpusStreamOptions& options) {
  OggOpusTestStream stream;
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, options.channels,
                                             OPUS_APPLICATION_AUDIO, &error);
  if (!encoder || error != OPUS_OK)
    return stream;
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(options.bitrate));
  // Samples per channel at 48 kHz; it must be a frame size Opus accepts, such as 960 for 20 ms.
  const int n = options.frame_samples;
  const int ch = options.channels;
  std::vector<int16_t> block(static_cast<size_t>(n) * ch);
  std::vector<unsigned char> packet(4000);
  // Runs on across packets, so the tone has no phase jump at frame boundaries.
  int64_t t = 0;
  for (int p = 0; p < options.packets; ++p) {
    for (int i = 0; i < n; ++i, ++t) {
      for (int c = 0; c < ch; ++c) {
        // Channels after the first get a different pitch, 660 Hz beside 440 Hz, which makes
        // swapped channels detectable.
        const double hz = options.tone_hz * (c == 0 ? 1.0 : 1.5);
        block[static_cast<size_t>(i) * ch + c] = static_cast<int16_t>(
            std::lround(8000.0 * std::sin(2 * M_PI * hz * t / 48000.0)));
      }
    }
    stream.pcm.insert(stream.pcm.end(), block.begin(), block.end());
    const int bytes = opus_encode(encoder, block.data(), n, packet.data(),
                                  static_cast<opus_int32>(packet.size()));
    if (bytes <= 0) {
      opus_encoder_destroy(encoder);
      return OggOpusTestStream();
    }
    stream.packets.emplace_back(reinterpret_cast<const char*>(packet.data()),
                                static_cast<size_t>(bytes));
  }
  opus_encoder_destroy(encoder);
  const size_t encoded = stream.packets.size();
  // Repeats the encoded packets without encoding again: 10 packets with repeat 3 become 30. The
  // pcm still covers just the first pass.
  for (int r = 1; r < options.repeat; ++r) {
    for (size_t i = 0; i < encoded; ++i)
      stream.packets.push_back(stream.packets[i]);
  }

  uint32_t sequence = 0;
  OggPageLayout head;
  head.serial = options.serial;
  head.sequence = sequence++;
  head.beginning_of_stream = !options.omit_beginning_of_stream;
  std::string head_packet = MakeOpusHead(ch, options.pre_skip);
  if (options.wrong_head_magic)
    head_packet[7] = 'X';
  head.packets = {head_packet};
  stream.pages.push_back(MakeOggPage(head));

  OggPageLayout tags;
  tags.serial = options.serial;
  tags.sequence = sequence++;
  tags.packets = {MakeOpusTags()};
  stream.pages.push_back(MakeOggPage(tags));

  const int64_t total =
      static_cast<int64_t>(n) * static_cast<int64_t>(stream.packets.size());
  int64_t granule = 0;
  // A step of zero or less would keep the page loop from advancing.
  const int per_page =
      options.packets_per_page > 0 ? options.packets_per_page : 1;
  for (size_t i = 0; i < stream.packets.size(); i += per_page) {
    OggPageLayout page;
    page.serial = options.serial;
    page.sequence = sequence++;
    // The granule is the sample count at the end of the page. Five packets of 960 at two per page
    // give 1920, 3840 and 4800.
    for (size_t j = i; j < stream.packets.size() && j < i + per_page; ++j) {
      page.packets.push_back(stream.packets[j]);
      granule += n;
    }
    const bool last = i + per_page >= stream.packets.size();
    page.granule_position = granule;
    if (last) {
      page.end_of_stream = !options.omit_end_of_stream;
      // An end granule below the total tells a reader to trim samples from the end of the last
      // page.
      page.granule_position = options.end_granule.value_or(total);
    }
    page.bad_crc = options.bad_crc_on_first_audio_page && i == 0;
    stream.pages.push_back(MakeOggPage(page));
  }
  for (const std::string& page : stream.pages)
    stream.bytes += page;
  return stream;
}

// Uses one decoder for the whole list because Opus carries state between packets. Pre-skip and end
// trimming are not applied, and a decoding error ends the loop, leaving the samples decoded so
// far.
std::vector<int16_t> DecodeOpusPacketsDirectly(
    const std::vector<std::string>& packets,
    int channels) {
  std::vector<int16_t> out;
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(48000, channels, &error);
  if (!decoder || error != OPUS_OK)
    return out;
  // 5760 samples per channel is 120 ms at 48 kHz, the longest Opus packet.
  std::vector<int16_t> buffer(5760 * static_cast<size_t>(channels));
  for (const std::string& packet : packets) {
    const int samples = opus_decode(
        decoder, reinterpret_cast<const unsigned char*>(packet.data()),
        static_cast<opus_int32>(packet.size()), buffer.data(), 5760, 0);
    if (samples <= 0)
      break;
    out.insert(out.end(), buffer.begin(),
               buffer.begin() + static_cast<size_t>(samples) * channels);
  }
  opus_decoder_destroy(decoder);
  return out;
}

}  // namespace test
}  // namespace nuvela
