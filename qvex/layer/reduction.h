// Reduction (index 25): a tensor of 1 to 4 dimensions folded over a set of
// axes with one of eleven operations.
//
//   ParamDict pd;                  // defaults: sum over every axis
//   layer.load_param(pd);
//   // a 3-D input (4, 3, 2) gives a 1-D output of one value, the sum of 24
//
// Parameters: 0 operation (table below), 1 reduce every axis (default 1),
// 2 coefficient (default 1), 3 axis list (ints, counted from the outermost
// axis: 3-D 0 c, 1 h, 2 w; 4-D 0 c, 1 d, 2 h, 3 w; negative ones from the
// innermost), 4 keep reduced dims (extent 1), 5 must be non-zero when an
// axis list is given (parameter sets of the old form are refused with
// "param is too old, please regenerate!").
//   0 sum, 1 sum of |x|, 2 sum of squares, 3 mean (coefficient / n times
//   the sum), 4 max, 5 min, 6 product, 7 sum of |x| unscaled, 8 sqrt of
//   the sum of squares, 9 log of the sum, 10 log of the sum of exp.
// Codes 0, 1, 2, 4, 5 and 6 are multiplied by the coefficient unless it is
// within one epsilon of 1. A 1-D input is folded whole. Folding order (and
// so rounding) is fixed: see reduction_kernel.h. Single precision,
// elempack 1. Errors: a refused parameter set or code -1; no axis selected
// -1; an output or workspace that cannot be allocated -100.
#ifndef QVEX_LAYER_REDUCTION_H_
#define QVEX_LAYER_REDUCTION_H_

#include "qvex/layer.h"

namespace qvex {

class Reduction : public Layer {
 public:
  enum OperationCode {
    kSum = 0,
    kAbsSum = 1,
    kSumOfSquares = 2,
    kMean = 3,
    kMax = 4,
    kMin = 5,
    kProduct = 6,
    kL1 = 7,
    kL2 = 8,
    kLogSum = 9,
    kLogSumExp = 10,
  };

  Reduction();
  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Tensor& bottom_blob,
              Tensor& top_blob,
              const Option& opt) const override;

  int reduce_op = 0;
  int reduce_every_axis = 1;
  float coefficient = 1.f;
  Tensor axis_list;
  int keep_reduced_dims = 0;
};

// Multiplies every value of a 1-D to 4-D tensor by |factor| (channel
// padding untouched).
void scale_in_place(Tensor& t, float factor);
// Replaces every value of a 1-D to 4-D tensor by logf of it.
void log_in_place(Tensor& t);

}  // namespace qvex

#endif  // QVEX_LAYER_REDUCTION_H_
