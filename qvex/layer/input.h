// Input (registry index 16): marks where the caller feeds data. Its top blob
// becomes one of the net's inputs, which Extractor::input fills by sharing
// the caller's tensor; run in place, the layer changes nothing.
//
// Parameters (recorded, unused): 0 w, 1 h, 11 d, 2 c (all default 0).
#ifndef QVEX_LAYER_INPUT_H_
#define QVEX_LAYER_INPUT_H_

#include "qvex/layer.h"

namespace qvex {

class Input : public Layer {
 public:
  Input();

  int load_param(const ParamDict& pd) override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  int w;
  int h;
  int d;
  int c;
};

}  // namespace qvex

#endif  // QVEX_LAYER_INPUT_H_
