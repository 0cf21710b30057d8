/*
 * Applies one activation to a float array, choosing the loop by id. Sigmoid and tanh send a
 * multiple of four values through the approximations and up to three leftovers through the C
 * library. Each value is read before its own index is written, so input and output may be the same
 * array.
 */
#include "kivora/layer/activation/activation.h"

#include <math.h>

#include "kivora/kivora_log.h"
#include "kivora/kivora_types.h"

namespace kivora {

namespace {

// e^-x by range reduction to a power of two and a 5th-order polynomial, then
// the logistic function. Clamping keeps 2^k finite or zero, never NaN.
float SigmoidApprox(float x) {
  // NaN must leave here, because converting a NaN exponent to int below is undefined.
  if (isnan(x))
    return x;
  float u = -x;
  if (u > 88.37626f)
    u = 88.37626f;
  if (u < -88.37626f)
    u = -88.37626f;
  // For x = -1, u is 1, k is 1 and f about 0.307; e becomes 2 * e^0.307, about 2.718, and the
  // result about 0.269.
  const float k = floorf(u * 1.442695f + 0.5f);
  const float f = u - 0.6931472f * k;
  const float p =
      ((((0.00019875691f * f + 0.0013981999f) * f + 0.008333452f) * f +
        0.041665796f) *
           f +
       0.16666666f) *
          f +
      0.5f;
  const float e = ldexpf(f + 1.0f + p * f * f, static_cast<int>(k));
  return 1.0f / (1.0f + e);
}

// Rational tanh, exact to float rounding on |x| <= 9 and saturated beyond.
float TanhApprox(float x) {
  if (fabsf(x) < 1e-4f)
    return x;
  const float c = fminf(fabsf(x), 9.0f);
  const float s = c * c;
  const float p =
      ((((((-2.7607684e-16f * s + 2.000188e-13f) * s - 8.604672e-11f) * s +
          5.1222973e-8f) *
             s +
         1.4857224e-5f) *
            s +
        6.3726195e-4f) *
           s +
       4.8935246e-3f);
  const float q =
      ((1.1982584e-6f * s + 1.1853471e-4f) * s + 2.2684347e-3f) * s +
      4.893525e-3f;
  const float result = c * p / q;
  return x < 0.0f ? -result : result;
}

}  // namespace

bool DoActivationFunction(float* out, const float* in, int count, int32_t id) {
  if (count < 0)
    count = 0;
  switch (id) {
    case kActivationSigmoid: {
      // With count 7, indices 0 to 3 are approximated and 4 to 6 use expf.
      const int grouped = count - count % 4;
      for (int i = 0; i < grouped; ++i)
        out[i] = SigmoidApprox(in[i]);
      for (int i = grouped; i < count; ++i)
        out[i] = 1.0f / (1.0f + expf(-in[i]));
      return true;
    }
    case kActivationTanh: {
      // Here the leftovers come first: with count 7, indices 0 to 2 use tanhf and 3 to 6 the
      // approximation.
      const int head = count % 4;
      for (int i = 0; i < head; ++i)
        out[i] = tanhf(in[i]);
      for (int i = head; i < count; ++i)
        out[i] = TanhApprox(in[i]);
      return true;
    }
    case kActivationRelu:
      for (int i = 0; i < count; ++i)
        out[i] = in[i] > 0.0f ? in[i] : 0.0f;
      return true;
    case kActivationLeakyRelu:
      for (int i = 0; i < count; ++i)
        out[i] = in[i] >= 0.0f ? in[i] : 0.01f * in[i];
      return true;
    default:
      KIVORA_LOG("Kivora Activation Not Support");
      return false;
  }
}

}  // namespace kivora
