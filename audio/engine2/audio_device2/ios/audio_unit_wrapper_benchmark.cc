// The cost the device layer adds to a 10 ms callback at 48 kHz stereo
// (1920 bytes):
// - BM_BareRender / BM_BareInput: a callback making only the copies a
//   copying source (one 1920-byte copy) or a render plus a copying sink
//   (two copies) make;
// - BM_RenderPath: the platform render callback through the AudioUnit
//   wrapper, the AudioUnit player and the player common wrapper to a
//   copying source;
// - BM_InputPath: a 1920-byte render copy, then the AudioUnit recorder and
//   the recorder common wrapper to a copying sink.
// Counters per callback: heap allocations (global operator new) and
// blocking mutex acquisitions (pthread_mutex_lock; try-locks are not
// blocking), both expected 0 in steady state.
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager.h"
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager.h"
#include "audio/engine2/audio_device2/ios/audio_unit_device.h"
#include "audio/engine2/audio_device2/ios/audio_unit_wrapper2.h"
#include "base/test/allocation_counter.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"

namespace {

constexpr int32_t kBytes = 1920;
std::atomic<bool> g_count_locks{false};
std::atomic<uint64_t> g_locks{0};

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using LockFunction = int (*)(pthread_mutex_t*);
  static const LockFunction real_lock =
      reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (g_count_locks.load(std::memory_order_relaxed))
    g_locks.fetch_add(1, std::memory_order_relaxed);
  return real_lock(mutex);
}

namespace {

std::vector<uint8_t>& Pcm() {
  static std::vector<uint8_t>* pcm = [] {
    auto* v = new std::vector<uint8_t>(kBytes);
    for (int i = 0; i < kBytes; ++i)
      (*v)[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
    return v;
  }();
  return *pcm;
}

class CopyingEnds : public nuvela::AudioPlayerDataSource,
                    public nuvela::AudioRecorderDataSink {
 public:
  void OnPlayData(int32_t, int32_t, void* destination, int32_t length,
                  const nuvela::AudioPlayerCommonWrapper*, bool) override {
    memcpy(destination, Pcm().data(), static_cast<size_t>(length));
  }
  void OnCaptureData(int32_t, int32_t, const void* data, int32_t length,
                     uint32_t, const nuvela::AudioRecorderCommonWrapper*) override {
    memcpy(copy.data(), data, static_cast<size_t>(length));
  }
  std::vector<uint8_t> copy = std::vector<uint8_t>(kBytes);
};

// Runs |body| per iteration; reports allocations and blocking locks per
// callback over the timed loop.
template <class Body>
void Measure(benchmark::State& state, Body body) {
  for (int i = 0; i < 1000; ++i)
    body();  // warm up: buffers grown, statics made
  const uint64_t allocations = base::test::AllocationCount();
  g_locks = 0;
  g_count_locks = true;
  for (auto _ : state)
    body();
  g_count_locks = false;
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_callback"] =
      static_cast<double>(base::test::AllocationCount() - allocations) / n;
  state.counters["locks_per_callback"] = static_cast<double>(g_locks.load()) / n;
}

void BM_BareRender(benchmark::State& state) {
  std::vector<uint8_t> out(kBytes);
  Measure(state, [&] {
    memcpy(out.data(), Pcm().data(), kBytes);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_BareRender);

void BM_BareInput(benchmark::State& state) {
  std::vector<uint8_t> rendered(kBytes);
  std::vector<uint8_t> sunk(kBytes);
  Measure(state, [&] {
    memcpy(rendered.data(), Pcm().data(), kBytes);
    memcpy(sunk.data(), rendered.data(), kBytes);
    benchmark::DoNotOptimize(sunk.data());
  });
}
BENCHMARK(BM_BareInput);

void BM_RenderPath(benchmark::State& state) {
  NuvelaAudioUnitEngineConfig config;
  config.stepped = true;  // the engine runs no cycle of its own
  NuvelaAudioUnitConfigure(config);
  auto queue = std::make_shared<nuvela::test::ManualDispatchQueue>();
  auto wrapper = nuvela::AudioUnitWrapper2::Create(queue);
  auto player = std::make_shared<nuvela::AudioUnitPlayer>(wrapper);
  auto common = std::make_shared<nuvela::AudioPlayerCommonWrapperImpl>();
  auto ends = std::make_shared<CopyingEnds>();
  common->SetDataSource(ends);
  player->SetDataSource(
      std::weak_ptr<nuvela::AudioPlayDataSource>(common));
  player->Start();
  std::vector<uint8_t> out(kBytes);
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, kBytes, out.data()};
  Measure(state, [&] {
    list.mBuffers[0].mDataByteSize = kBytes;
    nuvela::AudioUnitWrapper2::RenderCallback(wrapper.get(), nullptr, nullptr,
                                              0, kBytes / 4, &list);
    benchmark::DoNotOptimize(out.data());
  });
  if (out[5] != Pcm()[5])
    state.SkipWithError("the source did not fill the buffer");
  player->Stop();
}
BENCHMARK(BM_RenderPath);

void BM_InputPath(benchmark::State& state) {
  auto queue = std::make_shared<nuvela::test::ManualDispatchQueue>();
  auto wrapper = nuvela::AudioUnitWrapper2::Create(queue);
  auto recorder = std::make_shared<nuvela::AudioUnitRecorder>(wrapper);
  auto common = std::make_shared<nuvela::AudioRecorderCommonWrapperImpl>();
  auto ends = std::make_shared<CopyingEnds>();
  common->SetDataSink(ends);
  recorder->SetDataSink(std::weak_ptr<nuvela::AudioCaptureDataSink>(common));
  std::vector<uint8_t> rendered(kBytes);
  Measure(state, [&] {
    memcpy(rendered.data(), Pcm().data(), kBytes);
    recorder->OnCaptureData(48000, 2, rendered.data(), kBytes);
    benchmark::DoNotOptimize(ends->copy.data());
  });
  if (ends->copy[5] != Pcm()[5])
    state.SkipWithError("the sink did not get the buffer");
}
BENCHMARK(BM_InputPath);

}  // namespace


