/*
 * Estimates, frame by frame, how much echo power is left in each bin of the error spectrum, and
 * derives a near-end speech value on the way. Process first runs the band regression and the
 * coherence stage; their estimates drive a suppression gain whose filtered speech power sets the
 * near-speech value. A per-bin regression and an over-estimated echo floor then supply the
 * candidates that the mode chooses between. Nearly everything lives in one struct carrying
 * smoothed state from frame to frame, so the steps must keep their order: later ones read arrays
 * the earlier ones have just written.
 */
#include "src/aecns/residual_echo_suppressor.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/vek_math.h"
#include "src/echo_support/vek_vec.h"

namespace {

// Added to denominators, and used as a floor for logarithms and estimates, so that silent input
// gives finite results.
constexpr float kGuard = 1e-10f;

// Triangular band edges; the 108-edge layout continues the first 71 edges.
constexpr int32_t kEdges16k[72] = {
    0,   1,   2,   3,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,
    26,  28,  30,  32,  34,  36,  38,  40,  42,  44,  46,  48,  50,  52,  54,
    56,  58,  60,  62,  64,  66,  68,  82,  86,  90,  94,  98,  102, 106, 110,
    114, 118, 122, 126, 130, 134, 138, 140, 144, 150, 156, 162, 168, 174, 180,
    186, 192, 198, 204, 210, 216, 222, 228, 235, 242, 249, 257};
// Each entry is the first bin of a band and the end of the one before. The last edge equals the
// bin count, 257 or 513, so the bands cover the spectrum without a gap.
constexpr int32_t kEdges32k[108] = {
    0,   1,   2,   3,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,
    26,  28,  30,  32,  34,  36,  38,  40,  42,  44,  46,  48,  50,  52,  54,
    56,  58,  60,  62,  64,  66,  68,  82,  86,  90,  94,  98,  102, 106, 110,
    114, 118, 122, 126, 130, 134, 138, 140, 144, 150, 156, 162, 168, 174, 180,
    186, 192, 198, 204, 210, 216, 222, 228, 235, 242, 249, 256, 263, 270, 277,
    284, 291, 298, 305, 312, 319, 326, 333, 340, 347, 354, 361, 368, 375, 382,
    389, 396, 403, 410, 417, 424, 431, 438, 445, 452, 459, 466, 473, 481, 489,
    497, 505, 513};

// The nonlinear processor's preferred bins.
constexpr int kCoherenceFirst = 10;
// Bins 10 to 69 lie inside both supported spectrum sizes, so the loops over them need no bounds
// check.
constexpr int kCoherenceCount = 60;

float Clamp(float x, float low, float high) {
  return std::min(std::max(x, low), high);
}

// Moves |level| 99 % of the way up to |value|, or 1 % of the way down.
float TrackLevel(float level, float value) {
  // Starting at 0, a value of 100 gives 99; a following 0 gives 98.01. The level jumps to peaks
  // and forgets them slowly.
  const float rate = value > level ? 0.99f : 0.01f;
  return level + rate * (value - level);
}

float MeanSqrt(const float* power, int n) {
  return sqrtf(VekMath_Mean(power, n));
}

// One regression step of |error| (BE) on |echo| (BY) for entry |i|; returns
// the coefficient c.
float Regress(VekResRegression* r, int i, float error, float echo, float floor) {
  // The deviation is taken before the means move, while the cross term below uses the updated
  // means. Swapping these steps changes the scale of both.
  const float dev = fabsf(echo - r->mean_echo[i]);
  // The step size depends on the echo-to-error ratio and saturates at 0.004 once the echo reaches
  // a quarter of the error. With no echo it is 0, so a silent far end does not wear down what was
  // learned.
  const float mu = std::min(0.016f * echo / (error + kGuard), 0.004f);
  r->mean_error[i] = 0.99f * r->mean_error[i] + 0.01f * error;
  r->mean_echo[i] = 0.99f * r->mean_echo[i] + 0.01f * echo;
  // The floor of 1 keeps the division for c defined, also on the first frame after a reset, when
  // the stored value is 0.
  const float var = std::max((1.0f - mu) * r->var[i] + mu * dev, 1.0f);
  r->var[i] = var;
  // Dividing by the deviation leaves roughly the error's deviation, signed by whether both moved
  // the same way. With means 100 (echo) and 50 (error), an echo of 200 and an error of 80 give 99
  // * 29.7 / 100, about 29.4.
  const float cross = (echo - r->mean_echo[i]) * (error - r->mean_error[i]) /
                      (dev + kGuard);
  // Bounding the covariance by the variance keeps c between |floor| and 1, and stops the stored
  // state from drifting out of that range.
  r->cov[i] = Clamp((1.0f - mu) * r->cov[i] + mu * cross, floor * var, var);
  // A coefficient above one half counts as full echo, so the result is either 1 or within [floor,
  // 0.5].
  const float c = r->cov[i] / var;
  return c > 0.5f ? 1.0f : c;
}

// Whether this frame's residual reads the processor's gain G (through Rg).
bool NeedsGainEstimate(const VekResidualEchoSuppressor* res) {
  // NonlinearProcessor uses this test to decide whether to write nlp_gain, and Process uses it
  // before reading that array. Process also reads rg under the same mode and jitter conditions, so
  // all three places must agree.
  return (res->mode == 1 || res->mode == 2) && res->delay_jitter;
}

// Triangular analysis of |power| over the band edges into |bands|;
// |weights| holds each bin's position in its band, i / m.
void BandPowers(const int32_t* edges, int edge_count, const float* weights,
                const float* power, float* bands) {
  // There is one output per edge, including the last edge, which receives the upper share of the
  // final interval.
  for (int b = 0; b < edge_count; ++b)
    bands[b] = 0.0f;
  // Each bin's power is split between the two edges around it, with shares adding up to 1, so
  // total power is kept. Between edges 4 and 6, bin 4 goes wholly to the lower band and bin 5 is
  // halved between both.
  for (int b = 0; b + 1 < edge_count; ++b) {
    const int m = edges[b + 1] - edges[b];
    for (int i = 0; i < m; ++i) {
      const float w = weights[edges[b] + i];
      const float p = power[edges[b] + i];
      bands[b] += (1.0f - w) * p;
      bands[b + 1] += w * p;
    }
  }
}

// The smoothed auto and cross spectra of one bin and its two coherences;
// bins are independent, so a block of them runs side by side.
void CoherenceKernel(float* __restrict sd, float* __restrict se, float* __restrict sx,
                     float* __restrict sde_re, float* __restrict sde_im,
                     float* __restrict sxd_re, float* __restrict sxd_im,
                     float* __restrict cohde, float* __restrict cohxd,
                     const float* __restrict dr, const float* __restrict di,
                     const float* __restrict er, const float* __restrict ei,
                     const float* __restrict xr, const float* __restrict xi,
                     const float* __restrict near_power,
                     const float* __restrict error_power,
                     const float* __restrict far_power, int bins) {
  // The __restrict qualifiers promise that no written array overlaps another argument; passing the
  // same array twice would break that promise.
  for (int k = 0; k < bins; ++k) {
    sd[k] = 0.5f * sd[k] + 0.5f * near_power[k];
    se[k] = 0.5f * se[k] + 0.5f * error_power[k];
    // The floor of 15 keeps a near-silent far end from looking coherent: the cross spectrum fades
    // while this denominator does not.
    sx[k] = 0.5f * sx[k] + 0.5f * std::max(far_power[k], 15.0f);
    // Real and imaginary parts of conj(D) * E, smoothed. Without the averaging over frames the
    // coherence of a single bin would be 1 whatever the signals.
    sde_re[k] = 0.5f * sde_re[k] + 0.5f * (dr[k] * er[k] + di[k] * ei[k]);
    sde_im[k] = 0.5f * sde_im[k] + 0.5f * (ei[k] * dr[k] - er[k] * di[k]);
    sxd_re[k] = 0.5f * sxd_re[k] + 0.5f * (dr[k] * xr[k] + di[k] * xi[k]);
    sxd_im[k] = 0.5f * sxd_im[k] + 0.5f * (xi[k] * dr[k] - xr[k] * di[k]);
    // Squared magnitude of the cross spectrum over the product of the auto spectra: near 1 when
    // the two signals stay linearly related, near 0 when they do not.
    cohde[k] = (sde_re[k] * sde_re[k] + sde_im[k] * sde_im[k]) /
               (se[k] * sd[k] + kGuard);
    cohxd[k] = (sxd_re[k] * sxd_re[k] + sxd_im[k] * sxd_im[k]) /
               (sx[k] * sd[k] + kGuard);
  }
}

void SpectraAndCoherence(VekResidualEchoSuppressor* res,
                         const VekResidualEchoFrame& f, int bins) {
  CoherenceKernel(res->sd, res->se, res->sx, res->sde_re, res->sde_im, res->sxd_re,
                  res->sxd_im, res->coherence_de, res->coherence_xd, f.near->re,
                  f.near->im, f.error->re, f.error->im, f.far->re, f.far->im,
                  f.near_power, f.error_power, f.far_power, bins);
}

// Nonlinear processor, steps 7 to 13: the shape h and the gain G per bin.
void NonlinearProcessor(VekResidualEchoSuppressor* res,
                        const VekResidualEchoFrame& f) {
  const int bins = res->bins;
  float* cohde = res->coherence_de;
  float* cohxd = res->coherence_xd;
  SpectraAndCoherence(res, f, bins);
  float sum_xd = 0.0f;
  float sum_de = 0.0f;
  for (int k = kCoherenceFirst; k < kCoherenceFirst + kCoherenceCount; ++k) {
    sum_xd += cohxd[k];
    sum_de += cohde[k];
  }
  // xd is high when the near end does not follow the far end, and de is high when the filter
  // removed little from the near end. Both high means near-end signal without much echo.
  const float xd = 1.0f - sum_xd / kCoherenceCount;
  const float de = sum_de / kCoherenceCount;
  if (xd < 0.75f && xd < res->xd_min)
    res->xd_min = xd;

  // The two threshold pairs form a hysteresis. A frame with de 0.96 and xd 0.85 keeps whichever
  // state was set before, which prevents flicker around a single limit.
  if (de > 0.98f && xd > 0.9f)
    res->near_state = 1;
  else if (!(de >= 0.95f && xd >= 0.8f))
    res->near_state = 0;

  // A high h means keep the bin. In the near-end state, coherence with the error decides; with no
  // recent echo, it is the incoherence with the far end; otherwise the stricter of the two.
  float* h = res->shape;
  for (int k = 0; k < bins; ++k) {
    if (res->near_state)
      h[k] = cohde[k];
    else if (res->xd_min == 1.0f)
      h[k] = std::max(1.0f - cohxd[k], 0.0f);
    else
      h[k] = std::min(cohde[k], 1.0f - cohxd[k]);
  }

  // The minimum drifts back up, so echo is forgotten gradually: from 0.7 it takes about 1000
  // frames to reach 1. The drift comes after h is chosen, so h sees the value before it and the
  // tests below the value after it.
  res->xd_min = std::min(res->xd_min + 0.0003f, 1.0f);
  float feedback = 0.0f;
  if (res->xd_min < 1.0f && !res->near_state)
    feedback = VekVec_KthSmallest(res->select_work, h + kCoherenceFirst,
                                  kCoherenceCount, kCoherenceCount / 2 - 1);
  // The exact comparison works because the drift above is capped at exactly 1.
  if (res->xd_min == 1.0f)
    res->overdrive = 6.0f;

  // A low below 0.6 and below the slowly rising local minimum starts a new search. Each further
  // low restarts the count.
  if (feedback < 0.6f && feedback < res->fb_local) {
    res->fb_min = feedback;
    res->new_minimum = 1;
    res->new_minimum_count = 1;
    res->fb_local = std::min(feedback + 0.0004f, 1.0f);
  } else {
    res->fb_local = std::min(res->fb_local + 0.0004f, 1.0f);
    if (res->new_minimum) {
      ++res->new_minimum_count;
      // The overdrive is updated on the first frame that brings no lower value, once the minimum
      // has settled.
      if (res->new_minimum_count == 2) {
        res->new_minimum = 0;
        res->new_minimum_count = 0;
        // The exponent is chosen so that fb_min raised to it gives e^-11.5. A minimum of 0.5
        // yields about 16.6; below roughly 0.147 the lower limit of 6 applies.
        res->overdrive = std::max(
            -11.5f / (logf(res->fb_min + kGuard) + kGuard), 6.0f);
      }
    }
  }
  // The smoothed overdrive rises ten times faster than it falls: from 2 towards 6 it reaches 2.4
  // after one frame.
  if (res->overdrive >= res->overdrive_smoothed)
    res->overdrive_smoothed = 0.9f * res->overdrive_smoothed + 0.1f * res->overdrive;
  else
    res->overdrive_smoothed = 0.99f * res->overdrive_smoothed + 0.01f * res->overdrive;

  // G feeds only the jitter estimate Rg of modes 1 and 2.
  if (!NeedsGainEstimate(res))
    return;
  // The weight grows from 1 to almost 2 with frequency, so the same h is suppressed harder in high
  // bins.
  for (int k = 0; k < bins; ++k)
    res->nlp_gain[k] = powf(h[k], res->overdrive_smoothed * res->weight[k]);
}

// Step 17: the near-speech value V.
void UpdateNearSpeech(VekResidualEchoSuppressor* res,
                      const VekResidualEchoFrame& f) {
  const int n = res->bin_6000hz;
  // Levels are root mean powers up to about 6 kHz, followed quickly upwards and slowly downwards.
  res->speech_level = TrackLevel(res->speech_level, MeanSqrt(res->speech, n));
  const float lp = res->speech_level;
  // A ramp over the speech level: 0 up to 20, 0.5 at 25 and 1 from 30, with no jump at either end.
  float a = 0.0f;
  if (lp >= 30.0f)
    a = 1.0f;
  else if (lp > 20.0f)
    a = 0.1f * lp - 2.0f;
  // Called before the far-end test so that the tracker is updated on every frame, including those
  // where q goes unused.
  const float q = VekNoiseFloor_UpdateHighSnrFraction(res->bin_tracker,
                                                      res->speech, n);
  // Without far-end presence there is no echo to confuse with speech, so the value stays at 1.
  // Otherwise the second factor already reaches 1 at a q of about 0.1.
  float v = 1.0f;
  if (f.far_ratio > 0.0f)
    v = a * std::min(2.0f * powf(q, 0.3f), 1.0f);
  res->error_level = TrackLevel(res->error_level, MeanSqrt(f.error_power, n));
  res->near_level = TrackLevel(res->near_level, MeanSqrt(f.near_power, n));
  // For a quiet near end the absolute ramp would read too low, so the speech-to-error level ratio
  // may raise the value, limited to 1.
  if (res->near_level <= 40.0f)
    v = Clamp(std::max(v, lp / (res->error_level + kGuard)), 0.0f, 1.0f);
  res->near_speech = v;
}

// Step 19: the echo floor F, with the soft-clipped echo model in modes 1, 2.
void EchoFloor(VekResidualEchoSuppressor* res, const VekResidualEchoFrame& f) {
  const int bins = res->bins;
  // Outside modes 1 and 2 the linear echo power is the floor, and the sample history is left as it
  // is.
  if (res->mode != 1 && res->mode != 2) {
    memcpy(res->echo_floor, f.echo_power, sizeof(float) * bins);
    return;
  }
  const int n = res->hop;
  const int keep = res->size - n;
  // The buffers hold the last N samples. The regions overlap when shifting by one hop, hence
  // memmove; a hop equal to N keeps nothing.
  memmove(res->magnitude_buffer, res->magnitude_buffer + n, sizeof(float) * keep);
  memmove(res->clipped_buffer, res->clipped_buffer + n, sizeof(float) * keep);
  for (int i = 0; i < n; ++i) {
    const float y = f.echo_samples[i];
    res->magnitude_buffer[keep + i] = fabsf(y);
    // Small samples are doubled, while large ones level off towards 0.8 of full scale: an input of
    // 32767 gives about 18724.
    res->clipped_buffer[keep + i] = y * 2.0f * 32767.0f / (2.5f * fabsf(y) + 32767.0f);
  }
  // Both transforms share the spectrum arrays, so the power of the first must be stored before the
  // second one runs.
  VekFft_ForwardSplit(res->fft, res->magnitude_buffer, res->spectrum_re,
                      res->spectrum_im, res->size);
  for (int k = 0; k < bins; ++k)
    res->model_a[k] = res->spectrum_re[k] * res->spectrum_re[k] +
                      res->spectrum_im[k] * res->spectrum_im[k];
  VekFft_ForwardSplit(res->fft, res->clipped_buffer, res->spectrum_re,
                      res->spectrum_im, res->size);
  for (int k = 0; k < bins; ++k)
    res->model_c[k] = res->spectrum_re[k] * res->spectrum_re[k] +
                      res->spectrum_im[k] * res->spectrum_im[k];
  float low;
  float mid;
  float high;
  // Model gains for the ranges below 1 kHz, up to 6 kHz and above. While converging, mode 1 uses
  // 15 throughout and mode 2 uses 0, 15 and 60. Afterwards they drop to 0, 0.125 and 0.5 in mode
  // 1, and to 0, 0.5 and 2 in mode 2.
  if (res->converging) {
    low = res->mode == 1 ? 15.0f : 0.0f;
    mid = 15.0f;
    high = res->mode == 1 ? 15.0f : 60.0f;
  } else {
    const float scale = res->mode == 1 ? 0.25f : 1.0f;
    low = 0.0f;
    mid = 0.5f * scale;
    high = 2.0f * scale;
  }
  for (int k = 0; k < bins; ++k) {
    const float a = k < res->bin_1000hz ? low : (k < res->bin_6000hz ? mid : high);
    // Taking the largest means the model can raise the floor but never lower it below the linear
    // echo power.
    res->echo_floor[k] = std::max(f.echo_power[k],
                                  std::max(a * res->model_a[k], a * res->model_c[k]));
  }
}

// Steps 21 and 22: the floor-tracked echo and the over-estimation factor.
void OverEstimate(VekResidualEchoSuppressor* res, const VekResidualEchoFrame& f) {
  const int bins = res->bins;
  const float* e2 = f.error_power;
  float* eech = res->echo_power_tracked;
  for (int k = 0; k < bins; ++k) {
    // A slow average of the floor, held at or below the error power. It keeps the tracked echo up
    // for a while after the echo estimate drops, losing 2 % per frame.
    res->floor_minimum[k] = std::min(
        0.98f * res->floor_minimum[k] + 0.02f * res->echo_floor[k], e2[k]);
    eech[k] = std::max(res->echo_floor[k], res->floor_minimum[k]);
  }
  const bool model = res->mode == 1 || res->mode == 2;
  const int first = model ? 4 : 0;
  const int end = model ? 49 : 96;
  float sum_error = 0.0f;
  float sum_cross = 0.0f;
  float sum_noise = 0.0f;
  for (int k = first; k < end; ++k) {
    // With the ratio capped at 64, the difference below is practically zero until the error
    // exceeds 64 times the echo. An error of 1000 over an echo of 10 leaves 360.
    const float z = std::min(e2[k] / (eech[k] + kGuard), 64.0f);
    res->cross[k] = 0.95f * res->cross[k] + 0.05f * (e2[k] - z * eech[k]);
    res->error_mean[k] = 0.95f * res->error_mean[k] + 0.05f * e2[k];
    sum_error += e2[k];
    sum_cross += e2[k] * res->cross[k] / (res->error_mean[k] + kGuard);
    sum_noise += res->noise_2[k];
  }
  res->over_error = 0.9f * res->over_error + 0.1f * sum_error;
  res->over_cross = 0.9f * res->over_cross + 0.1f * sum_cross;
  res->over_noise = 0.9f * res->over_noise + 0.1f * sum_noise;
  // q is the smoothed share of error power that echo cannot account for. Little unexplained power
  // means a large factor below, and much means a small one.
  const float q = res->over_cross / (res->over_error + kGuard);
  // The floor keeps the logarithm finite when nothing is unexplained. In modes 1 and 2 the factor
  // is then about 0.126 / q, so a q of 0.01 gives 12.6.
  const float g = log10f(std::max(q, kGuard));
  float o;
  if (model)
    o = powf(10.0f, -0.9f - g);
  else if (res->mode == 0)
    o = powf(10.0f, -2.0f * g - 0.9f);
  else
    o = powf(10.0f, -2.0f * g);
  o = Clamp(o, 2.0f, 64.0f);
  // The lower bound on the noise sum is 1000 per summed bin: 45 bins in modes 1 and 2, 96
  // otherwise.
  const float u = res->over_cross / std::max(res->over_noise, model ? 45000.0f : 96000.0f);
  // Strong unexplained power over the noise points to something other than echo, so the factor is
  // held to 4 to spare it.
  if (u > 4.0f && q > 0.1f)
    o = std::min(o, 4.0f);
  // Equivalent to the smaller of the error power and o times the tracked echo.
  for (int k = 0; k < bins; ++k)
    res->final_estimate[k] = std::min(e2[k] / (eech[k] + kGuard), o) * eech[k];
}

}  // namespace

VekResidualEchoSuppressor* VekResidualEchoSuppressor_Create(int hop, int rate,
                                                            int size, int bins) {
  // These checks keep later indexing inside the fixed arrays, since every per-bin loop trusts bins
  // and every buffer shift trusts hop and size.
  if (hop <= 0 || hop > size || rate <= 0 || size > kVekResMaxSize ||
      bins != size / 2 + 1 || (bins != 257 && bins != 513))
    return nullptr;
  // Zeroed memory leaves converging and delay_jitter off. With the mode set to -1, Process returns
  // zeros until SetMode is called.
  auto* res = static_cast<VekResidualEchoSuppressor*>(
      calloc(1, sizeof(VekResidualEchoSuppressor)));
  if (!res)
    return nullptr;
  res->hop = hop;
  res->rate = rate;
  res->size = size;
  res->bins = bins;
  res->mode = -1;
  // Adding 1.5 before truncation rounds to the nearest bin and steps one further, for use as an
  // exclusive end. At 16 kHz with 257 bins the results are 17 and 97.
  res->bin_1000hz = static_cast<int32_t>(1000.0f * bins / rate + 1.5f);
  res->bin_6000hz = static_cast<int32_t>(6000.0f * bins / rate + 1.5f);
  if (bins <= 257) {
    res->edges = kEdges16k;
    res->edge_count = 72;
  } else {
    res->edges = kEdges32k;
    res->edge_count = 108;
  }
  for (int k = 0; k < bins; ++k)
    res->weight[k] = 1.0f + sqrtf(static_cast<float>(k) / bins);
  for (int b = 0; b + 1 < res->edge_count; ++b) {
    const int m = res->edges[b + 1] - res->edges[b];
    for (int i = 0; i < m; ++i)
      res->band_weight[res->edges[b] + i] = static_cast<float>(i) / static_cast<float>(m);
  }
  res->noise2 = VekNoiseEstimator_Create(rate, bins, hop);
  res->noise4 = VekNoiseEstimator_Create(rate, bins, hop);
  res->gain = VekSuppressionGain_Create(rate, bins, 0);
  res->band_tracker = VekNoiseFloor_Create(res->edge_count);
  res->bin_tracker = VekNoiseFloor_Create(bins);
  res->select_work = VekVec_SelectWork_Create();
  res->fft = VekFft_Create(size, hop, 1);
  if (!res->noise2 || !res->noise4 || !res->gain || !res->band_tracker ||
      !res->bin_tracker || !res->select_work || !res->fft) {
    VekResidualEchoSuppressor_Free(res);
    return nullptr;
  }
  VekNoiseEstimator_SetLevel(res->noise2, 2);
  VekNoiseEstimator_SetLevel(res->noise4, 4);
  // Reset also resets the estimators, the gain and the trackers, so it has to wait until all of
  // them exist.
  VekResidualEchoSuppressor_Reset(res);
  return res;
}

void VekResidualEchoSuppressor_Free(VekResidualEchoSuppressor* res) {
  if (!res)
    return;
  // The suppressor owns these seven objects. The edges pointer refers to a constant table and must
  // not be freed.
  VekNoiseEstimator_Free(res->noise2);
  VekNoiseEstimator_Free(res->noise4);
  VekSuppressionGain_Free(res->gain);
  VekNoiseFloor_Free(res->band_tracker);
  VekNoiseFloor_Free(res->bin_tracker);
  VekVec_SelectWork_Free(res->select_work);
  VekFft_Free(res->fft);
  free(res);
}

void VekResidualEchoSuppressor_Reset(VekResidualEchoSuppressor* res) {
  if (!res)
    return;
  // Clears what was learned from the signal but keeps the mode, the converging and jitter flags,
  // and the band layout.
  res->frames = 0;
  res->band_frames = 0;
  res->far_frames = 0;
  memset(&res->band, 0, sizeof(res->band));
  memset(&res->bin, 0, sizeof(res->bin));
  res->far_active_last = 0;
  res->phi = 0.05f;
  for (int k = 0; k < kVekResMaxBins; ++k) {
    res->sd[k] = 1.0f;
    res->sx[k] = 1.0f;
  }
  memset(res->se, 0, sizeof(res->se));
  memset(res->sde_re, 0, sizeof(res->sde_re));
  memset(res->sde_im, 0, sizeof(res->sde_im));
  memset(res->sxd_re, 0, sizeof(res->sxd_re));
  memset(res->sxd_im, 0, sizeof(res->sxd_im));
  res->near_state = 0;
  // A value of 1 stands for no echo seen yet; likewise fb_local at 1 lets the first feedback below
  // 0.6 count as a new minimum.
  res->xd_min = 1.0f;
  res->overdrive = 2.0f;
  res->overdrive_smoothed = 2.0f;
  res->fb_min = 1.0f;
  res->fb_local = 1.0f;
  res->new_minimum = 0;
  res->new_minimum_count = 0;
  res->speech_level = 0.0f;
  res->error_level = 0.0f;
  res->near_level = 0.0f;
  res->near_speech = 0.0f;
  memset(res->floor_minimum, 0, sizeof(res->floor_minimum));
  res->over_error = 0.0f;
  res->over_cross = 0.0f;
  res->over_noise = 0.0f;
  memset(res->cross, 0, sizeof(res->cross));
  memset(res->error_mean, 0, sizeof(res->error_mean));
  memset(res->magnitude_buffer, 0, sizeof(res->magnitude_buffer));
  memset(res->clipped_buffer, 0, sizeof(res->clipped_buffer));
  VekNoiseEstimator_Reset(res->noise2);
  VekNoiseEstimator_Reset(res->noise4);
  VekSuppressionGain_Reset(res->gain);
  VekNoiseFloor_Reset(res->band_tracker);
  VekNoiseFloor_Reset(res->bin_tracker);
}

void VekResidualEchoSuppressor_SetMode(VekResidualEchoSuppressor* res, int mode) {
  // The value is stored unchecked; anything other than 0, 1 or 2 makes Process output zeros,
  // though its internal state still advances.
  if (res)
    res->mode = mode;
}

void VekResidualEchoSuppressor_SetConvergence(VekResidualEchoSuppressor* res,
                                              int converging) {
  if (res)
    res->converging = converging;
}

void VekResidualEchoSuppressor_SetDelayJitter(VekResidualEchoSuppressor* res,
                                              int jitter) {
  if (res)
    res->delay_jitter = jitter;
}

void VekResidualEchoSuppressor_GetNearSpeech(const VekResidualEchoSuppressor* res,
                                             float* value) {
  if (res && value)
    *value = res->near_speech;
}

void VekResidualEchoSuppressor_Process(VekResidualEchoSuppressor* res,
                                       const VekResidualEchoFrame* frame,
                                       float* residual) {
  if (!res || !frame || !residual)
    return;
  const VekResidualEchoFrame& f = *frame;
  const int bins = res->bins;
  const float* e2 = f.error_power;
  const float* y2 = f.echo_power;
  ++res->frames;
  // Positive where the echo estimate is stronger than the near end itself. It then acts as a lower
  // bound in rh and rg; negative values have no effect there.
  for (int k = 0; k < bins; ++k)
    res->delta[k] = y2[k] - f.near_power[k];

  // Band regression with the presence hold.
  BandPowers(res->edges, res->edge_count, res->band_weight, e2, res->band_error);
  BandPowers(res->edges, res->edge_count, res->band_weight, y2, res->band_echo);
  VekNoiseFloor_UpdateRelativeLevel(res->band_tracker, res->band_echo,
                                    res->edge_count);
  VekNoiseFloor_GetPresence(res->band_tracker, res->band_presence,
                            res->edge_count);
  // An onset of the far end raises the least coefficient of the band regression. The decrement
  // below applies in the same frame, so it starts at 0.45 and falls by 0.05 a frame to 0.05.
  if (f.far_active != res->far_active_last) {
    res->far_active_last = f.far_active;
    if (f.far_active == 1)
      res->phi = 0.5f;
  }
  res->phi = std::max(res->phi - 0.05f, 0.05f);
  for (int b = 0; b < res->edge_count; ++b) {
    const float c = Regress(&res->band, b, res->band_error[b], res->band_echo[b],
                            res->phi);
    // The regression estimate may not fall faster than the hold allows: with a previous value of
    // 100 and a presence of 0.9, at least 85 remains. The cap to the band's error comes last and
    // wins over the hold.
    float s = std::max(c * res->band_echo[b], kGuard);
    if (res->band_frames > 0)
      s = std::max(std::min(res->band_presence[b], 0.85f) * res->band.previous[b], s);
    res->band.previous[b] = std::min(s, res->band_error[b]);
  }
  ++res->band_frames;
  // Spreads the band values back over the bins with the weights used for the analysis. r1 is not
  // limited per bin here; the cap to the error power follows in r3.
  for (int b = 0; b + 1 < res->edge_count; ++b) {
    const int first = res->edges[b];
    const int m = res->edges[b + 1] - first;
    for (int i = 0; i < m; ++i) {
      const float w = res->band_weight[first + i];
      res->r1[first + i] =
          (1.0f - w) * res->band.previous[b] + w * res->band.previous[b + 1];
    }
  }

  // Must run before the loops below, which read the shape and the gain it writes.
  NonlinearProcessor(res, f);
  for (int k = 0; k < bins; ++k) {
    // The removed share 1 - h is an amplitude, so it is squared before scaling a power: an h of
    // 0.8 leaves 0.04 of the error power as echo.
    const float h1 = 1.0f - res->shape[k];
    res->rh[k] = std::max(res->delta[k], h1 * h1 * e2[k]);
    res->r3[k] = std::max(std::min(std::max(res->r1[k], res->rh[k]), e2[k]), 0.0f);
  }
  if (NeedsGainEstimate(res)) {
    for (int k = 0; k < bins; ++k) {
      const float g1 = 1.0f - res->nlp_gain[k];
      res->rg[k] = std::max(res->delta[k], g1 * g1 * e2[k]);
    }
  }

  // Comes first because noise_4 is added to r3 and also handed to the gain in the next steps.
  should_clear_noise_f(res->noise4, e2, res->noise_4);
  for (int k = 0; k < bins; ++k)
    res->r3[k] += res->noise_4[k];
  VekSuppressionGain_Process(res->gain, e2, res->r3, res->noise_4, res->gain2,
                             nullptr);
  // An S-curve that fixes 0, 0.5 and 1 and pushes other gains outwards: 0.25 becomes about 0.18
  // and 0.75 about 0.81. It is squared because it scales a power.
  for (int k = 0; k < bins; ++k) {
    const float g = res->gain2[k];
    const float s = g >= 0.5f ? 0.5f + 0.5f * powf(2.0f * g - 1.0f, 2.0f / 3.0f)
                              : 0.5f * powf(2.0f * g, 1.5f);
    res->speech[k] = s * s * e2[k];
  }
  UpdateNearSpeech(res, f);

  // The same regression per bin, with a constant floor of 0.005 and no presence hold.
  for (int k = 0; k < bins; ++k) {
    const float c = Regress(&res->bin, k, e2[k], y2[k], 0.005f);
    res->r2[k] = std::max(std::min(std::max(c * y2[k], kGuard), e2[k]), 0.0f);
  }

  // OverEstimate reads both echo_floor and noise_2, so it has to follow these two calls.
  EchoFloor(res, f);
  should_clear_noise_f(res->noise2, e2, res->noise_2);
  OverEstimate(res, f);

  if (f.far_active)
    ++res->far_frames;
  switch (res->mode) {
    case 0:
      for (int k = 0; k < bins; ++k) {
        float r = res->r2[k];
        // Early on the regression has seen little echo, so the over-estimate backs it up for the
        // first 150 frames with an active far end, which is 3 s at 20 ms per frame.
        if (res->far_frames <= 150)
          r = std::max(r, res->final_estimate[k]);
        residual[k] = r;
      }
      break;
    case 1:
    case 2:
      for (int k = 0; k < bins; ++k) {
        float r = res->final_estimate[k];
        // With delay jitter the linear echo estimate may be misaligned, so the coherence-based
        // estimates join in. rh and rg can exceed the error power through delta, hence the cap.
        if (res->delay_jitter) {
          const float m = std::max(res->r2[k], std::max(res->rh[k], res->rg[k]));
          r = m > e2[k] ? e2[k] : std::max(m, r);
        }
        residual[k] = r;
      }
      break;
    default:
      memset(residual, 0, sizeof(float) * bins);
      return;
  }
  // Rounding in the ratio products must not lift an estimate over |E|^2.
  for (int k = 0; k < bins; ++k)
    residual[k] = std::min(residual[k], e2[k]);
}
