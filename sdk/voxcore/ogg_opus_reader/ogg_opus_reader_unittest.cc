/*
 * Builds Ogg Opus streams in memory, runs them through OggOpusReader and compares frames, verdicts
 * and log lines with references taken from libopus and libogg. The writer supplies both the pages
 * and the bare packets, so the same packets can be decoded directly and trimmed by hand as the
 * expected samples. One half checks single behaviours with exact sizes and log lines. The other
 * half gathers whole and broken streams into one table and feeds each of them under several cuts,
 * demanding equal outcomes. Most log checks open their capture just before the call that should
 * write the line, because they count occurrences.
 */
#include "sdk/voxcore/ogg_opus_reader/ogg_opus_reader.h"

#include <opus/opus.h>

#include <ogg/ogg.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::OggOpusStreamOptions;
using test::OggOpusTestStream;
using test::OggPageLayout;
using FrameList = OggOpusReader::FrameList;

// The pointer borrows the string's storage. With a literal, as in Bytes("abc"), it points into a
// temporary that lives until the end of the full expression: long enough for the Feed call it is
// passed to, too short to be stored in a variable.
const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// The interleaved samples of |frames|, checking the format of each.
std::vector<int16_t> Samples(const FrameList& frames, int channels) {
  // The checks are EXPECT and not ASSERT because a gtest ASSERT returns without a value, which a
  // function returning a vector cannot do.
  std::vector<int16_t> out;
  for (const auto& frame : frames) {
    EXPECT_EQ(48000, frame->sample_rate());
    EXPECT_EQ(channels, frame->channels());
    EXPECT_EQ(kAudioCodecPcm, frame->codec());
    // size() counts bytes and data() steps in 16-bit samples, hence the half. A stereo frame of
    // 960 samples per channel has 3840 bytes and adds 1920 values.
    out.insert(out.end(), frame->data(), frame->data() + frame->size() / 2);
  }
  return out;
}

// What RFC 7845 says a player outputs: libopus's own decode of the packets,
// without the first |pre_skip| samples per channel, ending at the end
// granule position.
std::vector<int16_t> Expected(const OggOpusTestStream& stream,
                              int channels,
                              int pre_skip,
                              int64_t end_granule) {
  // Both cut points are measured from the start of the untrimmed decode, since a granule position
  // counts the pre-skip samples too. Twelve mono packets of 960 with pre-skip 312 and end granule
  // 11450 keep the samples 312 to 11449, which is 11138 of them.
  std::vector<int16_t> all =
      test::DecodeOpusPacketsDirectly(stream.packets, channels);
  const size_t begin = static_cast<size_t>(pre_skip) * channels;
  // The granule may lie past what the packets decode to; the clamp then keeps the end inside the
  // vector.
  const size_t end =
      std::min(all.size(), static_cast<size_t>(end_granule) * channels);
  // A pre-skip that reaches or passes the end leaves no audio. Without this return the iterator
  // pair below could run backwards, which is undefined behaviour.
  if (begin >= end)
    return {};
  return std::vector<int16_t>(all.begin() + begin, all.begin() + end);
}

// Returns false at the first refused piece and leaves the rest unfed. An empty string gives true
// without a call to Feed. |piece| must be above zero, or the offset would not advance.
bool FeedInPieces(OggOpusReader* reader,
                  const std::string& bytes,
                  size_t piece,
                  FrameList* frames) {
  for (size_t offset = 0; offset < bytes.size(); offset += piece) {
    // The last piece is cut to what remains: 10 bytes in pieces of 7 go in as 7 and then 3.
    if (!reader->Feed(Bytes(bytes) + offset,
                      std::min(piece, bytes.size() - offset), frames))
      return false;
  }
  return true;
}

// No 'O', so libogg drops them all once it holds a header's worth.
std::string Stray(size_t n) {
  // The letters run from 'a' to 'm' and start over. libogg looks for the next possible page at a
  // capital 'O', so this filler offers it no place to resume.
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += static_cast<char>('a' + i % 13);
  return out;
}

// One shape of stream: |frame_samples| is per channel at 48 kHz, so 120 stands for 2.5 ms and 5760
// for 120 ms.
struct StreamCase {
  int channels;
  int frame_samples;
  int packets_per_page;
};

// Kept apart from the plain fixture below because it takes a parameter; its test compares samples
// and timestamps and reads no log, so it has no need to clear the log filter.
class OggOpusReaderStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Any split of the stream gives the frames RFC 7845 defines, with
// timestamps that count the samples handed out before each frame.
TEST_P(OggOpusReaderStreamTest, AnySplitGivesTheTrimmedDecode) {
  const StreamCase c = GetParam();
  OggOpusStreamOptions options;
  options.channels = c.channels;
  options.frame_samples = c.frame_samples;
  options.packets = 12;
  options.packets_per_page = c.packets_per_page;
  // With frames of 120 samples this pre-skip is longer than a packet: it swallows the first two
  // packets and 72 samples of the third, so dropping must carry over from packet to packet.
  options.pre_skip = 312;
  // 70 samples of end trim.
  options.end_granule = 12 * c.frame_samples - 70;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  // An empty stream would make the loops below pass without testing anything, so a writer that
  // produced nothing stops the test here.
  ASSERT_FALSE(stream.bytes.empty());
  const std::vector<int16_t> expected =
      Expected(stream, c.channels, 312, *options.end_granule);

  // Pieces of 7 bytes and of 1 byte cut inside the 27-byte fixed part of an Ogg page header as
  // well as inside packets, so the reader has to resume from such points.
  for (size_t piece :
       {stream.bytes.size(), size_t{4096}, size_t{7}, size_t{1}}) {
    SCOPED_TRACE(piece);
    OggOpusReader reader;
    FrameList frames;
    ASSERT_TRUE(FeedInPieces(&reader, stream.bytes, piece, &frames));
    ASSERT_TRUE(reader.Flush(&frames));
    EXPECT_EQ(expected, Samples(frames, c.channels));
    int64_t emitted = 0;
    for (const auto& frame : frames) {
      // 48 samples per channel make a millisecond and the integer division rounds down. The sum is
      // kept in samples, so the rounding of one timestamp does not add to the next.
      EXPECT_EQ(static_cast<uint32_t>(emitted / 48), frame->timestamp());
      emitted += frame->SamplesPerChannel();
    }
  }
}

// The rows go from the shortest Opus frame, 120 samples, to the longest packet duration, 5760
// samples. Packet counts per page of 1, 2, 3 and 5 vary how many packets a single page completes,
// and 5 does not divide the 12 packets evenly.
INSTANTIATE_TEST_SUITE_P(Streams,
                         OggOpusReaderStreamTest,
                         ::testing::Values(StreamCase{1, 120, 1},
                                           StreamCase{1, 960, 1},
                                           StreamCase{1, 960, 5},
                                           StreamCase{2, 480, 3},
                                           StreamCase{2, 2880, 1},
                                           StreamCase{1, 5760, 2},
                                           StreamCase{2, 5760, 1}));

// Every test starts with every log site forgotten: a line the test looks
// for prints even when an earlier test (or repetition) logged it with the
// same values.
class OggOpusReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }
};

// Works on the default stream of mono packets of 960 samples, so the pre-skip of 312 fits within
// the first packet and leaves 648 samples of it.
TEST_F(OggOpusReaderTest, PreSkipShortensTheFirstFrame) {
  OggOpusStreamOptions options;
  options.pre_skip = 312;
  options.packets = 4;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  OggOpusReader reader;
  FrameList frames;
  ASSERT_TRUE(reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &frames));
  // Four frames arrive without a Flush: the end-of-stream page inside the bytes releases the
  // packet the reader was holding back.
  ASSERT_EQ(4u, frames.size());
  EXPECT_EQ(648, frames[0]->SamplesPerChannel());
  EXPECT_EQ(0u, frames[0]->timestamp());
  EXPECT_EQ(960, frames[1]->SamplesPerChannel());
  // 648 samples are 13.5 ms, given as 13. The next frame starts after 648 + 960 = 1608 samples,
  // 33.5 ms, given as 33.
  EXPECT_EQ(13u, frames[1]->timestamp());
  EXPECT_EQ(33u, frames[2]->timestamp());
}

TEST_F(OggOpusReaderTest, EndGranuleTrimsTheLastFrame) {
  OggOpusStreamOptions options;
  options.pre_skip = 312;
  options.packets = 5;
  const OggOpusTestStream whole = test::WriteOggOpusStream(options);
  // The granule stands 100 samples short of the 4800 that five packets decode to, so the last
  // frame must shrink from 960 to 860.
  options.end_granule = 5 * 960 - 100;
  const OggOpusTestStream trimmed = test::WriteOggOpusStream(options);
  OggOpusReader reader;
  FrameList a;
  FrameList b;
  ASSERT_TRUE(reader.Feed(Bytes(whole.bytes), whole.bytes.size(), &a));
  // One reader serves both streams. Without the Reset the second Feed would be refused, as the
  // first stream has already finished.
  reader.Reset();
  test::LogCapture log;
  ASSERT_TRUE(reader.Feed(Bytes(trimmed.bytes), trimmed.bytes.size(), &b));
  // Equal counts show that the trim shortens the last frame and removes none.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(960, a.back()->SamplesPerChannel());
  EXPECT_EQ(860, b.back()->SamplesPerChannel());
  // The decoded figure of 4800 includes the 312 pre-skip samples, as the granule position does;
  // that is what makes 4800 - 4700 the trim.
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]stream finished, decoded=4800, "
                         "granulepos=4700, end_trim=100"));
}

TEST_F(OggOpusReaderTest, FlushWithoutEndOfStreamKeepsTheLastFrameWhole) {
  OggOpusStreamOptions options;
  options.packets = 3;
  options.omit_end_of_stream = true;
  // A granule 500 samples short of the decoded length, which would trim the last frame if the page
  // carried the end-of-stream flag. The full 960 samples expected below show that it is ignored
  // without the flag.
  options.end_granule = 3 * 960 - 500;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  OggOpusReader reader;
  FrameList frames;
  ASSERT_TRUE(reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &frames));
  // The last packet is held until the end.
  EXPECT_EQ(2u, frames.size());
  test::LogCapture log;
  ASSERT_TRUE(reader.Flush(&frames));
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(960, frames.back()->SamplesPerChannel());
  // The packet count in the line includes the two header packets: 2 + 3 = 5.
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]flush without Ogg EOS: last frame "
                         "not end-trimmed, packets=5"));
  // A second flush of a finished stream succeeds and adds nothing.
  EXPECT_TRUE(reader.Flush(&frames));
  EXPECT_EQ(3u, frames.size());
}

// A stream that ends on a page boundary after its two headers is whole,
// audio or not, as it is when its last page carries the end-of-stream flag;
// one that ends before its OpusTags packet is truncated.
TEST_F(OggOpusReaderTest, FlushAfterTheHeadersSucceedsAndBeforeThemFails) {
  OggOpusStreamOptions options;
  options.packets = 2;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  // OpusHead and OpusTags sit on a page each, so joining the first two pages gives a stream that
  // stops right after its headers, on a page boundary.
  const std::string headers = stream.pages[0] + stream.pages[1];
  {
    OggOpusReader reader;
    FrameList frames;
    ASSERT_TRUE(reader.Feed(Bytes(headers), headers.size(), &frames));
    test::LogCapture log;
    EXPECT_TRUE(reader.Flush(&frames));
    EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]flush without Ogg EOS: last "
                           "frame not end-trimmed, packets=2"));
    EXPECT_TRUE(frames.empty());
  }
  // The second half feeds the OpusHead page alone. Nothing is left over in a page or packet, both
  // remainders being 0, so the missing OpusTags is the sole reason for the failure: packets=1.
  OggOpusReader reader;
  FrameList frames;
  ASSERT_TRUE(
      reader.Feed(Bytes(stream.pages[0]), stream.pages[0].size(), &frames));
  test::LogCapture log;
  EXPECT_FALSE(reader.Flush(&frames));
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]flush truncated Ogg Opus stream: "
                         "bound=1 packets=1 sync_remainder=0 "
                         "packet_remainder=0"));
  EXPECT_TRUE(frames.empty());
  // The page offered here is the very one that was missing, yet it is refused: a failed Flush puts
  // the reader in its error state, and later input cannot repair the stream.
  EXPECT_FALSE(
      reader.Feed(Bytes(stream.pages[1]), stream.pages[1].size(), &frames));
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]reader is in error state, call "
                         "Reset() before reuse"));
  EXPECT_FALSE(reader.Flush(&frames));
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]reader is in error state, skip "
                         "flush"));
}

// Stray bytes after the last page count whether libogg still holds them or
// already dropped them: the line says how many followed the page.
TEST_F(OggOpusReaderTest, StrayBytesAfterTheLastPageAreCounted) {
  OggOpusStreamOptions options;
  options.packets = 2;
  options.omit_end_of_stream = true;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  const std::string bytes = stream.bytes + Stray(51);
  // libogg drops bytes without a page start once it holds 27 of them, a minimal page header. One
  // byte at a time, 51 stray bytes become 27 dropped and 24 still buffered; the reader must add
  // the two to report 51 in both runs.
  for (size_t piece : {bytes.size(), size_t{1}}) {
    SCOPED_TRACE(piece);
    // The same line again, not a repetition to filter.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    OggOpusReader reader;
    FrameList frames;
    ASSERT_TRUE(FeedInPieces(&reader, bytes, piece, &frames));
    test::LogCapture log;
    EXPECT_FALSE(reader.Flush(&frames));
    EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]flush truncated Ogg Opus "
                           "stream: bound=1 packets=4 sync_remainder=51 "
                           "packet_remainder=0"));
    // Both packets came out although the Flush failed: the audio before the stray bytes is
    // complete, and the packet held back is handed over along with the failure.
    EXPECT_EQ(2u, frames.size());
  }
  // After the end-of-stream page they fail the stream at once.
  options.omit_end_of_stream = false;
  // The same stream with its end-of-stream flag back. Now Feed itself can tell that the bytes do
  // not belong, whereas without the flag they might have led up to another page and the verdict
  // had to wait for Flush.
  const std::string ended = test::WriteOggOpusStream(options).bytes + Stray(51);
  test::LogCapture log;
  OggOpusReader reader;
  FrameList frames;
  EXPECT_FALSE(reader.Feed(Bytes(ended), ended.size(), &frames));
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]received 51 bytes after "
                         "end-of-stream page"));
  // The end-of-stream page is worked off before the bytes behind it are judged, so a Feed that
  // returns false has still appended both frames.
  EXPECT_EQ(2u, frames.size());
  EXPECT_FALSE(reader.Flush(&frames));
}

TEST_F(OggOpusReaderTest, FlushInsideAPageIsTruncatedButDeliversWhatIsHeld) {
  OggOpusStreamOptions options;
  options.packets = 4;
  options.pre_skip = 0;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  // Ten bytes short, the last page is incomplete and its packet cannot be read. Three of the four
  // audio packets remain: two come out of Feed and the third is held until Flush.
  const std::string cut = stream.bytes.substr(0, stream.bytes.size() - 10);
  OggOpusReader reader;
  FrameList frames;
  ASSERT_TRUE(reader.Feed(Bytes(cut), cut.size(), &frames));
  EXPECT_EQ(2u, frames.size());
  test::LogCapture log;
  EXPECT_FALSE(reader.Flush(&frames));
  // The expected text stops before the remainder's value, which depends on how many bytes the
  // encoder made of the last packet. packets=5 is two headers and three audio packets.
  EXPECT_EQ(1, log.Count("flush truncated Ogg Opus stream: bound=1 packets=5 "
                         "sync_remainder="));
  EXPECT_EQ(3u, frames.size());
}

TEST_F(OggOpusReaderTest, ResetMakesTheReaderReusable) {
  OggOpusStreamOptions options;
  options.packets = 3;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  OggOpusReader reader;
  FrameList first;
  ASSERT_TRUE(reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &first));
  test::LogCapture log;
  FrameList more;
  // A finished stream refuses further input even when it starts with a proper first page; the
  // reader does not begin a new stream by itself.
  EXPECT_FALSE(reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &more));
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]stream already finished, call "
                         "Reset() before reuse"));
  reader.Reset();
  FrameList second;
  ASSERT_TRUE(reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &second));
  // Equal samples show that no decoder state survives the Reset: an Opus decoder that kept its
  // history would start the second pass from a different point.
  EXPECT_EQ(Samples(first, 1), Samples(second, 1));
  EXPECT_EQ(0u, second[0]->timestamp());
}

TEST_F(OggOpusReaderTest, PagesOfAnotherStreamAreSkipped) {
  OggOpusStreamOptions options;
  options.packets = 3;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  OggPageLayout other;
  // The serial number is what marks the page as foreign. Its content is a well-formed stereo
  // OpusHead, so a reader that ignored the serial could take it for a packet of its own stream.
  other.serial = 77;
  other.beginning_of_stream = true;
  other.packets = {test::MakeOpusHead(2, 0)};
  // The foreign page goes between OpusHead and OpusTags, where the reader expects its second
  // header. Page sequence numbers count per logical stream, so the insertion makes no hole in this
  // one.
  std::string mixed = stream.pages[0] + test::MakeOggPage(other);
  for (size_t i = 1; i < stream.pages.size(); ++i)
    mixed += stream.pages[i];
  test::LogCapture log;
  OggOpusReader reader;
  FrameList frames;
  ASSERT_TRUE(reader.Feed(Bytes(mixed), mixed.size(), &frames));
  EXPECT_EQ(
      1,
      log.Count("[voxcore-ogg-opus]skip page of another logical stream: 77"));
  OggOpusReader plain;
  FrameList expected;
  ASSERT_TRUE(plain.Feed(Bytes(stream.bytes), stream.bytes.size(), &expected));
  EXPECT_EQ(Samples(expected, 1), Samples(frames, 1));
}

// RFC 6716 bounds a frame at 1275 bytes and a packet at 120 ms: the
// largest packet short of padding (48 frames of 2.5 ms at that bound) is
// decoded; one byte more (padding libopus would accept) is refused.
TEST_F(OggOpusReaderTest, PacketSizeLimits) {
  // 2 header bytes, 47 lengths of 2 bytes and 48 frames of 1275 bytes: 2 + 94 + 61200 = 61296.
  EXPECT_EQ(61296u, OggOpusReader::kMaxOpusPacketBytes);
  test::OggOpusStreamOptions options;
  options.packets = 1;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  const std::vector<int16_t> reference =
      test::DecodeOpusPacketsDirectly(stream.packets, 1);
  ASSERT_EQ(960u, reference.size());
  // 1276 is one byte above a single frame's limit and must pass, since that limit does not bound a
  // packet. The third size, 61297, is still below the 64 KiB assembly cap, so it is the Opus
  // packet limit that refuses it.
  for (size_t size : {size_t{1276}, OggOpusReader::kMaxOpusPacketBytes,
                      OggOpusReader::kMaxOpusPacketBytes + 1}) {
    SCOPED_TRACE(size);
    std::string packet = stream.packets[0];
    // opus_packet_pad works in place, so the string must have its final length before the call,
    // while the call itself is given the old length.
    packet.resize(size);
    ASSERT_EQ(OPUS_OK,
              opus_packet_pad(reinterpret_cast<unsigned char*>(&packet[0]),
                              static_cast<opus_int32>(stream.packets[0].size()),
                              static_cast<opus_int32>(size)));
    // libopus decodes the padded packet as the plain one.
    ASSERT_EQ(reference, test::DecodeOpusPacketsDirectly({packet}, 1));
    OggPageLayout head;
    head.beginning_of_stream = true;
    // Pre-skip 0 here and a granule of 960 on the audio page, exactly the packet's length, leave
    // nothing to trim, so the output can be compared with the untrimmed reference.
    head.packets = {test::MakeOpusHead(1, 0)};
    OggPageLayout tags;
    tags.sequence = 1;
    tags.packets = {test::MakeOpusTags()};
    OggPageLayout audio;
    audio.sequence = 2;
    audio.granule_position = 960;
    audio.end_of_stream = true;
    audio.packets = {packet};
    const std::string bytes = test::MakeOggPage(head) +
                              test::MakeOggPage(tags) +
                              test::MakeOggPage(audio);
    test::LogCapture log;
    OggOpusReader reader;
    FrameList frames;
    // No Flush is needed: the audio page carries the end-of-stream flag, so Feed alone delivers
    // the frame or reports the refusal.
    const bool ok = reader.Feed(Bytes(bytes), bytes.size(), &frames);
    if (size <= OggOpusReader::kMaxOpusPacketBytes) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(reference, Samples(frames, 1));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]invalid Opus packet size=" +
                             std::to_string(size)));
    }
  }
}

// What libopus's encoder writes from 6 to 510 kbit/s, in frames of 2.5 to
// 60 ms, mono and stereo (packets of up to 60 ms of several frames, and
// far above one frame's 1275 bytes at the top rates), reads back as
// libopus decodes the same packets, sample for sample.
TEST_F(OggOpusReaderTest, EveryEncoderOutputDecodesAsLibopusDoes) {
  size_t largest = 0;
  for (int channels : {1, 2}) {
    for (int bitrate : {6000, 24000, 64000, 128000, 256000, 510000}) {
      for (int frame_samples : {120, 240, 480, 960, 1920, 2880}) {
        SCOPED_TRACE(::testing::Message()
                     << channels << " ch " << bitrate << " bit/s "
                     << frame_samples << " samples");
        OggOpusStreamOptions options;
        options.channels = channels;
        options.bitrate = bitrate;
        options.frame_samples = frame_samples;
        // Enough packets for 5760 samples, with a minimum of three: 48 packets at 120 samples, 6
        // at 960, and at 2880 the quotient of 2 is raised to 3.
        options.packets = std::max(3, 2880 * 2 / frame_samples);
        options.packets_per_page = 2;
        // The trim of 50 samples is shorter than the smallest frame, 120, so the last packet is
        // shortened and not lost at every frame size.
        options.end_granule = options.packets * frame_samples - 50;
        const OggOpusTestStream stream = test::WriteOggOpusStream(options);
        ASSERT_FALSE(stream.bytes.empty());
        for (const std::string& packet : stream.packets)
          largest = std::max(largest, packet.size());
        OggOpusReader reader;
        FrameList frames;
        ASSERT_TRUE(
            reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &frames));
        ASSERT_TRUE(reader.Flush(&frames));
        EXPECT_EQ(Expected(stream, channels, 312, *options.end_granule),
                  Samples(frames, channels));
      }
    }
  }
  // The table reaches packets that hold more than one frame's limit.
  EXPECT_GT(largest, OggOpusReader::kMaxOpusFrameBytes);
}

// One broken variant per row: the reader fails with the row's line.
struct BrokenCase {
  // Shown by SCOPED_TRACE when a row fails, and used by the stream table to pick out the row it
  // has to leave out.
  const char* name;
  std::string bytes;
  // Text the log must contain exactly once, so a second report of the same failure fails the row
  // too.
  const char* line;
};

// Builds a page with a single packet and leaves the serial at its default, so pages joined from
// several calls form one logical stream as long as their sequence numbers run on.
std::string Page(uint32_t sequence,
                 const std::string& packet,
                 bool bos = false,
                 bool eos = false,
                 int64_t granule = 0) {
  OggPageLayout layout;
  layout.sequence = sequence;
  layout.beginning_of_stream = bos;
  layout.end_of_stream = eos;
  layout.granule_position = granule;
  layout.packets = {packet};
  return test::MakeOggPage(layout);
}

// Builds each broken stream from valid parts with one thing changed, so that the named check is
// the one that refuses it and no earlier one steps in.
std::vector<BrokenCase> BrokenCases() {
  OggOpusStreamOptions options;
  options.packets = 3;
  const OggOpusTestStream good = test::WriteOggOpusStream(options);
  const std::string head = test::MakeOpusHead(1, 312);
  const std::string tags = test::MakeOpusTags();
  const std::string audio = good.packets[0];
  // Puts the altered OpusHead into an otherwise good stream of three pages. The checksum is
  // computed over the altered bytes, so the page itself is valid and the header parser gets to see
  // the change.
  auto with_head = [&](const std::string& h) {
    return Page(0, h, true) + Page(1, tags) + Page(2, audio, false, true, 960);
  };
  auto with_tags = [&](const std::string& t) {
    return Page(0, head, true) + Page(1, t) + Page(2, audio, false, true, 960);
  };
  // Offsets into OpusHead: the 8-byte magic comes first, then the version at 8, the channel count
  // at 9 and the mapping family at 18, the last of the 19 bytes.
  std::string bad_version = head;
  bad_version[8] = 16;
  std::string version_zero = head;
  version_zero[8] = 0;
  std::string three_channels = head;
  three_channels[9] = 3;
  std::string family_one = head;
  family_one[18] = 1;
  // Byte 8 is the low byte of the little-endian vendor length that follows the magic. The packet
  // has 27 bytes in total, so a vendor string of 100 cannot fit.
  std::string long_vendor = tags;
  long_vendor[8] = 100;
  // With the one-letter vendor the comment count starts at 8 + 4 + 1 = 13 and the first comment's
  // length at 17. The 3-byte comment then ends the packet at 24 bytes, so neither 9 comments nor a
  // comment of 50 bytes fits.
  std::string many_comments = test::MakeOpusTags("v", {"a=b"});
  many_comments[13] = 9;
  std::string long_comment = test::MakeOpusTags("v", {"a=b"});
  long_comment[17] = 50;
  std::string no_count = test::MakeOpusTags("vendor");
  // Cuts the 4-byte comment count in half while the vendor string stays whole, so the vendor check
  // passes and the count is the first thing found missing.
  no_count.resize(no_count.size() - 2);

  options.omit_beginning_of_stream = false;
  OggOpusStreamOptions no_bos = options;
  no_bos.omit_beginning_of_stream = true;
  OggOpusStreamOptions magic = options;
  magic.wrong_head_magic = true;
  OggOpusStreamOptions crc = options;
  crc.bad_crc_on_first_audio_page = true;

  // Carries sequence number 3, the next one due after the three pages it is appended to, so there
  // is no hole and the repeated beginning-of-stream flag is what the reader objects to.
  OggPageLayout second_bos;
  second_bos.sequence = 3;
  second_bos.beginning_of_stream = true;
  second_bos.packets = {head};

  // The bad checksum shares its line with the page hole: libogg does not accept such a page, so
  // the reader notices the loss when a later page shows a jump in the sequence. The page after the
  // end is number 5 because the good stream has two header pages and three audio pages.
  return {
      {"no beginning of stream", test::WriteOggOpusStream(no_bos).bytes,
       "[voxcore-ogg-opus]first Ogg page is not a beginning-of-stream page"},
      {"wrong magic", test::WriteOggOpusStream(magic).bytes,
       "[voxcore-ogg-opus]first packet is not OpusHead"},
      {"short head", with_head(head.substr(0, 18)),
       "[voxcore-ogg-opus]invalid OpusHead, bytes=18"},
      {"version 16", with_head(bad_version),
       "[voxcore-ogg-opus]unsupported OpusHead version=16"},
      {"version 0", with_head(version_zero),
       "[voxcore-ogg-opus]unsupported OpusHead version=0"},
      {"three channels", with_head(three_channels),
       "[voxcore-ogg-opus]unsupported channel count=3"},
      {"mapping family 1", with_head(family_one),
       "[voxcore-ogg-opus]unsupported channel mapping family=1"},
      {"pre-skip too large", with_head(test::MakeOpusHead(1, 48001)),
       "[voxcore-ogg-opus]OpusHead pre_skip too large: 48001 samples "
       "(max=48000)"},
      {"short tags", with_tags(tags.substr(0, 15)),
       "[voxcore-ogg-opus]invalid OpusTags packet, bytes=15"},
      {"tags magic", with_tags("OpusTagz" + tags.substr(8)),
       "[voxcore-ogg-opus]invalid OpusTags packet, bytes=27"},
      {"vendor too long", with_tags(long_vendor),
       "[voxcore-ogg-opus]OpusTags vendor length exceeds packet: vendor=100, "
       "bytes=27"},
      {"no comment count", with_tags(no_count),
       "[voxcore-ogg-opus]OpusTags missing comment count"},
      {"comment count", with_tags(many_comments),
       "[voxcore-ogg-opus]OpusTags comment count exceeds packet: count=9, "
       "bytes=24"},
      {"comment length", with_tags(long_comment),
       "[voxcore-ogg-opus]OpusTags comment length exceeds packet: index=0, "
       "length=50"},
      {"bad checksum", test::WriteOggOpusStream(crc).bytes,
       "[voxcore-ogg-opus]Ogg packet lost due to stream discontinuity"},
      {"page hole", Page(0, head, true) + Page(1, tags) + Page(3, audio),
       "[voxcore-ogg-opus]Ogg packet lost due to stream discontinuity"},
      {"second beginning of stream",
       Page(0, head, true) + Page(1, tags) + Page(2, audio) +
           test::MakeOggPage(second_bos),
       "[voxcore-ogg-opus]unexpected beginning-of-stream packet"},
      {"end before tags", Page(0, head, true, true),
       "[voxcore-ogg-opus]stream ended before OpusTags packet"},
      {"page after end", good.bytes + Page(5, audio),
       "[voxcore-ogg-opus]received Ogg page after end-of-stream"},
      {"undecodable packet",
       Page(0, head, true) + Page(1, tags) +
           Page(2, std::string("\x03\x00", 2)),
       "[voxcore-ogg-opus]opus decode failed, bytes=2"},
      {"empty packet", Page(0, head, true) + Page(1, tags) + Page(2, ""),
       "[voxcore-ogg-opus]invalid Opus packet size=0"},
  };
}

TEST_F(OggOpusReaderTest, BrokenStreamsFailWithTheirLine) {
  for (const BrokenCase& c : BrokenCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    test::LogCapture log;
    OggOpusReader reader;
    FrameList frames;
    const bool fed = reader.Feed(Bytes(c.bytes), c.bytes.size(), &frames);
    // Flush runs only if Feed took the bytes, so a row may be refused by either call. What counts
    // is that the pair does not succeed and that the expected line appears.
    const bool flushed = fed && reader.Flush(&frames);
    EXPECT_FALSE(flushed);
    EXPECT_EQ(1, log.Count(c.line)) << ::testing::PrintToString(log.lines());
  }
}

// Bytes after the last page of |bytes| that libogg, reading them all at
// once, finds in no page: what it dropped plus what it still holds.
int64_t BytesAfterLastPageByLibogg(const std::string& bytes) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  int64_t after = 0;
  for (;;) {
    ogg_page page;
    // The result has three meanings: above zero is the size of a page found, below zero the number
    // of bytes skipped, and zero asks for more input, which ends the loop as there is none.
    const long n = ogg_sync_pageseek(&sync, &page);
    if (n == 0)
      break;
    // A page sets the count back to zero; a skip adds to it, as n is negative there. Skips have to
    // be summed because a damaged page can be dropped in several steps, one for each 'O' among its
    // bytes.
    after = n > 0 ? 0 : after - n;
  }
  // Adds what libogg still holds unread. After 51 stray bytes the loop has counted 51 and nothing
  // is left; 24 are too few for a page header, so the loop counts 0 and the buffer gives the 24.
  after += sync.fill - sync.returned;
  ogg_sync_clear(&sync);
  return after;
}

// One stream of the table: its bytes, whether it is whole, and, where a
// peer can tell, what it decodes to.
struct TableStream {
  std::string name;
  std::string bytes;
  // The verdict expected of Feed and Flush together. It can be false while |pcm| is set: stray
  // bytes at the end spoil the stream but not the audio before them.
  bool complete;
  // libopus's decode of the packets, trimmed as RFC 7845 says; absent
  // where the stream breaks before a point a peer would agree on.
  std::optional<std::vector<int16_t>> pcm;
  int channels = 1;
  // Bytes in no page after the last page, as libogg counts them.
  int64_t after_last_page = 0;
};

// Collects sound streams, streams with foreign or stray bytes, truncated ones and the broken
// cases, each with the result it must give. The expected values come from libopus and from the way
// the streams are put together, not from the reader.
std::vector<TableStream> StreamTable() {
  std::vector<TableStream> table;
  for (const StreamCase& c :
       {StreamCase{1, 120, 1}, StreamCase{1, 960, 1}, StreamCase{1, 960, 5},
        StreamCase{2, 480, 3}, StreamCase{2, 2880, 1}, StreamCase{1, 5760, 2},
        StreamCase{2, 5760, 1}}) {
    OggOpusStreamOptions options;
    options.channels = c.channels;
    options.frame_samples = c.frame_samples;
    options.packets = 6;
    options.packets_per_page = c.packets_per_page;
    // Trims 70 samples, less than the shortest frame here. Six packets of 120 samples leave 720 -
    // 70 - 312 = 338 samples to expect.
    options.end_granule = 6 * c.frame_samples - 70;
    const OggOpusTestStream stream = test::WriteOggOpusStream(options);
    table.push_back({"ch" + std::to_string(c.channels) + " frame" +
                         std::to_string(c.frame_samples) + " per page " +
                         std::to_string(c.packets_per_page),
                     stream.bytes, true,
                     Expected(stream, c.channels, 312, *options.end_granule),
                     c.channels});
  }

  OggOpusStreamOptions options;
  options.packets = 4;
  options.end_granule = 4 * 960 - 100;
  const OggOpusTestStream ended = test::WriteOggOpusStream(options);
  const std::vector<int16_t> ended_pcm =
      Expected(ended, 1, 312, *options.end_granule);
  // From here on the options keep what was set before: |open| differs from |ended| in the missing
  // end-of-stream flag alone, and still has the granule that would trim 100 samples.
  options.omit_end_of_stream = true;
  const OggOpusTestStream open = test::WriteOggOpusStream(options);
  // Without the end-of-stream flag the last packet keeps its length.
  const std::vector<int16_t> open_pcm = Expected(open, 1, 312, 4 * 960);
  // A single audio packet makes the first audio page also the last one. No later page can then
  // reveal a hole in the sequence, so the damaged page counts as bytes that form no page and the
  // stream as truncated.
  options.bad_crc_on_first_audio_page = true;
  options.packets = 1;
  // The granule set for four packets lies far beyond the single packet now written, so it goes
  // back to the writer's default.
  options.end_granule.reset();
  const OggOpusTestStream last_page_broken = test::WriteOggOpusStream(options);
  // Starts again from the defaults, so that the broken checksum and the missing flag do not carry
  // over into the stream made of headers.
  options = OggOpusStreamOptions();
  options.packets = 0;
  const OggOpusTestStream headers = test::WriteOggOpusStream(options);

  OggPageLayout other;
  other.serial = 77;
  other.beginning_of_stream = true;
  other.packets = {test::MakeOpusHead(2, 0)};
  std::string interleaved = ended.pages[0] + test::MakeOggPage(other);
  for (size_t i = 1; i < ended.pages.size(); ++i)
    interleaved += ended.pages[i];
  std::string garbage_between;
  // Page 3 is the second audio page, after two header pages and one audio page, so the stray bytes
  // land between two audio pages.
  for (size_t i = 0; i < ended.pages.size(); ++i)
    garbage_between += ended.pages[i] + (i == 3 ? Stray(51) : "");

  table.push_back({"no end of stream", open.bytes, true, open_pcm});
  table.push_back(
      {"headers only", headers.bytes, true, std::vector<int16_t>()});
  table.push_back(
      {"OpusHead only", headers.pages[0], false, std::vector<int16_t>()});
  table.push_back({"another logical stream", interleaved, true, ended_pcm});
  table.push_back({"stray bytes before the first page", Stray(40) + ended.bytes,
                   true, ended_pcm});
  table.push_back(
      {"stray bytes between pages", garbage_between, true, ended_pcm});
  // The bytes after the last whole page are the last page less the 10 cut off. The expected
  // samples are left open, and the row checks the verdict and that it is the same for every cut.
  table.push_back({"cut inside the last page",
                   open.bytes.substr(0, open.bytes.size() - 10), false,
                   std::nullopt, 1,
                   static_cast<int64_t>(open.pages.back().size() - 10)});
  table.push_back({"last page's checksum broken", last_page_broken.bytes, false,
                   std::vector<int16_t>(), 1,
                   static_cast<int64_t>(last_page_broken.pages.back().size())});
  // 5 and 24 bytes are less than a page header and stay in libogg's buffer, while 51 and 300 are
  // enough to be dropped. Both kinds must spoil the stream, with and without the end-of-stream
  // flag, and leave the samples as they are.
  for (size_t n : {size_t{5}, size_t{24}, size_t{51}, size_t{300}}) {
    table.push_back({std::to_string(n) + " stray bytes without end of stream",
                     open.bytes + Stray(n), false, open_pcm, 1,
                     static_cast<int64_t>(n)});
    table.push_back({std::to_string(n) + " stray bytes after end of stream",
                     ended.bytes + Stray(n), false, ended_pcm, 1,
                     static_cast<int64_t>(n)});
  }
  // The limit: at most 1 MiB from the end of one page to the end of the
  // next, stray bytes and that page together, or to the end of the input.
  const std::string& last = ended.pages.back();
  std::string before_last;
  for (size_t i = 0; i + 1 < ended.pages.size(); ++i)
    before_last += ended.pages[i];
  // The limit covers the stray bytes and the page after them together, hence the subtraction of
  // the page's size: filler and page add up to exactly 1048576 bytes, and the next row goes one
  // byte over.
  const size_t limit = OggOpusReader::kMaxSyncBytes;
  table.push_back({"1 MiB to the end of the last page",
                   before_last + Stray(limit - last.size()) + last, true,
                   ended_pcm});
  table.push_back({"1 MiB and a byte to the end of the last page",
                   before_last + Stray(limit - last.size() + 1) + last, false,
                   std::nullopt});
  table.push_back({"1.1 MB stray bytes between pages",
                   before_last + Stray(1100000) + last, false, std::nullopt});
  table.push_back({"1.1 MB stray bytes after the last page",
                   open.bytes + Stray(1100000), false, std::nullopt, 1,
                   1100000});
  // 30 bytes are more than the fixed page header and begin with a real page start, so libogg keeps
  // them and waits for the rest instead of dropping them as it does with stray letters.
  table.push_back({"a page's start after end of stream",
                   ended.bytes + ended.pages[2].substr(0, 30), false, ended_pcm,
                   1, 30});
  // This one is a whole page, so no bytes count as following the last page and |after_last_page|
  // stays 0; it is the page itself that the reader refuses.
  table.push_back({"a page after end of stream",
                   ended.bytes + Page(5, ended.packets[0]), false, ended_pcm});
  for (BrokenCase& c : BrokenCases()) {
    // |name| is a char pointer; converting one side to std::string compares the text and not the
    // addresses.
    if (c.name == std::string("page after end"))
      continue;  // above, with its PCM
    table.push_back({c.name, std::move(c.bytes), false, std::nullopt});
  }
  return table;
}

// What a reader makes of one cut of a stream: whether every piece was
// taken, whether the flush succeeded, and each frame's timestamp and
// samples.
struct Outcome {
  bool fed = true;
  bool flushed = false;
  std::vector<std::pair<uint32_t, std::vector<int16_t>>> frames;

  bool complete() const { return fed && flushed; }
  // Compares the two flags separately and not just complete(), so a stream refused by Feed under
  // one cut must not get as far as Flush under another. Frame boundaries and timestamps have to
  // agree as well.
  bool operator==(const Outcome& other) const {
    return fed == other.fed && flushed == other.flushed &&
           frames == other.frames;
  }
};

// Feeds |bytes| cut before each offset in |cuts| (ascending), up to the
// first piece refused, then flushes.
Outcome FeedCut(const std::string& bytes, const std::vector<size_t>& cuts) {
  // Cuts {4, 7} in 10 bytes give the pieces 0-3, 4-6 and 7-9: the loop runs once more than there
  // are cuts, and the last round ends at the end of the bytes. No cuts means one piece.
  OggOpusReader reader;
  FrameList frames;
  Outcome outcome;
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    // Skips an empty piece, such as two equal cuts would give, because Feed returns false for a
    // call without bytes and that would pass for a refusal of the stream.
    if (end > begin &&
        !reader.Feed(Bytes(bytes) + begin, end - begin, &frames)) {
      outcome.fed = false;
      break;
    }
    begin = end;
  }
  // Called even after a refused piece, so that the outcome also records what Flush returns and
  // appends on a failed reader.
  outcome.flushed = reader.Flush(&frames);
  for (const auto& frame : frames) {
    outcome.frames.emplace_back(
        frame->timestamp(),
        std::vector<int16_t>(frame->data(), frame->data() + frame->size() / 2));
  }
  return outcome;
}

// Drops the timestamps and frame boundaries, since the libopus reference is one run of samples
// without either.
std::vector<int16_t> Concatenated(const Outcome& outcome) {
  std::vector<int16_t> out;
  for (const auto& frame : outcome.frames)
    out.insert(out.end(), frame.second.begin(), frame.second.end());
  return out;
}

// Every stream of the table gives the same frames and the same verdict fed
// whole (in 600 kB pieces above 1 MiB), a byte at a time and in seeded
// random pieces; where libopus and
// libogg can tell, they agree with the verdict and the samples.
TEST_F(OggOpusReaderTest, VerdictAndFramesDependOnTheBytesNotTheirCuts) {
  test::LogCapture quiet;
  for (const TableStream& stream : StreamTable()) {
    SCOPED_TRACE(stream.name);
    ASSERT_FALSE(stream.bytes.empty());
    // Checks the table before the reader: if a row's own count of trailing bytes is wrong, this
    // fails and points at the row.
    EXPECT_EQ(stream.after_last_page, BytesAfterLastPageByLibogg(stream.bytes));

    // More than the reader takes at once arrives in pieces of 600 kB (as
    // events of an online answer carry it), and a byte at a time would
    // take too long.
    const bool large = stream.bytes.size() > OggOpusReader::kMaxSyncBytes;
    std::vector<size_t> events;
    // For a small stream the condition is false at once, the list stays empty and the bytes go in
    // whole. A stream of 1300000 bytes would be cut at 600000 and 1200000.
    for (size_t at = 600000; large && at < stream.bytes.size(); at += 600000)
      events.push_back(at);
    const Outcome whole = FeedCut(stream.bytes, events);
    EXPECT_EQ(stream.complete, whole.complete());
    if (stream.pcm)
      EXPECT_EQ(*stream.pcm, Concatenated(whole));

    if (!large) {
      std::vector<size_t> every_byte;
      for (size_t i = 1; i < stream.bytes.size(); ++i)
        every_byte.push_back(i);
      EXPECT_TRUE(whole == FeedCut(stream.bytes, every_byte)) << "byte by byte";
    }

    // Fewer seeds over the megabyte streams: each is thousands of pieces.
    for (uint32_t seed = 1; seed <= (large ? 2u : 8u); ++seed) {
      SCOPED_TRACE(seed);
      std::mt19937 random(seed);
      // Pieces of 1 to 510 bytes, up to two full Ogg segments of 255, so that cuts fall within
      // headers, segments and page bodies alike.
      std::uniform_int_distribution<size_t> piece(1, 2 * 255);
      std::vector<size_t> cuts;
      // Each cut lies a random step beyond the one before, which gives the ascending order FeedCut
      // needs; what remains after the last cut becomes the last piece.
      for (size_t at = piece(random); at < stream.bytes.size();
           at += piece(random)) {
        cuts.push_back(at);
      }
      EXPECT_TRUE(whole == FeedCut(stream.bytes, cuts));
    }
  }
}

TEST_F(OggOpusReaderTest, InputLimits) {
  test::LogCapture log;
  OggOpusReader reader;
  FrameList frames;
  // A null pointer and a length of zero share one log line, counted twice below. Neither call puts
  // the reader in its error state, or the size check further down would not be reached.
  EXPECT_FALSE(reader.Feed(nullptr, 3, &frames));
  EXPECT_FALSE(reader.Feed(Bytes("abc"), 0, &frames));
  EXPECT_EQ(2, log.Count("[voxcore-ogg-opus]empty input data"));
  EXPECT_FALSE(reader.Feed(Bytes("abc"), 3, nullptr));
  EXPECT_FALSE(reader.Flush(nullptr));

  // More than 1 MiB at once.
  const std::string big((1 << 20) + 1, 'x');
  EXPECT_FALSE(reader.Feed(Bytes(big), big.size(), &frames));
  // buffered=0 shows that the refused calls before left nothing behind in the reader; the input is
  // measured before any of it is stored.
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]ogg input exceeds buffered-byte "
                         "limit: buffered=0, input=1048577"));

  // 1 MiB without a page is accepted; one more byte is not.
  reader.Reset();
  const std::string noise(4096, 'x');
  // 256 pieces of 4096 bytes are exactly 1048576. The letter 'x' starts no page and libogg drops
  // these bytes as they come, so the limit must count bytes fed since the last page and not just
  // those still buffered.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(reader.Feed(Bytes(noise), noise.size(), &frames)) << i;
  EXPECT_FALSE(reader.Feed(Bytes("x"), 1, &frames));
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]no complete Ogg page after "
                         "1048577 buffered bytes"));
  EXPECT_TRUE(frames.empty());
}

TEST_F(OggOpusReaderTest, PacketAssemblyIsCappedAt64KiB) {
  // A packet continued over pages of 255 full segments each.
  OggPageLayout head;
  head.beginning_of_stream = true;
  head.packets = {test::MakeOpusHead(1, 0)};
  OggPageLayout tags;
  tags.sequence = 1;
  tags.packets = {test::MakeOpusTags()};
  // 65025 bytes fill the 255 segments a page can have with 255 bytes each. A packet ends at a
  // segment shorter than 255, and as there is none, it stays open at the end of the page.
  const std::string piece(255 * 255, 'p');
  OggPageLayout first;
  first.sequence = 2;
  // No packet ends on this page, and Ogg marks that with a granule position of -1.
  first.granule_position = -1;
  first.packets = {piece};
  first.last_packet_continues = true;
  // The copy keeps the body and the open end; the sequence number and the continued flag turn it
  // into the next part of the same packet.
  OggPageLayout second = first;
  second.sequence = 3;
  second.continued = true;
  const std::string bytes = test::MakeOggPage(head) + test::MakeOggPage(tags) +
                            test::MakeOggPage(first) +
                            test::MakeOggPage(second);
  test::LogCapture log;
  OggOpusReader reader;
  FrameList frames;
  EXPECT_FALSE(reader.Feed(Bytes(bytes), bytes.size(), &frames));
  // One part of 65025 bytes is still under the cap of 65536. With the second it would be 130050,
  // so the refusal comes when that page arrives, before the packet has an end.
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]Ogg packet exceeds buffered-byte "
                         "limit: buffered=65025, page=65025"));
}

// Ogg lets a packet run over pages: a packet of the largest size RFC 6716
// allows, continued onto a page that also carries further packets (more
// page body than the cap leaves beside the open part), reads as libopus
// decodes the same packets, as it does with every packet on a page of its
// own, whole or byte by byte.
TEST_F(OggOpusReaderTest, LargestPacketContinuedOverPagesDecodes) {
  OggOpusStreamOptions options;
  options.packets = 6;
  options.bitrate = 510000;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  ASSERT_EQ(6u, stream.packets.size());
  std::vector<std::string> packets;
  for (size_t i = 0; i < stream.packets.size(); ++i) {
    // The first packet is padded to 61296 bytes and the other five to 1275, which makes the page
    // sizes below known numbers instead of whatever the encoder produced.
    const size_t size = i == 0 ? OggOpusReader::kMaxOpusPacketBytes : 1275;
    std::string packet = stream.packets[i];
    ASSERT_LE(packet.size(), size);
    packet.resize(size);
    ASSERT_EQ(OPUS_OK,
              opus_packet_pad(reinterpret_cast<unsigned char*>(&packet[0]),
                              static_cast<opus_int32>(stream.packets[i].size()),
                              static_cast<opus_int32>(size)));
    packets.push_back(packet);
  }
  const std::vector<int16_t> reference =
      test::DecodeOpusPacketsDirectly(packets, 1);
  ASSERT_EQ(6u * 960, reference.size());

  OggPageLayout head;
  head.beginning_of_stream = true;
  head.packets = {test::MakeOpusHead(1, 0)};
  OggPageLayout tags;
  tags.sequence = 1;
  tags.packets = {test::MakeOpusTags()};
  const std::string headers = test::MakeOggPage(head) + test::MakeOggPage(tags);
  // The first 240 full segments of the large packet end the first page.
  const size_t open_part = 240 * 255;
  OggPageLayout first;
  first.sequence = 2;
  first.granule_position = -1;
  first.packets = {packets[0].substr(0, open_part)};
  first.last_packet_continues = true;
  OggPageLayout second;
  second.sequence = 3;
  second.continued = true;
  // Six packets of 960 samples end at 5760, the full decoded length, so no end trim applies and
  // the output must match the whole reference.
  second.granule_position = 6 * 960;
  second.end_of_stream = true;
  second.packets = {packets[0].substr(open_part)};
  second.packets.insert(second.packets.end(), packets.begin() + 1,
                        packets.end());
  const std::string continued =
      headers + test::MakeOggPage(first) + test::MakeOggPage(second);
  // The fixture is what it claims: libogg joins the packet over the pages.
  {
    ogg_sync_state sync;
    ogg_stream_state ogg_stream;
    ogg_sync_init(&sync);
    // The serial must be the one the writer gives its pages by default; ogg_stream_pagein rejects
    // pages with another serial and the packet list would stay empty.
    ogg_stream_init(&ogg_stream, 0x4f505553);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(continued.size()));
    memcpy(buffer, continued.data(), continued.size());
    ogg_sync_wrote(&sync, static_cast<long>(continued.size()));
    ogg_page page;
    std::vector<size_t> sizes;
    int pages = 0;
    bool continued_page = false;
    while (ogg_sync_pageout(&sync, &page) == 1) {
      ++pages;
      continued_page = continued_page || ogg_page_continued(&page);
      ogg_stream_pagein(&ogg_stream, &page);
      ogg_packet packet;
      // Drains the packets after each page. The first page of the large packet yields none, and
      // the second yields six: the large one now completed and the five behind it.
      while (ogg_stream_packetout(&ogg_stream, &packet) == 1)
        sizes.push_back(static_cast<size_t>(packet.bytes));
    }
    ogg_stream_clear(&ogg_stream);
    ogg_sync_clear(&sync);
    EXPECT_EQ(4, pages);
    EXPECT_TRUE(continued_page);
    // Two headers and six audio packets, so index 2 is the large packet.
    ASSERT_EQ(8u, sizes.size());
    EXPECT_EQ(OggOpusReader::kMaxOpusPacketBytes, sizes[2]);
    size_t second_body = 0;
    for (const std::string& packet : second.packets)
      second_body += packet.size();
    // 61200 bytes open plus a second body of 96 + 5 * 1275 = 6471 make 67671, above the cap of
    // 65536. A reader that charged the whole body to the open packet would refuse this valid
    // stream.
    EXPECT_GT(open_part + second_body, OggOpusReader::kMaxPacketBytes);
  }

  // The same packets with a page for each. Even the largest fits on one page: 61296 bytes take 240
  // full segments and one of 96, which is 241 of the 255 a page can have.
  std::string one_per_page = headers;
  for (size_t i = 0; i < packets.size(); ++i) {
    OggPageLayout page;
    page.sequence = static_cast<uint32_t>(2 + i);
    page.granule_position = static_cast<int64_t>(960 * (i + 1));
    page.end_of_stream = i + 1 == packets.size();
    page.packets = {packets[i]};
    one_per_page += test::MakeOggPage(page);
  }
  // The cast gives both list elements the same type: |continued| is const and |one_per_page| is
  // not, and a braced list in a range-for needs a single type.
  for (const std::string* bytes :
       {&continued, static_cast<const std::string*>(&one_per_page)}) {
    for (size_t piece : {bytes->size(), size_t{1}}) {
      SCOPED_TRACE(::testing::Message()
                   << (bytes == &continued ? "continued" : "one per page")
                   << ", pieces of " << piece);
      OggOpusReader reader;
      FrameList frames;
      EXPECT_TRUE(FeedInPieces(&reader, *bytes, piece, &frames));
      EXPECT_TRUE(reader.Flush(&frames));
      EXPECT_EQ(reference, Samples(frames, 1));
    }
  }
}

// A page of another logical stream between the pages of a continued
// packet is skipped whole: its packets do not count against the packet
// this stream has open.
TEST_F(OggOpusReaderTest, OtherStreamBetweenContinuedPagesIsNotCounted) {
  OggOpusStreamOptions options;
  options.packets = 2;
  options.bitrate = 510000;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  ASSERT_EQ(2u, stream.packets.size());
  std::string large = stream.packets[0];
  // Grown to the largest Opus packet so that the part left open on the first page comes close to
  // the assembly cap.
  large.resize(OggOpusReader::kMaxOpusPacketBytes);
  ASSERT_EQ(OPUS_OK,
            opus_packet_pad(reinterpret_cast<unsigned char*>(&large[0]),
                            static_cast<opus_int32>(stream.packets[0].size()),
                            static_cast<opus_int32>(large.size())));
  const std::vector<std::string> packets = {large, stream.packets[1]};
  const std::vector<int16_t> reference =
      test::DecodeOpusPacketsDirectly(packets, 1);

  OggPageLayout head;
  head.beginning_of_stream = true;
  head.packets = {test::MakeOpusHead(1, 0)};
  OggPageLayout other_head;
  other_head.serial = 77;
  other_head.beginning_of_stream = true;
  other_head.packets = {test::MakeOpusHead(1, 0)};
  OggPageLayout tags;
  tags.sequence = 1;
  tags.packets = {test::MakeOpusTags()};
  const size_t open_part = 240 * 255;
  OggPageLayout first;
  first.sequence = 2;
  first.granule_position = -1;
  first.packets = {large.substr(0, open_part)};
  first.last_packet_continues = true;
  // Within the cap on its own, past it beside this stream's open part.
  OggPageLayout other;
  // The foreign page has its own serial and is number 1 there, following the foreign OpusHead;
  // this stream's numbers 2 and 3 still meet without a hole.
  other.serial = 77;
  other.sequence = 1;
  // 20000 bytes beside the 61200 already open would make 81200, above 65536, so counting them
  // would fail the stream.
  other.packets = {std::string(20000, 'o')};
  ASSERT_GT(open_part + other.packets[0].size(),
            OggOpusReader::kMaxPacketBytes);
  OggPageLayout second;
  second.sequence = 3;
  second.continued = true;
  second.granule_position = 2 * 960;
  second.end_of_stream = true;
  second.packets = {large.substr(open_part), stream.packets[1]};
  // Both beginning-of-stream pages come first, as Ogg requires of multiplexed streams, and the
  // foreign data page sits right between the two halves of the large packet.
  const std::string bytes =
      test::MakeOggPage(head) + test::MakeOggPage(other_head) +
      test::MakeOggPage(tags) + test::MakeOggPage(first) +
      test::MakeOggPage(other) + test::MakeOggPage(second);
  for (size_t piece : {bytes.size(), size_t{1}}) {
    SCOPED_TRACE(piece);
    OggOpusReader reader;
    FrameList frames;
    EXPECT_TRUE(FeedInPieces(&reader, bytes, piece, &frames));
    EXPECT_TRUE(reader.Flush(&frames));
    EXPECT_EQ(reference, Samples(frames, 1));
  }
}

TEST_F(OggOpusReaderTest, EndOfStreamWithoutGranuleIsNotTrimmed) {
  OggOpusStreamOptions options;
  options.packets = 2;
  options.pre_skip = 0;
  // -1 says that no position is known. Taken as a number it would lie before the start of the
  // audio, so the reader has to tell it apart from a real end before it works out a trim.
  options.end_granule = -1;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  test::LogCapture log;
  OggOpusReader reader;
  FrameList frames;
  ASSERT_TRUE(reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &frames));
  EXPECT_EQ(1, log.Count("[voxcore-ogg-opus]EOS Ogg page has no valid "
                         "granulepos; skip end-trim"));
  // The end-of-stream flag still finishes the stream, so both frames are there without a Flush,
  // the last one at its full 960 samples.
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(960, frames[1]->SamplesPerChannel());
}

TEST_F(OggOpusReaderTest, LogsTheHead) {
  OggOpusStreamOptions options;
  options.channels = 2;
  options.packets = 1;
  const OggOpusTestStream stream = test::WriteOggOpusStream(options);
  test::LogCapture log;
  OggOpusReader reader;
  FrameList frames;
  ASSERT_TRUE(reader.Feed(Bytes(stream.bytes), stream.bytes.size(), &frames));
  // 312 samples at 48 kHz are 6.50 ms. The input rate of 16000 in the line is what the header
  // states and has no effect on the output rate.
  EXPECT_EQ(
      1, log.Count("[voxcore-ogg-opus]OpusHead: version=1, channels=2, "
                   "pre_skip=312 samples(6.50ms@48k), input_sample_rate=16000 "
                   "Hz(informational, decoder always uses 48000), "
                   "output_gain=0.00 dB(ignored), channel_mapping_family=0, "
                   "head_bytes=19"));
  // The accessors return the values parsed from OpusHead, and still do so after the stream has
  // finished.
  EXPECT_EQ(2, reader.channels());
  EXPECT_EQ(312, reader.pre_skip());
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
