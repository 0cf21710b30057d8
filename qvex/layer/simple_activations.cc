/*
 * Runs activations that treat every value alone: load_param, where a layer has parameters, stores
 * them in fields, and forward_inplace copies them to locals for a lambda that Map applies across
 * the tensor's runs. PointwiseLayer sets the flags that mark these layers as single-blob and
 * in-place.
 */
#include "qvex/layer/simple_activations.h"

#include <math.h>

#include "qvex/layer/pointwise.h"

namespace qvex {
namespace {

template <typename F>
int Map(Tensor& t, F f) {
  for_each_channel_run(t, [&](float* p, size_t n, int) {
    for (size_t i = 0; i < n; i++)
      p[i] = f(p[i]);
  });
  return 0;
}

}  // namespace

PointwiseLayer::PointwiseLayer() {
  one_blob_only = true;
  support_inplace = true;
}

int AbsVal::forward_inplace(Tensor& t, const Option&) const {
  // Negative zero is not below 0 and keeps its sign.
  return Map(t, [](float x) { return x < 0 ? -x : x; });
}

int BNLL::forward_inplace(Tensor& t, const Option&) const {
  // Both branches equal log(1 + e^x), but the exponent stays at or below 0: for x 100, expf(x)
  // would overflow, while this gives 100 + log(1 + e^-100), about 100.
  return Map(t, [](float x) {
    return x > 0 ? x + logf(1.f + expf(-x)) : logf(1.f + expf(x));
  });
}

int Dropout::load_param(const ParamDict& pd) {
  scale = pd.get_float(0, 1.f);
  return 0;
}

int Dropout::forward_inplace(Tensor& t, const Option&) const {
  if (scale == 1.f)
    return 0;
  const float s = scale;
  return Map(t, [s](float x) { return x * s; });
}

int ELU::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 0.1f);
  return 0;
}

int ELU::forward_inplace(Tensor& t, const Option&) const {
  const float a = alpha;
  return Map(t, [a](float x) { return x < 0 ? a * (expf(x) - 1.f) : x; });
}

int Exp::load_param(const ParamDict& pd) {
  base = pd.get_float(0, -1.f);
  scale = pd.get_float(1, 1.f);
  shift = pd.get_float(2, 0.f);
  return 0;
}

int Exp::forward_inplace(Tensor& t, const Option&) const {
  const float b = base, s = scale, o = shift;
  if (b == -1.f)
    return Map(t, [=](float x) { return expf(o + x * s); });
  return Map(t, [=](float x) { return powf(b, o + x * s); });
}

int Log::load_param(const ParamDict& pd) {
  base = pd.get_float(0, -1.f);
  scale = pd.get_float(1, 1.f);
  shift = pd.get_float(2, 0.f);
  return 0;
}

int Log::forward_inplace(Tensor& t, const Option&) const {
  const float s = scale, o = shift;
  if (base == -1.f)
    return Map(t, [=](float x) { return logf(o + x * s); });
  // Change of base, worked out once: for base 2 the factor is about 1.4427, so a scaled and
  // shifted value of 8 gives 2.0794 * 1.4427, about 3.
  const float factor = 1.f / logf(base);
  return Map(t, [=](float x) { return logf(o + x * s) * factor; });
}

int Power::load_param(const ParamDict& pd) {
  power = pd.get_float(0, 1.f);
  scale = pd.get_float(1, 1.f);
  shift = pd.get_float(2, 0.f);
  return 0;
}

int Power::forward_inplace(Tensor& t, const Option&) const {
  const float p = power, s = scale, o = shift;
  return Map(t, [=](float x) { return powf(o + x * s, p); });
}

int ReLU::load_param(const ParamDict& pd) {
  slope = pd.get_float(0, 0.f);
  return 0;
}

int ReLU::forward_inplace(Tensor& t, const Option&) const {
  const float s = slope;
  // Zero slope needs its own branch: minus infinity times 0 would be NaN, and other negatives
  // would become -0.
  if (s == 0.f)
    return Map(t, [](float x) { return x < 0 ? 0.f : x; });
  return Map(t, [s](float x) { return x < 0 ? x * s : x; });
}

}  // namespace qvex
