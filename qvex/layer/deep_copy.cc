/*
 * Clones the input with a null allocator and returns -100 when the resulting tensor is empty.
 */
#include "qvex/layer/deep_copy.h"

namespace qvex {

DeepCopy::DeepCopy() {
  one_blob_only = true;
  support_packing = true;
}

int DeepCopy::forward(const Tensor& bottom_blob, Tensor& top_blob,
                      const Option&) const {
  top_blob = bottom_blob.clone(nullptr);
  return top_blob.empty() ? -100 : 0;
}

}  // namespace qvex
