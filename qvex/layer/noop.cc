/*
 * Leaves its tensors untouched in place; half-precision storage is accepted only where the CPU
 * checks report it.
 */
#include "qvex/layer/noop.h"

#include "qvex/cpu.h"

namespace qvex {

Noop::Noop() {
  support_inplace = true;
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() || cpu_support_fp16_storage_alt();
}

int Noop::forward_inplace(std::vector<Tensor>&, const Option&) const {
  return 0;
}

}  // namespace qvex
