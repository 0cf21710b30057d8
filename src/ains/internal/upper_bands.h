// What the two low-band noise filters do to the bands above 8 kHz: each
// passes through a delay line as long as the filter's own delay, scaled by
// the mean gain the filter gave bins 120 to 159 of the same hop.
//
//   ains_internal::PrimeDelay(delay, 320);          // on Reset
//   ains_internal::DelayUpperBands(delays, pcm, bands, h, gains);  // per hop
#ifndef SRC_AINS_INTERNAL_UPPER_BANDS_H_
#define SRC_AINS_INTERNAL_UPPER_BANDS_H_

#include <stdint.h>

struct VekRingBuffer;

namespace ains_internal {

constexpr int kUpperHop = 160;  // samples per 10 ms hop at 16 kHz

// Empties |rb| and fills it with |delay| zeros (at most 1600).
void PrimeDelay(VekRingBuffer* rb, int delay);

// Hop |hop_index| of bands 1 and 2 of |samples| (|bands| bands, 320 apart)
// through |delays|[0] and |delays|[1], scaled by the mean of |gains|
// [120, 160), saturated to 16 bits.
void DelayUpperBands(VekRingBuffer* const* delays, int16_t* samples, int bands,
                     int hop_index, const float* gains);

}  // namespace ains_internal

#endif  // SRC_AINS_INTERNAL_UPPER_BANDS_H_
