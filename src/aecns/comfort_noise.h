// VekComfortNoise: the noise that fills what the post-filter suppresses. It
// follows the floor of the near-end power spectrum in 64 triangular bands
// and draws, every frame, a random-phase spectrum at that floor, and a flat
// spectrum at the mean amplitude of the upper half of the bins.
//
//   VekComfortNoise* cn = VekComfortNoise_Create(257);
//   VekComfortNoise_Generate(cn, near_power, 257, &noise, &flat);  // per frame
//   VekComfortNoise_Free(cn);
//
// Spectra are in the FFT wrapper's scale (DFT divided by N); the power input
// is |X|^2 in that scale. The random sequence starts again at every reset,
// so the same input gives the same noise. One generator per post-filter, on
// its processing thread.
#ifndef SRC_AECNS_COMFORT_NOISE_H_
#define SRC_AECNS_COMFORT_NOISE_H_

#include <stdint.h>

#include "src/common/vek_fft.h"

constexpr int kVekComfortNoiseBands = 64;
constexpr int kVekComfortNoiseMaxBins = 513;

struct VekComfortNoise {
  int32_t bins;    // 257 or 513
  uint32_t state;  // 31-bit linear congruential state
  float floor_max;
  float floor_min;
  int32_t edges[kVekComfortNoiseBands + 1];
  float average[kVekComfortNoiseBands + 1];  // band powers, smoothed
  float floor[kVekComfortNoiseBands + 1];    // band floors
  float sine[32];                            // sqrt(2) sin(2 pi i / 32)
  float accumulator[kVekComfortNoiseBands + 1];
  float amplitude[kVekComfortNoiseMaxBins];
};

// Null for bins other than 257 and 513 (the band tables exist only for
// those) or when out of memory.
VekComfortNoise* VekComfortNoise_Create(int bins);
void VekComfortNoise_Free(VekComfortNoise* cn);
void VekComfortNoise_Reset(VekComfortNoise* cn);
// One frame: |power| holds |bins| values; |noise| and |flat| receive |bins|
// bins each, DC and the last bin zero. Does nothing when an argument is
// null, |bins| differs from the generator's or an output is shorter.
void VekComfortNoise_Generate(VekComfortNoise* cn, const float* power,
                              int bins, VekComplexBuffer* noise,
                              VekComplexBuffer* flat);

#endif  // SRC_AECNS_COMFORT_NOISE_H_
