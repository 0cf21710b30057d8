/*
 * Runs music frames in place through one gain-control handle, which Process makes and sets up on
 * demand and Reset returns to its starting gain.
 */
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kLogInfo = 0;

// Gain control on with the adaptive control's first preset, starting at
// 0 dB.
constexpr VekAgcConfig kAdaptiveAgc = {0, 0, 0.0f};

}  // namespace

AudioBgmVolumeEqualizer::AudioBgmVolumeEqualizer(const Settings& settings)
    : settings_(settings) {}

AudioBgmVolumeEqualizer::~AudioBgmVolumeEqualizer() = default;

void AudioBgmVolumeEqualizer::Process(const std::shared_ptr<AudioFrame>& frame) {
  if (!frame)
    return;
  if (!create_tried_) {
    create_tried_ = true;
    LogPrint(kLogInfo, __FILE__, __LINE__, "create dsp handle.");
    handle_.reset(settings_.create_handle(1, 1, 1));
    if (handle_) {
      VekAudioEnhance_SetConfig(handle_.get(), kVekRequestAgc, &kAdaptiveAgc);
    }
  }
  if (!handle_)
    return;
  // Music is not speech: AI voice detection stays off, without models.
  const VekAiVadConfig vad = {0, 2, "", ""};
  // Sent again ahead of each frame, unlike the gain settings, which go in once when the handle is
  // made.
  VekAudioEnhance_SetConfig(handle_.get(), kVekRequestAiVad, &vad);
  int16_t* samples = frame->MutableData();
  // A frame without samples stops here, with the handle already made.
  if (samples == nullptr)
    return;
  // The length is per channel: 20 ms of 48 kHz stereo passes 960, not 1920.
  VekAudioEnhance_Process(handle_.get(), samples, frame->sample_rate(),
                          frame->channels(), frame->SamplesPerChannel());
}

void AudioBgmVolumeEqualizer::Reset() {
  if (!handle_)
    return;
  LogPrint(kLogInfo, __FILE__, __LINE__, "reset state.");
  // The handle stays; a gain raised by quiet music drops back to 0 dB.
  VekAudioEnhance_ResetAgcState(handle_.get());
}

}  // namespace nuvela
