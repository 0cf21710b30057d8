// The audio-processing filter inside the real audio I/O service, over the
// device service on the AudioUnit stand-in: the unit's microphone and
// loudspeaker drive the preprocessor, which calls the filter for every
// capture frame and every echo-reference frame.
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_notifications.h"
#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "audio/engine2/io_service/test/fake_audio_track.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "sdk/extensions/audio_vek_dsp/audio_vek_dsp_filter.h"

namespace nuvela {
namespace {

// Polls (bounded, real time) for work of the device and processing threads.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The capture consumer; a test waits on it for the frames of its steps.
class SignallingTrackWriter : public test::RecordingTrackWriter {
 public:
  using RecordingTrackWriter::RecordingTrackWriter;

  void Clear() override {
    std::lock_guard<std::mutex> hold(mutex_);
    RecordingTrackWriter::Clear();
    count_ = 0;
  }
  int32_t WriteFrame(std::shared_ptr<AudioFrame> frame) override {
    if (!frame)
      return 0;
    std::lock_guard<std::mutex> hold(mutex_);
    const int32_t size = RecordingTrackWriter::WriteFrame(std::move(frame));
    ++count_;
    written_.notify_all();
    return size;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  // Until more than |count| frames came; false after 20 s.
  [[nodiscard]] bool WaitForMoreThan(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return count_ > count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
  size_t count_ = 0;
};

// The loudspeaker's programme: Gaussian noise under a 3 Hz envelope, like
// the syllables of speech, the same sequence on every run.
class NoiseTrack : public AudioTrackReader,
                   public std::enable_shared_from_this<NoiseTrack> {
 public:
  NoiseTrack() : rng_(20261213) {}

  int32_t GetType() const override { return kExternalPlayout; }
  std::string GetId() const override { return "far-end"; }
  int32_t GetCachedDurationMs() override { return 1000; }
  std::shared_ptr<AudioTrackReader> GetReader() override {
    return shared_from_this();
  }
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }
  void SetDataListener(std::weak_ptr<AudioTrackDataListener>) override {}
  void SetVolume(int32_t) override {}
  int32_t GetVolume() override { return 100; }
  void SetMaxCacheMs(int32_t) override {}
  void SetMinCacheMs(int32_t) override {}
  void SetForceLoadingMs(int32_t) override {}
  bool HasReceivedFirstFrame() override { return true; }
  int32_t GetLevel() override { return 0; }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override {
    return ReadFrame({48000, 1}, duration_ms);
  }
  // Reads give silence from now on.
  void Silence() { silent_ = true; }

  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat& format,
                                        int32_t duration_ms) override {
    if (!format.IsValidPcm() || duration_ms <= 0)
      return nullptr;
    const int32_t frames = format.sample_rate / 1000 * duration_ms;
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * format.channels);
    auto frame =
        std::make_shared<AudioFrame>(0, format.sample_rate, format.channels);
    if (silent_) {
      frame->SetData(pcm.data(), pcm.size() * 2);
      return frame;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    std::normal_distribution<double> normal(0.0, 3000.0);
    for (int32_t i = 0; i < frames; ++i, ++position_) {
      const double t = static_cast<double>(position_) / format.sample_rate;
      const double envelope = 0.55 + 0.45 * sin(2 * M_PI * 3.0 * t);
      const double v = std::clamp(envelope * normal(rng_), -32000.0, 32000.0);
      for (int32_t c = 0; c < format.channels; ++c)
        pcm[static_cast<size_t>(i) * format.channels + c] =
            static_cast<int16_t>(lround(v));
    }
    frame->SetData(pcm.data(), pcm.size() * 2);
    return frame;
  }

 private:
  std::atomic<bool> silent_{false};
  std::mutex mutex_;
  std::mt19937 rng_;
  int64_t position_ = 0;
};

// A voiced talker at |rate|: the first eight harmonics of 140 Hz, falling
// 3 dB each, in syllables of 4 Hz; sample |n|.
int16_t Talker(int64_t n, int32_t rate) {
  const double t = static_cast<double>(n) / rate;
  double v = 0;
  double amplitude = 2500;
  for (int h = 1; h <= 8; ++h, amplitude *= 0.708)
    v += amplitude * sin(2 * M_PI * 140.0 * h * t);
  const double syllable = 0.5 - 0.5 * cos(2 * M_PI * 4.0 * t);
  return static_cast<int16_t>(lround(v * syllable));
}

// Channel 0 of every frame, one after another.
std::vector<int16_t> FirstChannel(
    const std::vector<std::shared_ptr<AudioFrame>>& frames) {
  std::vector<int16_t> out;
  for (const std::shared_ptr<AudioFrame>& f : frames) {
    const int32_t channels = f->channels();
    const size_t n = f->size() / 2 / static_cast<size_t>(channels);
    for (size_t i = 0; i < n; ++i)
      out.push_back(f->data()[i * channels]);
  }
  return out;
}

double Energy(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i)
    e += static_cast<double>(x[i]) * x[i];
  return e / static_cast<double>(std::max<size_t>(n, 1));
}

const AudioConfigKeys& K() {
  return AudioConfigKeys::GetInstance();
}

void ClearKeys() {
  for (const std::string* key : K().All())
    ResetConfig(*key, kMemory);
}

class VekDspFilterDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearKeys();
    // Media mode: the unit plays stereo without the platform's voice
    // processing, so the echo is the filter's to remove.
    SetConfigValue(K().force_system_volume_type, int64_t{2}, kMemory,
                   std::nullopt);
    ServiceRegistry::GetInstance()->ResetForTesting();
  }

  void TearDown() override {
    if (io_ && capture_)
      io_->RemoveOutputTrack(capture_);
    if (io_ && filter_) {
      io_->RemoveRecordFilter(1, filter_);
      io_->RemovePlayoutEffectFilter(AudioIOService::kPlayoutFilterPosition,
                                     filter_);
    }
    filter_.reset();
    if (io_ && far_)
      io_->RemoveInputTrack(far_);
    capture_.reset();
    far_.reset();
    if (devices_)
      EXPECT_TRUE(devices_->Shutdown());
    // The processing thread lets go of the service's filters and tracks.
    std::weak_ptr<AudioIOService> io = io_;
    io_.reset();
    devices_.reset();
    ServiceRegistry::GetInstance()->ResetForTesting();
    EXPECT_TRUE(WaitUntil([&] { return io.expired(); }));
    ClearKeys();
  }

  // The devices, the registry's I/O service over them, the loudspeaker's
  // track and a capture consumer, both units running.
  void StartDevices(test::UnitDevices::Options options) {
    devices_ = std::make_unique<test::UnitDevices>(std::move(options));
    io_ = GetAudioIOService();
    ASSERT_TRUE(io_);
  }
  void AttachTracks() {
    far_ = std::make_shared<NoiseTrack>();
    capture_ = std::make_shared<SignallingTrackWriter>("asr");
    io_->AddInputTrack(far_);
    io_->AddOutputTrack(capture_);
    ASSERT_TRUE(devices_->WaitUntilPlaying());
    ASSERT_TRUE(devices_->WaitUntilRecording());
  }

  size_t CapturedFrames() { return capture_->count(); }

  // 20 ms of both units, then until the consumer has the capture frame
  // of that time: the processing thread never falls behind the units, and
  // the stepped units are never restarted in between (UnitDevices).
  [[nodiscard]] bool Step() {
    const size_t before = CapturedFrames();
    devices_->AdvanceMs(20);
    return capture_->WaitForMoreThan(before);
  }

  std::unique_ptr<test::UnitDevices> devices_;
  std::shared_ptr<AudioIOService> io_;
  std::shared_ptr<NoiseTrack> far_;
  std::shared_ptr<SignallingTrackWriter> capture_;
  std::shared_ptr<AudioVekDspFilter> filter_;
};

// The microphone hears the loudspeaker 40 ms late at half its level: 4 s
// of echo alone, then 2 s in which the loudspeaker is silent and a local
// talker speaks. With the filter in the service (production wrapper and
// library, default keys) the echo that reaches the consumer at the end of
// the echo-only stretch is far below the echo itself, measured against what
// the unit really played, while the talker passes at about their level.
// Without the filter both reach the consumer unchanged, which shows that
// the measurements see them at all.
TEST_F(VekDspFilterDeviceTest, LoudspeakerEchoIsRemovedAndTheTalkerKept) {
  struct Case {
    const char* name;
    bool filter;
    // The route the device layer reports: on the loudspeaker during
    // playback the filter processes each capture frame during playout.
    int32_t route;
    double echo_min_db;
    double echo_max_db;
    double talker_min_db;
    double talker_max_db;
  };
  const Case kCases[] = {
      {"without the filter", false, kAudioRouteUnknown, -1.0, 1.0, -0.5, 0.5},
      {"with the filter", true, kAudioRouteUnknown, -300.0, -25.0, -6.0, 6.0},
      {"with the filter on the loudspeaker", true, kAudioRouteSpeakerPhone,
       -300.0, -25.0, -6.0, 6.0},
  };
  constexpr double kEchoGain = 0.5;
  constexpr int kEchoSteps = 200;    // 4 s
  constexpr int kTalkerSteps = 100;  // 2 s
  constexpr size_t kMeasured = 75;   // the last 1.5 s of each
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServiceRegistry::GetInstance()->ResetForTesting();
    SetConfigValue(K().force_system_volume_type, int64_t{2}, kMemory,
                   std::nullopt);
    auto talking = std::make_shared<std::atomic<bool>>(false);
    test::UnitDevices::Options options;
    options.capture = [talking](int16_t* samples, int32_t frames,
                                int32_t channels, int32_t rate,
                                int64_t position) {
      for (int32_t i = 0; i < frames; ++i) {
        const int16_t v = talking->load() ? Talker(position + i, rate) : 0;
        for (int32_t ch = 0; ch < channels; ++ch)
          samples[static_cast<size_t>(i) * channels + ch] = v;
      }
    };
    options.echo_gain = kEchoGain;
    options.echo_delay_ms = 40;
    StartDevices(std::move(options));
    if (c.filter) {
      AudioVekDspFilter::Settings settings;
      settings.is_low_performance_device = [] { return false; };
      settings.runner = std::make_shared<test::ManualDispatchQueue>();
      filter_ = AudioVekDspFilter::Create(settings);
      filter_->Initialize();
    }
    auto lines = std::make_unique<test::LogCapture>();
    if (c.route != kAudioRouteUnknown) {
      PostAudioNotification(kAudioRouteChanged,
                            AudioRouteChangedArgs{kAudioRouteUnknown, c.route});
    }
    AttachTracks();
    devices_->TakePlayedMono();
    std::vector<int16_t> played;
    for (int i = 0; i < kEchoSteps; ++i) {
      ASSERT_TRUE(Step()) << "step " << i;
      const std::vector<int16_t> more = devices_->TakePlayedMono();
      played.insert(played.end(), more.begin(), more.end());
    }
    const size_t echo_end = CapturedFrames();
    // Between steps the unit's thread waits: the switch falls between two
    // of its cycles.
    far_->Silence();
    talking->store(true);
    for (int i = 0; i < kTalkerSteps; ++i)
      ASSERT_TRUE(Step()) << "step " << i;

    const std::vector<std::shared_ptr<AudioFrame>> frames = capture_->frames();
    ASSERT_GE(echo_end, kMeasured);
    ASSERT_GE(frames.size(), echo_end + kTalkerSteps);
    ASSERT_EQ(48000, frames.back()->sample_rate());
    auto window = [&](size_t end) {
      return FirstChannel(
          {frames.begin() + static_cast<std::ptrdiff_t>(end - kMeasured),
           frames.begin() + static_cast<std::ptrdiff_t>(end)});
    };

    const std::vector<int16_t> residual = window(echo_end);
    ASSERT_GE(played.size(), residual.size());
    const double echo = kEchoGain * kEchoGain *
                        Energy(played.data() + played.size() - residual.size(),
                               residual.size());
    ASSERT_GT(echo, 1e5);
    const double echo_db =
        10 * log10((Energy(residual.data(), residual.size()) + 1e-3) / echo);

    const std::vector<int16_t> talker_out = window(frames.size());
    std::vector<int16_t> talker(talker_out.size());
    for (size_t i = 0; i < talker.size(); ++i)
      talker[i] = Talker(static_cast<int64_t>(i), 48000);
    const double talker_db =
        10 * log10((Energy(talker_out.data(), talker_out.size()) + 1e-3) /
                   Energy(talker.data(), talker.size()));
    printf("%s: echo %.1f dB, talker %.1f dB\n", c.name, echo_db, talker_db);
    if (c.filter) {
      const std::string route =
          c.route == kAudioRouteSpeakerPhone ? "kSpeakerPhone" : "kUnknown";
      const std::vector<std::string> all = lines->lines();
      EXPECT_TRUE(std::any_of(
          all.begin(), all.end(),
          [&](const std::string& l) {
            return l.find("[vek-dsp]AudioDeviceStatus: is_playing = 1") !=
                       std::string::npos &&
                   l.find("play_route = " + route + ",") != std::string::npos;
          }))
          << "the filter saw the playing loudspeaker route " << route;
    }
    lines.reset();
    EXPECT_GE(echo_db, c.echo_min_db);
    EXPECT_LE(echo_db, c.echo_max_db);
    EXPECT_GE(talker_db, c.talker_min_db);
    EXPECT_LE(talker_db, c.talker_max_db);
    TearDown();
  }
}

// What the service's calls gave the wrappers of one filter.
struct WrapperLog {
  std::mutex mutex;
  int64_t processed = 0;     // Process calls
  std::vector<int16_t> far;  // channel 0 of every echo reference pushed
};

// Differs from the production wrapper: Process adds 1000 to every sample
// (so a frame processed twice shows), PushFarend keeps the reference, and
// the estimates are constant.
class LoggingVekWrapper : public VekWrapper {
 public:
  LoggingVekWrapper(std::shared_ptr<WrapperLog> log,
                    bool use_32k,
                    int32_t filter_type,
                    bool low_power,
                    NetFactory factory)
      : VekWrapper(use_32k, filter_type, low_power, factory, nullptr),
        log_(std::move(log)) {}

  void Process(int16_t* samples,
               int32_t,
               int32_t channels,
               int32_t samples_per_channel,
               bool) override {
    for (int32_t i = 0; i < channels * samples_per_channel; ++i)
      samples[i] = static_cast<int16_t>(samples[i] + 1000);
    std::lock_guard<std::mutex> hold(log_->mutex);
    ++log_->processed;
  }
  void PushFarend(const int16_t* samples,
                  int32_t,
                  int32_t channels,
                  int32_t samples_per_channel) override {
    std::lock_guard<std::mutex> hold(log_->mutex);
    for (int32_t i = 0; i < samples_per_channel; ++i)
      log_->far.push_back(samples[static_cast<size_t>(i) * channels]);
  }
  float GetEstimatedDelay() override { return 0; }
  VekStatusSnapshot GetStatusSnapshot() override { return {}; }
  float GetMusicDetectResult() override { return -1; }

 private:
  const std::shared_ptr<WrapperLog> log_;
};

// The microphone's signal: a ramp from -8000 to 7999 over 16000 samples,
// so that a sample tells its position.
void Ramp(int16_t* samples,
          int32_t frames,
          int32_t channels,
          int32_t,
          int64_t position) {
  for (int32_t i = 0; i < frames; ++i) {
    const int16_t v = static_cast<int16_t>((position + i) % 16000 - 8000);
    for (int32_t c = 0; c < channels; ++c)
      samples[static_cast<size_t>(i) * channels + c] = v;
  }
}

// Where |samples| continue the ramp plus |added| without a gap, or the
// index of the first that does not (SIZE_MAX when all do).
size_t FirstOffRamp(const std::vector<int16_t>& samples,
                    size_t from,
                    int added) {
  if (from >= samples.size())
    return SIZE_MAX;
  const int64_t start = samples[from] - added + 8000;
  for (size_t k = from; k < samples.size(); ++k) {
    const int expected =
        static_cast<int>((start + static_cast<int64_t>(k - from)) % 16000) -
        8000 + added;
    if (samples[k] != expected)
      return k;
  }
  return SIZE_MAX;
}

// The filter takes the registry's service (not a test's), registers once
// however often it is initialised, is called once for every capture frame
// and every echo-reference chunk, and once removed is never called again
// and is let go.
TEST_F(VekDspFilterDeviceTest,
       RegistersOnceWithTheRealServiceAndLeavesCleanly) {
  // Every capture frame processed in place, in its own call.
  SetConfigValue(K().dsp_feed_patch_strategy, int64_t{2}, kMemory,
                 std::nullopt);
  test::UnitDevices::Options options;
  options.capture = &Ramp;
  StartDevices(std::move(options));

  auto log = std::make_shared<WrapperLog>();
  AudioVekDspFilter::Settings settings;
  settings.create_wrapper = [log](bool use_32k, int32_t type, bool low_power,
                                  NetFactory factory) -> VekWrapper* {
    return new LoggingVekWrapper(log, use_32k, type, low_power, factory);
  };
  settings.is_low_performance_device = [] { return false; };
  settings.runner = std::make_shared<test::ManualDispatchQueue>();
  filter_ = AudioVekDspFilter::Create(settings);
  {
    test::LogCapture lines;
    filter_->Initialize();
    filter_->Initialize();
    EXPECT_EQ(1, lines.Count("[vek-dsp]initialize vek-dsp filter"));
  }
  EXPECT_TRUE(filter_->initialized());

  AttachTracks();
  devices_->TakePlayedMono();
  std::vector<int16_t> played;
  constexpr int kSteps = 50;
  for (int i = 0; i < kSteps; ++i) {
    ASSERT_TRUE(Step()) << "step " << i;
    const std::vector<int16_t> more = devices_->TakePlayedMono();
    played.insert(played.end(), more.begin(), more.end());
  }

  // Capture: the microphone's ramp, each sample raised once.
  const std::vector<int16_t> captured = FirstChannel(capture_->frames());
  ASSERT_GE(captured.size(), static_cast<size_t>(kSteps) * 960);
  EXPECT_EQ(SIZE_MAX, FirstOffRamp(captured, 0, 1000));

  // Playout: the references are what the loudspeaker played, each once and
  // in order.
  std::vector<int16_t> far;
  int64_t processed = 0;
  {
    std::lock_guard<std::mutex> hold(log->mutex);
    far = log->far;
    processed = log->processed;
  }
  EXPECT_GE(processed, kSteps);
  ASSERT_GE(far.size(), static_cast<size_t>(kSteps / 2) * 960);
  ASSERT_GE(played.size(), far.size());
  auto at = std::search(played.begin(), played.end(), far.begin(), far.end());
  EXPECT_NE(played.end(), at) << "the references are not the played audio";

  // Removal is posted to the processing thread, like every capture frame:
  // the frame of the next step comes after it.
  io_->RemoveRecordFilter(1, filter_);
  io_->RemovePlayoutEffectFilter(AudioIOService::kPlayoutFilterPosition,
                                 filter_);
  ASSERT_TRUE(Step());
  const size_t kept = CapturedFrames();
  {
    std::lock_guard<std::mutex> hold(log->mutex);
    processed = log->processed;
    far = log->far;
  }
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(Step()) << "step " << i;
  {
    std::lock_guard<std::mutex> hold(log->mutex);
    EXPECT_EQ(processed, log->processed);
    EXPECT_EQ(far.size(), log->far.size());
  }
  const std::vector<std::shared_ptr<AudioFrame>> frames = capture_->frames();
  const std::vector<int16_t> after = FirstChannel(
      {frames.begin() + static_cast<std::ptrdiff_t>(kept), frames.end()});
  ASSERT_GE(after.size(), 10u * 960);
  EXPECT_EQ(SIZE_MAX, FirstOffRamp(after, 0, 0)) << "untouched once removed";

  std::weak_ptr<AudioVekDspFilter> weak = filter_;
  filter_.reset();
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

// On a busy machine a step takes longer than the 20 ms it moves, and the
// device layer's watchdog judges the units by the wall clock: after three
// 2 s windows of too little audio (here none at all) it would restart the
// unit, and a step falling into the restart would run no cycle, its capture
// frame never coming. The stepped units are never restarted: once the
// watchdog judged window after window, each step still gives its frame and
// the microphone's signal continues without a gap.
TEST_F(VekDspFilterDeviceTest, StepsStillGiveTheirFramesAfterTheWatchdogJudged) {
  test::UnitDevices::Options options;
  options.capture = &Ramp;
  StartDevices(std::move(options));
  AttachTracks();
  ASSERT_TRUE(Step());
  {
    // The watchdog skips its first window and would restart after the
    // third abnormal one; it judges the fourth on the device runner, after
    // that restart would have run there. Nothing signals a judgement but
    // its log line.
    test::LogCapture lines;
    ASSERT_TRUE(WaitUntil([&] {
      return lines.Count("restart audiounit") > 0 ||
             lines.Count("no audio data") >= 4;
    }));
    EXPECT_EQ(0, lines.Count("restart audiounit"));
  }
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(Step()) << "step " << i;
  const std::vector<int16_t> captured = FirstChannel(capture_->frames());
  ASSERT_GE(captured.size(), 11u * 960);
  EXPECT_EQ(SIZE_MAX, FirstOffRamp(captured, 0, 0));
}

}  // namespace
}  // namespace nuvela
