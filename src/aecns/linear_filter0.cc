/*
 * Predicts the echo in each near-end block by running the far end through an adaptive filter split
 * into frequency-domain partitions, and subtracts it. Process filters with the old coefficients,
 * adapts them with the error spectrum and per-bin rates the previous call left behind, then
 * filters again for the output. The rest of the call measures that result and prepares the error
 * spectrum and rates for the next one, so blocks must arrive consecutively. When divergence is
 * detected, the whole state goes back to what Create handed out.
 */
#include "src/aecns/linear_filter0.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/linear_filter_common.h"

namespace {

constexpr int kM = kVekFilter0Partitions;
constexpr float kStepGain = 1.1f;
constexpr float kInitialStep = 0.9f;
constexpr float kActive = 0.3f;
// Counts blocks with an active far end, not elapsed blocks: at 64 samples and 16 kHz, 251 of them
// are about one second of far-end sound.
constexpr int kSettledBlocks = 251;
constexpr float kGuard = 1e-10f;

float Clamp(float x, float low, float high) {
  return std::min(std::max(x, low), high);
}

// Echo and error time signals of the current coefficients; returns the
// error energy of the block.
float Pass(VekLinearFilter0* f) {
  const int l = f->block;
  const int k_count = f->bins;
  VekEchoFilter_Convolve(f->x_re, f->x_im, f->w_re, f->w_im, kM, k_count, f->y_re, f->y_im);
  VekFft_InverseSplit(f->fft, f->y_re, f->y_im, f->echo, f->size);
  float energy = 0.0f;
  for (int n = 0; n < l; ++n) {
    // Only the second half of the inverse transform is a valid linear convolution; the first half
    // holds circular wrap-around, so near[n] pairs with echo[l + n].
    f->error[l + n] = f->near[n] - f->echo[l + n];
    energy += f->error[l + n] * f->error[l + n];
  }
  return energy;
}

// Keeps partition m a causal filter of L taps.
void Constrain(VekLinearFilter0* f, int m) {
  VekEchoFilter_Constrain(f->fft, f->w_re + m * f->bins, f->w_im + m * f->bins, f->scratch,
                          f->block, f->size);
}

}  // namespace

VekLinearFilter0* VekLinearFilter0_Create(int block, int rate) {
  if ((block != 64 && block != 128) || (rate != 16000 && rate != 32000))
    return nullptr;
  // Zeroed memory leaves every pointer null, so Free can run on a half-built object when a later
  // allocation fails.
  VekLinearFilter0* f = static_cast<VekLinearFilter0*>(calloc(1, sizeof(VekLinearFilter0)));
  if (!f)
    return nullptr;
  f->block = block;
  f->size = 2 * block;
  f->bins = block + 1;
  // Time constants scale with the block's duration: 64 samples at 16 kHz give 0.004 here, 0.008
  // for beta0 and 0.002 for beta_max. The parameter rate is the sampling rate, while the field
  // f->rate is the per-bin adaptation rate.
  f->smoothing = static_cast<float>(block) / rate;
  f->beta0 = 2.0f * block / rate;
  f->beta_max = 0.5f * block / rate;
  const int n = f->size;
  const int k = f->bins;
  f->fft = VekFft_Create(n, block, 0);
  f->activity = VekNoiseFloor_Create(k);
  f->near = VekEchoFilter_NewArray(block);
  float** time[] = {&f->far, &f->echo, &f->error, &f->scratch};
  for (float** p : time)
    *p = VekEchoFilter_NewArray(n);
  f->x_ring_re = VekEchoFilter_NewArray(2 * (kM + 1) * k);
  f->x_ring_im = VekEchoFilter_NewArray(2 * (kM + 1) * k);
  f->w_re = VekEchoFilter_NewArray(kM * k);
  f->w_im = VekEchoFilter_NewArray(kM * k);
  float** spectra[] = {&f->e_re,        &f->e_im,      &f->y_re,       &f->y_im,
                       &f->far_power,   &f->error_power, &f->rate,     &f->error_mean,
                       &f->echo_mean,   &f->x_now};
  for (float** p : spectra)
    *p = VekEchoFilter_NewArray(k);
  f->step = VekEchoFilter_NewArray(kM);
  f->norm = VekEchoFilter_NewArray(kM);
  bool ok = f->fft && f->activity && f->near && f->x_ring_re && f->x_ring_im && f->w_re && f->w_im &&
            f->step && f->norm;
  for (float** p : time)
    ok = ok && *p;
  for (float** p : spectra)
    ok = ok && *p;
  if (!ok) {
    VekLinearFilter0_Free(f);
    return nullptr;
  }
  VekLinearFilter0_Reset(f);
  return f;
}

void VekLinearFilter0_Free(VekLinearFilter0* f) {
  if (!f)
    return;
  VekFft_Free(f->fft);
  VekNoiseFloor_Free(f->activity);
  float* arrays[] = {f->near,      f->far,        f->echo,       f->error,     f->scratch,
                     f->x_ring_re, f->x_ring_im,  f->w_re,       f->w_im,      f->e_re,
                     f->e_im,      f->y_re,       f->y_im,       f->far_power, f->error_power,
                     f->rate,      f->error_mean, f->echo_mean,  f->x_now,     f->step,
                     f->norm};
  for (float* p : arrays)
    free(p);
  free(f);
}

void VekLinearFilter0_Reset(VekLinearFilter0* f) {
  if (!f)
    return;
  f->blocks = 0;
  f->active = 0;
  f->divergence = 0;
  f->dominant = 0;
  f->near_memory = f->far_memory = f->error_memory = 0.0f;
  // Equal starting values make the leakage ratio pey / pyy start at 1 instead of 0 / 0.
  f->pey = 1.0f;
  f->pyy = 1.0f;
  f->far_total = 0.0f;
  f->echo_total = 0.0f;
  const int n = f->size;
  const int k = f->bins;
  std::fill(f->near, f->near + f->block, 0.0f);
  for (float* p : {f->far, f->echo, f->error, f->scratch})
    std::fill(p, p + n, 0.0f);
  std::fill(f->x_ring_re, f->x_ring_re + 2 * (kM + 1) * k, 0.0f);
  std::fill(f->x_ring_im, f->x_ring_im + 2 * (kM + 1) * k, 0.0f);
  f->x_head = 0;
  f->x_re = f->x_ring_re;
  f->x_im = f->x_ring_im;
  std::fill(f->w_re, f->w_re + kM * k, 0.0f);
  std::fill(f->w_im, f->w_im + kM * k, 0.0f);
  for (float* p : {f->e_re, f->e_im, f->y_re, f->y_im, f->far_power, f->error_power,
                   f->error_mean, f->echo_mean, f->x_now})
    std::fill(p, p + k, 0.0f);
  std::fill(f->rate, f->rate + k, 1.0f);
  std::fill(f->step, f->step + kM, kInitialStep);
  std::fill(f->norm, f->norm + kM, 0.0f);
  VekNoiseFloor_Reset(f->activity);
}

// In samples, at block resolution: a dominant partition of 3 with 64-sample blocks gives 192. A
// null filter also gives 0.
int VekLinearFilter0_GetDelay(const VekLinearFilter0* f) {
  return f ? f->dominant * f->block : 0;
}

int VekLinearFilter0_Process(VekLinearFilter0* f, const float* near_in,
                             const float* far_in, float* error_out,
                             float* echo_out) {
  if (!f || !near_in || !far_in || !error_out || !echo_out)
    return -1;
  const int l = f->block;
  const int n = f->size;
  const int k_count = f->bins;
  const int c = ++f->blocks;

  VekEchoFilter_Emphasise(near_in, l, &f->near_memory, f->near);
  // The transform input is the previous far block followed by the new one, which the overlap in
  // Pass depends on.
  memmove(f->far, f->far + l, l * sizeof(float));
  VekEchoFilter_Emphasise(far_in, l, &f->far_memory, f->far + l);
  // The new block goes in front of the history: the head steps back one
  // partition, and its mirror M + 1 partitions on keeps the view whole.
  f->x_head = f->x_head == 0 ? kM : f->x_head - 1;
  f->x_re = f->x_ring_re + f->x_head * k_count;
  f->x_im = f->x_ring_im + f->x_head * k_count;
  VekFft_ForwardSplit(f->fft, f->far, f->x_re, f->x_im, n);
  memcpy(f->x_re + (kM + 1) * k_count, f->x_re, k_count * sizeof(float));
  memcpy(f->x_im + (kM + 1) * k_count, f->x_im, k_count * sizeof(float));

  // Error energy before adapting, kept for the divergence check; the second Pass overwrites the
  // error and echo signals.
  const float sff = Pass(f);

  // Partitions holding more of the response adapt faster.
  const float largest =
      VekEchoFilter_PartitionNorms(f->w_re, f->w_im, kM, k_count, f->norm, &f->dominant);
  float total = kGuard;
  for (int m = 0; m < kM; ++m)
    total += f->norm[m] + 0.1f * largest;
  // The steps sum to just under 0.99, so the partitions share one budget. The tenth of the largest
  // norm keeps weak partitions learning: one with norm 0 still gets an eleventh of the step of one
  // at the largest.
  for (int m = 0; m < kM; ++m)
    f->step[m] = 0.99f * (f->norm[m] + 0.1f * largest) / total;

  // The previous block's error against the far end it saw: X[m + 1].
  VekEchoFilter_Adapt(f->w_re, f->w_im, f->x_re, f->x_im, f->e_re, f->e_im, f->rate, f->step,
                      kM, k_count);
  Constrain(f, 0);
  // Partition 0 is constrained at each block and the others take turns, one per block, so all are
  // covered in kM - 1 blocks without paying for every transform each time.
  Constrain(f, 1 + c % (kM - 1));

  float see = Pass(f);
  VekEchoFilter_Deemphasise(f->error + l, l, &f->error_memory, error_out);
  // Taking the echo as the remainder makes the two outputs add up to near_in. It reads near_in
  // after error_out was written, so those two buffers must not overlap.
  for (int i = 0; i < l; ++i)
    echo_out[i] = near_in[i] - error_out[i];
  // Zeroing the first half drops the wrap-around samples, so the spectra below describe only this
  // block's valid error and echo.
  std::fill(f->error, f->error + l, 0.0f);
  std::fill(f->echo, f->echo + l, 0.0f);
  VekFft_ForwardSplit(f->fft, f->error, f->e_re, f->e_im, n);
  VekFft_ForwardSplit(f->fft, f->echo, f->y_re, f->y_im, n);

  float sum_x = 0.0f, sum_y = 0.0f;
  for (int k = 0; k < k_count; ++k) {
    f->x_now[k] = f->x_re[k] * f->x_re[k] + f->x_im[k] * f->x_im[k];
    sum_x += f->x_now[k];
  }
  if (VekNoiseFloor_UpdateRelativeLevel(f->activity, f->x_now, k_count) >= kActive)
    ++f->active;

  float sey = 0.0f, syy = 0.0f, sdd = 0.0f, sxx = 0.0f;
  for (int i = 0; i < l; ++i) {
    sey += f->error[l + i] * f->echo[l + i];
    syy += f->echo[l + i] * f->echo[l + i];
    sdd += f->near[i] * f->near[i];
    sxx += f->far[l + i] * f->far[l + i];
  }

  const VekEchoFilterEnergies energies = {sff, syy, sxx, sdd, see};
  if (VekEchoFilter_Diverged(energies, n, l, &f->divergence, error_out, echo_out)) {
    // Reset also clears the error spectrum, so the next call adapts from zeros. The return value
    // is 0 here too, so a caller cannot tell a restart from it.
    VekLinearFilter0_Reset(f);
    return 0;
  }

  const float ss = 0.35f / kM;
  for (int k = 0; k < k_count; ++k) {
    const float yf = f->y_re[k] * f->y_re[k] + f->y_im[k] * f->y_im[k];
    const float rf = f->e_re[k] * f->e_re[k] + f->e_im[k] * f->e_im[k];
    // The added 1 keeps the power at 1 or more after the first update, so the rate's divisor below
    // is never zero, even in silence.
    f->far_power[k] = (1.0f - ss) * f->far_power[k] + 1.0f + ss * f->x_now[k];
    f->error_power[k] = (1.0f - ss) * f->error_power[k] + 1.0f + ss * rf;
    sum_y += yf;
  }
  f->far_total = (1.0f - ss) * f->far_total + ss * sum_x + 1.0f;
  f->echo_total = (1.0f - ss) * f->echo_total + ss * sum_y + 1.0f;
  // Once settled, the weight follows how little echo the filter produces: equal far and echo
  // totals give 0.05, and an echo total under half the far total reaches the 0.1 cap.
  const float regularisation =
      f->active < kSettledBlocks ? 1e-5f : Clamp(0.05f * f->far_total / f->echo_total, 0.001f, 0.1f);

  // Floors the error energy after the divergence check has used the true value, so near silence
  // cannot inflate the ratios below.
  see = std::max(see, 100.0f * n);
  const VekEchoFilterLeakage leakage = {f->error_mean, f->echo_mean, &f->pey, &f->pyy};
  VekEchoFilter_UpdateLeakage(leakage, f->e_re, f->e_im, f->y_re, f->y_im, k_count,
                              f->smoothing, f->beta0, f->beta_max, syy, see);

  const float leak = f->pey / f->pyy;
  // The larger of two estimates of residual echo in the error: one from leakage and far-end
  // energy, the other the squared correlation of error and echo, which stays below 1.
  const float rer = std::max((3.0f * syy * leak + 2e-4f * sxx) / see, sey * sey / (1.0f + syy * see));
  // Both branches meet at 0.09 when rer is 0.3; an rer of 0.1 gives 0.03.
  const float ratio = rer > 0.3f ? 0.09f : 0.3f * rer;
  for (int k = 0; k < k_count; ++k) {
    const float yf = f->y_re[k] * f->y_re[k] + f->y_im[k] * f->y_im[k];
    const float rf = f->e_re[k] * f->e_re[k] + f->e_im[k] * f->e_im[k];
    const float e = rf + 1.0f;
    // Used by the next call's Adapt. The leakage part is capped at 0.3 * e and ratio at 0.09, so
    // the rate is at most 1.1 * (0.21 + 0.09) = 0.33 over the regularised far power, however large
    // the echo estimate is.
    f->rate[k] = kStepGain * (0.7f * std::min(0.3f * e, leak * yf) + ratio * e) /
                 ((f->far_power[k] + regularisation * f->error_power[k]) * e);
  }
  return 0;
}
