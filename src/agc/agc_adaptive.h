// VekAgcAdaptive: the adaptive AGC (mode VekAgcModeAdaptive). It moves the
// level of speech into its preset's target band: it raises quiet signals
// slowly, by steps of 0.53 x 1.6 to 6.4 dB and only while the voice activity
// detector reports speech, and lowers loud ones fast, whatever the detector
// says. Each 10 ms call applies the gain decided by the previous call
// (ramped over the first half of the block), limits peaks (agc_limiter.h,
// one limiter per channel), then measures the result and decides the next
// gain. Gain changes of more than 4 dB since the last report are logged at
// level kVekLogGainChanged.
//
//   VekAgcAdaptive* agc = VekAgcAdaptive_Create();   // level -1, no preset
//   VekAgcAdaptive_SetGain(agc, 0.0f);
//   VekAgcAdaptive_SetLevel(agc, 1);                  // preset 1: -9..-5.5 dBFS
//   VekAgcAdaptive_SetVoiceProbability(agc, 0.9f);    // per 20 ms frame
//   update_gain(agc, pcm, 16000, 1, 160);             // first half, in place
//   update_gain(agc, pcm + 160, 16000, 1, 160);       // second half
//   VekAgcAdaptive_Free(agc);
//
// Samples are 16-bit PCM, mono or interleaved stereo, 10 ms per call. Used
// on the processing thread of its handle only.
#ifndef SRC_AGC_AGC_ADAPTIVE_H_
#define SRC_AGC_AGC_ADAPTIVE_H_

#include <stdint.h>

#include "src/agc/agc_limiter.h"

// Windowed peak hold of the measured level.
struct VekAgcLevelTracker {
  float* values;     // |allocated| slots, |capacity| of them in use
  int32_t capacity;  // window in calls
  int32_t count;     // values in the current window
  float held;        // dBFS; -90 at reset
  int32_t allocated;
};

struct VekAgcAdaptive {
  int32_t level;  // preset 0..2; -1 at creation
  int32_t call_counter;
  uint8_t voice;  // the last voice probability was above 0.7
  int32_t voiced_run;
  int32_t unvoiced_run;
  uint8_t speech;  // set after 10 voiced calls, cleared after 10 unvoiced
  int32_t calls_since_speech;
  float up_credit;
  float down_credit;
  float calls_since_update;
  VekAgcLevelTracker tracker;
  VekAgcLimiter* limiters[2];
  int32_t increases;
  float gain;           // linear gain for the next call
  float previous_gain;  // linear gain of the previous call
  float envelope;       // dBFS
  float max_gain, min_gain;  // linear
  float logged_gain;    // dB last reported
  float upper_target, lower_target;  // dBFS
  float up_factor;      // 0.53
  float up_threshold;
  float down_factor;    // -0.45
  float down_threshold; // 8
  float up_hold_off;    // calls between increases
  float down_hold_off;  // 0
};

// Null when an allocation fails (nothing stays allocated).
VekAgcAdaptive* VekAgcAdaptive_Create();
// Null-safe.
void VekAgcAdaptive_Free(VekAgcAdaptive* agc);
// Back to unity gain and no history; the preset stays.
void VekAgcAdaptive_Reset(VekAgcAdaptive* agc);
// Levels 0..2 load their preset; the level is stored whatever it is.
// Returns 0, or -1 when the tracker's window cannot be allocated (the
// previous preset then stays).
int VekAgcAdaptive_SetLevel(VekAgcAdaptive* agc, int level);
// Before the first call since creation or reset, the gain to ramp to in the
// first block; ignored afterwards, and for a gain that is not finite.
void VekAgcAdaptive_SetGain(VekAgcAdaptive* agc, float gain_db);
// Speech is flagged when |probability| exceeds 0.7 (NaN never does).
void VekAgcAdaptive_SetVoiceProbability(VekAgcAdaptive* agc, float probability);
int VekAgcAdaptive_GetLevel(const VekAgcAdaptive* agc);
// The gain for the next call in dB; 0 for a null handle, -90.3 for 0.
float VekAgcAdaptive_GetGainDb(const VekAgcAdaptive* agc);

// Applies the gain to one channel of |n| samples in place, ramping from
// |previous_gain| over the first n / 2, then limits it and rescales peaks
// above 32767 from the first sign change on.
void VekAgcAdaptive_ApplyGain(VekAgcLimiter* limiter, int16_t* samples, int n,
                              int rate, float gain, float previous_gain);

// Processes one 10 ms block of |samples_per_channel| frames in place: 0, or
// -1 with the samples untouched for a null argument, no preset loaded,
// samples_per_channel or channels below 1, or channels x
// samples_per_channel above 1920. Channel counts other than 1 and 2 are
// analysed but get no gain.
int update_gain(VekAgcAdaptive* agc, int16_t* samples, int rate, int channels,
                int samples_per_channel);

// Resizes the tracker's window: values cleared, held level -90. Grows the
// storage only. Returns 0, or -1 when it cannot grow (tracker unchanged).
int VekAgcLevelTracker_SetCapacity(VekAgcLevelTracker* tracker, int capacity);

#endif  // SRC_AGC_AGC_ADAPTIVE_H_
