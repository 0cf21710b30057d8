// Split (registry index 33): fans one value out to several consumers; every
// output shares the input's data.
#ifndef QVEX_LAYER_SPLIT_H_
#define QVEX_LAYER_SPLIT_H_

#include "qvex/layer.h"

namespace qvex {

class Split : public Layer {
 public:
  Split();

  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SPLIT_H_
