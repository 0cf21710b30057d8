// An application's setMode:error: that the hook blocks (flags 4 while the
// session is configured: the hook's check, its log line and call stack)
// against the same setter without the hook (the platform's own method).
#include "audio/engine2/audio_device2/ios/audio_session_hook.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/logger/logging.h"
#include "platform/avfoundation/av_audio_session.h"

namespace nuvela {
namespace {

void BM_UnhookedSetMode(benchmark::State& state) {
  AVAudioSession* session = AVAudioSession::sharedInstance();
  session->ResetForTesting();
  VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        session->setMode_error(AVAudioSessionModeVoiceChat, nullptr));
    if (state.iterations() % 1024 == 0) {
      state.PauseTiming();
      session->ClearCalls();
      state.ResumeTiming();
    }
  }
  session->ResetForTesting();
}
BENCHMARK(BM_UnhookedSetMode);

void BM_BlockedApplicationSetMode(benchmark::State& state) {
  AVAudioSession* session = AVAudioSession::sharedInstance();
  session->ResetForTesting();
  VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(4);
  VoxCore_NuvelaAudioSessionHookImpl::markAudioSessionStarted(true);
  // Only warnings pass: the hook's info line is built, then dropped, as in
  // an application that logs at warning level.
  const int32_t level = GetLogLevel();
  SetLogLevel(kWarning);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        session->setMode_error(AVAudioSessionModeVoiceChat, nullptr));
  }
  SetLogLevel(level);
  VoxCore_NuvelaAudioSessionHookImpl::markAudioSessionStarted(false);
  VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(0);
  session->ResetForTesting();
}
BENCHMARK(BM_BlockedApplicationSetMode);

}  // namespace
}  // namespace nuvela
