// ArgMax (index 1): the positions of the k largest values of a tensor taken
// as one sequence, largest first, optionally with the values.
//
//   // [1, 3, 3], k 1 -> [2.0]: of equal values the later position wins
//   // [5, 5, 5], k 2, values -> rows [5, 5] and [2.0, 1.0]
//
// Positions count storage slots (channel q, slot s: q * cstep + s) and are
// written as floats; 3-D and 4-D tensors are searched over their real
// values only, never their channel padding; NaN ranks below every number.
// Output: 2-D, w = k, h = 2 with values (row 0 the values, row 1 the
// positions), else h = 1 (positions). Parameters: 0 emit values (default 0), 1
// k (default 1). k outside 1..value count gives -1 (k 0: -100, an empty
// output).
#ifndef QVEX_LAYER_ARG_MAX_H_
#define QVEX_LAYER_ARG_MAX_H_

#include "qvex/layer.h"

namespace qvex {

class ArgMax : public Layer {
 public:
  ArgMax();
  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Tensor& bottom_blob,
              Tensor& top_blob,
              const Option& opt) const override;

  int emit_values = 0;
  int result_count = 1;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARG_MAX_H_
