#include "sdk/extensions/audio_vek_dsp/audio_vek_dsp_filter.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_notifications.h"
#include "audio/common/audio_state.h"
#include "audio/common/test/fake_audio_clock.h"
#include "base/files/file_path.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

// What the scripted wrappers were asked and what they answer.
struct WrapperScript {
  // Guards the call log, which the capture and playout threads both append to in the last test.
  // The answers below are plain fields, so set them only while no other thread drives the filter.
  std::mutex mutex;
  std::vector<std::string> calls;  // "Create 1 0 1", "SetAecLevel 100", ...
  float delay = 0;
  float music = -1;
  float voice = 0.25f;
  // Process adds this to every sample.
  int16_t add = 1000;
  VekProcessorObserver* observer = nullptr;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  // Empties the log as it reads it, so a later Count or Take sees only the calls made after this
  // one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  // Matches by prefix: "Process" counts calls of every format, while "SetAecLevel 120" counts one
  // value. A number at the end is a prefix too, so "SetModelInfo 9" would also count an id such as
  // 90.
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
          return c.compare(0, prefix.size(), prefix) == 0;
        }));
  }
};

// Differs from the real wrapper: records calls and answers the script's
// delay, music and voice values; Process adds a constant to the audio.
class ScriptedVekWrapper : public VekWrapper {
 public:
  ScriptedVekWrapper(std::shared_ptr<WrapperScript> script, bool use_32k,
                     int32_t filter_type, bool low_power, NetFactory factory)
      : VekWrapper(use_32k, filter_type, low_power, factory, nullptr),
        script_(std::move(script)) {}

  // Logs the format and changes the samples in place, so a frame of 100 comes back as 1100 and one
  // processed twice would show 2100.
  void Process(int16_t* samples, int32_t rate, int32_t channels,
               int32_t samples_per_channel, bool flag) override {
    script_->Add("Process " + std::to_string(rate) + " " +
                 std::to_string(channels) + " " +
                 std::to_string(samples_per_channel));
    for (int32_t i = 0; i < channels * samples_per_channel; ++i)
      samples[i] = static_cast<int16_t>(samples[i] + script_->add);
    (void)flag;
  }
  // Logs the format alone; the reference samples are not kept, so these tests can check that a
  // reference was fed but not what it held.
  void PushFarend(const int16_t*, int32_t rate, int32_t channels,
                  int32_t samples_per_channel) override {
    script_->Add("PushFarend " + std::to_string(rate) + " " +
                 std::to_string(channels) + " " +
                 std::to_string(samples_per_channel));
  }
  void ResetAecAnsState(int32_t flag) override {
    script_->Add("ResetAecAnsState " + std::to_string(flag));
  }
  void SetAecLevel(int32_t v) override { Add("SetAecLevel", v); }
  void SetAnsLevel(int32_t v) override { Add("SetAnsLevel", v); }
  void SetAgcLevel(int32_t v) override { Add("SetAgcLevel", v); }
  void SetAgcMode(int32_t v) override { Add("SetAgcMode", v); }
  void SetMusicDetectMode(int32_t v) override { Add("SetMusicDetectMode", v); }
  void SetKwsMode(int32_t v) override { Add("SetKwsMode", v); }
  void SetAecSoundcardMode(int32_t v) override {
    Add("SetAecSoundcardMode", v);
  }
  void SetAdaptiveAnsMode(int32_t v) override { Add("SetAdaptiveAnsMode", v); }
  void SetAecBeginningMute(bool v) override { Add("SetAecBeginningMute", v); }
  void SetAinsWeakSuppress(bool v) override { Add("SetAinsWeakSuppress", v); }
  // The threshold itself is left out of the entry.
  void SetFarFieldThreshold(float) override { script_->Add("SetFarField"); }
  void SetAiecFilterCreator(int32_t id, AiecFilterCreator) override {
    Add("SetAiecFilterCreator", id);
  }
  void SetAinsDccrnCreator(AinsFilterDccrnCreator) override {
    script_->Add("SetAinsDccrnCreator");
  }
  void SetAinsPercepnetCreator(AinsFilterCreator) override {
    script_->Add("SetAinsPercepnetCreator");
  }
  void SetAinsDf2AsrFriendlyCreator(AinsFilterCreator) override {
    script_->Add("SetAinsDf2AsrFriendlyCreator");
  }
  void SetAinsDf2MeetingCreator(AinsFilterCreator) override {
    script_->Add("SetAinsDf2MeetingCreator");
  }
  void SetModelInfo(int32_t id, const char*, const char*) override {
    Add("SetModelInfo", id);
  }
  float GetEstimatedDelay() override { return script_->delay; }
  // Every field but the voice probability is zero. The default 0.25 has an exact float value,
  // which the first test expects to find on the processed frame.
  VekStatusSnapshot GetStatusSnapshot() override {
    VekStatusSnapshot s = {};
    s.voice_probability = script_->voice;
    return s;
  }
  float GetMusicDetectResult() override { return script_->music; }
  void SetObserver(VekProcessorObserver* observer) override {
    script_->observer = observer;
    script_->Add("SetObserver");
  }

 private:
  // Builds entries such as "SetAecLevel 100". Switches come through the same path, so true is
  // logged as 1. The tests compare these strings literally, so an entry's wording must change
  // together with them.
  void Add(const char* name, int32_t v) {
    script_->Add(std::string(name) + " " + std::to_string(v));
  }
  // Shared ownership keeps the log and the answers valid for the test after the filter has dropped
  // this wrapper.
  std::shared_ptr<WrapperScript> script_;
};

const AudioConfigKeys& K() {
  return AudioConfigKeys::GetInstance();
}

// Capturing is on in every status made here; the tests vary just the playing flag and the route.
AudioDeviceStatus Status(bool playing, int32_t route) {
  AudioDeviceStatus s;
  s.is_capturing = true;
  s.is_playing = playing;
  s.play_route = route;
  return s;
}

// 20 ms of |channels| channels at |rate|, every sample |value|.
std::unique_ptr<AudioFrame> Frame(int16_t value, int32_t rate = 16000,
                                  int32_t channels = 1) {
  auto frame = std::make_unique<AudioFrame>();
  // A fiftieth of a second per channel: 16000 Hz stereo gives 16000 / 50 * 2 = 640 samples.
  std::vector<int16_t> pcm(static_cast<size_t>(rate / 50 * channels), value);
  // The size is in bytes, two for each sample.
  frame->SetData(pcm.data(), pcm.size() * 2);
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
  return frame;
}

// False for a frame without a data pointer, which is why the test with an empty frame checks the
// size before it calls this.
bool AllSamples(const AudioFrame& frame, int16_t value) {
  const int16_t* pcm = frame.data();
  const size_t n = frame.size() / 2;
  return pcm && std::all_of(pcm, pcm + n, [&](int16_t s) { return s == value; });
}

class AudioVekDspFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    ClearKeys();
    // The capture state is process-wide. A delay published by an earlier test would otherwise
    // stand where the delay test expects the fallback -1.
    GetAudioCaptureState()->echo_delay.Reset();
    MakeFilter();
  }
  void TearDown() override {
    filter_.reset();
    ClearKeys();
  }

  // The lambdas that capture this read the fixture's members at each call, so a test can still
  // change the CPU load or the device class after the filter exists. In return the filter must not
  // outlive the fixture, and TearDown releases it first.
  void MakeFilter() {
    AudioVekDspFilter::Settings settings;
    std::shared_ptr<WrapperScript> script = script_;
    settings.create_wrapper = [script](bool use_32k, int32_t type,
                                       bool low_power,
                                       NetFactory factory) -> VekWrapper* {
      // Logged before the wrapper is constructed, so the entry stands ahead of all calls on that
      // wrapper. "Create 1 0 1" reads as 32 kHz on, filter type 0, low power on.
      script->Add("Create " + std::to_string(use_32k) + " " +
                  std::to_string(type) + " " + std::to_string(low_power));
      return new ScriptedVekWrapper(script, use_32k, type, low_power, factory);
    };
    // Records the request without answering it. A test plays the file provider by calling the kept
    // observer itself, so a model stays missing for as long as the test needs.
    settings.path_manager.request = [this](int32_t id,
                                           std::weak_ptr<ModelFileObserver> o) {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_.push_back(id);
      model_observer_ = o;
    };
    // Separate from the filter's own queue, so a test can run the model requests without running
    // the filter's posted work, and the other way round.
    settings.path_manager.runner = paths_runner_;
    settings.is_low_performance_device = [this] { return low_performance_; };
    settings.system_cpu_usage = [this] { return cpu_.load(); };
    settings.clock = &clock_;
    settings.runner = runner_;
    // With no I/O service there are no device threads: frames reach the filter only through the
    // calls a test makes.
    settings.io_service = [] { return nullptr; };
    filter_ = AudioVekDspFilter::Create(settings);
  }

  // Resets the memory layer, the same one that Set writes to, so nothing a test sets through it
  // remains.
  static void ClearKeys() {
    for (const std::string* key : K().All())
      ResetConfig(*key, kMemory);
  }
  static void Set(const std::string& key, int64_t value) {
    SetConfigValue(key, value, kMemory, std::nullopt);
  }

  std::vector<int32_t> Requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

  // One capture step as the preprocessor runs it.
  void Capture(AudioFrame* frame, const AudioDeviceStatus& status) {
    // The status goes first because this call brings the configuration up to date and creates the
    // wrapper that Process then uses.
    filter_->UpdateDeviceStatus(status);
    filter_->Process(frame);
  }

  std::shared_ptr<WrapperScript> script_ = std::make_shared<WrapperScript>();
  test::FakeAudioClock clock_;
  std::shared_ptr<test::ManualDispatchQueue> runner_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<test::ManualDispatchQueue> paths_runner_ =
      std::make_shared<test::ManualDispatchQueue>();
  bool low_performance_ = false;
  std::atomic<float> cpu_{0.0f};
  std::mutex mutex_;
  std::vector<int32_t> requested_;
  std::weak_ptr<ModelFileObserver> model_observer_;
  // Declared last, so it is also destroyed first, before the members its callbacks read.
  std::shared_ptr<AudioVekDspFilter> filter_;
};

TEST_F(AudioVekDspFilterTest, DefaultKeysCreateTheWrapperAndProcessStereoAsMono) {
  test::LogCapture log;
  filter_->Initialize();
  filter_->Initialize();
  EXPECT_EQ(log.Count("[vek-dsp]initialize vek-dsp filter"), 1);

  // Both channels hold 100, so the mono result is 100 whichever way the channels are combined, and
  // 1100 after the wrapper.
  std::unique_ptr<AudioFrame> frame = Frame(100, 16000, 2);
  frame->set_timestamp(777);
  Capture(frame.get(), Status(false, kAudioRouteSpeakerPhone));
  const std::vector<std::string> calls = script_->Take();
  ASSERT_FALSE(calls.empty());
  // Created for the first configuration (32 kHz, linear filter 0, so the
  // low-power delay estimation), then again for the first frame's format.
  EXPECT_EQ(calls.front(), "Create 1 0 1");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Create 1 0 1"), 2);
  // A new wrapper knows none of the settings, so each of the two must be given every level once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetAecLevel 100"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetAnsLevel 80"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetAgcLevel 100"), 2);
  // The 640 interleaved samples reach the wrapper as 320 mono ones.
  EXPECT_EQ(calls.back(), "Process 16000 1 320");
  EXPECT_EQ(log.Count("record format changed from [0, 0] to [16000, 2]."), 1);
  EXPECT_EQ(frame->channels(), 1);
  EXPECT_TRUE(AllSamples(*frame, 1100));
  EXPECT_EQ(frame->timestamp(), 777u);
  EXPECT_FLOAT_EQ(frame->voice_probability(), 0.25f);

  // An unchanged configuration makes no wrapper call.
  filter_->UpdateDeviceStatus(Status(false, kAudioRouteSpeakerPhone));
  EXPECT_TRUE(script_->Take().empty());
}

TEST_F(AudioVekDspFilterTest, OddFramesPassUnchanged) {
  Capture(Frame(5).get(), Status(false, kAudioRouteSpeakerPhone));
  // Drops the calls of the ordinary first frame, which was there to have the wrapper made; from
  // here no Process entry may appear.
  script_->Take();
  struct Case {
    const char* name;
    std::unique_ptr<AudioFrame> frame;
    int16_t value;
  };
  // Built by hand because Frame always fills in samples.
  std::unique_ptr<AudioFrame> empty = std::make_unique<AudioFrame>();
  empty->set_sample_rate(16000);
  empty->set_channels(1);
  Case cases[] = {{"three channels", Frame(7, 16000, 3), 7},
                  {"no samples", std::move(empty), 0}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture(c.frame.get(), Status(false, kAudioRouteSpeakerPhone));
    EXPECT_EQ(script_->Count("Process"), 0);
    if (c.frame->size() > 0)
      EXPECT_TRUE(AllSamples(*c.frame, c.value));
  }
}

TEST_F(AudioVekDspFilterTest, LoudspeakerPlaybackProcessesDuringPlayout) {
  const AudioDeviceStatus playing = Status(true, kAudioRouteSpeakerPhone);
  std::unique_ptr<AudioFrame> first = Frame(100);
  first->set_timestamp(1);
  Capture(first.get(), playing);
  // On this path a capture call hands its audio over and takes back what an earlier playout call
  // has processed. With no playout yet there is nothing to take, so the frame leaves as silence.
  EXPECT_TRUE(AllSamples(*first, 0));  // nothing processed yet
  script_->Take();

  std::unique_ptr<AudioFrame> playout = Frame(9);
  filter_->OnPlayoutFrame(playout.get());
  std::vector<std::string> calls = script_->Take();
  // The order matters: the reference is pushed before the waiting capture audio is processed.
  EXPECT_EQ(calls, (std::vector<std::string>{"PushFarend 16000 1 320",
                                             "Process 16000 1 320"}));
  // The playout frame is only read as the reference; what the loudspeaker gets stays as it was.
  EXPECT_TRUE(AllSamples(*playout, 9));

  std::unique_ptr<AudioFrame> second = Frame(200);
  second->set_timestamp(2);
  second->set_capture_timestamp(22);
  Capture(second.get(), playing);
  // The first frame's audio, processed, with the second frame's timing.
  EXPECT_TRUE(AllSamples(*second, 1100));
  EXPECT_EQ(second->timestamp(), 2u);
  EXPECT_EQ(second->capture_timestamp(), 22u);
  // The capture call did no processing itself. The second frame's own samples of 200 are now the
  // ones waiting for the next playout.
  EXPECT_EQ(script_->Count("Process"), 0);
}

TEST_F(AudioVekDspFilterTest, PlayoutBurstDropsTheThirdLaggingFrame) {
  const AudioDeviceStatus wired = Status(true, kAudioRouteWiredHeadset);
  test::LogCapture log;
  Capture(Frame(1).get(), wired);
  EXPECT_EQ(log.Count("playing status from: 0 to 1"), 1);
  EXPECT_EQ(log.Count("Reset aec status, reset delay: 0"), 1);
  script_->Take();
  // No capture runs in this loop, so the playout count climbs alone: calls 1 to 3 are still within
  // the tolerated lead.
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    filter_->OnPlayoutFrame(Frame(3).get());
    // Calls 4 and 5 lag but are fed; the sixth is the third lagging one.
    EXPECT_EQ(script_->Count("PushFarend"), i < 6 ? 1 : 0);
    // Emptied every round, so the count above is that of a single call.
    script_->Take();
  }
  // The dropped frame is counted as well, hence 6 and not 5.
  EXPECT_EQ(log.Count("playout count:6 too much than capture: 0 , drop one "
                      "playout frame."),
            1);
}

TEST_F(AudioVekDspFilterTest, StatusChangesResetTheEchoCanceller) {
  test::LogCapture log;
  Capture(Frame(1).get(), Status(true, kAudioRouteWiredHeadset));
  // One capture for each playout keeps the two counts level, so no reference is dropped, and
  // leaves them above zero for the route change to clear.
  for (int i = 0; i < 3; ++i) {
    filter_->OnPlayoutFrame(Frame(3).get());
    Capture(Frame(1).get(), Status(true, kAudioRouteWiredHeadset));
  }
  script_->Take();
  filter_->UpdateDeviceStatus(Status(true, kAudioRouteSpeakerPhone));
  EXPECT_EQ(log.Count("audio route changed from: kWiredHeadset to "
                      "kSpeakerPhone"),
            1);
  EXPECT_EQ(script_->Count("ResetAecAnsState 1"), 1);
  // The counters restart: a capture now counts 1 with no playout.
  Capture(Frame(1).get(), Status(true, kAudioRouteSpeakerPhone));
  // A changed configuration makes the next update log the counters. Without the restart at the
  // route change, the playout count would still include the three earlier frames instead of being
  // 0.
  Set(K().force_set_agc_level, 0);
  filter_->UpdateDeviceStatus(Status(true, kAudioRouteSpeakerPhone));
  EXPECT_EQ(log.Count("current scene: 1, capture count: 1, playout count: 0"),
            1);
}

TEST_F(AudioVekDspFilterTest, EchoDelayIsPublishedAfter100EqualEstimates) {
  // The fraction is cut off, so the filter works with 40; the value it publishes at the end is 12
  // higher.
  script_->delay = 40.7f;
  const AudioDeviceStatus status = Status(false, kAudioRouteSpeakerPhone);
  Capture(Frame(1).get(), status);  // 0 -> 40: a new estimate
  for (int i = 1; i <= 100; ++i) {
    // Checked before each repeated estimate: at i = 100 only 99 repeats have been seen and the
    // state is still unset. The capture that follows is the hundredth and publishes the delay.
    EXPECT_EQ(GetAudioCaptureState()->echo_delay.Get(-1), -1) << i;
    Capture(Frame(1).get(), status);
  }
  EXPECT_EQ(GetAudioCaptureState()->echo_delay.Get(-1), 52);
  // AEC switched off writes 0.
  Set(K().force_set_aec_level, 0);
  // The update alone writes both values; no frame has to pass.
  filter_->UpdateDeviceStatus(status);
  EXPECT_EQ(GetAudioCaptureState()->echo_delay.Get(-1), 0);
  EXPECT_EQ(GetAudioCaptureState()->aec_level.Get(-1), 0);
}

TEST_F(AudioVekDspFilterTest, FormatChangeRecreatesTheWrapper) {
  test::LogCapture log;
  const AudioDeviceStatus status = Status(false, kAudioRouteSpeakerPhone);
  Capture(Frame(1).get(), status);
  script_->Take();
  // Same duration and channel count as before, so the sample rate alone is what forces the new
  // wrapper.
  Capture(Frame(1, 48000, 1).get(), status);
  EXPECT_EQ(log.Count("record format changed from [16000, 1] to [48000, 1]."),
            1);
  EXPECT_EQ(script_->Count("Create 1 0 1"), 1);
  EXPECT_EQ(script_->Count("SetKwsMode -1"), 1);
  // Once for each format change: from [0, 0] at the first frame, then to 48000 Hz. The log capture
  // began before the first frame, while the script was emptied after it.
  EXPECT_EQ(log.Count("[vek-dsp]clean buffer."), 2);
}

TEST_F(AudioVekDspFilterTest, InterruptionEndResetsOnTheRunner) {
  filter_->Initialize();
  Capture(Frame(1).get(), Status(false, kAudioRouteSpeakerPhone));
  script_->Take();
  test::LogCapture log;
  PostAudioNotification(kAudioResumed, AudioSourceEventArgs{});
  // Without a flag in the prefix, a reset with any flag would be caught here.
  EXPECT_EQ(script_->Count("ResetAecAnsState"), 0);  // posted, not yet run
  // The notification only queues the reset. It takes effect when the filter's queue runs, not
  // inside the call that posts the notification.
  runner_->RunUntilIdle();
  EXPECT_EQ(script_->Count("ResetAecAnsState 1"), 1);
  EXPECT_EQ(log.Count("microphone resumed from interruption."), 1);
}

TEST_F(AudioVekDspFilterTest, LinearFilterChangeRecreatesWithLowPower) {
  Set(K().smart_3a_strategy_flag, 16);  // HiFi: linear filter 1
  const AudioDeviceStatus status = Status(false, kAudioRouteSpeakerPhone);
  Capture(Frame(1).get(), status);
  // Linear filter 1 goes without the low-power delay estimation. The two creations are again one
  // for the configuration and one for the first frame's format.
  EXPECT_EQ(script_->Count("Create 1 1 0"), 2);
  script_->Take();
  Set(K().vek_delay_estimate_mode, 4);  // linear filter 0
  // No frame follows: a changed filter type replaces the wrapper within the update itself, and the
  // replacement gets each setting once.
  filter_->UpdateDeviceStatus(status);
  const std::vector<std::string> calls = script_->Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "Create 1 0 1");
  for (const char* call : {"SetAgcLevel 100", "SetAecLevel 60",
                           "SetAnsLevel 80", "SetMusicDetectMode -1"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), call), 1);
  }
}

TEST_F(AudioVekDspFilterTest, MissingAsrModelLowersUntilItArrives) {
  Set(K().smart_3a_strategy_flag, 64);
  Set(K().ai_module_enabled, 1);
  Set(K().enable_ai_ec_module, 1);
  const AudioDeviceStatus status = Status(false, kAudioRouteSpeakerPhone);
  filter_->UpdateDeviceStatus(status);
  EXPECT_EQ(filter_->scene(), AudioVekDspConfigDecider::kAsr);
  VekDspConfig config = filter_->current_config();
  // Until its model arrives the echo level is held at 60 instead of 120, and noise suppression is
  // off.
  EXPECT_EQ(config.aec_level, 60);
  EXPECT_EQ(config.ans_level, 0);
  // The echo model (13) first, the ASR-friendly noise model (23) queued.
  paths_runner_->RunUntilIdle();
  // Requests go out one at a time: 23 is asked for only after 13 has been answered.
  EXPECT_EQ(Requested(), std::vector<int32_t>{13});
  // Both arrive (an id that failed counts as ready, without paths).
  for (int32_t id : {13, 23}) {
    // The fixture holds the observer weakly; the lock keeps it alive for the length of the call.
    std::shared_ptr<ModelFileObserver> observer = model_observer_.lock();
    ASSERT_NE(observer, nullptr);
    observer->OnModelFileCompleted(id, false, false, base::FilePath(), "");
    // Runs the work that the answer queued. After 13 this is what sends the request for 23.
    paths_runner_->RunUntilIdle();
  }
  EXPECT_EQ(Requested(), (std::vector<int32_t>{13, 23}));
  script_->Take();
  // Arrival of the models does not touch the wrapper; the next update raises the levels and passes
  // the model data on.
  filter_->UpdateDeviceStatus(status);
  config = filter_->current_config();
  EXPECT_EQ(config.aec_level, 120);
  EXPECT_EQ(config.ans_level, 120);
  // The ids the wrapper is given, 9 and 7, are not the file ids 13 and 23 used in the requests.
  EXPECT_EQ(script_->Count("SetModelInfo 9"), 1);
  EXPECT_EQ(script_->Count("SetModelInfo 7"), 1);
  EXPECT_EQ(script_->Count("SetAiecFilterCreator 7"), 1);

  // AI echo power save turns 120 into 60 before it is applied; a repeated
  // mode logs once.
  test::LogCapture log;
  filter_->SetPowerSaveMode(kDspAiec, 1);
  filter_->SetPowerSaveMode(kDspAiec, 1);
  EXPECT_EQ(log.Count("Power save mode changed, kDspAiec, mode: 1"), 1);
  script_->Take();
  // The mode is only remembered when it is set and takes effect at the next update, where the
  // level is lowered before it is sent. The wrapper therefore never sees a fresh 120.
  filter_->UpdateDeviceStatus(status);
  EXPECT_EQ(filter_->current_config().aec_level, 60);
  EXPECT_EQ(script_->Count("SetAecLevel 60"), 1);
  EXPECT_EQ(script_->Count("SetAecLevel 120"), 0);
}

TEST_F(AudioVekDspFilterTest, ContentStatisticsLiveWhileContentDetectionRuns) {
  Set(K().adaptive_ans_mode, 2);  // content detection, voice protection
  const AudioDeviceStatus status = Status(false, kAudioRouteSpeakerPhone);
  filter_->UpdateDeviceStatus(status);
  // Its model (file 5) is missing: lowered, without content detection.
  EXPECT_FALSE(filter_->has_content_statistics());
  paths_runner_->RunUntilIdle();
  ASSERT_EQ(Requested(), std::vector<int32_t>{5});
  // Answered as failed and without a path, which still counts as ready, so the following update
  // can switch content detection on.
  model_observer_.lock()->OnModelFileCompleted(5, false, false,
                                               base::FilePath(), "");
  paths_runner_->RunUntilIdle();
  script_->Take();
  filter_->UpdateDeviceStatus(status);
  EXPECT_TRUE(filter_->has_content_statistics());
  // The wrapper's numbering differs from the key's: the key value 2 arrives as mode 0.
  EXPECT_EQ(script_->Count("SetAdaptiveAnsMode 0"), 1);
  // Cleared first, so a value found afterwards must come from the one frame processed next.
  GetAudioCaptureState()->content_level.Reset();
  filter_->Process(Frame(1000).get());
  EXPECT_TRUE(GetAudioCaptureState()->content_level.GetOptional().has_value());
  ResetConfig(K().adaptive_ans_mode, kMemory);
  // With the key back at its default the update also discards the statistics object, so its
  // lifetime follows the configuration.
  filter_->UpdateDeviceStatus(status);
  EXPECT_FALSE(filter_->has_content_statistics());
}

TEST_F(AudioVekDspFilterTest, HighCpuOnAnOlderDeviceLowersTheConfiguration) {
  low_performance_ = true;
  cpu_ = 0.95f;
  test::LogCapture log;
  const AudioDeviceStatus wired = Status(true, kAudioRouteWiredHeadset);
  Capture(Frame(1).get(), wired);
  // Each round takes one CPU sample, since the clock moves 5 s at its end. The first warning is
  // there by the third round; the serious one is still absent after the fifth and comes in the
  // sixth.
  for (int sample = 0; sample <= 5; ++sample) {
    filter_->OnPlayoutFrame(Frame(3).get());
    // Within 5 s: no new sample.
    filter_->OnPlayoutFrame(Frame(3).get());
    // Two captures match the round's two playouts, so the counts stay level and no reference is
    // dropped for lagging.
    Capture(Frame(1).get(), wired);
    Capture(Frame(1).get(), wired);
    clock_.AdvanceMs(5000);
    if (sample == 2)
      EXPECT_EQ(log.Count("vek system low performance."), 1);
    if (sample == 4)
      EXPECT_EQ(log.Count("vek system serious low performance."), 0);
  }
  EXPECT_GE(log.Count("vek system cpu is: "), 1);
  EXPECT_EQ(log.Count("vek system low performance."), 1);
  EXPECT_EQ(log.Count("vek system serious low performance."), 1);
  EXPECT_EQ(log.Count("system overload need down grade"), 0);  // no AI level
  // The load is recognised, but the default configuration uses no AI level that could be lowered,
  // so the echo level stays at 100.
  EXPECT_EQ(filter_->current_config().aec_level, 100);
}

TEST_F(AudioVekDspFilterTest, CaptureAndPlayoutThreadsRunTogether) {
  const AudioDeviceStatus playing = Status(true, kAudioRouteSpeakerPhone);
  // Done before the threads start, so the wrapper already exists. With the loudspeaker playing,
  // one thread hands over capture audio and the other processes it, so both work on the same
  // buffers.
  Capture(Frame(1).get(), playing);
  constexpr int kFrames = 300;
  std::atomic<int> captured{0};
  std::atomic<int> playouts{0};
  std::thread capture([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::unique_ptr<AudioFrame> f = Frame(1);
      Capture(f.get(), playing);
      // Silence or the processed audio, never anything else.
      EXPECT_TRUE(AllSamples(*f, 0) || AllSamples(*f, 1001));
      captured.fetch_add(1);
      // Interleave with playout, as the two device threads do.
      while (playouts.load() <= i)
        std::this_thread::yield();
    }
  });
  // One frame serves all the calls, because the filter leaves playout audio unchanged.
  std::unique_ptr<AudioFrame> p = Frame(3);
  while (captured.load() < kFrames) {
    filter_->OnPlayoutFrame(p.get());
    playouts.fetch_add(1);
  }
  capture.join();
  // The exact number depends on how the threads interleave, so the check asks only that references
  // were fed at all.
  EXPECT_GT(script_->Count("PushFarend"), 0);
}

}  // namespace
}  // namespace nuvela
