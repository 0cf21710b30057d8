/*
 * Exercises AudioFrame through its public calls, from construction and size arithmetic to muting,
 * cloning, moving and clearing. Whether storage is shared or private is judged by data pointers
 * and IsShared, because equal contents would not tell the two apart. Numeric edges sit in small
 * case tables, and each row builds a fresh frame so that no state carries over.
 */
#include "audio/common/audio_frame.h"

#include <string.h>

#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Sample i is 7 * i - 300, so the ramp runs -300, -293, -286 and so on. As 300 is not a multiple
// of 7, no sample is 0, and a zero found after Mute can only come from muting. The values fit 16
// bits up to n = 4724; 320 samples end at 1933.
std::vector<int16_t> Ramp(int n) {
  std::vector<int16_t> samples(n);
  for (int i = 0; i < n; ++i)
    samples[i] = static_cast<int16_t>(i * 7 - 300);
  return samples;
}

TEST(AudioFrameTest, ConstructionDefaults) {
  AudioFrame frame;
  EXPECT_EQ(nullptr, frame.data());
  EXPECT_EQ(0u, frame.size());
  EXPECT_EQ(kAudioCodecPcm, frame.codec());
  EXPECT_EQ(0, frame.sample_rate());
  EXPECT_EQ(0, frame.channels());
  EXPECT_EQ(0, frame.level());
  EXPECT_FALSE(frame.muted());
  EXPECT_EQ(0u, frame.timestamp());
  EXPECT_EQ(0u, frame.capture_timestamp());
  EXPECT_EQ(-1.0f, frame.voice_probability());
  EXPECT_EQ(kUndetermined, frame.music_detect_result());
  EXPECT_EQ(0u, frame.side_data_size());
  EXPECT_TRUE(frame.extensions().empty());

  // Reserving room does not make bytes visible: size stays 0 until SetData or SetSize. Capacity is
  // checked as a lower bound, since the buffer may hold more than was asked for.
  AudioFrame reserved(3840, 48000, 2);
  EXPECT_EQ(0u, reserved.size());
  EXPECT_GE(reserved.buffer().Capacity(), 3840u);
  EXPECT_EQ(48000, reserved.sample_rate());
  EXPECT_EQ(2, reserved.channels());
  EXPECT_EQ(kAudioCodecPcm, reserved.codec());

  AudioFrame encoded(100, 48000, 1, 111);
  EXPECT_EQ(111, encoded.codec());
}

TEST(AudioFrameTest, DurationAndSamples) {
  // The row with 3 bytes gives 3 >> 1 = 1 sample, and 1 * 1000 / 16000 = 0.0625 ms. The row with 0
  // channels checks the guard that comes before the division.
  struct Case {
    uint64_t bytes;
    int32_t rate;
    int32_t channels;
    int32_t samples;
    float ms;
  } cases[] = {
      {640, 16000, 1, 320, 20.0f},
      {3840, 48000, 2, 960, 20.0f},
      {1764, 44100, 2, 441, 10.0f},
      {3, 16000, 1, 1, 0.0625f},  // a trailing odd byte is not a sample
      {640, 16000, 0, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " B " << c.rate << " Hz x"
                                    << c.channels);
    AudioFrame frame;
    frame.set_sample_rate(c.rate);
    frame.set_channels(c.channels);
    // Only the byte count enters the arithmetic, so the contents are left unset.
    frame.SetSize(c.bytes);
    EXPECT_EQ(c.samples, frame.SamplesPerChannel());
    EXPECT_FLOAT_EQ(c.ms, frame.DurationMs());
  }
}

TEST(AudioFrameTest, EncodedFrameReportsStoredDuration) {
  AudioFrame frame(0, 48000, 2, 120);
  // Read as PCM, 37 bytes of 48 kHz stereo would be 9 samples per channel, or 0.1875 ms; getting
  // 60 shows that the size is ignored for this codec.
  frame.SetSize(37);
  frame.set_duration_ms(60.0f);
  EXPECT_FLOAT_EQ(60.0f, frame.DurationMs());
}

TEST(AudioFrameTest, MuteZeroesOnlyThisFramesBytes) {
  std::vector<int16_t> pcm = Ramp(320);
  AudioFrame moved;
  moved.SetData(pcm.data(), 640);
  moved.set_level(1234);
  moved.set_voice_probability(0.9f);
  // A second holder of the same storage, so Mute has to take a private copy before it writes. The
  // memcmp below confirms that this holder still sees the ramp.
  SharedByteBuffer shared = moved.buffer();
  moved.Mute();
  EXPECT_TRUE(moved.muted());
  EXPECT_EQ(0, moved.level());
  EXPECT_EQ(-1.0f, moved.voice_probability());
  for (int i = 0; i < 320; ++i)
    ASSERT_EQ(0, moved.data()[i]) << i;
  EXPECT_EQ(0, memcmp(shared.Data(), pcm.data(), 640));

  // A second Mute does not touch the bytes again: a write through the
  // payload survives it.
  moved.MutableData()[0] = 5;
  moved.Mute();
  EXPECT_EQ(5, moved.data()[0]);

  // The setter still stores 999; level() reports 0 for as long as the frame is muted.
  moved.set_level(999);
  EXPECT_EQ(0, moved.level());
}

TEST(AudioFrameTest, IsVoiceThreshold) {
  // The comparison is strict: 0.69999f equals the limit and is not voice, while 0.7f lies just
  // above it.
  struct Case {
    float p;
    bool voice;
  } cases[] = {{0.7f, true}, {0.69999f, false}, {-1.0f, false}, {1.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    AudioFrame frame;
    frame.set_voice_probability(c.p);
    // Starts as the opposite of the expected answer, so the check fails if IsVoice leaves it
    // unwritten.
    bool voice = !c.voice;
    EXPECT_EQ(c.p, frame.IsVoice(&voice));
    EXPECT_EQ(c.voice, voice);
  }
}

TEST(AudioFrameTest, CloneHasPrivatePcmAndSharedSideData) {
  std::vector<int16_t> pcm = Ramp(160);
  AudioFrame source(0, 16000, 1);
  source.SetData(pcm.data(), 320);
  source.SetSideData("side", 4);
  source.set_extra_data(SharedByteBuffer::FromBytes("extra", 5));
  source.extensions().emplace_back(42, SharedByteBuffer::FromBytes("x", 1));
  source.set_timestamp(777);
  source.set_capture_timestamp(770);
  source.set_level(321);
  source.set_voice_probability(0.5f);
  source.set_music_detect_result(kMusic);

  AudioFrame clone = source.Clone();
  EXPECT_EQ(16000, clone.sample_rate());
  EXPECT_EQ(1, clone.channels());
  EXPECT_EQ(777u, clone.timestamp());
  EXPECT_EQ(770u, clone.capture_timestamp());
  EXPECT_EQ(321, clone.level());
  EXPECT_EQ(0.5f, clone.voice_probability());
  EXPECT_EQ(kMusic, clone.music_detect_result());
  ASSERT_EQ(320u, clone.size());
  // A different pointer and an unshared buffer show that Clone copied the payload at once and did
  // not put the copy off until the first write.
  EXPECT_NE(source.data(), clone.data());
  EXPECT_FALSE(clone.buffer().IsShared());

  // Sample 3 of the ramp is -279, and the source must keep it after the clone is changed.
  clone.MutableData()[3] = 12345;
  EXPECT_EQ(pcm[3], source.data()[3]);

  // Equal pointers prove that the side data is shared and not merely equal; the extra data and the
  // extension's buffer are compared the same way.
  EXPECT_EQ(source.side_data().Data(), clone.side_data().Data());
  EXPECT_TRUE(source.side_data().IsShared());
  EXPECT_EQ(source.extra_data().Data(), clone.extra_data().Data());
  ASSERT_EQ(1u, clone.extensions().size());
  EXPECT_EQ(42, clone.extensions()[0].first);
  EXPECT_EQ(source.extensions()[0].second.Data(),
            clone.extensions()[0].second.Data());
}

TEST(AudioFrameTest, MoveTakesBuffersAndCopiesInfo) {
  AudioFrame source(0, 8000, 1);
  source.SetData("abcd", 4);
  source.SetSideData("s", 1);
  // The buffer may be empty here, as only the number of entries is checked.
  source.extensions().emplace_back(1, SharedByteBuffer());
  source.set_timestamp(9);
  AudioFrame target(std::move(source));
  EXPECT_EQ(4u, target.size());
  EXPECT_EQ(1u, target.side_data_size());
  EXPECT_EQ(1u, target.extensions().size());
  EXPECT_EQ(9u, target.timestamp());
  // Reading the source after the move is intended: the constructor promises to leave its buffers
  // and extensions empty.
  EXPECT_EQ(0u, source.size());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(0u, source.side_data_size());
  EXPECT_TRUE(source.extensions().empty());
}

// Format and timestamp survive, so a cleared frame can be refilled without setting its rate and
// channels again.
TEST(AudioFrameTest, ClearKeepsFormat) {
  AudioFrame frame(0, 16000, 1);
  frame.SetData("abcd", 4);
  frame.SetSideData("s", 1);
  frame.extensions().emplace_back(1, SharedByteBuffer());
  frame.set_timestamp(5);
  frame.Clear();
  EXPECT_EQ(0u, frame.size());
  EXPECT_EQ(0u, frame.side_data_size());
  EXPECT_TRUE(frame.extensions().empty());
  EXPECT_EQ(16000, frame.sample_rate());
  EXPECT_EQ(5u, frame.timestamp());
}

TEST(AudioFrameTest, CopyInfoOfItselfChangesNothing) {
  AudioFrame frame(0, 16000, 1);
  frame.set_timestamp(3);
  frame.CopyInfo(frame);
  EXPECT_EQ(16000, frame.sample_rate());
  EXPECT_EQ(3u, frame.timestamp());
}

TEST(AudioFrameTest, MusicDetectResultNames) {
  EXPECT_STREQ("kUndetermined", MusicDetectResultToString(0));
  EXPECT_STREQ("kMusic", MusicDetectResultToString(1));
  EXPECT_STREQ("kOther", MusicDetectResultToString(2));
  // 3 and -1 lie just outside the enum at either end and reach the fallback after the switch.
  EXPECT_STREQ("MusicDetectResult Invalid", MusicDetectResultToString(3));
  EXPECT_STREQ("MusicDetectResult Invalid", MusicDetectResultToString(-1));
}

TEST(AudioFrameTest, FactoriesGiveEmptyPcmFrames) {
  auto shared = MakeSharedAudioFrame();
  AudioFrameOwner owned = NewAudioFrame();
  ASSERT_TRUE(shared && owned);
  EXPECT_EQ(kAudioCodecPcm, shared->codec());
  EXPECT_EQ(0u, owned->size());
}

}  // namespace
}  // namespace nuvela
