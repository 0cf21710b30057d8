// The playout mixer's cost per 10 ms chunk of 48 kHz stereo, 2 and 4
// tracks:
// - BM_MixSync: Mix on the calling thread over tracks that hand out
//   preloaded frames, against BM_PlainSaturatingSum, a loop adding the same
//   preloaded frames with saturation into the destination (the baseline);
//   counter allocs_per_mix: heap allocations per Mix (all threads).
// - BM_MixSyncRealTracks: the same over frame-list tracks written one frame
//   per chunk outside the timing; allocs_per_mix there includes the tracks'
//   own reads.
// - BM_MixAsyncPlayoutThread: the playout thread's share of an
//   asynchronous Mix (taking a finished set), paced 1 ms apart so that the
//   cache thread keeps up; counters p50_us and p99_us, and the same for
//   synchronous Mix in BM_MixSyncPercentiles.
// - BM_PostBoundClosure: what posting the cache loop to its thread costs
//   the poster (time and allocations), to attribute the asynchronous
//   figures.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio/common/audio_util.h"
#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/remote_audio_mixer.h"
#include "base/test/allocation_counter.h"
#include "base/bind.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int32_t kChunkMs = 10;
constexpr size_t kChunkBytes = kRate / 1000 * kChunkMs * kChannels * 2;

// Hands out one preloaded frame on every read.
class PreloadedTrack : public AudioTrackReader {
 public:
  explicit PreloadedTrack(int seed) {
    frame_ = std::make_shared<AudioFrame>(test::SineFrame(
        kRate, kChannels, kChunkMs, 220.0 * (seed + 1), 12000));
  }
  const AudioFrame& frame() const { return *frame_; }

  int32_t GetType() const override { return kExternalPlayout; }
  std::string GetId() const override { return "bench"; }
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
  std::shared_ptr<AudioFrame> ReadFrame(int32_t) override { return frame_; }
  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat&,
                                        int32_t) override {
    return frame_;
  }

 private:
  std::shared_ptr<AudioFrame> frame_;
};

std::vector<std::shared_ptr<PreloadedTrack>> MakeTracks(int count) {
  std::vector<std::shared_ptr<PreloadedTrack>> tracks;
  for (int i = 0; i < count; ++i)
    tracks.push_back(std::make_shared<PreloadedTrack>(i));
  return tracks;
}

void BM_PlainSaturatingSum(benchmark::State& state) {
  auto tracks = MakeTracks(static_cast<int>(state.range(0)));
  std::vector<int16_t> out(kChunkBytes / 2);
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0);
    for (const auto& track : tracks)
      MixAddSaturate(track->frame().data(), kChunkBytes, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainSaturatingSum)->Arg(2)->Arg(4);

void BM_MixSync(benchmark::State& state) {
  auto mixer = RemoteAudioMixer::Create({});
  for (const auto& track : MakeTracks(static_cast<int>(state.range(0))))
    mixer->AddTrack(track);
  std::vector<int16_t> out(kChunkBytes / 2);
  mixer->Mix(kRate, kChannels, out.data(), kChunkBytes, false);  // warm up
  const uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        mixer->Mix(kRate, kChannels, out.data(), kChunkBytes, false));
  }
  state.counters["allocs_per_mix"] = benchmark::Counter(
      static_cast<double>(base::test::AllocationCount() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MixSync)->Arg(2)->Arg(4);

void BM_MixSyncRealTracks(benchmark::State& state) {
  auto mixer = RemoteAudioMixer::Create({});
  std::vector<std::shared_ptr<AudioTrack>> tracks;
  std::vector<std::shared_ptr<AudioFrame>> sources;
  for (int i = 0; i < state.range(0); ++i) {
    tracks.push_back(CreateAudioTrack(kExternalPlayout, "t"));
    mixer->AddTrack(tracks.back()->GetReader());
    sources.push_back(std::make_shared<AudioFrame>(
        test::SineFrame(kRate, kChannels, 20, 220.0 * (i + 1), 12000)));
  }
  std::vector<int16_t> out(kChunkBytes / 2);
  uint64_t allocations = 0;
  int64_t chunk = 0;
  for (auto _ : state) {
    if (chunk++ % 2 == 0) {  // one 20 ms write serves two 10 ms chunks
      state.PauseTiming();
      for (size_t i = 0; i < tracks.size(); ++i)
        tracks[i]->GetWriter()->WriteFrame(
            std::make_shared<AudioFrame>(sources[i]->Clone()));
      state.ResumeTiming();
    }
    const uint64_t before = base::test::AllocationCount();
    benchmark::DoNotOptimize(
        mixer->Mix(kRate, kChannels, out.data(), kChunkBytes, false));
    allocations += base::test::AllocationCount() - before;
  }
  state.counters["allocs_per_mix"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MixSyncRealTracks)->Arg(2)->Arg(4);

// Times |calls| Mix calls paced 1 ms apart; reports p50 and p99 in µs.
void MixPercentiles(benchmark::State& state, bool async) {
  auto mixer = RemoteAudioMixer::Create({});
  for (const auto& track : MakeTracks(static_cast<int>(state.range(0))))
    mixer->AddTrack(track);
  std::vector<int16_t> out(kChunkBytes / 2);
  std::vector<double> micros;
  for (int i = 0; i < 20; ++i) {  // start the cache thread, fill its queue
    mixer->Mix(kRate, kChannels, out.data(), kChunkBytes, async);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int served = 0;
  const uint64_t before = base::test::AllocationCount();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    served += mixer->Mix(kRate, kChannels, out.data(), kChunkBytes, async);
    auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    micros.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const uint64_t allocations = base::test::AllocationCount() - before;
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["served_share"] =
        static_cast<double>(served) / static_cast<double>(micros.size());
    state.counters["allocs_per_mix_all_threads"] =
        static_cast<double>(allocations) / static_cast<double>(micros.size());
  }
  // Ends the cache thread before the tracks go.
  mixer->Mix(kRate, kChannels, out.data(), kChunkBytes, false);
}

void BM_MixAsyncPlayoutThread(benchmark::State& state) {
  MixPercentiles(state, true);
}
BENCHMARK(BM_MixAsyncPlayoutThread)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(2000);

void BM_MixSyncPercentiles(benchmark::State& state) {
  MixPercentiles(state, false);
}
BENCHMARK(BM_MixSyncPercentiles)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(2000);

void BM_PostBoundClosure(benchmark::State& state) {
  auto queue = ThreadManager::GetInstance()->CreateDedicatedQueue(
      kAudioPlayerThreadType, "bench", std::nullopt);
  base::RepeatingClosure closure = base::BindRepeating([] {});
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = base::test::AllocationCount();
    queue->PostTask(FROM_HERE, closure);
    allocations += base::test::AllocationCount() - before;
    state.PauseTiming();
    test::RunAndWait(queue.get(), base::BindOnce([] {}));
    state.ResumeTiming();
  }
  state.counters["allocs_per_post"] = benchmark::Counter(
      static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PostBoundClosure);

}  // namespace
}  // namespace nuvela
