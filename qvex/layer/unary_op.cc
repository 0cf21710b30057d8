#include "qvex/layer/unary_op.h"

#include <math.h>

namespace qvex {

UnaryOp::UnaryOp() {
  one_blob_only = true;
  support_inplace = true;
}

int UnaryOp::load_param(const ParamDict& pd) {
  operation_code = pd.get_int(0, 0);
  return 0;
}

namespace {

// Halves go to the even neighbour whatever the rounding mode: the split of
// |x| into whole and fraction is exact, so no step rounds. (Switching the mode
// around nearbyintf needs strict floating point, which clang lacks on arm64.)
float RoundToNearestEven(float x) {
  const float magnitude = fabsf(x);
  float whole = floorf(magnitude);
  const float fraction = magnitude - whole;
  if (fraction > 0.5f || (fraction == 0.5f && fmodf(whole, 2.f) == 1.f))
    whole += 1.f;
  return copysignf(whole, x);
}

}  // namespace

float unary_op_scalar(int code, float x) {
  switch (code) {
    case UnaryOp::kAbs:
      return fabsf(x);
    case UnaryOp::kNeg:
      return -x;
    case UnaryOp::kFloor:
      return floorf(x);
    case UnaryOp::kCeil:
      return ceilf(x);
    case UnaryOp::kSquare:
      return x * x;
    case UnaryOp::kSqrt:
      return sqrtf(x);
    case UnaryOp::kRsqrt:
      return 1.f / sqrtf(x);
    case UnaryOp::kExp:
      return expf(x);
    case UnaryOp::kLog:
      return logf(x);
    case UnaryOp::kSin:
      return sinf(x);
    case UnaryOp::kCos:
      return cosf(x);
    case UnaryOp::kTan:
      return tanf(x);
    case UnaryOp::kAsin:
      return asinf(x);
    case UnaryOp::kAcos:
      return acosf(x);
    case UnaryOp::kAtan:
      return atanf(x);
    case UnaryOp::kReciprocal:
      return 1.f / x;
    case UnaryOp::kTanh:
      return tanhf(x);
    case UnaryOp::kLog10:
      return log10f(x);
    case UnaryOp::kRound:
      return RoundToNearestEven(x);
    case UnaryOp::kTrunc:
      return truncf(x);
  }
  return x;
}

int UnaryOp::forward_inplace(Tensor& t, const Option&) const {
  if (static_cast<unsigned>(operation_code) > kTrunc)
    return 0;
  const long long n =
      static_cast<long long>(t.c) * static_cast<long long>(t.cstep);
  float* p = static_cast<float*>(t.data);
  for (long long i = 0; i < n; i++)
    p[i] = unary_op_scalar(operation_code, p[i]);
  return 0;
}

}  // namespace qvex
