// What the player's pull costs in audio output mode 0, as the real-time
// audio thread calls it, against the copy it cannot avoid, in the same run:
// BM_PipelineReadAudio pulls 20 ms of 48 kHz mono (1920 bytes) at a time
// through the pipeline's data-source face from one-second frames (a
// started pipeline whose player track nothing pulls); BM_Memcpy copies the
// same bytes from one such frame. Both report bytes per second (their
// ratio is the pull's overhead) and heap allocations per pull
// (allocs_per_pull, goal 0), counted on the calling thread with the global
// operator new. The pull that begins a frame leaves its progress notice to
// "nuvela_main"; allocations are also given apart for those pulls
// (allocs_per_frame_start) and for all others (allocs_per_other_pull).
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/test/allocation_counter.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/test/private_home.h"
#include "sdk/voxcore/tts/realtime_tts_pipeline.h"

namespace nuvela {
namespace voxcore {
namespace {

test::PrivateHome g_home;

constexpr int32_t kRate = 48000;
constexpr int kPullMs = 20;
constexpr size_t kPullBytes = kRate / 1000 * kPullMs * 2;

class StartListener : public IRealtimeTTSListener {
 public:
  void OnStarted() override {
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  void OnPlaybackProgress(const std::string&, const std::string&) override {}
  void OnSynthesizedAudioFrame(const SynthesizeAudioFrame&) override {}
  void OnCompleted(int32_t, const std::string&) override {}

  bool WaitStarted() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30),
                             [this] { return started_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
};

OfflineAudioChunk OneSecond() {
  OfflineAudioChunk chunk;
  chunk.text_id = "1#bench";  // the first start's turn
  chunk.pcm.assign(kRate, 0x1111);
  chunk.sample_rate = kRate;
  chunk.channels = 1;
  return chunk;
}

void BM_PipelineReadAudio(benchmark::State& state) {
  // Stepped and never moved: only the bench pulls.
  nuvela::test::UnitDevices devices;
  GetAudioIOService();
  RealtimeTTSPipeline::Settings settings;
  settings.make_offline_engine =
      [](std::weak_ptr<IOfflineTTSListener> listener) {
        OfflineTTSScript script;
        script.init_status = 0;
        return OfflineTTS::Create(std::move(listener), script);
      };
  std::shared_ptr<RealtimeTTSPipeline> pipeline =
      RealtimeTTSPipeline::Create(settings);
  auto listener = std::make_shared<StartListener>();
  pipeline->SetListener(listener);
  RealtimeTTSStartParams params;
  params.mode = 1;
  params.voice_name = "bench";
  params.audio_output_mode = 0;
  if (pipeline->Start(params) != 0 || !listener->WaitStarted()) {
    state.SkipWithError("no start");
    return;
  }
  uint64_t allocations = 0;
  uint64_t pulls = 0;
  // Pulls that begin a frame post its progress notice; the rest only copy.
  uint64_t start_allocations = 0;
  uint64_t starts = 0;
  bool empty = true;
  // As the player does: one record for every pull.
  TTSPlayerAudio audio;
  audio.pcm.reserve(kPullBytes);
  for (auto _ : state) {
    if (empty) {
      // Synthesis delivers a frame; not the audio thread's cost.
      state.PauseTiming();
      pipeline->OnAudioChunk(OneSecond());
      state.ResumeTiming();
    }
    const uint64_t before = base::test::ThreadAllocationCount();
    pipeline->ReadAudio(kPullMs, &audio);
    const uint64_t made = base::test::ThreadAllocationCount() - before;
    allocations += made;
    if (empty) {
      start_allocations += made;
      ++starts;
    }
    empty = audio.pcm.size() < kPullBytes;
    benchmark::DoNotOptimize(audio.pcm.data());
    ++pulls;
  }
  state.SetBytesProcessed(static_cast<int64_t>(pulls * kPullBytes));
  state.counters["allocs_per_pull"] =
      static_cast<double>(allocations) / static_cast<double>(pulls);
  state.counters["allocs_per_frame_start"] =
      static_cast<double>(start_allocations) / static_cast<double>(starts);
  state.counters["allocs_per_other_pull"] =
      pulls > starts ? static_cast<double>(allocations - start_allocations) /
                           static_cast<double>(pulls - starts)
                     : 0.0;
  pipeline->Stop();
  pipeline.reset();
  devices.Shutdown();
}
BENCHMARK(BM_PipelineReadAudio);

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> frame(kRate * 2, 0x11);
  std::vector<uint8_t> pcm(kPullBytes);
  size_t offset = 0;
  uint64_t allocations = 0;
  uint64_t pulls = 0;
  for (auto _ : state) {
    const uint64_t before = base::test::ThreadAllocationCount();
    memcpy(pcm.data(), frame.data() + offset, kPullBytes);
    allocations += base::test::ThreadAllocationCount() - before;
    benchmark::DoNotOptimize(pcm.data());
    offset = (offset + kPullBytes) % frame.size();
    ++pulls;
  }
  state.SetBytesProcessed(static_cast<int64_t>(pulls * kPullBytes));
  state.counters["allocs_per_pull"] =
      static_cast<double>(allocations) / static_cast<double>(pulls);
}
BENCHMARK(BM_Memcpy);

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
