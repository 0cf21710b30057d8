// VekLinearFilter0: a multidelay block frequency-domain echo filter (64
// samples at 16 kHz, 128 at 32 kHz; 25 partitions, 100 ms) with step sizes
// proportionate to each partition's share of the coefficients and a
// learning rate per bin from the estimated residual-to-error ratio, so it
// slows down by itself in double talk.
//
//   VekLinearFilter0* f = VekLinearFilter0_Create(64, 16000);
//   VekLinearFilter0_Process(f, near, far, error, echo);   // per block
//   int delay = VekLinearFilter0_GetDelay(f);   // samples, multiple of 64
//   VekLinearFilter0_Free(f);
//
// Samples are floats on the 16-bit scale, pre-emphasised inside and
// de-emphasised on the way out; the echo output is near minus error. The
// filter resets itself when it diverges. One filter per channel, on its
// processing thread; processing allocates nothing.
#ifndef SRC_AECNS_LINEAR_FILTER0_H_
#define SRC_AECNS_LINEAR_FILTER0_H_

#include <stdint.h>

#include "src/common/vek_fft.h"
#include "src/echo_support/noise_floor.h"

constexpr int kVekFilter0Partitions = 25;

struct VekLinearFilter0 {
  int32_t block;  // L
  int32_t size;   // N = 2L
  int32_t bins;   // K = L + 1
  float smoothing;   // s = L / fs
  float beta0;       // 2 L / fs
  float beta_max;    // L / (2 fs)
  int32_t blocks;
  int32_t active;
  int32_t divergence;
  int32_t dominant;  // partition
  float near_memory;  // last raw inputs, for the pre-emphasis
  float far_memory;
  float error_memory;  // last output, for the de-emphasis
  float pey;  // correlation of the error and echo powers
  float pyy;
  float far_total;   // Tx
  float echo_total;  // Ty
  VekFft* fft;
  VekNoiseFloor* activity;
  float* near;   // L pre-emphasised samples
  float* far;    // N
  float* echo;   // N
  float* error;  // N
  float* scratch;
  // Spectra of K bins; partition m at m K. X has M + 1 partitions.
  float* x_re;  // M + 1 partitions, newest first: a view into x_ring
  float* x_im;
  // The M + 1 partitions twice, so that a new block is one write at the
  // head and its mirror instead of a move of the whole history.
  float* x_ring_re;  // 2 (M + 1) K
  float* x_ring_im;
  int32_t x_head;  // partition of the newest block, 0 … M
  float* w_re;
  float* w_im;
  float* e_re;  // the last block's error
  float* e_im;
  float* y_re;
  float* y_im;
  float* far_power;    // Pxx
  float* error_power;  // Pee
  float* rate;         // R
  float* error_mean;   // smoothed |E|^2
  float* echo_mean;    // smoothed |Y|^2
  float* x_now;        // |X[0]|^2 of this block
  float* step;         // per partition
  float* norm;         // per partition
};

// |block| 64 with |rate| 16000, or 128 with 32000; null otherwise or when an
// allocation fails.
VekLinearFilter0* VekLinearFilter0_Create(int block, int rate);
void VekLinearFilter0_Free(VekLinearFilter0* filter);
void VekLinearFilter0_Reset(VekLinearFilter0* filter);
// One block of L samples. Returns 0, or -1 (outputs untouched) for a null
// argument.
int VekLinearFilter0_Process(VekLinearFilter0* filter, const float* near,
                             const float* far, float* error, float* echo);
// The strongest partition times L, in samples; 0 for a null filter.
int VekLinearFilter0_GetDelay(const VekLinearFilter0* filter);

#endif  // SRC_AECNS_LINEAR_FILTER0_H_
