/*
 * Hands the first input to every output slot by tensor assignment and never reads a value, so
 * packed and half-precision tensors need no conversion.
 */
#include "qvex/layer/split.h"

#include "qvex/cpu.h"

namespace qvex {

Split::Split() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() || cpu_support_fp16_storage_alt();
}

int Split::forward(const std::vector<Tensor>& bottom_blobs,
                   std::vector<Tensor>& top_blobs, const Option&) const {
  // Without an input, success requires an empty output list.
  if (bottom_blobs.empty())
    return top_blobs.empty() ? 0 : -1;
  for (Tensor& top : top_blobs)
    top = bottom_blobs[0];
  return 0;
}

}  // namespace qvex
