// The caller's side of a safe-wrapper setter (cache write, then the post to
// the audio device runner) against the baseline of an empty closure posted
// to the same runner. The runner is drained, untimed, every 256 calls so
// that both measure a short queue.
#include <memory>

#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "audio/engine2/audio_device2/test/scripted_audio_system_api.h"
#include "base/bind.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {
namespace {

constexpr int kDrainEvery = 256;

// Answers like the scripted API but records no setter.
class SilentApi : public test::ScriptedAudioSystemApi {
 public:
  void SetVolume(const AudioDeviceInfo&, uint32_t) override {}
};

std::shared_ptr<DispatchQueue> DeviceQueue() {
  return GetDispatchQueue(100, -1, {});
}

void Drain(benchmark::State& state) {
  state.PauseTiming();
  test::RunAndWait(DeviceQueue().get(), base::BindOnce([] {}));
  state.ResumeTiming();
}

void BM_SafeWrapperSetVolume(benchmark::State& state) {
  auto api = std::make_shared<SilentApi>();
  AudioSystemApiSafeWrapper::Settings settings;
  settings.factory = api->Factory();
  auto wrapper = AudioSystemApiSafeWrapper::Create(std::move(settings));
  wrapper->Init();
  AudioDeviceInfo speaker;
  speaker.id = "spk";
  wrapper->SetCurrentDevice(speaker);
  uint32_t volume = 0;
  int pending = 0;
  for (auto _ : state) {
    wrapper->SetVolume(0, ++volume % 101);
    if (++pending == kDrainEvery) {
      pending = 0;
      Drain(state);
    }
  }
  test::RunAndWait(DeviceQueue().get(), base::BindOnce([] {}));
}
BENCHMARK(BM_SafeWrapperSetVolume);

void BM_EmptyClosureToDeviceRunner(benchmark::State& state) {
  std::shared_ptr<DispatchQueue> queue = DeviceQueue();
  int pending = 0;
  for (auto _ : state) {
    queue->PostTask(FROM_HERE, base::BindOnce([] {}));
    if (++pending == kDrainEvery) {
      pending = 0;
      Drain(state);
    }
  }
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
}
BENCHMARK(BM_EmptyClosureToDeviceRunner);

}  // namespace
}  // namespace nuvela
