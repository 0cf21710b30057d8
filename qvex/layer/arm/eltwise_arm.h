// Optimised Eltwise: the same products, (weighted) sums and maxima on packed
// tensors, in single precision and in bfloat16 storage, four lanes at a
// time; each channel's w * h * d * elempack values are one run.
//
//   // bfloat16, three inputs, sum: trunc((a0 + a1) + a2), the partial sums
//   // kept in single precision (a workspace of the output's shape)
//
// Single precision equals Eltwise bit for bit except that the maximum of
// four lanes is NaN when either value is NaN and +0 for zeros of both
// signs. In bfloat16 every value is widened exactly and the result
// truncated; with two inputs once per value, with three or more after the
// last input (the partial results stay in single precision in a workspace
// from the workspace allocator; -100 when it cannot be allocated).
// Half precision (where the processor has half arithmetic): with two inputs
// every operation is rounded once to half (the weighted sum: the first
// product rounded, the second added with one fused rounding, both weights
// rounded to half first); with three or more, products and sums accumulate
// in a single-precision workspace (weighted: fused steps with
// single-precision weights) and are rounded once at the end, and maxima are
// taken in half directly in the output. With half arithmetic allowed,
// products and sums of three or more inputs stay in half throughout (each
// step rounded once; weighted steps fused with half weights).
#ifndef QVEX_LAYER_ARM_ELTWISE_ARM_H_
#define QVEX_LAYER_ARM_ELTWISE_ARM_H_

#include <vector>

#include "qvex/layer/eltwise.h"

namespace qvex {

class EltwiseArm : public Eltwise {
 public:
  EltwiseArm();
  using Eltwise::forward;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs,
              const Option& opt) const override;

 private:
  int forward_bf16_storage(const std::vector<Tensor>& bottom_blobs,
                           std::vector<Tensor>& top_blobs,
                           const Option& opt) const;
  int forward_fp16_storage(const std::vector<Tensor>& bottom_blobs,
                           std::vector<Tensor>& top_blobs,
                           const Option& opt) const;
  int forward_fp16_arithmetic(const std::vector<Tensor>& bottom_blobs,
                              std::vector<Tensor>& top_blobs,
                              const Option& opt) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_ELTWISE_ARM_H_
