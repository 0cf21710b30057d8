// Diag (registry index 101): moves values between a vector and one diagonal
// of a matrix.
//
//   [1, 2, 3], diagonal 1   ->  4x4, (0,1) 1, (1,2) 2, (2,3) 3, zero elsewhere
//   3x5 matrix, diagonal 3  ->  [m(0,3), m(1,4)]; diagonal 5 -> empty, 0
//
// Parameter 0 diagonal (0 main, k > 0 above, k < 0 below). 4-byte elements.
#ifndef QVEX_LAYER_DIAG_H_
#define QVEX_LAYER_DIAG_H_

#include "qvex/layer.h"

namespace qvex {

class Diag : public Layer {
 public:
  Diag();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int diagonal;
};

}  // namespace qvex

#endif  // QVEX_LAYER_DIAG_H_
