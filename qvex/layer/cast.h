// Cast (registry index 64): converts every scalar between storage types,
// keeping shape and packing. Codes: 1 float32, 2 float16, 3 int8, 4 bfloat16.
//
//   source_type 1, target_type 2: 65520.0f -> 0x7BFF (toward zero, no
//   subnormal halves); 2 -> 1 and 4 -> 1 are exact; 3 -> 1 widens int8.
//
// Parameters: 0 source_type, 1 target_type (both default 0). Equal types
// share the input. Pairs other than 1->2, 2->1, 3->1, 1->4, 4->1 allocate
// the output and leave it unwritten.
#ifndef QVEX_LAYER_CAST_H_
#define QVEX_LAYER_CAST_H_

#include "qvex/layer.h"

namespace qvex {

class Cast : public Layer {
 public:
  Cast();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int source_type;
  int target_type;

 protected:
  // Shares the input for equal types (returns 0 with |*done| set) or creates
  // the output; -100 when it has no data.
  int prepare_output(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt, bool* done) const;
  // Converts the |n| scalars of one channel for the layer's pair; other
  // pairs write nothing.
  virtual void convert_channel(const void* in, void* out, size_t n) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_CAST_H_
