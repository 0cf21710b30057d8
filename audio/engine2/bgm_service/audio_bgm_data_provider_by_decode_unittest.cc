#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "audio/engine2/bgm_service/test/scripted_music_decoder.h"
#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/logger/log_filter.h"

// The provider links the platform decoder: the Objective-C runtime's class
// tables, filled while libraries load, live until the process ends where
// the leak checker cannot see them; so do the GNUstep objects its classes
// make once at their first use (the default file manager of the decoder's
// file check, the URL classes' caches of its asset making). Nothing else is
// excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:isFileUrl\n"
         "leak:buildAssetFromUrl\n";
}

// GNUstep is built without frame pointers: only the slow unwinder sees the
// decoder's frames that the suppressions above name.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The Objective-C runtime and GNUstep take their own locks in either order
// while the real decoder's classes initialise (recursive locks, one
// thread); the reports name only their frames, and the Objective-C++ code
// is uninstrumented, so this hides nothing the sanitizer could otherwise
// see in it.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

namespace nuvela {
namespace {

using test::Script;
using test::ScriptedDecoder;

// Whether |frame| holds the audio of the file from |first_ms| on.
::testing::AssertionResult HoldsAudioFrom(
    const std::shared_ptr<AudioFrame>& frame,
    int64_t first_ms) {
  if (!frame)
    return ::testing::AssertionFailure() << "no frame";
  const int64_t count = static_cast<int64_t>(frame->size()) / 4;
  for (int64_t i = 0; i < count; ++i) {
    const int16_t want = static_cast<int16_t>((first_ms * 48 + i) & 0x7fff);
    if (frame->data()[2 * i] != want || frame->data()[2 * i + 1] != -want)
      return ::testing::AssertionFailure()
             << "sample frame " << i << " holds " << frame->data()[2 * i]
             << ", wanted " << want;
  }
  return ::testing::AssertionSuccess();
}

// Calls arrive on "nuvela_main" while the test thread may look.
class RecordingListener : public AudioBgmDataProviderListener {
 public:
  void OnDecodeProgress(const std::string& path, int64_t decoded_ms,
                        int64_t start_ms, int64_t end_ms) override {
    EXPECT_TRUE(GetMainDispatchQueue()->IsCurrentThread());
    std::lock_guard<std::mutex> hold(mutex);
    progress.push_back(decoded_ms);
    last_path = path;
    last_range = {start_ms, end_ms};
  }
  void OnProviderError(const std::string& path, int32_t code,
                       const std::string& message) override {
    EXPECT_TRUE(GetMainDispatchQueue()->IsCurrentThread());
    std::lock_guard<std::mutex> hold(mutex);
    errors.push_back(std::to_string(code) + " " + message);
    last_path = path;
  }
  bool HasError() {
    std::lock_guard<std::mutex> hold(mutex);
    return !errors.empty();
  }

  // Read directly only once "nuvela_main" is flushed.
  std::mutex mutex;
  std::vector<int64_t> progress;
  std::vector<std::string> errors;
  std::string last_path;
  std::pair<int64_t, int64_t> last_range;
};

struct Opened {
  bool called = false;
  std::string path;
  int32_t code = 99;
  std::string message;
};

class AudioBgmDataProviderByDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_.now_ms = [this] { return queue_->now_us() / 1000; };
  }

  // A provider over the music decoders themselves, on the manual runner.
  void MakeWithMusicDecoders() {
    AudioBgmDataProviderByDecode::Settings settings;
    settings.make_runner = [this](int64_t) { return queue_; };
    settings.now_ms = [this] { return queue_->now_us() / 1000; };
    settings.memory_cache_seconds = [] { return 31; };
    provider_ = AudioBgmDataProviderByDecode::Create(7, settings);
    provider_->SetListener(listener_);
  }

  // Started: reads 10 ms at a time, running the runner's steps whenever
  // nothing is to be read, until the provider ends (true), the runner has
  // nothing left, or |max_tasks| rounds.
  bool ReadToTheEnd(std::vector<int16_t>* read, int max_tasks) {
    for (int task = 0; task < max_tasks; ++task) {
      queue_->RunUntilIdle();
      if (std::shared_ptr<AudioFrame> frame = provider_->ReadFrame(10)) {
        read->insert(read->end(), frame->data(),
                     frame->data() + frame->size() / 2);
      } else if (provider_->IsEnded()) {
        return true;
      } else if (!queue_->RunNext()) {
        return false;
      }
    }
    return false;
  }

  void Make(int32_t memory_seconds = 31) {
    AudioBgmDataProviderByDecode::Settings settings;
    settings.make_runner = [this](int64_t) { return queue_; };
    settings.create_decoder = [this](const std::string&, int32_t* code) {
      std::unique_ptr<MusicResourceDecoder> decoder;
      *code = script_.factory_code;
      if (script_.factory_code == 0)
        decoder = std::make_unique<ScriptedDecoder>(&script_);
      return decoder;
    };
    settings.now_ms = script_.now_ms;
    settings.memory_cache_seconds = [memory_seconds] { return memory_seconds; };
    provider_ = AudioBgmDataProviderByDecode::Create(7, settings);
    provider_->SetListener(listener_);
  }

  // Runs what is due on the runner now, then what it posted to main.
  void Settle() {
    queue_->RunUntilIdle();
    FlushMain();
  }
  void FlushMain() {
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  }

  Opened Open(const std::string& path, int64_t start_ms, int64_t end_ms,
              bool precise) {
    Opened opened;
    AudioBgmParams params;
    params.path = path;
    provider_->Open(params, start_ms, end_ms, precise,
                    base::BindOnce(
                        [](Opened* opened, const std::string& path,
                           int32_t code, const std::string& message) {
                          opened->called = true;
                          opened->path = path;
                          opened->code = code;
                          opened->message = message;
                        },
                        base::Unretained(&opened)));
    Settle();
    EXPECT_TRUE(opened.called);
    return opened;
  }

  // Runs the runner's tasks one by one until |done| or nothing is left.
  template <typename Done>
  void RunUntil(Done done, int max_tasks = 100000) {
    for (int i = 0; i < max_tasks && !done(); ++i) {
      if (!queue_->RunNext())
        break;
    }
    FlushMain();
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  Script script_;
  std::shared_ptr<RecordingListener> listener_ =
      std::make_shared<RecordingListener>();
  std::shared_ptr<AudioBgmDataProviderByDecode> provider_;
};

TEST_F(AudioBgmDataProviderByDecodeTest, RingSizes) {
  struct Case {
    int64_t duration_ms;
    bool precise;
    int32_t memory_seconds;
    int64_t capacity;
  };
  const Case cases[] = {
      {180000, false, 31, 5952000},  // 31 s of memory cache
      {180000, true, 31, 34752000},  // the whole range plus 1 s
      {10000, false, 31, 2112000},   // a short file: itself plus 1 s
      {700000, true, 31, 115392000}, // at most 601 s
      {180000, false, 10, 1920000},
      {180000, false, 0, 5952000},   // out of range: the default
      {180000, false, 32, 5952000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.duration_ms << " precise "
                                    << c.precise << " memory "
                                    << c.memory_seconds);
    script_.duration_ms = c.duration_ms;
    Make(c.memory_seconds);
    ASSERT_EQ(Open("/a.mp3", 0, 0, c.precise).code, 0);
    EXPECT_EQ(provider_->buffer_capacity(), c.capacity);
    EXPECT_EQ(provider_->GetDurationMs(), c.duration_ms);
    EXPECT_EQ(provider_->GetTrackCount(), 1);
  }
}

// Once the ring has wrapped, writes keep the history behind the reader:
// 5 s above 2880002 bytes of ring, a third of it above 960000, else none
// (beyond it lies at most the slack of one decode step, under 300 ms).
TEST_F(AudioBgmDataProviderByDecodeTest, HistoriesBehindTheReader) {
  struct Case {
    int32_t memory_seconds;
    int64_t history_ms;
  };
  const Case cases[] = {{31, 5000}, {10, 3333}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory_seconds);
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    script_.duration_ms = 180000;
    script_.decode_calls = 0;
    Make(c.memory_seconds);
    ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
    provider_->Start(10);
    int64_t read_ms = 0;
    RunUntil([&] {
      if (provider_->ReadFrame(20))
        read_ms += 20;
      return read_ms >= 60000;
    });
    ASSERT_EQ(read_ms, 60000);
    EXPECT_EQ(provider_->ReadFrameBackward(c.history_ms + 300), nullptr);
    const int64_t back_ms = std::max<int64_t>(c.history_ms, 100);
    EXPECT_TRUE(HoldsAudioFrom(provider_->ReadFrameBackward(back_ms),
                               60000 - back_ms));
    EXPECT_EQ(provider_->GetPositionMs(), 60000 - back_ms);
  }
}

TEST_F(AudioBgmDataProviderByDecodeTest, OpenFailures) {
  struct Case {
    const char* what;
    int32_t factory_code;
    int64_t duration_ms;
    bool seek_ok;
    int64_t start_ms;
    int64_t end_ms;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"no decoder", 2, 60000, true, 0, 0, 2,
       "ffmpeg_error_code:2|Path:/m/a.mp3"},
      {"no duration", 0, 0, true, 0, 0, -1,
       "ffmpeg_error_code:-1|File duration invalid."},
      {"end before start", 0, 60000, true, 5000, 3000, -1,
       "ffmpeg_error_code:-1|Play range invalid."},
      {"start at the end", 0, 60000, true, 60000, 0, -1,
       "ffmpeg_error_code:-1|Play range invalid."},
      {"seek fails", 0, 60000, false, 1000, 0, -1,
       "ffmpeg_error_code:-1|Failed to seek to start position."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.factory_code = c.factory_code;
    script_.duration_ms = c.duration_ms;
    script_.seek_ok = c.seek_ok;
    Make();
    Opened opened = Open("/m/a.mp3", c.start_ms, c.end_ms, false);
    EXPECT_EQ(opened.path, "/m/a.mp3");
    EXPECT_EQ(opened.code, c.code);
    EXPECT_EQ(opened.message, c.message);
    // Nothing was opened: a start does nothing.
    provider_->Start(10);
    Settle();
    EXPECT_EQ(provider_->ReadFrame(20), nullptr);
  }
}

TEST_F(AudioBgmDataProviderByDecodeTest, ReopeningAndOpeningWhileStarted) {
  script_.duration_ms = 60000;
  Make();
  ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
  // Same path and mode: only the range changes.
  Opened again = Open("/a.mp3", 2000, 4000, false);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(provider_->GetStartMs(), 2000);
  EXPECT_EQ(provider_->GetEndMs(), 4000);
  Opened empty = Open("/a.mp3", 4000, 4000, false);
  EXPECT_EQ(empty.code, -1);
  EXPECT_EQ(empty.message, "Play range invalid");
  provider_->Start(10);
  Settle();
  Opened started = Open("/b.mp3", 0, 0, false);
  EXPECT_EQ(started.code, -1);
  EXPECT_EQ(started.message, "AudioBgmDataProviderByDecode is started.");
}

TEST_F(AudioBgmDataProviderByDecodeTest, DecodesTheWholeFileInOrder) {
  script_.duration_ms = 3000;
  Make();
  ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  int64_t read_ms = 0;
  bool in_order = true;
  RunUntil([&] {
    while (auto frame = provider_->ReadFrame(20)) {
      in_order = in_order && HoldsAudioFrom(frame, read_ms);
      read_ms += 20;
    }
    return provider_->IsEnded();
  });
  EXPECT_TRUE(in_order);
  EXPECT_EQ(read_ms, 3000);
  EXPECT_TRUE(provider_->IsEnded());
  EXPECT_TRUE(provider_->IsFullyDecoded());
  EXPECT_EQ(provider_->GetPcmBuffer().Size(), 576000u);
  // The first chunk at once, then at most one report per 300 ms, and the
  // end with the duration.
  ASSERT_GE(listener_->progress.size(), 2u);
  EXPECT_EQ(listener_->progress.front(), 100);
  EXPECT_EQ(listener_->progress.back(), 3000);
  EXPECT_LT(listener_->progress.size(), 30u / 3 + 3);
  EXPECT_EQ(listener_->last_path, "/a.mp3");
  EXPECT_EQ(listener_->last_range, (std::pair<int64_t, int64_t>(0, 3000)));
  EXPECT_TRUE(listener_->errors.empty());
  // Seeking back inside the buffered file reads it again without decoding.
  const int calls = script_.decode_calls;
  provider_->Seek(1000, 0);
  EXPECT_FALSE(provider_->IsEnded());  // the seek is pending
  Settle();
  EXPECT_TRUE(HoldsAudioFrom(provider_->ReadFrame(20), 1000));
  EXPECT_EQ(script_.decode_calls, calls);
  EXPECT_TRUE(script_.seeks.empty());
}

// Regression: a stream without a length (a live stream) failed to open
// ("File duration invalid."). It plays whole from its start, whatever
// range or mode is asked, in a ring no larger than a file's of the memory
// cache's length however long it plays; it does not seek, its end is
// where its audio stops, and it is never handed to the PCM cache.
TEST_F(AudioBgmDataProviderByDecodeTest,
       AStreamWithoutALengthPlaysWholeInABoundedRing) {
  for (bool precise : {false, true}) {
    SCOPED_TRACE(precise ? "precise" : "not precise");
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    listener_ = std::make_shared<RecordingListener>();
    script_ = Script();
    script_.now_ms = [this] { return queue_->now_us() / 1000; };
    script_.stream = true;
    script_.duration_ms = 90000;  // three times the ring
    Make();
    const Opened opened = Open("http://radio.test/live", 5000, 8000, precise);
    ASSERT_EQ(opened.code, 0) << opened.message;
    EXPECT_EQ(provider_->GetDurationMs(), kBgmDurationUnknown);
    EXPECT_EQ(provider_->GetStartMs(), 0);
    EXPECT_EQ(provider_->GetEndMs(), kBgmDurationUnknown);
    EXPECT_EQ(provider_->buffer_capacity(), 5952000);
    provider_->Start(precise ? 1 : 10);
    int64_t read_ms = 0;
    bool in_order = true;
    bool sought = false;
    RunUntil(
        [&] {
          while (auto frame = provider_->ReadFrame(20)) {
            in_order = in_order && HoldsAudioFrom(frame, read_ms);
            read_ms += 20;
          }
          if (!sought && read_ms >= 40000) {
            // Neither back into what was played nor ahead of what came.
            sought = true;
            provider_->Seek(10000, 0);
            provider_->Seek(80000, 0);
          }
          return provider_->IsEnded();
        },
        1000000);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(read_ms, 90000);
    EXPECT_TRUE(provider_->IsEnded());
    EXPECT_TRUE(script_.seeks.empty());
    EXPECT_EQ(provider_->buffer_capacity(), 5952000);
    EXPECT_FALSE(provider_->IsFullyDecoded());
    EXPECT_TRUE(listener_->errors.empty());
    // The end is reported where the audio stopped.
    ASSERT_FALSE(listener_->progress.empty());
    EXPECT_EQ(listener_->progress.back(), 90000);
  }
}

// Regression: the first decode waited one interval after the start, which
// delayed the first audible frame by that interval. The first step now
// runs with the start; later steps keep the interval of the mode.
TEST_F(AudioBgmDataProviderByDecodeTest, TheFirstChunkIsDecodedWithTheStart) {
  struct Case {
    bool precise;
    int32_t interval_ms;
    int64_t start_ms;
    int64_t step_ms;  // between later steps
  };
  const Case cases[] = {
      {false, 10, 0, 10}, {true, 1, 0, 1}, {false, 10, 2000, 10},
      {false, 0, 0, 1},  // below 2 ms: 1 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "precise " << c.precise << " interval "
                                    << c.interval_ms << " start "
                                    << c.start_ms);
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    script_.decode_calls = 0;
    script_.duration_ms = 60000;
    Make();
    ASSERT_EQ(Open("/a.mp3", c.start_ms, 0, c.precise).code, 0);
    const int64_t started_us = queue_->now_us();
    provider_->Start(c.interval_ms);
    queue_->RunUntilIdle();  // what is due now, the clock standing still
    EXPECT_EQ(queue_->now_us(), started_us);
    EXPECT_EQ(script_.decode_calls, 1);
    EXPECT_TRUE(HoldsAudioFrom(provider_->ReadFrame(20), c.start_ms));
    // The next step waits for the interval.
    ASSERT_TRUE(queue_->RunNext());
    EXPECT_EQ(queue_->now_us() - started_us, c.step_ms * 1000);
    EXPECT_EQ(script_.decode_calls, 2);
    ASSERT_TRUE(queue_->RunNext());
    EXPECT_EQ(queue_->now_us() - started_us, 2 * c.step_ms * 1000);
    EXPECT_EQ(script_.decode_calls, 3);
  }
}

TEST_F(AudioBgmDataProviderByDecodeTest, ARangeEndsDecodingPastItsEnd) {
  script_.duration_ms = 60000;
  Make();
  ASSERT_EQ(Open("/a.mp3", 1000, 2000, false).code, 0);
  EXPECT_EQ(script_.seeks, (std::vector<int64_t>{1000}));
  provider_->Start(10);
  int64_t read_ms = 1000;
  bool in_order = true;
  RunUntil([&] {
    while (auto frame = provider_->ReadFrame(20)) {
      in_order = in_order && HoldsAudioFrom(frame, read_ms);
      read_ms += 20;
    }
    return provider_->IsEnded();
  });
  EXPECT_TRUE(in_order);
  EXPECT_GE(read_ms, 2000);
  EXPECT_LE(script_.decode_calls, 12);
  EXPECT_FALSE(provider_->IsFullyDecoded());
}

TEST_F(AudioBgmDataProviderByDecodeTest, SeekingBeyondTheBufferRestartsDecoding) {
  script_.duration_ms = 60000;
  Make();
  ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  RunUntil([&] { return script_.decode_calls >= 20; });  // 2 s decoded
  provider_->Seek(1500, 0);
  Settle();
  EXPECT_TRUE(script_.seeks.empty());
  EXPECT_EQ(provider_->GetPositionMs(), 1500);
  EXPECT_TRUE(HoldsAudioFrom(provider_->ReadFrame(20), 1500));
  provider_->Seek(30000, 0);
  Settle();
  EXPECT_EQ(script_.seeks, (std::vector<int64_t>{30000}));
  EXPECT_EQ(provider_->GetPositionMs(), 30000);
  RunUntil([&] { return script_.decode_calls >= 22; });
  EXPECT_TRUE(HoldsAudioFrom(provider_->ReadFrame(20), 30000));
}

// Regression: a position near the type's limit overflowed with the seek's
// latency added and landed at the start of the file. Any position past the
// end, timed or not, ends the file there.
TEST_F(AudioBgmDataProviderByDecodeTest, ASeekPastTheEndEndsTheFile) {
  const int64_t most = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t position_ms;
    int64_t age_ms;  // of the request time; -1: none
  } cases[] = {{most, 30}, {most, -1}, {most - 30, 30}, {20000, 30},
               {10000, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position_ms << " " << c.age_ms);
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    script_.duration_ms = 10000;
    script_.seeks.clear();
    script_.decode_calls = 0;
    Make();
    ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
    provider_->Start(10);
    RunUntil([&] { return script_.decode_calls >= 10; });
    ASSERT_TRUE(HoldsAudioFrom(provider_->ReadFrame(20), 0));
    const int64_t now = queue_->now_us() / 1000;
    provider_->Seek(c.position_ms, c.age_ms < 0 ? 0 : now - c.age_ms);
    Settle();
    EXPECT_EQ(provider_->GetPositionMs(), 10000);
    RunUntil([&] { return provider_->IsEnded(); });
    EXPECT_TRUE(provider_->IsEnded());
    EXPECT_EQ(provider_->ReadFrame(20), nullptr);
  }
}

TEST_F(AudioBgmDataProviderByDecodeTest, ASeeksRequestTimeSkipsUpToSixtyMs) {
  struct Case {
    int64_t age_ms;
    int64_t position_ms;
  };
  const Case cases[] = {{0, 1000}, {30, 1030}, {200, 1060}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ms);
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    script_.decode_calls = 0;
    Make();
    ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
    provider_->Start(10);
    RunUntil([&] { return provider_->IsFullyDecoded(); });
    ASSERT_TRUE(provider_->IsFullyDecoded());
    const int64_t now = queue_->now_us() / 1000;
    ASSERT_GT(now, 200);
    provider_->Seek(1000, c.age_ms == 0 ? 0 : now - c.age_ms);
    Settle();
    EXPECT_EQ(provider_->GetPositionMs(), c.position_ms);
    EXPECT_TRUE(HoldsAudioFrom(provider_->ReadFrame(20), c.position_ms));
  }
}

// Regression: a chunk larger than every earlier one arriving when the ring
// has room only for those was dropped, leaving a gap in the music.
TEST_F(AudioBgmDataProviderByDecodeTest, AChunkLargerThanAnyBeforeWaitsForRoom) {
  script_.duration_ms = 60000;
  script_.chunk_ms = 100;       // 19200 bytes: the ring fills up
  script_.late_from = 20;       // then 76800 bytes, above the first guess
  script_.late_chunk_ms = 400;  // of 46080
  Make(1);                      // a ring of 1 s: 192000 bytes
  ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
  ASSERT_EQ(provider_->buffer_capacity(), 192000);
  provider_->Start(10);
  int64_t read_ms = 0;
  bool in_order = true;
  RunUntil([&] {
    if (auto frame = provider_->ReadFrame(20)) {
      in_order = in_order && HoldsAudioFrom(frame, read_ms);
      read_ms += 20;
    }
    return read_ms >= 5000 || !in_order;
  });
  EXPECT_TRUE(in_order) << "at " << read_ms << " ms";
  EXPECT_EQ(read_ms, 5000);
}

TEST_F(AudioBgmDataProviderByDecodeTest, AnErrorWithAudioBufferedIsIgnored) {
  script_.duration_ms = 3000;
  script_.errors_at = {{3, 5}};
  Make();
  ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  RunUntil([&] { return provider_->IsFullyDecoded(); });
  EXPECT_TRUE(provider_->IsFullyDecoded());
  EXPECT_TRUE(listener_->errors.empty());
}

TEST_F(AudioBgmDataProviderByDecodeTest, ALongStreamIsRetriedAfterOneThreeAndFiveSeconds) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  script_.duration_ms = 45000;
  script_.failing_from = 1;
  Make();
  ASSERT_EQ(Open("/live.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  RunUntil([&] { return listener_->HasError(); });
  // The first decode, with the start, fails; the retries follow 1, 3 and
  // 5 s after the failures, each failing 10 ms after it reopened.
  EXPECT_EQ(script_.open_times_ms, (std::vector<int64_t>{1000, 4010, 9020}));
  EXPECT_EQ(listener_->errors, (std::vector<std::string>{"5 stream broke"}));
  EXPECT_EQ(provider_->GetRetryCount(), 3);
  EXPECT_EQ(log.Count("[audio_log][audio-bgm]Retry decode count=1"), 1);
  EXPECT_EQ(log.Count("Retry decode count=3"), 1);
}

// A stream that breaks at the same place each time, found only after it
// was read again for longer than the retries are apart: the retries end
// all the same, since none brought audio.
TEST_F(AudioBgmDataProviderByDecodeTest, RetriesThatBringNoAudioEnd) {
  script_.duration_ms = 45000;
  script_.failing_from = 1;
  script_.fail_after_open_ms = 6000;
  Make();
  ASSERT_EQ(Open("/live.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  RunUntil([&] {
    return listener_->HasError() || script_.open_times_ms.size() > 5;
  });
  // Three reopenings, each failing 6 s after it; then the error.
  ASSERT_EQ(script_.open_times_ms.size(), 3u);
  for (size_t i = 1; i < script_.open_times_ms.size(); ++i)
    EXPECT_GT(script_.open_times_ms[i] - script_.open_times_ms[i - 1], 6000);
  EXPECT_EQ(listener_->errors, (std::vector<std::string>{"5 stream broke"}));
  EXPECT_EQ(provider_->GetRetryCount(), 3);
}

// A seek back moves the writing behind where the last retry resumed: audio
// decoded after it is progress all the same, and a break long after it is
// counted afresh.
TEST_F(AudioBgmDataProviderByDecodeTest, AfterASeekBackABreakLaterIsRetriedAfresh) {
  script_.duration_ms = 300000;
  // At 100 s, then 60 s of audio (6 s at the decoding pace) after the seek.
  script_.errors_at = {{1001, 5}, {1611, 5}};
  Make(1);
  ASSERT_EQ(Open("/live.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  auto drain_until = [&](int calls) {
    RunUntil([&] {
      while (provider_->ReadFrame(20)) {
      }
      return listener_->HasError() || script_.decode_calls >= calls;
    });
  };
  drain_until(1010);
  ASSERT_EQ(provider_->GetRetryCount(), 1);
  ASSERT_EQ(script_.open_times_ms.size(), 1u);
  provider_->Seek(0, script_.now_ms());
  Settle();
  drain_until(1620);
  EXPECT_FALSE(listener_->HasError());
  ASSERT_EQ(script_.open_times_ms.size(), 2u);
  EXPECT_GT(script_.open_times_ms[1] - script_.open_times_ms[0], 5000);
  EXPECT_EQ(provider_->GetRetryCount(), 1);
}

TEST_F(AudioBgmDataProviderByDecodeTest, ShortOrPreciseStreamsReportAtOnce) {
  struct Case {
    int64_t duration_ms;
    bool precise;
  };
  for (const Case& c : {Case{20000, false}, Case{45000, true}}) {
    SCOPED_TRACE(c.duration_ms);
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    listener_ = std::make_shared<RecordingListener>();
    script_ = Script();
    script_.now_ms = [this] { return queue_->now_us() / 1000; };
    script_.duration_ms = c.duration_ms;
    script_.failing_from = 1;
    Make();
    ASSERT_EQ(Open("/a.mp3", 0, 0, c.precise).code, 0);
    provider_->Start(10);
    RunUntil([&] { return listener_->HasError(); });
    EXPECT_EQ(listener_->errors, (std::vector<std::string>{"5 stream broke"}));
    EXPECT_TRUE(script_.open_times_ms.empty());
    EXPECT_EQ(script_.decode_calls, 1);
  }
}

// Regression: decode steps held the provider, so one dropped without
// Destroy went on decoding, and lived, for ever.
TEST_F(AudioBgmDataProviderByDecodeTest, ADroppedProviderStopsDecoding) {
  script_.duration_ms = 600000;
  Make();
  ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  RunUntil([&] { return script_.decode_calls >= 5; });
  std::weak_ptr<AudioBgmDataProviderByDecode> weak = provider_;
  provider_.reset();
  const int calls = script_.decode_calls;
  RunUntil([] { return false; }, 1000);
  EXPECT_EQ(weak.lock(), nullptr);
  EXPECT_EQ(queue_->pending(), 0u);
  EXPECT_EQ(script_.decode_calls, calls);
}

TEST_F(AudioBgmDataProviderByDecodeTest, StopPausesDecodingAndDestroyLetsGo) {
  script_.duration_ms = 60000;
  Make();
  ASSERT_EQ(Open("/a.mp3", 0, 0, false).code, 0);
  provider_->Start(10);
  RunUntil([&] { return script_.decode_calls >= 5; });
  provider_->Stop();
  Settle();
  const int calls = script_.decode_calls;
  RunUntil([] { return false; }, 50);
  EXPECT_EQ(script_.decode_calls, calls);
  EXPECT_EQ(provider_->GetTransferStats().first, calls);
  provider_->Start(10);
  RunUntil([&] { return script_.decode_calls > calls; });
  EXPECT_GT(script_.decode_calls, calls);
  std::weak_ptr<AudioBgmDataProviderByDecode> weak = provider_;
  provider_->Destroy();
  provider_.reset();
  RunUntil([] { return false; });
  EXPECT_EQ(weak.lock(), nullptr);
  EXPECT_EQ(queue_->pending(), 0u);
}

// On its own decoding runner, with the audio thread reading meanwhile.
TEST(AudioBgmDataProviderByDecodeThreadTest, ReadsWhileTheRunnerDecodes) {
  Script script;
  script.duration_ms = 4000;
  script.chunk_ms = 40;
  const auto start = std::chrono::steady_clock::now();
  script.now_ms = [start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  };
  AudioBgmDataProviderByDecode::Settings settings;
  // The decoder is used on the runner only; the script's counters are
  // read here after the end has been seen.
  settings.create_decoder = [&script](const std::string&, int32_t* code) {
    *code = 0;
    return std::unique_ptr<MusicResourceDecoder>(
        std::make_unique<ScriptedDecoder>(&script));
  };
  auto provider = AudioBgmDataProviderByDecode::Create(8, settings);
  auto listener = std::make_shared<RecordingListener>();
  provider->SetListener(listener);
  AudioBgmParams params;
  params.path = "/threaded.mp3";
  std::atomic<int> opened{99};
  provider->Open(params, 0, 0, false,
                 base::BindOnce(
                     [](std::atomic<int>* opened, const std::string&,
                        int32_t code, const std::string&) { *opened = code; },
                     base::Unretained(&opened)));
  provider->Start(1);
  int64_t read_ms = 0;
  bool in_order = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!provider->IsEnded() && std::chrono::steady_clock::now() < give_up) {
    if (auto frame = provider->ReadFrame(20)) {
      in_order = in_order && HoldsAudioFrom(frame, read_ms);
      read_ms += 20;
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(opened.load(), 0);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(read_ms, 4000);
  EXPECT_TRUE(provider->IsFullyDecoded());
  provider->Destroy();
  // The runner's last task has run once a task posted after it has.
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  std::weak_ptr<AudioBgmDataProviderByDecode> weak = provider;
  provider.reset();
  while (weak.lock() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  EXPECT_EQ(weak.lock(), nullptr);
}

// The best correlation of |b| against |a| (interleaved stereo, first
// channel) at lags of up to |max_lag| sample frames either way.
double BestCorrelation(const std::vector<int16_t>& a,
                       const std::vector<int16_t>& b,
                       int64_t max_lag) {
  const int64_t frames =
      static_cast<int64_t>(std::min(a.size(), b.size()) / 2) - max_lag;
  double best = -1;
  for (int64_t lag = -max_lag; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (int64_t i = max_lag; i < frames; ++i) {
      const double x = a[2 * i];
      const double y = b[2 * (i + lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0)
      best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// Regression: a step took one decoder buffer, one 4096-byte packet of the
// file whatever its byte rate: 96 kHz 32-bit stereo decoded 5 ms in each
// 10 ms step and played with a gap every other frame. On the runner's clock
// a reader taking 10 ms each 10 ms now never finds the ring short, at every
// rate, width and channel count, and reads what libavcodec decodes.
TEST_F(AudioBgmDataProviderByDecodeTest, EveryFormatDecodesAheadOfTheReader) {
  struct Case {
    int32_t rate;
    int32_t bits;
    bool is_float;
    int32_t channels;
  };
  const Case cases[] = {
      {8000, 8, false, 1},     {16000, 16, false, 1},
      {32000, 64, true, 2},    {44100, 16, false, 2},
      {48000, 24, false, 6},   {96000, 16, false, 2},
      {96000, 32, false, 2},   {96000, 32, true, 4},
      {192000, 32, false, 8},  {192000, 64, true, 8},
  };
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.bits
                                    << (c.is_float ? "-bit float " : "-bit ")
                                    << c.channels << " channels");
    const std::string path =
        dir.GetPath()
            .Append("tone_" + std::to_string(c.rate) + "_" +
                    std::to_string(c.bits) + "_" +
                    std::to_string(c.channels) + ".wav")
            .value();
    // 1.5 s of a 440 Hz sine at half of full scale in every channel.
    const std::vector<double> samples =
        test::SineSamples(c.rate, c.channels, 1500, 440.0, 0.5);
    ASSERT_TRUE(test::WritePcmWav(path, c.rate, c.channels, c.bits,
                                  c.is_float, samples));
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    MakeWithMusicDecoders();
    ASSERT_EQ(Open(path, 0, 0, false).code, 0);
    provider_->Start(10);
    queue_->RunUntilIdle();  // the first step, with the start
    std::vector<int16_t> read;
    int64_t next_read_us = queue_->now_us() + 10000;
    bool ended = false;
    bool gap = false;
    // The reader takes 10 ms of audio for each 10 ms of the clock, after
    // the steps due then.
    auto read_due = [&] {
      while (!ended && !gap && queue_->now_us() >= next_read_us) {
        next_read_us += 10000;
        if (std::shared_ptr<AudioFrame> frame = provider_->ReadFrame(10)) {
          read.insert(read.end(), frame->data(),
                      frame->data() + frame->size() / 2);
        } else if (provider_->IsEnded()) {
          ended = true;
        } else {
          gap = true;
        }
      }
    };
    for (int task = 0; task < 100000 && !ended && !gap; ++task) {
      if (!queue_->RunNext())
        break;
      read_due();
    }
    // Decoding is over: the reader takes the rest.
    while (!ended && !gap) {
      next_read_us = queue_->now_us();
      read_due();
    }
    EXPECT_FALSE(gap) << "the ring was short after " << read.size() / 96
                      << " ms";
    const std::vector<int16_t> reference =
        test::DecodeWithLibav(path, 48000, 2);
    ASSERT_FALSE(reference.empty());
    const std::vector<int16_t> played = test::Audible(read);
    const std::vector<int16_t> expected = test::Audible(reference);
    EXPECT_NEAR(static_cast<double>(played.size()) / 2,
                static_cast<double>(expected.size()) / 2, 48 * 2);
    EXPECT_GT(BestCorrelation(expected, played, 48), 0.99);
    provider_->Destroy();
    queue_->RunUntilIdle();
    provider_.reset();
  }
}

// Files of a few frames, and FLAC files under 100 ms, play whole: every
// sample once, then the silence that fills the reader's last 10 ms, then
// the end.
TEST_F(AudioBgmDataProviderByDecodeTest, ShortFilesPlayEverySample) {
  const struct {
    const char* name;
    test::MusicContainer container;
    int64_t frames;
  } cases[] = {{"a.wav", test::kWav, 1},     {"b.wav", test::kWav, 2},
               {"c.wav", test::kWav, 3},     {"a.flac", test::kFlac, 1},
               {"b.flac", test::kFlac, 3},   {"c.flac", test::kFlac, 1023},
               {"d.flac", test::kFlac, 4097}};
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frame n: n + 1 on the left, its negation on the right.
    std::vector<int16_t> pcm(static_cast<size_t>(c.frames) * 2);
    for (int64_t n = 0; n < c.frames; ++n) {
      pcm[2 * n] = static_cast<int16_t>(n + 1);
      pcm[2 * n + 1] = static_cast<int16_t>(-(n + 1));
    }
    const std::string path = dir.GetPath().Append(c.name).value();
    ASSERT_TRUE(test::WriteMusic(path, c.container, 48000, 2, pcm));
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    MakeWithMusicDecoders();
    const Opened opened = Open(path, 0, 0, false);
    EXPECT_EQ(opened.code, 0) << opened.message;
    if (opened.code != 0)
      continue;
    provider_->Start(10);
    std::vector<int16_t> read;
    const bool ended = ReadToTheEnd(&read, 10000);
    EXPECT_TRUE(ended);
    const size_t whole_reads = (static_cast<size_t>(c.frames) + 479) / 480;
    ASSERT_EQ(read.size(), whole_reads * 480 * 2);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), read.begin()));
    EXPECT_TRUE(std::all_of(read.begin() + pcm.size(), read.end(),
                            [](int16_t v) { return v == 0; }));
    Settle();
    std::lock_guard<std::mutex> hold(listener_->mutex);
    EXPECT_TRUE(listener_->errors.empty());
    provider_->Destroy();
    queue_->RunUntilIdle();
    provider_.reset();
  }
}


// Gives every Ogg page of |bytes| the serial number |serial|, its checksum
// (polynomial 0x04c11db7, unreflected) made again.
void SetOggSerial(std::vector<uint8_t>* bytes, uint32_t serial) {
  std::vector<uint8_t>& b = *bytes;
  for (size_t at = 0; at + 27 <= b.size();) {
    size_t n = 27 + b[at + 26];
    for (size_t i = 0; i < b[at + 26]; ++i)
      n += b[at + 27 + i];
    for (int i = 0; i < 4; ++i) {
      b[at + 14 + i] = static_cast<uint8_t>(serial >> (8 * i));
      b[at + 22 + i] = 0;
    }
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
      crc ^= static_cast<uint32_t>(b[at + i]) << 24;
      for (int k = 0; k < 8; ++k)
        crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i)
      b[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    at += n;
  }
}

// The SNR in dB of |ref| against |out| from frame |at| (stereo), at the
// best of the offsets within |search| frames.
double StereoSnrNear(const std::vector<int16_t>& out,
                     const std::vector<int16_t>& ref, int64_t at,
                     int64_t search) {
  double best = -99;
  const int64_t frames = static_cast<int64_t>(ref.size()) / 2;
  for (int64_t d = -search; d <= search; ++d) {
    const int64_t start = at + d;
    if (start < 0 || (start + frames) * 2 > static_cast<int64_t>(out.size()))
      continue;
    double signal = 0, noise = 0;
    for (int64_t i = 0; i < frames * 2; ++i) {
      const double e = out[start * 2 + i] - ref[i];
      signal += static_cast<double>(ref[i]) * ref[i];
      noise += e * e;
    }
    best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-3)));
  }
  return best;
}

// A chained Ogg file (Vorbis, Opus, the Vorbis link again, all of one
// serial number, at the player's format) played through the provider as
// the service plays it: whole, its decoded buffer is what the PCM cache
// replays; a play range from the middle of the second link to the middle
// of the third. Each stretch is its link's file as a peer decodes it
// alone (libvorbisfile through sox for Vorbis, libavcodec for Opus).
TEST_F(AudioBgmDataProviderByDecodeTest, AChainedOggPlaysWholeAndItsRange) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string vorbis = dir.GetPath().Append("a.ogg").value();
  const std::string opus = dir.GetPath().Append("b.opus").value();
  ASSERT_TRUE(test::WriteOggVorbisAtQuality(
      vorbis, 48000, 2, test::Tone(48000, 2, 1000, 440), 4));
  ASSERT_TRUE(test::WriteOggOpusFor(opus, 48000, 2,
                                    test::Tone(48000, 2, 800, 660), "audio"));
  const std::vector<int16_t> peer[] = {test::DecodeWithSox(vorbis, 48000, 2),
                                       test::DecodeWithLibav(opus, 48000, 2)};
  const int kOrder[] = {0, 1, 0};
  std::vector<uint8_t> chain;
  std::vector<int16_t> whole;
  uint32_t serial = 0;
  for (int k : kOrder) {
    std::vector<uint8_t> bytes = test::ReadBytes(k == 0 ? vorbis : opus);
    if (chain.empty())
      serial = bytes[14] | bytes[15] << 8 | bytes[16] << 16 |
               static_cast<uint32_t>(bytes[17]) << 24;
    SetOggSerial(&bytes, serial);
    chain.insert(chain.end(), bytes.begin(), bytes.end());
    whole.insert(whole.end(), peer[k].begin(), peer[k].end());
  }
  const std::string path = dir.GetPath().Append("chain.ogg").value();
  ASSERT_TRUE(test::WriteBytes(path, chain));
  const int64_t first = static_cast<int64_t>(peer[0].size()) / 2;
  const int64_t second = static_cast<int64_t>(peer[1].size()) / 2;
  // Whole, and from 400 ms into the second link to 500 ms into the third.
  const struct {
    int64_t start_ms, end_ms;
  } ranges[] = {{0, 0}, {1000 + 400, 1000 + 800 + 500}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(testing::Message() << range.start_ms << ".." << range.end_ms);
    queue_ = std::make_shared<test::ManualDispatchQueue>();
    MakeWithMusicDecoders();
    const Opened opened = Open(path, range.start_ms, range.end_ms, false);
    ASSERT_EQ(opened.code, 0) << opened.message;
    EXPECT_NEAR(2800, provider_->GetDurationMs(), 1);
    provider_->Start(10);
    std::vector<int16_t> read;
    const bool ended = ReadToTheEnd(&read, 100000);
    ASSERT_TRUE(ended);
    Settle();
    {
      std::lock_guard<std::mutex> hold(listener_->mutex);
      EXPECT_TRUE(listener_->errors.empty());
    }
    if (range.end_ms == 0) {
      // Every link where the links before put it; the buffer the cache
      // takes holds the same.
      EXPECT_NEAR(static_cast<double>(whole.size()), static_cast<double>(read.size()),
                  2 * 480);
      EXPECT_GT(StereoSnrNear(read, peer[0], 0, 32), 60);
      EXPECT_GT(StereoSnrNear(read, peer[1], first, 32), 60);
      EXPECT_GT(StereoSnrNear(read, peer[0], first + second, 32), 60);
      EXPECT_TRUE(provider_->IsFullyDecoded());
      SharedByteBuffer pcm = provider_->GetPcmBuffer();
      const std::vector<int16_t> cached(
          reinterpret_cast<const int16_t*>(pcm.Data()),
          reinterpret_cast<const int16_t*>(pcm.Data()) + pcm.Size() / 2);
      EXPECT_NEAR(static_cast<double>(whole.size()), static_cast<double>(cached.size()),
                  2 * 48);
      EXPECT_GT(StereoSnrNear(cached, peer[1], first, 32), 60);
      EXPECT_GT(StereoSnrNear(cached, peer[0], first + second, 32), 60);
    } else {
      // The rest of the second link from 400 ms, then the third's first
      // 500 ms.
      const int64_t into = 400 * 48;
      const std::vector<int16_t> rest(peer[1].begin() + 2 * into, peer[1].end());
      const std::vector<int16_t> head(peer[0].begin(), peer[0].begin() + 2 * 500 * 48);
      EXPECT_GT(StereoSnrNear(read, rest, 0, 1), 60);
      EXPECT_GT(StereoSnrNear(read, head, second - into, 32), 60);
      const int64_t frames = static_cast<int64_t>(read.size()) / 2;
      EXPECT_NEAR(second - into + 500 * 48, frames, 480);
    }
    provider_->Destroy();
    queue_->RunUntilIdle();
    provider_.reset();
  }
}

}  // namespace
}  // namespace nuvela
