// Noop (registry index 68): passes its values through; run in place, each
// output is its input.
#ifndef QVEX_LAYER_NOOP_H_
#define QVEX_LAYER_NOOP_H_

#include "qvex/layer.h"

namespace qvex {

class Noop : public Layer {
 public:
  Noop();

  int forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                      const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_NOOP_H_
