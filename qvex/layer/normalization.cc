/*
 * Rescales float tensors in place in four ways that differ in which values share a statistic. The
 * first three layers take mean and variance through Stats, which must see a whole run before any
 * of it is overwritten. InstanceNorm and GroupNorm then fold normalisation and gamma and beta into
 * one linear step through Coefficients and Apply, while LayerNorm applies them per element.
 * Normalize uses no mean: it divides by a root of summed squares and multiplies by loaded scales.
 * Each layer relies on load_param having set the count that its load_model reads.
 */
#include "qvex/layer/normalization.h"

#include <math.h>

#include "qvex/layer/int8.h"

namespace qvex {
namespace {

// Loads gamma and beta of |count| values each; -100 when one is empty.
int LoadAffine(const ModelBin& mb, int count, Tensor* gamma, Tensor* beta) {
  *gamma = mb.load(count, 1);
  // gamma precedes beta in the model data, and beta isn't read when gamma fails.
  if (gamma->empty())
    return -100;
  *beta = mb.load(count, 1);
  if (beta->empty())
    return -100;
  return 0;
}

// Mean and population variance of the |units| runs of |n| values starting
// every |stride| floats at |p|, summed run by run in memory order.
void Stats(const float* p, size_t n, int units, size_t stride, float* mean, float* var) {
  // The stride lets the runs skip gaps between channels. With n 2, units 2 and stride 4 it reads
  // p[0], p[1], p[4] and p[5]; for 1, 3, 5, 7 the mean is 4 and the variance (9 + 1 + 1 + 9) / 4 =
  // 5. A second pass is needed because the deviations depend on the finished mean.
  float sum = 0.f;
  for (int u = 0; u < units; u++)
    for (size_t i = 0; i < n; i++)
      sum += p[u * stride + i];
  const float count = static_cast<float>(n * units);
  const float m = sum / count;
  float sq = 0.f;
  for (int u = 0; u < units; u++)
    for (size_t i = 0; i < n; i++) {
      const float d = p[u * stride + i] - m;
      sq += d * d;
    }
  *mean = m;
  *var = sq / count;
}

// x -> b + a * x over |n| values.
void Apply(float* p, size_t n, float a, float b) {
  for (size_t i = 0; i < n; i++)
    p[i] = b + a * p[i];
}

// a and b from the statistics and the optional affine entry.
void Coefficients(float mean, float var, float epsilon, bool affine, float gamma,
                  float beta, float* a, float* b) {
  // Expands gamma * (x - mean) / sqrt(var + epsilon) + beta into b + a * x, so one pass does both
  // steps. Leaving epsilon aside, mean 2, var 4, gamma 3 and beta 1 give a 1.5 and b -2, and x 4
  // becomes 4. Epsilon sits inside the root and keeps a constant run from dividing by zero.
  if (affine) {
    *a = gamma / sqrtf(var + epsilon);
    *b = beta - mean * *a;
  } else {
    *a = 1.f / sqrtf(var + epsilon);
    *b = -mean * *a;
  }
}

bool VectorsCover(const Tensor& gamma, const Tensor& beta, int entries) {
  // Longer vectors are accepted and their tail is ignored; shorter ones would be read past their
  // end.
  return gamma.w >= entries && beta.w >= entries;
}

}  // namespace

InstanceNorm::InstanceNorm() : channel_count(0), epsilon(0.001f), affine(1) {
  one_blob_only = true;
  support_inplace = true;
}

int InstanceNorm::load_param(const ParamDict& pd) {
  channel_count = pd.get_int(0, 0);
  epsilon = pd.get_float(1, 0.001f);
  affine = pd.get_int(2, 1);
  return 0;
}

int InstanceNorm::load_model(const ModelBin& mb) {
  return affine ? LoadAffine(mb, channel_count, &gamma, &beta) : 0;
}

int InstanceNorm::forward_inplace(Tensor& t, const Option&) const {
  if (t.dims != 0 && !is_float32_unpacked(t))
    return -1;
  // Compares with the channels of the actual tensor, not with channel_count, since the loop below
  // indexes gamma and beta by channel.
  if (affine && !VectorsCover(gamma, beta, t.c))
    return -1;
  const size_t n = static_cast<size_t>(t.w) * t.h;
  for (int q = 0; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    float mean, var, a, b;
    Stats(p, n, 1, n, &mean, &var);
    // Without affine the vectors were never loaded, so they aren't touched and zeros are passed
    // instead.
    Coefficients(mean, var, epsilon, affine != 0,
                 affine ? gamma.ptr<const float>()[q] : 0.f,
                 affine ? beta.ptr<const float>()[q] : 0.f, &a, &b);
    Apply(p, n, a, b);
  }
  return 0;
}

GroupNorm::GroupNorm() : group_count(1), channel_count(0), epsilon(0.001f), affine(1) {
  one_blob_only = true;
  support_inplace = true;
}

int GroupNorm::load_param(const ParamDict& pd) {
  group_count = pd.get_int(0, 1);
  channel_count = pd.get_int(1, 0);
  epsilon = pd.get_float(2, 0.001f);
  affine = pd.get_int(3, 1);
  return 0;
}

int GroupNorm::load_model(const ModelBin& mb) {
  return affine ? LoadAffine(mb, channel_count, &gamma, &beta) : 0;
}

int GroupNorm::forward_inplace(Tensor& t, const Option&) const {
  if (t.dims != 0 && !is_float32_unpacked(t))
    return -1;
  // Has to come before the division below. A group count of zero or less leaves the tensor
  // unchanged.
  if (group_count <= 0)
    return 0;
  // Integer division: 10 channels in 4 groups give k 2 and used 8, so units 8 and 9 keep their
  // values.
  const int k = channel_count / group_count;
  const int used = group_count * k;
  // Unit: a value (1-D), a row (2-D) or a channel (3-D, 4-D).
  int units;
  size_t unit_size, unit_stride;
  if (t.dims == 1) {
    units = t.w;
    unit_size = 1;
    unit_stride = 1;
  } else if (t.dims == 2) {
    units = t.h;
    unit_size = static_cast<size_t>(t.w);
    unit_stride = unit_size;
  } else if (t.dims == 3 || t.dims == 4) {
    units = t.c;
    unit_size = static_cast<size_t>(t.w) * t.h * t.d;
    // Channels lie cstep values apart, which needn't equal unit_size, so group starts are computed
    // from the stride and Stats skips what lies between.
    unit_stride = t.cstep;
  } else {
    return 0;
  }
  if (used > units || (affine && !VectorsCover(gamma, beta, used)))
    return -1;
  // Fewer channels than groups makes k 0, and there is nothing to normalise.
  if (k <= 0)
    return 0;
  float* base = t.ptr<float>();
  for (int g = 0; g < group_count; g++) {
    // With k 2, group 1 starts at unit 2.
    float* p = base + static_cast<size_t>(g) * k * unit_stride;
    float mean, var;
    Stats(p, unit_size, k, unit_stride, &mean, &var);
    // The units of a group share mean and variance, but each has its own gamma and beta: unit 1 of
    // group 1 with k 2 uses entry 3.
    for (int j = 0; j < k; j++) {
      const int m = g * k + j;
      float a, b;
      Coefficients(mean, var, epsilon, affine != 0,
                   affine ? gamma.ptr<const float>()[m] : 0.f,
                   affine ? beta.ptr<const float>()[m] : 0.f, &a, &b);
      Apply(p + j * unit_stride, unit_size, a, b);
    }
  }
  return 0;
}

LayerNorm::LayerNorm() : affine_count(0), epsilon(0.001f), affine(1) {
  one_blob_only = true;
  support_inplace = true;
}

int LayerNorm::load_param(const ParamDict& pd) {
  affine_count = pd.get_int(0, 0);
  epsilon = pd.get_float(1, 0.001f);
  affine = pd.get_int(2, 1);
  return 0;
}

int LayerNorm::load_model(const ModelBin& mb) {
  return affine ? LoadAffine(mb, affine_count, &gamma, &beta) : 0;
}

int LayerNorm::forward_inplace(Tensor& t, const Option&) const {
  if (t.dims != 0 && !is_float32_unpacked(t))
    return -1;
  // The vectors: |count| runs of |n| values, run r starting at start(r).
  size_t n;
  // For 3-D input affine_count decides what a vector is. A tensor of w 8, h 4, c 2 with
  // affine_count 8 is normalised row by row, 8 runs of 8 values; with 32 it's 2 runs of 32, a
  // whole channel each. It matters even when affine is 0. Other ranks pass through unchanged.
  if (t.dims == 1 || t.dims == 2 || (t.dims == 3 && t.w == affine_count))
    n = static_cast<size_t>(t.w);
  else if (t.dims == 3)
    n = static_cast<size_t>(t.w) * t.h;
  else
    return 0;
  if (affine && !VectorsCover(gamma, beta, static_cast<int>(n)))
    return -1;
  // Both pointers are dereferenced only when affine is set.
  const float* g = gamma.ptr<const float>();
  const float* bt = beta.ptr<const float>();
  auto normalise = [&](float* p) {
    float mean, var;
    Stats(p, n, 1, n, &mean, &var);
    const float a = 1.f / sqrtf(var + epsilon);
    const float b = -mean * a;
    for (size_t i = 0; i < n; i++) {
      const float y = b + a * p[i];
      // gamma and beta vary with the position in the run, so they can't be folded into a and b as
      // Coefficients does.
      p[i] = affine ? y * g[i] + bt[i] : y;
    }
  };
  if (t.dims == 1) {
    normalise(t.ptr<float>());
  } else if (t.dims == 2) {
    for (int r = 0; r < t.h; r++)
      normalise(t.ptr<float>() + static_cast<size_t>(r) * t.w);
  } else {
    // One run per row when n is the width, otherwise a single run covering the channel.
    const int runs = n == static_cast<size_t>(t.w) ? t.h : 1;
    for (int q = 0; q < t.c; q++)
      for (int r = 0; r < runs; r++)
        normalise(t.channel_ptr<float>(q) + static_cast<size_t>(r) * n);
  }
  return 0;
}

Normalize::Normalize()
    : spatial_norm(0), channel_norm(1), shared_scale(0), epsilon(0.0001f),
      scale_count(0), epsilon_mode(0) {
  one_blob_only = true;
  support_inplace = true;
}

int Normalize::load_param(const ParamDict& pd) {
  spatial_norm = pd.get_int(0, 0);
  shared_scale = pd.get_int(1, 0);
  epsilon = pd.get_float(2, 0.0001f);
  scale_count = pd.get_int(3, 0);
  channel_norm = pd.get_int(4, 1);
  epsilon_mode = pd.get_int(9, 0);
  return 0;
}

int Normalize::load_model(const ModelBin& mb) {
  // Scales are loaded whatever the norm modes are, and the layer fails to load without them.
  scales = mb.load(scale_count, 1);
  return scales.empty() ? -100 : 0;
}

int Normalize::forward_inplace(Tensor& t, const Option& opt) const {
  if (t.dims != 0 && !is_float32_unpacked(t))
    return -1;
  if (!spatial_norm && !channel_norm)
    return 0;
  const int c = t.c;
  // A shared scale needs one entry, otherwise each channel needs its own.
  if (scales.w < (shared_scale ? 1 : c))
    return -1;
  const size_t n = static_cast<size_t>(t.w) * t.h;
  const float* sc = scales.ptr<const float>();
  // The modes differ in where epsilon enters. For s 0.0003 and epsilon 0.0001, mode 0 gives 1 /
  // sqrt(0.0004) = 50, while mode 1 and the others give about 57.7. For s 0, mode 1 gives 10000
  // and the rest give 100.
  auto inv_norm = [this](float s) {
    float norm;
    if (epsilon_mode == 0) {
      norm = sqrtf(s + epsilon);
    } else if (epsilon_mode == 1) {
      norm = sqrtf(s);
      if (norm < epsilon)
        norm = epsilon;
    } else {
      norm = sqrtf(s < epsilon ? epsilon : s);
    }
    return 1.f / norm;
  };
  auto sum_squares = [](const float* p, size_t count) {
    float s = 0.f;
    for (size_t i = 0; i < count; i++)
      s += p[i] * p[i];
    return s;
  };
  if (spatial_norm && channel_norm) {
    Tensor square;
    square.create_1d(c, t.elemsize, opt.workspace_allocator);
    // With no channels an empty scratch tensor is expected, not a failed allocation.
    if (c > 0 && square.empty())
      return -100;
    float* sq = square.ptr<float>();
    for (int q = 0; q < c; q++)
      sq[q] = sum_squares(t.channel_ptr<const float>(q), n);
    // One norm for the whole tensor: single-value channels 3 and 4 give s 25 and, epsilon aside,
    // become 0.6 and 0.8 times their scales.
    float s = 0.f;
    for (int q = 0; q < c; q++)
      s += sq[q];
    const float inv = inv_norm(s);
    for (int q = 0; q < c; q++) {
      const float f = inv * sc[shared_scale ? 0 : q];
      float* p = t.channel_ptr<float>(q);
      for (size_t i = 0; i < n; i++)
        p[i] = f * p[i];
    }
    return 0;
  }
  if (spatial_norm) {
    for (int q = 0; q < c; q++) {
      float* p = t.channel_ptr<float>(q);
      // Each channel has its own norm, taken in full before the loop below overwrites the values.
      const float f = inv_norm(sum_squares(p, n)) * sc[shared_scale ? 0 : q];
      for (size_t i = 0; i < n; i++)
        p[i] = f * p[i];
    }
    return 0;
  }
  // Channel norm alone: each position gets a norm taken across the channels. The factors are
  // finished before any channel is written, as a position's norm needs the original value from
  // every channel.
  Tensor factor;
  factor.create_1d(static_cast<int>(n), t.elemsize, opt.workspace_allocator);
  if (n > 0 && factor.empty())
    return -100;
  float* f = factor.ptr<float>();
  for (size_t i = 0; i < n; i++) {
    float s = 0.f;
    for (int q = 0; q < c; q++) {
      const float x = t.channel_ptr<const float>(q)[i];
      s += x * x;
    }
    const float inv = inv_norm(s);
    // A shared scale is multiplied in once per position here; separate scales have to wait for the
    // loop over channels below.
    f[i] = shared_scale ? sc[0] * inv : inv;
  }
  for (int q = 0; q < c; q++) {
    float* p = t.channel_ptr<float>(q);
    if (shared_scale) {
      for (size_t i = 0; i < n; i++)
        p[i] = p[i] * f[i];
    } else {
      for (size_t i = 0; i < n; i++)
        p[i] = sc[q] * (p[i] * f[i]);
    }
  }
  return 0;
}

}  // namespace qvex
