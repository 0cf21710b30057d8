// VekAgcFixed: the fixed AGC, a fast fixed-point compressor-expander for one
// channel of 16-bit PCM. A static curve maps the short-term level to a gain
// (+25 dB for very quiet input, -4 dB at the curve's 0 dB point, less above
// it), applied per 16-sample sub-frame with linear interpolation inside each
// sub-frame. A fast and a slow envelope give the level; the slow one decays
// only while the voice probability says speech, so pauses do not pump the
// gain up; a gate pulls the gain towards the loud end of the curve.
//
//   VekAgcFixed* agc = VekAgcFixed_CreateGainTable();   // table built, gain 1.0
//   VekAgcFixed_SetVoiceProbability(agc, 0.9f);
//   VekAgcFixed_Process(agc, pcm, 320);                 // 20 ms at 16 kHz, in place
//   VekAgcFixed_Free(agc);
//
// Gains are Q16 (65536 is unity); envelopes are squared 16-bit samples. One
// instance per channel, used on its processing thread.
#ifndef SRC_AGC_AGC_FIXED_H_
#define SRC_AGC_AGC_FIXED_H_

#include <stdint.h>

constexpr int kVekAgcFixedTableSize = 32;
constexpr int kVekAgcFixedSubFrame = 16;
constexpr int kVekAgcFixedMaxSubFrames = 120;  // 1920 samples

struct VekAgcFixed {
  float compression_gain;  // 25 dB: gain for very quiet input
  float target_level;      // -4 dBFS: gain at the curve's 0 dB input point
  float ratio;             // 8
  float knee;              // 0.2
  // Q16 gains; entry z for an input energy of about 2^(31 - z).
  int32_t gain_table[kVekAgcFixedTableSize];
  int16_t sub_frame_length;  // 16
  int16_t sub_frame_count;   // of the last frame
  int32_t remainder;         // samples after the last full sub-frame
  float voice_probability;   // 1.0 after reset
  int32_t slow_envelope;
  int32_t fast_envelope;
  int16_t gate_memory;
  int32_t gain;  // Q16 gain at the end of the last frame
  int32_t envelope[kVekAgcFixedMaxSubFrames];
  int32_t gains[kVekAgcFixedMaxSubFrames + 1];
};

// Null when allocation fails.
VekAgcFixed* VekAgcFixed_CreateGainTable();
void VekAgcFixed_Free(VekAgcFixed* agc);
// Envelopes and gate 0, gain 65536, voice probability 1, table rebuilt.
void VekAgcFixed_Reset(VekAgcFixed* agc);
// Any value is accepted: NaN and values at or below 0 mean no speech, values
// above 0.99 count as 0.99.
void VekAgcFixed_SetVoiceProbability(VekAgcFixed* agc, float probability);
// Processes |n| samples in place: 0, or -1 (samples untouched) for a null
// argument or n outside 1..1920. Frames shorter than one sub-frame are
// scaled by the stored gain and leave the state as it was.
int VekAgcFixed_Process(VekAgcFixed* agc, int16_t* samples, int n);

#endif  // SRC_AGC_AGC_FIXED_H_
