// VekAgcEbuR128: the loudness AGC (mode VekAgcModeEbuR128). It raises quiet
// speech towards -14 LUFS (BS.1770, loudness_meter.h) by at most 30 dB and
// never attenuates on its own decision. Decisions come once per block of
// 4800 frames (100 ms at 48 kHz); the gain in dB glides towards the desired
// gain sample by sample, fast downwards and slowly upwards, much more slowly
// again while music is flagged. A two-state machine meters only blocks of
// active speech; while idle the gain stays where it was. Peaks are limited
// afterwards (agc_limiter.h, one limiter per channel).
//
//   VekAgcEbuR128* agc = VekAgcEbuR128_Create();      // idle, 0 dB
//   VekAgcEbuR128_SetVoiceProbability(agc, 0.9f);     // before each frame
//   VekAgcEbuR128_SetMusicProbability(agc, 0.0f);
//   VekAgcEbuR128_Process(agc, pcm, 48000, 2, 960);   // 20 ms stereo, in place
//   VekAgcEbuR128_Free(agc);
//
// Samples are 16-bit PCM, mono or interleaved stereo. The probabilities are
// used by the next block decision and then return to -1 (not set). When the
// smooth gain has moved more than 1 dB since the last report, one line is
// logged at level kVekLogGainChanged. Used on its handle's processing
// thread only.
#ifndef SRC_AGC_AGC_EBUR128_H_
#define SRC_AGC_AGC_EBUR128_H_

#include <stdint.h>

#include "src/agc/agc_limiter.h"
#include "src/agc/loudness_meter.h"
#include "src/common/audio_ring_buffer.h"

struct VekAgcEbuR128 {
  int32_t state;  // 0 idle, 1 active
  VekLoudnessMeter* meter;
  VekAgcLimiter* limiters[2];
  VekRingBuffer* queue;  // one stereo block of int16 samples
  float target;          // -14 LUFS
  float max_gain, min_gain;  // 30, -10 dB
  float onset_margin;    // 9 dB over the idle envelope
  float peak_floor;      // 328: quieter blocks are not speech
  int32_t low_voice_limit, low_peak_limit;  // 5 and 3 blocks
  float start_coefficient, steady_coefficient;  // envelope: 0.1, 0.00166
  int32_t start_period;  // 50 blocks
  float envelope_floor;  // -40 dBFS
  float voice_threshold, music_voice_threshold;  // 0.75, 0.9
  float desired_gain;    // dB
  float smooth_gain;     // dB, applied to the samples
  float held_gain;       // dB, desired gain while idle
  float last_gain;       // dB, last computed active gain
  // Per-frame smoothing: speech falling, speech rising, music falling,
  // music rising.
  float coefficients[4];
  int32_t music;         // music probability > 0.5 at the last block
  float envelope;        // slow peak envelope of idle blocks, 16-bit units
  int32_t block_counter;
  int32_t low_voice_count, low_peak_count;
  float voice_probability, music_probability;  // -1 when not set
  float logged_gain;     // smooth gain at the last log line
};

// Null when any part cannot be allocated (nothing stays allocated).
VekAgcEbuR128* VekAgcEbuR128_Create();
void VekAgcEbuR128_Free(VekAgcEbuR128* agc);
// Idle, 0 dB, counters cleared, probabilities -1, meter, queue and limiters
// reset.
void VekAgcEbuR128_Reset(VekAgcEbuR128* agc);
// Stored when >= 0, ignored otherwise (NaN included).
void VekAgcEbuR128_SetVoiceProbability(VekAgcEbuR128* agc, float probability);
void VekAgcEbuR128_SetMusicProbability(VekAgcEbuR128* agc, float probability);
// Processes |frames| frames of |channels| interleaved channels in place: 0,
// or -1 with the samples untouched for a null argument, channels other than
// 1 or 2, frames below 1 or channels x frames above 1920. |rate| (Hz) is
// used by the limiter only.
int VekAgcEbuR128_Process(VekAgcEbuR128* agc, int16_t* samples, int rate,
                          int channels, int frames);

#endif  // SRC_AGC_AGC_EBUR128_H_
