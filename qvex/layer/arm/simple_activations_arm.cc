/*
 * Runs three elementwise activations in place over the channel runs of a tensor, four floats at a
 * time with a scalar form for the remainder. Absolute value and dropout scaling work on single
 * precision only. ReLU first asks select_storage_path for the format and then takes an int8 loop,
 * the half-precision kernel or the shared widening loop.
 */
#include "qvex/layer/arm/simple_activations_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/half_kernels.h"
#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/pointwise.h"

namespace qvex {
namespace {

template <typename S, typename Op4, typename Tail>
void MapChannels(const Tensor& t, Op4 op4, Tail tail) {
  for_each_channel_run<typename S::Scalar>(
      t, [&](typename S::Scalar* p, size_t n, int) { run_lanes<S>(p, n, op4, tail); });
}

}  // namespace

// Only packing is declared. forward_inplace reads the data as floats without looking at the
// storage path, so declaring a 16-bit format here would have its bits read as floats.
AbsValArm::AbsValArm() {
  support_packing = true;
}

int AbsValArm::forward_inplace(Tensor& t, const Option&) const {
  MapChannels<Fp32Lanes>(t, [](float32x4_t v) { return vabsq_f32(v); },
                         [](float x) { return x < 0 ? -x : x; });
  return 0;
}

DropoutArm::DropoutArm() {
  support_packing = true;
}

int DropoutArm::forward_inplace(Tensor& t, const Option&) const {
  // Multiplying by 1 would change nothing, so the pass over memory is saved.
  if (scale == 1.f)
    return 0;
  const float s = scale;
  const float32x4_t k = vdupq_n_f32(s);
  MapChannels<Fp32Lanes>(t, [&](float32x4_t v) { return vmulq_f32(v, k); },
                         [&](float x) { return x * s; });
  return 0;
}

ReLUArm::ReLUArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int ReLUArm::forward_inplace(Tensor& t, const Option& opt) const {
  const float s = slope;
  const StoragePath path = select_storage_path(*this, t, opt);
  if (path == StoragePath::kInt8) {
    if (s != 0.f)
      return 0;
    for_each_channel_run<int8_t>(t, [](int8_t* p, size_t n, int) {
      const int8x16_t zero = vdupq_n_s8(0);
      size_t i = 0;
      // Sixteen bytes per step; a run of 35 takes two steps and leaves three bytes to the scalar
      // loop.
      for (; i + 16 <= n; i += 16)
        vst1q_s8(p + i, vmaxq_s8(vld1q_s8(p + i), zero));
      for (; i < n; i++)
        p[i] = p[i] < 0 ? 0 : p[i];
    });
    return 0;
  }
  if (path == StoragePath::kFp16Arithmetic || path == StoragePath::kFp16Storage) {
    // One half kernel whatever the arithmetic switch says.
    const HalfArithmeticKernels* k = half_arithmetic_kernels();
    if (k) {
      for_each_channel_run<uint16_t>(
          t, [&](uint16_t* p, size_t n, int) { k->relu(p, n, s); });
      return 0;
    }
  }
  const float32x4_t zero = vdupq_n_f32(0.f);
  const float32x4_t k = vdupq_n_f32(s);
  // With a slope, lanes at or below zero are scaled and the others kept: slope 0.5 turns -2 into
  // -1 and leaves 3. |tail| has to follow the same rule, since it finishes the same run.
  auto op = [&](float32x4_t v) {
    if (s == 0.f)
      return vmaxq_f32(v, zero);
    return vbslq_f32(vcleq_f32(v, zero), vmulq_f32(v, k), v);
  };
  auto tail = [&](float x) { return s == 0.f ? (x < 0 ? 0.f : x) : (x <= 0 ? x * s : x); };
  // Half precision without the half kernels (a build without them) is
  // widened like the other storages, never left as it came.
  if (path == StoragePath::kFp16Arithmetic || path == StoragePath::kFp16Storage)
    MapChannels<Fp16Lanes>(t, op, tail);
  else if (path == StoragePath::kBf16)
    MapChannels<Bf16Lanes>(t, op, tail);
  else if (path == StoragePath::kFp32)
    MapChannels<Fp32Lanes>(t, op, tail);
  return 0;
}

}  // namespace qvex
