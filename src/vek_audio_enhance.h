// VekAudioEnhance: the audio-processing library's one handle. It turns each
// 20 ms microphone frame, plus the loudspeaker frames pushed before it, into
// a cleaned frame: the loudspeaker reference is aligned to its echo by a
// measured delay, then the echo and noise cores, the voice probability and
// one of three gain controls run in a fixed order. Numbered request records
// set it up; bad arguments make every call a no-op (a refused frame is
// logged once per handle, and VekAudioEnhance_LastFrameProcessed tells).
// The interface is plain C: C and C++ callers include this header alike.
//
//   VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, 0);
//   VekAecConfig aec = {1, 1, -1, 0, 0, 0, NULL, NULL, 0};
//   VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
//   VekAnsConfig ans = {2, 1, NULL, NULL, 0.0f, 0};
//   VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
//   // every 20 ms, on one thread:
//   VekAudioEnhance_PushFarend(h, speaker, 16000, 1, 320);
//   VekAudioEnhance_Process(h, mic, 16000, 1, 320);   // in place
//   VekAudioEnhance_Free(h);
//
// Frames are interleaved 16-bit PCM of exactly rate / 50 samples per
// channel: near frames at 16000, 32000, 44100 or 48000 Hz with 1 or 2
// channels, far frames at any rate with 1 to 8 channels. The cleaned frame
// lags the input by the cores' 12 ms overlap.
//
// Threads: none inside; a handle is driven by one thread at a time (the
// caller serialises PushFarend, Process, SetConfig and the resets). Log
// lines go to the library's log sink (request 300 redirects it, for the
// whole process). Nothing is allocated after Create.
#ifndef SRC_VEK_AUDIO_ENHANCE_H_
#define SRC_VEK_AUDIO_ENHANCE_H_

#include <stdint.h>

#ifdef __cplusplus
#include "src/common/vek_log.h"
extern "C" {
#else
// Receives one finished log line (src/common/vek_log.h, where C++ callers
// also find the level codes).
typedef void (*VekLogDelegate)(void* user_data, int32_t level,
                               const char* text);
#endif

typedef struct VekAudioEnhance VekAudioEnhance;

// Request numbers of SetConfig and GetConfig (int values).
enum VekAudioEnhanceRequest {
  kVekRequestDelay = 100,        // VekDelayConfig
  kVekRequestAec = 101,          // VekAecConfig
  kVekRequestAns = 102,          // VekAnsConfig
  kVekRequestAgc = 103,          // VekAgcConfig
  kVekRequestStatus = 200,       // VekStatusSnapshot, GetConfig only
  kVekRequestLogDelegate = 300,  // VekLogDelegateConfig
  kVekRequestAiVad = 301,        // VekAiVadConfig
  kVekRequestAiChannel = 302,    // VekAiChannelConfig
  kVekRequestAiFilters = 303,    // VekAiFilterObjects
  kVekRequestMusicDetect = 304,  // VekMusicDetectConfig
  kVekRequestKws = 305,          // VekKwsConfig
};

typedef struct VekDelayConfig {
  float delay_ms;          // known echo delay; applied only when >= 0
  float delay_confidence;  // logged only
} VekDelayConfig;

typedef struct VekAecConfig {
  int32_t aec_enable;               // 0 off
  int32_t aec_nlp_level;            // 0 to 2 classic, 3 AI; -1 with AEC off
  int32_t soundcard_mode;           // -1 off; 0 or 1: AEC once echo is seen
  int32_t exact_compensation;       // 1: compensate the whole delay
  int32_t convergence_mute_enable;  // 1: mute while converging (mode -1)
  int32_t comfort_noise;            // 1 on
  const char* proto_path;           // AI echo model description
  const char* model_path;           // AI echo model weights
  int32_t aiec_version;             // AI echo filter of level 3
} VekAecConfig;

typedef struct VekAnsConfig {
  int32_t ans_level;  // -1 off; 0-4 classic; 5 post-filter AI; 6-8 core AI
  int32_t adaptive;
  const char* proto_path;
  const char* model_path;
  float ains_farfield_threshold;
  int32_t weak_suppress;  // keeps classic level 2 under an AI level
} VekAnsConfig;

// Every gain control reads the voice probability, which stays -1 unless a
// voice detector runs (request 301, mode 0 classic or 1 AI with its model):
// without one the adaptive AGC only lowers the gain, the fixed AGC's slow
// envelope never decays and the loudness AGC never starts.
typedef struct VekAgcConfig {
  int32_t agc_level;  // -1 off; otherwise on, the adaptive AGC's preset
  int32_t mode;       // 0 adaptive, 1 fixed, 2 EBU R128
  float gain;         // dB, the adaptive AGC's starting gain
} VekAgcConfig;

typedef struct VekLogDelegateConfig {
  VekLogDelegate log_delegate;
  void* user_data;
} VekLogDelegateConfig;

typedef struct VekAiVadConfig {
  int32_t mode;     // 1 AI, 0 classic, -1 none
  int32_t variant;  // 1 whole frames, 2 half frames (AI only)
  const char* proto_path;
  const char* model_path;
} VekAiVadConfig;

typedef struct VekAiChannelConfig {
  int32_t ai_channel;  // 1 core 1, 0 core 0, negative core 0 with both AI
} VekAiChannelConfig;

// The AI filter objects are C++ classes of the AI filter library; C callers
// only pass their pointers through.
#ifdef __cplusplus
class AiecFilter;
class AinsFilter;
class AinsFilterDccrn;
class AivadFilter;
class MusicDetectFilter;
class KwsFilter;
#else
typedef struct AiecFilter AiecFilter;
typedef struct AinsFilter AinsFilter;
typedef struct AinsFilterDccrn AinsFilterDccrn;
typedef struct AivadFilter AivadFilter;
typedef struct MusicDetectFilter MusicDetectFilter;
typedef struct KwsFilter KwsFilter;
#endif

// A null pointer leaves its place as it is. [0] goes to core 0, [1] to
// core 1.
typedef struct VekAiFilterObjects {
  AiecFilter* aiec_60m_amdf[2];    // aiec_version 1
  AiecFilter* aiec_95m_amdf[2];    // aiec_version 0
  AiecFilter* aiec_95m_mdf[2];     // aiec_version 2 and 4
  AiecFilter* aiec_105m_mdf[2];    // aiec_version 3
  AiecFilter* aiec_80m_smdf[2];    // aiec_version 5
  AiecFilter* aiec_v6[2];          // aiec_version 6
  AiecFilter* aiec_v7[2];          // aiec_version 7 and 8
  AinsFilterDccrn* ains_dccrn[2];  // ans_level 5
  AinsFilter* ains_percepnet[2];   // ans_level 6
  AinsFilter* ains_level7[2];
  AinsFilter* ains_level8[2];
  AivadFilter* aivad;
  AivadFilter* aivad2;
  MusicDetectFilter* ai_music_detect;
  KwsFilter* kws;
} VekAiFilterObjects;

typedef struct VekMusicDetectConfig {
  int32_t asd_mode;  // 0 on the input, 1 on the cleaned frame, else off
  const char* proto_path;
  const char* model_path;
} VekMusicDetectConfig;

typedef struct VekKwsConfig {
  int32_t kws_mode;  // 0 on, -1 off
  const char* proto_path;
  const char* model_path;
} VekKwsConfig;

enum { kVekSnapshotBins = 513 };

// Request 200's output; each pair is core 0, then core 1.
typedef struct VekStatusSnapshot {
  float echo_ratio[2];
  float echo_power_mean[2];
  float detection_value[2];  // always 0: no post-filter computes one
  float near_power[2][kVekSnapshotBins];
  float output_power[2][kVekSnapshotBins];
  float echo_level_db[2];
  int32_t bandwidth_hz[2];  // of the near end, for the last input rate
  float noise_level_db[2];
  float dccrn_value1[2];
  float dccrn_value2[2];
  float agc_gain_db;        // of the AGC mode chosen (request 102)
  float voice_probability;  // -1 while unknown
  float music_probability;  // -1 while unknown
  int32_t keyword_result;
} VekStatusSnapshot;

// A fixed nine-character build identifier.
const char* VekAudioEnhance_GetVersion(void);
// |use_32k| runs the cores at 32 kHz; |filter_type| 0, 1 or 2 picks the
// linear echo filter; |low_power_delay| the fingerprint delay estimator.
// Null when any part cannot be made (nothing stays allocated).
VekAudioEnhance* VekAudioEnhance_Create(int use_32k,
                                        int filter_type,
                                        int low_power_delay);
// Null is accepted (and logged).
void VekAudioEnhance_Free(VekAudioEnhance* handle);
// Clears the echo, noise and voice states; the delay compensation only
// when |reset_compensation| is non-zero. The echo-seen flag stays.
void VekAudioEnhance_ResetAecAnsState(VekAudioEnhance* handle,
                                      int reset_compensation);
void VekAudioEnhance_ResetAgcState(VekAudioEnhance* handle);
// |record| is the request's record; unknown requests and null records are
// ignored. Request 300 works without a handle.
void VekAudioEnhance_SetConfig(VekAudioEnhance* handle,
                               int request,
                               const void* record);
// Fills |out| (the request's record, or VekStatusSnapshot for 200).
void VekAudioEnhance_GetConfig(VekAudioEnhance* handle, int request, void* out);
// Taken only while AEC is on.
void VekAudioEnhance_PushFarend(VekAudioEnhance* handle,
                                const int16_t* pcm,
                                int sample_rate,
                                int channels,
                                int samples_per_channel);
void VekAudioEnhance_Process(VekAudioEnhance* handle,
                             int16_t* pcm,
                             int sample_rate,
                             int channels,
                             int samples_per_channel);
// 1 when the last Process ran its frame through the handle; 0 when that
// frame came back untouched because its arguments were refused or every
// stage is off, before the first Process, and for a null handle.
int VekAudioEnhance_LastFrameProcessed(const VekAudioEnhance* handle);
// Inference failures since the handle was made, each AI stage counted on
// every frame its model is missing or cannot run; the level-12 line says so
// only once per handle, and again after a request (101, 102, 301, 303, 304
// or 305) that may reconfigure the stage. 0 for a null handle.
uint32_t VekAudioEnhance_GetInferenceFailures(const VekAudioEnhance* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SRC_VEK_AUDIO_ENHANCE_H_
