/*
 * Bridges the exported create and destroy functions to the denoise pipeline. Calls go down through
 * the wrapper, and events come back up through the adapter, which holds the application's raw
 * listener pointer. The adapter is registered with the pipeline once, at construction, so changing
 * the listener swaps only that pointer under the adapter's lock.
 */
#include "sdk/voxcore/c_interface/audio_denoise_player_wrapper.h"

#include <limits>
#include <utility>

#include "nuvela_base/core/base_init.h"
#include "sdk/voxcore/denoise_player/audio_denoise_player_pipeline.h"

namespace nuvela {
namespace voxcore {
namespace player {

void AudioDenoisePlayerListenerAdapter::SetListener(
    IZRAudioDenoisePlayerListener* listener) {
  // Blocks while a callback runs on another thread, so a caller must not hold a lock which that
  // callback also needs.
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  listener_ = listener;
}

void AudioDenoisePlayerListenerAdapter::OnStarted() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (listener_)
    listener_->OnStarted();
}

void AudioDenoisePlayerListenerAdapter::OnProgress(int64_t progress_ms,
                                                   int64_t duration_ms) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (listener_)
    listener_->OnProgress(progress_ms, duration_ms);
}

// The listener gets a pointer into |message|, so it must copy the text to use it after the call
// returns.
void AudioDenoisePlayerListenerAdapter::OnCompleted(
    int32_t code, const std::string& message) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (listener_)
    listener_->OnCompleted(code, message.c_str());
}

AudioDenoisePlayerWrapper::AudioDenoisePlayerWrapper()
    : adapter_(std::make_shared<AudioDenoisePlayerListenerAdapter>()),
      pipeline_(AudioDenoisePlayerPipeline::Create()) {
  pipeline_->SetListener(adapter_);
}

AudioDenoisePlayerWrapper::~AudioDenoisePlayerWrapper() {
  // Detached first, so that nothing reported during the stop reaches a listener the application
  // may free next.
  adapter_->SetListener(nullptr);
  // The posted stop holds the pipeline until its teardown has run.
  pipeline_->Stop();
  pipeline_.reset();
}

void AudioDenoisePlayerWrapper::SetListener(
    IZRAudioDenoisePlayerListener* listener) {
  adapter_->SetListener(listener);
}

void AudioDenoisePlayerWrapper::Start(
    const ZRAudioDenoisePlayerStartParams* params) {
  AudioDenoisePlayerParams copy;
  if (params) {
    copy.source = params->source ? std::string(params->source) : std::string();
    copy.denoiser_type = params->denoiserType == 0 ? 0 : 1;
  } else {
    // Null |params| still reaches the pipeline, as an empty source with type 1.
    copy.denoiser_type = 1;
  }
  pipeline_->Start(copy);
}

void AudioDenoisePlayerWrapper::Stop() {
  pipeline_->Stop();
}

void AudioDenoisePlayerWrapper::Pause() {
  pipeline_->Pause();
}

void AudioDenoisePlayerWrapper::Resume() {
  pipeline_->Resume();
}

void AudioDenoisePlayerWrapper::SetVolume(int32_t volume) {
  pipeline_->SetVolume(volume);
}

void AudioDenoisePlayerWrapper::SeekTo(uint64_t milliseconds) {
  // Positions past the signed range are past every file's end.
  const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Clamped before the cast: 2^63 would otherwise turn into a negative position, while 5000 passes
  // unchanged.
  pipeline_->SeekTo(static_cast<int64_t>(milliseconds > most ? most : milliseconds));
}

int64_t AudioDenoisePlayerWrapper::GetDuration() {
  return pipeline_->GetDuration();
}

const char* AudioDenoisePlayerWrapper::CallExperimentalAPI(const char* json) {
  std::string result =
      pipeline_->CallExperimentalAPI(json ? std::string(json) : std::string());
  // Taken only after the pipeline has answered, so its call runs outside the lock.
  std::lock_guard<std::mutex> hold(mutex_);
  experimental_result_ = std::move(result);
  // Valid until the next call replaces the string or the player is destroyed.
  return experimental_result_.c_str();
}

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela

IZRAudioDenoisePlayer* ZRAudioDenoisePlayerCreate() {
  // The first public object starts the base library, logging included.
  nuvela::InitBaseLibrary(nuvela::BaseLibraryInitParams());
  return new nuvela::voxcore::player::AudioDenoisePlayerWrapper();
}

void ZRAudioDenoisePlayerDestroy(IZRAudioDenoisePlayer* player) {
  if (!player)
    return;
  // Waits out a running callback while the object is still whole, before destruction begins.
  player->SetListener(nullptr);
  delete player;
}
