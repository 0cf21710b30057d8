// PaddingArm: Padding that keeps packed tensors packed when the padding
// along the packed axis is a whole number of packs, for 8-bit (pack 8),
// 16-bit (packs 4 and 8) and 32-bit (pack 4) lanes. Every other case is
// unpacked under the workspace allocator and padded by Padding (elempack 1
// result).
//
//   32-bit, c 8 packed by 4, pad_front 4  ->  3 packed channels
//   the same with pad_front 2             ->  10 channels, elempack 1
//
// Only constant borders add packs along the packed axis; replicate and
// reflect stay packed only when no channel is added. create_pipeline
// prepares the 16-bit fills for the Option that forward will get.
#ifndef QVEX_LAYER_ARM_PADDING_ARM_H_
#define QVEX_LAYER_ARM_PADDING_ARM_H_

#include <stdint.h>

#include "qvex/layer/padding.h"

namespace qvex {

class PaddingArm : public Padding {
 public:
  PaddingArm();

  int create_pipeline(const Option& opt) override;
  int destroy_pipeline(const Option& opt) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  uint16_t fill_value_bf16;
  Tensor channel_fill_values_bf16;
  uint16_t fill_value_fp16;
  Tensor channel_fill_values_fp16;

 private:
  int forward_packed(const Tensor& bottom, Tensor& top,
                     const Option& opt) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_PADDING_ARM_H_
