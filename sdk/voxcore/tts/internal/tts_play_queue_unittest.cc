/*
 * Drives the playout queue through its public calls: Push adds a frame, ReadAudio hands out a
 * slice of the oldest one, TakeBegun hands over frames whose playout has begun, and SetDraining
 * and Reset end a stream. Samples count upwards, so a wrong read offset shows up as a wrong value.
 * The last test pushes and takes frames on one thread while another pulls.
 */
#include "sdk/voxcore/tts/internal/tts_play_queue.h"

#include <stdint.h>
#include <string.h>

#include <limits>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

// A 16-bit frame whose samples count up from |first|.
SynthesizeAudioFrame MakeFrame(int32_t sample_rate,
                               int32_t channels,
                               size_t samples,
                               int16_t first = 0,
                               const char* text_id = "t") {
  SynthesizeAudioFrame frame;
  frame.sample_rate = sample_rate;
  frame.channel_count = channels;
  frame.text_id = text_id;
  // |samples| counts values over all channels together, two bytes each, so 100 ms of 48 kHz stereo
  // needs 2 * 4800.
  frame.pcm.resize(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    const int16_t value = static_cast<int16_t>(first + static_cast<int>(i));
    memcpy(frame.pcm.data() + 2 * i, &value, 2);
  }
  return frame;
}

TEST(TTSPlayQueueTest, PullsSixteenKilohertzFrameInTwentyMsSteps) {
  TTSPlayQueue queue;
  const SynthesizeAudioFrame frame = MakeFrame(16000, 1, 1000);
  ASSERT_TRUE(queue.Push(frame));
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> all;
  // 20 ms at 16 kHz is 320 samples or 640 bytes; the frame's 2000 bytes make three such pulls and
  // a last one of 80.
  const size_t expected_sizes[] = {640, 640, 640, 80};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TTSPlayQueue::Pull pull = queue.ReadAudio(20, &pcm);
    EXPECT_EQ(pull.bytes, expected_sizes[i]);
    EXPECT_EQ(pcm.size(), expected_sizes[i]);
    EXPECT_EQ(pull.sample_rate, 16000);
    EXPECT_EQ(pull.channels, 1);
    EXPECT_FALSE(pull.draining);
    // Progress is due once per frame, when its playout begins.
    EXPECT_EQ(pull.began, i == 0);
    all.insert(all.end(), pcm.begin(), pcm.end());
  }
  EXPECT_EQ(all, frame.pcm);
  // With nothing queued the pull must also clear |pcm|, which still holds the 80 bytes of the
  // previous read.
  const TTSPlayQueue::Pull empty = queue.ReadAudio(20, &pcm);
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_TRUE(pcm.empty());
  EXPECT_EQ(empty.sample_rate, 0);
  EXPECT_EQ(empty.channels, 0);
  EXPECT_FALSE(empty.draining);
}

// What has not been pulled yet, across frames of different formats.
TEST(TTSPlayQueueTest, QueuedMsCountsWhatIsLeftToPull) {
  TTSPlayQueue queue;
  EXPECT_EQ(0, queue.QueuedMs());
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 1600)));      // 100 ms
  ASSERT_TRUE(queue.Push(MakeFrame(48000, 2, 2 * 4800)));  // 100 ms
  EXPECT_EQ(200, queue.QueuedMs());
  std::vector<uint8_t> pcm;
  // Takes 30 of the first frame's 100 ms, leaving 70 + 100 = 170.
  queue.ReadAudio(30, &pcm);
  EXPECT_EQ(170, queue.QueuedMs());
  // Asks for 100 ms but gets the 70 left in the first frame, so the second one still counts in
  // full.
  queue.ReadAudio(100, &pcm);  // the rest of the first frame
  EXPECT_EQ(100, queue.QueuedMs());
  queue.Reset();
  EXPECT_EQ(0, queue.QueuedMs());
}

TEST(TTSPlayQueueTest, RoundsDownToWholeSampleFramesAtLeastOne) {
  struct Case {
    int32_t sample_rate;
    int32_t channels;
    int ms;
    size_t expected;
  };
  // Expected bytes are the whole sample frames in |ms|, at least one, times channels times 2. At
  // 22050 Hz, 10 ms is 220.5 samples, so 220 * 2 = 440; six channels at 48 kHz give 480 * 6 * 2 =
  // 5760.
  const Case cases[] = {
      {22050, 1, 10, 440},  // 441 bytes would split a sample
      {44100, 2, 1, 176},   // 44.1 stereo samples: 44 whole ones
      {8000, 1, 0, 2},      // at least one sample frame
      {8000, 2, -5, 4},
      {16000, 1, 20, 640},
      {48000, 6, 10, 5760},
      // A product beyond 64 bits asks for everything the frame holds.
      {std::numeric_limits<int32_t>::max(), 6,
       std::numeric_limits<int>::max(), 9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample_rate << " Hz x" << c.channels
                                    << " " << c.ms << " ms");
    TTSPlayQueue queue;
    // 4800 samples are 9600 bytes whatever the channel count, so only the last case is limited by
    // the frame's size.
    ASSERT_TRUE(queue.Push(MakeFrame(c.sample_rate, c.channels, 4800)));
    std::vector<uint8_t> pcm;
    EXPECT_EQ(queue.ReadAudio(c.ms, &pcm).bytes, c.expected);
  }
}

TEST(TTSPlayQueueTest, PullNeverSpansTwoFrames) {
  TTSPlayQueue queue;
  // 100 samples last 6.25 ms, so the first 20 ms pull ends early at 200 bytes instead of filling
  // up from "b".
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 100, 0, "a")));
  ASSERT_TRUE(queue.Push(MakeFrame(8000, 2, 400, 100, "b")));
  std::vector<uint8_t> pcm;
  TTSPlayQueue::Pull pull = queue.ReadAudio(20, &pcm);
  EXPECT_EQ(pull.bytes, 200u);
  EXPECT_TRUE(pull.began);
  pull = queue.ReadAudio(20, &pcm);
  // 160 stereo sample frames of 4 bytes, out of the 800 bytes "b" holds.
  EXPECT_EQ(pull.bytes, 640u);
  EXPECT_EQ(pull.sample_rate, 8000);
  EXPECT_EQ(pull.channels, 2);
  EXPECT_TRUE(pull.began);
  // "b" counts from 100, so this value proves the pull started at the frame's first byte.
  int16_t first = 0;
  memcpy(&first, pcm.data(), 2);
  EXPECT_EQ(first, 100);
  // Both began: handed out in playout order, each once.
  TTSPlayQueue::Frames begun;
  queue.TakeBegun(&begun);
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(begun[0]->text_id, "a");
  EXPECT_EQ(begun[1]->text_id, "b");
  // "a" is used up and gone, while "b" was handed out but stays queued with 160 bytes left to
  // pull.
  EXPECT_EQ(queue.size(), 1u);
  pull = queue.ReadAudio(20, &pcm);
  EXPECT_FALSE(pull.began);
  begun.clear();
  queue.TakeBegun(&begun);
  EXPECT_TRUE(begun.empty());
}

TEST(TTSPlayQueueTest, RefusesFramesThatCannotPlay) {
  struct Case {
    const char* name;
    SynthesizeAudioFrame frame;
  };
  SynthesizeAudioFrame no_pcm = MakeFrame(16000, 1, 0);
  SynthesizeAudioFrame no_rate = MakeFrame(0, 1, 10);
  SynthesizeAudioFrame negative_rate = MakeFrame(-16000, 1, 10);
  SynthesizeAudioFrame no_channels = MakeFrame(16000, 0, 10);
  SynthesizeAudioFrame odd_width = MakeFrame(16000, 1, 10);
  // Set after the PCM is built, so the width is the only thing wrong with the frame.
  odd_width.bit_width = 12;
  SynthesizeAudioFrame no_width = MakeFrame(16000, 1, 10);
  no_width.bit_width = 0;
  const Case cases[] = {{"no pcm", no_pcm},
                        {"no rate", no_rate},
                        {"negative rate", negative_rate},
                        {"no channels", no_channels},
                        {"12-bit", odd_width},
                        {"0-bit", no_width}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTSPlayQueue queue;
    EXPECT_FALSE(queue.Push(c.frame));
    // A refused frame must leave nothing behind in the queue.
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(TTSPlayQueueTest, DrainingIsReportedOnlyWhenEmptyAndTakenOnce) {
  TTSPlayQueue queue;
  // Exactly one 20 ms pull: the first read empties the queue yet still returns bytes, so draining
  // has to wait for the next read.
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 320)));
  queue.SetDraining();
  std::vector<uint8_t> pcm;
  TTSPlayQueue::Pull pull = queue.ReadAudio(20, &pcm);
  EXPECT_EQ(pull.bytes, 640u);
  EXPECT_FALSE(pull.draining);
  pull = queue.ReadAudio(20, &pcm);
  EXPECT_EQ(pull.bytes, 0u);
  EXPECT_TRUE(pull.draining);
  // Seeing the flag in a pull does not clear it; TakeDraining does, after which later pulls stop
  // reporting it.
  EXPECT_TRUE(queue.TakeDraining());
  EXPECT_FALSE(queue.TakeDraining());
  EXPECT_FALSE(queue.ReadAudio(20, &pcm).draining);
}

TEST(TTSPlayQueueTest, ResetDropsFramesOffsetAndDraining) {
  TTSPlayQueue queue;
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 1000, 0, "old")));
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 1000, 0, "unplayed")));
  std::vector<uint8_t> pcm;
  EXPECT_TRUE(queue.ReadAudio(20, &pcm).began);
  queue.SetDraining();
  // The frame that began to play is handed out, the other only dropped.
  TTSPlayQueue::Frames begun;
  queue.Reset(&begun);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.TakeDraining());
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0]->text_id, "old");
  // The frame comes back whole, although only 640 of its 2000 bytes were pulled.
  EXPECT_EQ(begun[0]->pcm.size(), 2000u);
  // Samples start at 500, so a read offset left over from the old frame (320 samples in) would
  // show as 820.
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 1000, 500, "new")));
  const TTSPlayQueue::Pull pull = queue.ReadAudio(20, &pcm);
  EXPECT_TRUE(pull.began);
  begun.clear();
  queue.TakeBegun(&begun);
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_EQ(begun[0]->text_id, "new");
  int16_t first = 0;
  memcpy(&first, pcm.data(), 2);
  EXPECT_EQ(first, 500);
}

// The puller (the real-time audio thread) never frees a frame: the taker
// of begun frames ("nuvela_main") or a Reset does.
TEST(TTSPlayQueueTest, UsedUpFramesAreFreedByTakeBegunOrReset) {
  TTSPlayQueue queue;
  // 20 ms of audio, used up by exactly two 10 ms pulls of 320 bytes.
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 320)));
  std::vector<uint8_t> pcm;
  EXPECT_TRUE(queue.ReadAudio(10, &pcm).began);
  // A weak pointer shows when the frame is freed without keeping it alive itself.
  std::weak_ptr<const SynthesizeAudioFrame> frame;
  {
    TTSPlayQueue::Frames begun;
    queue.TakeBegun(&begun);  // while it plays
    ASSERT_EQ(begun.size(), 1u);
    frame = begun[0];
  }
  // The second half uses the frame up: it leaves the queue's count at once, but its memory must
  // outlive this call.
  EXPECT_EQ(320u, queue.ReadAudio(10, &pcm).bytes);
  EXPECT_EQ(0u, queue.size());
  EXPECT_FALSE(frame.expired());
  // Pushing must not free the used-up frame either.
  ASSERT_TRUE(queue.Push(MakeFrame(16000, 1, 320)));
  EXPECT_FALSE(frame.expired());
  TTSPlayQueue::Frames begun;
  // Frees the used-up frame even though there is nothing new to hand out.
  queue.TakeBegun(&begun);
  EXPECT_TRUE(begun.empty());  // the new frame has not begun
  EXPECT_TRUE(frame.expired());

  // One pull both begins and finishes this frame; it must still be handed out, and |begun| then
  // holds the last reference.
  EXPECT_TRUE(queue.ReadAudio(20, &pcm).began);
  EXPECT_EQ(0u, queue.size());
  queue.TakeBegun(&begun);
  ASSERT_EQ(begun.size(), 1u);
  frame = begun[0];
  begun.clear();
  EXPECT_TRUE(frame.expired());  // used up and handed out: freed
}

// The pipeline pushes on an engine's thread and takes begun frames on
// "nuvela_main" while the audio thread pulls: every byte arrives once, in
// order, each frame begins once and is handed out once, in order, and
// draining comes only after the last byte.

TEST(TTSPlayQueueThreadedTest, ConcurrentPushAndPullKeepOrder) {
  constexpr int kFrames = 400;
  constexpr size_t kSamples = 300;
  TTSPlayQueue queue;
  TTSPlayQueue::Frames begun;
  // |begun| belongs to this thread until the join below; only then may the main thread touch it.
  std::thread producer([&queue, &begun] {
    for (int i = 0; i < kFrames; ++i) {
      // Start values repeat every 100 frames, and the largest sample is 29700 + 299 = 29999, which
      // fits int16_t.
      EXPECT_TRUE(queue.Push(MakeFrame(
          16000, 1, kSamples, static_cast<int16_t>(i * kSamples % 30000))));
      if (i % 10 == 0)
        queue.TakeBegun(&begun);
      if (i % 50 == 0)
        std::this_thread::yield();
    }
    // Must follow the last Push, because the pulling loop stops at the first empty pull that
    // reports draining.
    queue.SetDraining();
  });
  std::vector<int16_t> received;
  int started = 0;
  std::vector<uint8_t> pcm;
  pcm.reserve(4096);
  for (;;) {
    // 7 ms is 112 samples, so each frame of 300 takes pulls of 112, 112 and 76 and the frame ends
    // fall at uneven places.
    const TTSPlayQueue::Pull pull = queue.ReadAudio(7, &pcm);
    if (pull.began)
      ++started;
    // Zero bytes alone only means the producer is behind; the loop ends when draining is set as
    // well.
    if (pull.bytes == 0) {
      if (pull.draining)
        break;
      std::this_thread::yield();
      continue;
    }
    for (size_t i = 0; i + 1 < pull.bytes; i += 2) {
      int16_t value = 0;
      memcpy(&value, pcm.data() + i, 2);
      received.push_back(value);
    }
  }
  producer.join();
  EXPECT_TRUE(queue.TakeDraining());
  EXPECT_EQ(started, kFrames);
  // Collects the frames that began after the producer's last take.
  queue.TakeBegun(&begun);
  ASSERT_EQ(begun.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    int16_t first = 0;
    memcpy(&first, begun[i]->pcm.data(), 2);
    ASSERT_EQ(first, static_cast<int16_t>(i * kSamples % 30000)) << i;
  }
  ASSERT_EQ(received.size(), kFrames * kSamples);
  for (int i = 0; i < kFrames; ++i) {
    for (size_t j = 0; j < kSamples; ++j) {
      const int16_t expected =
          static_cast<int16_t>(i * kSamples % 30000 + j);
      // Stops at the first mismatch, since one shifted sample could otherwise report up to 120000
      // failures.
      if (received[i * kSamples + j] != expected) {
        ADD_FAILURE() << "frame " << i << " sample " << j;
        return;
      }
    }
  }
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
