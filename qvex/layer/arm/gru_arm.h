// GRUArm: GRU with the weights of four units packed side by side (reset and
// update interleaved per input, then the candidate), four partial sums per
// gate with fused multiply-add, vec_sigmoid and vec_tanh for the blocks,
// and a bfloat16 storage path. The at most three units past the last block
// take the generic scalar arithmetic, so for output_size below four the
// results equal GRU's bit for bit.
//
// Packed per direction channel (H units, S inputs, G = H / 4, M = 4G):
// input_weights_packed rows of 12 S values, row g < G holding per input i
// reset[4g..4g+3] then update[4g..4g+3] at 8i, the candidate at 8S + 4i;
// row G + m (unit M + m) reset and update alternating at 2i, 2i + 1, the
// candidate at 2S + i. recurrent_weights_packed the same with H.
// biases_packed 4H values: per block [b0 x4, b1 x4, b3 x4, b2 x4], per
// remaining unit [b0, b1, b3, b2]. create_pipeline packs half precision
// (rounded to nearest even) when the processor has half-precision
// arithmetic and the option's use_fp16_storage is on, else bfloat16
// (truncated) when use_bf16_storage is on, else single precision; it
// releases the plain weights and returns -100 when a packed tensor cannot
// be allocated. A forward call runs the passes of the packed layout (16-bit
// input for the 16-bit layouts, 32-bit for single precision) and returns -1
// for input of another storage. With half precision the option's
// use_fp16_arithmetic selects half-precision sums on arm64
// (recurrent_fp16.h; the returned state then stays in single precision),
// else the sums are single-precision fused multiply-adds of widened halves.
#ifndef QVEX_LAYER_ARM_GRU_ARM_H_
#define QVEX_LAYER_ARM_GRU_ARM_H_

#include <vector>

#include "qvex/layer/arm/recurrent_arm.h"
#include "qvex/layer/gru.h"

namespace qvex {

class GRUArm : public GRU {
 public:
  GRUArm();

  int create_pipeline(const Option& opt) override;
  int forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
              const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int create_pipeline_bf16(const Option& opt);
  int create_pipeline_fp16(const Option& opt);

  Tensor input_weights_packed;
  Tensor biases_packed;
  Tensor recurrent_weights_packed;

 private:
  int forward_fp16_arithmetic(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops,
                              const Option& opt, bool blob_vector) const;
  bool uses_half_arithmetic(const std::vector<Tensor>& bottoms, const Option& opt) const;
  template <typename E>
  int run(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops, const Option& opt,
          bool blob_vector) const;

  PackedLayout layout_ = PackedLayout::kNone;
};

// One direction over one channel of the packed tensors; |hidden_state| (H
// values) is read and updated. 0, or -100 when the gate buffer cannot be
// allocated.
int gru_direction_pass_fp32(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt);
// The same with bfloat16 input, output and packed weights.
int gru_direction_pass_bf16(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt);

// The same with half-precision input, output and packed weights.
int gru_direction_pass_fp16_storage(const Tensor& input, Tensor& output, int reverse,
                                    const Tensor& wx, const Tensor& b, const Tensor& wh,
                                    float* hidden_state, const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_GRU_ARM_H_
