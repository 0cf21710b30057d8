/*
 * Converts both signals to 16 kHz, slides them through two histories that share one start index,
 * and correlates the newest 12288 samples of each. The smoothed, phase-whitened cross spectrum
 * comes back as a correlation whose highest peak confirms or moves a candidate lag. Evidence for
 * the candidate gathers in an energy credit, a histogram over the lags and running statistics of
 * the peak height, and the thresholds at the end of Process decide from these whether it replaces
 * the delay. Create has to lay out the memory before Reset clears it.
 */
#include "src/delay/delay_estimator_gcc_phat.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/resample_core_ex.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"

namespace {

constexpr int kGccRate = 16000;
constexpr int kSize = 12288;             // 0.768 s
constexpr int kGccBins = kSize / 2 + 1;  // 6145
constexpr int kCutoffBin = 5762;         // int(kGccBins x 15000 / 16000 + 1.5)
// The size check in Process lets samples x 16000 / rate + 1 reach this value and no more, so one
// call may bring up to 36864 frames at 48 kHz (12288 + 1).
constexpr int kConvertedCapacity = kSize + 1;
// A history slides through twice its length, so that the window moves back
// to the start once every kSize samples rather than on every call.
constexpr int kHistoryCapacity = 2 * kSize;
// The share of the old cross spectrum kept by each call; the new block enters with 0.7.
constexpr float kSmoothing = 0.3f;
constexpr float kMagnitudeGuard = 0.1f;
constexpr int kSearchBegin = 80;    // 5 ms
constexpr int kSearchEnd = 10400;   // 650 ms
constexpr int kNeighbourhood = 80;  // 5 ms: the same delay
constexpr float kGccHistogramFull = 1.2f;
constexpr float kMinQuality = 0.01f;
constexpr float kJitterQuality = 0.07f;

}  // namespace

struct VekDelayEstimatorGccPhat {
  ResampleCoreEx* far_converter;
  ResampleCoreEx* near_converter;
  VekFft* fft;
  // One block: histories, spectra, smoothed and transformed cross spectra,
  // correlation, histogram and the converted input.
  float* memory;
  float* far_history;   // kHistoryCapacity; the window of kSize at
  float* near_history;  // history_start, newest last
  int32_t history_start;
  float* far_re;
  float* far_im;
  float* near_re;
  float* near_im;
  float* smooth_re;  // S
  float* smooth_im;
  float* phat_re;  // P
  float* phat_im;
  float* correlation;  // g, kSize
  float* histogram;    // kSize, each in [0, 1.2]
  int16_t* far16;      // kConvertedCapacity
  int16_t* near16;

  float smoothing;
  // Keeps its place while later peaks fall within 80 samples of it, so a slightly wandering peak
  // does not restart the evidence.
  int32_t candidate;  // c, samples
  // Near-end loudness summed over calls, at most 1 a call, since the candidate last moved or the
  // state was cleared.
  float energy_credit;
  float candidate_peak;
  int32_t delay;  // D, samples; -1 while none
  int32_t stable;
  int32_t quality_count;  // Welford statistics of quality while unstable
  float quality_mean;
  float quality_m2;
  int32_t jitter;
  float quality;
  // Not touched by Clear, so the times in the log run on across resets and seeds.
  int64_t processed;  // 16 kHz samples analysed
  int32_t amdf_ai;
};

namespace {

void Clear(VekDelayEstimatorGccPhat* est) {
  // Zeroing kSize samples is enough: with the start back at 0 they are the whole window, and
  // AppendHistory writes the places behind them before the window slides over those. The candidate
  // and the delay are left to the callers, which treat them differently.
  memset(est->far_history, 0, sizeof(float) * kSize);
  memset(est->near_history, 0, sizeof(float) * kSize);
  est->history_start = 0;
  for (float* spectrum :
       {est->far_re, est->far_im, est->near_re, est->near_im, est->smooth_re,
        est->smooth_im, est->phat_re, est->phat_im})
    memset(spectrum, 0, sizeof(float) * kGccBins);
  memset(est->histogram, 0, sizeof(float) * kSize);
  est->quality = 0.0f;
  est->energy_credit = 0.0f;
  est->candidate_peak = 0.0f;
  est->stable = 0;
  est->quality_count = 0;
  est->quality_mean = 0.0f;
  est->quality_m2 = 0.0f;
  est->smoothing = kSmoothing;
}

// The smoothed cross spectrum S and its phase transform P = S / |S|, bin
// by bin over arrays that do not overlap, so the bins run side by side.
// Bins from the cutoff up take a zero cross spectrum.
void SmoothAndWhiten(const float* __restrict near_re,
                     const float* __restrict near_im,
                     const float* __restrict far_re,
                     const float* __restrict far_im,
                     float* __restrict smooth_re, float* __restrict smooth_im,
                     float* __restrict phat_re, float* __restrict phat_im,
                     float keep) {
  const float take = 1.0f - keep;
  auto whiten = [&](int k, float x_re, float x_im) {
    const float s_re = keep * smooth_re[k] + take * x_re;
    const float s_im = keep * smooth_im[k] + take * x_im;
    smooth_re[k] = s_re;
    smooth_im[k] = s_im;
    // Dividing by the magnitude keeps only the phase: S = (3, 4) gives P = (0.6, 0.8). The lower
    // limit avoids 0 / 0 and holds weak bins down: S = (0.03, 0.04) has magnitude 0.05, is divided
    // by 0.1 and gives (0.3, 0.4), half the weight of a strong bin.
    const float magnitude =
        std::max(sqrtf(s_re * s_re + s_im * s_im), kMagnitudeGuard);
    phat_re[k] = s_re / magnitude;
    phat_im[k] = s_im / magnitude;
  };
  for (int k = 0; k < kCutoffBin; ++k) {
    const float a = near_re[k], b = near_im[k];
    const float c = far_re[k], d = far_im[k];
    whiten(k, a * c + b * d, b * c - a * d);
  }
  // S is zero here after Clear and takes in nothing but zeros, so P stays zero too and content
  // from about 7.5 kHz up (5762 x 16000 / 12288) has no part in the correlation.
  for (int k = kCutoffBin; k < kGccBins; ++k)
    whiten(k, 0.0f, 0.0f);
}

// The largest of 0 and x[begin, end). A maximum does not depend on the
// order it is taken in (values that are not numbers are never taken), so
// four running maxima share the work.
float LargestFrom(const float* x, int begin, int end) {
  // Starting at 0 makes an empty or reversed range return 0. Process relies on this when the peak
  // lies close to an end of the search range.
  float m0 = 0.0f, m1 = 0.0f, m2 = 0.0f, m3 = 0.0f;
  int n = begin;
  for (; n + 4 <= end; n += 4) {
    m0 = std::max(m0, x[n]);
    m1 = std::max(m1, x[n + 1]);
    m2 = std::max(m2, x[n + 2]);
    m3 = std::max(m3, x[n + 3]);
  }
  for (; n < end; ++n)
    m0 = std::max(m0, x[n]);
  return std::max(std::max(m0, m1), std::max(m2, m3));
}

// Slides the window at |start| on by m samples and appends them; at the
// end of the capacity the kept kSize - m move to the front.
void AppendHistory(float* history, int start, const int16_t* samples, int m) {
  float* end;
  // With m = 320 the start climbs 0, 320, ... 12160. The next call would need 12160 + 12288 + 320
  // = 24768 places out of 24576, so the newest 11968 samples move to the front and the 320 new
  // ones follow them.
  if (start + kSize + m > kHistoryCapacity) {
    memmove(history, history + start + m, sizeof(float) * (kSize - m));
    end = history + kSize - m;
  } else {
    end = history + start + kSize;
  }
  for (int i = 0; i < m; ++i)
    end[i] = static_cast<float>(samples[i]);
}

// Has to test the same condition as AppendHistory. It is applied once, after both histories were
// extended from the old start; advancing between the two would append the near end at the wrong
// place.
int NextStart(int start, int m) {
  return start + kSize + m > kHistoryCapacity ? 0 : start + m;
}

double GccPtsMs(const VekDelayEstimatorGccPhat* est) {
  return static_cast<double>(est->processed) * 1000.0 / kGccRate;
}

// An unknown delay (-1) reads as 0 ms; 1600 samples read as 100 ms.
float SamplesToMs(int32_t samples) {
  return static_cast<float>(std::max(samples, 0)) * 1000.0f / kGccRate;
}

}  // namespace

VekDelayEstimatorGccPhat* VekDelayEstimatorGccPhat_Create() {
  VekDelayEstimatorGccPhat* est = static_cast<VekDelayEstimatorGccPhat*>(
      calloc(1, sizeof(VekDelayEstimatorGccPhat)));
  if (!est)
    return nullptr;
  est->far_converter = ResampleCoreEx_Create();
  est->near_converter = ResampleCoreEx_Create();
  est->fft = VekFft_Create(kSize, kSize, 0);
  const size_t floats = 2 * static_cast<size_t>(kHistoryCapacity) +
                        2 * static_cast<size_t>(kSize) + 8 * kGccBins +
                        kConvertedCapacity;  // the two int16 arrays
  est->memory = static_cast<float*>(calloc(floats, sizeof(float)));
  if (!est->far_converter || !est->near_converter || !est->fft ||
      !est->memory) {
    VekDelayEstimatorGccPhat_Free(est);
    return nullptr;
  }
  float* p = est->memory;
  est->far_history = p;
  p += kHistoryCapacity;
  est->near_history = p;
  p += kHistoryCapacity;
  est->correlation = p;
  p += kSize;
  est->histogram = p;
  p += kSize;
  for (float** spectrum :
       {&est->far_re, &est->far_im, &est->near_re, &est->near_im,
        &est->smooth_re, &est->smooth_im, &est->phat_re, &est->phat_im}) {
    *spectrum = p;
    p += kGccBins;
  }
  // The int16_t arrays come last so that the float arrays before them stay aligned. What is carved
  // out here has to add up to the count allocated above.
  est->far16 = reinterpret_cast<int16_t*>(p);
  est->near16 = est->far16 + kConvertedCapacity;
  VekDelayEstimatorGccPhat_Reset(est, 1);
  return est;
}

void VekDelayEstimatorGccPhat_Free(VekDelayEstimatorGccPhat* est) {
  if (!est)
    return;
  ResampleCoreEx_Free(est->far_converter);
  ResampleCoreEx_Free(est->near_converter);
  VekFft_Free(est->fft);
  free(est->memory);
  free(est);
}

void VekDelayEstimatorGccPhat_Reset(VekDelayEstimatorGccPhat* est,
                                    int reset_delay) {
  if (!est)
    return;
  Clear(est);
  if (reset_delay) {
    est->candidate = 0;
    est->delay = -1;
  }
}

void VekDelayEstimatorGccPhat_Seed(VekDelayEstimatorGccPhat* est,
                                   float delay_ms) {
  // Written as a negated comparison so that a value that is not a number is refused as well.
  if (!est || !(delay_ms >= 0.0f))
    return;
  Clear(est);
  est->candidate = 0;
  const float samples = delay_ms * 0.001f * kGccRate;
  // Compared as float before the cast, because casting a value beyond the range of int32_t is
  // undefined. The cap of kSize - 1 keeps the delay a valid index into the correlation.
  est->delay = samples < static_cast<float>(kSize)
                   ? static_cast<int32_t>(samples)
                   : kSize - 1;
}

void VekDelayEstimatorGccPhat_SetAmdfAi(VekDelayEstimatorGccPhat* est,
                                        int flag) {
  if (est)
    est->amdf_ai = flag;
}

float VekDelayEstimatorGccPhat_GetDelayMs(const VekDelayEstimatorGccPhat* est) {
  return est ? SamplesToMs(est->delay) : 0.0f;
}

float VekDelayEstimatorGccPhat_GetQuality(const VekDelayEstimatorGccPhat* est) {
  return est ? est->quality : 0.0f;
}

int VekDelayEstimatorGccPhat_GetStable(const VekDelayEstimatorGccPhat* est) {
  return est ? est->stable : 0;
}

int VekDelayEstimatorGccPhat_GetJitter(const VekDelayEstimatorGccPhat* est) {
  return est ? est->jitter : 0;
}

int VekDelayEstimatorGccPhat_Process(VekDelayEstimatorGccPhat* est,
                                     const int16_t* far,
                                     const int16_t* near,
                                     int rate,
                                     int channels,
                                     int samples) {
  if (!est || !far || !near || rate < 1 || channels < 1 || channels > 2 ||
      samples < 1)
    return 0;
  // The converters need room for samples x 16000 / rate + 1 frames.
  if (static_cast<int64_t>(samples) * kGccRate / rate + 1 > kConvertedCapacity)
    return 0;
  const int far_count =
      ResampleCoreEx_Process(est->far_converter, far, rate, channels, samples,
                             kGccRate, 1, est->far16);
  const int near_count =
      ResampleCoreEx_Process(est->near_converter, near, rate, channels, samples,
                             kGccRate, 1, est->near16);
  // Both histories grow by the same count, which the shared start index requires.
  const int m = std::min(far_count, near_count);
  if (m < 1 || m > kSize)
    return 0;
  est->processed += m;
  AppendHistory(est->far_history, est->history_start, est->far16, m);
  AppendHistory(est->near_history, est->history_start, est->near16, m);
  est->history_start = NextStart(est->history_start, m);

  VekFft_ForwardSplit(est->fft, est->far_history + est->history_start,
                      est->far_re, est->far_im, kSize);
  VekFft_ForwardSplit(est->fft, est->near_history + est->history_start,
                      est->near_re, est->near_im, kSize);
  // Near x conj(Far): with the transform's e^{-i} forward kernel its inverse
  // peaks at the lag by which the near end follows the far end.
  SmoothAndWhiten(est->near_re, est->near_im, est->far_re, est->far_im,
                  est->smooth_re, est->smooth_im, est->phat_re, est->phat_im,
                  est->smoothing);
  float* g = est->correlation;
  VekFft_InverseSplit(est->fft, est->phat_re, est->phat_im, g, kSize);
  // An echo of inverted polarity gives a negative peak; the absolute value lets it count like an
  // upright one.
  for (int n = 0; n < kSize; ++n)
    g[n] = fabsf(g[n]) / kSize;

  // The first lowest and the first highest value of the search range.
  int lowest = kSearchBegin;
  int t = kSearchBegin;
  float low_value = g[kSearchBegin];
  float high_value = g[kSearchBegin];
  for (int n = kSearchBegin; n < kSearchEnd; ++n) {
    const float v = g[n];
    if (v < low_value) {
      low_value = v;
      lowest = n;
    }
    if (v > high_value) {
      high_value = v;
      t = n;
    }
  }
  const float floor = g[lowest];
  // Once stable, a lag gains evidence only by the amount it exceeds the correlation at the current
  // delay, so a rival has to beat the known path and not just the floor.
  const float base = (est->stable && est->delay >= 0) ? g[est->delay] : floor;
  const float peak = g[t];
  const float second =
      std::max(LargestFrom(g, t + kNeighbourhood, kSearchEnd),
               LargestFrom(g, kSearchBegin, t - kNeighbourhood));

  const float quality = peak - floor;
  est->quality = quality;
  // A flat correlation stops here. The histories, the smoothed spectrum and the quality have
  // already been updated, but evidence is neither added nor lost.
  if (t <= 0 || peak <= 0.0f || quality < kMinQuality)
    return 0;

  // With the candidate at 1600 a peak at 1680 still supports it, while one at 1681 starts a new
  // candidate without credit. The histogram is not cleared, so a lag that was a candidate before
  // keeps what it had gathered.
  if (abs(t - est->candidate) > kNeighbourhood) {
    est->candidate = t;
    est->energy_credit = 0.0f;
    est->candidate_peak = 0.0f;
  }
  double square_sum = 0.0;
  for (int i = 0; i < m; ++i)
    square_sum += static_cast<double>(est->near16[i]) * est->near16[i];
  // The factor under the root makes this 0.02 x rms, capped at 1: rms 25 earns 0.5 and rms 50 or
  // more earns 1.
  est->energy_credit +=
      std::min(static_cast<float>(sqrt(square_sum / m * 0.0004)), 1.0f);
  est->candidate_peak = std::max(est->candidate_peak, peak);

  const int c = est->candidate;
  const int D = est->delay;
  const bool same = abs(c - D) <= kNeighbourhood;
  // While stable, there are two signs of a rival: a second peak at least half as high as the one
  // at the delay (0.15 beside 0.3 counts, 0.14 does not), or a highest peak that lies away from
  // the delay. Before stability both branches give 0.
  if (same && quality * 0.5f <= second - floor &&
      second - floor >= kJitterQuality)
    est->jitter = est->stable;
  else
    est->jitter = !same && quality >= kJitterQuality && est->stable;

  // The histogram is read before this call adds to it. A change of delay empties it, so a new
  // delay has to fill it again before it can be confirmed.
  if (same && est->energy_credit >= 8.0f &&
      est->histogram[c] >= kGccHistogramFull) {
    if (!est->stable) {
      VEK_LOG(kVekLogDelayChanged,
              "[addr=%p] delay estimate: pts %lld ms, delay stable %f",
              static_cast<void*>(est), static_cast<long long>(GccPtsMs(est)),
              static_cast<double>(SamplesToMs(D)));
      est->stable = 1;
    }
  } else if (!est->stable) {
    // The old mean is needed for both updates. Qualities 0.1 and 0.3 give mean 0.2 and m2 = 0.2 x
    // 0.1 = 0.02, the sum of squared deviations, which is not divided by the count.
    const float old_mean = est->quality_mean;
    ++est->quality_count;
    est->quality_mean += (quality - old_mean) / est->quality_count;
    est->quality_m2 += (quality - old_mean) * (quality - est->quality_mean);
  }

  // Raises the lags around the peak as well, since the candidate may lie beside it. A lag that
  // stands 0.5 over the base goes 0.5, 1.0, 1.2 and is full after three calls.
  for (int n = std::max(t - kNeighbourhood, 0);
       n < std::min(t + kNeighbourhood, kSize); ++n)
    est->histogram[n] = std::min(
        std::max(est->histogram[n] + std::max(g[n] - base, 0.0f), 0.0f),
        kGccHistogramFull);

  if (same)
    return 0;
  // The statistics already include this call. On the first one the mean equals the quality, so
  // only the limit of 0.12 decides; after 0.1 and 0.3 the bar is 0.2 x 0.14 + 0.2 = 0.23.
  const bool clear_peak =
      !est->stable &&
      quality >=
          std::max(0.2f * sqrtf(est->quality_m2) + est->quality_mean, 0.12f) &&
      est->energy_credit >= 1.0f;
  // Does not ask for an unstable state, so this can replace a confirmed delay. A credit of 15
  // takes at least 15 calls, or 300 ms in 20 ms frames.
  const bool full_evidence =
      est->histogram[c] >= kGccHistogramFull && est->energy_credit >= 15.0f;
  // Accepts less evidence, but only for a lag more than 5 ms shorter than the delay: with D = 1600
  // the candidate has to be 1519 or less.
  const bool shorter_for_ai =
      est->amdf_ai == 1 && c > kNeighbourhood && c < D - kNeighbourhood &&
      est->energy_credit >= 5.0f && est->histogram[c] >= 0.5f &&
      est->candidate_peak >= 0.1f;
  if (!clear_peak && !full_evidence && !shorter_for_ai)
    return 0;
  VEK_LOG(kVekLogDelayChanged,
          "[addr=%p] delay estimate: pts %lld ms, delay %f -> %f",
          static_cast<void*>(est), static_cast<long long>(GccPtsMs(est)),
          static_cast<double>(SamplesToMs(D)),
          static_cast<double>(SamplesToMs(c)));
  // The credit and the stable flag stay as they are; only the histogram starts over, so that peaks
  // gathered against the old delay do not count for or against the new one.
  est->delay = c;
  memset(est->histogram, 0, sizeof(float) * kSize);
  return 1;
}
