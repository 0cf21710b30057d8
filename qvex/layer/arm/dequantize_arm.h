// DequantizeArm (registry index 162): Dequantize over packed inputs, writing
// single precision, half precision (fp16 storage on; rounded to nearest
// even) or bfloat16 (bf16 storage on; truncated), as the options say. The
// input is always 32-bit integers.
//
//   elempack 8 in -> elempack 4 out (rows or channels 2i, 2i + 1), except
//                    under half arithmetic, which keeps 8
//   elempack 4 and 1 keep their packing
//
// The values are those of Dequantize (product and sum rounded separately)
// before the storage rounding. Errors as Dequantize, plus -1 for an elempack
// other than 1, 4 and 8.
#ifndef QVEX_LAYER_ARM_DEQUANTIZE_ARM_H_
#define QVEX_LAYER_ARM_DEQUANTIZE_ARM_H_

#include "qvex/layer/dequantize.h"

namespace qvex {

class DequantizeArm : public Dequantize {
 public:
  DequantizeArm();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_DEQUANTIZE_ARM_H_
