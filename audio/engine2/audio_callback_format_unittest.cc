/*
 * Checks the format rules, the byte queue and the reframer by feeding frames with known contents
 * and comparing sizes, stamps and values on the way out. The queue tests number their bytes, so a
 * popped value shows which input offset it came from. The reframer tests count the frames produced
 * for given input sizes and rates, allowing one frame of tolerance where resampling may hold
 * samples back.
 */
#include "audio/engine2/audio_callback_format.h"

#include <vector>

#include "audio/common/test/test_signals.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(AudioCallbackFormatTest, ValidityRules) {
  // Each k is tried on both sides of its limits. For k = 5 the lower limit is 8 x 5 = 40 and the
  // upper one is 8192, since 1536 x 5 is only 7680. For k = 40 the lower limit is 256, since 8 x
  // 40 = 320 is above it, and the upper one is 1536 x 40 = 61440.
  struct Case {
    int32_t samples;
    int32_t k;
    bool valid;
  } cases[] = {{39, 5, false},     {40, 5, true},      {8192, 5, true},
               {8193, 5, false},   {255, 40, false},   {256, 40, true},
               {61440, 40, true},  {61441, 40, false}, {0, 0, false},
               {1, 0, true},       {-5, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " k " << c.k);
    EXPECT_EQ(c.valid, AudioCallbackFormat::IsValidNumSamples(c.samples, c.k));
  }
  for (int32_t rate : {8000, 16000, 24000, 32000, 44100, 48000, 88200, 96000,
                       176400, 192000})
    EXPECT_TRUE(AudioCallbackFormat::IsValidSampleRate(rate)) << rate;
  for (int32_t rate : {0, -16000, 22050, 11025, 12000, 384000})
    EXPECT_FALSE(AudioCallbackFormat::IsValidSampleRate(rate)) << rate;
  EXPECT_TRUE(AudioCallbackFormat::IsValidChannels(2));
  EXPECT_FALSE(AudioCallbackFormat::IsValidChannels(3));
  EXPECT_FALSE(AudioCallbackFormat::IsValidChannels(0));

  EXPECT_EQ("[sample_rate:16000 channels:1 num_samples:160]",
            AudioCallbackFormat(16000, 1, 160).ToString());
  EXPECT_EQ(1920, AudioCallbackFormat(48000, 2, 480).BytesPerCall());
  // The constructor checks nothing, so even values that fail the validity rules can be compared.
  EXPECT_EQ(AudioCallbackFormat(1, 2, 3), AudioCallbackFormat(1, 2, 3));
  EXPECT_NE(AudioCallbackFormat(1, 2, 3), AudioCallbackFormat(1, 2, 4));
}

// Byte i holds first + i modulo 256, so with first = 100 a popped 116 must come from offset 16.
AudioFrame Bytes(int32_t n, uint8_t first, uint32_t timestamp) {
  // 8 kHz mono: 2 bytes per sample, 16 bytes per ms.
  std::vector<uint8_t> bytes(n);
  for (int32_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(first + i);
  AudioFrame frame(0, 8000, 1);
  frame.SetData(bytes.data(), n);
  frame.set_timestamp(timestamp);
  return frame;
}

// Views the samples as bytes, since the queue counts in bytes. The pointer is borrowed and must
// not outlive the frame.
const uint8_t* BytesOf(const AudioFrameOwner& f) {
  return reinterpret_cast<const uint8_t*>(f->data());
}

TEST(AudioFrameQueueTest, PopsExactByteCountsAcrossFrames) {
  AudioFrameQueue queue;
  EXPECT_EQ(32, queue.Push(Bytes(32, 0, 1000)));
  EXPECT_EQ(32, queue.Push(Bytes(32, 100, 1002)));
  // 64 bytes at 16 bytes per millisecond.
  EXPECT_FLOAT_EQ(4.0f, queue.total_duration_ms());
  // 48 bytes: the first frame and 16 of the second.
  AudioFrameOwner a = queue.Pop(48);
  ASSERT_TRUE(a);
  ASSERT_EQ(48u, a->size());
  EXPECT_EQ(0, BytesOf(a)[0]);
  EXPECT_EQ(100, BytesOf(a)[32]);
  // Nothing had been taken from the first frame, so its stamp carries over unshifted.
  EXPECT_EQ(1000u, a->timestamp());
  // A frame put together from parts has no level of its own and gets -1.
  EXPECT_EQ(-1, a->level());
  // The rest of the second frame, stamped 1 ms (16 bytes) into it.
  AudioFrameOwner b = queue.Pop(16);
  ASSERT_TRUE(b);
  EXPECT_EQ(116, BytesOf(b)[0]);
  EXPECT_EQ(1003u, b->timestamp());
  EXPECT_EQ(0, queue.total_bytes());
  EXPECT_EQ(nullptr, queue.Pop(16));

  // A whole untouched frame is handed over as it is.
  queue.Push(Bytes(32, 7, 2000));
  AudioFrameOwner whole = queue.Pop(32);
  ASSERT_TRUE(whole);
  EXPECT_EQ(7, BytesOf(whole)[0]);
  // 2000 lies after the last popped stamp, 1003, so the forward rule leaves it alone.
  EXPECT_EQ(2000u, whole->timestamp());
  // A part smaller than the front: copied from where the last one ended.
  queue.Push(Bytes(32, 50, 3000));
  AudioFrameOwner part1 = queue.Pop(10);
  AudioFrameOwner part2 = queue.Pop(10);
  ASSERT_TRUE(part1 && part2);
  EXPECT_EQ(60, BytesOf(part2)[0]);
  // Two pops of 10 leave 12 of the 32 bytes, so 13 are refused rather than cut short.
  EXPECT_EQ(nullptr, queue.Pop(13));
  EXPECT_EQ(nullptr, queue.Pop(0));
}

TEST(AudioFrameQueueTest, TimestampsRunForward) {
  // The pairs 906 and 905 mark the edge of the rule: 99 ms behind 1005 is lifted to 1006, 100 ms
  // behind is kept. An equal stamp is lifted too.
  struct Case {
    uint32_t previous;
    uint32_t next;
    uint32_t popped;
  } cases[] = {{1005, 1000, 1006}, {1005, 800, 800},  {1005, 1005, 1006},
               {1005, 906, 1006},  {1005, 905, 905},  {1005, 2000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.previous << " then " << c.next);
    // Each case needs a new queue because the last stamp survives both Pop and Clear. Here it
    // starts at 0, so the first frame keeps its own stamp.
    AudioFrameQueue queue;
    queue.Push(Bytes(16, 0, c.previous));
    queue.Push(Bytes(16, 0, c.next));
    EXPECT_EQ(c.previous, queue.Pop(16)->timestamp());
    EXPECT_EQ(c.popped, queue.Pop(16)->timestamp());
  }
}

TEST(AudioFrameQueueTest, RefusesBeyondTheLimitAndBadFrames) {
  AudioFrameQueue queue;
  AudioFrame big(0, 48000, 2);
  big.SetSize(960000);
  EXPECT_EQ(960000, queue.Push(big));
  // The second half brings the queue to exactly 1920000 bytes, which is still accepted; only going
  // past the limit is refused.
  EXPECT_EQ(960000, queue.Push(big));
  EXPECT_EQ(0, queue.Push(Bytes(2, 0, 0)));  // 1920002 would pass the cap
  EXPECT_EQ(1920000, queue.total_bytes());
  AudioFrame no_rate = Bytes(16, 0, 0);
  no_rate.set_sample_rate(0);
  AudioFrameQueue other;
  EXPECT_EQ(0, other.Push(no_rate));
  // This frame has a rate and a channel but no data, so it is refused for its size.
  EXPECT_EQ(0, other.Push(AudioFrame(0, 8000, 1)));
  queue.Clear();
  EXPECT_EQ(0, queue.total_bytes());
  EXPECT_EQ(nullptr, queue.Pop(2));
}

TEST(AudioCallbackReframerTest, FramesPerInput) {
  struct Case {
    AudioCallbackFormat target;
    int32_t in_rate, in_channels, in_samples;
    int inputs;
    int32_t outputs;
  } cases[] = {
      {{16000, 1, 160}, 48000, 2, 480, 10, 10},   // one per input
      {{48000, 2, 960}, 48000, 2, 480, 10, 5},    // 10 ms in, 20 ms out
      {{48000, 2, 480}, 48000, 2, 480, 10, 10},   // as they are
      {{16000, 2, 320}, 16000, 1, 160, 10, 5},    // up-mix and join
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.ToString());
    AudioCallbackReframer reframer(c.target);
    int32_t popped = 0;
    for (int i = 0; i < c.inputs; ++i) {
      reframer.Push(test::SineFrame(c.in_rate, c.in_channels,
                                    c.in_samples * 1000 / c.in_rate, 300, 5000,
                                    i * c.in_samples));
      // Draining after every push also covers inputs that yield nothing yet. For a 20 ms target at
      // 48 kHz stereo, one 10 ms input gives 1920 of the 3840 bytes needed, so only every second
      // push yields a frame.
      while (AudioFrameOwner out = reframer.Pop()) {
        ASSERT_EQ(static_cast<size_t>(c.target.BytesPerCall()), out->size());
        EXPECT_EQ(c.target.sample_rate(), out->sample_rate());
        EXPECT_EQ(c.target.channels(), out->channels());
        ++popped;
      }
    }
    // A resampler's start-up delay may keep back at most one frame.
    EXPECT_GE(popped, c.outputs - 1);
    // The upper bound is strict: an extra frame would mean that samples were repeated or made up.
    EXPECT_LE(popped, c.outputs);
  }
}

TEST(AudioCallbackReframerTest, ChunksGiveWholeOutputSamples) {
  AudioCallbackReframer reframer({16000, 1, 160});
  // The greatest common divisor of 44100 and 16000 is 100, so chunks are multiples of 441, and 512
  // rounds up to two of them.
  EXPECT_EQ(441, reframer.ChunkSize(44100, 441));
  EXPECT_EQ(882, reframer.ChunkSize(44100, 512));
  EXPECT_EQ(480, reframer.ChunkSize(48000, 480));
  EXPECT_EQ(483, reframer.ChunkSize(48000, 481));  // next multiple of 3
  EXPECT_EQ(160, reframer.ChunkSize(16000, 160));
  EXPECT_EQ(77, reframer.ChunkSize(16001, 77));  // coprime rates
  EXPECT_EQ(0, reframer.ChunkSize(44100, 0));

  // 441-sample frames convert whole: about one 160-sample frame each.
  int32_t frames = 0;
  for (int i = 0; i < 100; ++i) {
    reframer.Push(test::SineFrame(44100, 1, 10, 440, 8000, i * 441));
    // Counted before the loop below empties the queue, so no frame is counted twice.
    frames += reframer.AvailableFrames();
    while (reframer.Pop()) {
    }
  }
  EXPECT_NEAR(100, frames, 1);
}

TEST(AudioCallbackReframerTest, NewInputFormatDropsTheUnfinishedChunk) {
  AudioCallbackReframer reframer({16000, 1, 160});
  // 512 samples of 44.1 kHz wait for a chunk of 882.
  reframer.Push(test::PcmFrame(44100, 1, std::vector<int16_t>(512, 100)));
  EXPECT_EQ(0, reframer.AvailableFrames());
  // The new rate clears the waiting 512 samples. This frame already has the target's rate and
  // channels, so it reaches the output unconverted, and its first sample must be 3, not 100.
  reframer.Push(test::PcmFrame(16000, 1, std::vector<int16_t>(160, 3)));
  ASSERT_EQ(1, reframer.AvailableFrames());
  AudioFrameOwner out = reframer.Pop();
  ASSERT_TRUE(out);
  EXPECT_EQ(3, out->data()[0]);
  // Another 512 at 44.1 kHz alone are not enough: the first 512 are gone.
  reframer.Push(test::PcmFrame(44100, 1, std::vector<int16_t>(512, 100)));
  // Had the first 512 samples survived, 1024 would now exceed the chunk of 882 and be converted.
  EXPECT_EQ(0, reframer.AvailableFrames());
  // Non-PCM and empty frames are ignored.
  AudioFrame encoded = test::PcmFrame(16000, 1, std::vector<int16_t>(160, 1));
  // The frame still carries 160 samples, a full target frame, so a count of 0 shows that the codec
  // alone kept it out.
  encoded.set_codec(111);
  reframer.Push(encoded);
  reframer.Push(AudioFrame(0, 16000, 1));
  EXPECT_EQ(0, reframer.AvailableFrames());
}

}  // namespace
}  // namespace nuvela
