/*
 * Converts sample levels and formats for 16-bit and float audio, and holds two small stateful
 * processors, a DC remover and a noise generator. The decibel functions rest on a polynomial
 * logarithm, and the block measures sum in double or integers before returning a float. The
 * processors are created on the heap, carry their state from one block to the next and are
 * released by their own free functions. Their processing calls do nothing when the handle is null.
 */
#include "src/common/vek_math.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <limits>

namespace {

uint32_t FloatBits(float x) {
  uint32_t bits;
  memcpy(&bits, &x, sizeof(bits));
  return bits;
}

float BitsToFloat(uint32_t bits) {
  float x;
  memcpy(&x, &bits, sizeof(x));
  return x;
}

// Pole of the DC remover by rate before and after repeated clipping.
float InitialPole(int rate) {
  switch (rate) {
    case 8000: return 0.91f;
    case 16000: return 0.982f;
    case 32000: return 0.992f;
    default: return 0.0f;
  }
}

// The pole used after the back-off; a rate not listed keeps the pole it has.
float ClippedPole(int rate, float current) {
  switch (rate) {
    case 8000: return 0.9f;
    case 16000: return 0.998f;
    case 32000: return 0.999f;
    default: return current;
  }
}

// The filter's poles are the pair p ± i sqrt(0.7) (1 - p), and this is their squared magnitude,
// the second-order feedback term. For p = 0.91 it is 0.00567 + 0.8281 = 0.83377. It has to be
// recomputed whenever the pole changes.
float PoleCoefficient(float p) {
  return 0.7f * (1.0f - p) * (1.0f - p) + p * p;
}

constexpr int kClipEventsBeforeBackOff = 10;
constexpr int32_t kNoiseSeed = 13579;

}  // namespace

float VekMath_FastLog10(float x) {
  // Written as a negated comparison so that NaN takes this exit along with zero and negative
  // values.
  if (!(x > 0.0f))
    return -std::numeric_limits<float>::infinity();
  const uint32_t bits = FloatBits(x);
  // The guard above leaves the sign bit clear, so the shift yields the biased exponent alone. For
  // x = 8 it is 130, giving e = 3 and m = 1, and the result is 3 x 0.30103 = 0.90309.
  const int e = static_cast<int>(bits >> 23) - 127;
  // The polynomial's terms nearly cancel at m = 1; summing them in double
  // keeps log10(1) within 1e-7 of 0.
  const double m = BitsToFloat((bits & 0x007FFFFFu) | 0x3F800000u);
  // Approximates log10(m) for m in [1, 2), the range left once the exponent is taken out.
  const double p =
      -0.99697286 +
      m * (2.2478702 +
           m * (-2.4698007 +
                m * (1.9910052 +
                     m * (-1.0730164 +
                          m * (0.36654758 +
                               m * (-0.0717687 + m * 0.006135635))))));
  return static_cast<float>(0.30103 * e + p);
}

float VekMath_FastExp(float x) {
  // NaN must leave here, since converting it to int further down is undefined.
  if (isnan(x))
    return x;
  const float t = x * 1.442695f;
  // t is x in powers of two. At 128 the result no longer fits a float; at -126 and below, where
  // results would be at most the smallest normal float, it is flushed to 0. Both exits also keep
  // the int conversion in range.
  if (t >= 128.0f)
    return std::numeric_limits<float>::infinity();
  if (t <= -126.0f)
    return 0.0f;
  // Splits exp(x) into 2^k times exp(r), with r no larger in size than about ln 2. For x = 1, k is
  // 1 and r is 0.30685, the polynomial gives 1.35914, and doubling it gives 2.71828.
  const int k = static_cast<int>(t);
  const float r = x - 0.6931472f * static_cast<float>(k);
  const float q =
      1.0f +
      r * (1.0000001f +
           r * (0.5000006f +
                r * (0.1666657f +
                     r * (0.04165989f +
                          r * (0.008336937f +
                               r * (0.0014122663f + r * 0.00019578093f))))));
  return ldexpf(q, k);
}

// Zero, negative and NaN amplitudes all give the silence value instead of an infinity.
float VekMath_LinearToDb(float x) {
  return x > 0.0f ? 20.0f * VekMath_FastLog10(x) : kVekSilenceDb;
}

// An infinite or NaN level gives 0, and that includes plus infinity. -20 dB gives 0.1.
float VekMath_DbToLinear(float db) {
  return isfinite(db) ? powf(10.0f, db / 20.0f) : 0.0f;
}

// Decibels relative to 32768, so 16384 is about -6.02 dB.
float VekMath_Int16LevelToDb(float x) {
  return x > 0.0f ? 20.0f * VekMath_FastLog10(x / 32768.0f) : kVekSilenceDb;
}

float VekMath_DbToInt16Level(float db) {
  return isfinite(db) ? 32768.0f * powf(10.0f, db / 20.0f) : 0.0f;
}

// Powers take a factor of 10 where amplitudes take 20: a power of 100 is 20 dB.
float VekMath_PowerToDb(float x) {
  return x > 0.0f ? 10.0f * VekMath_FastLog10(x) : kVekSilenceDb;
}

float VekMath_DbToPower(float db) {
  return isfinite(db) ? powf(10.0f, db / 10.0f) : 0.0f;
}

VekPeakRms VekMath_Int16PeakRmsDb(const int16_t* samples, int n) {
  // Both fields start at silence, and an empty or all-zero block leaves them there. For the
  // samples 0 and 16384 the peak is -6.02 dB and the RMS, 11585, is -9.03 dB.
  VekPeakRms result = {kVekSilenceDb, kVekSilenceDb};
  if (n <= 0)
    return result;
  const float peak = VekMath_Int16MaxAbs(samples, n);
  const float rms = sqrtf(VekMath_Int16MeanPower(samples, n));
  if (peak > 0.0f)
    result.peak_db = 20.0f * VekMath_FastLog10(peak / 32768.0f);
  if (rms > 0.0f)
    result.rms_db = 20.0f * VekMath_FastLog10(rms / 32768.0f);
  return result;
}

float VekMath_Mean(const float* x, int n) {
  if (n <= 0)
    return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    sum += x[i];
  return static_cast<float>(sum / n);
}

// fmaxf returns its other argument when one is NaN, so NaN samples are skipped. An empty block
// gives 0.
float VekMath_MaxAbs(const float* x, int n) {
  float peak = 0.0f;
  for (int i = 0; i < n; ++i)
    peak = fmaxf(peak, fabsf(x[i]));
  return peak;
}

float VekMath_Int16MaxAbs(const int16_t* x, int n) {
  int peak = 0;
  for (int i = 0; i < n; ++i) {
    // Negated as an int because 32768, the magnitude of -32768, does not fit in 16 bits.
    const int magnitude = x[i] < 0 ? -static_cast<int>(x[i]) : x[i];
    if (magnitude > peak)
      peak = magnitude;
  }
  return static_cast<float>(peak);
}

float VekMath_Int16MeanPower(const int16_t* x, int n) {
  if (n <= 0)
    return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    sum += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(sum / n);
}

float VekMath_Rms(const float* x, int n) {
  if (n <= 0)
    return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    sum += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(sqrt(sum / n));
}

// Returns the next value of the ramp, not the increment. Going from 0 to 1 with 4 steps left gives
// 0.25, and from there with 3 left gives 0.5. With no steps left it returns 0, not |to|.
float VekMath_RampStep(int steps, float from, float to) {
  return steps > 0 ? from + (to - from) / static_cast<float>(steps) : 0.0f;
}

// Updates a running sum of squared deviations without keeping the samples. After 2, adding 4 moves
// the mean from 2 to 3 and contributes (4 - 2) x (4 - 3) = 2, which equals 1 + 1 taken about the
// new mean.
float VekMath_WelfordStep(int count, float acc, float old_mean, float new_mean,
                          float x) {
  return count > 0 ? acc + (x - old_mean) * (x - new_mean) : 0.0f;
}

int VekMath_LessWithTolerance(float a, float b) {
  return a < b - 1e-5f ? 1 : 0;
}

void VekMath_Int16ToFloat(float* out, const int16_t* in, int n, float scale) {
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<float>(in[i]) * scale;
}

void VekMath_FloatToInt16(int16_t* out, const float* in, int n, float scale) {
  // Saturate, then truncate; written without branches so that samples
  // convert side by side.
  for (int i = 0; i < n; ++i) {
    const float v = in[i] * scale;
    // Limiting must come before the integer conversion, which is undefined for values out of
    // range. 40000 becomes 32767, and -1.7 truncates to -1. NaN fails both comparisons and reaches
    // the last test unchanged.
    float c = v < -32768.0f ? -32768.0f : v;
    c = c > 32767.0f ? 32767.0f : c;
    c = v == v ? c : 0.0f;  // NaN carries no level.
    out[i] = static_cast<int16_t>(static_cast<int32_t>(c));
  }
}

// The sum is formed as an int, so two full-scale samples do not overflow, and the division rounds
// toward zero: -3 / 2 gives -1. Going forwards, |out| may be |in|, as the write position never
// passes the read position.
void VekMath_StereoToMono(int16_t* out, const int16_t* in, int frames) {
  for (int i = 0; i < frames; ++i)
    out[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
}

void VekMath_MonoToStereo(int16_t* out, const int16_t* in, int frames) {
  // Backwards, so that |out| may start where |in| does.
  for (int i = frames - 1; i >= 0; --i) {
    // Held in a local because, when working in place, the first write at i = 0 replaces in[0]
    // before the second needs it.
    const int16_t v = in[i];
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
}

namespace {

// Channel c starts at kVekPlaneStride x c, whatever |frames| is, so |frames| must not exceed the
// stride or planes would run into each other. With two channels, in[3] is frame 1 of channel 1 and
// lands at stride + 1. The arrays must not overlap.
template <typename T>
void Deinterleave(T* planes, const T* in, int channels, int frames) {
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < frames; ++i)
      planes[kVekPlaneStride * c + i] = in[i * channels + c];
}

template <typename T>
void Interleave(T* out, const T* planes, int channels, int frames) {
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < frames; ++i)
      out[i * channels + c] = planes[kVekPlaneStride * c + i];
}

}  // namespace

void VekMath_Deinterleave(int16_t* planes, const int16_t* in, int channels,
                          int frames) {
  Deinterleave(planes, in, channels, frames);
}

void VekMath_Interleave(int16_t* out, const int16_t* planes, int channels,
                        int frames) {
  Interleave(out, planes, channels, frames);
}

void VekMath_Deinterleave32(int32_t* planes, const int32_t* in, int channels,
                            int frames) {
  Deinterleave(planes, in, channels, frames);
}

void VekMath_Interleave32(int32_t* out, const int32_t* planes, int channels,
                          int frames) {
  Interleave(out, planes, channels, frames);
}

// Wall-clock time, so a difference of two readings also contains any adjustment made to the system
// clock in between.
double VekMath_NowMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) * 1000.0 +
         static_cast<double>(now.tv_usec) * 0.001;
}

void VekFree(void* p) {
  if (p)
    free(p);
}

VekDcRemover* VekDcRemover_Create(int rate) {
  VekDcRemover* remover =
      static_cast<VekDcRemover*>(calloc(1, sizeof(VekDcRemover)));
  if (!remover)
    return nullptr;
  // The rate has to be stored before the reset, which picks the pole from it. The filter memory s1
  // and s2 starts at zero through calloc.
  remover->rate = rate;
  VekDcRemover_Reset(remover);
  return remover;
}

void VekDcRemover_Reset(VekDcRemover* remover) {
  if (!remover)
    return;
  // Undoes the clipping back-off: full gain, a fresh event count and the rate's first pole.
  remover->input_gain = 1.0f;
  remover->clip_count = 0;
  remover->pole = InitialPole(remover->rate);
  remover->a = PoleCoefficient(remover->pole);
}

void VekDcRemover_Process(VekDcRemover* remover, const float* in, int n,
                          float* out) {
  if (!remover)
    return;
  for (int i = 0; i < n; ++i) {
    const float c = remover->input_gain * in[i];
    // One step of a second-order high-pass with a double zero at DC, so a constant input dies
    // away. s1 must be updated before s2, because it takes the previous sample's s2. Each input is
    // read before its output is written, so |in| and |out| may be the same array.
    const float u = remover->s1 + c;
    const float y = remover->pole * u;
    remover->s1 = 2.0f * (y - c) + remover->s2;
    remover->s2 = c - remover->a * u;
    out[i] = y;

    // An event is an output at or past the 16-bit limits while the scaled input was still inside
    // them, meaning the filter itself caused the overshoot. The output is not limited here.
    if (remover->clip_count < kClipEventsBeforeBackOff &&
        ((y <= -32768.0f && c > -32768.0f) || (y >= 32767.0f && c < 32767.0f))) {
      // The tenth event lowers the gain and switches the pole, effective from the next sample. The
      // count then stays at its limit, so this happens once until a reset.
      if (++remover->clip_count == kClipEventsBeforeBackOff) {
        remover->input_gain = 0.95f;
        remover->pole = ClippedPole(remover->rate, remover->pole);
        remover->a = PoleCoefficient(remover->pole);
      }
    }
  }
}

void VekDcRemover_Free(VekDcRemover* remover) {
  free(remover);
}

VekNoiseGenerator* VekNoiseGenerator_Create() {
  VekNoiseGenerator* generator =
      static_cast<VekNoiseGenerator*>(calloc(1, sizeof(VekNoiseGenerator)));
  if (!generator)
    return nullptr;
  generator->state = kNoiseSeed;
  // -85 dB is an amplitude of about 1.84 on the 16-bit scale.
  generator->level = VekMath_DbToInt16Level(-85.0f);
  return generator;
}

void VekNoiseGenerator_Reset(VekNoiseGenerator* generator) {
  // Restarts the sequence from the seed and leaves the level as set.
  if (generator)
    generator->state = kNoiseSeed;
}

void VekNoiseGenerator_SetLevel(VekNoiseGenerator* generator, float level) {
  if (generator)
    generator->level = level;
}

void VekNoiseGenerator_Generate(VekNoiseGenerator* generator, float* out,
                                int n) {
  if (!generator)
    return;
  uint32_t state = static_cast<uint32_t>(generator->state);
  for (int i = 0; i < n; ++i) {
    // A linear congruential step kept to 20 bits, with a product that fits in 32. From the seed
    // 13579 the next state is 506080, and 506080 / 524288 - 1 = -0.0347 is multiplied by the
    // level. Outputs lie from -level up to just below +level.
    state = (state * 2045u + 1u) & 0xFFFFFu;
    out[i] = generator->level *
             (static_cast<float>(state) / 524288.0f - 1.0f);
  }
  // Saving the state makes consecutive blocks continue one sequence, however the samples are
  // divided between calls.
  generator->state = static_cast<int32_t>(state);
}

void VekNoiseGenerator_Free(VekNoiseGenerator* generator) {
  free(generator);
}
