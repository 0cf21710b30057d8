// VekAecAnsCore: the classic echo cancellation and noise suppression of one
// mono channel, one 20 ms frame at a time. The near frame is brought to the
// core rate (48 kHz, or 32 kHz when made for it); the 0-8 kHz band (or the
// whole 32 kHz frame) goes through the linear echo filter of the chosen
// type and the post-filter; at 48 kHz the two upper bands follow the
// post-filter's upper-band gain. The core decides when the post-filter
// mutes while the echo filter converges, follows the delay changes and
// jitter the delay aligner reports, and carries the settings through which
// the library's interface reaches its filters.
//
//   VekAecAnsCore* core = VekAecAnsCore_Create(0, 0);   // 48 kHz, type 0
//   VekAecAnsCore_SetAecEnabled(core, 1);
//   VekAecAnsCore_SetNlpLevel(core, 1);
//   VekAecAnsCore_SetNsLevel(core, 2);
//   // per frame:
//   VekAecAnsCore_CountFrame(core);
//   VekAecAnsCore_Process(core, near, 16000, 1, 320, far, 48000, 1, 960, out);
//   VekAecAnsCore_Free(core);
//
// Frames are interleaved 16-bit PCM of 20 ms (rate / 50 samples per
// channel) at 16, 32, 44.1 or 48 kHz, 1 or 2 channels; the far frame is the
// loudspeaker signal aligned with the near frame. The output has the near
// frame's rate and channel count and always all of its samples. The
// cleaned signal lags the input by 12 ms (the post-filter's overlap).
//
// Setters and getters ignore a null core. One core per channel, driven by
// one thread. Nothing allocates after Create except the rate converters,
// once each on the first frame that needs them (none for frames at the
// core rate).
#ifndef SRC_AECNS_AEC_ANS_CORE_H_
#define SRC_AECNS_AEC_ANS_CORE_H_

#include <stdint.h>

#include "src/aecns/echo_coherence.h"
#include "src/aecns/linear_filter0.h"
#include "src/aecns/linear_filter2.h"
#include "src/aecns/linear_filter_amdf.h"
#include "src/aecns/post_filter.h"
#include "src/ains/ains_processor.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/band_splitter.h"
#include "src/common/resample_core_ex.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_math.h"
#include "src/echo_support/onset_detector.h"

constexpr int kVekCoreAinsHolders = 3;  // AI noise levels 6, 7 and 8
// Far-end frames whose echo may reach the microphone: the filter's 100 ms
// and the aligner's up to 40 ms.
constexpr int kVekCoreFarFrames = 8;
// Far-end frames a microphone frame is compared with: lags up to 60 ms.
constexpr int kVekCoreLikenessFrames = 4;

struct VekAecAnsCore {
  int32_t frame_counter;  // frames while the AEC switch is on
  int32_t core_rate;      // 48000, or 32000
  int32_t block;          // L of the linear filter
  int32_t convergence_start;  // -1 until known
  // Frame and far-end credit of the last delay change (-1: none since the
  // reset), from which the converging window runs again.
  int32_t reconverge_start;
  float reconverge_credit;
  // Echo estimate over far-end energy while the filter is settled (-1:
  // not yet known): after a delay change, a microphone louder than the far
  // end can explain holds near speech.
  float echo_return;
  float echo_return_mean;  // the same, rising and falling alike
  float far_energy[kVekCoreFarFrames];  // of the last frames, newest last
  int32_t near_hold;                     // frames of near speech still held
  int32_t near_unproven;  // held for its level before the share was known
  // That hold's frames sound like the far end: its new path's echo.
  int32_t near_echo_like;
  // A frame level alone held since the change was unlike the far end.
  int32_t near_unlike;
  // The early share released such a hold (see kTalkerOverEcho).
  int32_t near_released;
  // A frame level alone held since the change sounded like the far end.
  int32_t near_echo_seen;
  // The last frame sounded like the far end and came far above the echo
  // peaks the settled path returned, or no higher than them: the Kalman
  // filter learns on the next.
  int32_t near_louder_path;
  // The share's lag where it last found echo for a while (-1: not since
  // the change), and the frames it has read echo at its present lag.
  int32_t echo_lag;
  int32_t echo_lag_seen;
  int32_t echo_lag_frames;
  // The last frame ran on a hold its level frames' likeness left
  // unplaced, and was neither loud nor unlike the far end: the Kalman
  // filter learns on the next.
  int32_t near_learn_tail;
  float near_floor;  // the microphone's quietest recent power (-1: none yet)
  // Tells a talker from the echo of a path the filter has not learnt yet.
  VekEchoCoherence* coherence;
  // A single frame's spectrum against the far end's last frames, for the
  // moments before the share means anything.
  VekFft* frame_fft;
  float* far_frames;   // kVekCoreLikenessFrames frames, newest last
  float* likeness_work;
  VekOnsetDetector* far_activity;
  float far_credit;
  VekDcRemover* dc_remover;
  int32_t filter_type;
  VekLinearFilter0* filter0;
  VekLinearFilterAmdf* filter1;
  VekLinearFilter2* filter2;
  int32_t filter_delay;       // samples
  VekRingBuffer* far_ring;    // floats
  VekRingBuffer* upper_delay; // int16, the top band's delay line
  VekPostFilter* post_filter;
  // Settings.
  int32_t aec_enabled;
  int32_t nlp_level;      // -1 off, 0 to 2 classic, 3 AI echo
  int32_t ai_ns_level;    // -1 none, 5 to 8
  int32_t convergence_mute_enabled;
  int32_t amdf_ai;
  int32_t delay_state;    // the delay estimator's stable flag
  VekBandSplitter* splitter;
  ResampleCoreEx* near_converter;
  ResampleCoreEx* far_converter;
  ResampleCoreEx* output_converter;
  ResampleCoreEx* far16_converter;
  int32_t mute_state;
  int32_t jitter_state;
  int32_t near_rate;      // of the last frame
  VekAinsProcessor* ains[kVekCoreAinsHolders];
  int32_t ai_ns_off;
};

// |use_32k| makes a 32 kHz core (one band) instead of a 48 kHz one;
// |filter_type| 0, 1 (the Kalman filter) or 2. Null on a bad type or when
// an allocation fails (nothing is kept).
VekAecAnsCore* VekAecAnsCore_Create(int use_32k, int filter_type);
void VekAecAnsCore_Free(VekAecAnsCore* core);
// Clears every adaptive state; the settings stay.
void VekAecAnsCore_Reset(VekAecAnsCore* core);
// One frame (see the file comment). Frames of other lengths, rates or
// channel counts, or null buffers, leave |out| untouched.
void VekAecAnsCore_Process(VekAecAnsCore* core, const int16_t* near,
                           int near_rate, int near_channels, int near_samples,
                           const int16_t* far, int far_rate, int far_channels,
                           int far_samples, int16_t* out);
// Advances the frame counter when the AEC switch is on; the host calls it
// once before each frame.
void VekAecAnsCore_CountFrame(VekAecAnsCore* core);

void VekAecAnsCore_SetAecEnabled(VekAecAnsCore* core, int enabled);
int VekAecAnsCore_GetAecEnabled(const VekAecAnsCore* core);
// -1 off, 0 to 2 classic, 3 AI echo; a change resets the post-filter.
void VekAecAnsCore_SetNlpLevel(VekAecAnsCore* core, int level);
int VekAecAnsCore_GetNlpLevel(const VekAecAnsCore* core);
void VekAecAnsCore_SetConvergenceMuteEnabled(VekAecAnsCore* core, int enabled);
int VekAecAnsCore_GetConvergenceMuteEnabled(const VekAecAnsCore* core);
// Classic suppression level, -1 off or 0 to 4.
void VekAecAnsCore_SetNsLevel(VekAecAnsCore* core, int level);
// AI noise level: -1 none, 5 the post-filter's, 6 to 8 the core's holders.
void VekAecAnsCore_SetAiNsLevel(VekAecAnsCore* core, int level);
void VekAecAnsCore_SetAinsAdaptive(VekAecAnsCore* core, int adaptive);
void VekAecAnsCore_SetAiNsModel(VekAecAnsCore* core, int level,
                                const char* proto, const char* model);
void VekAecAnsCore_SetFarFieldThreshold(VekAecAnsCore* core, float threshold);
void VekAecAnsCore_GetDccrnInfo(VekAecAnsCore* core, float* farfield_threshold,
                                int32_t* weak_suppress);
void VekAecAnsCore_SetWeakSuppress(VekAecAnsCore* core, int value);
void VekAecAnsCore_SetAiecModel(VekAecAnsCore* core, const char* proto,
                                const char* model, int version);
void VekAecAnsCore_GetAiecTime(const VekAecAnsCore* core, int32_t* ms);
void VekAecAnsCore_SetComfortNoise(VekAecAnsCore* core, int on);
int VekAecAnsCore_GetComfortNoise(const VekAecAnsCore* core);
void VekAecAnsCore_SetAmdfAi(VekAecAnsCore* core, int on);
// The delay estimator's stable flag.
void VekAecAnsCore_SetDelayState(VekAecAnsCore* core, int stable);
void VekAecAnsCore_SetMusicProbability(VekAecAnsCore* core, float probability);
void VekAecAnsCore_SetHeardNoiseLevel(VekAecAnsCore* core, float db);
void VekAecAnsCore_GetNoiseLevel(const VekAecAnsCore* core, float* db);
void VekAecAnsCore_SetAiNsOff(VekAecAnsCore* core, int off);
// With |known| 1, the convergence windows start at this frame unless they
// started already.
void VekAecAnsCore_MarkDelayKnown(VekAecAnsCore* core, int known);
// With |changed| 1, the linear filter starts again (the windows go on).
void VekAecAnsCore_SetDelayChangedState(VekAecAnsCore* core, int changed);
// The estimator's jitter flag; the post-filter hears of it while the near
// end is active and the far end (or the AI path) is too.
void VekAecAnsCore_SetDelayJitterState(VekAecAnsCore* core, int jitter);
// |slot| 1 to 7: the post-filter's AI echo holders (its DCCRN holder is
// reached through VekAecAnsCore_GetPostFilter).
void VekAecAnsCore_SetAiecFilter(VekAecAnsCore* core, int slot,
                                 AiecFilter* filter);
// |level| 6, 7 or 8.
void VekAecAnsCore_SetAinsFilter(VekAecAnsCore* core, int level,
                                 AinsFilter* filter);
// The post-filter, for the status getters of the library's interface and
// its DCCRN holder; null for a null core.
VekPostFilter* VekAecAnsCore_GetPostFilter(VekAecAnsCore* core);

// Below: the 0-8 kHz (or whole 32 kHz) block of n samples at the filter
// rate through the linear filter and the post-filter into |out|.
void block_process_lowband(VekAecAnsCore* core, const float* near,
                           const float* far, float* out, int n);

#endif  // SRC_AECNS_AEC_ANS_CORE_H_
