// VekNoiseFloor: per-bin noise-floor tracking for the echo filters and the
// post-filter. It keeps a smoothed power spectrum, a minimum-statistics
// floor (a running minimum restarted every L frames from the minimum of the
// last L), a per-bin presence value and, for the linear filters, a noise
// level from the median of the floor.
//
//   VekNoiseFloor* floor = VekNoiseFloor_Create(257);
//   float level = VekNoiseFloor_UpdateRelativeLevel(floor, power, 257);  // [0, 1]
//   float share = VekNoiseFloor_UpdateHighSnrFraction(floor, power, 257);
//   VekNoiseFloor_Free(floor);
//
// Spectra are powers per bin (any consistent unit), at most 513 bins; a
// tracker is used with one of the two updates. One tracker per filter, on
// its processing thread.
#ifndef SRC_ECHO_SUPPORT_NOISE_FLOOR_H_
#define SRC_ECHO_SUPPORT_NOISE_FLOOR_H_

#include <stdint.h>

constexpr int kVekNoiseFloorMaxBins = 513;

struct VekNoiseFloor {
  int32_t bins;
  int32_t frame_counter;  // updates since reset
  float noise_level;      // smoothed median of the floor; kept by reset
  float smoothed[kVekNoiseFloorMaxBins];   // S, 100 after reset
  float floor[kVekNoiseFloorMaxBins];      // M, 100 after reset
  float candidate[kVekNoiseFloorMaxBins];  // T, 100 after reset
  float presence[kVekNoiseFloorMaxBins];   // 0 after reset
  float* select_work;  // VekVec_SelectWork_Create
};

// Null for bins outside 1..513 or when an allocation fails.
VekNoiseFloor* VekNoiseFloor_Create(int bins);
void VekNoiseFloor_Free(VekNoiseFloor* tracker);
void VekNoiseFloor_Reset(VekNoiseFloor* tracker);
// Updates with a 200-frame window and returns the spectrum's level relative
// to the noise, in [0, 1]. 0 without updating for a null argument or n
// outside 1..bins.
float VekNoiseFloor_UpdateRelativeLevel(VekNoiseFloor* tracker,
                                        const float* power, int n);
// Updates with a 50-frame window and returns the share of the bins below
// 6 kHz (n bins covering 8 kHz) that stand clearly above the floor,
// smoothed per bin; in [0, 1]. 0 without updating as above.
float VekNoiseFloor_UpdateHighSnrFraction(VekNoiseFloor* tracker,
                                          const float* power, int n);
// Copies presence[0..n-1] (n clamped to the bins); returns 0, or -1 for a
// null argument.
int VekNoiseFloor_GetPresence(const VekNoiseFloor* tracker, float* out, int n);

#endif  // SRC_ECHO_SUPPORT_NOISE_FLOOR_H_
