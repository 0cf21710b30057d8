// GLU (registry index 94): the gated linear unit. Splits the input in two
// halves along |axis| and returns first * sigmoid(second), so the output has
// half the extent (rounded down; an odd last index is unused) along it.
//
//   1-D [a0 a1 a2 a3 a4] -> [a0 * sig(a2), a1 * sig(a3)]   (axis ignored)
//   3-D, axis 0 or -3: channels; 1 or -2: rows; 2 or -1: columns
//
// Parameters: 0 axis (default 0; negative counts from the end). Input
// single precision, elempack 1, dims 1..3; output from the option's
// blob_allocator. forward returns -100 for another rank or an axis beyond it,
// and when the output cannot be allocated (it is never written then); -1
// for an input that is not single precision with elempack 1.
#ifndef QVEX_LAYER_GLU_H_
#define QVEX_LAYER_GLU_H_

#include "qvex/layer.h"

namespace qvex {

class GLU : public Layer {
 public:
  GLU();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int axis;
};

}  // namespace qvex

#endif  // QVEX_LAYER_GLU_H_
