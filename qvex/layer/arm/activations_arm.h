// The optimised activation classes: vector kernels for single precision
// (elempack 4 or 1), bfloat16 and half precision, each channel walked as one
// run of w * h * d * elempack values in four-lane blocks with a scalar
// remainder. Blocks use the approximations of vec_math.h; the remainder uses
// the library functions as the generic class does.
//
//   TanHArm         blocks vec_tanh(x)
//   ClipArm         blocks min(max(x, min_value), max_value); NaN stays NaN
//   HardSigmoidArm  blocks min(max(x * alpha + beta, 0), 1)
//   HardSwishArm    blocks x * min(max(x * alpha + beta, 0), 1)
//   MishArm         blocks x * vec_tanh(vec_log(vec_exp(x) + 1)): MishArm(100)
//                   is 100 (vec_exp clamps at 88.376), no +-20 thresholds
//   SwishArm        blocks x / (1 + vec_exp(-x)), a true division
//   GELUArm         tanh form: blocks (x * (vec_tanh(t) + 1)) * 0.5 with
//                   t = x * 0.797884524 + (x * (x * x)) * 0.0356774069; the
//                   erfc form runs the generic kernel, and create_pipeline
//                   then clears the packing and 16-bit flags
//   SELUArm         single precision, elempack 1 only: blocks take the
//                   exponential branch for x <= 0 (k * (vec_exp(x) - 1))
//
// Half precision: values are widened, computed in single precision and
// rounded to nearest even, with use_fp16_arithmetic as well; bfloat16
// results are truncated. Every path returns 0 and allocates nothing; a
// tensor whose lanes are not the width the options select (int8, say) is
// refused with -1 and left as it is.
#ifndef QVEX_LAYER_ARM_ACTIVATIONS_ARM_H_
#define QVEX_LAYER_ARM_ACTIVATIONS_ARM_H_

#include "qvex/layer/activations.h"

namespace qvex {

class TanHArm : public TanH {
 public:
  TanHArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class ClipArm : public Clip {
 public:
  ClipArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class HardSigmoidArm : public HardSigmoid {
 public:
  HardSigmoidArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class SELUArm : public SELU {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class HardSwishArm : public HardSwish {
 public:
  HardSwishArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class MishArm : public Mish {
 public:
  MishArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class SwishArm : public Swish {
 public:
  SwishArm();
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class GELUArm : public GELU {
 public:
  GELUArm();
  // The erfc form takes single precision with elempack 1 only.
  int create_pipeline(const Option& opt) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_ACTIVATIONS_ARM_H_
