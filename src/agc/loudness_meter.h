// VekLoudnessMeter: loudness in LUFS after ITU-R BS.1770 / EBU R128 for the
// loudness AGC: the short-term value over the last 3 s (30 blocks) and the
// gated integrated value over everything metered since reset. It takes
// 16-bit PCM of one or two interleaved channels and meters whole blocks of
// 4800 frames (100 ms at 48 kHz). The K-weighting filter is the 48 kHz one
// whatever the stream's rate, so at other rates blocks are longer and the
// weighting curve moves with the rate.
//
//   VekLoudnessMeter* meter = VekLoudnessMeter_Create();
//   VekLoudnessMeter_AddFrames(meter, pcm, 1, 48000);   // 10 blocks
//   float lufs = -200.0f;
//   VekLoudnessMeter_Integrated(meter, &lufs);          // 0; -23.0 for a -20 dBFS 1 kHz sine
//
// The integrated value is gated at -70 LUFS and 10 LU below the mean, on a
// histogram of 0.1 LU bins, so memory stays constant however long it runs.
// Threads: owned by one AGC, used on its processing thread.
#ifndef SRC_AGC_LOUDNESS_METER_H_
#define SRC_AGC_LOUDNESS_METER_H_

#include <stdint.h>

constexpr int kVekLoudnessBlockFrames = 4800;
constexpr int kVekLoudnessRingSize = 30;
constexpr int kVekLoudnessBins = 1000;

struct VekLoudnessMeter {
  float b[5];                 // K-weighting numerator, both stages in one
  float a[5];                 // and denominator
  float state[2][5];          // direct-form II delay line per channel
  float block_energy[2];      // sum of squared filter output, per channel
  uint64_t block_frames;      // frames in the open block
  uint64_t frames_needed;     // frames still missing from the open block
  float recent[kVekLoudnessRingSize];  // mean-square energy of recent blocks
  int32_t ring_index;         // next slot
  int32_t ring_count;         // filled slots, at most 30
  uint64_t histogram[kVekLoudnessBins];
  float bin_energy[kVekLoudnessBins];        // centre of each 0.1 LU bin
  float bin_boundary[kVekLoudnessBins + 1];  // [0] is the -70 LUFS gate
  float relative_gate;        // 0.1 (-10 LU)
};

// Null when allocation fails.
VekLoudnessMeter* VekLoudnessMeter_Create();
// Everything but the tables cleared; 4800 frames needed.
void VekLoudnessMeter_Reset(VekLoudnessMeter* meter);
void VekLoudnessMeter_Free(VekLoudnessMeter* meter);
// Meters |frames| frames of |channels| (1 or 2) interleaved channels: 0, or
// -1 (nothing metered) for a null argument, frames <= 0 or another channel
// count.
int VekLoudnessMeter_AddFrames(VekLoudnessMeter* meter, const int16_t* samples,
                               int channels, int frames);
// 0 with the value in *lufs, or -1 leaving *lufs untouched: short-term needs
// 4 closed blocks with some energy; integrated needs a block above the
// gates.
int VekLoudnessMeter_ShortTerm(const VekLoudnessMeter* meter, float* lufs);
int VekLoudnessMeter_Integrated(const VekLoudnessMeter* meter, float* lufs);

#endif  // SRC_AGC_LOUDNESS_METER_H_
