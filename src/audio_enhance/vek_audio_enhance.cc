/*
 * Keeps a record per handle of what callers asked for and never touches the samples. SetConfig
 * stores the latest settings and counts accepted requests, Process counts calls and well-formed
 * frames, and GetRecord returns the result by value. All of them tolerate a null handle.
 */
#include "src/audio_enhance/vek_audio_enhance.h"

#include <new>

struct VekAudioEnhance {
  VekAudioEnhanceRecord record = {};
};

namespace {

// The length must match exactly: 44100 Hz needs 882 samples per channel, and 881 or 883 is
// refused.
bool IsTwentyMsFrame(int sample_rate, int channels, int samples_per_channel) {
  const bool rate_ok = sample_rate == 16000 || sample_rate == 32000 ||
                       sample_rate == 44100 || sample_rate == 48000;
  return rate_ok && (channels == 1 || channels == 2) &&
         samples_per_channel == sample_rate / 50;
}

bool IsEmpty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

}  // namespace

VekAudioEnhance* VekAudioEnhance_Create(int /*use_32khz*/,
                                        int /*filter_type*/,
                                        int /*low_power_delay_estimation*/) {
  // Value-initialised, so the counters start at zero; a failed allocation gives null instead of
  // throwing.
  return new (std::nothrow) VekAudioEnhance();
}

void VekAudioEnhance_Free(VekAudioEnhance* handle) {
  delete handle;
}

int VekAudioEnhance_SetConfig(VekAudioEnhance* handle,
                              int request,
                              const void* config) {
  if (handle == nullptr || config == nullptr)
    return -1;
  VekAudioEnhanceRecord& record = handle->record;
  switch (request) {
    case kVekAudioEnhanceAgcRequest:
      // The cast trusts request to name the type behind config, so a mismatched pair would be read
      // as the wrong struct.
      record.last_agc = *static_cast<const VekAudioEnhanceAgcConfig*>(config);
      ++record.agc_configs;
      return 0;
    case kVekAudioEnhanceAiVadRequest: {
      const auto* vad = static_cast<const VekAudioEnhanceAiVadConfig*>(config);
      record.last_ai_vad_mode = vad->mode;
      record.last_ai_vad_option = vad->option;
      // Only whether both paths are empty is kept, not the pointers, so the caller's strings need
      // not outlive the call.
      record.last_ai_vad_paths_empty =
          IsEmpty(vad->model_prototype_path) && IsEmpty(vad->model_path);
      ++record.ai_vad_configs;
      return 0;
    }
  }
  return -1;
}

void VekAudioEnhance_Process(VekAudioEnhance* handle,
                             int16_t* samples,
                             int sample_rate,
                             int channels,
                             int samples_per_channel) {
  if (handle == nullptr)
    return;
  // Counted before the frame is checked, so process_calls can exceed frames_processed.
  ++handle->record.process_calls;
  if (samples != nullptr &&
      IsTwentyMsFrame(sample_rate, channels, samples_per_channel))
    ++handle->record.frames_processed;
}

void VekAudioEnhance_ResetAgcState(VekAudioEnhance* handle) {
  if (handle != nullptr)
    ++handle->record.agc_resets;
}

VekAudioEnhanceRecord VekAudioEnhance_GetRecord(const VekAudioEnhance* handle) {
  if (handle == nullptr)
    return VekAudioEnhanceRecord{};
  return handle->record;
}
