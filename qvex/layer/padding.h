// Padding (registry index 43): surrounds each plane with rows and columns,
// and a 3-D tensor with channels (a 4-D one with depth slices), by a
// constant, a replica of the nearest edge, or a mirror image about it.
//
//   [a b c d], left 2, right 2:  replicate [a a a b c d d d]
//                                reflect   [c b a b c d c b]
//
// Parameters: 0 pad_top, 1 pad_bottom, 2 pad_left, 3 pad_right,
// 4 border_type (0 constant, 1 replicate, 2 reflect), 5 fill_value (float),
// 6 channel_fill_count (per-channel fills read by load_model), 7 pad_front,
// 8 pad_back; all default 0. Elements of 1, 2 and 4 bytes, elempack 1.
// Amounts and border types outside those the layer serves (negative
// amounts, reflect beyond the edge, unknown types) are refused with -1.
#ifndef QVEX_LAYER_PADDING_H_
#define QVEX_LAYER_PADDING_H_

#include "qvex/layer.h"

namespace qvex {

class Padding : public Layer {
 public:
  Padding();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int pad_top;
  int pad_bottom;
  int pad_left;
  int pad_right;
  int border_type;
  float fill_value;
  int pad_front;
  int pad_back;
  int channel_fill_count;
  Tensor channel_fill_values;
};

}  // namespace qvex

#endif  // QVEX_LAYER_PADDING_H_
