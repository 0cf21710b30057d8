/*
 * Turns audio into a pitch period and gain through three calls that share one half-rate buffer.
 * The search returns a lag counted from the start of the history, while the doubling check takes a
 * period counted back from the frame, so the caller converts between the two. FindBestPitch ranks
 * the lags in both search passes, and PeakOffset recovers odd full-rate lags that half-rate steps
 * skip. No state is kept between calls: the previous period and gain come in as arguments.
 */
#include "src/ains/percepnet/percepnet_pitch.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace {

constexpr int kMaxDecimated = 288;
constexpr int kMaxLag = 196;
constexpr int kMaxHalfPeriod = 128;

float InnerProduct(const float* x, const float* y, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i)
    sum += x[i] * y[i];
  return sum;
}

// Order-|order| LPC coefficients of the autocorrelation |ac| by Levinson's
// recursion, stopped once the prediction error is 30 dB down.
void Lpc(const float* ac, float* lpc, int order) {
  std::fill(lpc, lpc + order, 0.0f);
  float error = ac[0];
  if (ac[0] == 0.0f)
    return;
  // With ac = {1, 0.5, ...} the first r is -0.5 and the error falls from 1 to 0.75. Stopping early
  // leaves the remaining coefficients at zero.
  for (int i = 0; i < order; ++i) {
    float rr = 0.0f;
    for (int j = 0; j < i; ++j)
      rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    const float r = -rr / error;
    lpc[i] = r;
    // Updates mirrored pairs in place, so both are read first; a middle coefficient is its own
    // partner.
    for (int j = 0; j < (i + 1) / 2; ++j) {
      const float a = lpc[j], b = lpc[i - 1 - j];
      lpc[j] = a + r * b;
      lpc[i - 1 - j] = b + r * a;
    }
    error -= r * r * error;
    if (error < 0.001f * ac[0])
      break;
  }
}

// The two lags with the highest normalised correlation xcorr^2 / energy,
// best first; only positive correlations count.
void FindBestPitch(const float* xcorr, const float* y, int length,
                   int max_pitch, int* best) {
  float energy = 1.0f;
  for (int j = 0; j < length; ++j)
    energy += y[j] * y[j];
  float best_num[2] = {-1.0f, -1.0f};
  float best_den[2] = {0.0f, 0.0f};
  best[0] = 0;
  best[1] = 1;
  for (int i = 0; i < max_pitch; ++i) {
    if (xcorr[i] > 0.0f) {
      // Scaled down so that its square stays finite for 16-bit input.
      const float c = xcorr[i] * 1e-12f;
      const float num = c * c;
      // Cross-multiplying compares num / energy without dividing. The start values -1 and 0 let
      // the first positive correlation win; with none, best stays {0, 1}.
      if (num * best_den[1] > best_num[1] * energy) {
        if (num * best_den[0] > best_num[0] * energy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best[1] = best[0];
          best_num[0] = num;
          best_den[0] = energy;
          best[0] = i;
        } else {
          best_num[1] = num;
          best_den[1] = energy;
          best[1] = i;
        }
      }
    }
    energy += y[i + length] * y[i + length] - y[i] * y[i];
    energy = std::max(1.0f, energy);
  }
}

// -1, 0 or 1: where the peak of three neighbouring correlations leans.
int PeakOffset(float before, float at, float after) {
  // For 2, 10, 9 the difference 7 exceeds 0.7 * 8 = 5.6, giving 1; for 4, 10, 8 it is 4 against
  // 4.2, giving 0.
  if (after - before > 0.7f * (at - before))
    return 1;
  if (before - after > 0.7f * (at - after))
    return -1;
  return 0;
}

}  // namespace

void PercepnetPitchDownsample(const float* x, int length, float* lp) {
  const int n = std::min(length / 2, kMaxDecimated);
  if (n <= 0)
    return;
  // The sample before x[0] counts as zero. The other outputs weigh three neighbours 1/4, 1/2, 1/4,
  // a low-pass that limits aliasing.
  lp[0] = (x[0] + x[1] / 2.0f) / 2.0f;
  for (int i = 1; i < n; ++i)
    lp[i] = ((x[2 * i - 1] + x[2 * i + 1]) / 2.0f + x[2 * i]) / 2.0f;

  float ac[5];
  for (int lag = 0; lag < 5; ++lag) {
    float sum = 0.0f;
    for (int i = lag; i < n; ++i)
      sum += lp[i] * lp[i - lag];
    ac[lag] = sum;
  }
  static constexpr float kLagWindow[5] = {1.0001f, 0.999936f, 0.999744f,
                                          0.999424f, 0.998976f};
  for (int lag = 0; lag < 5; ++lag)
    ac[lag] *= kLagWindow[lag];
  float lpc[4];
  Lpc(ac, lpc, 4);
  // Scaling by 0.9, 0.81, 0.729 and 0.6561 pulls the filter's zeros towards the origin, which
  // softens its notches.
  float expansion = 0.9f;
  for (float& c : lpc) {
    c *= expansion;
    expansion *= 0.9f;
  }
  // The whitening filter with a fixed 0.8 zero folded in.
  const float c1 = lpc[0] + 0.8f, c2 = lpc[1] + 0.8f * lpc[0],
              c3 = lpc[2] + 0.8f * lpc[1], c4 = lpc[3] + 0.8f * lpc[2],
              c5 = 0.8f * lpc[3];
  // These hold unfiltered inputs, since lp is overwritten as the loop goes.
  float m1 = 0.0f, m2 = 0.0f, m3 = 0.0f, m4 = 0.0f, m5 = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float v = lp[i];
    lp[i] = v + c1 * m1 + c2 * m2 + c3 * m3 + c4 * m4 + c5 * m5;
    m5 = m4;
    m4 = m3;
    m3 = m2;
    m2 = m1;
    m1 = v;
  }
}

PercepnetPitchResult PercepnetPitchSearch(const float* frame,
                                          const float* history, int length,
                                          int max_pitch) {
  length = std::min(length, 2 * kMaxDecimated);
  max_pitch = std::min(max_pitch, kMaxLag);
  const int half = length / 2, quarter = length / 4;
  const int lag4 = (length + max_pitch) / 4;

  // Coarse: every lag at a quarter of the rate.
  float x4[kMaxDecimated / 2], y4[(2 * kMaxDecimated + kMaxLag) / 4];
  for (int j = 0; j < quarter; ++j)
    x4[j] = frame[2 * j];
  for (int j = 0; j < lag4; ++j)
    y4[j] = history[2 * j];
  float xcorr[kMaxLag / 2] = {};
  for (int i = 0; i < max_pitch / 4; ++i)
    xcorr[i] = InnerProduct(x4, y4 + i, quarter);
  int best[2];
  FindBestPitch(xcorr, y4, quarter, max_pitch / 4, best);

  // Fine: at half the rate, only around the two coarse candidates.
  for (int i = 0; i < max_pitch / 2; ++i) {
    xcorr[i] = 0.0f;
    if (abs(i - 2 * best[0]) > 2 && abs(i - 2 * best[1]) > 2)
      continue;
    // The floor keeps a strongly negative neighbour from swaying PeakOffset: -1000, 100, 50 would
    // give 1, but -1, 100, 50 gives 0.
    xcorr[i] = std::max(-1.0f, InnerProduct(frame, history + i, half));
  }
  FindBestPitch(xcorr, history, half, max_pitch / 2, best);

  const int at = best[0];
  int offset = 0;
  if (at > 0 && at < max_pitch / 2 - 1)
    offset = PeakOffset(xcorr[at - 1], xcorr[at], xcorr[at + 1]);
  float xy = 0.0f, xx = 0.0f, yy = 0.0f;
  for (int j = 0; j < half; ++j) {
    xy += frame[j] * history[at + j];
    xx += frame[j] * frame[j];
    yy += history[at + j] * history[at + j];
  }
  return {2 * at - offset, 2.0f * xy / (1.0f + xx + yy)};
}

float PercepnetRemoveDoubling(const float* history, int max_period,
                              int min_period, int length, int* period,
                              int previous_period, float previous_gain) {
  // Second submultiples tried for k = 3..15 (CELT's table).
  static constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2,
                                           3, 2, 3, 2, 5, 2, 3, 2};
  const int full_min = min_period;
  max_period = std::min(max_period / 2, kMaxHalfPeriod);
  min_period /= 2;
  previous_period /= 2;
  const int n = length / 2;
  const float* x = history + max_period;
  // The final refinement looks one lag either side of the result.
  const int t0 = std::max(1, std::min(*period / 2, max_period - 1));

  const float xx = InnerProduct(x, x, n);
  float xy = InnerProduct(x, x - t0, n);
  float energy[kMaxHalfPeriod + 1];
  energy[0] = xx;
  float yy = xx;
  // Slides the window one sample back per step, adding the sample that enters and dropping the one
  // that leaves, so energy[i] belongs to the window at x - i.
  for (int i = 1; i <= max_period; ++i) {
    yy += x[-i] * x[-i] - x[n - i] * x[n - i];
    energy[i] = std::max(0.0f, yy);
  }
  yy = energy[t0];
  float best_xy = xy, best_yy = yy;
  const float g0 = xy / sqrtf(1.0f + xx * yy);
  float g = g0;
  int t = t0;
  for (int k = 2; k <= 15; ++k) {
    // Rounds t0 / k to the nearest lag: 100 / 3 gives 33. t1 shrinks as k grows, so the first one
    // below the minimum ends the loop.
    const int t1 = (2 * t0 + k) / (2 * k);
    if (t1 < std::max(min_period, 1))
      break;
    // A true period also matches at its multiples, so a second multiple of t0 / k is averaged in:
    // 67 for t0 = 100 and k = 3. For k = 2 it is 1.5 * t0, or t0 if that would pass max_period.
    int t1b;
    if (k == 2)
      t1b = t1 + t0 > max_period ? t0 : t0 + t1;
    else
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    const float xy1 = (InnerProduct(x, x - t1, n) + InnerProduct(x, x - t1b, n)) / 2.0f;
    const float yy1 = (energy[t1] + energy[t1b]) / 2.0f;
    const float g1 = xy1 / sqrtf(1.0f + xx * yy1);
    // A candidate near the previous period faces a lower threshold. With t0 = 100, the looser
    // match of two samples applies up to k = 4.
    float continuity = 0.0f;
    if (abs(t1 - previous_period) <= 1)
      continuity = previous_gain;
    else if (abs(t1 - previous_period) <= 2 && 5 * k * k < t0)
      continuity = previous_gain / 2.0f;
    // Short periods are more often wrong: they must correlate better.
    const float threshold = t1 < 3 * min_period
                                ? std::max(0.4f, 0.85f * g0 - continuity)
                                : std::max(0.3f, 0.7f * g0 - continuity);
    // Candidates are measured against g0, not the best so far, so the last to pass, the shortest,
    // is kept. With g0 = 0.8 and no continuity the bar is 0.56, or 0.68 for short periods.
    if (g1 > threshold) {
      best_xy = xy1;
      best_yy = yy1;
      t = t1;
      g = g1;
    }
  }
  best_xy = std::max(0.0f, best_xy);
  // xy / yy is the gain that best predicts the frame from its past. It grows large when the past
  // is quieter, hence the limit of 1 here and of g below.
  float gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  float xcorr[3];
  for (int k = 0; k < 3; ++k)
    xcorr[k] = InnerProduct(x, x - (t + k - 1), n);
  const int offset = PeakOffset(xcorr[0], xcorr[1], xcorr[2]);
  gain = std::min(gain, g);
  *period = std::max(2 * t + offset, full_min);
  return gain;
}
