// RNNArm: RNN with weights regrouped in blocks of four units, four-lane
// fused multiply-add and vec_tanh for the blocks, and a bfloat16 storage
// path. Units past the last full block take the scalar path with tanhf,
// so for fewer than four units the results equal RNN's bit for bit.
//
// Packed (per direction channel): input_weights_packed rows of 4 x I, row
// k < N/4 holding [W(4k)[i], W(4k+1)[i], W(4k+2)[i], W(4k+3)[i]] per input
// i, then one row per remaining unit with its I weights first;
// recurrent_weights_packed the same with N; biases_packed the plain biases.
// create_pipeline packs half precision (rounded to nearest even; the
// biases through the Cast layer's rules) when the processor has half-
// precision arithmetic and the option's use_fp16_storage is on, else
// bfloat16 (truncated) when use_bf16_storage is on, else single precision;
// it releases the plain weights and returns -100 when a packed tensor
// cannot be allocated. A forward call runs the passes of the packed layout
// (16-bit input for the 16-bit layouts, 32-bit for single precision) and
// returns -1 for input of another storage. With half precision, the
// option's use_fp16_arithmetic at create_pipeline picks the layout on arm64:
// blocks of eight units (then one of four) for half-precision sums
// (recurrent_fp16.h), else the layout above with single-precision fused
// sums of widened halves (the terms past the last group of four fused
// too); every forward runs the passes of the packed layout.
#ifndef QVEX_LAYER_ARM_RNN_ARM_H_
#define QVEX_LAYER_ARM_RNN_ARM_H_

#include <vector>

#include "qvex/layer/arm/recurrent_arm.h"
#include "qvex/layer/rnn.h"

namespace qvex {

class RNNArm : public RNN {
 public:
  RNNArm();

  int create_pipeline(const Option& opt) override;
  int forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
              const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  Tensor input_weights_packed;
  Tensor biases_packed;
  Tensor recurrent_weights_packed;

 private:
  int create_pipeline_bf16(const Option& opt);
  int create_pipeline_fp16(const Option& opt);
  int forward_fp16_arithmetic(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops,
                              const Option& opt, bool blob_vector) const;
  template <typename E>
  int pack_16bit(const Option& opt, int bias_type, PackedLayout layout);
  template <typename E>
  int run(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops, const Option& opt,
          bool blob_vector) const;

  PackedLayout layout_ = PackedLayout::kNone;
};

// One direction over the packed weights of one direction channel (|wx|,
// |b|, |wh| rows as above); |hidden_state| holds N single-precision values.
// 0, or -100 when the scratch cannot be allocated.
int rnn_direction_pass_fp32(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt);
// The same with bfloat16 input, output and weights; arithmetic and the
// state in single precision.
int rnn_direction_pass_bf16(const Tensor& input, Tensor& output, int reverse,
                            const Tensor& wx, const Tensor& b, const Tensor& wh,
                            float* hidden_state, const Option& opt);

// The same with half-precision input, output and weights.
int rnn_direction_pass_fp16_storage(const Tensor& input, Tensor& output, int reverse,
                                    const Tensor& wx, const Tensor& b, const Tensor& wh,
                                    float* hidden_state, const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_RNN_ARM_H_
