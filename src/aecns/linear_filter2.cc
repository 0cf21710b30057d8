/*
 * Removes the far-end echo from each near block with two coefficient sets sharing one far-end
 * history: one adapts, the other is a backup, and either is copied over the other when the error
 * energies call for it. Process filters with the backup, adapts and constrains the other set,
 * filters again and compares the two. The error spectrum and per-bin rates left at the end of a
 * call drive the adaptation at the start of the next, so blocks must come in order. Divergence
 * sends the whole state back to its reset values.
 */
#include "src/aecns/linear_filter2.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/linear_filter_common.h"
#include "src/common/vek_lanes.h"

namespace {

constexpr int kM = kVekFilter2Partitions;
constexpr float kActive = 0.3f;
// The block counter must exceed this before the initial rate rule can end. At 4 ms a block, block
// 250 completes the first second after a reset.
constexpr int kInitialBlocks = 249;
// The echo of coefficient set (w_re, w_im) into |echo| and the error into
// f->error; returns the error energy of the block.
float Pass(VekLinearFilter2* f, const float* w_re, const float* w_im, float* echo) {
  const int l = f->block;
  const int k_count = f->bins;
  // Both f->y and f->error are overwritten here, so they belong to whichever set was passed last.
  VekEchoFilter_Convolve(f->x_re, f->x_im, w_re, w_im, kM, k_count, f->y_re, f->y_im);
  VekFft_InverseSplit(f->fft, f->y_re, f->y_im, echo, f->size);
  float energy = 0.0f;
  // Of the N circular output points only the last L equal the linear convolution; the first L are
  // wrapped and are not used.
  for (int n = 0; n < l; ++n) {
    f->error[l + n] = f->near[n] - echo[l + n];
    energy += f->error[l + n] * f->error[l + n];
  }
  return energy;
}

// Keeps partition m a causal filter of L taps.
void Constrain(VekLinearFilter2* f, int m) {
  VekEchoFilter_Constrain(f->fft, f->w_re + m * f->bins, f->w_im + m * f->bins, f->scratch,
                          f->block, f->size);
}

// q[m] = partition m's coefficient power, truncated after every bin. The
// partitions' sums are independent chains, each in bin order: four to a
// register, and all registers step through the bins together, so that
// their latencies overlap.
void WholeUnitPowers(const float* w_re, const float* w_im, int bins, float* q) {
  // With 25 partitions this gives six registers for partitions 0 to 23 and a single lane for
  // partition 24.
  constexpr int kQuads = kM / 4;
  constexpr int kRest = kM % 4;
  VekQuad s[kQuads];
  for (VekQuad& v : s)
    v = VekQuad{} + 1.0f;
  VekQuad rest = VekQuad{} + 1.0f;  // the last kRest partitions' lanes
  for (int k = 0; k < bins; ++k) {
    for (int g = 0; g < kQuads; ++g) {
      // Partitions lie |bins| floats apart, so r[0], r[bins] and so on are the same bin of four
      // neighbouring partitions.
      const float* r = w_re + 4 * g * bins + k;
      const float* i = w_im + 4 * g * bins + k;
      const VekQuad re = {r[0], r[bins], r[2 * bins], r[3 * bins]};
      const VekQuad im = {i[0], i[bins], i[2 * bins], i[3 * bins]};
      // Truncating inside the loop is what drops small powers: a sum of 1 given 0.9 becomes 1.9
      // and falls back to 1, bin after bin, while 1.5 per bin takes it to 2 and then 3. Truncating
      // once at the end would give other values.
      s[g] = VekTruncateQuad(s[g] + re * re + im * im);
    }
    if constexpr (kRest > 0) {
      VekQuad re = {}, im = {};
      for (int m = 0; m < kRest; ++m) {
        re[m] = w_re[(4 * kQuads + m) * bins + k];
        im[m] = w_im[(4 * kQuads + m) * bins + k];
      }
      rest = VekTruncateQuad(rest + re * re + im * im);
    }
  }
  for (int g = 0; g < kQuads; ++g)
    VekStoreQuad(q + 4 * g, s[g]);
  for (int m = 0; m < kRest; ++m)
    q[4 * kQuads + m] = rest[m];
}

}  // namespace

VekLinearFilter2* VekLinearFilter2_Create(int block, int rate) {
  // Block and rate are checked separately, so 64 samples at 32000 is accepted too and the time
  // constants below follow from the pair.
  if ((block != 64 && block != 128) || (rate != 16000 && rate != 32000))
    return nullptr;
  // Zeroed memory leaves the array pointers null, so a Free after a partial failure passes null to
  // free() for those not yet allocated.
  VekLinearFilter2* f = static_cast<VekLinearFilter2*>(calloc(1, sizeof(VekLinearFilter2)));
  if (!f)
    return nullptr;
  f->block = block;
  f->size = 2 * block;
  f->bins = block + 1;
  f->smoothing = static_cast<float>(block) / rate;
  f->beta0 = 2.0f * block / rate;
  f->beta_max = 0.5f * block / rate;
  const int n = f->size;
  const int k = f->bins;
  f->fft = VekFft_Create(n, block, 0);
  f->activity = VekNoiseFloor_Create(k);
  f->near = VekEchoFilter_NewArray(block);
  float** time[] = {&f->window, &f->far, &f->echo, &f->backup_echo, &f->error, &f->scratch};
  for (float** p : time)
    *p = VekEchoFilter_NewArray(n);
  float** partitions[] = {&f->w_re, &f->w_im, &f->b_re, &f->b_im};
  for (float** p : partitions)
    *p = VekEchoFilter_NewArray(kM * k);
  // Two copies of 26 partitions: at 65 bins that is 3380 floats for each of the real and imaginary
  // parts.
  f->x_ring_re = VekEchoFilter_NewArray(2 * (kM + 1) * k);
  f->x_ring_im = VekEchoFilter_NewArray(2 * (kM + 1) * k);
  float** spectra[] = {&f->e_re,       &f->e_im,        &f->y_re,  &f->y_im,
                       &f->far_power,  &f->error_power, &f->rate,  &f->error_mean,
                       &f->echo_mean,  &f->x_now};
  for (float** p : spectra)
    *p = VekEchoFilter_NewArray(k);
  f->step = VekEchoFilter_NewArray(kM);
  f->norm = VekEchoFilter_NewArray(kM);
  bool ok = f->fft && f->activity && f->near && f->x_ring_re && f->x_ring_im && f->step &&
            f->norm;
  for (float** p : time)
    ok = ok && *p;
  for (float** p : partitions)
    ok = ok && *p;
  for (float** p : spectra)
    ok = ok && *p;
  if (!ok) {
    VekLinearFilter2_Free(f);
    return nullptr;
  }
  // The window is built once, as Reset leaves it alone. Points L apart sum to one.
  for (int i = 0; i < n; ++i)
    f->window[i] = static_cast<float>(0.5 - 0.5 * cos(2.0 * M_PI * i / n));
  VekLinearFilter2_Reset(f);
  return f;
}

void VekLinearFilter2_Free(VekLinearFilter2* f) {
  if (!f)
    return;
  VekFft_Free(f->fft);
  VekNoiseFloor_Free(f->activity);
  float* arrays[] = {f->window,    f->near,      f->far,        f->echo,        f->backup_echo,
                     f->error,     f->scratch,   f->x_ring_re,  f->x_ring_im,   f->w_re,
                     f->w_im,      f->b_re,      f->b_im,       f->e_re,        f->e_im,
                     f->y_re,      f->y_im,      f->far_power,  f->error_power, f->rate,
                     f->error_mean, f->echo_mean, f->x_now,     f->step,        f->norm};
  for (float* p : arrays)
    free(p);
  free(f);
}

// Keeps the allocations, the sizes and the window, and clears everything learned, the hold
// included. Process calls it too, on divergence.
void VekLinearFilter2_Reset(VekLinearFilter2* f) {
  if (!f)
    return;
  f->blocks = 0;
  f->active = 0;
  f->divergence = 0;
  f->dominant = 0;
  f->adapted = 0;
  f->hold = 0;
  f->adaptation = 0.0f;
  f->adapting_energy = f->near_energy = f->backup_energy = 0.0f;
  f->flatness = 0.0f;
  f->near_memory = f->far_memory = f->error_memory = 0.0f;
  // Equal non-zero starts make the leak ratio pey / pyy begin at 1.
  f->pey = 1.0f;
  f->pyy = 1.0f;
  const int n = f->size;
  const int k = f->bins;
  std::fill(f->near, f->near + f->block, 0.0f);
  for (float* p : {f->far, f->echo, f->backup_echo, f->error, f->scratch})
    std::fill(p, p + n, 0.0f);
  std::fill(f->x_ring_re, f->x_ring_re + 2 * (kM + 1) * k, 0.0f);
  std::fill(f->x_ring_im, f->x_ring_im + 2 * (kM + 1) * k, 0.0f);
  f->x_head = 0;
  f->x_re = f->x_ring_re;
  f->x_im = f->x_ring_im;
  for (float* p : {f->w_re, f->w_im, f->b_re, f->b_im})
    std::fill(p, p + kM * k, 0.0f);
  for (float* p : {f->e_re, f->e_im, f->y_re, f->y_im, f->far_power, f->error_power, f->rate,
                   f->error_mean, f->echo_mean, f->x_now})
    std::fill(p, p + k, 0.0f);
  std::fill(f->step, f->step + kM, 1.0f / kM);
  std::fill(f->norm, f->norm + kM, 0.0f);
  VekNoiseFloor_Reset(f->activity);
}

// Any non-zero value holds. Only the adaptation step is skipped: the constraint still runs, and
// the sets can still be copied over each other.
void VekLinearFilter2_SetHold(VekLinearFilter2* f, int hold) {
  if (f)
    f->hold = hold;
}

// Partition 3 with 64-sample blocks gives 192 samples.
int VekLinearFilter2_GetDelay(const VekLinearFilter2* f) {
  return f ? f->dominant * f->block : 0;
}

// |error_out| must not be the same buffer as |near_in|, which is read again after the error has
// been written.
int VekLinearFilter2_Process(VekLinearFilter2* f, const float* near_in,
                             const float* far_in, float* error_out,
                             float* echo_out) {
  if (!f || !near_in || !far_in || !error_out || !echo_out)
    return -1;
  const int l = f->block;
  const int n = f->size;
  const int k_count = f->bins;
  const int c = ++f->blocks;

  VekEchoFilter_Emphasise(near_in, l, &f->near_memory, f->near);
  memmove(f->far, f->far + l, l * sizeof(float));
  VekEchoFilter_Emphasise(far_in, l, &f->far_memory, f->far + l);
  // The new block goes in front of the history: the head steps back one
  // partition, and its mirror M + 1 partitions on keeps the view whole.
  f->x_head = f->x_head == 0 ? kM : f->x_head - 1;
  // The first block after a reset lands in partition 25, the next in 24. From head h the view ends
  // at h + 25, so at most at partition 50 of the 52 stored.
  f->x_re = f->x_ring_re + f->x_head * k_count;
  f->x_im = f->x_ring_im + f->x_head * k_count;
  VekFft_ForwardSplit(f->fft, f->far, f->x_re, f->x_im, n);
  // When the head wraps from 0 to 25, the older blocks are read from these mirrors; without the
  // copy the view would run into stale spectra.
  memcpy(f->x_re + (kM + 1) * k_count, f->x_re, k_count * sizeof(float));
  memcpy(f->x_im + (kM + 1) * k_count, f->x_im, k_count * sizeof(float));

  // The backup goes first because the second pass must leave the adapting set's error in f->error
  // for the comparison and the output.
  const float sb = Pass(f, f->b_re, f->b_im, f->backup_echo);

  // Taken before this block's update, so the dominant partition reflects the coefficients as the
  // last call left them.
  VekEchoFilter_PartitionNorms(f->w_re, f->w_im, kM, k_count, f->norm, &f->dominant);
  if (!f->hold)
    VekEchoFilter_Adapt(f->w_re, f->w_im, f->x_re, f->x_im, f->e_re, f->e_im, f->rate, f->step,
                        kM, k_count);
  Constrain(f, 0);
  // Partition 0 is constrained every block, the others in turn: c % 24 runs over 0 to 23, so
  // partitions 1 to 24 each come round once in 24 blocks.
  Constrain(f, 1 + c % (kM - 1));

  if (f->adapted) {
    // Counted in whole units: coefficient power below one per bin does not
    // register.
    float q[kM];
    WholeUnitPowers(f->w_re, f->w_im, k_count, q);
    float most = 0.0f;
    for (int m = 0; m < kM; ++m)
      most = std::max(most, q[m]);
    // Near 1 when the first and last partitions are as strong as the strongest one, small when the
    // power is gathered in between. With both at 1 and a peak of 9 it is 0.1; with all at 1 it is
    // 0.5.
    f->flatness = std::min(q[0], q[kM - 1]) / (most + 1.0f);
  }

  const float sa = Pass(f, f->w_re, f->w_im, f->echo);
  float sd = 0.0f, sad = 0.0f;
  for (int i = 0; i < l; ++i) {
    sd += f->near[i] * f->near[i];
    sad += f->error[l + i] * f->near[i];
  }
  // An error energy above 1.5 times the near energy wipes the averages, so they take this block's
  // values at once; otherwise a tenth of each block enters.
  const float a = sa > 1.5f * sd ? 0.0f : 0.9f;
  f->adapting_energy = a * f->adapting_energy + (1.0f - a) * sa;
  f->near_energy = a * f->near_energy + (1.0f - a) * sd;
  f->backup_energy = a * f->backup_energy + (1.0f - a) * sb;

  const size_t set_bytes = static_cast<size_t>(kM) * k_count * sizeof(float);
  // The first test is a correlation above 0.99 between error and near, as with zero coefficients,
  // where the two are equal. The second wants a clear gain: an average error under half the near
  // average, and less error than near in this block too. After saving, both sets are equal, so
  // their averages are made equal as well.
  if (sad > 0.99f * sqrtf(sd * sa) ||
      (f->adapting_energy < 0.5f * f->near_energy && sa < sd && f->near_energy > 0.0f)) {
    memcpy(f->b_re, f->w_re, set_bytes);
    memcpy(f->b_im, f->w_im, set_bytes);
    f->backup_energy = f->adapting_energy;
  } else if (sd > 0.0f && (std::min(sb, sd) < std::min(sa, sd) || (sb < sa && f->flatness > 0.2f))) {
    // The backup does better: go back to it, fading the echo estimate from
    // the adapting set's to the backup's over the block.
    memcpy(f->w_re, f->b_re, set_bytes);
    // This branch needs sb below both sa and sd, or merely below sa once the flatness exceeds 0.2.
    // With sd 100, sb 120 and sa 150 the first test compares 100 with 100 and fails, so the
    // flatness decides.
    memcpy(f->w_im, f->b_im, set_bytes);
    f->adapting_energy = f->backup_energy;
    for (int i = 0; i < l; ++i)
      f->error[l + i] =
          f->near[i] - (f->echo[l + i] * f->window[i] + f->backup_echo[l + i] * f->window[l + i]);
    // The echo spectrum and energy below are taken from f->echo, so it must hold the estimate of
    // the set now in force.
    memcpy(f->echo, f->backup_echo, n * sizeof(float));
  }

  VekEchoFilter_Deemphasise(f->error + l, l, &f->error_memory, error_out);
  // Derived by subtraction, so the two outputs add up to the raw near input.
  for (int i = 0; i < l; ++i)
    echo_out[i] = near_in[i] - error_out[i];
  // The first halves are cleared so that both spectra describe just the L new samples, without the
  // wrapped part.
  std::fill(f->error, f->error + l, 0.0f);
  std::fill(f->echo, f->echo + l, 0.0f);
  VekFft_ForwardSplit(f->fft, f->error, f->e_re, f->e_im, n);
  VekFft_ForwardSplit(f->fft, f->echo, f->y_re, f->y_im, n);
  for (int k = 0; k < k_count; ++k)
    f->x_now[k] = f->x_re[k] * f->x_re[k] + f->x_im[k] * f->x_im[k];
  if (VekNoiseFloor_UpdateRelativeLevel(f->activity, f->x_now, k_count) >= kActive)
    ++f->active;

  float sey = 0.0f, syy = 0.0f, sxx = 0.0f;
  for (int i = 0; i < l; ++i) {
    sey += f->error[l + i] * f->echo[l + i];
    syy += f->echo[l + i] * f->echo[l + i];
    sxx += f->far[l + i] * f->far[l + i];
  }
  const VekEchoFilterEnergies energies = {sb, syy, sxx, sd, sa};
  // A true result drops all state after this block's output has been produced; the call still
  // counts as a success.
  if (VekEchoFilter_Diverged(energies, n, l, &f->divergence, error_out, echo_out)) {
    VekLinearFilter2_Reset(f);
    return 0;
  }

  // 0.014 for 25 partitions. The 1 added per block keeps the powers off zero: in silence they
  // settle near 1 / 0.014, about 71.
  const float ss = 0.35f / kM;
  for (int k = 0; k < k_count; ++k) {
    const float rf = f->e_re[k] * f->e_re[k] + f->e_im[k] * f->e_im[k];
    f->far_power[k] = (1.0f - ss) * f->far_power[k] + 1.0f + ss * f->x_now[k];
    f->error_power[k] = (1.0f - ss) * f->error_power[k] + 1.0f + ss * rf;
  }
  // The floor, 12800 for N = 128, keeps quiet blocks from inflating the ratios divided by it.
  const float see = std::max(sa, 100.0f * n);
  const VekEchoFilterLeakage leakage = {f->error_mean, f->echo_mean, &f->pey, &f->pyy};
  VekEchoFilter_UpdateLeakage(leakage, f->e_re, f->e_im, f->y_re, f->y_im, k_count,
                              f->smoothing, f->beta0, f->beta_max, syy, see);

  bool initial = true;
  if (c > kInitialBlocks) {
    const float leak = f->pey / f->pyy;
    // Half a unit is added per block, so after 249 initial blocks the sum is 124.5 and well past
    // 25; the leak and a non-zero echo then decide. Once set, the flag lasts until a reset.
    if (!f->adapted && f->adaptation > kM && leak > 0.03f && syy > 0.0f)
      f->adapted = 1;
    if (f->adapted) {
      initial = false;
      // The larger of two estimates of the residual echo's share of the error: one from the leak
      // and the far energy, one from the correlation of error and echo.
      const float rer =
          std::max((3.0f * syy * leak + 2e-4f * sxx) / see, sey * sey / (1.0f + syy * see));
      const float ratio = rer > 0.3f ? 0.09f : 0.3f * rer;
      for (int k = 0; k < k_count; ++k) {
        const float yf = f->y_re[k] * f->y_re[k] + f->y_im[k] * f->y_im[k];
        const float rf = f->e_re[k] * f->e_re[k] + f->e_im[k] * f->e_im[k];
        const float e = rf + 1.0f;
        // Times the far power plus 10, the rate is at most 0.7 * 0.3 + 0.09 = 0.3. With leak * yf
        // at 0.1 e and rer at 0.1 it is 0.07 + 0.03 = 0.1. It takes effect in the next call.
        f->rate[k] = (0.7f * std::min(0.3f * e, leak * yf) + ratio * e) / ((f->far_power[k] + 10.0f) * e);
      }
    }
  } else {
    f->adapted = 0;
  }
  if (initial) {
    // Until the filter counts as adapted, the step depends on the far power alone, at 0.5 against
    // the later ceiling of 0.3.
    for (int k = 0; k < k_count; ++k)
      f->rate[k] = 0.5f / (f->far_power[k] + 10.0f);
    f->adaptation += 0.5f;
  }
  return 0;
}
