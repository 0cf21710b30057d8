// Features of the classic voice detector: for each 10 ms subframe of a
// 30 ms frame at 16 kHz mono, the log pitch gain, the pitch frequency and
// the first peak of the LPC spectral envelope; and the silence test that
// skips frames too quiet to analyse.
//
//   VekVadFeatures* f = VekVadFeatures_Create(16000, 160, 3);
//   double gains[3], pitch_hz[3], peaks_hz[3];
//   int silent = VekVadFeatures_Extract(f, frame480, gains, pitch_hz,
//                                       peaks_hz);  // 0, or 1: untouched
//   VekVadFeatures_Free(f);
//
// The frame is high-pass filtered (about 50 Hz) first; a frame is silent
// when any 10 ms of it has an RMS below 5 (16-bit units) after the filter.
// Silent frames advance only the filter and the 5 ms of past samples kept
// for the next frame's first LPC window. Pitch frequencies are 8000 / lag
// (lags of 20 to 140 samples at 8 kHz); peaks come in steps of 31.25 Hz
// refined by a parabola, 0 or 8000 Hz when the envelope has no interior
// maximum. Log gains lie between ln(1e-12) and ln(0.45).
//
// VekIirFilter is the general pole-zero filter of the high-pass, orders up
// to 24, int16 in and float out, with the same output however the input is
// split into calls.
//
// Threads: one extractor or filter per caller; no allocation after Create.
#ifndef SRC_VAD_VEK_VAD_FEATURES_H_
#define SRC_VAD_VEK_VAD_FEATURES_H_

#include <stdint.h>

struct VekIirFilter;
struct VekVadFeatures;

// Null when an order exceeds 24, a coefficient array is missing or the
// denominator starts with 0. Coefficients are divided by a_0 when it is
// not 1.
VekIirFilter* VekIirFilter_Create(const float* numerator, int numerator_order,
                                  const float* denominator,
                                  int denominator_order);
// 0, or -1 (nothing changes) when |input| or |output| is null.
int VekIirFilter_Filter(VekIirFilter* filter, const int16_t* input, int n,
                        float* output);
void VekIirFilter_Free(VekIirFilter* filter);
// The coefficients as stored (after normalisation), for inspection.
void VekIirFilter_Coefficients(const VekIirFilter* filter, float* numerator,
                               float* denominator);

// Only (16000, 160, 3) is supported; null otherwise or when an allocation
// fails.
VekVadFeatures* VekVadFeatures_Create(int rate, int subframe_length,
                                      int subframes);
void VekVadFeatures_Free(VekVadFeatures* features);
// Back to the just-created state except the high-pass filter's history.
void VekVadFeatures_Reset(VekVadFeatures* features);
int VekVadFeatures_Extract(VekVadFeatures* features, const int16_t* frame,
                           double* log_pitch_gains, double* pitch_hz,
                           double* spectral_peaks_hz);

// The spectral peak of one LPC polynomial a[0 .. 16] (512-point spectrum),
// with the extractor's FFT tables.
double VekVadFeatures_SpectralPeak(VekVadFeatures* features, const double* a);

#endif  // SRC_VAD_VEK_VAD_FEATURES_H_
