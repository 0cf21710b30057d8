/*
 * Estimates and subtracts the echo with a partitioned frequency-domain Kalman filter, where a
 * covariance per bin and partition sets how far each coefficient moves. Process filters a block
 * with the old coefficients, uses that error to update covariances and coefficients, then filters
 * the same block again for the output. The energies of the result decide whether the filter's
 * error or the plain near signal goes out, and whether the state is reset. The far history,
 * covariances and smoothed error power carry over between calls, so blocks must come in order.
 */
#include "src/aecns/linear_filter_amdf.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/linear_filter_common.h"

#include "src/common/vek_log.h"

namespace {

constexpr int kM = kVekAmdfPartitions;
constexpr float kTransition = 0.998001f;  // A^2, 0.999^2
constexpr float kErrorSmoothing = 0.98f;
// Above the ceiling of 5 in AdaptPartition, so it acts on one gain only: from 20 with no
// coefficient power and u = 0.1 the update gives about 18.96, which is clamped to 5.
constexpr float kInitialCovariance = 20.0f;
constexpr float kInitialErrorPower = 1e-4f;
constexpr float kActive = 0.3f;
constexpr int kPeriod = 3000;
constexpr int kWarmUp = 300;
constexpr float kLoudNear = 5.0f;
constexpr int kQuietBlocks = 10;
constexpr int kFadeSamples = 10;
constexpr int kDivergenceLimit = 50;
// Equal to the divergence limit, so a single bad block is enough for a reset.
constexpr int kBadBlock = 50;
constexpr float kGuard = 1e-10f;
// Bins of the longest block, 160 samples.
constexpr int kMaxBins = 161;

float Clamp(float x, float low, float high) {
  return std::min(std::max(x, low), high);
}

float Energy(const float* x, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i)
    sum += x[i] * x[i];
  return sum;
}

// y = sum over partitions of X[m] W[m].
void Convolve(VekLinearFilterAmdf* f) {
  VekEchoFilter_Convolve(f->x_re, f->x_im, f->w_re, f->w_im, kM, f->bins, f->y_re, f->y_im);
}

// One partition's Kalman step: its covariance, its coefficients
// (W += G conj(X) E) and the step each bin took; |w2| gets the coefficient
// powers before the step.
void AdaptPartition(float* __restrict w_re, float* __restrict w_im,
                    float* __restrict covariance, float* __restrict step_sum,
                    float* __restrict w2_out, const float* __restrict x_re,
                    const float* __restrict x_im, const float* __restrict x_power,
                    const float* __restrict denominator, const float* __restrict e_re,
                    const float* __restrict e_im, float mu, int bins) {
  for (int k = 0; k < bins; ++k) {
    const float xr = x_re[k];
    const float xi = x_im[k];
    const float wr = w_re[k];
    const float wi = w_im[k];
    const float w2 = wr * wr + wi * wi;
    // The denominator holds the error power plus covariance times far power over all partitions,
    // so with mu 1 the shares u of one bin add up to no more than 1.
    const float g = mu * covariance[k] / (denominator[k] + kGuard);
    const float u = g * x_power[k];
    // The covariance shrinks by up to half as the step grows, then regains a little from the
    // coefficient power. From 1 with u = 0.5 and w2 = 0.2 it goes to 0.7485 + 0.0004, about 0.749.
    // The lower clamp keeps a bin from losing its ability to adapt.
    covariance[k] =
        Clamp(kTransition * covariance[k] * (1.0f - 0.5f * Clamp(u, 1e-4f, 1.0f)) +
                  (1.0f - kTransition) * w2,
              1e-6f, 5.0f);
    const float er = e_re[k];
    const float ei = e_im[k];
    w_re[k] = wr + g * (xr * er + xi * ei);
    w_im[k] = wi + g * (xr * ei - xi * er);
    // Summed over the partitions by repeated calls, so the caller has to zero it once per block.
    step_sum[k] += u;
    w2_out[k] = w2;
  }
}

// Echo and error time signals from Y: the error's first half is zero.
void EchoAndError(VekLinearFilterAmdf* f) {
  const int l = f->block;
  VekFft_InverseSplit(f->fft, f->y_re, f->y_im, f->echo, f->size);
  // Only the second half of the circular result is valid echo. The zeros make the later transform
  // of f->error cover just the L new samples.
  std::fill(f->error, f->error + l, 0.0f);
  for (int n = 0; n < l; ++n)
    f->error[l + n] = f->near[l + n] - f->echo[l + n];
}

// Keeps partition m a causal filter of L taps: a circular product of N
// points equals the linear one only then.
void Constrain(VekLinearFilterAmdf* f, int m) {
  float* re = f->w_re + m * f->bins;
  float* im = f->w_im + m * f->bins;
  VekFft_InverseSplit(f->fft, re, im, f->scratch, f->size);
  // The taps sit in the first L points; whatever the update put beyond them would wrap into the
  // output.
  std::fill(f->scratch + f->block, f->scratch + f->size, 0.0f);
  VekFft_ForwardSplit(f->fft, f->scratch, re, im, f->size);
}

}  // namespace

VekLinearFilterAmdf* VekLinearFilterAmdf_Create(int block) {
  if (block != 80 && block != 160)
    return nullptr;
  // Zeroed memory means that after a partial failure Free hands null to free() for the arrays not
  // yet allocated.
  VekLinearFilterAmdf* f = static_cast<VekLinearFilterAmdf*>(calloc(1, sizeof(VekLinearFilterAmdf)));
  if (!f)
    return nullptr;
  f->block = block;
  f->size = 2 * block;
  f->bins = block + 1;
  const int n = f->size;
  const int k = f->bins;
  f->fft = VekFft_Create(n, block, 0);
  f->activity = VekNoiseFloor_Create(k);
  float** time[] = {&f->near, &f->far, &f->echo, &f->error, &f->scratch};
  for (float** p : time)
    *p = VekEchoFilter_NewArray(n);
  float** partitions[] = {&f->w_re, &f->w_im, &f->covariance};
  for (float** p : partitions)
    *p = VekEchoFilter_NewArray(kM * k);
  // The far spectra and their powers are stored twice over, so that kM consecutive partitions can
  // be read from any head position.
  float** rings[] = {&f->x_ring_re, &f->x_ring_im, &f->x_ring_power};
  for (float** p : rings)
    *p = VekEchoFilter_NewArray(2 * kM * k);
  float** spectra[] = {&f->y_re,        &f->y_im,        &f->e_re,     &f->e_im,
                       &f->e_power,     &f->y_power,     &f->error_power, &f->denominator,
                       &f->step_sum,    &f->spare_re,    &f->spare_im};
  for (float** p : spectra)
    *p = VekEchoFilter_NewArray(k);
  bool ok = f->fft && f->activity;
  for (float** p : time)
    ok = ok && *p;
  for (float** p : partitions)
    ok = ok && *p;
  for (float** p : rings)
    ok = ok && *p;
  for (float** p : spectra)
    ok = ok && *p;
  if (!ok) {
    VekLinearFilterAmdf_Free(f);
    return nullptr;
  }
  VekLinearFilterAmdf_Reset(f);
  return f;
}

void VekLinearFilterAmdf_Free(VekLinearFilterAmdf* f) {
  if (!f)
    return;
  VekFft_Free(f->fft);
  VekNoiseFloor_Free(f->activity);
  float* arrays[] = {f->near,     f->far,        f->echo,     f->error,    f->scratch,
                     f->x_ring_re, f->x_ring_im, f->x_ring_power, f->w_re,  f->w_im,
                     f->covariance, f->y_re,     f->y_im,     f->e_re,     f->e_im,
                     f->e_power,  f->y_power,    f->error_power, f->denominator,
                     f->step_sum, f->spare_re,   f->spare_im};
  for (float* p : arrays)
    free(p);
  free(f);
}

// Keeps the memory and starts the learning afresh, with the hold cleared. Process calls it itself
// on divergence, so a caller that still wants a hold must set it again.
void VekLinearFilterAmdf_Reset(VekLinearFilterAmdf* f) {
  if (!f)
    return;
  f->blocks = 0;
  f->active_total = 0;
  f->active_period = 0;
  f->period = kPeriod;
  f->warm_up = kWarmUp;
  f->divergence = 0;
  f->bypass = 0;
  f->quiet_blocks = 0;
  f->dominant = 0;
  f->hold = 0;
  f->near_memory = f->far_memory = f->echo_memory = f->error_memory = 0.0f;
  const int n = f->size;
  const int k = f->bins;
  for (float* p : {f->near, f->far, f->echo, f->error, f->scratch})
    std::fill(p, p + n, 0.0f);
  for (float* p : {f->w_re, f->w_im})
    std::fill(p, p + kM * k, 0.0f);
  for (float* p : {f->x_ring_re, f->x_ring_im, f->x_ring_power})
    std::fill(p, p + 2 * kM * k, 0.0f);
  // The three views have to be moved together with the head, here and in Process.
  f->x_head = 0;
  f->x_re = f->x_ring_re;
  f->x_im = f->x_ring_im;
  f->x_power = f->x_ring_power;
  std::fill(f->covariance, f->covariance + kM * k, kInitialCovariance);
  for (float* p : {f->y_re, f->y_im, f->e_re, f->e_im, f->e_power, f->y_power, f->denominator,
                   f->step_sum, f->spare_re, f->spare_im})
    std::fill(p, p + k, 0.0f);
  // A small non-zero start, so that the gain has a positive denominator before any error has been
  // seen.
  std::fill(f->error_power, f->error_power + k, kInitialErrorPower);
  VekNoiseFloor_Reset(f->activity);
}

// Any non-zero value stops the coefficient steps. The covariances still move, and the partitions
// are still constrained.
void VekLinearFilterAmdf_SetHold(VekLinearFilterAmdf* f, int hold) {
  if (f)
    f->hold = hold;
}

// The strongest partition times the block length, from the coefficients as they stood before the
// last block's step.
int VekLinearFilterAmdf_GetDelay(const VekLinearFilterAmdf* f) {
  return f ? f->dominant * f->block : 0;
}

// Returns 0 for a processed block, including one that ends in a reset, and -1 with nothing touched
// for a null argument or a length other than the filter's block. |error_out| must not be
// |near_in|, which is read again for the fades.
int VekLinearFilterAmdf_Process(VekLinearFilterAmdf* f, const float* near_in,
                                const float* far_in, float* error_out,
                                float* echo_out, int length) {
  if (!f || !near_in || !far_in || !error_out || !echo_out || length != f->block)
    return -1;
  const int l = f->block;
  const int n = f->size;
  const int k_count = f->bins;
  const int c = ++f->blocks;

  float level = 0.0f;
  for (int i = 0; i < l; ++i)
    level += fabsf(near_in[i]);
  // The mean absolute value of the raw near input, before pre-emphasis.
  level /= static_cast<float>(l);
  if (level > kLoudNear) {
    // The near end was muted: what the filter learned of the path may be
    // stale, so its uncertainty goes back up.
    if (f->quiet_blocks >= kQuietBlocks) {
      // Only the covariances go back: the coefficients stay as a starting point but can move fast
      // again. It takes at least ten quiet blocks in a row, as one loud block zeroes the count.
      std::fill(f->covariance, f->covariance + kM * k_count, kInitialCovariance);
      VEK_LOG(kVekLogEchoFilterResetOnUnmute, "linear filter: pts %d ms, reset P because of nearend unmute",
              5 * c);
    }
    f->quiet_blocks = 0;
  } else {
    ++f->quiet_blocks;
  }

  memmove(f->near, f->near + l, l * sizeof(float));
  memmove(f->far, f->far + l, l * sizeof(float));
  VekEchoFilter_Emphasise(near_in, l, &f->near_memory, f->near + l);
  VekEchoFilter_Emphasise(far_in, l, &f->far_memory, f->far + l);

  // The new block goes in front of the history: the head steps back one
  // partition (|X|^2 keeps the last block's there until it is recomputed),
  // and each partition's mirror M partitions on keeps the views whole.
  const size_t one = k_count * sizeof(float);
  f->x_head = f->x_head == 0 ? kM - 1 : f->x_head - 1;
  // From head h the view ends at partition h + kM - 1, at most 2 kM - 2, so it stays inside the
  // ring. After the head wraps to kM - 1, the older blocks are read from their mirrors.
  const int head = f->x_head * k_count;
  const int mirror = kM * k_count;
  f->x_re = f->x_ring_re + head;
  f->x_im = f->x_ring_im + head;
  f->x_power = f->x_ring_power + head;
  memcpy(f->x_power, f->x_power + k_count, one);
  VekFft_ForwardSplit(f->fft, f->far, f->x_re, f->x_im, n);
  memcpy(f->x_re + mirror, f->x_re, one);
  memcpy(f->x_im + mirror, f->x_im, one);

  // The first pass uses the coefficients from before this block; its error is what the update
  // below learns from.
  Convolve(f);
  EchoAndError(f);
  VekFft_ForwardSplit(f->fft, f->error, f->e_re, f->e_im, n);
  for (int k = 0; k < k_count; ++k) {
    f->x_power[k] = f->x_re[k] * f->x_re[k] + f->x_im[k] * f->x_im[k];
    f->e_power[k] = f->e_re[k] * f->e_re[k] + f->e_im[k] * f->e_im[k];
    f->y_power[k] = f->y_re[k] * f->y_re[k] + f->y_im[k] * f->y_im[k] + kGuard;
  }
  // The power needs its mirror as well, and gets it only now that it has been recomputed.
  memcpy(f->x_power + kM * k_count, f->x_power, k_count * sizeof(float));

  const float r = VekNoiseFloor_UpdateRelativeLevel(f->activity, f->y_power, k_count);
  if (r >= kActive) {
    ++f->active_total;
    ++f->active_period;
  }
  // Full steps hold until 300 active blocks have been counted in total. From then on, once 300
  // active blocks fall within the current period, the activity level itself becomes the step
  // factor. Each 3000th block clears the period's count, so the filter returns to full steps until
  // it has gathered 300 more.
  float mu = 1.0f;
  if (f->active_total >= f->warm_up) {
    if (c % f->period == 0)
      f->active_period = 0;
    else if (f->active_period >= f->warm_up)
      mu = r;
  }
  // Comes last so that a hold wins over both step rules.
  if (f->hold)
    mu = 0.0f;

  for (int k = 0; k < k_count; ++k) {
    f->error_power[k] = kErrorSmoothing * f->error_power[k] + (1.0f - kErrorSmoothing) * f->e_power[k];
    f->denominator[k] = f->error_power[k];
    f->step_sum[k] = 0.0f;
  }
  // The denominator must be complete before any partition is adapted, since AdaptPartition changes
  // the covariances in place and later partitions would otherwise see a mixed sum.
  for (int m = 0; m < kM; ++m) {
    const float* xp = f->x_power + m * k_count;
    const float* p = f->covariance + m * k_count;
    for (int k = 0; k < k_count; ++k)
      f->denominator[k] += p[k] * xp[k];
  }
  // The coefficient powers first, then each partition's energy summed
  // in bin order, four partitions side by side.
  float w2[kM * kMaxBins];
  for (int m = 0; m < kM; ++m) {
    const int o = m * k_count;
    AdaptPartition(f->w_re + o, f->w_im + o, f->covariance + o, f->step_sum, w2 + o,
                   f->x_re + o, f->x_im + o, f->x_power + o, f->denominator, f->e_re,
                   f->e_im, mu, k_count);
  }
  float energy[kM];
  static_assert(kM % 4 == 0, "partitions go four at a time");
  for (int m = 0; m < kM; m += 4) {
    const float* p = w2 + m * k_count;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int k = 0; k < k_count; ++k) {
      s0 += p[k];
      s1 += p[k_count + k];
      s2 += p[2 * k_count + k];
      s3 += p[3 * k_count + k];
    }
    energy[m] = s0;
    energy[m + 1] = s1;
    energy[m + 2] = s2;
    energy[m + 3] = s3;
  }
  // Starting below zero lets an all-zero filter pass the test, so with the tie rule a fresh filter
  // reports its last partition, not partition 0.
  float strongest = -1.0f;
  for (int m = 0; m < kM; ++m) {
    // Ties go to the later partition.
    if (energy[m] >= strongest) {
      strongest = energy[m];
      f->dominant = m;
    }
  }
  Constrain(f, 0);
  // Partition 0 is done every block and the others in rotation, each once in kM - 1 blocks. Both
  // must precede the second pass, so that the output comes from the constrained coefficients.
  Constrain(f, 1 + c % (kM - 1));

  // The second pass replaces the echo and error with those of the updated coefficients; these are
  // what goes out.
  Convolve(f);
  EchoAndError(f);
  if (r >= kActive && f->active_total <= f->warm_up) {
    // Early on the coefficients lag the echo: take off what this block's
    // own step would have removed.
    VekFft_ForwardSplit(f->fft, f->error, f->spare_re, f->spare_im, n);
    for (int k = 0; k < k_count; ++k) {
      // With steps adding up to 0.3 in a bin, 0.7 of the error is kept. The sum is clamped, so the
      // factor stays between 0 and 0.9999.
      const float keep = 1.0f - Clamp(f->step_sum[k], 1e-4f, 1.0f);
      f->spare_re[k] *= keep;
      f->spare_im[k] *= keep;
    }
    VekFft_InverseSplit(f->fft, f->spare_re, f->spare_im, f->error, n);
  }

  // Echo and error have separate memories and are restored separately. The error can also be
  // scaled or replaced while the echo is not, so the two outputs need not add up to the near
  // input.
  VekEchoFilter_Deemphasise(f->echo + l, l, &f->echo_memory, echo_out);
  VekEchoFilter_Deemphasise(f->error + l, l, &f->error_memory, error_out);

  // Measured on the pre-emphasised signals, so the replacements made to |error_out| below do not
  // change the energies used for the divergence test.
  const float ee = Energy(f->error + l, l);
  const float ey = Energy(f->echo + l, l);
  const float ed = Energy(f->near + l, l);
  const float ex = Energy(f->far + l, l);

  // Ten percent more energy than the near signal is tolerated. When the block before was handed
  // through, the first ten samples fade from near back to the filter's error, at 0, 0.1 and so on
  // up to 0.9.
  if (ee <= 1.1f * ed) {
    if (f->bypass) {
      for (int i = 0; i < kFadeSamples; ++i) {
        const float t = static_cast<float>(i) / kFadeSamples;
        error_out[i] = near_in[i] * (1.0f - t) + error_out[i] * t;
      }
    }
    f->bypass = 0;
  } else {
    // The filter would add energy: hand the near end through.
    int start = 0;
    // On the first such block samples 1 to 9 fade over and the near signal takes over from sample
    // 10; sample 0 stays the filter's. Later blocks are plain copies. An error energy that is not
    // a number fails the comparison above and also lands here.
    if (!f->bypass) {
      for (int i = 1; i < kFadeSamples; ++i) {
        const float t = static_cast<float>(i) / kFadeSamples;
        error_out[i] = error_out[i] * (1.0f - t) + near_in[i] * t;
      }
      start = kFadeSamples;
    }
    for (int i = start; i < l; ++i)
      error_out[i] = near_in[i];
    f->bypass = 1;
  }

  const float limit = static_cast<float>(n) * 1e11f;
  // Huge energies alone do not make a block bad: the error must also exceed six times the near
  // energy plus 6, so a loud input that the filter handles well passes.
  const bool bad = VekEchoFilter_Bad(ee) || VekEchoFilter_Bad(ey) || VekEchoFilter_Bad(ex) ||
                   VekEchoFilter_Bad(ed) ||
                   ((ee >= limit || ey >= limit || ex >= limit) && ee > 6.0f * ed + 6.0f);
  if (bad) {
    f->divergence += kBadBlock;
    // Nothing that is not a number leaves the filter.
    std::fill(error_out, error_out + l, 0.0f);
    std::fill(echo_out, echo_out + l, 0.0f);
  } else if (ee <= 100.0f * ed + 100.0f) {
    // The count is of consecutive blocks. An error between 1.1 and 100 times the near energy is
    // handed through above but still clears it.
    f->divergence = 0;
  } else {
    // Fifty such blocks in a row cause a reset, 250 ms by the 5 ms per block that the log messages
    // use.
    ++f->divergence;
  }
  if (f->divergence >= kDivergenceLimit) {
    VEK_LOG(kVekLogEchoFilterReset, "linear filter: pts %d ms, reset linear filter because of divergence",
            5 * c);
    // Done last, after the outputs are written and the block count has been logged, because it
    // zeroes that count too.
    VekLinearFilterAmdf_Reset(f);
  }
  return 0;
}
