// Sample helpers shared by tracks, the audio I/O service, the mixer, ear
// monitoring and the pitch/tempo interface: a running peak meter, the
// peak-to-volume map that recognition reports, a saturating mix and the
// 16-bit <-> float conversions.
//
//   nuvela::AudioLevelMeter meter;
//   meter.Update(pcm, 640);                  // peak of 320 samples
//   int16_t peak = meter.GetAndReset();      // e.g. 4500; meter back to 0
//   nuvela::AudioLevelToVolume(peak);        // 42 (0..100)
//
// Samples are interleaved signed 16-bit; counts given as bytes cover
// count / 2 samples. Floats run from -1 to 1 (1 = 32768).
//
// Threading: a meter has one writer (Update) and any number of readers
// (GetAndReset), which never lose or double-count a peak.
#ifndef AUDIO_COMMON_AUDIO_UTIL_H_
#define AUDIO_COMMON_AUDIO_UTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace nuvela {

class AudioLevelMeter {
 public:
  AudioLevelMeter() = default;
  AudioLevelMeter(const AudioLevelMeter&) = delete;
  AudioLevelMeter& operator=(const AudioLevelMeter&) = delete;

  // The block's peak magnitude (|-32768| counts as 32767); 0 for null or
  // empty input. Raises the running peak when above it.
  int16_t Update(const int16_t* samples, size_t bytes);
  // The running peak, reset to 0 in the same atomic step.
  int16_t GetAndReset() { return peak_.exchange(0); }
  int16_t TakePeak() { return GetAndReset(); }

 private:
  std::atomic<int16_t> peak_{0};
};

// The peak magnitude of |count| samples (-32768 as 32767).
int16_t PeakMagnitude(const int16_t* samples, size_t count);

// Maps a peak 0..32767 to a volume 0..100, piecewise linear over ten steps.
int16_t AudioLevelToVolume(int32_t peak);

// destination[i] = saturate(source[i] + destination[i]) over bytes / 2
// samples; nothing for null pointers or 0 bytes.
void MixAddSaturate(const int16_t* source, size_t bytes, int16_t* destination);

// x = v * 32768 limited to the 16-bit range, rounded half away from zero.
void FloatToS16(const float* in, size_t count, int16_t* out);
int16_t FloatToS16Sample(float v);
// v = s / 32768.
void S16ToFloat(const int16_t* in, size_t count, float* out);

}  // namespace nuvela

#endif  // AUDIO_COMMON_AUDIO_UTIL_H_
