/*
 * Scales and shifts a tensor in place with per-entry coefficients, a * x + b. The coefficient
 * count is checked first, then select_storage_path decides how the lanes are read. Apply runs a
 * vector formula and a matching scalar one over the tensor, while the half-arithmetic path uses
 * separate kernels on rounded coefficients.
 */
#include "qvex/layer/arm/batch_norm_arm.h"

#include <vector>

#include "qvex/cpu.h"
#include "qvex/layer/arm/half_kernels.h"
#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/pointwise.h"

namespace qvex {
namespace {

template <typename S>
void Apply(const Tensor& t, const float* scale, const float* offset) {
  run_per_entry<S>(
      t, scale, offset,
      [](float32x4_t x, float32x4_t a, float32x4_t b) {
        return vaddq_f32(b, vmulq_f32(a, x));
      },
      [](float x, float a, float b) { return b + a * x; });
}

}  // namespace

BatchNormArm::BatchNormArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int BatchNormArm::forward_inplace(Tensor& t, const Option& opt) const {
  const size_t need = per_entry_count(t);
  if (entries(fused_scale) < need)
    return -1;
  const float* a = fused_scale.ptr<const float>();
  const float* b = fused_offset.ptr<const float>();
  switch (select_storage_path(*this, t, opt)) {
    case StoragePath::kFp16Arithmetic:
      // When no kernels are returned, control drops to the Apply call below and the work is done
      // through Fp16Lanes instead.
      if (const HalfArithmeticKernels* k = half_arithmetic_kernels()) {
        // The rounded coefficients live in temporaries, so the layer's own vectors stay in single
        // precision for the other paths.
        std::vector<uint16_t> ha(need), hb(need);
        for (size_t i = 0; i < need; i++) {
          ha[i] = float32_to_float16_nearest(a[i]);
          hb[i] = float32_to_float16_nearest(b[i]);
        }
        if (t.dims == 1) {
          k->affine(t.ptr<uint16_t>(), static_cast<size_t>(t.w) * t.elempack, 0,
                    ha.data(), hb.data());
          break;
        }
        for_each_entry_run<uint16_t>(t, [&](uint16_t* p, size_t n, int q) {
          // With elempack 8, packed entry 3 takes coefficients 24 to 31.
          const size_t at = static_cast<size_t>(q) * t.elempack;
          k->affine(p, n, t.elempack, ha.data() + at, hb.data() + at);
        });
        break;
      }
      Apply<Fp16Lanes>(t, a, b);
      break;
    case StoragePath::kFp16Storage:
      Apply<Fp16Lanes>(t, a, b);
      break;
    case StoragePath::kBf16:
      Apply<Bf16Lanes>(t, a, b);
      break;
    case StoragePath::kFp32:
      Apply<Fp32Lanes>(t, a, b);
      break;
    case StoragePath::kInt8:
      break;
  }
  return 0;
}

}  // namespace qvex
