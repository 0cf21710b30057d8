// Eltwise (index 10): two or more tensors of one shape combined element by
// element: product, sum (weighted per input when coefficients are given) or
// maximum, folded in input order ((a0 op a1) op a2 ...).
//
//   ParamDict pd;
//   pd.set_int(0, Eltwise::kSum);
//   pd.set_array(1, coefficients);   // (2, 0.5): out = 2 a0 + 0.5 a1
//
// Parameters: 0 operation (0 product, 1 sum, 2 max; others refused by
// load_param), 1 coefficients (floats, one per input; only for the sum,
// empty for a plain sum). Products and sums of the weighted sum are rounded
// separately. The output has input 0's shape. Errors: fewer than two
// inputs, an input shaped, sized or packed unlike input 0, or fewer
// coefficients than inputs: -1; an output that cannot be allocated: -100.
#ifndef QVEX_LAYER_ELTWISE_H_
#define QVEX_LAYER_ELTWISE_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class Eltwise : public Layer {
 public:
  enum OperationCode {
    kProduct = 0,
    kSum = 1,
    kMax = 2,
  };

  Eltwise();
  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs,
              const Option& opt) const override;

  int combine_op = 0;
  Tensor input_coefficients;

 protected:
  // The checks every path shares: 0 when the inputs and coefficients may be
  // combined, else -1.
  int check_inputs(const std::vector<Tensor>& bottom_blobs) const;
  // The coefficients as floats, or null for the plain forms.
  const float* weights() const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ELTWISE_H_
