// Flatten (registry index 14): every scalar of the input, channel by channel
// (then depth, row, column), as one unpacked 1-D tensor.
//
//   w 3, h 2, c 2  ->  w 12; channel padding is dropped
#ifndef QVEX_LAYER_FLATTEN_H_
#define QVEX_LAYER_FLATTEN_H_

#include "qvex/layer.h"

namespace qvex {

class Flatten : public Layer {
 public:
  Flatten();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_FLATTEN_H_
