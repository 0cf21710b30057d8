/*
 * Checks the fake device's timing, audio paths, scripted events and lifetime through its public
 * interface. The two helper classes are handed to the device as sink, source and listeners, and
 * log what its threads call. A stepped test connects the helpers, calls Start, advances the clock
 * and then reads the logs, so its expected values can be exact. Starts and stops also need a step
 * before the listeners hear of them. The last test runs on real time and therefore checks only
 * bounds.
 */
#include "audio/engine2/io_service/test/fake_audio_device_service.h"

#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/common/audio_notifications.h"
#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Records what a device calls, with the calling thread.
class Recorder : public AudioRecorderDataSink,
                 public AudioRecorderEventListener {
 public:
  // One logged call. Listener events fill only the text and the thread; the numeric fields stay 0
  // and the samples empty.
  struct Call {
    std::string what;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t length = 0;
    uint32_t timestamp = 0;
    std::vector<int16_t> samples;
    std::thread::id thread;
  };

  void OnCaptureData(int32_t rate,
                     int32_t channels,
                     const void* data,
                     int32_t length,
                     uint32_t timestamp,
                     const AudioRecorderCommonWrapper* recorder) override {
    Call c;
    c.what = "data";
    c.rate = rate;
    c.channels = channels;
    c.length = length;
    c.timestamp = timestamp;
    // Copies the samples because the test compares them after the callback has returned. An odd
    // trailing byte is left out here but still counted in length: 3 bytes give one sample.
    c.samples.assign(static_cast<const int16_t*>(data),
                     static_cast<const int16_t*>(data) + length / 2);
    EXPECT_EQ(expected_recorder, recorder);
    Add(std::move(c));
  }
  void OnError(int32_t a, int32_t b) override {
    AddNamed("error " + std::to_string(a) + "," + std::to_string(b));
  }
  void OnInterrupted() override { AddNamed("interrupted"); }
  void OnResumedFromInterruption() override { AddNamed("resumed"); }
  void OnStarted(const AudioDeviceProperties& p) override {
    AddNamed("started " + p.ToString());
  }
  void OnStopped() override { AddNamed("stopped"); }

  // Empties the log by swapping, so a call returns just what arrived since the previous one.
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Call> out;
    out.swap(calls);
    return out;
  }
  // Goes through Take, so it empties the log too and the samples and formats of those calls are
  // gone.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Call& c : Take())
      names.push_back(c.what);
    return names;
  }

  // Has to be set before data can arrive: OnCaptureData compares it with the handle the device
  // passes, and a null left here fails the check.
  const AudioRecorderCommonWrapper* expected_recorder = nullptr;

 private:
  void AddNamed(std::string what) {
    Call c;
    c.what = std::move(what);
    Add(std::move(c));
  }
  void Add(Call c) {
    // The id must be read here, on the thread that makes the call; Take runs on the test's thread.
    c.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(std::move(c));
  }
  std::mutex mutex;
  std::vector<Call> calls;
};

// Fills each request with a running ramp.
class Source : public AudioPlayerDataSource, public AudioPlayerEventListener {
 public:
  void OnPlayData(int32_t rate,
                  int32_t channels,
                  void* destination,
                  int32_t length,
                  const AudioPlayerCommonWrapper*,
                  bool async_read) override {
    int16_t* out = static_cast<int16_t*>(destination);
    // The ramp runs on across requests, so lost, repeated or reordered audio shows as a break in
    // it. An odd length leaves its last byte unwritten: 7 bytes take three samples.
    for (int32_t i = 0; i < length / 2; ++i)
      out[i] = static_cast<int16_t>(next++);
    std::lock_guard<std::mutex> guard(mutex);
    requests.push_back(std::to_string(rate) + "/" + std::to_string(channels) +
                       ":" + std::to_string(length) +
                       (async_read ? " async" : ""));
  }
  void OnError(int32_t, int32_t) override {}
  void OnInterrupted() override {}
  void OnResumedFromInterruption() override {}
  void OnStarted(const AudioDeviceProperties&) override { ++started; }
  void OnStopped() override { ++stopped; }

  std::mutex mutex;
  std::vector<std::string> requests;
  int next = 0;
  int started = 0;
  int stopped = 0;
};

// Gives both directions the same format on the default stepped clock. Playout is a copy, so a test
// that changes config.capture afterwards leaves playout as it was.
FakeAudioDeviceConfig StepConfig(int32_t rate,
                                 int32_t channels,
                                 int32_t frames) {
  FakeAudioDeviceConfig config;
  config.capture.sample_rate = rate;
  config.capture.channels = channels;
  config.capture.frames_per_callback = frames;
  config.playout = config.capture;
  return config;
}

// 441 frames at 44100 Hz last 10 ms, so callbacks fall due at 10, 20, 30 and 40 ms.
TEST(FakeAudioDeviceServiceTest, SteppedCallbacksRunOnTheDeviceThreadWhenDue) {
  FakeAudioDeviceConfig config = StepConfig(44100, 1, 441);
  config.capture.device_type = kAudioDeviceCustomIo;
  // Each sample holds its frame's position in the signal, so the first and last sample of a
  // callback prove which frames it carried.
  config.capture_generator = [](int16_t* s, int32_t frames, int32_t ch,
                                int64_t position) {
    for (int32_t i = 0; i < frames * ch; ++i)
      s[i] = static_cast<int16_t>(position + i / ch);
  };
  auto devices = std::make_shared<FakeAudioDeviceService>(config);
  auto recorder = devices->CreateRecorder();
  // Asking again yields the same recorder, not a second one.
  EXPECT_EQ(recorder, devices->CreateRecorder());
  auto sink = std::make_shared<Recorder>();
  sink->expected_recorder = recorder.get();
  recorder->SetDataSink(sink);
  recorder->SetEventListener(sink);
  recorder->Start();
  // Start changes the running state at once, while OnStarted waits for the next step.
  EXPECT_TRUE(recorder->IsRunning());
  EXPECT_TRUE(sink->Take().empty()) << "nothing before the first step";

  // One millisecond short of the first callback, so this step delivers OnStarted alone.
  devices->AdvanceMs(9);
  std::vector<Recorder::Call> calls = sink->Take();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("started Recorder,VolumeType:kAuto,SampleRate:44100,Channels:1",
            calls[0].what);
  EXPECT_NE(std::this_thread::get_id(), calls[0].thread);

  devices->AdvanceMs(1);  // 10 ms: the first callback is due
  devices->AdvanceMs(30);
  calls = sink->Take();
  ASSERT_EQ(4u, calls.size());
  // Callback i begins at 10 * i ms and is stamped with that plus 1000. For i = 3 the timestamp is
  // 1030 and the samples run from 1323 to 1763; 441 mono samples take 882 bytes.
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(882, calls[i].length);
    EXPECT_EQ(1000u + 10 * i, calls[i].timestamp);
    EXPECT_EQ(static_cast<int16_t>(441 * i), calls[i].samples[0]);
    EXPECT_EQ(static_cast<int16_t>(441 * i + 440), calls[i].samples[440]);
  }
  EXPECT_EQ(4, devices->capture_callbacks());
  EXPECT_EQ(
      kAudioDeviceCustomIo,
      devices->GetCurrentDeviceStatus(kAudioSourceRecorder).device.device_type);

  recorder->Stop();
  EXPECT_FALSE(recorder->IsRunning());
  // Ten more callbacks would fit into this step if the recorder were still running; only the stop
  // notice may arrive.
  devices->AdvanceMs(100);
  EXPECT_EQ(std::vector<std::string>{"stopped"}, sink->Names());
}

TEST(FakeAudioDeviceServiceTest, JitteredSizesKeepTheRate) {
  struct Case {
    int32_t rate;
    int32_t frames;
    int32_t jitter;
  };
  const Case kCases[] = {
      {48000, 256, 0},  {48000, 512, 0},   {44100, 441, 0},
      {48000, 256, 64}, {48000, 512, 100}, {44100, 441, 40},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.frames) + "±" + std::to_string(c.jitter));
    FakeAudioDeviceConfig config = StepConfig(c.rate, 2, c.frames);
    config.capture.frames_jitter = c.jitter;
    config.capture.give_timestamps = false;
    auto devices = std::make_shared<FakeAudioDeviceService>(config);
    auto sink = std::make_shared<Recorder>();
    auto recorder = devices->CreateRecorder();
    sink->expected_recorder = recorder.get();
    recorder->SetDataSink(sink);
    recorder->Start();
    int64_t frames = 0;
    std::vector<int32_t> sizes;
    // Callbacks do not line up with the steps: 256 frames at 48 kHz last 5.33 ms, so a 10 ms step
    // brings one or two. The rate is therefore checked on the total after 100 steps.
    for (int step = 0; step < 100; ++step) {
      devices->AdvanceMs(10);
      for (const Recorder::Call& call : sink->Take()) {
        EXPECT_EQ(0u, call.timestamp);
        // A stereo frame is two 2-byte samples, hence 4 bytes.
        sizes.push_back(call.length / 4);
        frames += call.length / 4;
      }
    }
    // Every frame due within 1 s was delivered, and no more.
    EXPECT_LE(frames, c.rate);
    // What is missing from the full second is the one callback not yet due, at most frames +
    // jitter long. For 256±64 at 48 kHz the total must exceed 47680.
    EXPECT_GT(frames, c.rate - c.frames - c.jitter);
    int32_t smallest = *std::min_element(sizes.begin(), sizes.end());
    int32_t largest = *std::max_element(sizes.begin(), sizes.end());
    EXPECT_GE(smallest, c.frames - c.jitter);
    EXPECT_LE(largest, c.frames + c.jitter);
    // Without jitter the two bounds above already force every size to equal c.frames, so a spread
    // can be demanded only here.
    if (c.jitter > 0) {
      EXPECT_LT(smallest, largest);
    }
  }
}

TEST(FakeAudioDeviceServiceTest,
     WavCaptureTakesTheFileFormatThenSilenceOrLoop) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string path = dir.GetPath().Append("in.wav").value();
  std::vector<int16_t> file(2 * 480);  // 30 ms of 16 kHz stereo
  // Left samples hold their index and right samples its negative, so swapped or merged channels
  // would not match.
  for (size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<int16_t>(i % 2 ? -static_cast<int>(i) : i);
  {
    // The enclosing block destroys the writer, which completes the file before a device opens it.
    WavWriter writer(path, 16000, 2, false);
    writer.WriteSamples(file.data(), file.size());
  }
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop);
    // The file's 16 kHz stereo has to win over the 48 kHz mono given here. The 160 frames per
    // callback stay in force and last 10 ms at the file's rate.
    FakeAudioDeviceConfig config = StepConfig(48000, 1, 160);
    config.capture_wav = path;
    config.loop_capture_wav = loop;
    auto devices = std::make_shared<FakeAudioDeviceService>(config);
    auto sink = std::make_shared<Recorder>();
    auto recorder = devices->CreateRecorder();
    sink->expected_recorder = recorder.get();
    recorder->SetDataSink(sink);
    recorder->Start();
    devices->AdvanceMs(40);
    std::vector<int16_t> got;
    for (const Recorder::Call& call : sink->Take()) {
      EXPECT_EQ(16000, call.rate);
      EXPECT_EQ(2, call.channels);
      got.insert(got.end(), call.samples.begin(), call.samples.end());
    }
    // Four callbacks of 160 stereo frames make 1280 samples: the file's 960 and a tail of 320. The
    // tail is either silence or the first 320 samples of the file again.
    ASSERT_EQ(4u * 320, got.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), got.begin()));
    std::vector<int16_t> tail(got.begin() + file.size(), got.end());
    if (loop) {
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), file.begin()));
    } else {
      EXPECT_EQ(std::vector<int16_t>(tail.size(), 0), tail);
    }
  }
}

TEST(FakeAudioDeviceServiceTest, PlayoutGoesToTheTapAndTheWavFile) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string path = dir.GetPath().Append("out.wav").value();
  FakeAudioDeviceConfig config = StepConfig(48000, 2, 512);
  config.playout_wav = path;
  config.playout.async_read = true;
  auto devices = std::make_shared<FakeAudioDeviceService>(config);
  auto source = std::make_shared<Source>();
  auto player = devices->CreatePlayer();
  player->SetDataSource(source);
  player->SetEventListener(source);
  player->Start();
  devices->AdvanceMs(50);  // 2400 frames: four callbacks of 512
  devices->InjectPlayRequest(7, 48000, 2);  // odd byte counts are served
  devices->RunPending();
  player->Stop();
  // The stop is pending until a step runs it; without this one the stopped count would still be 0.
  devices->RunPending();
  EXPECT_EQ(1, source->started);
  EXPECT_EQ(1, source->stopped);
  EXPECT_EQ((std::vector<std::string>{
                "48000/2:2048 async", "48000/2:2048 async",
                "48000/2:2048 async", "48000/2:2048 async", "48000/2:7 async"}),
            source->requests);
  std::vector<int16_t> played = devices->TakePlayedSamples();
  // Four callbacks of 512 stereo frames give 4096 samples, and the 7 injected bytes add three
  // whole ones.
  ASSERT_EQ(4u * 1024 + 3, played.size());
  for (size_t i = 0; i < played.size(); ++i)
    ASSERT_EQ(static_cast<int16_t>(i), played[i]) << i;
  EXPECT_TRUE(devices->TakePlayedSamples().empty());
  // Completes the WAV file, so it must come before the reader opens it.
  devices->Shutdown();
  WavReader reader(path);
  EXPECT_EQ(48000, reader.sample_rate());
  EXPECT_EQ(2u, reader.num_channels());
  // The injected request's three samples hold one whole stereo frame, so the file gets two of them
  // and the third reaches only the tap.
  EXPECT_EQ(4u * 1024 + 2, reader.num_samples()) << "whole sample frames";
}

TEST(FakeAudioDeviceServiceTest, ScriptedEventsArriveInOrderWhileRunning) {
  FakeAudioDeviceConfig config = StepConfig(16000, 1, 160);
  // Times count from the making of the service, not from Start, and events with equal times run in
  // the order listed.
  config.capture.events = {
      {15, FakeDeviceEvent::kInterrupted},
      {15, FakeDeviceEvent::kResumed},
      {25, FakeDeviceEvent::kError, -5, 7},
      {25, FakeDeviceEvent::kFormat, 8000, 2},
      {25, FakeDeviceEvent::kRawCallback, 3},
  };
  auto devices = std::make_shared<FakeAudioDeviceService>(config);
  auto sink = std::make_shared<Recorder>();
  auto recorder = devices->CreateRecorder();
  sink->expected_recorder = recorder.get();
  recorder->SetDataSink(sink);
  recorder->SetEventListener(sink);
  devices->AdvanceMs(30);  // not running: nothing fires
  EXPECT_TRUE(sink->Take().empty());
  // Starts at 30 ms: every event runs at the start, the format change
  // before the raw callback; then one 20 ms callback is due by 50 ms.
  recorder->Start();
  devices->AdvanceMs(20);
  std::vector<std::string> summary;
  for (const Recorder::Call& c : sink->Take()) {
    // Eleven characters cut the long started text to "started Rec" and leave "interrupted" whole.
    summary.push_back(c.what == "data" ? "data " + std::to_string(c.rate) +
                                             "/" + std::to_string(c.channels) +
                                             ":" + std::to_string(c.length)
                                       : c.what.substr(0, 11));
  }
  // The raw callback brings its 3 bytes on top of the regular audio. After the format change 160
  // frames last 20 ms instead of 10 and take 160 * 2 * 2 = 640 bytes.
  EXPECT_EQ((std::vector<std::string>{"started Rec", "interrupted", "resumed",
                                      "error -5,7", "data 8000/2:3",
                                      "data 8000/2:640"}),
            summary);
}

class RouteObserver {
 public:
  void OnRoute(const AudioRouteChangedArgs& a) {
    log.push_back("route " + std::to_string(a.old_route) + ">" +
                  std::to_string(a.new_route));
  }
  void OnProperties(const AudioDevicePropertiesChangedArgs& a) {
    log.push_back("properties " +
                  VolumeTypeToString(a.old_properties.volume_type) + ">" +
                  VolumeTypeToString(a.new_properties.volume_type));
  }
  // Read as soon as the Post calls return, so the test relies on the notifications having been
  // delivered by then.
  std::vector<std::string> log;
};

TEST(FakeAudioDeviceServiceTest,
     InstalledAsServiceFourAndPostsDeviceNotifications) {
  // The registry is shared by the whole process, so a device installed earlier has to go before
  // this one is registered.
  ServiceRegistry::GetInstance()->ResetForTesting();
  auto devices = InstallFakeAudioDevice(StepConfig(48000, 1, 480));
  std::shared_ptr<AudioDeviceService> found;
  ASSERT_TRUE(ServiceRegistry::GetService(kAudioDeviceServiceId, &found));
  EXPECT_EQ(devices.get(), found.get());
  devices->SetVolumeType(kVolumeTypeVoip);
  EXPECT_EQ(kVolumeTypeVoip,
            found->GetCurrentDeviceStatus(kAudioSourcePlayer).volume_type);

  auto observer = std::make_shared<RouteObserver>();
  AddAudioNotificationObserver(kAudioRouteChanged, observer,
                               &RouteObserver::OnRoute);
  AddAudioNotificationObserver(kAudioDevicePropertiesChanged, observer,
                               &RouteObserver::OnProperties);
  FakeAudioDeviceService::PostRouteChange(kAudioRouteSpeakerPhone,
                                          kAudioRouteWiredHeadset);
  AudioDeviceProperties a, b;
  b.volume_type = kVolumeTypeMedia;
  FakeAudioDeviceService::PostDevicePropertiesChange(a, b);
  EXPECT_EQ((std::vector<std::string>{"route 0>2", "properties kAuto>kMedia"}),
            observer->log);
  // Leaves no device registered for tests that run later in the same process.
  ServiceRegistry::GetInstance()->ResetForTesting();
}

TEST(FakeAudioDeviceServiceTest, RecorderAndPlayerOutliveTheDevice) {
  FakeAudioDeviceConfig config = StepConfig(48000, 1, 480);
  // The two delays differ so that a mix-up of the directions would show.
  config.capture.delay_ms = 23;
  config.playout.delay_ms = 41;
  auto devices = std::make_shared<FakeAudioDeviceService>(config);
  std::shared_ptr<AudioRecorderCommonWrapper> recorder =
      devices->CreateRecorder();
  std::shared_ptr<AudioPlayerCommonWrapper> player = devices->CreatePlayer();
  recorder->Start();
  devices->RunPending();
  EXPECT_TRUE(recorder->IsRunning());
  // Drops the test's reference while the recorder is running and both handles are still held. The
  // service's destructor shuts its threads down.
  devices.reset();

  // What the device reported stays; the rest does nothing.
  EXPECT_EQ(23, recorder->GetRecordDelayMs());
  EXPECT_EQ(41, player->GetPlayoutDelayMs());
  EXPECT_FALSE(recorder->IsRunning());
  EXPECT_FALSE(player->IsRunning());
  auto sink = std::make_shared<Recorder>();
  auto source = std::make_shared<Source>();
  recorder->SetDataSink(sink);
  player->SetDataSource(source);
  recorder->Start();
  player->Start();
  recorder->Stop();
  player->Stop();
  EXPECT_TRUE(sink->Names().empty());
  EXPECT_TRUE(source->requests.empty());
}

TEST(FakeAudioDeviceServiceTest, PacedClockFollowsRealTime) {
  FakeAudioDeviceConfig config = StepConfig(48000, 1, 480);
  config.clock = FakeClockMode::kPaced;
  auto devices = std::make_shared<FakeAudioDeviceService>(config);
  auto sink = std::make_shared<Recorder>();
  auto source = std::make_shared<Source>();
  auto recorder = devices->CreateRecorder();
  auto player = devices->CreatePlayer();
  sink->expected_recorder = recorder.get();
  recorder->SetDataSink(sink);
  player->SetDataSource(source);
  const auto start = std::chrono::steady_clock::now();
  recorder->Start();
  player->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  recorder->Stop();
  player->Stop();
  const double elapsed_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - start)
                                .count();
  // Never ahead of real time; callbacks flowed on both threads.
  const int64_t captured = devices->capture_callbacks();
  // A callback lasts 10 ms, and the elapsed time is taken after both stops, so it covers the whole
  // run: 205 ms would allow 21 callbacks.
  EXPECT_LE(captured, elapsed_ms / 10 + 1);
  // One callback is enough, since a busy machine may wake the threads late.
  EXPECT_GE(captured, 1);
  EXPECT_GE(devices->play_callbacks(), 1);
  const int64_t after_stop = devices->capture_callbacks();
  // Three callback durations, long enough for a recorder that kept running to raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(after_stop, devices->capture_callbacks());
}

}  // namespace
}  // namespace nuvela
