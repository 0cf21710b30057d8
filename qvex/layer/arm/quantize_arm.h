// QuantizeArm (registry index 161): Quantize over packed and 16-bit inputs.
// The input is read as half precision (fp16 storage on and 16-bit lanes),
// bfloat16 (bf16 storage on and 16-bit lanes) or single precision; it
// always writes int8.
//
//   elempack 4 in  -> elempack 8 out when packing is on and the packed count
//                     is even, else elempack 1 (each lane its own entry)
//   half arithmetic: elempack 8 stays 8 (product rounded to half), 4 -> 1
//
// Single precision, bfloat16 and half storage give exactly the bytes of
// Quantize for the same values; half arithmetic rounds the scale (and, at
// elempack 8, the product) to half precision first. Errors as Quantize,
// plus -1 for an elempack the path does not take.
#ifndef QVEX_LAYER_ARM_QUANTIZE_ARM_H_
#define QVEX_LAYER_ARM_QUANTIZE_ARM_H_

#include "qvex/layer/quantize.h"

namespace qvex {

class QuantizeArm : public Quantize {
 public:
  QuantizeArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_QUANTIZE_ARM_H_
