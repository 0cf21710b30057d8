/*
 * Applies one of twenty elementwise functions to a tensor in place. forward_inplace picks a
 * storage format from the options and the element width, then indexes a compile-time table by
 * operation code, so the inner loops never branch on it. The chosen instance walks each channel's
 * run in blocks of sixteen, hands what is left to run_lanes and ends in a scalar tail. Half
 * precision goes to a separately built kernel when one is available. The tables rely on an entry's
 * position being its operation code.
 */
#include "qvex/layer/arm/unary_op_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/arm/unary_op_half.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer/pointwise.h"

namespace qvex {
namespace {

template <int kCode>
inline float32x4_t UnaryVec(float32x4_t x) {
  if constexpr (kCode == UnaryOp::kAbs)
    return vabsq_f32(x);
  if constexpr (kCode == UnaryOp::kNeg)
    return vnegq_f32(x);
  if constexpr (kCode == UnaryOp::kFloor)
    return vrndmq_f32(x);
  if constexpr (kCode == UnaryOp::kCeil)
    return vrndpq_f32(x);
  if constexpr (kCode == UnaryOp::kSquare)
    return vmulq_f32(x, x);
  if constexpr (kCode == UnaryOp::kSqrt)
    return vsqrtq_f32(x);
  if constexpr (kCode == UnaryOp::kRsqrt) {
    // One Newton step, e * (3 - x * e * e) / 2, on the table estimate. For x = 4 the estimate is
    // 0.49902344 and the step gives about 0.499997, so a lane does not return the exact 0.5 that
    // the scalar tail does.
    const float32x4_t e = vrsqrteq_f32(x);
    return vmulq_f32(e, vrsqrtsq_f32(vmulq_f32(x, e), e));
  }
  if constexpr (kCode == UnaryOp::kExp)
    return vec_exp(x);
  if constexpr (kCode == UnaryOp::kLog)
    return vec_log(x);
  if constexpr (kCode == UnaryOp::kSin)
    return vec_sin(x);
  if constexpr (kCode == UnaryOp::kCos)
    return vec_cos(x);
  if constexpr (kCode == UnaryOp::kTan)
    return vec_tan(x);
  if constexpr (kCode == UnaryOp::kAsin)
    return vec_asin(x);
  if constexpr (kCode == UnaryOp::kAcos)
    return vec_acos(x);
  if constexpr (kCode == UnaryOp::kAtan) {
    float v[4];
    vst1q_f32(v, x);
    for (float& f : v)
      f = atanf(f);
    return vld1q_f32(v);
  }
  if constexpr (kCode == UnaryOp::kReciprocal) {
    // One Newton step, e * (2 - x * e). For x = 1 the estimate 0.998046875 becomes 1 - 2^-18. For
    // x = 0 the estimate is infinite, and vrecps defines infinity times zero as giving 2, so the
    // lane stays infinite and does not turn into NaN.
    const float32x4_t e = vrecpeq_f32(x);
    return vmulq_f32(e, vrecpsq_f32(x, e));
  }
  if constexpr (kCode == UnaryOp::kTanh)
    return vec_tanh(x);
  if constexpr (kCode == UnaryOp::kLog10)
    return vec_log10(x);
  if constexpr (kCode == UnaryOp::kRound)
    return vrndnq_f32(x);
  if constexpr (kCode == UnaryOp::kTrunc)
    return vrndq_f32(x);
  return x;
}

template <int kCode>
inline float UnaryTail(float x) {
  // Round is the vector instruction's, independent of the rounding mode.
  if constexpr (kCode == UnaryOp::kRound)
    return vgetq_lane_f32(vrndnq_f32(vdupq_n_f32(x)), 0);
  return unary_op_scalar(kCode, x);
}

// Four vectors at once: the approximations take each step for all four
// before the next (vec_math.h), the other operations go one by one.
template <int kCode>
__attribute__((always_inline)) inline void UnaryVec4(float32x4_t* v) {
  if constexpr (kCode == UnaryOp::kExp) {
    vec_exp_n<4>(v);
  } else if constexpr (kCode == UnaryOp::kLog) {
    vec_log_n<4>(v);
  } else if constexpr (kCode == UnaryOp::kLog10) {
    vec_log10_n<4>(v);
  } else if constexpr (kCode == UnaryOp::kSin) {
    vec_sin_n<4>(v);
  } else if constexpr (kCode == UnaryOp::kCos) {
    vec_cos_n<4>(v);
  } else if constexpr (kCode == UnaryOp::kTanh) {
    vec_tanh_n<4>(v);
  } else {
    for (int k = 0; k < 4; k++)
      v[k] = UnaryVec<kCode>(v[k]);
  }
}

template <typename S, int kCode>
void UnaryChannels(const Tensor& t) {
  using T = typename S::Scalar;
  for_each_channel_run<T>(t, [](T* p, size_t n, int) {
    size_t i = 0;
    // Sixteen values are loaded before any is stored, which lets UnaryVec4 interleave the steps of
    // four vectors. At most fifteen values are left for run_lanes.
    for (; i + 16 <= n; i += 16) {
      float32x4_t v[4] = {S::load(p + i), S::load(p + i + 4), S::load(p + i + 8),
                          S::load(p + i + 12)};
      UnaryVec4<kCode>(v);
      for (int k = 0; k < 4; k++)
        S::store(p + i + 4 * k, v[k]);
    }
    // Blocks of 8 and 4, then the tail.
    run_lanes<S>(
        p + i, n - i, [](float32x4_t v) { return UnaryVec<kCode>(v); },
        [](float x) { return UnaryTail<kCode>(x); });
  });
}

using ChannelsFn = void (*)(const Tensor&);

template <typename S, int... kCodes>
struct UnaryTable {
  // Entry k must be the instance for code k, because forward_inplace indexes the array directly
  // with operation_code. A new code needs its number appended to the list and the range check
  // moved along with it.
  static constexpr ChannelsFn fn[] = {UnaryChannels<S, kCodes>...};
};
template <typename S>
using UnaryCodeTable = UnaryTable<S,
                                  0,
                                  1,
                                  2,
                                  3,
                                  4,
                                  5,
                                  6,
                                  7,
                                  8,
                                  9,
                                  10,
                                  11,
                                  12,
                                  13,
                                  14,
                                  15,
                                  16,
                                  17,
                                  18,
                                  19>;

}  // namespace

UnaryOpArm::UnaryOpArm() {
  support_packing = true;
  support_bf16_storage = true;
  // Decided once, when the layer is constructed: a layer built while the processor reports no half
  // arithmetic never takes the half branch, whatever the options say later.
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int UnaryOpArm::forward_inplace(Tensor& t, const Option& opt) const {
  // The cast folds both range checks into one: -1 becomes 4294967295 and fails like 20 does. The
  // tensor is then left as it was and the call still reports success.
  if (static_cast<unsigned>(operation_code) > kTrunc)
    return 0;
  // Half and bfloat16 values are both 16 bits wide, so the width cannot tell them apart and the
  // options decide. Half is tested first and wins when both options are on.
  if (support_fp16_storage && opt.use_fp16_storage && t.elembits() == 16) {
    if (UnaryHalfKernel k = unary_op_half_kernel()) {
      for_each_channel_run<uint16_t>(
          t, [&](uint16_t* p, size_t n, int) { k(p, n, operation_code); });
    } else {
      // No half arithmetic in this build: widened to single precision.
      UnaryCodeTable<Fp16Lanes>::fn[operation_code](t);
    }
  } else if (opt.use_bf16_storage && t.elembits() == 16) {
    UnaryCodeTable<Bf16Lanes>::fn[operation_code](t);
  } else {
    UnaryCodeTable<Fp32Lanes>::fn[operation_code](t);
  }
  return 0;
}

}  // namespace qvex
