// LSTMArm: LSTM with the four gates of each cell unit interleaved (elempack
// 4: one element holds [input, forget, output, candidate] of one unit for
// one input value), four-lane fused multiply-add into four partial sums per
// unit, vec_sigmoid and vec_tanh for full groups of four units, and a
// bfloat16 storage path. With I, P and H below four the results equal
// LSTM's bit for bit; the last H mod 4 units always use expf and tanhf.
//
// create_pipeline packs half precision (rounded to nearest even) when the
// processor has half-precision arithmetic and the option's
// use_fp16_storage is on, else bfloat16 (truncated) when use_bf16_storage
// is on, else single precision; it releases input_weights, gate_bias and
// recurrent_weights (projection_weights stays, read in single precision)
// and returns -100 when a packed tensor cannot be allocated. A forward call
// runs the passes of the packed layout (16-bit input for the 16-bit
// layouts, 32-bit for single precision) and returns -1 for input of
// another storage. With half precision, the option's use_fp16_arithmetic at
// create_pipeline picks the layout on arm64: pairs of units per row for
// half-precision gate sums (recurrent_fp16.h), else the layout above with
// single-precision fused sums of widened halves (the terms past the last
// group of four fused too); every forward runs the passes of the packed
// layout.
#ifndef QVEX_LAYER_ARM_LSTM_ARM_H_
#define QVEX_LAYER_ARM_LSTM_ARM_H_

#include <vector>

#include "qvex/layer/arm/recurrent_arm.h"
#include "qvex/layer/lstm.h"

namespace qvex {

class LSTMArm : public LSTM {
 public:
  LSTMArm();

  int create_pipeline(const Option& opt) override;
  int forward(const std::vector<Tensor>& bottom_blobs, std::vector<Tensor>& top_blobs,
              const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  Tensor input_weights_packed;
  Tensor gate_bias_packed;
  Tensor recurrent_weights_packed;

 private:
  int create_pipeline_bf16(const Option& opt);
  int create_pipeline_fp16(const Option& opt);
  int forward_fp16_arithmetic(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops,
                              const Option& opt, bool blob_vector) const;
  template <typename E>
  int run(const std::vector<Tensor>& bottoms, std::vector<Tensor>& tops, const Option& opt,
          bool blob_vector) const;

  PackedLayout layout_ = PackedLayout::kNone;
};

// One direction over one channel of the packed tensors; |projection| the
// channel of projection_weights, or null when P == H. |hidden_state| (P
// values) and |cell_state| (H values) are read and updated. 0, or -100 when
// scratch cannot be allocated.
int lstm_pass_packed(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
                     const Tensor& bias, const Tensor& wh, const float* projection,
                     int cell_size, float* hidden_state, float* cell_state,
                     const Option& opt);
// The same with bfloat16 input, output and packed weights.
int lstm_pass_bf16(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
                   const Tensor& bias, const Tensor& wh, const float* projection,
                   int cell_size, float* hidden_state, float* cell_state, const Option& opt);

// The same with half-precision input, output and packed weights.
int lstm_pass_fp16_storage(const Tensor& input, Tensor& output, int reverse, const Tensor& wx,
                           const Tensor& bias, const Tensor& wh, const float* projection,
                           int cell_size, float* hidden_state, float* cell_state,
                           const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_LSTM_ARM_H_
