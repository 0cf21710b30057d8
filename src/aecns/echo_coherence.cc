#include "src/aecns/echo_coherence.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Averages over about ten frames: enough that a talker's share stays low
// (a single frame explains anything), short enough to follow him.
constexpr float kSmoothing = 0.9f;
constexpr float kLowHz = 150.0f;
constexpr float kHighHz = 3800.0f;
constexpr int kWindowFrames = kVekCoherenceWindowFrames;
constexpr int kFilled = kVekCoherenceFillFrames;
// Mean power of a silent frame (-90 dBFS).
constexpr float kSilence = 1.0f;
// A far end 30 dB under its recent peak (falling 0.1 dB a frame) is quiet.
constexpr float kFarQuiet = 0.001f;
constexpr float kFarPeakFall = 0.98f;

int FarHistory(const VekEchoCoherence* c) {
  return c->size + (kVekCoherenceLags - 1) * c->frame / 2;
}

// Whether a frame's power sits in a few ms of it: its mean over eight
// pieces above three times their median.
bool Transient(const float* x, int n) {
  constexpr int kPieces = 8;
  float pieces[kPieces];
  const int piece = n / kPieces;
  float mean = 0.0f;
  for (int p = 0; p < kPieces; ++p) {
    float sum = 0.0f;
    for (int i = p * piece; i < (p + 1) * piece; ++i)
      sum += x[i] * x[i];
    pieces[p] = sum / piece;
    mean += pieces[p] / kPieces;
  }
  std::nth_element(pieces, pieces + kPieces / 2, pieces + kPieces);
  return mean > 3.0f * pieces[kPieces / 2] + 1.0f;
}

// Where the far end's spectrum at |lag| is kept.
int Slot(const VekEchoCoherence* c, int lag) {
  return (c->newest + lag) % kVekCoherenceLags;
}

void ClearAverages(VekEchoCoherence* c) {
  const size_t lag_bins = static_cast<size_t>(kVekCoherenceLags) * c->bins;
  memset(c->cross_re, 0, sizeof(float) * lag_bins);
  memset(c->cross_im, 0, sizeof(float) * lag_bins);
  memset(c->far_power, 0, sizeof(float) * lag_bins);
  memset(c->near_power, 0, sizeof(float) * c->bins);
}

float* Floats(size_t n) {
  return static_cast<float*>(calloc(n, sizeof(float)));
}

}  // namespace

VekEchoCoherence* VekEchoCoherence_Create(int frame) {
  if (frame <= 0 || frame % 2 != 0)
    return nullptr;
  auto* c = static_cast<VekEchoCoherence*>(calloc(1, sizeof(VekEchoCoherence)));
  if (!c)
    return nullptr;
  c->frame = frame;
  c->size = kWindowFrames * frame;
  c->bins = c->size / 2 + 1;
  // 20 ms frames: the window is 80 ms whatever the rate, 12.5 Hz a bin.
  const float hz_per_bin = 50.0f / kWindowFrames;
  c->low = static_cast<int>(kLowHz / hz_per_bin);
  c->high = std::min(c->bins, static_cast<int>(kHighHz / hz_per_bin));
  c->fft = VekFft_Create(c->size, 0, 1);  // a plain Hann window
  const size_t lag_bins = static_cast<size_t>(kVekCoherenceLags) * c->bins;
  c->far_history = Floats(FarHistory(c));
  c->near_history = Floats(c->size);
  c->far_re = Floats(lag_bins);
  c->far_im = Floats(lag_bins);
  c->cross_re = Floats(lag_bins);
  c->cross_im = Floats(lag_bins);
  c->far_power = Floats(lag_bins);
  c->near_power = Floats(c->bins);
  c->near_re = Floats(c->bins);
  c->near_im = Floats(c->bins);
  if (!c->fft || !c->far_history || !c->near_history || !c->far_re ||
      !c->far_im || !c->cross_re || !c->cross_im || !c->far_power ||
      !c->near_power || !c->near_re || !c->near_im) {
    VekEchoCoherence_Free(c);
    return nullptr;
  }
  return c;
}

void VekEchoCoherence_Free(VekEchoCoherence* c) {
  if (!c)
    return;
  VekFft_Free(c->fft);
  free(c->far_history);
  free(c->near_history);
  free(c->far_re);
  free(c->far_im);
  free(c->cross_re);
  free(c->cross_im);
  free(c->far_power);
  free(c->near_power);
  free(c->near_re);
  free(c->near_im);
  free(c);
}

void VekEchoCoherence_Restart(VekEchoCoherence* c) {
  if (!c)
    return;
  ClearAverages(c);
  c->analysed = 0;
  c->since_restart = 0;
  c->share = 0.0f;
  c->click_frames = 0;
  c->far_peak = 0.0f;
  c->unjudged = 0;
  c->rise = 0.0f;
  c->lag = 0;
}

void VekEchoCoherence_Reset(VekEchoCoherence* c) {
  if (!c)
    return;
  memset(c->far_history, 0, sizeof(float) * FarHistory(c));
  memset(c->near_history, 0, sizeof(float) * c->size);
  VekEchoCoherence_Restart(c);
}

void VekEchoCoherence_PushFar(VekEchoCoherence* c, const float* far, int n) {
  if (!c || !far || n != c->frame)
    return;
  const int keep = FarHistory(c) - n;
  memmove(c->far_history, c->far_history + n, sizeof(float) * keep);
  memcpy(c->far_history + keep, far, sizeof(float) * n);
  // A frame moves every window two lags on: only lags 0 and 1 are new.
  c->newest = (c->newest + kVekCoherenceLags - 2) % kVekCoherenceLags;
  const int end = FarHistory(c);
  for (int lag = 0; lag < 2; ++lag) {
    const size_t at = static_cast<size_t>(Slot(c, lag)) * c->bins;
    VekFft_ForwardSplit(c->fft, c->far_history + end - c->size - lag * c->frame / 2,
                        c->far_re + at, c->far_im + at, c->size);
  }
}

float VekEchoCoherence_Analyse(VekEchoCoherence* c, const float* near, int n) {
  if (!c || !near || n != c->frame)
    return -1.0f;
  memmove(c->near_history, c->near_history + n, sizeof(float) * (c->size - n));
  memcpy(c->near_history + c->size - n, near, sizeof(float) * n);
  ++c->since_restart;
  c->unjudged = 0;
  // A click would weigh in the averages for long after it passed: windows
  // that hold one leave them as they are; so do silent frames, which say
  // nothing, and windows that reach back past the restart, when the far
  // end may have been aligned otherwise.
  if (Transient(near, n))
    c->click_frames = kWindowFrames;
  bool skip = c->click_frames > 0;
  if (skip)
    --c->click_frames;
  float power = 0.0f;
  for (int i = 0; i < n; ++i)
    power += near[i] * near[i];
  skip = skip || power < n * kSilence || c->since_restart < kFilled;
  if (skip)
    return c->analysed >= kVekCoherenceWarmUp ? c->share : -1.0f;
  // Moments when the far end is quiet say nothing of how much of the
  // microphone it explains: the room's other sounds and the echo's tail
  // past the lags fill them. They leave the averages as they are.
  const float* newest_re = c->far_re + static_cast<size_t>(Slot(c, 0)) * c->bins;
  const float* newest_im = c->far_im + static_cast<size_t>(Slot(c, 0)) * c->bins;
  float far_now = 0.0f;
  for (int k = c->low; k < c->high; ++k)
    far_now += newest_re[k] * newest_re[k] + newest_im[k] * newest_im[k];
  // Frames analysed while the far end has been silent since the restart
  // can show a talker, never the echo: when it first sounds, the averages
  // start again, so that the room's noise and the echo's tail of the pause
  // do not pass the echo that follows for a talker. The share stays known:
  // a talker still speaking reads as one within a frame or two.
  if (far_now > 0.0f && c->far_peak == 0.0f && c->analysed > 0)
    ClearAverages(c);
  c->far_peak = std::max(far_now, c->far_peak * kFarPeakFall);
  if (far_now < kFarQuiet * c->far_peak) {
    // The last share stands for such a frame, unless the far end sounded
    // at a longer lag: an echo path grown longer than the aligner has yet
    // followed fills the microphone with that sound just then, unseen.
    for (int lag = 1; lag < kVekCoherenceLags && !c->unjudged; ++lag) {
      const size_t slot = static_cast<size_t>(Slot(c, lag)) * c->bins;
      const float* xr = c->far_re + slot;
      const float* xi = c->far_im + slot;
      float far_then = 0.0f;
      for (int k = c->low; k < c->high; ++k)
        far_then += xr[k] * xr[k] + xi[k] * xi[k];
      c->unjudged = far_then >= kFarQuiet * c->far_peak;
    }
    return c->analysed >= kVekCoherenceWarmUp ? c->share : -1.0f;
  }
  VekFft_ForwardSplit(c->fft, c->near_history, c->near_re, c->near_im, c->size);
  const float a = kSmoothing;
  const float b = 1.0f - a;
  for (int k = c->low; k < c->high; ++k) {
    c->near_power[k] = a * c->near_power[k] +
                       b * (c->near_re[k] * c->near_re[k] + c->near_im[k] * c->near_im[k]);
  }
  float near_total = 1e-20f;
  for (int k = c->low; k < c->high; ++k)
    near_total += c->near_power[k];
  float best = 0.0f;
  int best_lag = 0;
  for (int lag = 0; lag < kVekCoherenceLags; ++lag) {
    const size_t at = static_cast<size_t>(lag) * c->bins;
    const size_t slot = static_cast<size_t>(Slot(c, lag)) * c->bins;
    const float* xr = c->far_re + slot;
    const float* xi = c->far_im + slot;
    float* cr = c->cross_re + at;
    float* ci = c->cross_im + at;
    float* xp = c->far_power + at;
    float explained = 0.0f;
    for (int k = c->low; k < c->high; ++k) {
      // far x conj(near)
      cr[k] = a * cr[k] + b * (xr[k] * c->near_re[k] + xi[k] * c->near_im[k]);
      ci[k] = a * ci[k] + b * (xi[k] * c->near_re[k] - xr[k] * c->near_im[k]);
      xp[k] = a * xp[k] + b * (xr[k] * xr[k] + xi[k] * xi[k]);
      // The near power the far end at this lag predicts in this bin.
      explained += (cr[k] * cr[k] + ci[k] * ci[k]) / (xp[k] + 1e-20f);
    }
    if (explained / near_total > best) {
      best = explained / near_total;
      best_lag = lag;
    }
  }
  c->lag = best_lag;
  const float share = std::min(best, 1.0f);
  c->rise = c->analysed >= kVekCoherenceWarmUp ? share - c->share : 0.0f;
  c->share = share;
  if (c->analysed < kVekCoherenceWarmUp) {
    ++c->analysed;
    return -1.0f;
  }
  return c->share;
}

int VekEchoCoherence_Unjudged(const VekEchoCoherence* c) {
  return c ? c->unjudged : 0;
}

float VekEchoCoherence_EarlyShare(const VekEchoCoherence* c) {
  return c && c->analysed >= kVekCoherenceEarly ? c->share : -1.0f;
}

float VekEchoCoherence_Rise(const VekEchoCoherence* c) {
  return c ? c->rise : 0.0f;
}

int VekEchoCoherence_Lag(const VekEchoCoherence* c) {
  return c ? c->lag : 0;
}
