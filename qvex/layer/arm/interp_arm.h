// InterpArm: Interp over packed tensors and 16-bit storage, each path on
// the stored format (no conversion of the tensor as a whole).
//
//   float32, 8 channels packed by 4, bilinear 5x5 -> 9x7
//       -> packed by 4; unpacked, equal to Interp's output bit for bit
//   bfloat16 samples 0x3F80, 0x3F81 weighted (0.25, 0.75)
//       -> 0x3F80 (results are truncated to their upper 16 bits)
//   half precision, use_fp16_arithmetic off
//       -> computed in single precision, each result rounded to nearest even
//
// Paths, by the input's element bits and the Option: 16 bits with
// support_fp16_storage and use_fp16_storage -> forward_half_arithmetic
// (use_fp16_arithmetic) or forward_half_storage; 16 bits with
// use_bf16_storage -> forward_bfloat16; anything else single precision.
// elempack 4 is served packed, every other pack as 1, except that
// bfloat16 packed by 8 is repacked to 4 first and half arithmetic serves 8.
// Half arithmetic runs the kernels of interp_half_kernels.h (arm64 builds);
// without them it computes as half storage does, in the input's packing.
// The half-storage bicubic loops of elempack 4, and its 3-D bilinear
// vertical blend of elempack 1 (groups of eight columns), add by fused
// multiply-add.
#ifndef QVEX_LAYER_ARM_INTERP_ARM_H_
#define QVEX_LAYER_ARM_INTERP_ARM_H_

#include <stdint.h>

#include "qvex/layer/interp.h"

namespace qvex {

class InterpArm : public Interp {
 public:
  InterpArm();

  using Interp::forward;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int forward_bfloat16(const std::vector<Tensor>& bottom_blobs,
                       std::vector<Tensor>& top_blobs, const Option& opt) const;
  int forward_half_storage(const std::vector<Tensor>& bottom_blobs,
                           std::vector<Tensor>& top_blobs,
                           const Option& opt) const;
  int forward_half_arithmetic(const std::vector<Tensor>& bottom_blobs,
                              std::vector<Tensor>& top_blobs,
                              const Option& opt) const;
};

// Half-precision weight tables: the offsets of build_linear_weights and
// build_cubic_weights, the weights rounded to half (IEEE binary16 bits).
void build_linear_weights_half(int in, int out, int* offsets,
                               uint16_t* weights, int align_corners);
void build_cubic_weights_half(int in, int out, int* offsets,
                              uint16_t* weights, int align_corners);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_INTERP_ARM_H_
