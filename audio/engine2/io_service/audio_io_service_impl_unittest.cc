#include "audio/engine2/io_service/audio_io_service_impl.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/test/fake_audio_clock.h"
#include "audio/common/test/test_signals.h"
#include "audio/engine2/audio_device2/audio_dump.h"
#include "audio/engine2/io_service/test/fake_audio_device_service.h"
#include "audio/engine2/io_service/test/fake_audio_filter.h"
#include "audio/engine2/io_service/test/fake_audio_track.h"
#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

using test::FakeAudioTrack;

// Waits (real time, bounded) for work of the preprocessing thread.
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

// Every captured sample is |value|.
FakeCaptureGenerator ConstantGenerator(int16_t value) {
  return [value](int16_t* s, int32_t frames, int32_t channels, int64_t) {
    std::fill(s, s + frames * channels, value);
  };
}

// Records the audio notifications the service posts.
class NotificationRecorder {
 public:
  static std::shared_ptr<NotificationRecorder> Make() {
    auto r = std::make_shared<NotificationRecorder>();
    for (int32_t event :
         {kAudioCaptureDeviceStarted, kAudioCaptureDeviceStopped,
          kAudioPlayoutDeviceStarted, kAudioPlayoutDeviceStopped}) {
      NotificationCenter::AddObserver(
          NotificationCenter::GetInstance(kAudioNotificationDomain), event, "",
          r, MakeReasonCallback(r, event));
    }
    AddAudioNotificationObserver(kAudioInterrupted, r,
                                 &NotificationRecorder::OnInterrupted);
    AddAudioNotificationObserver(kAudioResumed, r,
                                 &NotificationRecorder::OnResumed);
    AddAudioNotificationObserver(kAudioRecorderError, r,
                                 &NotificationRecorder::OnRecorderError);
    AddAudioNotificationObserver(kAudioPlayerError, r,
                                 &NotificationRecorder::OnPlayerError);
    AddAudioNotificationObserver(kAudioRemoteTrackCountChanged, r,
                                 &NotificationRecorder::OnCount);
    return r;
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }

  void Add(std::string line) {
    std::lock_guard<std::mutex> guard(mutex_);
    log_.push_back(std::move(line));
  }
  void OnInterrupted(const AudioSourceEventArgs& a) {
    Add("13 " + std::to_string(a.source_type) + " " + a.reason.ToString());
  }
  void OnResumed(const AudioSourceEventArgs& a) {
    Add("14 " + std::to_string(a.source_type) + " " + a.reason.ToString());
  }
  void OnRecorderError(const AudioDeviceErrorArgs& a) {
    Add("31 " + std::to_string(a.first) + "," + std::to_string(a.second));
  }
  void OnPlayerError(const AudioDeviceErrorArgs& a) {
    Add("32 " + std::to_string(a.first) + "," + std::to_string(a.second));
  }
  void OnCount(const AudioTrackCountChangedArgs& a) {
    Add("33 " + std::to_string(a.old_count) + ">" +
        std::to_string(a.new_count));
  }

 private:
  static std::shared_ptr<NotificationCallback> MakeReasonCallback(
      std::weak_ptr<NotificationRecorder> weak,
      int32_t event) {
    struct Context {
      std::weak_ptr<NotificationRecorder> recorder;
      int32_t event;
    };
    return std::make_shared<NotificationCallback>(
        new Context{std::move(weak), event},
        [](void* c) { delete static_cast<Context*>(c); },
        [](void* c, uint64_t value) {
          Context* context = static_cast<Context*>(c);
          if (auto r = context->recorder.lock()) {
            r->Add(std::to_string(context->event) + " " +
                   reinterpret_cast<const AudioEventReason*>(
                       static_cast<uintptr_t>(value))
                       ->ToString());
          }
        });
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
};

// Sees interceptor frames with their stream id.
class InterceptListener : public AudioInterceptorListener {
 public:
  void OnInterceptedAudioFrame(int32_t id,
                               const std::string& stream_id,
                               bool,
                               AudioFrame* frame,
                               bool*) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(std::to_string(id) + ":" + stream_id + ":" +
                    std::to_string(frame->sample_rate()) + "/" +
                    std::to_string(frame->channels()));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// A position-9 effect that records its thread and halves the mix.
class HalvingEffect : public AudioPlayoutFilter {
 public:
  void OnPlayoutFrame(AudioFrame* frame) override {
    int16_t* s = frame->MutableData();
    for (size_t i = 0; i < frame->size() / 2; ++i)
      s[i] = static_cast<int16_t>(s[i] / 2);
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
};

// A recorder whose stops can be held, so that a test can act while one is
// under way, as a device stop that waits for its callback would let it.
class HeldStopRecorder : public AudioRecorderCommonWrapper {
 public:
  void Start() override {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = true;
    ++starts_;
    changed_.notify_all();
  }
  void Stop() override {
    std::unique_lock<std::mutex> guard(mutex_);
    stop_held_ = hold_stops_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !hold_stops_; });
    stop_held_ = false;
    running_ = false;
  }
  bool IsRunning() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return running_;
  }
  void SetDataSink(std::weak_ptr<AudioRecorderDataSink>) override {}
  void SetEventListener(std::weak_ptr<AudioRecorderEventListener>) override {}
  int32_t GetRecordDelayMs() const override { return 0; }

  void HoldStops() {
    std::lock_guard<std::mutex> guard(mutex_);
    hold_stops_ = true;
  }
  void ReleaseStops() {
    std::lock_guard<std::mutex> guard(mutex_);
    hold_stops_ = false;
    changed_.notify_all();
  }
  void WaitForHeldStop() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return stop_held_; });
  }
  // Whether more than |starts| starts came within |timeout|.
  bool WaitForStartsAbove(int starts, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout,
                             [&] { return starts_ > starts; });
  }
  int starts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool hold_stops_ = false;
  bool stop_held_ = false;
  int starts_ = 0;
};

class AudioIoServiceTest : public ::testing::Test {
 protected:
  AudioIoServiceTest() {
    ServiceRegistry::GetInstance()->ResetForTesting();
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    SetAudioStateTimerForTesting(&timer_);
    notifications_ = NotificationRecorder::Make();
  }
  ~AudioIoServiceTest() override {
    TearDownService();
    SetAudioStateTimerForTesting(nullptr);
    ResetConfig(AudioConfigKeys::GetInstance().dsp_version, kMemory);
  }

  // Stops the device and lets the service go; waits until the preprocessing
  // thread has let go of it too, since it reads the test's clock.
  void TearDownService() {
    if (devices_)
      devices_->Shutdown();
    std::weak_ptr<AudioPreprocessor2> preprocessor;
    if (io_)
      preprocessor = io_->preprocessor();
    io_.reset();
    ServiceRegistry::GetInstance()->ResetForTesting();
    EXPECT_TRUE(WaitUntil([&] { return preprocessor.expired(); }));
  }

  // A stepped device of |config| and a service over it.
  void Make(FakeAudioDeviceConfig config) {
    devices_ = InstallFakeAudioDevice(std::move(config));
    AudioIOServiceImpl::Settings settings;
    settings.clock = &clock_;
    settings.timestamps = clock_.timestamps();
    settings.main_queue = main_;
    io_ = AudioIOServiceImpl::Create(settings);
    io_->Init();
  }

  static FakeAudioDeviceConfig Config(int32_t rate,
                                      int32_t channels,
                                      int32_t frames) {
    FakeAudioDeviceConfig config;
    config.capture.sample_rate = rate;
    config.capture.channels = channels;
    config.capture.frames_per_callback = frames;
    config.playout = config.capture;
    return config;
  }

  // Steps the device and the fake clocks together.
  void Advance(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceMs(1);
      devices_->AdvanceMs(1);
    }
  }

  std::shared_ptr<test::ManualDispatchQueue> main_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<test::ManualDispatchQueue> timer_queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  StatusCenterDataProcessingTimer timer_{timer_queue_};
  test::FakeAudioClock clock_;
  // Filters write here from the preprocessing thread until TearDownService.
  test::FilterJournal journal_;
  std::shared_ptr<NotificationRecorder> notifications_;
  std::shared_ptr<FakeAudioDeviceService> devices_;
  std::shared_ptr<AudioIOServiceImpl> io_;
};

TEST_F(AudioIoServiceTest, RegistryMakesOneInitialisedService) {
  std::shared_ptr<AudioIOService> a = GetAudioIOService();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, GetAudioIOService());
  EXPECT_EQ(a, a->GetSharedSelf());
  EXPECT_EQ(100, a->GetPlayoutVolume()) << "initialised";
}

TEST_F(AudioIoServiceTest, RecorderRunsWhileAnOutputTrackIsAttached) {
  Make(Config(48000, 1, 480));
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  auto other = CreateAudioTrack(kVoicePublish, "never-added");
  io_->RemoveOutputTrack(other->GetWriter());  // count was 0: nothing stops
  io_->AddOutputTrack(track->GetWriter());
  io_->AddOutputTrack(track->GetWriter());  // kept once, not restarted
  EXPECT_EQ(1, io_->GetOutputTrackCount());
  devices_->RunPending();
  EXPECT_TRUE(devices_->CreateRecorder()->IsRunning());
  EXPECT_FALSE(devices_->CreatePlayer()->IsRunning());
  EXPECT_TRUE(io_->recorder_running());
  main_->RunUntilIdle();
  EXPECT_EQ(
      std::vector<std::string>{
          "27 AudioDevice:start capture device successRecorder,VolumeType:"
          "kAuto,SampleRate:48000,Channels:1"},
      notifications_->Take());
  EXPECT_EQ(1, GetAudioCaptureState()->capture_device.Get(0));

  io_->RemoveOutputTrack(other->GetWriter());
  EXPECT_TRUE(devices_->CreateRecorder()->IsRunning());
  io_->RemoveOutputTrack(track->GetWriter());
  EXPECT_FALSE(devices_->CreateRecorder()->IsRunning());
  devices_->RunPending();
  EXPECT_FALSE(io_->recorder_running());
  main_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"28 AudioDevice:stop capture device success"},
            notifications_->Take());
  EXPECT_EQ(0, GetAudioCaptureState()->capture_device.Get(-1));
}

TEST_F(AudioIoServiceTest, TrackAddedWhileTheLastOneLeavesKeepsTheRecorderOn) {
  Make(Config(16000, 1, 160));
  auto recorder = std::make_shared<HeldStopRecorder>();
  io_->SetRecorder(recorder);
  auto leaving = CreateAudioTrack(kVoicePublish, "leaving");
  auto coming = CreateAudioTrack(kVoicePublish, "coming");
  io_->AddOutputTrack(leaving->GetWriter());
  ASSERT_TRUE(recorder->IsRunning());
  const int starts = recorder->starts();

  // The last track leaves; its recorder stop is under way.
  recorder->HoldStops();
  std::thread remover([&] { io_->RemoveOutputTrack(leaving->GetWriter()); });
  recorder->WaitForHeldStop();
  // A track comes meanwhile. It may not start the recorder before the stop
  // in progress ends, or that stop would leave it attached to a stopped
  // recorder. (Given a moment to do so, not a condition: its waiting for the
  // stop is not observable.)
  std::thread adder([&] { io_->AddOutputTrack(coming->GetWriter()); });
  EXPECT_FALSE(
      recorder->WaitForStartsAbove(starts, std::chrono::milliseconds(200)))
      << "started during the stop";
  recorder->ReleaseStops();
  remover.join();
  adder.join();

  EXPECT_EQ(1, io_->GetOutputTrackCount());
  EXPECT_TRUE(recorder->IsRunning()) << "a track is attached";
  EXPECT_EQ(starts + 1, recorder->starts());
  io_->RemoveOutputTrack(coming->GetWriter());
  EXPECT_FALSE(recorder->IsRunning());
}

TEST_F(AudioIoServiceTest, TracksFromTwoThreadsLeaveTheRecorderRunningIffAttached) {
  Make(Config(16000, 1, 160));
  auto recorder = devices_->CreateRecorder();
  std::vector<std::shared_ptr<AudioTrack>> tracks = {
      CreateAudioTrack(kVoicePublish, "asr"),
      CreateAudioTrack(kVoicePublish, "dump")};
  for (int round = 0; round < 200; ++round) {
    // Each thread takes its track off and back on, and off again on odd
    // rounds: afterwards the recorder runs exactly when a track is on.
    const bool leave_on = round % 2 == 0;
    std::vector<std::thread> threads;
    for (auto& track : tracks) {
      threads.emplace_back([&, track] {
        io_->AddOutputTrack(track->GetWriter());
        io_->RemoveOutputTrack(track->GetWriter());
        if (leave_on)
          io_->AddOutputTrack(track->GetWriter());
      });
    }
    for (std::thread& t : threads)
      t.join();
    ASSERT_EQ(leave_on ? 2 : 0, io_->GetOutputTrackCount());
    ASSERT_EQ(leave_on, recorder->IsRunning()) << "round " << round;
    if (leave_on) {
      for (auto& track : tracks)
        io_->RemoveOutputTrack(track->GetWriter());
      ASSERT_FALSE(recorder->IsRunning());
    }
  }
}

TEST_F(AudioIoServiceTest, CustomIoRecorderPostsNoStartedEvent) {
  FakeAudioDeviceConfig config = Config(48000, 1, 480);
  config.capture.device_type = kAudioDeviceCustomIo;
  Make(config);
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  devices_->RunPending();
  main_->RunUntilIdle();
  EXPECT_TRUE(io_->recorder_running());
  EXPECT_TRUE(notifications_->Take().empty());
  EXPECT_EQ(-1, GetAudioCaptureState()->capture_device.Get(-1));
}

TEST_F(AudioIoServiceTest, PlayerRunsWhileAnInputTrackIsAttached) {
  FakeAudioDeviceConfig config = Config(48000, 2, 480);
  config.playout.device_name = "Desk Speaker";
  Make(config);
  auto dsp = std::make_shared<test::FakeAudioFilter>("dsp", &journal_);
  io_->AddRecordFilter(1, dsp);
  auto bgm = std::make_shared<FakeAudioTrack>(kBgmSourcePlayout, "bgm");
  bgm->set_sample_value(200);
  io_->AddInputTrack(bgm);
  io_->AddInputTrack(bgm);  // kept once
  EXPECT_EQ(1, io_->GetInputTrackCount(std::nullopt));
  EXPECT_EQ(1, GetAudioPlayoutState()->bgm_track_count.Get(-1));
  devices_->RunPending();
  EXPECT_TRUE(devices_->CreatePlayer()->IsRunning());
  EXPECT_FALSE(devices_->CreateRecorder()->IsRunning());
  main_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{
                "29 AudioDevice:start play device successDesk Speaker"},
            notifications_->Take());
  // The filters learn of the player and of the music it plays.
  ASSERT_TRUE(WaitUntil([&] { return dsp->last_status().is_playing; }));
  EXPECT_TRUE(dsp->last_status().is_bgm_playing);
  EXPECT_EQ(kAudioDeviceVirtual, dsp->last_status().playout_device_type);
  EXPECT_FALSE(dsp->last_status().is_capturing);

  devices_->TakePlayedSamples();
  Advance(30);  // 10 ms requests, 20 ms chunks: 10 ms left over
  std::vector<int16_t> played = devices_->TakePlayedSamples();
  ASSERT_EQ(2880u, played.size());
  EXPECT_EQ(200, played.back());
  EXPECT_EQ(10, io_->GetPlayoutBufferedMs());

  io_->RemoveInputTrack(bgm);
  EXPECT_FALSE(devices_->CreatePlayer()->IsRunning());
  devices_->RunPending();
  EXPECT_EQ(0, io_->GetPlayoutBufferedMs()) << "the stop drops the carry";
  main_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"30 AudioDevice:stop play device success"},
            notifications_->Take());
  ASSERT_TRUE(WaitUntil([&] { return !dsp->last_status().is_playing; }));
  EXPECT_FALSE(dsp->last_status().is_bgm_playing);
}

// A player stopping and starting again while a track stays attached (a
// stop that reaches the device after the next track's start) plays every
// sample of the track once, in order: what the carry took from the track
// is played after the restart.
TEST_F(AudioIoServiceTest, PlayerRestartWithATrackAttachedLosesNoAudio) {
  Make(Config(48000, 1, 480));
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(kExternalPlayout, "tts");
  std::vector<int16_t> signal(4800);  // 100 ms, never 0
  for (size_t i = 0; i < signal.size(); ++i)
    signal[i] = static_cast<int16_t>(i + 1);
  for (size_t at = 0; at < signal.size(); at += 960) {
    auto frame = std::make_shared<AudioFrame>(0, 48000, 1);
    frame->SetData(signal.data() + at, 960 * 2);
    ASSERT_EQ(1920, track->GetWriter()->WriteFrame(frame));
  }
  io_->AddInputTrack(track->GetReader());
  devices_->RunPending();
  devices_->TakePlayedSamples();
  Advance(30);  // 10 ms requests, 20 ms chunks: 10 ms left over
  ASSERT_EQ(10, io_->GetPlayoutBufferedMs());
  std::shared_ptr<AudioPlayerCommonWrapper> player = devices_->CreatePlayer();
  player->Stop();
  player->Start();
  devices_->RunPending();
  Advance(100);
  std::vector<int16_t> music;
  for (int16_t sample : devices_->TakePlayedSamples()) {
    if (sample != 0)
      music.push_back(sample);
  }
  ASSERT_EQ(signal.size(), music.size()) << "samples lost or repeated";
  EXPECT_EQ(signal, music);
  io_->RemoveInputTrack(track->GetReader());
  devices_->RunPending();
  EXPECT_EQ(0, io_->GetPlayoutBufferedMs()) << "the last track's stop drops it";
}

// What a removed track left over is not played with the next one, although
// the player's stop reaches the device only after the next track started.
TEST_F(AudioIoServiceTest, ARemovedTracksLeftoverIsNotPlayedWithTheNext) {
  Make(Config(48000, 1, 480));
  // 100 ms numbered from |first| on, 20 ms a frame.
  auto numbered = [](const char* name, int16_t first, int16_t step) {
    std::shared_ptr<AudioTrack> track = CreateAudioTrack(kExternalPlayout, name);
    std::vector<int16_t> signal(4800);
    for (size_t i = 0; i < signal.size(); ++i)
      signal[i] = static_cast<int16_t>(first + step * static_cast<int>(i));
    for (size_t at = 0; at < signal.size(); at += 960) {
      auto frame = std::make_shared<AudioFrame>(0, 48000, 1);
      frame->SetData(signal.data() + at, 960 * 2);
      EXPECT_EQ(1920, track->GetWriter()->WriteFrame(frame));
    }
    return std::make_pair(track, signal);
  };
  auto [removed, unused] = numbered("removed", 1, 1);
  io_->AddInputTrack(removed->GetReader());
  devices_->RunPending();
  Advance(30);  // 10 ms requests, 20 ms chunks: 10 ms left over
  ASSERT_EQ(10, io_->GetPlayoutBufferedMs());
  devices_->TakePlayedSamples();
  io_->RemoveInputTrack(removed->GetReader());
  auto [next, signal] = numbered("next", -1, -1);
  io_->AddInputTrack(next->GetReader());
  devices_->RunPending();  // the stop, then the start
  Advance(120);
  std::vector<int16_t> played;
  for (int16_t sample : devices_->TakePlayedSamples()) {
    if (sample != 0)
      played.push_back(sample);
  }
  ASSERT_FALSE(played.empty());
  EXPECT_LT(*std::max_element(played.begin(), played.end()), 0)
      << "the removed track's audio was played";
  ASSERT_LE(played.size(), signal.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), signal.begin()))
      << "the next track's audio is not whole and in order";
  io_->RemoveInputTrack(next->GetReader());
  devices_->RunPending();
}

// A playout effect that may change every sample (adds 1) and may hold the
// device thread once, on the first frame after Arm, until Open, as a busy
// machine may hold it.
class RoadEffect : public AudioPlayoutFilter {
 public:
  explicit RoadEffect(bool alter) : alter_(alter) {}
  void OnPlayoutFrame(AudioFrame* frame) override {
    if (alter_) {
      int16_t* s = frame->MutableData();
      for (size_t i = 0; i < frame->size() / 2; ++i)
        s[i] = static_cast<int16_t>(std::min(s[i] + 1, 32767));
    }
    std::unique_lock<std::mutex> guard(mutex_);
    if (!armed_)
      return;
    armed_ = false;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  void Arm() {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = true;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const bool alter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
  bool open_ = false;
};

// 40 ms numbered |sign| x (1, 2, ...), never 0, in a 48 kHz mono track
// named |name|.
std::shared_ptr<AudioTrack> NumberedTrack(const char* name,
                                          int sign,
                                          std::vector<int16_t>* signal) {
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(kExternalPlayout, name);
  signal->resize(1920);
  for (size_t i = 0; i < signal->size(); ++i)
    (*signal)[i] = static_cast<int16_t>(sign * static_cast<int>(i + 1));
  for (size_t at = 0; at < signal->size(); at += 960) {
    auto frame = std::make_shared<AudioFrame>(0, 48000, 1);
    frame->SetData(signal->data() + at, 960 * 2);
    EXPECT_EQ(1920, track->GetWriter()->WriteFrame(frame));
  }
  return track;
}

// The samples played since the last look, silence left out.
std::vector<int16_t> Audible(FakeAudioDeviceService* devices) {
  std::vector<int16_t> music;
  for (int16_t sample : devices->TakePlayedSamples()) {
    if (sample != 0)
      music.push_back(sample);
  }
  return music;
}

// Whether |call| returns while |gate| holds the device thread (within
// 10 s); the gate is opened either way once that is known.
bool ReturnsWhileHeld(std::function<void()> call, RoadEffect* gate) {
  std::future<void> done = std::async(std::launch::async, std::move(call));
  const bool returned =
      done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned)
    gate->Open();
  done.get();
  return returned;
}

// Whether |call| returns while the device thread is held in a 10 ms request
// of 48 kHz mono that makes a chunk (a playout effect holds it until then).
bool ReturnsWhileARequestIsHeld(std::function<void()> call,
                                AudioIOService* io,
                                FakeAudioDeviceService* devices) {
  auto gate = std::make_shared<RoadEffect>(/*alter=*/false);
  gate->Arm();
  io->AddPlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition, gate);
  std::thread device([&] {
    devices->InjectPlayRequest(960, 48000, 1);
    devices->RunPending();
  });
  gate->WaitEntered();
  const bool returned = ReturnsWhileHeld(std::move(call), gate.get());
  gate->Open();
  device.join();
  io->RemovePlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition, gate);
  return returned;
}

// Regressions: the last track's removal while a request was under way
// dropped the 10 ms of the track's end that the request kept for the
// device's next; then it waited for the device's next request (half a
// second at most) on the caller's thread, "nuvela_main", which everything
// else queued behind, and still dropped them when the device took longer.
// The removal returns at once, while the device thread is held in the
// request; what the request took is played whenever the device asks next,
// however late; then the player stops, on the main queue.
TEST_F(AudioIoServiceTest, WhatARequestTookAsTheLastTrackWentIsPlayed) {
  Make(Config(48000, 1, 480));
  std::vector<int16_t> signal;
  std::shared_ptr<AudioTrack> track = NumberedTrack("tts", 1, &signal);
  io_->AddInputTrack(track->GetReader());
  devices_->RunPending();
  devices_->TakePlayedSamples();
  auto gate = std::make_shared<RoadEffect>(/*alter=*/false);
  gate->Arm();
  io_->AddPlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition, gate);
  std::thread device([&] {
    devices_->InjectPlayRequest(960, 48000, 1);  // 10 ms of a 20 ms chunk
    devices_->RunPending();
  });
  gate->WaitEntered();
  // With the device thread held inside the request.
  EXPECT_TRUE(ReturnsWhileHeld(
      [&] { io_->RemoveInputTrack(track->GetReader()); }, gate.get()));
  EXPECT_EQ(0, io_->GetInputTrackCount(std::nullopt));
  gate->Open();
  device.join();
  io_->RemovePlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition, gate);
  // The device has not asked again: nothing is dropped, nothing stopped.
  main_->RunUntilIdle();
  devices_->RunPending();
  EXPECT_TRUE(devices_->CreatePlayer()->IsRunning());
  devices_->InjectPlayRequest(960, 48000, 1);
  devices_->RunPending();
  const std::vector<int16_t> taken(signal.begin(), signal.begin() + 960);
  EXPECT_EQ(taken, Audible(devices_.get()))
      << "the chunk taken is not played whole, once";
  EXPECT_TRUE(devices_->CreatePlayer()->IsRunning());
  main_->RunUntilIdle();  // the stop
  devices_->RunPending();
  EXPECT_FALSE(devices_->CreatePlayer()->IsRunning());
}

// A track added while the device still owes the removed one's end keeps the
// player: the end is played, then the new track, each sample once.
TEST_F(AudioIoServiceTest, ATrackAddedWhileTheEndIsOwedPlaysAfterIt) {
  Make(Config(48000, 1, 480));
  std::vector<int16_t> signal;
  std::shared_ptr<AudioTrack> first = NumberedTrack("first", 1, &signal);
  io_->AddInputTrack(first->GetReader());
  devices_->RunPending();
  devices_->TakePlayedSamples();
  std::vector<int16_t> next_signal;
  std::shared_ptr<AudioTrack> next = NumberedTrack("next", -1, &next_signal);
  EXPECT_TRUE(ReturnsWhileARequestIsHeld(
      [&] {
        io_->RemoveInputTrack(first->GetReader());
        io_->AddInputTrack(next->GetReader());
      },
      io_.get(), devices_.get()));
  for (int i = 0; i < 5; ++i) {
    devices_->InjectPlayRequest(960, 48000, 1);
    devices_->RunPending();
  }
  main_->RunUntilIdle();
  devices_->RunPending();
  EXPECT_TRUE(devices_->CreatePlayer()->IsRunning());
  std::vector<int16_t> expected(signal.begin(), signal.begin() + 960);
  expected.insert(expected.end(), next_signal.begin(), next_signal.end());
  EXPECT_EQ(expected, Audible(devices_.get()));
  io_->RemoveInputTrack(next->GetReader());
  main_->RunUntilIdle();
  devices_->RunPending();
  EXPECT_FALSE(devices_->CreatePlayer()->IsRunning());
}

// A track of 100 ms of |value| (never 0) in a 48 kHz mono track.
std::shared_ptr<AudioTrack> ConstantTrack(const char* name, int16_t value) {
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(kExternalPlayout, name);
  const std::vector<int16_t> samples(960, value);
  for (int i = 0; i < 5; ++i) {
    auto frame = std::make_shared<AudioFrame>(0, 48000, 1);
    frame->SetData(samples.data(), 960 * 2);
    EXPECT_EQ(1920, track->GetWriter()->WriteFrame(frame));
  }
  return track;
}

// A discarded track (a stopped play's) is heard no more from the moment the
// call returns: not from the request the device thread is held in (which
// hands silence), not from what an earlier request kept for the next,
// whether another track plays on or not (what it gave to the same chunk
// goes with it); with no track left the player stops, owing nothing. Each
// case plays a first request (10 ms of a 20 ms chunk handed, 10 ms kept),
// then discards the numbered track.
TEST_F(AudioIoServiceTest, NothingOfADiscardedTrackIsHeardAfterTheCall) {
  struct Case {
    bool held;    // the discard comes while the second request is held
    bool beside;  // a track of constant 7 plays beside
  };
  for (const Case& c : {Case{true, false}, Case{false, false},
                        Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << (c.held ? "held" : "between requests")
                                    << (c.beside ? ", beside another" : ""));
    Make(Config(48000, 1, 480));
    std::vector<int16_t> signal;
    std::shared_ptr<AudioTrack> track = NumberedTrack("stopped", 1, &signal);
    std::shared_ptr<AudioTrack> other = ConstantTrack("other", 7);
    io_->AddInputTrack(track->GetReader());
    if (c.beside)
      io_->AddInputTrack(other->GetReader());
    devices_->RunPending();
    devices_->TakePlayedSamples();
    devices_->InjectPlayRequest(960, 48000, 1);
    devices_->RunPending();
    std::vector<int16_t> before = devices_->TakePlayedSamples();
    ASSERT_EQ(480u, before.size());
    EXPECT_EQ(c.beside ? signal[0] + 7 : signal[0], before[0]);
    if (c.held) {
      // The request after the kept 10 ms mixes the next chunk.
      devices_->InjectPlayRequest(960, 48000, 1);
      devices_->RunPending();
      devices_->TakePlayedSamples();
      EXPECT_TRUE(ReturnsWhileARequestIsHeld(
          [&] { io_->DiscardInputTrack(track->GetReader()); }, io_.get(),
          devices_.get()));
    } else {
      io_->DiscardInputTrack(track->GetReader());
    }
    EXPECT_EQ(0, io_->GetInputTrackCount(kExternalPlayout) - (c.beside ? 1 : 0));
    main_->RunUntilIdle();
    devices_->RunPending();
    for (int i = 0; i < 4; ++i) {
      devices_->InjectPlayRequest(960, 48000, 1);
      devices_->RunPending();
    }
    main_->RunUntilIdle();
    devices_->RunPending();
    // Only the other track's 7s, or silence.
    const std::vector<int16_t> after = devices_->TakePlayedSamples();
    const auto heard = std::count_if(after.begin(), after.end(),
                                     [](int16_t s) { return s != 0 && s != 7; });
    EXPECT_EQ(0, heard) << "samples of the discarded track heard";
    if (c.beside) {
      EXPECT_GT(std::count(after.begin(), after.end(), int16_t{7}), 0);
      EXPECT_TRUE(devices_->CreatePlayer()->IsRunning());
      io_->RemoveInputTrack(other->GetReader());
      main_->RunUntilIdle();
      devices_->RunPending();
    } else {
      EXPECT_FALSE(devices_->CreatePlayer()->IsRunning());
    }
    TearDownService();
  }
}

// Stereo frame f of the track kept (k 0) or stopped (k 1): channels apart,
// never saturating in a sum, never silent; or, |anti|, the right channel
// nearly the left's negation (anti-phase).
int16_t StereoSample(int k, size_t f, int channel, bool anti) {
  const int i = static_cast<int>(f);
  const int left = k == 0 ? 2000 + (i * 7) % 3000 : 4000 + (i * 3) % 5000;
  if (channel == 0)
    return static_cast<int16_t>(left);
  if (anti)
    return static_cast<int16_t>(-left + (k == 0 ? i % 7 : 3));
  return static_cast<int16_t>(k == 0 ? -(1000 + (i * 13) % 2000)
                                     : 3000 - (i * 11) % 6000);
}

// Writes StereoSample(|k|, ...) into |track| in 10 ms frames of 48 kHz
// stereo from frame *|written| until *|written| reaches |until|.
void FeedStereo(AudioTrack* track,
                int k,
                bool anti,
                size_t* written,
                size_t until) {
  for (; *written < until; *written += 480) {
    std::vector<int16_t> pcm(960);
    for (size_t f = 0; f < 480; ++f) {
      pcm[2 * f] = StereoSample(k, *written + f, 0, anti);
      pcm[2 * f + 1] = StereoSample(k, *written + f, 1, anti);
    }
    auto frame = std::make_shared<AudioFrame>(0, 48000, 2);
    frame->SetData(pcm.data(), pcm.size() * 2);
    EXPECT_EQ(1920, track->GetWriter()->WriteFrame(frame));
  }
}

// Regression: with the mix gone mono (capture on the loudspeaker), a track
// stopped beside another silenced up to 20 ms of the other: the chunks the
// conversion had shaped, kept ahead of the device, were cut instead of
// remade. The road after the mixer is a table: plain stereo, mono, mono
// below unity gain, mono of anti-phase channels once the converter has
// taken them as such (after two seconds), an effect that changes the mix,
// a boost; the stop comes
// with nothing kept (at a chunk boundary), with 10 ms kept (mid-carry) or
// while a request is held before its chunk is made whole (under way); the
// track is discarded, or silenced then removed (a player's Stop). Each
// frame the device plays is written here from the road's definition: both
// tracks' sum up to the stop, the kept track alone after it, through the
// gain (Q16, floored), the effect's +1 and the mono conversion
// ((L + R) / 2, or (L - R) / 2 from the first chunk past two seconds of
// anti-phase, truncated, in both channels). Where the road holds state
// (the boost's limiter) or user code changed the mix, what was kept is
// silenced, as before.
TEST_F(AudioIoServiceTest, AStoppedTrackLeavesTheOtherAsTheRoadMakesItAlone) {
  enum Road {
    kStereo,
    kMono,
    kMonoBelowUnity,
    kMonoAntiPhase,
    kAltered,
    kBoost
  };
  enum When { kAtBoundary, kMidCarry, kUnderWay };
  const char* const road_names[] = {"stereo",          "mono",
                                    "mono, volume 60", "mono, anti-phase",
                                    "altering effect", "boost 130"};
  const char* const when_names[] = {"at a chunk boundary", "mid-carry",
                                    "request under way"};
  for (int road = kStereo; road <= kBoost; ++road) {
    for (int when = kAtBoundary; when <= kUnderWay; ++when) {
      for (bool discard : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << road_names[road] << ", " << when_names[when] << ", "
                     << (discard ? "discarded" : "silenced then removed"));
        Make(Config(48000, 2, 480));
        const bool mono = road != kStereo;
        std::shared_ptr<AudioTrack> capture =
            CreateAudioTrack(kVoicePublish, "asr");
        if (mono) {
          FakeAudioDeviceService::PostRouteChange(kAudioRouteUnknown,
                                                  kAudioRouteSpeakerPhone);
          io_->AddOutputTrack(capture->GetWriter());
          devices_->RunPending();
          ASSERT_TRUE(io_->recorder_running());
        }
        const int32_t volume = road == kMonoBelowUnity ? 60
                               : road == kBoost        ? 130
                                                       : 100;
        io_->SetPlayoutVolume(volume);
        const int32_t gain = CreateVolumeProcessor()->GainForVolume(volume);
        auto effect = std::make_shared<RoadEffect>(road == kAltered);
        io_->AddPlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition,
                                    effect);
        const bool anti = road == kMonoAntiPhase;
        std::shared_ptr<AudioTrack> kept =
            CreateAudioTrack(kExternalPlayout, "kept");
        std::shared_ptr<AudioTrack> stopped =
            CreateAudioTrack(kExternalPlayout, "stopped");
        size_t written[2] = {0, 0};
        size_t requested = 0;  // frames
        auto feed = [&] {
          // 100 ms ahead of the device.
          FeedStereo(kept.get(), 0, anti, &written[0], requested + 4800);
          FeedStereo(stopped.get(), 1, anti, &written[1], requested + 4800);
        };
        feed();
        io_->AddInputTrack(kept->GetReader());
        io_->AddInputTrack(stopped->GetReader());
        devices_->RunPending();
        devices_->TakePlayedSamples();
        auto stop = [&] {
          if (discard) {
            io_->DiscardInputTrack(stopped->GetReader());
          } else {
            io_->SilenceTakenPlayout(stopped->GetReader());
            io_->RemoveInputTrack(stopped->GetReader());
          }
        };
        auto request = [&] {
          devices_->InjectPlayRequest(1920, 48000, 2);  // 10 ms
          devices_->RunPending();
        };
        // The converter takes the channels as anti-phase from the first
        // chunk past two seconds (chunk 100).
        const size_t base = anti ? 96000 : 0;
        while (requested < base) {
          feed();
          request();
          requested += 480;
        }
        feed();
        devices_->TakePlayedSamples();
        // The first chunk: 10 ms handed, 10 kept, then handed.
        request();
        request();
        if (when == kMidCarry)
          request();  // the second chunk's first half handed
        if (when == kUnderWay) {
          effect->Arm();
          std::thread device(request);
          effect->WaitEntered();
          stop();
          effect->Open();
          device.join();
        } else {
          stop();
        }
        main_->RunUntilIdle();
        devices_->RunPending();
        for (int i = 0; i < 3; ++i)
          request();
        const std::vector<int16_t> played = devices_->TakePlayedSamples();
        ASSERT_EQ(size_t{(when == kAtBoundary ? 5 : 6) * 960u}, played.size());
        // The frames the device had before the stop, and those kept then.
        const size_t before = when == kMidCarry ? 1440 : 960;
        const size_t kept_until = when == kAtBoundary ? 960 : 1920;
        size_t wrong = 0;
        std::ostringstream first_wrong;
        // f counts from the base.
        for (size_t f = 0; f < played.size() / 2; ++f) {
          const bool silenced = (road == kAltered || road == kBoost) &&
                                f >= before && f < kept_until;
          int32_t s[2];
          for (int ch = 0; ch < 2; ++ch) {
            int32_t v = StereoSample(0, base + f, ch, anti) +
                        (f < before ? StereoSample(1, base + f, ch, anti) : 0);
            v = static_cast<int32_t>((int64_t{gain} * v) >> 16);
            if (road == kAltered)
              v = std::min(v + 1, 32767);
            s[ch] = v;
          }
          if (mono)
            s[0] = s[1] = anti ? (s[0] - s[1]) / 2 : (s[0] + s[1]) / 2;
          if (silenced)
            s[0] = s[1] = 0;
          if (road == kBoost && !silenced)
            continue;  // the limiter's output is not written here
          if (s[0] != played[2 * f] || s[1] != played[2 * f + 1]) {
            if (wrong++ == 0) {
              first_wrong << "frame " << f << ": " << played[2 * f] << ", "
                          << played[2 * f + 1] << " for " << s[0] << ", "
                          << s[1];
            }
          }
        }
        EXPECT_EQ(0u, wrong)
            << "frames not as the road makes them, first " << first_wrong.str();
        io_->RemoveInputTrack(kept->GetReader());
        if (mono)
          io_->RemoveOutputTrack(capture->GetWriter());
        TearDownService();
      }
    }
  }
}

// The end of the last track, owed to a device held up in the request that
// took it, waits for the device's next request while the device may come
// back: played when it asks within 6 s of its last request; a device that
// asked for nothing longer is gone, and the player stops without it.
TEST_F(AudioIoServiceTest, AnEndOwedToADeviceGoneForGoodStopsThePlayer) {
  for (bool back : {true, false}) {
    SCOPED_TRACE(back ? "back after 5 s" : "gone");
    Make(Config(48000, 1, 480));
    std::vector<int16_t> signal;
    std::shared_ptr<AudioTrack> track = NumberedTrack("ended", 1, &signal);
    io_->AddInputTrack(track->GetReader());
    devices_->RunPending();
    devices_->TakePlayedSamples();
    EXPECT_TRUE(ReturnsWhileARequestIsHeld(
        [&] { io_->RemoveInputTrack(track->GetReader()); }, io_.get(),
        devices_.get()));
    devices_->TakePlayedSamples();
    // 5 s without a request: still owed, the player runs.
    clock_.AdvanceMs(5000);
    for (int i = 0; i < 20 && main_->pending() > 0; ++i)
      main_->RunNext();
    devices_->RunPending();
    EXPECT_TRUE(devices_->CreatePlayer()->IsRunning());
    if (back) {
      devices_->InjectPlayRequest(960, 48000, 1);
      devices_->RunPending();
      const std::vector<int16_t> owed(signal.begin() + 480,
                                      signal.begin() + 960);
      EXPECT_EQ(owed, Audible(devices_.get()));
    } else {
      clock_.AdvanceMs(1000);
    }
    for (int i = 0; i < 20 && main_->pending() > 0 &&
                    devices_->CreatePlayer()->IsRunning();
         ++i) {
      main_->RunNext();
      devices_->RunPending();
    }
    EXPECT_FALSE(devices_->CreatePlayer()->IsRunning());
    EXPECT_TRUE(Audible(devices_.get()).empty());
    TearDownService();
  }
}

TEST_F(AudioIoServiceTest, CaptureReachesTheTrackWithLevelsPerChannel) {
  struct Case {
    int32_t rate;
    int32_t frames;
    int32_t jitter;
    int32_t track_rate;
  };
  const Case kCases[] = {
      {48000, 512, 0, 48000}, {44100, 441, 0, 48000}, {48000, 256, 40, 48000},
      {16000, 160, 0, 16000}, {8000, 80, 10, 16000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.frames));
    FakeAudioDeviceConfig config = Config(c.rate, 2, c.frames);
    config.capture.frames_jitter = c.jitter;
    // Left peaks at 8000, right at 2000.
    config.capture_generator = [](int16_t* s, int32_t frames, int32_t ch,
                                  int64_t) {
      for (int32_t i = 0; i < frames; ++i) {
        s[i * ch] = static_cast<int16_t>(i % 2 ? 8000 : -8000);
        s[i * ch + 1] = static_cast<int16_t>(i % 2 ? 2000 : -2000);
      }
    };
    Make(config);
    auto track = CreateAudioTrack(kVoicePublish, "asr");
    io_->AddOutputTrack(track->GetWriter());
    Advance(200);
    ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 160; }))
        << track->GetCachedDurationMs();
    std::shared_ptr<AudioFrame> frame = track->GetReader()->ReadFrame(20);
    ASSERT_TRUE(frame);
    EXPECT_EQ(c.track_rate, frame->sample_rate());
    EXPECT_EQ(2, frame->channels());
    EXPECT_NE(0u, frame->capture_timestamp());
    EXPECT_EQ(8000, GetAudioCaptureState()->capture_level.Get(-1));
    EXPECT_EQ(2000, GetAudioCaptureState()->capture_level_right.Get(-1));
    EXPECT_GE(io_->statistics()->GetIoMs(AudioIoStatistics::kCapture), 160);
    io_->RemoveOutputTrack(track->GetWriter());
    TearDownService();
  }
}

// A WAV file with impulses at known times, distinct in each channel,
// captured in jittered callbacks, reaches the output track sample for
// sample: the road neither drops, repeats nor swaps anything.
TEST_F(AudioIoServiceTest, CapturedWavArrivesSampleExact) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string path = dir.GetPath().Append("impulses.wav").value();
  constexpr size_t kFrames = 48000 * 400 / 1000;
  std::vector<int16_t> file(2 * kFrames, 0);
  for (size_t frame : {0, 441, 1234, 5000, 9999, 17777, 19199})
    file[2 * frame] = 20000;
  for (size_t frame : {1, 777, 4321, 12345})
    file[2 * frame + 1] = -15000;
  {
    WavWriter writer(path, 48000, 2, false);
    writer.WriteSamples(file.data(), file.size());
  }
  FakeAudioDeviceConfig config = Config(48000, 1, 441);
  config.capture.frames_jitter = 40;
  config.capture_wav = path;
  Make(config);
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  Advance(420);
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 400; }))
      << track->GetCachedDurationMs();
  std::vector<int16_t> got;
  for (int i = 0; i < 20; ++i) {
    std::shared_ptr<AudioFrame> frame = track->GetReader()->ReadFrame(20);
    ASSERT_TRUE(frame) << i;
    ASSERT_EQ(48000, frame->sample_rate());
    ASSERT_EQ(2, frame->channels());
    got.insert(got.end(), frame->data(), frame->data() + frame->size() / 2);
  }
  ASSERT_EQ(file.size(), got.size());
  for (size_t i = 0; i < file.size(); ++i)
    ASSERT_EQ(file[i], got[i]) << "frame " << i / 2 << " channel " << i % 2;
}

// The recorder changes its format mid-stream and hands over an odd
// three-byte buffer: the output track follows with the new normalised
// format, and no frame mixes the two rates.
TEST_F(AudioIoServiceTest, CaptureFollowsAFormatChangeMidStream) {
  FakeAudioDeviceConfig config = Config(48000, 1, 441);
  config.capture_generator = ConstantGenerator(1200);
  config.capture.events = {{110, FakeDeviceEvent::kFormat, 8000, 1},
                           {110, FakeDeviceEvent::kRawCallback, 3}};
  Make(config);
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  Advance(100);
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 80; }));
  std::shared_ptr<AudioFrame> frame = track->GetReader()->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(48000, frame->sample_rate());
  EXPECT_EQ(1200, frame->data()[480]);

  Advance(200);
  // 8 kHz is normalised to 16 kHz; the track starts afresh in that format.
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 160; }))
      << track->GetCachedDurationMs();
  std::vector<std::shared_ptr<AudioFrame>> frames;
  while ((frame = track->GetReader()->ReadFrame(20)))
    frames.push_back(frame);
  ASSERT_GE(frames.size(), 8u);
  for (const auto& f : frames) {
    ASSERT_EQ(16000, f->sample_rate());
    ASSERT_EQ(1, f->channels());
    ASSERT_EQ(640u, f->size());
  }
  EXPECT_NEAR(1200, frames.back()->data()[160], 60);
}

TEST_F(AudioIoServiceTest, InvalidCaptureBuffersAreIgnored) {
  Make(Config(48000, 1, 480));
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  devices_->RunPending();
  test::LogCapture log;
  std::vector<uint8_t> pcm(1920, 1);
  devices_->InjectCapture(pcm, 0, 1);
  devices_->InjectCapture(pcm, 48000, 0);
  devices_->InjectCapture(pcm, -8000, 2);
  devices_->InjectCapture({}, 48000, 1);
  devices_->RunPending();
  io_->OnCaptureData(48000, 1, nullptr, 1920, 1000,
                     devices_->CreateRecorder().get());
  EXPECT_EQ(-1, GetAudioCaptureState()->capture_level.Get(-1));
  EXPECT_EQ(0, io_->statistics()->GetIoMs(AudioIoStatistics::kCapture));
  EXPECT_GE(log.Count("ignored a capture buffer"), 1);
  // Odd byte counts are cut to whole samples and still flow.
  devices_->InjectCapture(std::vector<uint8_t>(1921, 0), 48000, 1);
  devices_->InjectCapture(std::vector<uint8_t>(1921, 0), 48000, 1);
  devices_->RunPending();
  EXPECT_EQ(40, io_->statistics()->GetIoMs(AudioIoStatistics::kCapture));
}

TEST_F(AudioIoServiceTest, ReplacedRecorderFramesAreIgnored) {
  Make(Config(16000, 1, 160));
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  devices_->RunPending();
  auto old_recorder = devices_->CreateRecorder();
  ASSERT_TRUE(old_recorder->IsRunning());

  auto other = std::make_shared<FakeAudioDeviceService>(Config(16000, 1, 160));
  io_->SetRecorder(nullptr);  // warning, no change
  io_->SetRecorder(other->CreateRecorder());
  EXPECT_FALSE(old_recorder->IsRunning());
  EXPECT_TRUE(other->CreateRecorder()->IsRunning());
  devices_->RunPending();
  other->RunPending();
  const int64_t before = io_->statistics()->GetIoMs(AudioIoStatistics::kCapture);
  devices_->InjectCapture(std::vector<uint8_t>(640, 3), 16000, 1);
  devices_->RunPending();
  EXPECT_EQ(before, io_->statistics()->GetIoMs(AudioIoStatistics::kCapture));
  other->AdvanceMs(20);
  EXPECT_EQ(before + 20,
            io_->statistics()->GetIoMs(AudioIoStatistics::kCapture));
  other->Shutdown();
}

TEST_F(AudioIoServiceTest, ReplacedPlayerRequestsGetSilence) {
  Make(Config(16000, 1, 160));
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  tts->set_sample_value(900);
  io_->AddInputTrack(tts);
  devices_->RunPending();
  auto old_player = devices_->CreatePlayer();
  ASSERT_TRUE(old_player->IsRunning());

  auto other = std::make_shared<FakeAudioDeviceService>(Config(16000, 1, 160));
  io_->SetPlayer(nullptr);  // warning, no change
  EXPECT_TRUE(old_player->IsRunning());
  io_->SetPlayer(other->CreatePlayer());
  EXPECT_FALSE(old_player->IsRunning());
  EXPECT_TRUE(other->CreatePlayer()->IsRunning());
  devices_->RunPending();
  other->RunPending();
  devices_->TakePlayedSamples();
  other->TakePlayedSamples();
  const int reads = tts->reads();
  devices_->InjectPlayRequest(640, 16000, 1);
  devices_->RunPending();
  EXPECT_EQ(std::vector<int16_t>(320, 0), devices_->TakePlayedSamples());
  EXPECT_EQ(reads, tts->reads()) << "the old player's request mixes nothing";
  other->AdvanceMs(20);
  std::vector<int16_t> played = other->TakePlayedSamples();
  ASSERT_EQ(320u, played.size());
  EXPECT_EQ(900, played.front());
  EXPECT_EQ(900, played.back());
  other->Shutdown();
}

// Requests are served from whole chunks; the surplus waits in the carry
// frame.
TEST_F(AudioIoServiceTest, PlayoutChunksAndCarry) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    int32_t io_ms;
    int32_t request;
    std::vector<int32_t> buffered_ms;
    std::vector<int32_t> reads;  // mixes so far
  };
  const Case kCases[] = {
      {"48k mono 512 frames", 48000, 1, 20, 1024, {9, 18, 8}, {1, 2, 2}},
      {"44.1k stereo 10 ms", 44100, 2, 10, 1024, {4, 8, 2}, {1, 2, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Make(Config(c.rate, c.channels, 512));
    io_->SetIoDuration(c.io_ms);
    auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
    track->set_sample_value(100);
    io_->AddInputTrack(track);
    devices_->RunPending();  // the clock stays: requests come from the test
    const int reads_before = track->reads();
    for (size_t i = 0; i < c.buffered_ms.size(); ++i) {
      devices_->InjectPlayRequest(c.request, c.rate, c.channels);
      devices_->RunPending();
      EXPECT_EQ(c.buffered_ms[i], io_->GetPlayoutBufferedMs()) << i;
      EXPECT_EQ(c.reads[i], track->reads() - reads_before) << i;
    }
    std::vector<int16_t> played = devices_->TakePlayedSamples();
    ASSERT_EQ(c.buffered_ms.size() * c.request / 2, played.size());
    for (int16_t s : played)
      ASSERT_EQ(100, s);
    // A new format empties the carry.
    devices_->InjectPlayRequest(c.request, 32000, 1);
    devices_->RunPending();
    // 1024 bytes from chunks of 1280 (20 ms) or 640 (10 ms): 256 left.
    EXPECT_EQ(4, io_->GetPlayoutBufferedMs());
    TearDownService();
  }
}

// While a request is served, what it took from the tracks counts as
// buffered: a device thread held up inside its request (a busy machine)
// must not look drained to a play waiting for its last audio to be heard.
TEST_F(AudioIoServiceTest, ARequestUnderWayCountsAsBuffered) {
  Make(Config(48000, 2, 480));
  auto track = std::make_shared<FakeAudioTrack>(kBgmSourcePlayout, "bgm");
  track->set_sample_value(200);
  io_->AddInputTrack(track);
  devices_->RunPending();  // the clock stays: requests come from the test
  ASSERT_EQ(0, io_->GetPlayoutBufferedMs());
  track->CloseGate();
  std::thread device([&] {
    devices_->InjectPlayRequest(1920, 48000, 2);  // 10 ms of a 20 ms chunk
    devices_->RunPending();
  });
  track->WaitForReadAtGate();
  EXPECT_GT(io_->GetPlayoutBufferedMs(), 0);
  track->OpenGate();
  device.join();
  EXPECT_EQ(10, io_->GetPlayoutBufferedMs());
  std::vector<int16_t> played = devices_->TakePlayedSamples();
  ASSERT_EQ(960u, played.size());
  EXPECT_EQ(200, played.back());
}

TEST_F(AudioIoServiceTest, ZeroChunksAndIgnoredIoDurationsGiveSilence) {
  Make(Config(48000, 1, 480));
  auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  track->set_sample_value(500);
  io_->AddInputTrack(track);
  devices_->RunPending();
  test::LogCapture log;
  io_->SetIoDuration(0);
  io_->SetIoDuration(-10);
  EXPECT_EQ(20, io_->io_duration_ms());
  EXPECT_EQ(2, log.Count("ignored io duration"));
  struct Request {
    int32_t rate;
    int32_t channels;
  };
  // 20 ms of 10 Hz holds no sample; neither do rate 0 or no channels.
  for (Request r : {Request{10, 1}, Request{0, 1}, Request{48000, 0},
                    Request{-48000, 2}}) {
    devices_->InjectPlayRequest(64, r.rate, r.channels);
  }
  devices_->RunPending();
  std::vector<int16_t> played = devices_->TakePlayedSamples();
  EXPECT_EQ(std::vector<int16_t>(4 * 32, 0), played);
  // A one-second request is served whole.
  devices_->InjectPlayRequest(96000, 48000, 1);
  devices_->RunPending();
  played = devices_->TakePlayedSamples();
  ASSERT_EQ(48000u, played.size());
  EXPECT_EQ(500, played.front());
  EXPECT_EQ(500, played.back());
}

TEST_F(AudioIoServiceTest, PlayoutVolumeEffectAndLevel) {
  Make(Config(48000, 2, 960));
  auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  track->set_sample_value(8000);
  auto effect = std::make_shared<HalvingEffect>();
  test::LogCapture log;
  io_->AddPlayoutEffectFilter(3, effect);
  EXPECT_EQ(1, log.Count("No matching filter position, position: 3"));
  io_->AddPlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition, effect);
  io_->AddInputTrack(track);
  Advance(20);
  std::vector<int16_t> played = devices_->TakePlayedSamples();
  ASSERT_EQ(1920u, played.size());
  EXPECT_EQ(4000, played[0]);
  EXPECT_EQ(1, effect->calls.load());
  // Removing another filter keeps it; removing it drops it.
  io_->RemovePlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition,
                                 std::make_shared<HalvingEffect>());
  io_->SetPlayoutVolume(50);
  EXPECT_EQ(50, io_->GetPlayoutVolume());
  Advance(20);
  played = devices_->TakePlayedSamples();
  ASSERT_FALSE(played.empty());
  EXPECT_LT(played[0], 4000);
  EXPECT_GT(played[0], 0);
  io_->RemovePlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition,
                                 effect);
  io_->SetPlayoutVolume(100);
  Advance(20);
  played = devices_->TakePlayedSamples();
  EXPECT_EQ(8000, played[0]);
  EXPECT_EQ(2, effect->calls.load());
  timer_queue_->RunUntilIdle();
  for (int i = 0; i < 4; ++i)
    timer_queue_->RunNext();
  EXPECT_EQ(8000, GetAudioPlayoutState()->playout_level.Get(-1));
}

// A position-9 effect that makes the channels distinct: left 6000, right 0.
class LeftOnlyEffect : public AudioPlayoutFilter {
 public:
  void OnPlayoutFrame(AudioFrame* frame) override {
    int16_t* s = frame->MutableData();
    for (size_t i = 0; i + 1 < frame->size() / 2; i += 2) {
      s[i] = 6000;
      s[i + 1] = 0;
    }
  }
};

TEST_F(AudioIoServiceTest, StereoMixGoesMonoOnLoudspeakerWhileCapturing) {
  Make(Config(48000, 2, 960));
  io_->AddPlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition,
                              std::make_shared<LeftOnlyEffect>());
  auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  track->set_sample_value(1);
  io_->AddInputTrack(track);
  auto capture = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(capture->GetWriter());
  struct Case {
    int32_t route;
    bool mono;
  };
  int32_t previous = kAudioRouteUnknown;
  for (Case c : {Case{kAudioRouteSpeakerPhone, true},
                 Case{kAudioRouteWiredHeadset, false}}) {
    SCOPED_TRACE(c.route);
    FakeAudioDeviceService::PostRouteChange(previous, c.route);
    previous = c.route;
    devices_->TakePlayedSamples();
    Advance(20);
    std::vector<int16_t> played = devices_->TakePlayedSamples();
    ASSERT_EQ(1920u, played.size());
    if (c.mono) {
      EXPECT_EQ(played[0], played[1]);
      EXPECT_EQ(3000, played[0]);
    } else {
      EXPECT_EQ(6000, played[0]);
      EXPECT_EQ(0, played[1]);
    }
  }
}

// The mix goes mono only when every condition holds: a running recorder,
// no custom 3A and the audio-processing filter's DSP (version 2).
TEST_F(AudioIoServiceTest, MonoPlayoutNeedsEveryCondition) {
  struct Case {
    const char* name;
    bool capturing;
    bool custom_3a;
    int32_t dsp_version;
    bool mono;
  };
  const Case kCases[] = {
      {"every condition", true, false, 2, true},
      {"recorder stopped", false, false, 2, false},
      {"custom 3A", true, true, 2, false},
      {"classic DSP", true, false, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetConfigValue(AudioConfigKeys::GetInstance().dsp_version,
                   static_cast<uint64_t>(c.dsp_version), kMemory,
                   std::nullopt);
    Make(Config(48000, 2, 960));
    io_->AddPlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition,
                                std::make_shared<LeftOnlyEffect>());
    if (c.custom_3a)
      io_->SetCustom3AImplement(0x10, 0x20, 0, 0);
    auto capture = CreateAudioTrack(kVoicePublish, "asr");
    if (c.capturing)
      io_->AddOutputTrack(capture->GetWriter());
    FakeAudioDeviceService::PostRouteChange(kAudioRouteUnknown,
                                            kAudioRouteSpeakerPhone);
    auto track = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
    io_->AddInputTrack(track);
    Advance(20);
    EXPECT_EQ(c.capturing, io_->recorder_running());
    std::vector<int16_t> played = devices_->TakePlayedSamples();
    ASSERT_EQ(1920u, played.size());
    EXPECT_EQ(c.mono ? 3000 : 6000, played[0]);
    EXPECT_EQ(c.mono ? 3000 : 0, played[1]);
    EXPECT_EQ(c.mono ? 3000 : 0, played.back());
    TearDownService();
  }
}

class DumpPoints : public AudioDumpObserver {
 public:
  void OnAudioDump(const char* point) override {
    std::lock_guard<std::mutex> guard(mutex);
    points.insert(point);
  }
  std::set<std::string> Take() {
    std::lock_guard<std::mutex> guard(mutex);
    std::set<std::string> out;
    out.swap(points);
    return out;
  }
  std::mutex mutex;
  std::set<std::string> points;
};

// Without input tracks the player still runs the chunk road: silence
// reaches the device and the echo reference, and no mix position is
// served.
TEST_F(AudioIoServiceTest, EchoReferenceGetsZerosWithoutTracks) {
  Make(Config(48000, 1, 960));
  auto reference = std::make_shared<test::FakePlayoutFilter>("aec", &journal_);
  io_->AddPlayoutEffectFilter(AudioIOService::kPlayoutFilterPosition,
                              reference);
  auto effect = std::make_shared<HalvingEffect>();
  io_->AddPlayoutEffectFilter(AudioIOService::kPlayoutEffectPosition, effect);
  auto listener = std::make_shared<InterceptListener>();
  io_->AddInterceptor(FROM_HERE, {{}, kInterceptor_PlayoutMixAll, true},
                      listener);
  DumpPoints dumps;
  SetAudioDumpObserverForTesting(&dumps);
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  tts->set_sample_value(1000);
  io_->AddInputTrack(tts);
  Advance(20);
  ASSERT_TRUE(WaitUntil([&] { return reference->frames() >= 1; }));
  EXPECT_EQ(1000, reference->samples()[0] * 2) << "after the effect";
  EXPECT_EQ(std::vector<std::string>{"7::48000/1"}, listener->Take());
  // The player keeps running on a replaced device; play only silence now.
  io_->RemoveInputTrack(tts);
  devices_->CreatePlayer()->Start();
  devices_->TakePlayedSamples();
  Advance(40);
  ASSERT_TRUE(WaitUntil([&] { return reference->frames() >= 3; }));
  std::vector<int16_t> echo = reference->samples();
  EXPECT_EQ(std::vector<int16_t>(1920, 0),
            std::vector<int16_t>(echo.begin() + 960, echo.end()));
  EXPECT_EQ(std::vector<int16_t>(1920, 0), devices_->TakePlayedSamples());
  EXPECT_TRUE(listener->Take().empty());
  EXPECT_EQ(1, effect->calls.load());
  SetAudioDumpObserverForTesting(nullptr);
  EXPECT_EQ(1u, dumps.Take().count("audio_remote_tracks"));
}

// A mono capture becomes stereo after 3A when a writing After3A listener
// asked for two channels; the capture interceptors see their positions.
TEST_F(AudioIoServiceTest, CaptureInterceptorsAndTheAfter3AUpmix) {
  FakeAudioDeviceConfig config = Config(16000, 1, 160);
  config.capture_generator = SineGenerator(500, 3000);
  Make(config);
  auto raw = std::make_shared<InterceptListener>();
  auto after = std::make_shared<InterceptListener>();
  auto stereo = std::make_shared<InterceptListener>();
  io_->AddInterceptor(FROM_HERE, {{}, kInterceptor_RawCapture, true}, raw);
  io_->AddInterceptor(FROM_HERE, {{}, kInterceptor_AfterEffect, true}, after);
  DumpPoints dumps;
  SetAudioDumpObserverForTesting(&dumps);
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  Advance(40);
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 40; }));
  EXPECT_EQ((std::vector<std::string>{"0::16000/1", "0::16000/1"}),
            raw->Take());
  EXPECT_EQ((std::vector<std::string>{"2::16000/1", "2::16000/1"}),
            after->Take());
  EXPECT_EQ(1, track->GetReader()->ReadFrame(40)->channels());
  EXPECT_EQ(1u, dumps.Take().count("audio_user_capture_processed"));

  io_->AddInterceptor(FROM_HERE,
                      {{16000, 2, 160}, kInterceptor_After3A, false}, stereo);
  Advance(40);
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 40; }));
  std::shared_ptr<AudioFrame> frame = track->GetReader()->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(2, frame->channels());
  EXPECT_EQ(1280u, frame->size());  // 20 ms of 16 kHz stereo
  EXPECT_EQ(frame->data()[0], frame->data()[1]);
  EXPECT_EQ(frame->data()[10], frame->data()[11]);
  EXPECT_FALSE(stereo->Take().empty());
  SetAudioDumpObserverForTesting(nullptr);
}

// A listener that takes |ms| on the test's clock for every frame.
class SlowListener : public AudioInterceptorListener {
 public:
  SlowListener(test::FakeAudioClock* clock, int64_t ms)
      : clock_(clock), ms_(ms) {}
  void OnInterceptedAudioFrame(int32_t, const std::string&, bool, AudioFrame*,
                               bool*) override {
    clock_->AdvanceMs(ms_);
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};

 private:
  test::FakeAudioClock* const clock_;
  const int64_t ms_;
};

// Slow capture listeners hold no frame back and stay registered; a call
// over 500 ms (a debugger pause) is not reported.
TEST_F(AudioIoServiceTest, SlowCaptureListenersHoldNothingBack) {
  Make(Config(16000, 1, 160));
  auto raw = std::make_shared<SlowListener>(&clock_, 600);
  auto processed = std::make_shared<SlowListener>(&clock_, 11);
  io_->AddInterceptor(FROM_HERE, {{}, kInterceptor_RawCapture, false}, raw);
  io_->AddInterceptor(FROM_HERE, {{}, kInterceptor_AfterEffect, false},
                      processed);
  test::LogCapture log;
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  Advance(60);
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 60; }));
  EXPECT_EQ(3, raw->calls.load());
  EXPECT_EQ(3, processed->calls.load());
  EXPECT_EQ(0, log.Count("takes: 600ms"));
}

// On a headset route with monitoring on, the microphone is heard in the
// playout, through the ear-monitoring interceptors.
TEST_F(AudioIoServiceTest, EarMonitoringMixesTheMicrophoneIntoPlayout) {
  FakeAudioDeviceConfig config = Config(48000, 1, 480);
  config.capture_generator = ConstantGenerator(700);
  Make(config);
  auto listener = std::make_shared<InterceptListener>();
  io_->AddInterceptor(FROM_HERE, {{}, kInterceptor_EarMonitoring, true},
                      listener);
  FakeAudioDeviceService::PostRouteChange(kAudioRouteSpeakerPhone,
                                          kAudioRouteBluetoothHeadset);
  io_->EnableMonitoring(true);
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  tts->set_sample_value(100);
  io_->AddOutputTrack(track->GetWriter());
  io_->AddInputTrack(tts);
  Advance(100);
  std::vector<int16_t> played = devices_->TakePlayedSamples();
  ASSERT_EQ(4800u, played.size());
  EXPECT_EQ(100, played.front()) << "primed by the first request";
  EXPECT_EQ(800, played.back());
  EXPECT_FALSE(listener->Take().empty());
  io_->SetMonitoringVolume(0);
  Advance(20);
  played = devices_->TakePlayedSamples();
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(100, played.back());
}

TEST_F(AudioIoServiceTest, DevicePropertiesAndStopsReachThePreprocessor) {
  FakeAudioDeviceConfig config = Config(16000, 1, 160);
  config.capture.volume_type = kVolumeTypeVoip;
  Make(config);
  auto dsp = std::make_shared<test::FakeAudioFilter>("dsp", &journal_);
  io_->AddRecordFilter(1, dsp);
  auto track = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(track->GetWriter());
  Advance(20);
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 20; }));
  EXPECT_TRUE(dsp->last_status().is_VOIP_mode) << "queried at the first track";
  EXPECT_TRUE(dsp->last_status().is_capturing);
  AudioDeviceProperties old_properties;
  old_properties.volume_type = kVolumeTypeVoip;
  AudioDeviceProperties new_properties;
  new_properties.volume_type = kVolumeTypeMedia;
  FakeAudioDeviceService::PostDevicePropertiesChange(old_properties,
                                                     new_properties);
  Advance(20);
  ASSERT_TRUE(WaitUntil([&] { return track->GetCachedDurationMs() >= 40; }));
  EXPECT_FALSE(dsp->last_status().is_VOIP_mode);

  // A playout request leaves a carry; the player's stop drops it.
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  io_->AddInputTrack(tts);
  devices_->RunPending();
  devices_->InjectPlayRequest(100, 16000, 1);
  devices_->RunPending();
  EXPECT_EQ(16, io_->GetPlayoutBufferedMs());
  io_->RemoveInputTrack(tts);
  devices_->RunPending();
  EXPECT_EQ(0, io_->GetPlayoutBufferedMs());
  EXPECT_EQ(-1, GetAudioPlayoutState()->bgm_track_count.Get(-1));
}

TEST_F(AudioIoServiceTest, RemoteTrackCountsAndPerStreamInterceptors) {
  Make(Config(48000, 1, 960));
  auto listener = std::make_shared<InterceptListener>();
  io_->AddInterceptor(
      FROM_HERE,
      {{}, kInterceptor_RemoteSingleStreamAfterVolumeAdjust, true}, listener);
  io_->AddInterceptor(FROM_HERE, {{}, kInterceptor_BeforeEncoded, true},
                      listener);  // not served
  auto remote = std::make_shared<FakeAudioTrack>(kRemoteAudioJitterBuffer, "r1");
  remote->set_sample_value(10);
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  auto tts2 = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts2");
  io_->AddInputTrack(remote);
  io_->AddInputTrack(tts);
  io_->AddInputTrack(tts2);
  EXPECT_EQ(std::vector<std::string>{"33 0>1"}, notifications_->Take());
  EXPECT_EQ(3, io_->GetInputTrackCount(std::nullopt));
  EXPECT_EQ(2, io_->GetInputTrackCount(kExternalPlayout));
  Advance(20);
  EXPECT_EQ(std::vector<std::string>{"5:r1:48000/1"}, listener->Take());
  io_->RemoveInputTrack(remote);
  EXPECT_EQ(std::vector<std::string>{"33 1>0"}, notifications_->Take());
  Advance(20);
  EXPECT_TRUE(listener->Take().empty());
}

TEST_F(AudioIoServiceTest, InterruptionsAndErrorsAreNotified) {
  FakeAudioDeviceConfig config = Config(16000, 1, 160);
  config.capture.events = {{5, FakeDeviceEvent::kInterrupted},
                           {10, FakeDeviceEvent::kResumed},
                           {15, FakeDeviceEvent::kError, 3, -4}};
  config.playout.events = {{15, FakeDeviceEvent::kError, 7, 8},
                           {16, FakeDeviceEvent::kInterrupted}};
  Make(config);
  auto capture = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(capture->GetWriter());
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  io_->AddInputTrack(tts);
  Advance(7);
  EXPECT_EQ(2000, io_->GetAudioStateSnapshot().recorder_interruption);
  Advance(13);
  main_->RunUntilIdle();
  std::vector<std::string> events = notifications_->Take();
  const std::vector<std::string> expected = {
      "13 0 AudioDevice:recorder interrupted",
      "14 0 AudioDevice:recorder resumed from interruption",
      "31 3,-4",
      "32 7,8",
      "13 2 AudioDevice:player interrupted",
  };
  for (const std::string& e : expected) {
    EXPECT_EQ(1, std::count(events.begin(), events.end(), e)) << e;
  }
  EXPECT_EQ(0, io_->GetAudioStateSnapshot().recorder_interruption);
  EXPECT_EQ(1, GetAudioPlayoutState()->player_interrupted.Get(0));
}

TEST_F(AudioIoServiceTest, DelayReportRunsWhileTracksAreAttached) {
  Make(Config(48000, 1, 480));
  test::LogCapture log;
  auto remote = std::make_shared<FakeAudioTrack>(kRemoteAudioJitterBuffer, "r");
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  io_->AddInputTrack(remote);
  io_->AddInputTrack(tts);
  EXPECT_TRUE(io_->DelayReportActiveForTesting());
  ASSERT_TRUE(main_->RunNext());
  EXPECT_EQ(5000000, main_->now_us()) << "the first after 5 s";
  EXPECT_EQ(1, io_->delay_reports_for_testing());
  // Only the down-link line: no output track.
  EXPECT_EQ(1, log.Count("down-link mix and decode time plus max sync-buffer "
                         "cache is: 0 ms, speaker playout delay is: 0 ms."));
  EXPECT_EQ(0, log.Count("up-link"));
  ASSERT_TRUE(main_->RunNext());
  EXPECT_EQ(15000000, main_->now_us()) << "then every 10 s";
  EXPECT_EQ(2, io_->delay_reports_for_testing());
  // The last remote track goes: no output track, so the report stops even
  // though another input track remains.
  io_->RemoveInputTrack(remote);
  EXPECT_FALSE(io_->DelayReportActiveForTesting());
  while (main_->RunNext()) {
  }
  EXPECT_EQ(2, io_->delay_reports_for_testing());
  // A first output track starts it again, with both lines.
  auto capture = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(capture->GetWriter());
  const int64_t restart_us = main_->now_us();
  ASSERT_TRUE(main_->RunNext());
  EXPECT_EQ(restart_us + 5000000, main_->now_us());
  EXPECT_EQ(3, io_->delay_reports_for_testing());
  EXPECT_EQ(1, log.Count("up-link preprocess time plus algorithm buffer is: "
                         "0 ms, microphone record delay is: 0 ms."));
  // Both directions empty: the next report ends the series.
  io_->RemoveOutputTrack(capture->GetWriter());
  io_->RemoveInputTrack(tts);
  EXPECT_FALSE(io_->DelayReportActiveForTesting());
}

TEST_F(AudioIoServiceTest, RouteChangesLogAndDriveEarMonitoring) {
  Make(Config(48000, 1, 480));
  test::LogCapture log;
  io_->EnableMonitoring(true);
  EXPECT_FALSE(io_->ear_monitoring()->enabled()) << "unknown route";
  FakeAudioDeviceService::PostRouteChange(kAudioRouteSpeakerPhone,
                                          kAudioRouteWiredHeadset);
  EXPECT_EQ(1, log.Count("Audio route change from kSpeakerPhone to "
                         "kWiredHeadset"));
  EXPECT_EQ(kAudioRouteWiredHeadset, io_->route());
  EXPECT_TRUE(io_->ear_monitoring()->enabled());
  io_->EnableMonitoring(false);
  EXPECT_FALSE(io_->ear_monitoring()->enabled());
  io_->EnableMonitoring(true);
  // A properties change re-evaluates ear monitoring only when the device
  // changed (the object is switched off behind the service's back here).
  io_->ear_monitoring()->SetEnabled(false);
  AudioDeviceProperties a;
  AudioDeviceProperties b = a;
  b.volume_type = kVolumeTypeVoip;
  FakeAudioDeviceService::PostDevicePropertiesChange(a, b);
  EXPECT_FALSE(io_->ear_monitoring()->enabled()) << "volume type only";
  b.device = MakeRouteDeviceInfo(kAudioRouteWiredHeadset);
  FakeAudioDeviceService::PostDevicePropertiesChange(a, b);
  EXPECT_TRUE(io_->ear_monitoring()->enabled()) << "another device";
  FakeAudioDeviceService::PostRouteChange(kAudioRouteWiredHeadset,
                                          kAudioRouteSpeakerPhone);
  EXPECT_FALSE(io_->ear_monitoring()->enabled());
}

TEST_F(AudioIoServiceTest, ResetRestoresSettingsAndReleasesCaptureState) {
  Make(Config(48000, 1, 480));
  io_->SetPlayoutVolume(30);
  io_->SetIoDuration(10);
  std::shared_ptr<AudioCaptureState> before = GetAudioCaptureState();
  // The preprocessing thread's first look at the capture store (the DSP in
  // use, 2 by default) comes after Init: had it come after the reset, it
  // would have made and marked the new store.
  ASSERT_TRUE(WaitUntil([&] { return before->dsp_in_use.Get(-1) == 2; }));
  io_->Reset();
  EXPECT_EQ(100, io_->GetPlayoutVolume());
  EXPECT_EQ(20, io_->io_duration_ms());
  EXPECT_NE(before, GetAudioCaptureState());
  EXPECT_EQ(-1, GetAudioCaptureState()->dsp_in_use.Get(-1));
}

TEST_F(AudioIoServiceTest, SnapshotReadsTheStores) {
  FakeAudioDeviceConfig config = Config(16000, 1, 160);
  config.capture_generator = ConstantGenerator(1000);
  Make(config);
  io_->Reset();  // the stores are process-wide: start from empty ones
  AudioStateSnapshot snapshot = io_->GetAudioStateSnapshot();
  EXPECT_FALSE(snapshot.capture_level_before_filters);
  EXPECT_FALSE(snapshot.capture_level_after_filters);
  EXPECT_FALSE(snapshot.recorder_health);
  EXPECT_EQ(0, snapshot.recorder_interruption);
  EXPECT_FALSE(snapshot.player_health);
  EXPECT_FALSE(snapshot.playout_process_ms);
  EXPECT_FALSE(snapshot.playout_level);

  auto dsp = std::make_shared<test::FakeAudioFilter>("dsp", &journal_);
  dsp->set_delta(500);
  io_->AddRecordFilter(1, dsp);
  auto capture = CreateAudioTrack(kVoicePublish, "asr");
  io_->AddOutputTrack(capture->GetWriter());
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  tts->set_sample_value(-700);
  io_->AddInputTrack(tts);
  Advance(40);
  ASSERT_TRUE(WaitUntil([&] { return capture->GetCachedDurationMs() >= 40; }));
  // Health figures come from the device layer.
  GetAudioCaptureState()->recorder_health.Set(90);
  GetAudioPlayoutState()->player_health.Set(80);
  GetAudioPlayoutState()->playout_process_count.Set(12);
  timer_queue_->RunUntilIdle();
  for (int i = 0; i < 4; ++i)  // the 2 s window of the collectors ends
    timer_queue_->RunNext();
  snapshot = io_->GetAudioStateSnapshot();
  EXPECT_EQ(1000, snapshot.capture_level_before_filters.value_or(-1));
  EXPECT_EQ(1500, snapshot.capture_level_after_filters.value_or(-1));
  EXPECT_EQ(90, snapshot.recorder_health.value_or(-1));
  EXPECT_EQ(80, snapshot.player_health.value_or(-1));
  EXPECT_EQ(12, snapshot.playout_process_ms.value_or(-1));
  EXPECT_EQ(700, snapshot.playout_level.value_or(-1));
}

// Control threads change settings while both device threads run.
TEST_F(AudioIoServiceTest, SettingsChangeWhileAudioFlows) {
  FakeAudioDeviceConfig config = Config(48000, 2, 480);
  config.clock = FakeClockMode::kPaced;
  config.capture_generator = SineGenerator(440, 5000);
  devices_ = InstallFakeAudioDevice(config);
  io_ = AudioIOServiceImpl::Create();
  io_->Init();
  auto capture = CreateAudioTrack(kVoicePublish, "asr");
  auto tts = std::make_shared<FakeAudioTrack>(kExternalPlayout, "tts");
  tts->set_sample_value(300);
  io_->AddOutputTrack(capture->GetWriter());
  io_->AddInputTrack(tts);
  std::thread control([&] {
    for (int i = 0; i < 50; ++i) {
      io_->SetIoDuration(i % 2 ? 10 : 20);
      io_->EnableMonitoring(i % 3 == 0);
      io_->SetCustom3AImplement(i % 2, i % 2, 0, 0);
      io_->SetPlayoutVolume(50 + i);
      FakeAudioDeviceService::PostRouteChange(i % 5, (i + 1) % 5);
      io_->GetPlayoutBufferedMs();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  control.join();
  ASSERT_TRUE(WaitUntil([&] { return capture->GetCachedDurationMs() > 0; }));
  io_->RemoveInputTrack(tts);
  io_->RemoveOutputTrack(capture->GetWriter());
  EXPECT_GT(devices_->play_callbacks(), 0);
  EXPECT_GT(devices_->capture_callbacks(), 0);
}

}  // namespace
}  // namespace nuvela
