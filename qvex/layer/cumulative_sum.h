// CumulativeSum (index 98): every value replaced, in place, by the running
// sum along one axis (single precision, left-to-right accumulation).
//
//   // 2-D rows (1, 2, 3), (4, 5, 6): axis 0 -> (1, 2, 3), (5, 7, 9);
//   //                                  axis 1 -> (1, 3, 6), (4, 9, 15)
//
// Parameter 0: the axis, counted from the outermost (2-D: 0 h, 1 w; 3-D:
// 0 c, 1 h, 2 w), negative ones from the innermost. A 1-D tensor is summed
// whole whatever the axis; 4-D tensors and axes outside the tensor give
// -100 with the tensor unchanged. Channel padding is never touched.
#ifndef QVEX_LAYER_CUMULATIVE_SUM_H_
#define QVEX_LAYER_CUMULATIVE_SUM_H_

#include "qvex/layer.h"

namespace qvex {

class CumulativeSum : public Layer {
 public:
  CumulativeSum();
  int load_param(const ParamDict& pd) override;
  using Layer::forward_inplace;
  int forward_inplace(Tensor& bottom_top_blob,
                      const Option& opt) const override;

  int sum_axis = 0;
};

}  // namespace qvex

#endif  // QVEX_LAYER_CUMULATIVE_SUM_H_
