// The element-wise activation layers: each replaces every value of a
// single-precision, elempack-1 tensor in place by a function of that value
// and the layer's parameters.
//
//   Clip (54)         0 min_value, 1 max_value   x below min -> min, then above max -> max
//   HardSigmoid (65)  0 alpha 0.2, 1 beta 0.5    0 below -2.5, 1 above 2.5, else 0.2x + 0.5
//   Threshold (36)    0 threshold 0              1 when x > threshold, else 0 (NaN -> 0)
//   Shrink (103)      0 bias 0, 1 lambda 0.5     |x| <= lambda passes through unchanged
//
// Every channel's w * h * d values are visited (4-D tensors included); an
// empty tensor is left as it is. The only failure: -1, tensor untouched, for
// a tensor that is not single precision with elempack 1. Comparisons are
// ordered, so NaN takes the else-branch of every test.
#ifndef QVEX_LAYER_ACTIVATIONS_H_
#define QVEX_LAYER_ACTIVATIONS_H_

#include "qvex/layer.h"

namespace qvex {

// The flags every activation class starts from: one blob, in place.
class ActivationLayer : public Layer {
 public:
  ActivationLayer();
};

class TanH : public ActivationLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class Threshold : public ActivationLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float threshold = 0.f;
};

class Clip : public ActivationLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float min_value = -3.40282347e38f;
  float max_value = 3.40282347e38f;
};

class HardSigmoid : public ActivationLayer {
 public:
  // Also derives lower = -beta / alpha and upper = 1 / alpha + lower.
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float alpha = 0.2f;
  float beta = 0.5f;
  float lower = -2.5f;
  float upper = 2.5f;
};

class SELU : public ActivationLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float alpha = 1.67326319f;
  float lambda = 1.05070102f;
};

class HardSwish : public ActivationLayer {
 public:
  // Derives lower and upper as HardSigmoid does.
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float alpha = 0.2f;
  float beta = 0.5f;
  float lower = -2.5f;
  float upper = 2.5f;
};

class Mish : public ActivationLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class Swish : public ActivationLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class Softplus : public ActivationLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class GELU : public ActivationLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  // Non-zero: the tanh form; 0: the erfc form.
  int tanh_approximation = 0;
};

class Erf : public ActivationLayer {
 public:
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;
};

class CELU : public ActivationLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float alpha = 1.f;
};

class Shrink : public ActivationLayer {
 public:
  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  float bias = 0.f;
  float lambda = 0.5f;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ACTIVATIONS_H_
