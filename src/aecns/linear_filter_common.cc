/*
 * Holds the arithmetic of partitioned-block frequency-domain echo filters: time signals are
 * emphasised, far-end spectra are multiplied by the coefficients and summed into an echo, and an
 * error spectrum drives the coefficient update. Spectra are split into real and imaginary arrays
 * with partition m at m * bins, which the loops rely on. No state lives here: filter memories, the
 * divergence count and the leakage sums belong to the caller and are carried through pointers from
 * block to block.
 */
#include "src/aecns/linear_filter_common.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr float kEmphasis = 0.9f;
// Starts each partition's sum, so that an all-zero partition has the norm 1e-5 rather than 0.
constexpr float kGuard = 1e-10f;
constexpr int kDivergenceLimit = 50;
// Must be at least kDivergenceLimit, so that a single bad block forces the reset whatever the
// count was.
constexpr int kBadBlock = 50;
// Bins summed side by side in the convolution.
constexpr int kTile = 16;

}  // namespace

float* VekEchoFilter_NewArray(int n) {
  // aligned_alloc wants a size that is a multiple of the alignment: 81 floats are 324 bytes,
  // rounded up to 352.
  const size_t bytes = (static_cast<size_t>(n) * sizeof(float) + 31) / 32 * 32;
  float* p = static_cast<float*>(aligned_alloc(32, bytes));
  if (p)
    memset(p, 0, bytes);
  return p;
}

// A NaN compares false with 0, hence its own test; positive infinity passes.
bool VekEchoFilter_Bad(float e) {
  return isnan(e) || e < 0.0f;
}

void VekEchoFilter_Emphasise(const float* in, int n, float* memory, float* out) {
  for (int i = 0; i < n; ++i) {
    // The input is read again after the output is written, so in and out must be different arrays.
    out[i] = in[i] - kEmphasis * *memory;
    *memory = in[i];
  }
}

void VekEchoFilter_Deemphasise(const float* in, int n, float* memory, float* out) {
  for (int i = 0; i < n; ++i) {
    // Undoes the emphasis: from zero memory, 10, 10 is emphasised to 10, 1 and comes back as 10, 1
    // + 9 = 10.
    out[i] = in[i] + kEmphasis * *memory;
    *memory = out[i];
  }
}

void VekEchoFilter_Convolve(const float* __restrict x_re, const float* __restrict x_im,
                            const float* __restrict w_re, const float* __restrict w_im,
                            int partitions, int bins, float* __restrict y_re,
                            float* __restrict y_im) {
  // Each bin sums its partitions in order; a tile of bins keeps its sums in
  // registers across the partitions, and the bins of a tile run in parallel.
  for (int k0 = 0; k0 < bins; k0 += kTile) {
    // 81 bins make five full tiles and one of a single bin.
    const int width = std::min(kTile, bins - k0);
    float re[kTile] = {0.0f};
    float im[kTile] = {0.0f};
    if (width == kTile) {
      for (int m = 0; m < partitions; ++m) {
        const int o = m * bins + k0;
        for (int j = 0; j < kTile; ++j) {
          re[j] += x_re[o + j] * w_re[o + j] - x_im[o + j] * w_im[o + j];
          im[j] += x_re[o + j] * w_im[o + j] + x_im[o + j] * w_re[o + j];
        }
      }
    } else {
      for (int m = 0; m < partitions; ++m) {
        const int o = m * bins + k0;
        for (int j = 0; j < width; ++j) {
          re[j] += x_re[o + j] * w_re[o + j] - x_im[o + j] * w_im[o + j];
          im[j] += x_re[o + j] * w_im[o + j] + x_im[o + j] * w_re[o + j];
        }
      }
    }
    memcpy(y_re + k0, re, sizeof(float) * width);
    memcpy(y_im + k0, im, sizeof(float) * width);
  }
}

void VekEchoFilter_Constrain(VekFft* fft, float* re, float* im, float* scratch, int block,
                             int size) {
  // Back in the time domain the taps from block on are cleared; left in, they would wrap round in
  // the circular convolution.
  VekFft_InverseSplit(fft, re, im, scratch, size);
  std::fill(scratch + block, scratch + size, 0.0f);
  VekFft_ForwardSplit(fft, scratch, re, im, size);
}

void VekEchoFilter_Adapt(float* __restrict w_re, float* __restrict w_im,
                         const float* __restrict x_re, const float* __restrict x_im,
                         const float* __restrict e_re, const float* __restrict e_im,
                         const float* __restrict rate, const float* __restrict step,
                         int partitions, int bins) {
  // Partition m reads spectrum m + 1, so the far-end arrays must hold partitions + 1 spectra.
  for (int m = partitions - 1; m >= 0; --m) {
    const int o = m * bins;
    const int xo = (m + 1) * bins;
    const float s = step[m];
    for (int k = 0; k < bins; ++k) {
      const float g = rate[k] * s;
      const float xr = x_re[xo + k];
      const float xi = x_im[xo + k];
      w_re[o + k] += g * (xr * e_re[k] + xi * e_im[k]);
      w_im[o + k] += g * (xr * e_im[k] - xi * e_re[k]);
    }
  }
}

float VekEchoFilter_PartitionNorms(const float* w_re, const float* w_im, int partitions,
                                   int bins, float* norm, int32_t* dominant) {
  // Each partition sums its bins in order; four partitions at a time give
  // the processor four independent sums to overlap.
  int m = 0;
  for (; m + 4 <= partitions; m += 4) {
    const float* r0 = w_re + m * bins;
    const float* i0 = w_im + m * bins;
    float s0 = kGuard, s1 = kGuard, s2 = kGuard, s3 = kGuard;
    for (int k = 0; k < bins; ++k) {
      s0 += r0[k] * r0[k] + i0[k] * i0[k];
      s1 += r0[bins + k] * r0[bins + k] + i0[bins + k] * i0[bins + k];
      s2 += r0[2 * bins + k] * r0[2 * bins + k] + i0[2 * bins + k] * i0[2 * bins + k];
      s3 += r0[3 * bins + k] * r0[3 * bins + k] + i0[3 * bins + k] * i0[3 * bins + k];
    }
    norm[m] = sqrtf(s0);
    norm[m + 1] = sqrtf(s1);
    norm[m + 2] = sqrtf(s2);
    norm[m + 3] = sqrtf(s3);
  }
  for (; m < partitions; ++m) {
    float sum = kGuard;
    const int o = m * bins;
    for (int k = 0; k < bins; ++k)
      sum += w_re[o + k] * w_re[o + k] + w_im[o + k] * w_im[o + k];
    norm[m] = sqrtf(sum);
  }
  float largest = kGuard;
  // The comparison is strict, so a tie keeps the lowest index; with all coefficients zero each
  // norm is 1e-5 and partition 0 wins.
  for (m = 0; m < partitions; ++m) {
    if (norm[m] > largest) {
      largest = norm[m];
      *dominant = m;
    }
  }
  return largest;
}

bool VekEchoFilter_Diverged(const VekEchoFilterEnergies& e, int size, int block,
                            int32_t* divergence, float* error_out, float* echo_out) {
  // 1.6e13 for 160 samples; energies this large count as bad only when the error also exceeds
  // about six times the near end.
  const float limit = static_cast<float>(size) * 1e11f;
  const bool bad = VekEchoFilter_Bad(e.error) || VekEchoFilter_Bad(e.echo) ||
                   VekEchoFilter_Bad(e.far) || VekEchoFilter_Bad(e.near) || isnan(e.other) ||
                   ((e.error >= limit || e.echo >= limit || e.far >= limit) &&
                    e.error > 6.0f * e.near + 6.0f);
  if (bad) {
    *divergence += kBadBlock;
    // Nothing that is not a number leaves the filter.
    std::fill(error_out, error_out + block, 0.0f);
    std::fill(echo_out, echo_out + block, 0.0f);
  } else if (e.error <= 100.0f * e.near + 100.0f) {
    *divergence = 0;
  } else {
    // Only an unbroken run adds up, as one block within about 100 times the near end clears the
    // count.
    ++*divergence;
  }
  return *divergence >= kDivergenceLimit;
}

void VekEchoFilter_UpdateLeakage(const VekEchoFilterLeakage& leak, const float* e_re,
                                 const float* e_im, const float* y_re, const float* y_im,
                                 int bins, float smoothing, float beta0, float beta_max,
                                 float echo_energy, float error_energy) {
  float pey = 1.0f, pyy = 1.0f;
  const float s = smoothing;
  for (int k = 0; k < bins; ++k) {
    const float yf = y_re[k] * y_re[k] + y_im[k] * y_im[k];
    const float rf = e_re[k] * e_re[k] + e_im[k] * e_im[k];
    // The deviations are taken from the means as they stood before this block enters them.
    const float dy = yf - leak.echo_mean[k];
    pey += (rf - leak.error_mean[k]) * dy;
    pyy += dy * dy;
    leak.error_mean[k] = (1.0f - s) * leak.error_mean[k] + s * rf;
    leak.echo_mean[k] = (1.0f - s) * leak.echo_mean[k] + s * yf;
  }
  pyy = sqrtf(pyy);
  const float see = error_energy;
  // The weight is beta0 times the echo over the error energy, capped at beta_max; error_energy
  // divides here and must be above zero. The clamps that follow keep pey / pyy between 0.005 and
  // 1.
  const float alpha = std::min(beta0 * echo_energy, beta_max * see) / see;
  *leak.pey = (1.0f - alpha) * *leak.pey + alpha * pey / pyy;
  *leak.pyy = std::max((1.0f - alpha) * *leak.pyy + alpha * pyy, 1.0f);
  *leak.pey = std::min(std::max(*leak.pey, 0.005f * *leak.pyy), *leak.pyy);
}
