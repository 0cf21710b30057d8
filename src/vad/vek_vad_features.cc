/*
 * Turns 30 ms frames of 16 kHz mono audio into log pitch gain, pitch frequency and LPC spectral
 * peak for three 10 ms subframes. VekVadFeatures_Extract high-passes a frame into a buffer behind
 * 80 samples kept from the previous one, and in the same pass makes the half-rate low band that
 * the pitch analysis reads. If a subframe is too quiet, the frame yields no features. Otherwise
 * pitch values are interpolated onto the subframes, and LPC polynomials computed from the buffer
 * go to VekVadFeatures_SpectralPeak. Filter, split, pitch and interpolation state carries over
 * between calls, so one object serves one stream, with its frames in order.
 */
#include "src/vad/vek_vad_features.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/vek_math.h"
#include "src/vad/vek_lpc.h"
#include "src/vad/vek_pitch.h"
#include "src/vad/vek_rdft.h"

namespace {

constexpr int kMaxOrder = 24;
constexpr int kRate = 16000;
constexpr int kSubframeLength = 160;
constexpr int kSubframes = 3;
constexpr int kFrame = kSubframeLength * kSubframes;  // 480
// History placed before the frame so that the 240-sample LPC window of the first subframe has 80
// real samples ahead of its own 160.
constexpr int kPast = 80;
constexpr int kBufferLength = kPast + kFrame;  // 560
constexpr int kLpcOrder = 16;
constexpr int kLpcWindow = 240;
constexpr int kDftSize = 512;
constexpr int kDftBins = kDftSize / 2 + 1;  // 257
constexpr int kFftWork = 256;
constexpr float kSilenceRms = 5.0f;

// The numerator sums to 0.000004 and the denominator to 0.000458, so a constant input settles at
// about 0.0087 of its level.
constexpr float kHighpassNumerator[3] = {0.974827f, -1.949650f, 0.974827f};
constexpr float kHighpassDenominator[3] = {1.0f, -1.971999f, 0.972457f};

struct LpcTables {
  double window[kLpcWindow];         // sin(pi n / 239), 8 decimals
  double lag_weights[kLpcOrder + 1];  // 0.985^k, 6 decimals
};

// Built once, on the first call, by the initialisation of a local static, which C++ guarantees to
// be thread-safe; the tables are read-only afterwards and shared by all extractors.
const LpcTables& Tables() {
  static const LpcTables tables = [] {
    LpcTables t;
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < kLpcWindow; ++n)
      t.window[n] = round(sin(pi * n / (kLpcWindow - 1)) * 1e8) / 1e8;
    for (int k = 0; k <= kLpcOrder; ++k)
      t.lag_weights[k] = round(pow(0.985, k) * 1e6) / 1e6;
    return t;
  }();
  return tables;
}

}  // namespace

// Direct-form filter with its state. Only the first numerator_order inputs and denominator_order
// outputs of the histories are in use, and the calloc in VekIirFilter_Create makes them start as
// silence.
struct VekIirFilter {
  int16_t past_inputs[2 * kMaxOrder];  // oldest first
  float past_outputs[2 * kMaxOrder];
  float numerator[kMaxOrder + 1];
  float denominator[kMaxOrder + 1];
  intptr_t numerator_order;
  intptr_t denominator_order;
  intptr_t highest_order;
};

VekIirFilter* VekIirFilter_Create(const float* numerator, int numerator_order,
                                  const float* denominator,
                                  int denominator_order) {
  if (!numerator || !denominator || numerator_order < 0 ||
      denominator_order < 0 || numerator_order > kMaxOrder ||
      denominator_order > kMaxOrder || denominator[0] == 0.0f)
    return nullptr;
  VekIirFilter* f = static_cast<VekIirFilter*>(calloc(1, sizeof(VekIirFilter)));
  if (!f)
    return nullptr;
  const float a0 = denominator[0];
  // Dividing both polynomials by the leading denominator coefficient makes that coefficient 1, so
  // the filter loops never have to divide an output by it.
  for (int k = 0; k <= numerator_order; ++k)
    f->numerator[k] = a0 != 1.0f ? numerator[k] / a0 : numerator[k];
  for (int k = 0; k <= denominator_order; ++k)
    f->denominator[k] = a0 != 1.0f ? denominator[k] / a0 : denominator[k];
  f->numerator_order = numerator_order;
  f->denominator_order = denominator_order;
  f->highest_order =
      numerator_order > denominator_order ? numerator_order : denominator_order;
  return f;
}

int VekIirFilter_Filter(VekIirFilter* f, const int16_t* input, int n,
                        float* output) {
  if (!f || !input || !output)
    return -1;
  const int nb = static_cast<int>(f->numerator_order);
  const int na = static_cast<int>(f->denominator_order);
  // The histories end with the newest sample at index order - 1. Past the
  // first |highest_order| samples every tap lies inside the call.
  const int head = n < f->highest_order ? n : static_cast<int>(f->highest_order);
  for (int i = 0; i < head; ++i) {
    float y = f->numerator[0] * input[i];
    for (int k = 1; k <= nb; ++k) {
      // A negative j counts back from the end of the history. With nb = 2 and i = 0, k = 1 gives j
      // = -1 and reads past_inputs[1], the newest, and k = 2 reads past_inputs[0].
      const int j = i - k;
      const float x = j >= 0 ? input[j] : f->past_inputs[nb + j];
      y += f->numerator[k] * x;
    }
    for (int k = 1; k <= na; ++k) {
      const int j = i - k;
      const float prev = j >= 0 ? output[j] : f->past_outputs[na + j];
      y -= f->denominator[k] * prev;
    }
    output[i] = y;
  }
  if (nb == 2 && na == 2 && head < n) {
    // The biquad of the detector's high-pass with its two outputs held in
    // registers, not reloaded from the stores just made; same arithmetic.
    const float b0 = f->numerator[0], b1 = f->numerator[1];
    const float b2 = f->numerator[2];
    const float a1 = f->denominator[1], a2 = f->denominator[2];
    // Both orders are 2 here and head < n, so head is 2 and these are output[1] and output[0],
    // already written by the loop above.
    float y1 = output[head - 1];
    float y2 = output[head - 2];
    for (int i = head; i < n; ++i) {
      float y = b0 * input[i];
      y += b1 * input[i - 1];
      y += b2 * input[i - 2];
      y -= a1 * y1;
      y -= a2 * y2;
      output[i] = y;
      y2 = y1;
      y1 = y;
    }
  } else {
    for (int i = head; i < n; ++i) {
      float y = f->numerator[0] * input[i];
      for (int k = 1; k <= nb; ++k)
        y += f->numerator[k] * input[i - k];
      for (int k = 1; k <= na; ++k)
        y -= f->denominator[k] * output[i - k];
      output[i] = y;
    }
  }
  // Keep the last nb inputs and na outputs; a short call shifts by n.
  if (n >= nb) {
    for (int k = 0; k < nb; ++k)
      f->past_inputs[k] = input[n - nb + k];
  } else if (n > 0) {
    // With nb = 2 and n = 1, the newer old input moves to index 0 and the new one lands at index
    // 1, which keeps the oldest-first order. An empty call leaves the histories as they are.
    memmove(f->past_inputs, f->past_inputs + n, (nb - n) * sizeof(int16_t));
    memcpy(f->past_inputs + nb - n, input, n * sizeof(int16_t));
  }
  if (n >= na) {
    for (int k = 0; k < na; ++k)
      f->past_outputs[k] = output[n - na + k];
  } else if (n > 0) {
    memmove(f->past_outputs, f->past_outputs + n, (na - n) * sizeof(float));
    memcpy(f->past_outputs + na - n, output, n * sizeof(float));
  }
  return 0;
}

void VekIirFilter_Free(VekIirFilter* filter) { free(filter); }

// Writes the coefficients as normalised by VekIirFilter_Create, so denominator[0] comes back as 1.
// Each array needs room for its order plus one values.
void VekIirFilter_Coefficients(const VekIirFilter* filter, float* numerator,
                               float* denominator) {
  memcpy(numerator, filter->numerator,
         (filter->numerator_order + 1) * sizeof(float));
  memcpy(denominator, filter->denominator,
         (filter->denominator_order + 1) * sizeof(float));
}

struct VekVadFeatures {
  // Samples held in the buffer: 80 between calls, and 560 inside VekVadFeatures_Extract from the
  // filtering until ShiftBuffer.
  int buffered;
  float* buffer;  // kBufferLength
  VekIirFilter* highpass;
  VekPitchAnalysis* pitch;
  VekHalfBandSplit* split;
  // Log gain and lag of the last pitch subframe of the last analysed frame; they are the left
  // neighbour when the next frame's first subframe is interpolated.
  double previous_log_gain;
  double previous_lag;
  intptr_t fft_work[kFftWork];
  float fft_table[kFftWork];
};

namespace {

// The transform's result is thrown away; the call is made for what it leaves in fft_work and
// fft_table, which VekVadFeatures_SpectralPeak passes on to its own transform.
void BuildFftTables(VekVadFeatures* f) {
  memset(f->fft_work, 0, sizeof(f->fft_work));
  memset(f->fft_table, 0, sizeof(f->fft_table));
  float zeros[kDftSize] = {0};
  VekRdft_Transform(kDftSize, 1, zeros, f->fft_work, f->fft_table);
}

// High-passes the 480 samples of a frame into |out|, splits them into the
// 240-sample low band and high-passes that with the pitch analysis's
// high-pass (|pitch_highpass|) into |low|. Each stage follows the one before
// sample by sample, so that their recursions overlap; the same values as
// running the stages one after the other.
void FilterAndSplit(VekIirFilter* filter, const int16_t* frame, float* out,
                    VekHalfBandSplit* split, double* pitch_highpass,
                    double* low) {
  // The extractor's filter is a biquad. The first pair reads its history;
  // it then runs with its two outputs in registers, as VekIirFilter_Filter
  // does.
  VekIirFilter_Filter(filter, frame, 2, out);
  // Working on local copies keeps the state out of memory that the output stores might alias; it
  // is written back once, after the loop.
  VekHalfBandSplit state = *split;
  double hp[2] = {pitch_highpass[0], pitch_highpass[1]};
  low[0] = VekPitchAnalysis_HighpassSample(
      hp, VekHalfBandSplit_Pair(&state, out[0], out[1]));
  const float b0 = filter->numerator[0], b1 = filter->numerator[1];
  const float b2 = filter->numerator[2];
  const float a1 = filter->denominator[1], a2 = filter->denominator[2];
  float y1 = out[1];
  float y2 = out[0];
  for (int i = 2; i < kFrame; i += 2) {
    float pair[2];
    for (int h = 0; h < 2; ++h) {
      float y = b0 * frame[i + h];
      y += b1 * frame[i + h - 1];
      y += b2 * frame[i + h - 2];
      y -= a1 * y1;
      y -= a2 * y2;
      out[i + h] = y;
      pair[h] = y;
      y2 = y1;
      y1 = y;
    }
    // Two filtered samples make one low-band sample, so i = 478 fills low[239], the last of 240.
    low[i / 2] = VekPitchAnalysis_HighpassSample(
        hp, VekHalfBandSplit_Pair(&state, pair[0], pair[1]));
  }
  *split = state;
  pitch_highpass[0] = hp[0];
  pitch_highpass[1] = hp[1];
  // The loop bypasses VekIirFilter_Filter, whose own update covered just the first pair. Without
  // this the next frame would continue from samples 0 and 1 instead of 478 and 479.
  for (int k = 0; k < 2; ++k) {
    filter->past_inputs[k] = frame[kFrame - 2 + k];
    filter->past_outputs[k] = out[kFrame - 2 + k];
  }
}

void ShiftBuffer(VekVadFeatures* f) {
  // Called with buffered at 560, this moves samples 480 to 559, the filtered tail of the frame, to
  // the front as history for the next one.
  memmove(f->buffer, f->buffer + f->buffered - kPast, kPast * sizeof(float));
  f->buffered = kPast;
  memset(f->buffer + kPast, 0, kFrame * sizeof(float));
}

}  // namespace

VekVadFeatures* VekVadFeatures_Create(int rate, int subframe_length,
                                      int subframes) {
  // The buffer sizes, filter coefficients and interpolation weights are fixed for this one layout,
  // so any other is refused.
  if (rate != kRate || subframe_length != kSubframeLength ||
      subframes != kSubframes)
    return nullptr;
  VekVadFeatures* f =
      static_cast<VekVadFeatures*>(calloc(1, sizeof(VekVadFeatures)));
  if (!f)
    return nullptr;
  f->buffer = static_cast<float*>(calloc(kBufferLength, sizeof(float)));
  f->pitch = static_cast<VekPitchAnalysis*>(calloc(1, sizeof(VekPitchAnalysis)));
  f->split = static_cast<VekHalfBandSplit*>(calloc(1, sizeof(VekHalfBandSplit)));
  f->highpass = VekIirFilter_Create(kHighpassNumerator, 2, kHighpassDenominator, 2);
  // The struct came zeroed from calloc, so members that failed to allocate are null and
  // VekVadFeatures_Free can release a partly built object.
  if (!f->buffer || !f->pitch || !f->split || !f->highpass) {
    VekVadFeatures_Free(f);
    return nullptr;
  }
  f->buffered = kPast;
  VekPitchAnalysis_Init(f->pitch);
  VekHalfBandSplit_Init(f->split);
  // Stand in for a previous frame in the first interpolation; a lag of 50 at 8 kHz is a pitch of
  // 160 Hz.
  f->previous_log_gain = -2.0;
  f->previous_lag = 50.0;
  // Builds the shared tables now, so that the first analysed frame does not bear the cost.
  Tables();
  BuildFftTables(f);
  return f;
}

void VekVadFeatures_Free(VekVadFeatures* f) {
  if (!f)
    return;
  free(f->buffer);
  free(f->pitch);
  free(f->split);
  VekIirFilter_Free(f->highpass);
  free(f);
}

void VekVadFeatures_Reset(VekVadFeatures* f) {
  if (!f)
    return;
  memset(f->buffer, 0, kBufferLength * sizeof(float));
  f->buffered = kPast;
  VekPitchAnalysis_Init(f->pitch);
  VekHalfBandSplit_Init(f->split);
  f->previous_log_gain = -2.0;
  f->previous_lag = 50.0;
  BuildFftTables(f);
}

double VekVadFeatures_SpectralPeak(VekVadFeatures* f, const double* a) {
  // Padding the 17 coefficients with zeros to 512 points samples the polynomial's spectrum every
  // 16000 / 512 = 31.25 Hz.
  float x[kDftSize] = {0};
  for (int k = 0; k <= kLpcOrder; ++k)
    x[k] = static_cast<float>(a[k]);
  VekRdft_ForwardShort(kDftSize, kLpcOrder + 1, x, f->fft_work, f->fft_table);
  auto magnitude = [&x](int k) -> double {
    // The packed real transform stores the purely real bins 0 and 256 in x[0] and x[1]; the bins
    // between are real and imaginary pairs.
    if (k == 0)
      return static_cast<double>(x[0]) * x[0];
    if (k == kDftBins - 1)
      return static_cast<double>(x[1]) * x[1];
    return static_cast<double>(x[2 * k]) * x[2 * k] +
           static_cast<double>(x[2 * k + 1]) * x[2 * k + 1];
  };
  // Minima of |A|^2 are maxima of the envelope 1 / |A|^2.
  double prev = magnitude(0);
  double curr = magnitude(1);
  double index = 0.0;
  double fraction = 0.0;
  bool found = false;
  // Tests bins 1 to 254 as centres and stops at the first minimum, so the result is the
  // lowest-frequency peak, not the strongest.
  for (int k = 2; k < kDftBins - 1; ++k) {
    const double next = magnitude(k);
    if (curr < prev && curr < next) {
      index = k - 1;
      // Vertex of the parabola through three envelope values. For 2, 4 and 3 it is (2 - 3) * 0.5 /
      // (2 - 8 + 3) = 0.167 bins, so a minimum at bin 16 gives 16.167 * 31.25 = 505 Hz. As the
      // middle value is strictly the largest, the divisor is not zero and the offset stays within
      // half a bin.
      fraction = (1.0 / prev - 1.0 / next) * 0.5 /
                 (1.0 / prev - 2.0 / curr + 1.0 / next);
      found = true;
      break;
    }
    prev = curr;
    curr = next;
  }
  if (!found) {
    // Bin 255 was not a centre in the loop. This fallback is not interpolated: it returns either
    // 8000 Hz or 0 Hz.
    const double m254 = magnitude(kDftBins - 3);
    const double m255 = magnitude(kDftBins - 2);
    const double m256 = magnitude(kDftBins - 1);
    index = (m255 < m254 && m255 < m256) ? kDftBins - 1 : 0;
  }
  return (index + fraction) * kRate / kDftSize;
}

int VekVadFeatures_Extract(VekVadFeatures* f, const int16_t* frame,
                           double* log_pitch_gains, double* pitch_hz,
                           double* spectral_peaks_hz) {
  // The low band is split and high-passed along with the filter; a silent
  // frame keeps the split and pitch high-pass states it had.
  float* filtered = f->buffer + f->buffered;
  // Copies, committed only once the frame proves loud enough. The high-pass filter gets no such
  // copy: its history advances on silent frames too.
  VekHalfBandSplit split = *f->split;
  double pitch_highpass[2] = {f->pitch->highpass[0], f->pitch->highpass[1]};
  double low[kVekPitchFrame];
  FilterAndSplit(f->highpass, frame, filtered, &split, pitch_highpass, low);
  bool silent = false;
  for (int i = 0; i < kSubframes; ++i) {
    const float rms =
        VekMath_Rms(filtered + kSubframeLength * i, kSubframeLength);
    // One quiet subframe is enough to drop the whole frame. The negated comparison also treats a
    // NaN level as silent.
    if (!(rms >= kSilenceRms))
      silent = true;
  }
  f->buffered += kFrame;
  if (silent) {
    // Even a dropped frame leaves its last 80 filtered samples as history. The return value 1
    // tells the caller that the three output arrays were not written.
    ShiftBuffer(f);
    return 1;
  }
  *f->split = split;
  f->pitch->highpass[0] = pitch_highpass[0];
  f->pitch->highpass[1] = pitch_highpass[1];
  double lags[kVekPitchSubframes];
  double gains[kVekPitchSubframes];
  VekPitchAnalysis_AnalyzeFiltered(f->pitch, low, lags, gains);
  double g[kVekPitchSubframes];
  // The small offset keeps the log finite for a gain of 0, which becomes about -27.6.
  for (int k = 0; k < kVekPitchSubframes; ++k)
    g[k] = log(gains[k] + 1e-12);

  // Four 7.5 ms pitch subframes onto the first halves of three 10 ms ones.
  auto map = [](double old, const double* in, double* out) {
    // The weights follow from the centres in time. Pitch subframes are centred at 3.75, 11.25,
    // 18.75 and 26.25 ms, with the old one at -3.75, and the targets at 2.5, 12.5 and 22.5 ms. So
    // 2.5 lies 1.25 / 7.5 = 1/6 of the way back towards the old value, and 22.5 midway between the
    // last two.
    out[0] = old / 6.0 + 5.0 / 6.0 * in[0];
    out[1] = 5.0 / 6.0 * in[1] + 1.0 / 6.0 * in[2];
    out[2] = 0.5 * in[2] + 0.5 * in[3];
  };
  double mapped_lags[kSubframes];
  map(f->previous_log_gain, g, log_pitch_gains);
  map(f->previous_lag, lags, mapped_lags);
  // Lags count samples of the 8 kHz low band. An old lag of 50 and a new one of 80 map to 50 / 6 +
  // 80 * 5 / 6 = 75, which is 106.7 Hz.
  for (int i = 0; i < kSubframes; ++i)
    pitch_hz[i] = (kRate * 0.5) / mapped_lags[i];
  // Must follow both map calls, which still need the previous frame's values.
  f->previous_log_gain = g[3];
  f->previous_lag = lags[3];

  const LpcTables& tables = Tables();
  double r[kSubframes][kLpcOrder + 1];
  for (int i = 0; i < kSubframes; ++i) {
    double x[kLpcWindow];
    // Window i starts at 160 * i, which is 80 samples before its subframe in the buffer; the last
    // one covers 320 to 559 and ends with the frame.
    for (int n = 0; n < kLpcWindow; ++n)
      x[n] = f->buffer[kSubframeLength * i + n] * tables.window[n];
    VekLpc_AutoCorr(r[i], x, kLpcWindow, kLpcOrder);
    // Raising the zero lag by 0.01 percent acts like a faint white noise floor and keeps the
    // recursion well conditioned for strongly tonal frames.
    r[i][0] *= 1.0001;
    // The weights fall from 1 at lag 0 to about 0.785 at lag 16, which smooths sharp peaks in the
    // envelope; the raised zero lag passes unchanged.
    for (int k = 0; k <= kLpcOrder; ++k)
      r[i][k] *= tables.lag_weights[k];
  }
  // The three subframes' recursions side by side.
  double a[kSubframes][kLpcOrder + 1];
  double refl[kSubframes][kLpcOrder];
  double* const as[kSubframes] = {a[0], a[1], a[2]};
  double* const ks[kSubframes] = {refl[0], refl[1], refl[2]};
  const double* const rs[kSubframes] = {r[0], r[1], r[2]};
  VekLpc_LevinsonDurbin3(as, ks, rs, kLpcOrder);
  for (int i = 0; i < kSubframes; ++i)
    spectral_peaks_hz[i] = VekVadFeatures_SpectralPeak(f, a[i]);
  // Has to come last, since the LPC windows above read the full 560 samples that it shifts and
  // clears.
  ShiftBuffer(f);
  return 0;
}
