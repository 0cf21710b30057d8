// PoolingArm: Pooling over packed tensors (elempack 4 and 8) and 16-bit
// storage, with dedicated 2x2 and 3x3 stride-2 maximum kernels. Borders,
// output sizes, counted cells and the global and adaptive rules are
// Pooling's; the paths differ in starting values and arithmetic:
//
//   packed float32     max lane-wise from the window's first cell; averages
//                      multiply the sum by the float reciprocal of the count
//   half storage       max from -infinity; sums in float, rounded to half
//   half arithmetic    averages summed cell by cell in half precision
//   bfloat16 storage   max from -3.40282347e38 (kernels: from the window);
//                      sums in float, truncated to bfloat16
//
// Adaptive pooling runs Pooling on unpacked float32 (create_pipeline
// switches the layer's packing and storage support off). A bfloat16 input
// packed by 8 is repacked to 4 first; packed 1-D and 2-D inputs are
// unpacked, their packed axis being one of the pooled ones.
#ifndef QVEX_LAYER_ARM_POOLING_ARM_H_
#define QVEX_LAYER_ARM_POOLING_ARM_H_

#include "qvex/layer/pooling.h"

namespace qvex {

class PoolingArm : public Pooling {
 public:
  PoolingArm();

  int create_pipeline(const Option& opt) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

 private:
  // The storage and arithmetic of one path.
  enum class Path { kFloat, kHalfStorage, kHalfArithmetic, kBfloat16 };
  int forward_path(const Tensor& bottom, Tensor& top, Path path,
                   const Option& opt) const;
  // The 2x2 and 3x3 stride-2 maxima of float32, bordered without a copy.
  int forward_max_stride2(const Tensor& bottom, Tensor& top, const Option& opt) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_POOLING_ARM_H_
