// The simplest pointwise layers, each changing every value on its own:
//
//   AbsVal (index 0)   |x|
//   BNLL (4)           log(1 + e^x), computed without overflow
//   Dropout (9)        x * scale (0: scale, default 1; 1 leaves the tensor as is)
//   ELU (11)           x < 0: alpha * (e^x - 1) (0: alpha, default 0.1)
//   Exp (13)           base^(shift + x * scale), e for base -1
//   Log (17)           log_base(shift + x * scale), natural for base -1
//   Power (22)         (shift + x * scale)^power
//   ReLU (26)          x < 0: x * slope (0: slope, default 0)
//
// Exp and Log take 0: base (-1), 1: scale (1), 2: shift (0); Power takes
// 0: power (1), 1: scale (1), 2: shift (0). All run in place on
// single-precision tensors with elempack 1 and return 0; arithmetic
// exceptions are not trapped (Log of base 1 divides by 0).
#ifndef QVEX_LAYER_SIMPLE_ACTIVATIONS_H_
#define QVEX_LAYER_SIMPLE_ACTIVATIONS_H_

#include "qvex/layer.h"

namespace qvex {

// Flags shared by the generic pointwise classes: one blob, in place.
class PointwiseLayer : public Layer {
 public:
  PointwiseLayer();
};

class AbsVal : public PointwiseLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class BNLL : public PointwiseLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class Dropout : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float scale = 1.f;
};

class ELU : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float alpha = 0.1f;
};

class Exp : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float base = -1.f;
  float scale = 1.f;
  float shift = 0.f;
};

class Log : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float base = -1.f;
  float scale = 1.f;
  float shift = 0.f;
};

class Power : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float power = 1.f;
  float scale = 1.f;
  float shift = 0.f;
};

class ReLU : public PointwiseLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float slope = 0.f;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SIMPLE_ACTIVATIONS_H_
