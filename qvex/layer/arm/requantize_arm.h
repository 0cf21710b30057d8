// RequantizeArm (registry index 167): Requantize over packed inputs (32-bit
// integers in, int8 out; no 16-bit paths).
//
//   elempack 8 in -> elempack 8 out
//   elempack 4 in -> elempack 8 when packing is on and the packed count is
//                    even, else elempack 1 (each lane its own entry)
//   elempack 1    -> the reference code of Requantize, byte for byte
//
// Packed elements are computed four lanes at a time with the reference's
// rounding steps, so activations 0 to 3 give the reference bytes; sigmoid
// and mish use the vector approximations (vec_sigmoid; v * vec_tanh(
// vec_log(vec_exp(v) + 1))) and hard swish the clamped product
// v * min(max(v * alpha + beta, 0), 1), so those can land one step away from
// the reference. Errors as Requantize,
// plus -1 for an elempack other than 1, 4 and 8.
#ifndef QVEX_LAYER_ARM_REQUANTIZE_ARM_H_
#define QVEX_LAYER_ARM_REQUANTIZE_ARM_H_

#include "qvex/layer/requantize.h"

namespace qvex {

class RequantizeArm : public Requantize {
 public:
  RequantizeArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_REQUANTIZE_ARM_H_
