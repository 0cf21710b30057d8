// The audio I/O service's audio roads, called as the device threads call
// them:
// - BM_PlayData: OnPlayData of 10 ms of 48 kHz stereo (10 ms chunks, so one
//   mix per call) with 2 and 4 input tracks read synchronously, against
//   BM_PlainSaturatingSum, a loop adding the same preloaded frames with
//   saturation; heap allocations per call, of all threads (the echo
//   reference is handed to the preprocessing thread) and of the calling
//   (playout) thread alone, and the same with the echo reference track
//   replaced, which leaves the service's own work; and both with 2 tracks
//   while the recorder runs on the loudspeaker, where the mix goes mono.
// - BM_PlayDataAsync: the same with the mixer's cache thread reading ahead;
//   p50/p99 of the playout-thread time per call and its allocations.
// - BM_CaptureData: OnCaptureData of 10 ms of 48 kHz stereo with one
//   output track; allocations per call, of all threads and of the calling
//   (capture) thread alone.
// - BM_CaptureToTrackLatency: the paced fake device service; time from the raw
//   capture interceptor to the frame's arrival in the output track, p50/p99.
// - BM_StopPlayerAsyncTask: removing the last input track while the cache
//   thread runs (the mixer stops its thread).
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "audio/engine2/io_service/test/fake_audio_device_service.h"
#include "base/logging.h"
#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int32_t kRequestBytes = kRate / 100 * kChannels * 2;  // 10 ms

void Quiet() {
  static bool once = [] {
    base::SetMinLogLevel(base::LOG_ERROR);
    SetLogLevel(kError);
    return true;
  }();
  (void)once;
}

// An input track serving preloaded frames round-robin, without allocating.
class PreloadedTrack : public AudioTrackReader {
 public:
  explicit PreloadedTrack(int index) : id_("bench" + std::to_string(index)) {
    for (int i = 0; i < 4; ++i) {
      auto frame = std::make_shared<AudioFrame>(
          test::SineFrame(kRate, kChannels, 10, 220.0 * (index + 1), 9000,
                          480 * i));
      frames_.push_back(std::move(frame));
    }
  }
  const std::vector<std::shared_ptr<AudioFrame>>& frames() const {
    return frames_;
  }

  int32_t GetType() const override { return kExternalPlayout; }
  std::string GetId() const override { return id_; }
  int32_t GetCachedDurationMs() override { return 40; }
  std::shared_ptr<AudioTrackReader> GetReader() override { return nullptr; }
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }
  void SetDataListener(std::weak_ptr<AudioTrackDataListener>) override {}
  void SetVolume(int32_t) override {}
  int32_t GetVolume() override { return 100; }
  void SetMaxCacheMs(int32_t) override {}
  void SetMinCacheMs(int32_t) override {}
  void SetForceLoadingMs(int32_t) override {}
  bool HasReceivedFirstFrame() override { return true; }
  int32_t GetLevel() override { return 0; }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t) override { return Next(); }
  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat&,
                                        int32_t) override {
    return Next();
  }

 private:
  std::shared_ptr<AudioFrame> Next() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_[next_++ % frames_.size()];
  }
  const std::string id_;
  std::vector<std::shared_ptr<AudioFrame>> frames_;
  std::mutex mutex_;
  size_t next_ = 0;
};

// A service over a stepped fake device service whose clock never moves: the
// benchmark thread plays the device.
struct Rig {
  explicit Rig(int tracks) {
    Quiet();
    ServiceRegistry::GetInstance()->ResetForTesting();
    FakeAudioDeviceConfig config;
    config.playout.sample_rate = kRate;
    config.playout.channels = kChannels;
    config.capture = config.playout;
    config.playout_tap = false;
    devices = InstallFakeAudioDevice(config);
    io = AudioIOServiceImpl::Create();
    io->Init();
    io->SetIoDuration(10);
    for (int i = 0; i < tracks; ++i) {
      inputs.push_back(std::make_shared<PreloadedTrack>(i));
      io->AddInputTrack(inputs.back());
    }
    devices->RunPending();
    player = devices->CreatePlayer().get();
    recorder = devices->CreateRecorder().get();
  }
  ~Rig() {
    for (auto& track : inputs)
      io->RemoveInputTrack(track);
    devices->Shutdown();
    io.reset();
    ServiceRegistry::GetInstance()->ResetForTesting();
  }

  std::shared_ptr<FakeAudioDeviceService> devices;
  std::shared_ptr<AudioIOServiceImpl> io;
  std::vector<std::shared_ptr<PreloadedTrack>> inputs;
  const AudioPlayerCommonWrapper* player = nullptr;
  const AudioRecorderCommonWrapper* recorder = nullptr;
};

void Percentiles(benchmark::State& state, std::vector<double>* us) {
  if (us->empty())
    return;
  std::sort(us->begin(), us->end());
  state.counters["p50_us"] = (*us)[us->size() / 2];
  state.counters["p99_us"] = (*us)[us->size() * 99 / 100];
}

void BM_PlayData(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  auto reference = CreateAudioTrack(kAecReference, "elsewhere");
  if (state.range(1)) {
    // Someone else supplies the echo reference: the service's own cost.
    rig.io->ReplaceAecReferenceTrack(reference);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // posted
  }
  auto capture = CreateAudioTrack(kVoicePublish, "capture");
  if (state.range(2)) {
    FakeAudioDeviceService::PostRouteChange(kAudioRouteUnknown,
                                            kAudioRouteSpeakerPhone);
    rig.io->AddOutputTrack(capture->GetWriter());
    rig.devices->RunPending();
    if (!rig.io->recorder_running())
      state.SkipWithError("the recorder did not start");
  }
  std::vector<int16_t> out(kRequestBytes / 2);
  for (int i = 0; i < 10; ++i) {  // warm up buffers and converters
    rig.io->OnPlayData(kRate, kChannels, out.data(), kRequestBytes, rig.player,
                       false);
  }
  const uint64_t before = base::test::AllocationCount();
  const uint64_t here_before = base::test::ThreadAllocationCount();
  for (auto _ : state) {
    rig.io->OnPlayData(kRate, kChannels, out.data(), kRequestBytes, rig.player,
                       false);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(base::test::AllocationCount() - before),
      benchmark::Counter::kAvgIterations);
  state.counters["playout_thread_allocs_per_call"] = benchmark::Counter(
      static_cast<double>(base::test::ThreadAllocationCount() - here_before),
      benchmark::Counter::kAvgIterations);
  if (state.range(2))
    rig.io->RemoveOutputTrack(capture->GetWriter());
}
// (tracks, echo reference replaced, mono)
BENCHMARK(BM_PlayData)
    ->Args({2, 0, 0})
    ->Args({4, 0, 0})
    ->Args({2, 1, 0})
    ->Args({4, 1, 0})
    ->Args({2, 0, 1})
    ->Args({2, 1, 1});

void BM_PlainSaturatingSum(benchmark::State& state) {
  std::vector<std::shared_ptr<PreloadedTrack>> tracks;
  for (int i = 0; i < state.range(0); ++i)
    tracks.push_back(std::make_shared<PreloadedTrack>(i));
  std::vector<int16_t> out(kRequestBytes / 2);
  size_t n = 0;
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0);
    for (const auto& track : tracks) {
      const int16_t* in = track->frames()[n % 4]->data();
      for (size_t i = 0; i < out.size(); ++i) {
        const int32_t sum = out[i] + in[i];
        out[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, sum)));
      }
    }
    ++n;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainSaturatingSum)->Arg(2)->Arg(4);

void BM_PlayDataAsync(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  std::vector<int16_t> out(kRequestBytes / 2);
  std::vector<double> us;
  uint64_t here = 0;  // the calls' own, not the vector's
  for (auto _ : state) {
    const uint64_t here_before = base::test::ThreadAllocationCount();
    const auto start = Clock::now();
    rig.io->OnPlayData(kRate, kChannels, out.data(), kRequestBytes, rig.player,
                       true);
    const auto end = Clock::now();
    here += base::test::ThreadAllocationCount() - here_before;
    us.push_back(std::chrono::duration<double, std::micro>(end - start)
                     .count());
    benchmark::DoNotOptimize(out.data());
  }
  Percentiles(state, &us);
  state.counters["playout_thread_allocs_per_call"] = benchmark::Counter(
      static_cast<double>(here), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlayDataAsync)->Arg(2)->Arg(4);

void BM_CaptureData(benchmark::State& state) {
  Rig rig(0);
  auto track = CreateAudioTrack(kVoicePublish, "bench");
  rig.io->AddOutputTrack(track->GetWriter());
  rig.devices->RunPending();
  const std::vector<int16_t> pcm = test::Sine(kRate, kChannels, 10, 440, 8000);
  uint32_t timestamp = 1000;
  for (int i = 0; i < 10; ++i) {
    rig.io->OnCaptureData(kRate, kChannels, pcm.data(), kRequestBytes,
                          timestamp += 10, rig.recorder);
  }
  const uint64_t before = base::test::AllocationCount();
  const uint64_t here_before = base::test::ThreadAllocationCount();
  for (auto _ : state) {
    rig.io->OnCaptureData(kRate, kChannels, pcm.data(), kRequestBytes,
                          timestamp += 10, rig.recorder);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(base::test::AllocationCount() - before),
      benchmark::Counter::kAvgIterations);
  state.counters["capture_thread_allocs_per_call"] = benchmark::Counter(
      static_cast<double>(base::test::ThreadAllocationCount() - here_before),
      benchmark::Counter::kAvgIterations);
  rig.io->RemoveOutputTrack(track->GetWriter());
}
BENCHMARK(BM_CaptureData);

// Stamps each raw frame on the capture thread and its arrival in the
// output track on the preprocessing thread.
class LatencyProbe : public AudioInterceptorListener,
                     public AudioTrackDataListener {
 public:
  void OnInterceptedAudioFrame(int32_t, const std::string&, bool, AudioFrame*,
                               bool*) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.push_back(Clock::now());
  }
  void OnDataAvailable(const std::string&, int32_t, bool) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (sent_.empty())
      return;
    us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() -
                                                            sent_.front())
                      .count());
    sent_.pop_front();
  }
  std::vector<double> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return us_;
  }

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> sent_;
  std::vector<double> us_;
};

void BM_CaptureToTrackLatency(benchmark::State& state) {
  Quiet();
  ServiceRegistry::GetInstance()->ResetForTesting();
  FakeAudioDeviceConfig config;
  config.clock = FakeClockMode::kPaced;
  config.capture.sample_rate = kRate;
  config.capture.channels = kChannels;
  config.capture.frames_per_callback = 441;
  config.capture_generator = SineGenerator(440, 8000);
  auto devices = InstallFakeAudioDevice(config);
  auto io = AudioIOServiceImpl::Create();
  io->Init();
  auto probe = std::make_shared<LatencyProbe>();
  io->AddInterceptor(FROM_HERE, {{}, kInterceptor_RawCapture, true}, probe);
  auto track = CreateAudioTrack(kVoicePublish, "bench");
  track->GetReader()->SetDataListener(probe);
  io->AddOutputTrack(track->GetWriter());
  for (auto _ : state) {
    // One second of paced capture per iteration.
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
      while (track->GetReader()->ReadFrame(20)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  io->RemoveOutputTrack(track->GetWriter());
  devices->Shutdown();
  std::vector<double> us = probe->Take();
  state.counters["frames"] = static_cast<double>(us.size());
  Percentiles(state, &us);
  io.reset();
  ServiceRegistry::GetInstance()->ResetForTesting();
}
BENCHMARK(BM_CaptureToTrackLatency)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StopPlayerAsyncTask(benchmark::State& state) {
  Rig rig(0);
  auto track = std::make_shared<PreloadedTrack>(0);
  std::vector<int16_t> out(kRequestBytes / 2);
  for (auto _ : state) {
    rig.io->AddInputTrack(track);
    for (int i = 0; i < 5; ++i) {  // the cache thread starts and reads
      rig.io->OnPlayData(kRate, kChannels, out.data(), kRequestBytes,
                         rig.player, true);
    }
    const auto start = Clock::now();
    rig.io->RemoveInputTrack(track);  // stops the cache thread
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_StopPlayerAsyncTask)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvela
