#include "audio/common/audio_util.h"

#include <math.h>

#include <algorithm>

namespace nuvela {

int16_t PeakMagnitude(const int16_t* samples, size_t count) {
  // Every track meters every frame it hands out: the extremes are kept in
  // 16 bits without branches so that the loop runs in vector lanes.
  int16_t high = 0;
  int16_t low = 0;
  for (size_t i = 0; i < count; ++i) {
    high = std::max(high, samples[i]);
    low = std::min(low, samples[i]);
  }
  const int32_t peak = std::max<int32_t>(high, -int32_t{low});
  return static_cast<int16_t>(std::min<int32_t>(peak, 32767));
}

int16_t AudioLevelMeter::Update(const int16_t* samples, size_t bytes) {
  if (!samples || bytes == 0)
    return 0;
  int16_t peak = PeakMagnitude(samples, bytes / 2);
  if (peak > peak_.load(std::memory_order_relaxed)) {
    // One writer: a reader's reset between the load and the store loses
    // nothing it has not already taken.
    peak_.store(peak);
  }
  return peak;
}

int16_t AudioLevelToVolume(int32_t peak) {
  static const int kStep[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  static const int kBound[11] = {0, 1, 2, 3, 4, 6, 10, 15, 19, 22, 32};
  if (peak < 0)
    peak = 0;
  if (peak > 32767)
    peak = 32767;
  int step = kStep[peak / 1000];
  int32_t low = kBound[step] * 1000;
  int32_t width = (kBound[step + 1] - kBound[step]) * 1000;
  return static_cast<int16_t>(step * 10 + (peak - low) * 10 / width);
}

void MixAddSaturate(const int16_t* source, size_t bytes, int16_t* destination) {
  if (!source || !destination || bytes == 0)
    return;
  for (size_t i = 0; i < bytes / 2; ++i) {
    int32_t sum = int32_t{source[i]} + destination[i];
    if (sum > 32767)
      sum = 32767;
    else if (sum < -32768)
      sum = -32768;
    destination[i] = static_cast<int16_t>(sum);
  }
}

int16_t FloatToS16Sample(float v) {
  float x = v * 32768.0f;
  if (x >= 32767.0f)
    return 32767;
  if (x <= -32768.0f)
    return -32768;
  if (!(x == x))  // NaN
    return 0;
  return static_cast<int16_t>(lroundf(x));
}

void FloatToS16(const float* in, size_t count, int16_t* out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = FloatToS16Sample(in[i]);
}

void S16ToFloat(const int16_t* in, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = in[i] * (1.0f / 32768.0f);
}

}  // namespace nuvela
