// Ogg Opus streams made at test time, over libopus's encoder and libogg's
// page checksum, so that no audio file is committed: whole streams from a
// few options, and the pieces (OpusHead, OpusTags, single pages) for
// streams a test breaks on purpose.
//
//   nuvela::test::OggOpusStreamOptions options;
//   options.channels = 2;
//   options.frame_samples = 480;                 // 10 ms packets
//   nuvela::test::OggOpusTestStream stream =
//       nuvela::test::WriteOggOpusStream(options);
//   // stream.bytes: the whole stream; stream.packets: the Opus packets in
//   // order; stream.pcm: what was encoded (interleaved, 48 kHz)
//
//   std::string page = nuvela::test::MakeOggPage(layout);  // one page
//
// Threading: plain functions; any thread.
#ifndef SDK_VOXCORE_OGG_OPUS_READER_TEST_OGG_OPUS_TEST_WRITER_H_
#define SDK_VOXCORE_OGG_OPUS_READER_TEST_OGG_OPUS_TEST_WRITER_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvela {
namespace test {

// One Ogg page. Lacing follows the packets: each complete packet ends with a
// lacing value below 255; |last_packet_continues| leaves the last one open
// (its size must then be a multiple of 255) for the next page to continue.
struct OggPageLayout {
  uint32_t serial = 0x4f505553;
  uint32_t sequence = 0;
  int64_t granule_position = 0;
  bool beginning_of_stream = false;
  bool end_of_stream = false;
  bool continued = false;
  std::vector<std::string> packets;
  bool last_packet_continues = false;
  // Flips one bit of the stored checksum after it was computed.
  bool bad_crc = false;
};

// The page's bytes: header, lacing, body, with libogg's checksum.
std::string MakeOggPage(const OggPageLayout& layout);

// A 19-byte OpusHead (RFC 7845 5.1), channel mapping family |family|.
std::string MakeOpusHead(int channels,
                         int pre_skip,
                         uint32_t input_rate = 16000,
                         int16_t output_gain_q8 = 0,
                         int version = 1,
                         int family = 0);
// An OpusTags packet with |vendor| and the comments.
std::string MakeOpusTags(const std::string& vendor = "nuvela test",
                         const std::vector<std::string>& comments = {});

struct OggOpusStreamOptions {
  int channels = 1;
  // Samples per channel at 48 kHz per packet: 120 (2.5 ms) to 5760 (120 ms).
  int frame_samples = 960;
  int packets = 25;
  int pre_skip = 312;
  // The end-of-stream page's granule position; by default every decoded
  // sample per channel, pre-skip included (no end trim).
  std::optional<int64_t> end_granule;
  uint32_t serial = 0x4f505553;
  // Audio packets per page (the headers always have pages of their own).
  int packets_per_page = 1;
  // No end-of-stream flag on the last page.
  bool omit_end_of_stream = false;
  // The first page without its beginning-of-stream flag.
  bool omit_beginning_of_stream = false;
  // "OpusHeaX" instead of "OpusHead".
  bool wrong_head_magic = false;
  // The page holding the first audio packet with a broken checksum.
  bool bad_crc_on_first_audio_page = false;
  int bitrate = 64000;
  // A sine of this frequency per channel (the second channel at 1.5 times).
  double tone_hz = 440.0;
  // The encoded packets written this many times in a row: a long stream
  // without encoding all of it.
  int repeat = 1;
};

struct OggOpusTestStream {
  std::string bytes;
  // Every page, in order (their concatenation is |bytes|).
  std::vector<std::string> pages;
  // The audio packets, in order (repeats included).
  std::vector<std::string> packets;
  // The encoded signal, interleaved, frame_samples × packets per channel
  // (once, however often it is repeated).
  std::vector<int16_t> pcm;
};

// An Ogg Opus stream of |options|; empty bytes when libopus refuses the
// options (a frame size it does not know, for one).
OggOpusTestStream WriteOggOpusStream(const OggOpusStreamOptions& options);

// The |packets| decoded by libopus at 48 kHz, concatenated, without any
// trimming: the reference a reader's output is checked against.
std::vector<int16_t> DecodeOpusPacketsDirectly(
    const std::vector<std::string>& packets,
    int channels);

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_OGG_OPUS_READER_TEST_OGG_OPUS_TEST_WRITER_H_
