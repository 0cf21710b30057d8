// Permute (registry index 47): reorders the axes of a 2-D, 3-D or 4-D
// tensor by one permutation, chosen by its index in the lexicographic order
// of all permutations of the input's axes (outermost first).
//
//   2-D rows [1 2 3] [4 5 6], order_code 1  ->  rows [1 4] [2 5] [3 6]
//   3-D (w, h, c), order_code 3 (h w c)      ->  w = c, h = w, c = h
//
// Parameter 0 order_code. Code 0 and 1-D inputs share the input; a code
// the input's dims does not list is refused (-1). 4-byte elements.
#ifndef QVEX_LAYER_PERMUTE_H_
#define QVEX_LAYER_PERMUTE_H_

#include "qvex/layer.h"

namespace qvex {

class Permute : public Layer {
 public:
  Permute();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int order_code;
};

}  // namespace qvex

#endif  // QVEX_LAYER_PERMUTE_H_
