// Quantize (registry index 57): single-precision values to int8,
// q = round_to_int8(x * scale), with one shared scale or one per entry
// (qvex/layer/int8.h).
//
//   scale_count 1, scales {0.5}: [5, -5, 300] -> [3, -3, 127]
//
// Parameters: 0 scale_count (default 1). Weights: scales, scale_count raw
// floats. Input dims 1..3, elempack 1; output int8 of the same shape from the
// option's blob_allocator. forward returns -1 for another rank, another
// element type or packing, or a scale vector shorter than the input's entries (the output untouched), -100 when
// the output cannot be allocated.
#ifndef QVEX_LAYER_QUANTIZE_H_
#define QVEX_LAYER_QUANTIZE_H_

#include "qvex/layer.h"

namespace qvex {

class Quantize : public Layer {
 public:
  Quantize();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int scale_count;
  Tensor scales;
};

}  // namespace qvex

#endif  // QVEX_LAYER_QUANTIZE_H_
