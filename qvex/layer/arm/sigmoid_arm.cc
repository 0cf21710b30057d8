/*
 * Applies the sigmoid in place to each channel run of a tensor, in the number format that
 * select_storage_path reports. The 16-bit formats are widened to float and narrowed again through
 * their lane type, unless half arithmetic is selected and its kernel table exists. Int8 tensors
 * are left unchanged.
 */
#include "qvex/layer/arm/sigmoid_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/half_kernels.h"
#include "qvex/layer/arm/pointwise_arm.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer/pointwise.h"

namespace qvex {
namespace {

template <typename S>
void SigmoidChannels(const Tensor& t) {
  for_each_channel_run<typename S::Scalar>(t, [](typename S::Scalar* p, size_t n, int) {
    run_lanes<S>(p, n, [](float32x4_t v) { return vec_sigmoid(v); },
                 [](float x) { return 1.f / (1.f + expf(-x)); });
  });
}

}  // namespace

SigmoidArm::SigmoidArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int SigmoidArm::forward_inplace(Tensor& t, const Option& opt) const {
  switch (select_storage_path(*this, t, opt)) {
    case StoragePath::kFp16Arithmetic:
      // With a null table control drops to the widening loop below, so the tensor is still
      // processed; the storage-only case does not ask for the table.
      if (const HalfArithmeticKernels* k = half_arithmetic_kernels()) {
        for_each_channel_run<uint16_t>(
            t, [&](uint16_t* p, size_t n, int) { k->sigmoid(p, n); });
        return 0;
      }
      SigmoidChannels<Fp16Lanes>(t);
      return 0;
    case StoragePath::kFp16Storage:
      SigmoidChannels<Fp16Lanes>(t);
      return 0;
    case StoragePath::kBf16:
      SigmoidChannels<Bf16Lanes>(t);
      return 0;
    case StoragePath::kFp32:
      SigmoidChannels<Fp32Lanes>(t);
      return 0;
    case StoragePath::kInt8:
      return 0;
  }
  return 0;
}

}  // namespace qvex
