/*
 * Delays the bands above the lowest one through ring buffers and scales them all by a single gain,
 * the mean of gains 120 to 159.
 */
#include "src/ains/internal/upper_bands.h"

#include <algorithm>

#include "src/common/audio_ring_buffer.h"
#include "src/common/band_splitter.h"

namespace ains_internal {

// The zeros written here set the delay: DelayUpperBands reads as much as it writes, so samples
// come out that many later, 1600 at most.
void PrimeDelay(VekRingBuffer* rb, int delay) {
  VekRingBuffer_Clear(rb);
  const int16_t zeros[1600] = {};
  VekRingBuffer_WriteAudioData(rb, zeros, std::min(delay, 1600));
}

void DelayUpperBands(VekRingBuffer* const* delays, int16_t* samples, int bands,
                     int hop_index, const float* gains) {
  float upper = 0.0f;
  for (int i = 120; i < 160; ++i)
    upper += gains[i];
  upper /= 40.0f;
  for (int b = 1; b < std::min(bands, 3); ++b) {
    int16_t* hop = samples + b * kVekBandStride + hop_index * kUpperHop;
    int16_t delayed[kUpperHop] = {};
    VekRingBuffer_WriteAudioData(delays[b - 1], hop, kUpperHop);
    VekRingBuffer_ReadAudioData(delays[b - 1], delayed, kUpperHop);
    for (int i = 0; i < kUpperHop; ++i)
      hop[i] = static_cast<int16_t>(
          std::min(32767.0f, std::max(-32768.0f, delayed[i] * upper)));
  }
}

}  // namespace ains_internal
