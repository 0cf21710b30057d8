// Slice (registry index 31): splits one input into consecutive runs of one
// axis, one output per run, taken from the start of the axis.
//
//   slices (2, -233, -233) on an axis of 10  ->  lengths 2, 4, 4
//   indices (3, -2), three outputs, axis 10   ->  0-2, 3-7, 8-9
//   slices (4, 4) on 10                       ->  0-3, 4-7 (8-9 not output)
//
// Parameters: 0 slices (int array; -233 an even share of the rest),
// 1 axis (outermost 0, negative from the end), 2 indices (int array of end
// positions; wins over slices). Axes outside the dims, runs that are
// negative or pass the end, and arrays shorter than the outputs (or neither
// array) are refused with -1 before any output is written.
#ifndef QVEX_LAYER_SLICE_H_
#define QVEX_LAYER_SLICE_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class Slice : public Layer {
 public:
  Slice();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  Tensor slices;
  int axis;
  Tensor indices;

 protected:
  // The axis counted from the innermost (0 w, 1 h, 2 d, 3 c), or -1.
  int inner_axis(int dims) const;
  // The run lengths of |n| outputs along an axis of |length|; false when the
  // parameters cannot describe them.
  bool run_lengths(int length, int n, std::vector<int>* lengths) const;
  // Creates |top| with |in|'s element size and packing and copies the run
  // [offset, offset + len) of axis |inner|, counted in |in|'s elements.
  // 0, or -100 when |top| cannot be created.
  int copy_run(const Tensor& in, Tensor& top, int inner, int offset, int len,
               Allocator* allocator) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_SLICE_H_
