// Concat (registry index 5): joins every input, in input order, along one
// axis.
//
//   2-D h 2 and h 3 (same w), axis 0  ->  h 5, the second input's rows last
//   3-D c 2 and c 3, axis 0            ->  c 5 (dims 3, depth 1)
//   1-D w 3 and w 5, any axis          ->  w 8
//
// Parameter 0 axis (outermost 0; negative counts from the end). Inputs whose
// dims, other extents or element size differ from the first input's, and an
// axis outside the dims, are refused (-1).
#ifndef QVEX_LAYER_CONCAT_H_
#define QVEX_LAYER_CONCAT_H_

#include "qvex/layer.h"

namespace qvex {

class Concat : public Layer {
 public:
  Concat();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int axis;

 protected:
  // The axis counted from the innermost (0 w, 1 h, 2 d, 3 c), or -1 when it
  // names no axis of |dims|.
  int inner_axis(int dims) const;
  // Whether the inputs agree on every extent but |inner| (see inner_axis)
  // and on the lane size.
  static bool inputs_agree(const std::vector<Tensor>& inputs, int inner);
  // Writes the join of |inputs| along |inner| into |top| (created with the
  // joined extents), moving whole elements of each input's elemsize: one
  // block per input for the outermost axis, one run per row, plane or
  // channel otherwise.
  static void copy_join(const std::vector<Tensor>& inputs, Tensor& top,
                        int inner);
};

}  // namespace qvex

#endif  // QVEX_LAYER_CONCAT_H_
