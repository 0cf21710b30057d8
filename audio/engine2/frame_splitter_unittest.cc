/*
 * Feeds PCM pieces to a 20 ms splitter and compares the frames that come out, byte for byte, with
 * the buffer that went in. The cases cover reassembly, leftovers, timestamps, format changes,
 * merged information, Clear and bad input, and the merge and apply helpers are also called
 * directly. A fake clock moves only when a test advances it, so the stamps can be compared
 * exactly.
 */
#include "audio/engine2/frame_splitter.h"

#include <string.h>

#include <vector>

#include "audio/common/test/fake_audio_clock.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Neighbouring bytes differ by 31 modulo 256, so data shifted by 1 to 255 bytes does not match.
std::vector<uint8_t> Bytes(size_t n, int seed = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

class FrameSplitterTest : public testing::Test {
 protected:
  std::shared_ptr<FrameSplitter> Make() {
    return CreateFrameSplitter(20, clock_.timestamps(), &clock_);
  }
  // Drains the splitter in queue order and stops at the null that Pop returns when no complete
  // frame is left.
  std::vector<std::shared_ptr<AudioFrame>> PopAll(FrameSplitter* s) {
    std::vector<std::shared_ptr<AudioFrame>> frames;
    while (auto f = s->Pop())
      frames.push_back(f);
    return frames;
  }
  test::FakeAudioClock clock_;
};

TEST_F(FrameSplitterTest, TwoHalvesMakeOneFrame) {
  auto splitter = Make();
  std::vector<uint8_t> pcm = Bytes(3840);
  // 1920 bytes are 480 stereo sample frames, 10 ms at 48 kHz, so two pushes fill one frame
  // exactly.
  splitter->Push(pcm.data(), 1920, 48000, 2, 500);
  EXPECT_EQ(10, splitter->CachedMs());
  EXPECT_EQ(nullptr, splitter->Pop());
  splitter->Push(pcm.data() + 1920, 1920, 48000, 2, 520);
  EXPECT_EQ(20, splitter->CachedMs());
  auto frame = splitter->Pop();
  ASSERT_TRUE(frame);
  ASSERT_EQ(3840u, frame->size());
  EXPECT_EQ(0, memcmp(frame->data(), pcm.data(), 3840));
  EXPECT_EQ(48000, frame->sample_rate());
  EXPECT_EQ(2, frame->channels());
  EXPECT_EQ(520u, frame->timestamp());  // the completing push's
  EXPECT_EQ(0, splitter->CachedMs());
}

TEST_F(FrameSplitterTest, SlicesAndKeepsTheRest) {
  // At 48 kHz stereo a frame is 3840 bytes and a millisecond is 192. In the first case 10240 - 2 *
  // 3840 = 2560 bytes stay, which is 13.3 ms and reads as 13. In the last two 3836 bytes stay, one
  // sample frame short of 20 ms, which reads as 19.
  struct Case {
    int32_t first;
    int32_t second;
    size_t frames;
    int32_t cached_ms;
  } cases[] = {
      {10240, 0, 2, 13},        // 53.3 ms: 2560 bytes stay
      {3840 * 3, 0, 3, 0},      // fast path
      {1000, 3840 * 2, 2, 5},   // partial, completed plus one, 5.2 ms left
      {3836, 4, 1, 0},
      {3839, 1, 0, 19},         // 3 and 1 odd bytes cut: 3836 held
      {3838, 3, 0, 19},         // the odd trailing byte is cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " + " << c.second);
    auto splitter = Make();
    std::vector<uint8_t> pcm = Bytes(c.first + c.second);
    splitter->Push(pcm.data(), c.first, 48000, 2, 7);
    // A second length of 0 means the case has a single push.
    if (c.second)
      splitter->Push(pcm.data() + c.first, c.second, 48000, 2, 7);
    auto frames = PopAll(splitter.get());
    ASSERT_EQ(c.frames, frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(3840u, frames[i]->size());
      EXPECT_EQ(0, memcmp(frames[i]->data(), pcm.data() + 3840 * i, 3840))
          << "frame " << i;
      // A non-zero timestamp is given to the frames of a push as it is, without counting on from
      // frame to frame.
      EXPECT_EQ(7u, frames[i]->timestamp());
    }
    EXPECT_EQ(c.cached_ms, splitter->CachedMs());
  }
}

TEST_F(FrameSplitterTest, FramesWithoutTimestampAreStampedInSequence) {
  auto splitter = Make();
  std::vector<uint8_t> pcm = Bytes(640 * 3);
  const uint32_t now = clock_.timestamps()->Now();
  // 640 bytes are 20 ms of 16 kHz mono, so three frames are due at one moment. Timestamp 0 leaves
  // the stamping to the correction.
  splitter->Push(pcm.data(), 640 * 3, 16000, 1, 0);
  auto frames = PopAll(splitter.get());
  ASSERT_EQ(3u, frames.size());
  // Stamps run ahead of the (still) clock: the first is now, the others
  // are pulled back 10 ms each.
  EXPECT_EQ(now, frames[0]->timestamp());
  EXPECT_EQ(now + 10, frames[1]->timestamp());
  EXPECT_EQ(now + 20, frames[2]->timestamp());

  clock_.AdvanceMs(1000);
  // Clear resets the correction, so the next stamp is the clock's time again and does not follow
  // on from the earlier frames.
  splitter->Clear();
  splitter->Push(pcm.data(), 640, 16000, 1, 0);
  auto after_clear = splitter->Pop();
  ASSERT_TRUE(after_clear);
  EXPECT_EQ(now + 1000, after_clear->timestamp());
}

TEST_F(FrameSplitterTest, FormatChangeDropsThePartialFrame) {
  auto splitter = Make();
  std::vector<uint8_t> pcm = Bytes(3840);
  splitter->Push(pcm.data(), 1000, 48000, 2, 1);
  // The 1000 stereo bytes are dropped here. The 100 new ones are 50 samples, 3.1 ms, and with the
  // next 540 they fill one 640-byte frame.
  splitter->Push(pcm.data(), 100, 16000, 1, 2);
  EXPECT_EQ(3, splitter->CachedMs());  // 100 B of 16 kHz mono
  splitter->Push(pcm.data() + 100, 540, 16000, 1, 3);
  auto frame = splitter->Pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(16000, frame->sample_rate());
  ASSERT_EQ(640u, frame->size());
  EXPECT_EQ(0, memcmp(frame->data(), pcm.data(), 640));
  EXPECT_EQ(nullptr, splitter->Pop());
}

TEST_F(FrameSplitterTest, InformationIsMergedByDuration) {
  auto splitter = Make();
  std::vector<uint8_t> pcm = Bytes(640);
  AudioFrame a(0, 16000, 1);
  a.SetData(pcm.data(), 320);
  a.set_level(1000);
  a.set_voice_probability(0.2f);
  a.set_timestamp(10);
  AudioFrame b(0, 16000, 1);
  b.SetData(pcm.data() + 320, 320);
  b.set_level(3000);
  b.set_voice_probability(0.6f);
  b.set_timestamp(20);
  // The first piece meets a partial frame of duration 0 and so keeps its own values. The second
  // weighs the same 10 ms, which gives level (1000 + 3000) / 2 and probability (0.2 + 0.6) / 2.
  splitter->Push(a);
  splitter->Push(b);
  auto frame = splitter->Pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(2000, frame->level());
  EXPECT_FLOAT_EQ(0.4f, frame->voice_probability());
  EXPECT_FALSE(frame->muted());

  // A muted piece followed by an unmuted one gives a muted frame; the
  // mute zeroes only the bytes held when it was applied.
  AudioFrame quiet(0, 16000, 1);
  quiet.SetData(pcm.data(), 320);
  quiet.Mute();
  splitter->Push(quiet);
  splitter->Push(b);
  frame = splitter->Pop();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->muted());
  // Merging gives a level of 1500, but the mute applied after it sets the level back to 0.
  EXPECT_EQ(0, frame->level());
  EXPECT_EQ(0, frame->data()[0]);
  // Sample 160 is byte 320, where the second piece begins. It was added after the mute and keeps
  // its values.
  EXPECT_EQ(0, memcmp(frame->data() + 160, pcm.data() + 320, 320));
}

TEST_F(FrameSplitterTest, MergeAndApplyHelpers) {
  AudioFrameInfo a;
  a.level = 1000;
  a.voice_probability = 1;
  AudioFrameInfo b;
  b.level = 3001;
  b.voice_probability = 0;
  b.muted = true;
  // The weights 30 and 10 give a three quarters and b one quarter: probability 1 * 0.75 + 0 *
  // 0.25.
  AudioFrameInfo m = MergeFrameInfo(a, b, 30, 10);
  EXPECT_EQ(1500, m.level);  // 750 + 750.25, truncated
  EXPECT_FLOAT_EQ(0.75f, m.voice_probability);
  EXPECT_TRUE(m.muted);
  EXPECT_EQ(0u, m.capture_timestamp);
  // Without weights both sides count equally, so merging a with itself returns its own level and
  // does not divide by zero.
  EXPECT_EQ(1000, MergeFrameInfo(a, a, 0, 0).level);

  // Takes the fields through a frame and back. The mute is left off because it would reset the
  // level.
  AudioFrameInfo info;
  info.level = 77;
  info.voice_probability = 0.9f;
  info.capture_timestamp = 5;
  info.music_detect_result = kMusic;
  info.side_data = SharedByteBuffer::FromBytes("sd", 2);
  AudioFrame frame;
  ApplyFrameInfo(&frame, info);
  AudioFrameInfo back = ReadFrameInfo(frame);
  EXPECT_EQ(77, back.level);
  EXPECT_EQ(0.9f, back.voice_probability);
  EXPECT_EQ(5u, back.capture_timestamp);
  EXPECT_EQ(kMusic, back.music_detect_result);
  ASSERT_EQ(2u, back.side_data.Size());
  EXPECT_EQ(0, memcmp("sd", back.side_data.Data(), 2));
}

TEST_F(FrameSplitterTest, ClearThenWholeFramesTakeTheFastPath) {
  auto splitter = Make();
  std::vector<uint8_t> pcm = Bytes(640 * 2);
  AudioFrame quiet(0, 16000, 1);
  quiet.SetData(pcm.data(), 100);
  quiet.Mute();
  splitter->Push(quiet);
  splitter->Push(pcm.data(), 640, 16000, 1, 3);
  // 740 bytes are held: one whole frame and 100 bytes, about 3.1 ms, so 23 is reported.
  EXPECT_GT(splitter->CachedMs(), 20);
  splitter->Clear();
  EXPECT_EQ(0, splitter->CachedMs());
  EXPECT_EQ(nullptr, splitter->Pop());
  // The partial frame is empty after Clear, and 1280 bytes are exactly two frames, so nothing is
  // assembled from pieces.
  splitter->Push(pcm.data(), 1280, 16000, 1, 9);
  auto frames = PopAll(splitter.get());
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(0, memcmp(frames[1]->data(), pcm.data() + 640, 640));
  // Nothing of the muted piece before Clear carries over.
  splitter->Push(pcm.data(), 320, 16000, 1, 9);
  // Two halves go through the partial frame, where a mute left over from before Clear would show.
  splitter->Push(pcm.data() + 320, 320, 16000, 1, 9);
  auto frame = splitter->Pop();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->muted());
  EXPECT_EQ(0, memcmp(frame->data(), pcm.data(), 640));
}

TEST_F(FrameSplitterTest, BadPiecesAreDropped) {
  struct Case {
    int32_t rate;
    int32_t channels;
    int32_t length;
  } cases[] = {{0, 1, 640},     {16000, 0, 640}, {-16000, 1, 640},
               {16000, -1, 640}, {40, 1, 640},   // 20 ms of 40 Hz: 0 bytes
               {16000, 1, -5}};
  std::vector<uint8_t> pcm = Bytes(640);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << " "
                                    << c.length << " B");
    // A new splitter for each case keeps one case from affecting the next.
    auto splitter = Make();
    splitter->Push(pcm.data(), c.length, c.rate, c.channels, 1);
    EXPECT_EQ(nullptr, splitter->Pop());
    EXPECT_EQ(0, splitter->CachedMs());
  }
  auto splitter = Make();
  // Rate, channels and length would be fine for PCM, so it is the codec alone that gets this frame
  // dropped.
  AudioFrame encoded(0, 16000, 1, 111);
  encoded.SetData(pcm.data(), 640);
  splitter->Push(encoded);
  EXPECT_EQ(nullptr, splitter->Pop());
  // A null pointer with a positive length is dropped before the bytes are read.
  splitter->Push(nullptr, 640, 16000, 1, 1);
  EXPECT_EQ(nullptr, splitter->Pop());
}

}  // namespace
}  // namespace nuvela
