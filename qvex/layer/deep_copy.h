// DeepCopy (registry index 70): gives its consumer a private copy, in the
// runtime's own heap, with the input's shape and packing.
#ifndef QVEX_LAYER_DEEP_COPY_H_
#define QVEX_LAYER_DEEP_COPY_H_

#include "qvex/layer.h"

namespace qvex {

class DeepCopy : public Layer {
 public:
  DeepCopy();

  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DEEP_COPY_H_
