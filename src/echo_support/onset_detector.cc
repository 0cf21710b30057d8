/*
 * Decides block by block whether a signal has started, and latches the answer. Process first takes
 * peak and mean of the block and returns early until one block is strong enough to arm it. After
 * that, three per-sample followers (peak, envelope, floor) drive an active flag with hysteresis,
 * and the share of active samples moves the two block counters that set the latch.
 */
#include "src/echo_support/onset_detector.h"

#include <math.h>
#include <stdlib.h>

namespace {

constexpr float kInitialEnvelope = 3276.7f;
constexpr int kArmPeak = 1000;
constexpr int kWeakMean = 200;
constexpr int kWeakPeak = 450;
constexpr int kOnCountToDetect = 5;  // exceeded on the sixth strong block
constexpr int kOffRunClearsCount = 2;

// Truncation to an integer that stays defined for any float: out-of-range
// and non-finite values are limited to the 16-bit scale the detector reads.
int32_t ToInt(float v) {
  if (!(v == v))
    return 0;
  if (v > 1e9f)
    return 1000000000;
  if (v < -1e9f)
    return -1000000000;
  return static_cast<int32_t>(v);
}

float Magnitude(float v) {
  return isfinite(v) ? fabsf(v) : 0.0f;
}

}  // namespace

VekOnsetDetector* VekOnsetDetector_Create() {
  VekOnsetDetector* d =
      static_cast<VekOnsetDetector*>(calloc(1, sizeof(VekOnsetDetector)));
  if (d)
    VekOnsetDetector_Reset(d);
  return d;
}

void VekOnsetDetector_Reset(VekOnsetDetector* d) {
  if (!d)
    return;
  d->peak_decay = 0.999f;
  d->envelope_decay = 0.996101f;
  d->floor_rise = 0.999908f;
  d->on_factor = 2.0f;
  d->off_factor = 1.414f;
  d->offset = 104.8544f;
  d->peak = 0.0f;
  d->envelope = kInitialEnvelope;
  d->floor = kInitialEnvelope;
  d->armed = 0;
  d->detected = 0;
  d->on_count = 0;
  d->off_run = 0;
}

void VekOnsetDetector_Free(VekOnsetDetector* d) {
  free(d);
}

int VekOnsetDetector_Process(VekOnsetDetector* d, const float* x, int n) {
  if (!d)
    return 0;
  if (!x)
    n = 0;
  int32_t peak = 0;
  int64_t sum = 0;
  bool weak = true;
  int64_t mean = 0;
  if (n >= 1) {
    for (int i = 0; i < n; ++i) {
      const int32_t v = ToInt(isfinite(x[i]) ? x[i] : 0.0f);
      if (v > peak)
        peak = v;
      // The total is cut to an integer and limited to 1e9 after each sample, so it cannot overflow
      // however long or loud the block is.
      sum = ToInt(static_cast<float>(sum) + Magnitude(x[i]));
    }
    mean = sum / n;
    weak = mean < kWeakMean;
  }
  if (!d->armed) {
    // Returning here leaves the followers at their reset values. The peak reads signed samples, so
    // purely negative blocks do not arm.
    if (!(peak >= kArmPeak && mean >= kWeakMean))
      return 0;
    d->armed = 1;
  }
  // For 160 samples the limit is 106, so at least 107 must be active.
  const int limit = static_cast<int>(2.0 * n * 0.3333333333333333);
  int active_samples = 0;
  for (int i = 0; i < n; ++i) {
    const float v = Magnitude(x[i]);
    d->peak = v >= d->peak ? v : d->peak_decay * (d->peak - v) + v;
    d->envelope =
        v >= d->envelope ? v : d->envelope_decay * (d->envelope - v) + v;
    // The floor drops to the envelope at once but closes only 0.0092% of an upward gap per sample.
    d->floor = d->floor > d->envelope
                   ? d->envelope
                   : d->floor_rise * (d->floor - d->envelope) + d->envelope;
    if (d->peak > d->on_factor * d->floor + d->offset)
      d->active = 1;
    else if (d->peak < d->off_factor * d->floor + d->offset)
      d->active = 0;
    active_samples += d->active;
  }
  if (active_samples > limit) {
    if (peak < kWeakPeak || weak) {
      ++d->off_run;
    } else {
      ++d->on_count;
      d->off_run = 0;
    }
  } else {
    // Tested before the increment, so the third such block in a row clears the count.
    if (d->off_run >= kOffRunClearsCount)
      d->on_count = 0;
    ++d->off_run;
  }
  if (d->on_count > kOnCountToDetect)
    d->detected = 1;
  return d->detected;
}
