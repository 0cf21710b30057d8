// Moves 16-bit PCM in and out of Debian's SoundTouch, which is built for
// float samples: value / 32768 on the way in; value x 32768, rounded half
// away from zero and saturated to -32768..32767, on the way out.
#ifndef AUDIO_EFFECTS_PROCESSING_SOUNDTOUCH_SAMPLES_H_
#define AUDIO_EFFECTS_PROCESSING_SOUNDTOUCH_SAMPLES_H_

#include <stddef.h>
#include <stdint.h>

#include <cmath>

namespace nuvela {

inline float Int16ToSoundTouch(int16_t value) {
  return static_cast<float>(value) / 32768.0f;
}

inline int16_t SoundTouchToInt16(float value) {
  const float scaled = value * 32768.0f;
  if (!(scaled > -32768.0f))  // NaN counts as the bottom
    return -32768;
  if (scaled >= 32767.0f)
    return 32767;
  return static_cast<int16_t>(std::lround(scaled));
}

inline void Int16ToSoundTouch(const int16_t* in, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = Int16ToSoundTouch(in[i]);
}

inline void SoundTouchToInt16(const float* in, size_t count, int16_t* out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = SoundTouchToInt16(in[i]);
}

}  // namespace nuvela

#endif  // AUDIO_EFFECTS_PROCESSING_SOUNDTOUCH_SAMPLES_H_
