// The pieces the linear echo filters share: aligned zeroed arrays, the
// pre- and de-emphasis of their time signals, the partitioned-block
// convolution and its causality constraint, the normalised coefficient
// update, the partition norms that give the filter delay, the divergence
// count, and the error-echo leakage estimate of the two multidelay filters.
//
// Each works on the arrays its filter owns (spectra of K = L + 1 bins,
// partition m at m K) and allocates nothing but NewArray's result. For the
// filters' own use, on their processing thread.
#ifndef SRC_AECNS_LINEAR_FILTER_COMMON_H_
#define SRC_AECNS_LINEAR_FILTER_COMMON_H_

#include <stdint.h>

#include "src/common/vek_fft.h"

// |n| zeroed floats, 32-byte aligned and padded to 32 bytes; null when out
// of memory. Freed with free().
float* VekEchoFilter_NewArray(int n);
// A block energy that is not a number, or negative.
bool VekEchoFilter_Bad(float energy);
// out[i] = in[i] - 0.9 in[i - 1], carrying the last input in |memory|.
void VekEchoFilter_Emphasise(const float* in, int n, float* memory, float* out);
// out[i] = in[i] + 0.9 out[i - 1], carrying the last output in |memory|.
void VekEchoFilter_Deemphasise(const float* in, int n, float* memory, float* out);

// Y = sum over |partitions| of X[m] W[m], per bin (Y cleared first).
void VekEchoFilter_Convolve(const float* x_re, const float* x_im, const float* w_re,
                            const float* w_im, int partitions, int bins, float* y_re,
                            float* y_im);
// Keeps one partition (|re|, |im|) a causal filter of |block| taps through
// |scratch| of |size| = 2 |block| samples.
void VekEchoFilter_Constrain(VekFft* fft, float* re, float* im, float* scratch, int block,
                             int size);
// W[m] += rate[k] step[m] conj(X[m + 1]) E for every partition, last first:
// the previous block's error against the far end it saw.
void VekEchoFilter_Adapt(float* w_re, float* w_im, const float* x_re, const float* x_im,
                         const float* e_re, const float* e_im, const float* rate,
                         const float* step, int partitions, int bins);
// norm[m] = the norm of partition m; |dominant| becomes the largest one's
// index when it exceeds the guard. Returns the largest norm.
float VekEchoFilter_PartitionNorms(const float* w_re, const float* w_im, int partitions,
                                   int bins, float* norm, int32_t* dominant);

// The block energies a divergence check needs.
struct VekEchoFilterEnergies {
  float error;   // of the filter whose divergence counts
  float echo;    // syy
  float far;     // sxx
  float near;    // sdd
  float other;   // the second error energy, checked for NaN only
};
// Counts the divergence of a block of an N-sample filter; a block that is
// not a number adds a whole limit's worth and clears |error_out| and
// |echo_out| (L samples). True when the filter must reset.
bool VekEchoFilter_Diverged(const VekEchoFilterEnergies& e, int size, int block,
                            int32_t* divergence, float* error_out, float* echo_out);

// The smoothed correlation of error and echo powers per bin that sets the
// leakage estimate pey / pyy of a multidelay filter.
struct VekEchoFilterLeakage {
  float* error_mean;  // K smoothed |E|^2
  float* echo_mean;   // K smoothed |Y|^2
  float* pey;
  float* pyy;
};
void VekEchoFilter_UpdateLeakage(const VekEchoFilterLeakage& leak, const float* e_re,
                                 const float* e_im, const float* y_re, const float* y_im,
                                 int bins, float smoothing, float beta0, float beta_max,
                                 float echo_energy, float error_energy);

#endif  // SRC_AECNS_LINEAR_FILTER_COMMON_H_
