// Optimised Convolution: create_pipeline chooses the algorithm once and
// rewrites the weights into that algorithm's layout; forward makes the same
// choice again (through the same function) and runs it.
//
//   algorithm                 when (single precision; first that holds)      weights in
//   dilation split            square kernel, dilation d > 1, stride 1,        dilation_convolution
//                             packing off (and, in forward, output >= d)
//   Winograd F(6,3)/(4,3)/(2,3) 3x3 s1 d1, Winograd switches, 8+ channels     weight_data_winograd63/43/23
//   pack-block direct         1->4 3x3 s1/s2                                  weight_data_packed
//   matrix multiply (im2col)  1x1, or use_sgemm_convolution and wide/large     weight_data_gemm
//   specialised direct        4->4 3x3 s2, 5x5 s1/s2; 1->4 7x7 s2             weight_data_packed (pack-block)
//                             1->1 3x3 s2                                     weight_data_k3s2
//                             1->1 5x5, 7x7 s1/s2, 4x4 s4                     weight_data_packed (shares weight_data)
//   blocked direct            everything else                                 weight_data_packed (blocked)
//
// ("a->b": input and output elempack.) bfloat16 storage makes the same
// choice without the dilation split, with half the cache budget and the
// blocked layout in place of the stride-2 and shared ones; its Winograd
// weights stay single precision. Half precision (arm64 processors with half
// arithmetic) with single-precision sums (storage) runs the blocked direct
// kernel over half weights. With half sums (use_fp16_arithmetic,
// bias_data_fp16, channels packed by 8 where the count allows) it chooses
// among Winograd (16+ channels), the matrix multiply, the pack-block kernel
// (8->8 3x3, 5x5 s1/s2; 1->8 3x3 s1/s2, 7x7 s2; 4->4 3x3 s1; 1->4 3x3
// s1/s2) and the blocked kernel, all over half weights.
// int8 weights with use_int8_inference (and scales) sum in 32-bit integers:
// integer Winograd F(4,3)/F(2,3) (3x3 s1 d1, 8+ channels, Winograd switches,
// no dot products; weight_data_winograd43/23), matrix multiply over image
// columns (use_sgemm_convolution, weight_data_gemm) or direct convolution
// (weight_data_packed), the last two with the int8 matrix-multiply, the
// dot-product or the generic kernels, whichever the processor has first;
// then dequantize to float (bias, activation; 2-byte outputs under half or
// bfloat16 storage) or, with int8_scale_term above 100, requantize to int8.
//
// A 1-D input under a 1x1 kernel is the same convolution of a 1x1 image of
// w channels; its output is 1-D again. Outputs come from the option's
// blob_allocator, padded copies and workspaces from its workspace_allocator.
// The thread count create_pipeline resolved (load_num_threads) tiles the
// matrix-multiply and Winograd paths for every later call.
//
// Results: 0; -1 (after one error line for a refused configuration) for
// options, an input packing or a channel count unlike create_pipeline's,
// int8 weights on a float path, or a half input of elempack 8; -100 when a
// tensor cannot be allocated or the padded input is smaller than the dilated
// kernel. After create_pipeline weight_data is released; a second
// create_pipeline is not supported. Layer operations run on the calling
// thread; forward only reads the layer.
#ifndef QVEX_LAYER_ARM_CONVOLUTION_ARM_H_
#define QVEX_LAYER_ARM_CONVOLUTION_ARM_H_

#include <vector>

#include "qvex/layer/convolution.h"

namespace qvex {

class ConvolutionArm : public Convolution {
 public:
  // The algorithms, one per weight field (the blocked, pack-block and shared
  // layouts all live in weight_data_packed).
  enum class Algorithm {
    kNone,
    kDilation,
    kWinograd23,
    kWinograd43,
    kWinograd63,
    kGemm,
    kPackBlock,
    kStride2,
    kShared,
    kBlocked,
  };
  // The storage a pipeline was prepared for.
  enum class Precision {
    kNone,
    kFp32,
    kBf16,
    kFp16Storage,
    kFp16Arithmetic,
    kInt8,
  };

  ConvolutionArm();
  ~ConvolutionArm() override;

  int create_pipeline(const Option& opt) override;
  int destroy_pipeline(const Option& opt) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  // Weights (and bias) as inputs 1 (and 2): an inner Convolution per call.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  // The choice of each precision, for |elempack| -> |out_elempack| over
  // |num_input| channels. |outw| and |outh| are the output size, or 0 when
  // unknown (create_pipeline): the dilation split needs an output of at
  // least the dilation each way.
  Algorithm choose_fp32(int elempack, int out_elempack, int num_input,
                        int outw, int outh, const Option& opt) const;
  Algorithm choose_bf16(int elempack, int out_elempack, int num_input,
                        const Option& opt) const;
  // Half precision: with use_fp16_arithmetic off always the blocked kernel.
  Algorithm choose_fp16(int elempack, int out_elempack, int num_input,
                        const Option& opt) const;
  // The int8 choice for |num_input| channels: kWinograd43 or kWinograd23
  // (processors without dot products), kGemm, or kBlocked (direct over
  // weight_data_packed).
  Algorithm choose_int8(int num_input, const Option& opt) const;

  // What create_pipeline prepared (kNone before it ran).
  Precision prepared_precision() const { return precision_; }
  Algorithm prepared_algorithm() const { return algorithm_; }

  Layer* activation_layer;
  int load_num_threads;
  Tensor weight_data_packed;
  Tensor weight_data_k3s2;
  Tensor weight_data_gemm;
  Tensor weight_data_winograd23;
  Tensor weight_data_winograd43;
  Tensor weight_data_winograd63;
  Layer* dilation_convolution;
  Tensor bias_data_fp16;
  Tensor dequant_scales;

 private:
  // The weights of |algorithm| in |precision|; -100 when a tensor cannot be
  // made.
  int prepare(Algorithm algorithm, Precision precision, int num_input,
              int elempack, int out_elempack);
  int make_dilation_layer(const Option& opt);
  int prepare_fp16_pipeline(int num_input, const Option& opt);
  int create_pipeline_int8(int num_input, const Option& opt);
  int forward_int8(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const;
  // The rules after the dilation split, shared by both precisions.
  Algorithm choose_direct_or_gemm(int elempack, int out_elempack,
                                  int num_input, bool bf16,
                                  const Option& opt) const;
  // Whether the field |algorithm| reads holds weights.
  bool filled(Algorithm algorithm) const;

  int forward_1d(const Tensor& bottom_blob, Tensor& top_blob,
                 const Option& opt) const;
  int forward_float(const Tensor& bottom_blob, Tensor& top_blob,
                    const Option& opt) const;
  int forward_dilated_by_phases(const Tensor& bordered, Tensor& top_blob,
                                const Option& opt) const;
  int winograd_convolution_forward(Algorithm algorithm, const Tensor& bordered,
                                   Tensor& top_blob, bool bf16,
                                   const Option& opt) const;
  int winograd_forward_fp16(Algorithm algorithm, const Tensor& bordered,
                            Tensor& top_blob, const Option& opt) const;
  int forward_gemm(const Tensor& bordered, Tensor& top_blob,
                   Precision precision, const Option& opt) const;
  // The thread count the tiles were made for.
  int tile_threads(const Option& opt, const char* path) const;

  Precision precision_;
  Algorithm algorithm_;
  // Input elempack and channel count the weights were laid out for.
  int prepared_elempack_;
  int prepared_num_input_;
  // The int8 instruction family the weights were laid out for (0 generic,
  // 1 dot product, 2 int8 matrix multiply).
  int int8_family_;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION_ARM_H_
