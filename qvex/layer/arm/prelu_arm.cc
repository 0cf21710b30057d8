/*
 * Scales entries at or below zero by their slope, in place, for float32, bfloat16 and half
 * storage. forward_inplace checks the slopes, spreads them to one per scalar entry and selects a
 * storage path. That path fixes the lane type of Apply, which hands run_per_entry a vector and a
 * scalar form of one rule.
 */
#include "qvex/layer/arm/prelu_arm.h"

#include <vector>

#include "qvex/cpu.h"
#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/pointwise.h"

namespace qvex {
namespace {

template <typename S>
void Apply(const Tensor& t, const float* slopes) {
  const float32x4_t zero = vdupq_n_f32(0.f);
  run_per_entry<S>(
      t, slopes, slopes,
      [&](float32x4_t x, float32x4_t k, float32x4_t) {
        // A NaN fails the comparison and passes through unscaled, as in the scalar form.
        return vbslq_f32(vcleq_f32(x, zero), vmulq_f32(x, k), x);
      },
      [](float x, float k, float) { return x <= 0 ? x * k : x; });
}

}  // namespace

PReLUArm::PReLUArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int PReLUArm::forward_inplace(Tensor& t, const Option& opt) const {
  if (check_slopes(t) != 0)
    return -1;
  // One slope per scalar entry, so every path indexes the same way.
  const size_t need = per_entry_count(t);
  // A single shared slope is repeated here for each entry.
  std::vector<float> lanes(need);
  const float* s = slopes.ptr<const float>();
  for (size_t i = 0; i < need; i++)
    lanes[i] = slope_count > 1 ? s[i] : s[0];
  const StoragePath path = select_storage_path(*this, t, opt);
  if (path == StoragePath::kFp16Arithmetic)
    for (float& v : lanes)
      v = float16_to_float32_exact(float32_to_float16_nearest(v));
  switch (path) {
    case StoragePath::kFp16Arithmetic:
    case StoragePath::kFp16Storage:
      Apply<Fp16Lanes>(t, lanes.data());
      break;
    case StoragePath::kBf16:
      Apply<Bf16Lanes>(t, lanes.data());
      break;
    case StoragePath::kFp32:
      Apply<Fp32Lanes>(t, lanes.data());
      break;
    case StoragePath::kInt8:
      break;
  }
  return 0;
}

}  // namespace qvex
