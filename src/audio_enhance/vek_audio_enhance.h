// VekAudioEnhance: the audio-processing library's enhancement handle, as
// far as the background-music volume equaliser uses it: gain-control
// settings (request 103), voice-detection settings (request 301), 20 ms
// frame processing and a gain-state reset.
//
//   VekAudioEnhance* handle = VekAudioEnhance_Create(1, 1, 1);
//   VekAudioEnhanceAgcConfig agc = {0, 0, 0.0f};   // adaptive
//   VekAudioEnhance_SetConfig(handle, kVekAudioEnhanceAgcRequest, &agc);
//   VekAudioEnhance_Process(handle, pcm, 48000, 2, 960);  // in place
//   VekAudioEnhance_Free(handle);
//
// Samples are interleaved 16-bit PCM; only frames of exactly 20 ms
// (samples per channel = rate / 50) at 16000, 32000, 44100 or 48000 Hz with
// 1 or 2 channels are processed, others are left as they are.
//
// This build carries a stand-in until the processing core lands: it checks
// and records what it is asked (the settings, the frames it would process,
// the resets) and leaves every sample unchanged. The records are read
// through VekAudioEnhance_GetRecord; the real core keeps the same calls.
//
// Threading: one handle is used by one thread at a time; handles are
// independent.
#ifndef SRC_AUDIO_ENHANCE_VEK_AUDIO_ENHANCE_H_
#define SRC_AUDIO_ENHANCE_VEK_AUDIO_ENHANCE_H_

#include <stdint.h>

struct VekAudioEnhance;

// Request 103: gain control.
inline constexpr int kVekAudioEnhanceAgcRequest = 103;
// Request 301: AI voice detection.
inline constexpr int kVekAudioEnhanceAiVadRequest = 301;

struct VekAudioEnhanceAgcConfig {
  // -1 off, 0 adaptive, 1 fixed, 2 loudness-normalised.
  int level;
  int mode;
  // dB.
  float gain;
};

struct VekAudioEnhanceAiVadConfig {
  // 1 on.
  int mode;
  int option;
  // Null or empty without a model.
  const char* model_prototype_path;
  const char* model_path;
};

// Null when it cannot be made. Flags are 0 or 1.
VekAudioEnhance* VekAudioEnhance_Create(int use_32khz,
                                        int filter_type,
                                        int low_power_delay_estimation);
// Null is accepted.
void VekAudioEnhance_Free(VekAudioEnhance* handle);
// |config| points to the record of |request|. 0 when taken; -1 for a null
// handle or record or an unknown request.
int VekAudioEnhance_SetConfig(VekAudioEnhance* handle,
                              int request,
                              const void* config);
// Processes one 20 ms frame in place; other frames and a null handle are
// left unchanged.
void VekAudioEnhance_Process(VekAudioEnhance* handle,
                             int16_t* samples,
                             int sample_rate,
                             int channels,
                             int samples_per_channel);
// Null is accepted.
void VekAudioEnhance_ResetAgcState(VekAudioEnhance* handle);

// What the stand-in was asked, per handle.
struct VekAudioEnhanceRecord {
  int agc_configs;       // request 103 calls taken
  VekAudioEnhanceAgcConfig last_agc;
  int ai_vad_configs;    // request 301 calls taken
  int last_ai_vad_mode;
  int last_ai_vad_option;
  bool last_ai_vad_paths_empty;
  int process_calls;     // every Process call
  int frames_processed;  // of them, valid 20 ms frames
  int agc_resets;
};
// A copy of the handle's record; zeros for null.
VekAudioEnhanceRecord VekAudioEnhance_GetRecord(const VekAudioEnhance* handle);

#endif  // SRC_AUDIO_ENHANCE_VEK_AUDIO_ENHANCE_H_
