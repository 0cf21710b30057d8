// Optimised ConvolutionDepthWise (registry index 42). create_pipeline picks
// a route from the loaded parameters and prepares the weights once for the
// precision the option chooses; forward runs the depthwise kernels
// (convolution_depthwise_kernels.h, convolution_depthwise_half_kernels.h)
// or hands each group to an inner Convolution (group_convolutions).
//
//   precision          weight_data_packed (depthwise route)   kernels
//   int8               P 8 with packing and group % 8, else 1  16-bit paired
//                                                               3x3, general
//   fp16 arithmetic    P 8 / 4 / 1 (packing, group % 8 / % 4)  half sums
//   fp16 storage       P 4 / 1                                 general only
//   bf16               P 4 / 1, every window                   3x3, 5x5, general
//   fp32               P 4 / 1; P 1 only for 3x3 and 5x5,      3x3, 5x5, general
//                        dilation 1, strides 1/1 or 2/2        packed by 4
//
// The depthwise route needs channels == group == num_output; every other
// layer (and an unpacked fp32 layer of another window) takes the group
// route. Outputs: packed by 4 when packing is on and num_output % 4 == 0 (8
// under half arithmetic, and for int8 output when num_output % 8 == 0; a
// float output of packed int8 sums is packed by 4), else unpacked.
// bfloat16 stores truncate, half stores round to nearest even; int8 results
// equal ConvolutionDepthWise::forward_quantized byte for byte.
//
//   auto* dw = static_cast<ConvolutionDepthWiseArm*>(create_layer_by_index(42));
//   dw->load_param(pd); dw->load_model(mb);   // 16 channels, 3x3, group 16
//   dw->create_pipeline(opt);                 // packing on: P 4
//   dw->forward(in_packed_by_4, out, opt);    // out packed by 4
//
// forward: 0; -100 when the padded input, the output or a scratch tensor
// cannot be made, or an inner layer left its output unwritten; -1 with one
// logged line for an input the prepared weights cannot serve (another
// storage or packing, another channel count, forward before
// create_pipeline, half arithmetic on a processor without it); an inner
// layer's or the activation layer's first non-zero status otherwise.
// Outputs come from the option's blob_allocator, scratch from its
// workspace_allocator. Caller's thread only.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_ARM_H_
#define QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_ARM_H_

#include <vector>

#include "qvex/layer/convolution_depthwise.h"

namespace qvex {

class ConvolutionDepthWiseArm : public ConvolutionDepthWise {
 public:
  ConvolutionDepthWiseArm();
  ~ConvolutionDepthWiseArm() override;
  ConvolutionDepthWiseArm(const ConvolutionDepthWiseArm&) = delete;
  ConvolutionDepthWiseArm& operator=(const ConvolutionDepthWiseArm&) = delete;

  // 0; on a prepared layer 0 with nothing changed. -100 when a prepared
  // tensor or inner layer cannot be made (or the weights are not what the
  // option asks for), an inner layer's non-zero status otherwise; on
  // failure everything made so far is released and weight_data kept.
  // Dynamic-weight layers prepare nothing (-100 for int8 ones, which the
  // blob-vector form cannot feed scales).
  int create_pipeline(const Option& opt) override;
  // Destroys and deletes activation_layer and group_convolutions; the
  // prepared tensors stay until destruction.
  int destroy_pipeline(const Option& opt) override;
  // The dynamic-weight form: one inner ConvolutionDepthWise per call, its
  // first non-zero status returned.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  // The int8 computation of forward (use_int8_inference on an int8 model):
  // a float input is quantized with the input scales first; the output is
  // int8 when int8_scale_term is above 100, else single precision.
  int run_int8(const Tensor& bottom_blob, Tensor& top_blob,
               const Option& opt) const;

  // The bfloat16 computation: sums in single precision, truncating stores.
  int run_bfloat16(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const;
  // Half-precision storage: sums in single precision from bias_data,
  // rounded to nearest even when stored.
  int forward_fp16_storage(const Tensor& bottom_blob, Tensor& top_blob,
                           const Option& opt) const;
  // Half-precision arithmetic (arm64 with the extension; elsewhere -1 with
  // one error line on the depthwise route): half sums in the packed and
  // fixed-geometry kernels (convolution_depthwise_half_kernels.h).
  int forward_fp16_arithmetic(const Tensor& bottom_blob, Tensor& top_blob,
                              const Option& opt) const;

  // Steps of create_pipeline; each 0, -100 or an inner layer's status.
  int prepare_int8_weights(const Option& opt);
  int prepare_fp16_weights(const Option& opt);
  int create_group_convolutions(const Option& opt);

  Layer* activation_layer;
  std::vector<Layer*> group_convolutions;
  Tensor weight_data_packed;
  Tensor bias_data_fp16;

 private:
  enum class Precision { kNone, kFp32, kBf16, kFp16, kInt8 };

  // Channels implied by the weight count (0 when it implies none).
  int input_channels() const;
  bool depthwise() const;
  int prepare_float_weights(const Option& opt);
  // weight_data as a group x maxk tensor packed by |pack| into
  // weight_data_packed; 0 or -100.
  int pack_weights(int pack, const Option& opt);
  void release_prepared(const Option& opt);
  // Padding, output, route and kernel of the single-precision, bfloat16
  // and half-storage computations.
  int forward_float(const Tensor& bottom_blob, Tensor& top_blob,
                    const Option& opt, Precision precision) const;
  // The group route from |padded| into the already created |top_blob|:
  // groups of |g_elempack| packed inputs give |out_g_elempack| packed
  // outputs, repacked when the output is packed more widely.
  int forward_groups(const Tensor& padded, Tensor& top_blob, int g_elempack,
                     int out_g_elempack, const Option& opt) const;
  // Logs and returns -1 unless the input is what the pipeline prepared for.
  // |check_pack| also compares the input's packing with the weights'.
  int check_input(const Tensor& bottom_blob, Precision wanted,
                  bool check_pack) const;

  Precision prepared_;
  // Packing of weight_data_packed; 0 on the group route.
  int prepared_pack_;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_DEPTHWISE_ARM_H_
