/*
 * Checks the Opus decoder against libopus itself, and checks what it refuses and how it logs that.
 * Packets come from the Ogg Opus test writer, PacketFrame wraps them as input frames, and the
 * expected samples come from decoding the same packets directly. The parameterised test covers the
 * frame lengths; the fixture with the log filter reset covers stated durations, silence, format
 * changes and bad input.
 */
#include "audio/engine2/codec/opus/opus_decoder2.h"

#include <opus/opus.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/voxcore/ogg_opus_reader/test/ogg_opus_test_writer.h"

namespace nuvela {
namespace {

// The level is set to 1 because level 0 would make the decoder return zeroes. The rate is the one
// to decode at, and no duration is stated; a test of the length check sets one itself.
std::shared_ptr<AudioFrame> PacketFrame(const std::string& packet,
                                        int channels,
                                        int rate = 48000) {
  auto frame = MakeSharedAudioFrame();
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
  frame->set_codec(kAudioCodecOpus);
  frame->SetData(packet.data(), packet.size());
  frame->set_level(1);
  return frame;
}

// frame_samples counts samples per channel at 48 kHz, so 120 is 2.5 ms and 5760 is 120 ms.
struct PacketCase {
  int channels;
  int frame_samples;
};

class OpusDecoder2PacketTest : public ::testing::TestWithParam<PacketCase> {};

// Every Opus frame length, 2.5 ms to 120 ms, decodes whole and sample for
// sample as libopus decodes the same packets itself.
TEST_P(OpusDecoder2PacketTest, DecodesLikeLibopusWhole) {
  const PacketCase c = GetParam();
  test::OggOpusStreamOptions options;
  options.channels = c.channels;
  options.frame_samples = c.frame_samples;
  options.packets = 6;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  ASSERT_EQ(6u, stream.packets.size());
  const std::vector<int16_t> reference =
      test::DecodeOpusPacketsDirectly(stream.packets, c.channels);
  // Makes sure the reference is complete before it is compared with: six stereo packets of 5760
  // samples give 69120 values.
  ASSERT_EQ(static_cast<size_t>(6 * c.frame_samples * c.channels),
            reference.size());

  // One decoder takes the six packets in order. Opus carries state from packet to packet, so a new
  // decoder for each would not give the reference samples.
  OpusDecoder2 decoder;
  std::vector<int16_t> decoded;
  for (const std::string& packet : stream.packets) {
    std::shared_ptr<AudioFrame> pcm =
        decoder.Decode(PacketFrame(packet, c.channels));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(kAudioCodecPcm, pcm->codec());
    EXPECT_EQ(48000, pcm->sample_rate());
    EXPECT_EQ(c.channels, pcm->channels());
    EXPECT_EQ(c.frame_samples, pcm->SamplesPerChannel());
    EXPECT_EQ(c.frame_samples, decoder.last_result());
    // size() counts bytes while data() points to 16-bit samples, hence the division by 2.
    decoded.insert(decoded.end(), pcm->data(), pcm->data() + pcm->size() / 2);
  }
  EXPECT_EQ(reference, decoded);
}

INSTANTIATE_TEST_SUITE_P(FrameLengths,
                         OpusDecoder2PacketTest,
                         ::testing::Values(PacketCase{1, 120},
                                           PacketCase{1, 960},
                                           PacketCase{1, 2880},
                                           PacketCase{1, 5760},
                                           PacketCase{2, 240},
                                           PacketCase{2, 480},
                                           PacketCase{2, 1920},
                                           PacketCase{2, 3840},
                                           PacketCase{2, 5760}));

// Every test starts with every log site forgotten: a line the test looks
// for prints even when an earlier test (or repetition) logged it with the
// same values.
class OpusDecoder2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }
};

TEST_F(OpusDecoder2Test, StatedDurationMustMatch) {
  test::OggOpusStreamOptions options;
  options.packets = 2;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  ASSERT_EQ(2u, stream.packets.size());
  OpusDecoder2 decoder;
  auto right = PacketFrame(stream.packets[0], 1);
  right->set_duration_ms(20);
  // The packet holds 960 mono samples, which is 1920 bytes and agrees with the stated 20 ms.
  std::shared_ptr<AudioFrame> pcm = decoder.Decode(right);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(1920u, pcm->size());

  test::LogCapture log;
  // This packet also decodes to 1920 bytes, but 40 ms at 48 kHz calls for 1920 samples, or 3840
  // bytes. The decoder must return null and log both numbers.
  auto wrong = PacketFrame(stream.packets[1], 1);
  wrong->set_duration_ms(40);
  EXPECT_FALSE(decoder.Decode(wrong));
  EXPECT_EQ(1, log.Count("invalid decode len: 1920, expect: 3840"));
}

TEST_F(OpusDecoder2Test, LevelZeroGivesSilenceOfTheSameLength) {
  test::OggOpusStreamOptions options;
  options.packets = 1;
  const test::OggOpusTestStream stream = test::WriteOggOpusStream(options);
  ASSERT_EQ(1u, stream.packets.size());
  OpusDecoder2 decoder;
  auto input = PacketFrame(stream.packets[0], 1);
  input->set_level(0);
  // The timestamp shows that a silenced frame still carries the properties of its input.
  input->set_timestamp(1234);
  std::shared_ptr<AudioFrame> pcm = decoder.Decode(input);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(960, pcm->SamplesPerChannel());
  EXPECT_EQ(1234u, pcm->timestamp());
  for (int i = 0; i < 960; ++i)
    ASSERT_EQ(0, pcm->data()[i]) << i;
}

TEST_F(OpusDecoder2Test, FormatChangeMakesANewDecoder) {
  test::OggOpusStreamOptions mono;
  mono.packets = 1;
  test::OggOpusStreamOptions stereo = mono;
  stereo.channels = 2;
  const test::OggOpusTestStream a = test::WriteOggOpusStream(mono);
  const test::OggOpusTestStream b = test::WriteOggOpusStream(stereo);
  OpusDecoder2 decoder;
  // The same decoder object takes mono and then stereo, so the second call has to replace the
  // libopus state and the buffer.
  std::shared_ptr<AudioFrame> first =
      decoder.Decode(PacketFrame(a.packets[0], 1));
  std::shared_ptr<AudioFrame> second =
      decoder.Decode(PacketFrame(b.packets[0], 2));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(1, first->channels());
  EXPECT_EQ(2, second->channels());
  // The reference starts from a fresh libopus state, so equality shows that nothing of the mono
  // packet reached the stereo output.
  const std::vector<int16_t> reference =
      test::DecodeOpusPacketsDirectly(b.packets, 2);
  EXPECT_EQ(reference,
            std::vector<int16_t>(second->data(),
                                 second->data() + second->size() / 2));
  // At 16 kHz the same packet decodes to a third of the samples.
  std::shared_ptr<AudioFrame> narrow =
      decoder.Decode(PacketFrame(a.packets[0], 1, 16000));
  // Both lengths are 20 ms: 960 samples at 48 kHz, 320 at 16 kHz. This call goes from stereo back
  // to mono as well as to a new rate, so the state is built a third time.
  ASSERT_TRUE(narrow);
  EXPECT_EQ(320, narrow->SamplesPerChannel());
}

TEST_F(OpusDecoder2Test, RefusesWhatItCannotDecode) {
  OpusDecoder2 decoder;
  // Null and empty frames are turned away before a libopus state is made, so they need no valid
  // format.
  EXPECT_FALSE(decoder.Decode(nullptr));
  EXPECT_FALSE(decoder.Decode(MakeSharedAudioFrame()));
  EXPECT_EQ(2, decoder.DecoderType());

  test::LogCapture log;
  // 44100 Hz is not a rate libopus decodes at, so creation fails before the packet's bytes are
  // looked at.
  EXPECT_FALSE(decoder.Decode(PacketFrame("\x08\x01", 1, 44100)));
  EXPECT_EQ(1, log.Count("create OpusDecoder2 failed invalid argument"));
  EXPECT_FALSE(decoder.Decode(PacketFrame(std::string("\x08"), 3)));
  // The capture still holds the 44100 Hz failure, so the three-channel one brings the count to 2.
  EXPECT_EQ(2, log.Count("create OpusDecoder2 failed"));
  // Code 3 with a frame count of 0 is a malformed packet.
  EXPECT_FALSE(decoder.Decode(PacketFrame(std::string("\x03\x00", 2), 1)));
  // That packet was built with an explicit length because its second byte is zero and would end a
  // C string. Its format is valid, so creation succeeds and the error comes from opus_decode.
  EXPECT_EQ(1, log.Count("OpusDecoder2 decode failed corrupted stream"));
}

}  // namespace
}  // namespace nuvela
