// Optimised AbsVal, Dropout and ReLU: vector loops over each channel's run
// of w * h * d * elempack values.
//
//   AbsValArm, DropoutArm: single precision, elempack 4 or 1.
//   ReLUArm: single precision (elempack 4 or 1), bfloat16, half precision
//   (any elempack, slope rounded to half precision) and int8 (slope 0:
//   negative bytes become 0; an int8 tensor with another slope is left as
//   it is).
#ifndef QVEX_LAYER_ARM_SIMPLE_ACTIVATIONS_ARM_H_
#define QVEX_LAYER_ARM_SIMPLE_ACTIVATIONS_ARM_H_

#include "qvex/layer/simple_activations.h"

namespace qvex {

class AbsValArm : public AbsVal {
 public:
  AbsValArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class DropoutArm : public Dropout {
 public:
  DropoutArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class ReLUArm : public ReLU {
 public:
  ReLUArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_SIMPLE_ACTIVATIONS_ARM_H_
