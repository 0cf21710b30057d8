// VekLinearFilter2: a two-path multidelay block frequency-domain echo
// filter (64 samples at 16 kHz, 128 at 32 kHz; 25 partitions, 100 ms). One
// coefficient set adapts with uniform steps; a backup set keeps the last
// good state. The adapting set is saved into the backup while it does
// better, and falls back to it (cross-fading the echo estimate over the
// block) when the backup does better, so double talk cannot ruin the path
// it learned.
//
//   VekLinearFilter2* f = VekLinearFilter2_Create(64, 16000);
//   VekLinearFilter2_Process(f, near, far, error, echo);   // per block
//   int delay = VekLinearFilter2_GetDelay(f);   // samples, multiple of 64
//   VekLinearFilter2_Free(f);
//
// Samples are floats on the 16-bit scale, pre-emphasised inside and
// de-emphasised on the way out; the echo output is near minus error. The
// filter resets itself when it diverges. One filter per channel, on its
// processing thread; processing allocates nothing.
#ifndef SRC_AECNS_LINEAR_FILTER2_H_
#define SRC_AECNS_LINEAR_FILTER2_H_

#include <stdint.h>

#include "src/common/vek_fft.h"
#include "src/echo_support/noise_floor.h"

constexpr int kVekFilter2Partitions = 25;

struct VekLinearFilter2 {
  int32_t block;  // L
  int32_t size;   // N = 2L
  int32_t bins;   // K = L + 1
  float smoothing;  // s = L / fs
  float beta0;      // 2 L / fs
  float beta_max;   // L / (2 fs)
  int32_t blocks;
  int32_t active;
  int32_t divergence;
  int32_t dominant;  // partition
  int32_t adapted;
  int32_t hold;      // 1: adaptation held (a talker over a fresh filter)
  float adaptation;  // grows while the initial rate is in use
  float adapting_energy;  // Ea
  float near_energy;      // Ed
  float backup_energy;    // Eb
  float flatness;
  float near_memory;
  float far_memory;
  float error_memory;
  float pey;
  float pyy;
  VekFft* fft;
  VekNoiseFloor* activity;
  float* window;  // Hann, N points
  float* near;    // L pre-emphasised samples
  float* far;     // N
  float* echo;    // N, of the adapting set
  float* backup_echo;  // N
  float* error;   // N
  float* scratch;
  // Spectra of K bins; partition m at m K. X has M + 1 partitions, newest
  // first: a view into x_ring, which holds the M + 1 partitions twice so
  // that a new block is one write at the head and its mirror instead of a
  // move of the whole history.
  float* x_re;
  float* x_im;
  float* x_ring_re;  // 2 (M + 1) K
  float* x_ring_im;
  int32_t x_head;  // partition of the newest block, 0 … M
  float* w_re;  // adapting set
  float* w_im;
  float* b_re;  // backup set
  float* b_im;
  float* e_re;
  float* e_im;
  float* y_re;
  float* y_im;
  float* far_power;    // Pxx
  float* error_power;  // Pee
  float* rate;         // R
  float* error_mean;
  float* echo_mean;
  float* x_now;
  float* step;  // 1 / M each
  float* norm;
};

// |block| 64 or 128, |rate| 16000 or 32000; null otherwise or when an
// allocation fails.
VekLinearFilter2* VekLinearFilter2_Create(int block, int rate);
void VekLinearFilter2_Free(VekLinearFilter2* filter);
void VekLinearFilter2_Reset(VekLinearFilter2* filter);
// With |hold| 1 the adapting set keeps still: a near talker over a filter
// that is learning a path anew would go into its echo estimate. A reset
// clears it.
void VekLinearFilter2_SetHold(VekLinearFilter2* filter, int hold);
// One block of L samples. Returns 0, or -1 (outputs untouched) for a null
// argument.
int VekLinearFilter2_Process(VekLinearFilter2* filter, const float* near,
                             const float* far, float* error, float* echo);
// The strongest partition of the adapting set times L, in samples; 0 for a
// null filter.
int VekLinearFilter2_GetDelay(const VekLinearFilter2* filter);

#endif  // SRC_AECNS_LINEAR_FILTER2_H_
