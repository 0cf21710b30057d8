#include "audio/engine2/io_service/remote_audio_mixer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/blocking_wait_counter.h"
#include "audio/common/audio_notifications.h"
#include "audio/common/test/fake_audio_clock.h"
#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/test/fake_audio_track.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

using test::FakeAudioTrack;

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr size_t kChunkBytes = 3840;  // 20 ms of 48 kHz stereo
constexpr size_t kChunkSamples = kChunkBytes / 2;

// Records the observer calls and the values the frames held.
class RecordingObserver : public RemoteAudioMixerObserver {
 public:
  struct Call {
    std::string what;
    std::string stream_id;
    int16_t first_sample;
  };
  void OnRemoteStreamBeforeVolume(AudioFrame* frame,
                                  const std::string& id) override {
    Add("before", frame, id);
  }
  void OnRemoteStreamAfterVolume(AudioFrame* frame,
                                 const std::string& id) override {
    Add("after", frame, id);
  }
  void OnSingleBgmPlayout(AudioFrame* frame, const std::string& id) override {
    Add("bgm", frame, id);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(const char* what, AudioFrame* frame, const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({what, id, frame->data()[0]});
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Counts the underrun notifications and keeps their texts.
class UnderrunObserver {
 public:
  void OnEvent(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

void FlushMain() {
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

// Opens a track's gate when it goes out of scope, so that a test that
// fails while a read is held leaves no thread (nor the fixture's final
// mix) held after it.
class ScopedGate {
 public:
  explicit ScopedGate(FakeAudioTrack* track,
                      FakeAudioTrack::Gate gate = FakeAudioTrack::Gate::kReads)
      : track_(track) {
    track_->CloseGate(gate);
  }
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;
  ~ScopedGate() { track_->OpenGate(); }

 private:
  FakeAudioTrack* const track_;
};

// Waits (real time, bounded) for work of another thread.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RemoteAudioMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A site's line that repeats its previous numbers is dropped: each test
    // starts with no line seen, also in a repeated run.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    observer_ = std::make_shared<RecordingObserver>();
    RemoteAudioMixer::Settings settings;
    settings.clock = &clock_;
    mixer_ = RemoteAudioMixer::Create(observer_, settings);
    out_.assign(kChunkSamples, 12345);
  }
  void TearDown() override {
    // A synchronous mix ends the cache loop without waiting for it; a
    // running loop holds the mixer, which reads the fixture's clock.
    mixer_->Mix(kRate, kChannels, out_.data(), kChunkBytes, false);
    std::weak_ptr<RemoteAudioMixer> weak = mixer_;
    mixer_.reset();
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
    // Underrun notifications this test's mixer posted reach no later test.
    FlushMain();
    ResetConfig(AudioConfigKeys::GetInstance().disable_read_playout_data_async,
                kMemory);
  }

  std::shared_ptr<FakeAudioTrack> AddTrack(int32_t type,
                                           const std::string& id,
                                           int16_t value) {
    auto track = std::make_shared<FakeAudioTrack>(type, id);
    track->set_sample_value(value);
    mixer_->AddTrack(track);
    return track;
  }
  bool Mix(bool async) {
    return mixer_->Mix(kRate, kChannels, out_.data(), kChunkBytes, async);
  }
  // Async mixes until one returns a mix, advancing the clock 20 ms each.
  bool MixAsyncUntilServed(int attempts = 500) {
    for (int i = 0; i < attempts; ++i) {
      clock_.AdvanceMs(20);
      if (Mix(true))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  test::FakeAudioClock clock_;
  std::shared_ptr<RecordingObserver> observer_;
  std::shared_ptr<RemoteAudioMixer> mixer_;
  std::vector<int16_t> out_;
};

TEST_F(RemoteAudioMixerTest, SyncMixAddsTracksWithSaturation) {
  struct Case {
    int16_t a, b, c;
    int16_t expected;
  } cases[] = {
      {1000, 2000, 0, 3000},
      {-1000, 400, 0, -600},
      {32767, 32767, 0, 32767},
      {-32768, -32768, 0, -32768},
      {-32767, -1, 0, -32768},
      {30000, 30000, -30000, 2767},  // saturation is per addition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b << " + " << c.c);
    auto mixer = RemoteAudioMixer::Create(observer_);
    for (int16_t v : {c.a, c.b, c.c}) {
      auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "t");
      track->set_sample_value(v);
      mixer->AddTrack(track);
    }
    ASSERT_TRUE(mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, false));
    for (size_t i = 0; i < kChunkSamples; ++i)
      ASSERT_EQ(c.expected, out_[i]) << "sample " << i;
  }
}

TEST_F(RemoteAudioMixerTest, NothingToMixLeavesDestinationAlone) {
  EXPECT_FALSE(Mix(false));  // no track
  auto empty = AddTrack(kExternalPlayout, "empty", 500);
  empty->set_frames_available(0);
  auto muted = AddTrack(kExternalPlayout, "muted", 700);
  muted->set_muted(true);
  EXPECT_FALSE(Mix(false));
  EXPECT_EQ(12345, out_[0]);
  EXPECT_EQ(12345, out_.back());

  // A muted frame is left out of a mix that other frames make.
  AddTrack(kExternalPlayout, "live", 100);
  ASSERT_TRUE(Mix(false));
  EXPECT_EQ(100, out_[0]);
}

TEST_F(RemoteAudioMixerTest, BadRequestsMixNothing) {
  AddTrack(kExternalPlayout, "t", 100);
  struct Case {
    int32_t rate, channels;
    bool null_destination;
    size_t bytes;
  } cases[] = {
      {kRate, kChannels, false, 0}, {0, kChannels, false, kChunkBytes},
      {kRate, 0, false, kChunkBytes}, {-8000, 1, false, kChunkBytes},
      {kRate, kChannels, true, kChunkBytes}, {kRate, kChannels, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch "
                                    << c.bytes << " B");
    EXPECT_FALSE(mixer_->Mix(c.rate, c.channels,
                             c.null_destination ? nullptr : out_.data(),
                             c.bytes, false));
    EXPECT_EQ(12345, out_[0]);
  }
}

TEST_F(RemoteAudioMixerTest, RealTracksServeChunksAndRefuseOneSecond) {
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(kExternalPlayout, "tts");
  mixer_->AddTrack(track->GetReader());
  for (int i = 0; i < 60; ++i)  // 1.2 s of 48 kHz stereo at 321
    track->GetWriter()->WriteFrame(std::make_shared<AudioFrame>(
        test::PcmFrame(kRate, kChannels,
                       std::vector<int16_t>(kChunkSamples, 321))));
  // A one-second request is more than a track reads at once: silence.
  std::vector<int16_t> second(96000, 5);
  EXPECT_FALSE(mixer_->Mix(kRate, kChannels, second.data(), 192000, false));
  EXPECT_EQ(5, second[0]);
  // 10 ms chunks at another rate are converted on read.
  std::vector<int16_t> chunk(441 * 2, 0);
  ASSERT_TRUE(mixer_->Mix(44100, 2, chunk.data(), chunk.size() * 2, false));
  ASSERT_TRUE(mixer_->Mix(44100, 2, chunk.data(), chunk.size() * 2, false));
  EXPECT_NEAR(321, chunk[chunk.size() / 2], 20);
}

TEST_F(RemoteAudioMixerTest, OddByteCountZeroesTheLastByte) {
  AddTrack(kExternalPlayout, "t", 0x0101);
  std::vector<uint8_t> out(kChunkBytes + 1 + 8, 0xee);
  ASSERT_TRUE(mixer_->Mix(kRate, kChannels,
                          reinterpret_cast<int16_t*>(out.data()),
                          kChunkBytes + 1, false));
  EXPECT_EQ(0x01, out[0]);
  EXPECT_EQ(0x01, out[kChunkBytes - 1]);
  EXPECT_EQ(0x00, out[kChunkBytes]);
  EXPECT_EQ(0xee, out[kChunkBytes + 1]);  // nothing written past the request
}

TEST_F(RemoteAudioMixerTest, StreamTypesReachTheirObserverCalls) {
  auto remote = AddTrack(kRemoteAudioJitterBuffer, "remote-1", 10000);
  remote->SetVolume(50);
  AddTrack(kBgmSourcePlayout, "bgm-1", 300);
  AddTrack(kExternalPlayout, "tts", 7);
  ASSERT_TRUE(Mix(false));

  std::vector<RecordingObserver::Call> calls = observer_->calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("before", calls[0].what);
  EXPECT_EQ("remote-1", calls[0].stream_id);
  EXPECT_EQ(10000, calls[0].first_sample);
  EXPECT_EQ("after", calls[1].what);
  // Volume 50 attenuates; the mix carries the attenuated frame.
  EXPECT_LT(calls[1].first_sample, 10000);
  EXPECT_GT(calls[1].first_sample, 0);
  EXPECT_EQ("bgm", calls[2].what);
  EXPECT_EQ("bgm-1", calls[2].stream_id);
  EXPECT_EQ(calls[1].first_sample + 300 + 7, out_[0]);

  // At volume 100 the frame passes unchanged.
  remote->SetVolume(100);
  ASSERT_TRUE(Mix(false));
  EXPECT_EQ(10000 + 300 + 7, out_[0]);
}

TEST_F(RemoteAudioMixerTest, FirstFrameOfARemoteStreamIsLoggedOnce) {
  test::LogCapture log;
  auto track = AddTrack(kRemoteAudioJitterBuffer, "remote-7", 1);
  // A cache figure no other test logs: a site's line that repeats its
  // previous numbers is dropped by the log filter.
  track->set_cached_ms(77);
  ASSERT_TRUE(Mix(false));
  ASSERT_TRUE(Mix(false));
  EXPECT_EQ(1, log.Count("Read first frame from track: [remote-7]"));
  EXPECT_EQ(1, log.Count("track type: RemoteAudioJitterBuffer"));
}

TEST_F(RemoteAudioMixerTest, TracksAreCountedByTypeAndRemovedEverywhere) {
  auto a = AddTrack(kExternalPlayout, "a", 1);
  mixer_->AddTrack(a);  // a second add of the same object is ignored
  AddTrack(kBgmSourcePlayout, "b", 1);
  AddTrack(kBgmSourcePlayout, "c", 1);
  mixer_->AddTrack(nullptr);
  EXPECT_EQ(3, mixer_->GetTrackCount());
  EXPECT_EQ(2, mixer_->GetTrackCountOfType(kBgmSourcePlayout));
  EXPECT_EQ(0, mixer_->GetTrackCountOfType(kRemoteAudioJitterBuffer));
  mixer_->RemoveTrack(a);
  mixer_->RemoveTrack(a);  // a second removal changes nothing
  EXPECT_EQ(2, mixer_->GetTrackCount());
}

TEST_F(RemoteAudioMixerTest, ReadCostAveragesMixTimeAndLargestCache) {
  auto a = AddTrack(kExternalPlayout, "a", 1);
  auto b = AddTrack(kExternalPlayout, "b", 1);
  a->set_cached_ms(60);
  b->set_cached_ms(140);
  for (int i = 0; i < 99; ++i)
    ASSERT_TRUE(Mix(false));
  EXPECT_EQ(0, mixer_->GetAverageReadCostMs());  // not a full window yet
  ASSERT_TRUE(Mix(false));
  // The fake clock stands still, so the cost is the largest cache alone.
  EXPECT_EQ(140, mixer_->GetAverageReadCostMs());
}

TEST(ReadIntervalHistogramTest, JitterCoversNinetyNinePercentOfIntervals) {
  struct Case {
    const char* name;
    int32_t width_ms;
    std::vector<int32_t> pattern;  // intervals, repeated
    int32_t reads;
    int32_t expected;
  } cases[] = {
      {"20 ms apart", 20, {20}, 101, 2},
      {"19 ms apart", 20, {19}, 120, 1},
      // One interval in twenty at 60 ms: 5 % in bucket 3.
      {"5 % at 60 ms", 20,
       {20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
        20, 20, 20, 20, 20, 20, 20, 20, 20, 60},
       201, 4},
      {"10 ms requests 10 ms apart", 10, {10}, 201, 2},
      {"beyond the last bucket", 20, {20, 20, 20, 20, 20, 20, 20, 20, 20, 400}, 150, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeAudioClock clock;
    ReadIntervalHistogram histogram(c.width_ms, &clock);
    for (int32_t i = 0; i < c.reads; ++i) {
      histogram.Record();
      clock.AdvanceMs(c.pattern[i % c.pattern.size()]);
    }
    EXPECT_EQ(c.expected, histogram.jitter());
  }
}

TEST(ReadIntervalHistogramTest, KeepsItsDefaultUntilTwoSecondsAreCounted) {
  test::FakeAudioClock clock;
  ReadIntervalHistogram histogram(20, &clock);
  for (int i = 0; i < 99; ++i) {  // 98 intervals x 20 ms < 2000
    histogram.Record();
    clock.AdvanceMs(20);
  }
  EXPECT_EQ(3, histogram.jitter());
  histogram.Record();
  histogram.Record();
  EXPECT_NE(3, histogram.jitter());
}

TEST(ReadIntervalHistogramTest, OldIntervalsDecay) {
  test::FakeAudioClock clock;
  ReadIntervalHistogram histogram(20, &clock);
  // 200 intervals of 60 ms: jitter 4.
  for (int i = 0; i <= 200; ++i) {
    histogram.Record();
    clock.AdvanceMs(60);
  }
  EXPECT_EQ(4, histogram.jitter());
  // Then steady 20 ms reads: each 10 s the old counts shrink to a fifth
  // until the 60 ms bucket no longer reaches 1 %.
  for (int i = 0; i < 3000; ++i) {
    histogram.Record();
    clock.AdvanceMs(20);
  }
  EXPECT_EQ(2, histogram.jitter());
}

TEST_F(RemoteAudioMixerTest, AsyncReadingServesFromTheCacheThread) {
  auto track = AddTrack(kExternalPlayout, "music", 250);
  // The first asynchronous chunk is silent: the cache thread only starts.
  EXPECT_FALSE(Mix(true));
  EXPECT_TRUE(mixer_->async_enabled());
  EXPECT_TRUE(mixer_->HasCacheThreadForTesting());
  ASSERT_TRUE(MixAsyncUntilServed());
  EXPECT_EQ(250, out_[0]);
  EXPECT_EQ(250, out_.back());
  std::set<base::PlatformThreadId> threads = track->read_threads();
  EXPECT_EQ(0u, threads.count(base::PlatformThread::CurrentId()));
  EXPECT_FALSE(threads.empty());
  EXPECT_EQ(std::set<std::string>{"CacheAudioData"},
            track->read_thread_names());

  // A synchronous mix stops the cache thread and reads here.
  ASSERT_TRUE(Mix(false));
  EXPECT_FALSE(mixer_->async_enabled());
  EXPECT_FALSE(mixer_->HasCacheThreadForTesting());
  EXPECT_EQ(1u, track->read_threads().count(base::PlatformThread::CurrentId()));
}

TEST_F(RemoteAudioMixerTest, SteadyRequestsSizeTheQueueByJitter) {
  AddTrack(kExternalPlayout, "music", 1);
  ASSERT_TRUE(MixAsyncUntilServed());
  // 20 ms apart on the mixer's clock: bucket 1 holds every interval.
  for (int i = 0; i < 120; ++i) {
    clock_.AdvanceMs(20);
    Mix(true);
  }
  EXPECT_EQ(2, mixer_->jitter());
  // 2, or 3 while the cache thread reads slower than real time.
  EXPECT_GE(mixer_->max_cache_sets(), 2);
  EXPECT_LE(mixer_->max_cache_sets(), 3);
  EXPECT_LE(mixer_->cache_queue_size(),
            static_cast<size_t>(mixer_->max_cache_sets()) + 1);
}

TEST_F(RemoteAudioMixerTest, FormatChangeEmptiesTheQueueAndSilencesOneChunk) {
  AddTrack(kExternalPlayout, "music", 40);
  ASSERT_TRUE(MixAsyncUntilServed());
  // 16 kHz mono now: the queued 48 kHz sets are dropped.
  std::vector<int16_t> mono(320, 12345);
  EXPECT_FALSE(mixer_->Mix(16000, 1, mono.data(), 640, true));
  EXPECT_EQ(12345, mono[0]);
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    clock_.AdvanceMs(20);
    served = mixer_->Mix(16000, 1, mono.data(), 640, true);
    if (!served)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(40, mono[319]);
}

TEST_F(RemoteAudioMixerTest, RemovingTheLastTrackStopsTheCacheThread) {
  test::LogCapture log;
  auto track = AddTrack(kExternalPlayout, "music", 1);
  ASSERT_TRUE(MixAsyncUntilServed());
  mixer_->RemoveTrack(track);
  EXPECT_FALSE(mixer_->async_enabled());
  EXPECT_FALSE(mixer_->HasCacheThreadForTesting());
  EXPECT_EQ(0u, mixer_->cache_queue_size());
  EXPECT_EQ(1, log.Count("Stop cache data"));
  EXPECT_EQ(1, log.Count("Stop player async task"));

  // A new track and an asynchronous request start it again.
  mixer_->AddTrack(track);
  ASSERT_TRUE(MixAsyncUntilServed());
  EXPECT_TRUE(mixer_->HasCacheThreadForTesting());
  EXPECT_EQ(2, log.Count("Start player async task"));
}

TEST_F(RemoteAudioMixerTest, AsyncRequestGivesUpOnAHeldLock) {
  auto track = AddTrack(kExternalPlayout, "music", 1);
  EXPECT_FALSE(Mix(true));  // the format is known from here on
  // A request stuck in a cache query holds the mixer's lock.
  ScopedGate gate(track.get(), FakeAudioTrack::Gate::kCacheQueries);
  std::vector<int16_t> other(kChunkSamples);
  std::thread stuck([&] {
    mixer_->Mix(kRate, kChannels, other.data(), kChunkBytes, true);
  });
  track->WaitForReadAtGate();
  // Another request waits its 10 ms and plays silence.
  EXPECT_FALSE(Mix(true));
  EXPECT_EQ(12345, out_[0]);
  track->OpenGate();
  stuck.join();
  ASSERT_TRUE(MixAsyncUntilServed());
}

TEST_F(RemoteAudioMixerTest, DisableAsyncKeyForcesSynchronousReads) {
  SetConfigValue(AudioConfigKeys::GetInstance().disable_read_playout_data_async,
                 1, kMemory, std::nullopt);
  auto track = AddTrack(kExternalPlayout, "music", 9);
  ASSERT_TRUE(Mix(true));  // served at once, not silent
  EXPECT_EQ(9, out_[0]);
  EXPECT_FALSE(mixer_->async_enabled());
  EXPECT_FALSE(mixer_->HasCacheThreadForTesting());
  EXPECT_EQ(std::set<base::PlatformThreadId>{base::PlatformThread::CurrentId()},
            track->read_threads());
}

TEST_F(RemoteAudioMixerTest, StopGivesUpOnAStuckCacheThreadAndReusesIt) {
  test::LogCapture log;
  RemoteAudioMixer::Settings settings;
  settings.clock = &clock_;
  settings.stop_timeout = base::TimeDelta::FromMilliseconds(50);
  auto mixer = RemoteAudioMixer::Create(observer_, settings);
  auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "slow");
  mixer->AddTrack(track);
  ScopedGate gate(track.get());
  EXPECT_FALSE(mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, true));
  EXPECT_FALSE(mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, true));
  track->WaitForReadAtGate();

  // The cache thread is stuck in a read: the stop times out and keeps it.
  mixer->RemoveTrack(track);
  EXPECT_EQ(1, log.Count("Wait stop cache task timeout"));
  EXPECT_TRUE(mixer->HasCacheThreadForTesting());
  track->OpenGate();

  // The stuck read may finish and queue its set before this request, which
  // then plays it; either way the old thread serves again.
  mixer->AddTrack(track);
  mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, true);
  EXPECT_EQ(1, log.Count("Previous task is living, reuse it"));
  mixer->RemoveTrack(track);
}

TEST_F(RemoteAudioMixerTest, StopThatGaveUpSignalsNothingOfAFreedMixer) {
  test::LogCapture log;
  RemoteAudioMixer::Settings settings;
  settings.clock = &clock_;
  settings.stop_timeout = base::TimeDelta::FromMilliseconds(1);
  auto mixer = RemoteAudioMixer::Create(observer_, settings);
  auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "slow");
  mixer->AddTrack(track);
  ScopedGate gate(track.get());
  EXPECT_FALSE(mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, true));
  EXPECT_FALSE(mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, true));
  track->WaitForReadAtGate();
  // The stop task queues behind the held read; the wait for it gives up.
  mixer->RemoveTrack(track);
  ASSERT_EQ(1, log.Count("Wait stop cache task timeout"));

  // The read holds the last reference: the mixer ends on the cache thread
  // when the read returns, and the stop task runs after that.
  std::weak_ptr<RemoteAudioMixer> weak = mixer;
  mixer.reset();
  EXPECT_FALSE(weak.expired());
  track->OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return log.Count("Stop cache data") == 1; }));
}

// The playout thread's Mix while the cache thread is held in a read, and
// what else holds the mixer meanwhile.
struct PlayoutWaitCase {
  const char* name;
  // Removing the last track on a control thread, whose stop then waits
  // for the held cache thread.
  bool control_stop_waiting;
  bool async_read;
};

void PrintTo(const PlayoutWaitCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteAudioMixerPlayoutWaitTest
    : public RemoteAudioMixerTest,
      public ::testing::WithParamInterface<PlayoutWaitCase> {};

TEST_P(RemoteAudioMixerPlayoutWaitTest, PlayoutThreadNeverWaitsForTheCacheThread) {
  const PlayoutWaitCase& c = GetParam();
  test::LogCapture log;
  RemoteAudioMixer::Settings settings;
  settings.clock = &clock_;
  // Far longer than the bounded waits below: a playout thread that waits
  // for the stop is seen still inside Mix.
  settings.stop_timeout = base::TimeDelta::FromSeconds(60);
  auto mixer = RemoteAudioMixer::Create(observer_, settings);
  auto held = std::make_shared<FakeAudioTrack>(kExternalPlayout, "held");
  mixer->AddTrack(held);
  // The cache thread's read is held; the playout thread's own reads pass.
  ScopedGate gate(held.get(), FakeAudioTrack::Gate::kOneRead);
  EXPECT_FALSE(mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, true));
  EXPECT_FALSE(mixer->Mix(kRate, kChannels, out_.data(), kChunkBytes, true));
  held->WaitForReadAtGate();

  std::thread control;
  if (c.control_stop_waiting) {
    control = std::thread([&] { mixer->RemoveTrack(held); });
    // The stop clears the flag, then waits with the task mutex held.
    EXPECT_TRUE(WaitUntil([&] { return !mixer->async_enabled(); }));
  }
  std::atomic<bool> mixed{false};
  int64_t waits = -1;
  std::vector<int16_t> out(kChunkSamples);
  std::thread playout([&] {
    mixer->Mix(kRate, kChannels, out.data(), kChunkBytes, c.async_read);
    waits = BlockingWaitsOnThisThread();
    mixed = true;
  });
  // The held read ends only after this check.
  EXPECT_TRUE(WaitUntil([&] { return mixed.load(); }));
  held->OpenGate();
  playout.join();
  if (control.joinable())
    control.join();
  EXPECT_EQ(0, waits);
  mixer->RemoveTrack(held);
  std::weak_ptr<RemoteAudioMixer> weak = mixer;
  mixer.reset();
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    RemoteAudioMixerPlayoutWaitTest,
    ::testing::Values(
        PlayoutWaitCase{"SwitchToSynchronous", false, false},
        PlayoutWaitCase{"SynchronousWhileAStopWaits", true, false},
        PlayoutWaitCase{"AsynchronousWhileAStopWaits", true, true}),
    [](const ::testing::TestParamInfo<PlayoutWaitCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(RemoteAudioMixerTest, SynchronousSwitchEndsTheCacheLoopAndRestarts) {
  auto track = AddTrack(kExternalPlayout, "music", 7);
  ASSERT_TRUE(MixAsyncUntilServed());
  ASSERT_TRUE(Mix(false));
  EXPECT_FALSE(mixer_->async_enabled());
  EXPECT_FALSE(mixer_->HasCacheThreadForTesting());
  EXPECT_EQ(0u, mixer_->cache_queue_size());
  // Asynchronous again: a new cache thread serves, never two loops at once.
  ASSERT_TRUE(MixAsyncUntilServed());
  EXPECT_EQ(7, out_[0]);
  EXPECT_TRUE(mixer_->HasCacheThreadForTesting());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Mix(false));
    ASSERT_TRUE(MixAsyncUntilServed(5000));
  }
  EXPECT_EQ(7, out_.back());
}

TEST_F(RemoteAudioMixerTest, UnderrunIsNotifiedAtMostOncePerTenSeconds) {
  auto observer = std::make_shared<UnderrunObserver>();
  AddAudioNotificationObserver(kAudioMixerUnderrun, observer,
                               &UnderrunObserver::OnEvent);
  test::LogCapture log;
  auto track = AddTrack(kExternalPlayout, "stuck", 1);
  ScopedGate gate(track.get());
  EXPECT_FALSE(Mix(true));
  track->WaitForReadAtGate();
  // The cache thread delivers nothing while the playout thread asks for
  // 20 ms every 20 ms: every 2 s window underruns.
  // Windows close 2, 4 and 6 s after the first check.
  for (int i = 0; i <= 300; ++i) {
    clock_.AdvanceMs(20);
    EXPECT_FALSE(Mix(true));
  }
  EXPECT_EQ(6, mixer_->underrun_seconds());
  EXPECT_EQ(3, log.Count("Player async read underrun, interval: "));
  FlushMain();
  std::vector<std::string> texts = observer->texts();
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos,
            texts[0].find("underrun duration seconds: 2 "
                          "io_thread_read_data_size_in_ms:"));
  EXPECT_NE(std::string::npos,
            texts[0].find("async_thread_read_data_size_in_ms:0"));

  // Windows at 8, 10 and 12 s fall within 10 s of the first notification;
  // the one at 14 s is notified.
  for (int i = 0; i < 300; ++i) {
    clock_.AdvanceMs(20);
    Mix(true);
  }
  FlushMain();
  EXPECT_EQ(1u, observer->texts().size());
  for (int i = 0; i < 100; ++i) {
    clock_.AdvanceMs(20);
    Mix(true);
  }
  FlushMain();
  EXPECT_EQ(2u, observer->texts().size());
  track->OpenGate();
  mixer_->RemoveTrack(track);
  NotificationCenter::RemoveObserver(kAudioNotificationDomain,
                                     kAudioMixerUnderrun, "", observer);
}

TEST_F(RemoteAudioMixerTest, ConcurrentTrackChangesDuringAsyncMixing) {
  auto steady = AddTrack(kRemoteAudioJitterBuffer, "steady", 3);
  std::atomic<bool> done{false};
  std::atomic<int> mixes{0};
  std::thread control([&] {
    // Changes start once mixing has: a fast thread could otherwise finish
    // before the first mix.
    while (mixes.load() == 0)
      std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      auto t = std::make_shared<FakeAudioTrack>(
          i % 2 ? kBgmSourcePlayout : kRemoteAudioJitterBuffer,
          "t" + std::to_string(i % 5));
      mixer_->AddTrack(t);
      mixer_->GetTrackCountOfType(kBgmSourcePlayout);
      mixer_->GetAverageReadCostMs();
      mixer_->RemoveTrack(t);
    }
    done = true;
  });
  int served = 0;
  for (int i = 0; !done || i < 50; ++i) {
    clock_.AdvanceMs(20);
    if (Mix(served % 7 != 0))
      ++served;
    ++mixes;
  }
  control.join();
  mixer_->RemoveTrack(steady);
  EXPECT_EQ(0, mixer_->GetTrackCount());
  EXPECT_FALSE(mixer_->HasCacheThreadForTesting());
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace nuvela
