// VekLinearFilterAmdf: a partitioned-block frequency-domain Kalman filter
// that removes the linear echo of the far end from the near end, block by
// block (80 samples at 16 kHz, 160 at 32 kHz; 20 partitions, 100 ms).
// Each partition and bin keeps a state-error covariance that sets its own
// step; the far-end activity sets the overall step once the filter has
// warmed up. Where the filter would add energy it hands the near end
// through, cross-fading both ways, and it resets itself when it diverges.
//
//   VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(80);
//   VekLinearFilterAmdf_Process(f, near, far, error, echo, 80);  // per block
//   int delay = VekLinearFilterAmdf_GetDelay(f);  // samples, multiple of 80
//   VekLinearFilterAmdf_Free(f);
//
// Samples are floats on the 16-bit scale. Both inputs are pre-emphasised
// (x[n] - 0.9 x[n-1]) inside and both outputs de-emphasised, so the error
// is on the near end's scale. One filter per channel, on its processing
// thread; processing allocates nothing.
#ifndef SRC_AECNS_LINEAR_FILTER_AMDF_H_
#define SRC_AECNS_LINEAR_FILTER_AMDF_H_

#include <stdint.h>

#include "src/common/vek_fft.h"
#include "src/echo_support/noise_floor.h"

constexpr int kVekAmdfPartitions = 20;

struct VekLinearFilterAmdf {
  int32_t block;      // L
  int32_t size;       // N = 2L
  int32_t bins;       // K = L + 1
  int32_t blocks;     // since reset
  int32_t active_total;
  int32_t active_period;
  int32_t period;     // blocks
  int32_t warm_up;    // active blocks
  int32_t divergence;
  int32_t bypass;     // the last block handed the near end through
  int32_t quiet_blocks;
  int32_t dominant;   // partition
  int32_t hold;       // 1: adaptation held (a talker over a fresh filter)
  float near_memory;  // last raw samples, for the pre-emphasis
  float far_memory;
  float echo_memory;  // last outputs, for the de-emphasis
  float error_memory;
  VekFft* fft;
  VekNoiseFloor* activity;
  // Time signals of N samples.
  float* near;  // pre-emphasised, previous and current block
  float* far;
  float* echo;
  float* error;
  float* scratch;
  // Spectra of K bins; partition m of X, |X|^2, W and P at m K. X and |X|^2
  // are views, newest first, into rings that hold their M partitions twice,
  // so that a new block is one write at the head and its mirror instead of
  // a move of the whole history.
  float* x_re;
  float* x_im;
  float* x_power;
  float* x_ring_re;  // 2 M K each
  float* x_ring_im;
  float* x_ring_power;
  int32_t x_head;  // partition of the newest block, 0 … M - 1
  float* w_re;
  float* w_im;
  float* covariance;  // P
  float* y_re;
  float* y_im;
  float* e_re;
  float* e_im;
  float* e_power;
  float* y_power;
  float* error_power;  // smoothed |E|^2
  float* denominator;
  float* step_sum;     // U
  float* spare_re;
  float* spare_im;
};

// |block| is 80 or 160. Null otherwise or when an allocation fails.
VekLinearFilterAmdf* VekLinearFilterAmdf_Create(int block);
void VekLinearFilterAmdf_Free(VekLinearFilterAmdf* filter);
void VekLinearFilterAmdf_Reset(VekLinearFilterAmdf* filter);
// With |hold| 1 the filter takes no step (its coefficients keep still): a
// near talker over a filter that is learning a path anew would go into its
// echo estimate. A reset clears it.
void VekLinearFilterAmdf_SetHold(VekLinearFilterAmdf* filter, int hold);
// One block of |length| (= L) samples: |error| receives the near end without
// the echo, |echo| the estimate removed. Returns 0, or -1 (outputs untouched)
// for a null argument or a wrong length.
int VekLinearFilterAmdf_Process(VekLinearFilterAmdf* filter, const float* near,
                                const float* far, float* error, float* echo,
                                int length);
// The strongest partition times L, in samples; 0 for a null filter.
int VekLinearFilterAmdf_GetDelay(const VekLinearFilterAmdf* filter);

#endif  // SRC_AECNS_LINEAR_FILTER_AMDF_H_
