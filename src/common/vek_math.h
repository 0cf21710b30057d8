// The audio-processing library's small numeric helpers: level and gain
// conversions between linear values and decibels (with a fast polynomial
// logarithm and exponential), sample format and channel layout conversions,
// simple statistics, a second-order DC-blocking filter and a comfort-noise
// generator.
//
//   VekMath_LinearToDb(1.0f);        // 0
//   VekMath_Int16LevelToDb(0);       // -90.3, the library's digital silence
//   VekMath_FloatToInt16(out, in, n, 1.0f);  // 40000.7 -> 32767, -1.9 -> -1
//
// Units: samples are float or int16 in 16-bit units (full scale 32768);
// levels are dBFS. Planar buffers put channel c at plane offset 1920 c (the
// largest 20 ms frame, 96 kHz), so a planar buffer holds channels x 1920.
// Array helpers treat n <= 0 as empty (they return 0 or do nothing).
//
// Threads: the free functions are reentrant; a DC remover or noise generator
// belongs to one stage and is used on that stage's thread.
#ifndef SRC_COMMON_VEK_MATH_H_
#define SRC_COMMON_VEK_MATH_H_

#include <stdint.h>

// The level the library reports for digital silence.
constexpr float kVekSilenceDb = -90.3f;
// Samples per channel plane in planar scratch buffers.
constexpr int kVekPlaneStride = 1920;

// log10(x) for x > 0 from the exponent and a 7th-order polynomial of the
// mantissa; about 1e-5 absolute error.
float VekMath_FastLog10(float x);
// e^x from a power of two and a 7th-order polynomial; +infinity when the
// power exceeds 127, 0 below -125.
float VekMath_FastExp(float x);

float VekMath_LinearToDb(float x);      // 20 log10 x; -90.3 for 0
float VekMath_DbToLinear(float db);     // 10^(db/20); 0 for a non-finite db
float VekMath_Int16LevelToDb(float x);  // 20 log10(x / 32768); -90.3 for 0
float VekMath_DbToInt16Level(float db); // 32768 x 10^(db/20); 0 if not finite
float VekMath_PowerToDb(float x);       // 10 log10 x; -90.3 for x <= 0
float VekMath_DbToPower(float db);      // 10^(db/10); 0 for a non-finite db

struct VekPeakRms {
  float peak_db;  // of the largest magnitude; -90.3 when all samples are 0
  float rms_db;   // of the root mean square; -90.3 when all samples are 0
};
VekPeakRms VekMath_Int16PeakRmsDb(const int16_t* samples, int n);

float VekMath_Mean(const float* x, int n);
float VekMath_MaxAbs(const float* x, int n);
// Exact in integers: -32768 gives 32768.
float VekMath_Int16MaxAbs(const int16_t* x, int n);
float VekMath_Int16MeanPower(const int16_t* x, int n);
float VekMath_Rms(const float* x, int n);
// One step of a linear ramp: from + (to - from) / steps; 0 for steps <= 0.
float VekMath_RampStep(int steps, float from, float to);
// Welford's running variance accumulator; 0 for count <= 0.
float VekMath_WelfordStep(int count, float acc, float old_mean, float new_mean,
                          float x);
// 1 when a < b - 1e-5, else 0.
int VekMath_LessWithTolerance(float a, float b);

// out[i] = in[i] x scale.
void VekMath_Int16ToFloat(float* out, const int16_t* in, int n, float scale);
// in[i] x scale limited to [-32768, 32767], then truncated toward zero.
void VekMath_FloatToInt16(int16_t* out, const float* in, int n, float scale);
// Interleaved stereo to mono: (L + R) / 2 truncated toward zero.
void VekMath_StereoToMono(int16_t* out, const int16_t* in, int frames);
void VekMath_MonoToStereo(int16_t* out, const int16_t* in, int frames);
// Interleaved to planar (plane c at planes + 1920 c) and back.
void VekMath_Deinterleave(int16_t* planes, const int16_t* in, int channels,
                          int frames);
void VekMath_Interleave(int16_t* out, const int16_t* planes, int channels,
                        int frames);
// The same for 32-bit elements (float samples).
void VekMath_Deinterleave32(int32_t* planes, const int32_t* in, int channels,
                            int frames);
void VekMath_Interleave32(int32_t* out, const int32_t* planes, int channels,
                          int frames);
// Wall-clock time in milliseconds.
double VekMath_NowMs();

// Frees |p| when it is not null.
void VekFree(void* p);

// Second-order DC-blocking high-pass for 16-bit-scale float audio. After ten
// clipping events (output pinned at full scale while the input is not) it
// lowers its input gain to 0.95 and moves its pole, once.
struct VekDcRemover {
  int32_t rate;
  float pole;        // p
  float a;           // 0.7 (1 - p)^2 + p^2
  float s1, s2;      // filter states
  float input_gain;  // 1.0; 0.95 after repeated clipping
  int32_t clip_count;  // clipping events counted, at most 10
};
// Null when allocation fails. Poles are tuned for 8, 16 and 32 kHz; other
// rates get a pole of 0 (the filter then only differentiates twice).
VekDcRemover* VekDcRemover_Create(int rate);
// Gain 1, clip count 0, the rate's initial pole; the filter state is kept.
void VekDcRemover_Reset(VekDcRemover* remover);
// Filters |n| samples; |in| and |out| may be the same array.
void VekDcRemover_Process(VekDcRemover* remover, const float* in, int n,
                          float* out);
void VekDcRemover_Free(VekDcRemover* remover);

// Uniform comfort noise in [-level, level) from a 20-bit linear congruential
// sequence that starts at 13579.
struct VekNoiseGenerator {
  int32_t state;  // 13579 at creation and reset
  float level;    // linear amplitude in 16-bit units
};
// Level -85 dBFS; null when allocation fails.
VekNoiseGenerator* VekNoiseGenerator_Create();
void VekNoiseGenerator_Reset(VekNoiseGenerator* generator);
// |level| is a linear amplitude in 16-bit units.
void VekNoiseGenerator_SetLevel(VekNoiseGenerator* generator, float level);
void VekNoiseGenerator_Generate(VekNoiseGenerator* generator, float* out,
                                int n);
void VekNoiseGenerator_Free(VekNoiseGenerator* generator);

#endif  // SRC_COMMON_VEK_MATH_H_
