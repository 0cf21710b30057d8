/*
 * Implements the element-wise activations as small functions passed to one shared walker, which
 * checks the layout and visits the values. Where a type has parameters, load_param stores them,
 * with the same defaults as the member initialisers, and forward_inplace copies them into locals
 * for its function. The hard sigmoid and hard swish also derive their bounds while loading, so
 * changing alpha or beta afterwards leaves lower and upper stale.
 */
#include "qvex/layer/activations.h"

#include <math.h>

#include "qvex/layer/int8.h"

namespace qvex {
namespace {

// Applies |fn| to every value of every channel in place. Anything but
// single precision with elempack 1 (an int8 result handed on by a model, say)
// is refused rather than read past its end.
template <typename Fn>
int ForEachValue(Tensor& t, Fn fn) {
  // A tensor without dimensions skips the layout check: it has no values to visit, so it counts as
  // success.
  if (t.dims != 0 && !is_float32_unpacked(t))
    return -1;
  // Widening before the multiplication keeps the product out of int range limits. The count stops
  // at the channel's own values and leaves the padding behind them alone.
  const size_t n = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    for (size_t i = 0; i < n; i++)
      p[i] = fn(p[i]);
  }
  return 0;
}

// lower and upper of the hard sigmoid: the linear piece's zero and one.
void DeriveBounds(float alpha, float beta, float* lower, float* upper) {
  *lower = -beta / alpha;
  // With alpha 0.5 and beta 0.25, lower is -0.5 and upper is 2 - 0.5 = 1.5.
  const float inv = 1.f / alpha;
  *upper = inv + *lower;
}

}  // namespace

ActivationLayer::ActivationLayer() {
  one_blob_only = true;
  support_inplace = true;
}

int TanH::forward_inplace(Tensor& t, const Option&) const {
  return ForEachValue(t, [](float x) { return tanhf(x); });
}

int Threshold::load_param(const ParamDict& pd) {
  threshold = pd.get_float(0, 0.f);
  return 0;
}

int Threshold::forward_inplace(Tensor& t, const Option&) const {
  const float th = threshold;
  return ForEachValue(t, [th](float x) { return x > th ? 1.f : 0.f; });
}

int Clip::load_param(const ParamDict& pd) {
  // The defaults are the largest finite floats, so an unconfigured clip changes only infinities.
  min_value = pd.get_float(0, -3.40282347e38f);
  max_value = pd.get_float(1, 3.40282347e38f);
  return 0;
}

int Clip::forward_inplace(Tensor& t, const Option&) const {
  const float lo = min_value, hi = max_value;
  // The order matters when min exceeds max: with min 1 and max -1, -5 is raised to 1 and then
  // lowered to -1.
  return ForEachValue(t, [lo, hi](float x) {
    if (x < lo)
      x = lo;
    if (x > hi)
      x = hi;
    return x;
  });
}

int HardSigmoid::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 0.2f);
  beta = pd.get_float(1, 0.5f);
  DeriveBounds(alpha, beta, &lower, &upper);
  return 0;
}

int HardSigmoid::forward_inplace(Tensor& t, const Option&) const {
  const float a = alpha, b = beta, lo = lower, hi = upper;
  // The tests are strict, so a value equal to a bound goes through the linear piece.
  return ForEachValue(t, [=](float x) {
    if (x < lo)
      return 0.f;
    if (x > hi)
      return 1.f;
    return x * a + b;
  });
}

int SELU::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 1.67326319f);
  lambda = pd.get_float(1, 1.05070102f);
  return 0;
}

int SELU::forward_inplace(Tensor& t, const Option&) const {
  // The tests compare result bits, so regrouping these factors can make them fail.
  const float k = alpha * lambda, l = lambda;
  return ForEachValue(t, [k, l](float x) {
    return x < 0.f ? k * (expf(x) - 1.f) : x * l;
  });
}

int HardSwish::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 0.2f);
  beta = pd.get_float(1, 0.5f);
  DeriveBounds(alpha, beta, &lower, &upper);
  return 0;
}

int HardSwish::forward_inplace(Tensor& t, const Option&) const {
  const float a = alpha, b = beta, lo = lower, hi = upper;
  return ForEachValue(t, [=](float x) {
    if (x < lo)
      return 0.f;
    if (x > hi)
      return x;
    return x * (x * a + b);
  });
}

int Mish::forward_inplace(Tensor& t, const Option&) const {
  return ForEachValue(t, [](float x) {
    float s;
    // s is log(1 + e^x). Above 20 the 1 is lost in single precision and s equals x, which also
    // keeps expf from overflowing. Below -20, e + 1 rounds to 1 and the logarithm would give 0, so
    // e itself stands in.
    if (x > 20.f) {
      s = x;
    } else {
      const float e = expf(x);
      s = x < -20.f ? e : logf(e + 1.f);
    }
    return x * tanhf(s);
  });
}

int Swish::forward_inplace(Tensor& t, const Option&) const {
  // For x = -100 expf overflows to infinity and the quotient becomes -0.
  return ForEachValue(t, [](float x) { return x / (expf(-x) + 1.f); });
}

int Softplus::forward_inplace(Tensor& t, const Option&) const {
  // Has no cut-off as Mish does: at x = 100 the result is infinity, and the tests expect that.
  return ForEachValue(t, [](float x) { return logf(expf(x) + 1.f); });
}

int GELU::load_param(const ParamDict& pd) {
  tanh_approximation = pd.get_int(0, 0);
  return 0;
}

int GELU::forward_inplace(Tensor& t, const Option&) const {
  if (tanh_approximation) {
    return ForEachValue(t, [](float x) {
      const float h = 0.5f * x;
      const float u = (x + x * (x * (x * 0.0447149985f))) * 0.797884524f;
      return h * (tanhf(u) + 1.f);
    });
  }
  // Negating the argument gives erfc a large positive input for very negative x, so the small
  // result is not lost in a subtraction from 1.
  return ForEachValue(t, [](float x) { return (0.5f * x) * erfcf(x * -0.707106769f); });
}

int Erf::forward_inplace(Tensor& t, const Option&) const {
  return ForEachValue(t, [](float x) { return erff(x); });
}

int CELU::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 1.f);
  return 0;
}

int CELU::forward_inplace(Tensor& t, const Option&) const {
  const float a = alpha;
  // With alpha 2, x = -2 gives 2 * (e^-1 - 1), about -1.264.
  return ForEachValue(t, [a](float x) { return x < 0.f ? a * (expf(x / a) - 1.f) : x; });
}

int Shrink::load_param(const ParamDict& pd) {
  bias = pd.get_float(0, 0.f);
  lambda = pd.get_float(1, 0.5f);
  return 0;
}

int Shrink::forward_inplace(Tensor& t, const Option&) const {
  const float b = bias, l = lambda;
  // With bias 0.1 and lambda 0.5, 0.7 becomes 0.6, -0.7 becomes -0.6 and 0.3 stays.
  return ForEachValue(t, [b, l](float x) {
    if (x < -l)
      return x + b;
    if (x > l)
      return x - b;
    return x;
  });
}

}  // namespace qvex
