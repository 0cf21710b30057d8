/*
 * Tests playback straight from an already decoded PCM buffer, together with the byte-to-ms
 * conversion. The buffers are filled with numbered stereo frames, so a sample read back tells
 * where in the stream it came from. The usual path is that SetPcmBuffer fixes the duration,
 * OpenOnMain sets the play range on "nuvela_main" and hands back what the completion reported, and
 * reads and seeks then move the position that the checks look at. The figures rest on 48 kHz
 * 16-bit stereo: 4 bytes a frame, 48 frames or 192 bytes a ms.
 */
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_lru_cache.h"

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/core/test/run_and_wait.h"

namespace nuvela {
namespace {

// Stereo frame n holds n in its left channel and -n in its right (mod 2^15),
// so a sample's value says where in the stream it came from.
SharedByteBuffer NumberedPcm(int64_t frames) {
  SharedByteBuffer pcm = SharedByteBuffer::WithSize(frames * 4);
  auto* samples = reinterpret_cast<int16_t*>(pcm.MutableData());
  for (int64_t n = 0; n < frames; ++n) {
    // The mask keeps the number in 0..32767, so its negative fits int16_t too. Numbers repeat
    // after 32768 frames, about 683 ms: frame 144000 holds 12928, as 144000 - 4 * 32768 = 12928.
    samples[2 * n] = static_cast<int16_t>(n & 0x7fff);
    samples[2 * n + 1] = static_cast<int16_t>(-(n & 0x7fff));
  }
  return pcm;
}

// Whether |frame| holds stereo frames first..first+count-1 of NumberedPcm.
::testing::AssertionResult HoldsFrames(const std::shared_ptr<AudioFrame>& frame,
                                       int64_t first) {
  if (!frame)
    return ::testing::AssertionFailure() << "no frame";
  if (frame->sample_rate() != 48000 || frame->channels() != 2)
    return ::testing::AssertionFailure() << "format " << frame->sample_rate()
                                         << "/" << frame->channels();
  const int64_t count = static_cast<int64_t>(frame->size()) / 4;
  for (int64_t i = 0; i < count; ++i) {
    const int16_t want = static_cast<int16_t>((first + i) & 0x7fff);
    if (frame->data()[2 * i] != want || frame->data()[2 * i + 1] != -want)
      return ::testing::AssertionFailure()
             << "sample frame " << i << " holds " << frame->data()[2 * i]
             << ", wanted " << want;
  }
  return ::testing::AssertionSuccess();
}

struct OpenResult {
  bool called = false;
  bool on_main = false;
  std::string path;
  // Neither 0 nor -1, the codes the tests expect, so a completion that never ran can't pass for a
  // result.
  int32_t code = 99;
  std::string message;
};

void RecordOpen(OpenResult* result,
                const std::string& path,
                int32_t code,
                const std::string& message) {
  result->called = true;
  result->on_main = GetMainDispatchQueue()->IsCurrentThread();
  result->path = path;
  result->code = code;
  result->message = message;
}

// Opens on "nuvela_main", where the completion runs before Open returns.
OpenResult OpenOnMain(AudioBgmDataProviderByLruCache* provider,
                      const std::string& path,
                      int64_t start_ms,
                      int64_t end_ms) {
  OpenResult result;
  // The calling thread blocks here until the task has run, which is what keeps the unretained
  // provider and the address of the local |result| valid inside it.
  test::RunAndWait(
      GetMainDispatchQueue().get(),
      base::BindOnce(
          [](AudioBgmDataProviderByLruCache* provider, const std::string& path,
             int64_t start_ms, int64_t end_ms, OpenResult* result) {
            AudioBgmParams params;
            params.path = path;
            provider->Open(params, start_ms, end_ms, false,
                           base::BindOnce(&RecordOpen, result));
            // Checked inside the task, directly after Open: a completion that was merely posted to
            // this queue would not have run yet and would fail here.
            EXPECT_TRUE(result->called) << "completion after Open returned";
          },
          base::Unretained(provider), path, start_ms, end_ms,
          base::Unretained(&result)));
  return result;
}

constexpr int64_t kTenSecondsOfFrames = 480000;  // 1920000 bytes

// Regression: in float, 56667 ms (among many) came back as 56666.
TEST(BgmBytesToMsTest, EveryWholeMsOfTenMinutesComesBack) {
  int64_t wrong = 0;
  int64_t first_wrong = -1;
  for (int64_t ms = 0; ms <= 600000; ++ms) {
    // Mismatches are counted and only the first is kept, instead of a failure for each of 1.2
    // million checks. wrong++ runs only after a mismatch, so it yields 0 just once. For 56667 ms
    // the inputs are 10880064 and 10880255 bytes, and both must give 56667.
    if (BgmBytesToMs(ms * 192) != ms && wrong++ == 0)
      first_wrong = ms;
    // Part of a ms counts as none.
    if (BgmBytesToMs(ms * 192 + 191) != ms && wrong++ == 0)
      first_wrong = ms;
  }
  EXPECT_EQ(wrong, 0) << "first at " << first_wrong << " ms";
  EXPECT_EQ(BgmBytesToMs(3), 0);
  EXPECT_EQ(BgmBytesToMs(1920000), 10000);
}

TEST(AudioBgmDataProviderByLruCacheTest, ATenSecondFilePlaysInOrder) {
  AudioBgmDataProviderByLruCache provider(1);
  ASSERT_TRUE(provider.SetPcmBuffer(NumberedPcm(kTenSecondsOfFrames)));
  EXPECT_EQ(provider.GetDurationMs(), 10000);
  OpenResult opened = OpenOnMain(&provider, "/music/ten.wav", 0, 0);
  EXPECT_TRUE(opened.on_main);
  EXPECT_EQ(opened.path, "/music/ten.wav");
  EXPECT_EQ(opened.code, 0);
  EXPECT_EQ(opened.message, "");
  EXPECT_EQ(provider.GetStartMs(), 0);
  EXPECT_EQ(provider.GetEndMs(), 10000);
  for (int64_t i = 0; i < 500; ++i) {
    auto frame = provider.ReadFrame(20);
    ASSERT_TRUE(HoldsFrames(frame, i * 960)) << "frame " << i;
    ASSERT_EQ(frame->size(), 3840u);
    // After read 498 the position is 9980 with one 20 ms frame left, so the play isn't over; read
    // 499 brings it to 10000 and ends it.
    ASSERT_EQ(provider.IsEnded(), i == 499) << "frame " << i;
  }
  EXPECT_EQ(provider.GetPositionMs(), 10000);
  EXPECT_EQ(provider.ReadFrame(20), nullptr);
  EXPECT_EQ(provider.GetPositionMs(), 10000);
}

TEST(AudioBgmDataProviderByLruCacheTest, SeekingBeyondTheCacheEndsThePlay) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  // The watcher is a shared instance, so the id is registered before the provider made for 41
  // moves its position, and removed again at the end of the test.
  AudioBgmPositionWatcherImpl::GetInstance()->AddBgm(41);
  AudioBgmDataProviderByLruCache provider(41);
  ASSERT_TRUE(provider.SetPcmBuffer(NumberedPcm(kTenSecondsOfFrames)));
  ASSERT_EQ(OpenOnMain(&provider, "/music/ten.wav", 0, 0).code, 0);
  provider.Seek(4000, 0);
  EXPECT_EQ(provider.GetPositionMs(), 4000);
  EXPECT_EQ(AudioBgmPositionWatcherImpl::GetInstance()->GetCurrentPosition(41),
            4000);
  EXPECT_EQ(log.Count("seek out of cache range"), 0);
  EXPECT_FALSE(provider.IsEnded());
  provider.Seek(12000, 0);
  // ret is the distance past the data in bytes: 12000 ms is byte 2304000, less the 1920000 held
  // gives 384000, or 2000 ms.
  EXPECT_EQ(log.Count("[audio_log][audio-bgm]Lru cache data provider  seek "
                      "out of cache range, ret:384000"),
            1);
  EXPECT_EQ(provider.ReadFrame(20), nullptr);
  EXPECT_TRUE(provider.IsEnded());
  // The position isn't pulled back to the file's end: the watcher reports the 12000 ms that was
  // asked for.
  EXPECT_EQ(AudioBgmPositionWatcherImpl::GetInstance()->GetCurrentPosition(41),
            12000);
  // Backward again: the data is all still there.
  provider.Seek(-50, 0);
  EXPECT_TRUE(HoldsFrames(provider.ReadFrame(10), 0));
  AudioBgmPositionWatcherImpl::GetInstance()->RemoveBgm(41);
}

TEST(AudioBgmDataProviderByLruCacheTest, PlayRanges) {
  struct Case {
    int64_t start_ms;
    int64_t end_ms;
    int32_t code;
    int64_t want_start;
    int64_t want_end;
  };
  // An end of 0 stands for the end of the file. Rows with code -1 want 0 and 0 because a refused
  // range leaves the provider's start and end at their initial values.
  const Case cases[] = {
      {0, 0, 0, 0, 10000},
      {3000, 0, 0, 3000, 10000},
      {3000, 6000, 0, 3000, 6000},
      {-500, 20000, 0, 0, 10000},   // clamped / past the end: whole file
      {3000, 3000, -1, 0, 0},       // empty
      {5000, 3000, -1, 0, 0},       // end raised to the start: empty
      {10000, 0, -1, 0, 0},         // starts at the end
      {15000, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_ms << ".." << c.end_ms);
    AudioBgmDataProviderByLruCache provider(2);
    ASSERT_TRUE(provider.SetPcmBuffer(NumberedPcm(kTenSecondsOfFrames)));
    OpenResult opened = OpenOnMain(&provider, "/r.wav", c.start_ms, c.end_ms);
    EXPECT_EQ(opened.code, c.code);
    EXPECT_EQ(opened.message, c.code == 0 ? "" : "The play range is invalid");
    EXPECT_EQ(provider.GetStartMs(), c.want_start);
    EXPECT_EQ(provider.GetEndMs(), c.want_end);
    if (c.code == 0) {
      EXPECT_EQ(provider.GetPositionMs(), c.want_start);
      // At 48 frames a ms, 3000 ms is frame 144000. This shows that Open moved the read position
      // and not just the reported range.
      EXPECT_TRUE(HoldsFrames(provider.ReadFrame(20), c.want_start * 48));
    }
  }
}

TEST(AudioBgmDataProviderByLruCacheTest, ARangeEndingEarlyEndsThere) {
  AudioBgmDataProviderByLruCache provider(3);
  ASSERT_TRUE(provider.SetPcmBuffer(NumberedPcm(kTenSecondsOfFrames)));
  ASSERT_EQ(OpenOnMain(&provider, "/r.wav", 1000, 1100).code, 0);
  std::vector<bool> ended;
  for (int i = 0; i < 6; ++i) {
    // Asked before the read, so entry i describes position 1000 + 20 * i: entry 4 is 1080, with
    // one frame still to play, and entry 5 is 1100, the range's end.
    ended.push_back(provider.IsEnded());
    ASSERT_TRUE(provider.ReadFrame(20));
  }
  // At 1000..1080 more than 20 ms remain before 1100; at 1100 none.
  EXPECT_EQ(ended, (std::vector<bool>{false, false, false, false, false,
                                      true}));
  // Reads go on past the range's end: the source decides when to stop.
  EXPECT_TRUE(provider.IsEnded());
  EXPECT_TRUE(HoldsFrames(provider.ReadFrame(20), 1120 * 48));
}

TEST(AudioBgmDataProviderByLruCacheTest, BackwardReadsWalkTheHistory) {
  AudioBgmDataProviderByLruCache provider(4);
  ASSERT_TRUE(provider.SetPcmBuffer(NumberedPcm(kTenSecondsOfFrames)));
  ASSERT_EQ(OpenOnMain(&provider, "/b.wav", 0, 0).code, 0);
  EXPECT_EQ(provider.ReadFrameBackward(20), nullptr);
  ASSERT_TRUE(provider.ReadFrame(20));
  ASSERT_TRUE(provider.ReadFrame(20));
  EXPECT_EQ(provider.ReadFrameBackward(50), nullptr);  // 40 ms behind
  // The refused 50 ms read moved nothing, so this one steps from 40 to 20 ms. Its frames 960..1919
  // come in forward order, not reversed.
  auto back = provider.ReadFrameBackward(20);
  EXPECT_TRUE(HoldsFrames(back, 960));
  EXPECT_EQ(provider.GetPositionMs(), 20);
  EXPECT_TRUE(HoldsFrames(provider.ReadFrameBackward(20), 0));
  EXPECT_EQ(provider.GetPositionMs(), 0);
  EXPECT_EQ(provider.ReadFrameBackward(1), nullptr);
  EXPECT_EQ(provider.ReadFrame(0), nullptr);
  EXPECT_EQ(provider.ReadFrame(-20), nullptr);
  EXPECT_EQ(provider.ReadFrameBackward(0), nullptr);
}

TEST(AudioBgmDataProviderByLruCacheTest, WithoutABufferNothingPlays) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmDataProviderByLruCache provider(5);
  EXPECT_FALSE(provider.SetPcmBuffer(SharedByteBuffer()));
  EXPECT_EQ(log.Count("[audio_log][audio-bgm]Lru cache data provider  get "
                      "invalid buffer"),
            1);
  EXPECT_EQ(provider.GetDurationMs(), 0);
  OpenResult opened = OpenOnMain(&provider, "/none.wav", 0, 0);
  // With no buffer the duration is 0, so even 0 and 0, the whole file, is the empty range 0..0 and
  // Open refuses it.
  EXPECT_EQ(opened.code, -1);
  EXPECT_EQ(opened.message, "The play range is invalid");
  EXPECT_EQ(provider.ReadFrame(20), nullptr);
  EXPECT_EQ(provider.ReadFrameBackward(20), nullptr);
}

TEST(AudioBgmDataProviderByLruCacheTest, TheFixedAnswers) {
  // Lines repeating their site's last values are dropped: start afresh.
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmDataProviderByLruCache provider(6);
  // 4800 frames are 100 ms. The test keeps its own handle on the buffer to compare the bytes after
  // playback.
  SharedByteBuffer pcm = NumberedPcm(4800);
  ASSERT_TRUE(provider.SetPcmBuffer(pcm));
  EXPECT_EQ(provider.GetDurationMs(), 100);
  EXPECT_TRUE(provider.GetPcmBuffer().IsEmpty());
  EXPECT_FALSE(provider.IsFullyDecoded());
  EXPECT_EQ(provider.GetRetryCount(), 0);
  EXPECT_EQ(provider.GetTrackCount(), -1);
  EXPECT_EQ(provider.GetMusicInfo(0), "");
  EXPECT_EQ(provider.GetTransferStats(), (std::pair<int64_t, int64_t>(0, 0)));
  provider.SetTrackIndex(1);
  EXPECT_EQ(log.Count("[audio_log][audio-bgm]Lru cache data provider  not "
                      "support SetTrackIndex"),
            1);
  // Reading never writes into the cached bytes.
  provider.Start(10);
  ASSERT_EQ(OpenOnMain(&provider, "/f.wav", 0, 0).code, 0);
  ASSERT_TRUE(provider.ReadFrame(50));
  provider.Stop();
  provider.Destroy();
  SharedByteBuffer fresh = NumberedPcm(4800);
  ASSERT_EQ(pcm.Size(), fresh.Size());
  EXPECT_EQ(memcmp(pcm.Data(), fresh.Data(), pcm.Size()), 0);
}

TEST(AudioBgmDataProviderByLruCacheTest, OpenFromAnotherThreadCompletesOnMain) {
  AudioBgmDataProviderByLruCache provider(7);
  ASSERT_TRUE(provider.SetPcmBuffer(NumberedPcm(48000)));
  OpenResult result;
  AudioBgmParams params;
  params.path = "/other.wav";
  // Called off "nuvela_main", so the completion may still be pending when Open returns; |result|
  // must neither be read nor go away before the wait below.
  provider.Open(params, 0, 0, false, base::BindOnce(&RecordOpen, &result));
  // Everything posted to "nuvela_main" before this has run once it returns.
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  EXPECT_TRUE(result.called);
  EXPECT_TRUE(result.on_main);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.path, "/other.wav");
}

// Whether |frame| holds consecutive frames of NumberedPcm(kTenSecondsOfFrames)
// from its first sample on, or such frames up to the file's last one and
// silence after it: an unpaced reader may reach the end between two seeks.
bool HoldsFramesOrTheFilesEnd(const std::shared_ptr<AudioFrame>& frame) {
  const int16_t* samples = frame->data();
  // Seeks land between reads, so the starting point is taken from the first left sample instead of
  // being known beforehand. It is the frame number modulo 32768, and the comparison below wraps
  // the same way.
  const int64_t first = samples[0];
  const int64_t count = static_cast<int64_t>(frame->size()) / 4;
  for (int64_t i = 0; i < count; ++i) {
    const int16_t want = static_cast<int16_t>((first + i) & 0x7fff);
    if (samples[2 * i] == want && samples[2 * i + 1] == -want)
      continue;
    // A mismatch is allowed only where the next number would be that of frame 480000, the first
    // one past the file: 480000 - 14 * 32768 = 21248.
    if (((first + i) & 0x7fff) != (kTenSecondsOfFrames & 0x7fff))
      return false;
    // From there on both channels have to be silent; j counts samples, two a frame, hence the
    // start at 2 * i.
    for (int64_t j = 2 * i; j < 2 * count; ++j) {
      if (samples[j] != 0)
        return false;
    }
    return true;
  }
  return true;
}

// The audio thread reads while "nuvela_main" seeks: every frame is a whole,
// contiguous stretch of the file, wherever the seeks land.
TEST(AudioBgmDataProviderByLruCacheTest, ReadsWhileSeekingStayWhole) {
  auto provider = std::make_shared<AudioBgmDataProviderByLruCache>(8);
  ASSERT_TRUE(provider->SetPcmBuffer(NumberedPcm(kTenSecondsOfFrames)));
  ASSERT_EQ(OpenOnMain(provider.get(), "/busy.wav", 0, 0).code, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::atomic<int> torn{0};
  // Captures the locals by reference, so it has to be joined before they go out of scope. Torn
  // frames are counted here and judged after the join.
  std::thread audio([&] {
    while (!stop.load()) {
      auto frame = provider->ReadFrame(20);
      if (!frame) {
        std::this_thread::yield();
        continue;
      }
      if (!HoldsFramesOrTheFilesEnd(frame))
        torn.fetch_add(1);
      frames.fetch_add(1);
      provider->IsEnded();
    }
  });
  // At i = 0, 50, ..., 350 the loop waits until i / 50 + 1 frames have been read, so at least 8
  // have been when it finishes. The seek before each wait puts the reader early in the file, where
  // there is data left.
  for (int i = 0; i < 400; ++i) {
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce(
                         [](AudioBgmDataProviderByLruCache* provider, int i) {
                           // Targets stay in 0..599 ms and jump both ways: i = 16 gives 592, i =
                           // 17 gives 29.
                           provider->Seek((i * 37) % 600, 0);
                         },
                         base::Unretained(provider.get()), i));
    // Let the reader catch up now and then, without guessing how long.
    while (i % 50 == 0 && frames.load() < i / 50 + 1)
      std::this_thread::yield();
  }
  // Set before the join, since the reader's loop ends on nothing else.
  stop = true;
  audio.join();
  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nuvela
