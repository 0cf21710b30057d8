// Optimised Deconvolution (registry index 8): create_pipeline prepares the
// weights once for the precision the option chooses; forward runs them on
// packed tensors and crops as the generic class does.
//
//   precision     route                        weights
//   fp32          matrix (use_sgemm_conv.)     an inner Gemm (index 74) over
//                                              num_input rows of maxk x
//                                              num_output values; the forward
//                                              adds its rows into the output
//   fp32          direct, pack 1/1, 3x3 or     weight_data itself, unflipped,
//                   4x4, stride 1 or 2,         for the scatter kernels
//                   dilation 1
//   fp32          other direct pack 1/1        flipped, contiguous (1-D)
//   fp32 / bf16 / direct (gather)              flipped, packed: channel b =
//   fp16                                       outputs b*op.., row r =
//                                              inputs r*ep.., element k the
//                                              kernel position, lane
//                                              i * op + j
//   fp16 arith.   matrix (use_sgemm_conv.)     an inner half Gemm
//   fp16 arith.   direct, pack 1/1, 4x4,       weight_data in half,
//                   stride 2, dilation 1        unflipped, for the scatter
//
// Packing: ep (inputs) and op (outputs) are 4 when use_packing_layout is on
// and the count divides by 4, else 1; 8 under half arithmetic when it
// divides by 8. bfloat16 truncates, half rounds to nearest even; sums are
// single precision except in the half-arithmetic packed kernels and matrix
// route (deconvolution_half_kernels.h, arm64 only).
//
//   layer->create_pipeline(opt);      // opt.use_sgemm_convolution -> Gemm
//   layer->forward(x, y, opt);        // x: w x h x c/ep, y: cropped, op
//
// forward: 0; -100 for a tensor that cannot be allocated, a failing inner
// layer's status, or a refused crop; -1 with one logged line for an input
// the prepared weights cannot serve (another storage or channel count, an
// input packing without a kernel, half arithmetic where the processor or
// build has none). An input packed otherwise than the weights is repacked.
// create_pipeline: 0, -100 when a prepared tensor or an inner layer cannot
// be made (what was made is released, weight_data kept), the inner layers'
// first non-zero status; on a prepared layer 0 unchanged. Scratch from the
// option's workspace_allocator, outputs from its blob_allocator. Caller's
// thread only.
#ifndef QVEX_LAYER_ARM_DECONVOLUTION_ARM_H_
#define QVEX_LAYER_ARM_DECONVOLUTION_ARM_H_

#include <vector>

#include "qvex/layer/deconvolution.h"

namespace qvex {

class DeconvolutionArm : public Deconvolution {
 public:
  DeconvolutionArm();
  ~DeconvolutionArm() override;

  int create_pipeline(const Option& opt) override;
  // Destroys and deletes the activation and Gemm layers; the prepared
  // tensors stay until the destructor.
  int destroy_pipeline(const Option& opt) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  // The dynamic-weight form: one inner Deconvolution per call, its first
  // non-zero status returned.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  // The storage pipelines create_pipeline hands over to; 0 or -100.
  int create_pipeline_bf16(const Option& opt);
  int create_pipeline_fp16(const Option& opt);
  int forward_bf16(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const;
  int forward_fp16_storage(const Tensor& bottom_blob, Tensor& top_blob,
                           const Option& opt) const;
  // Half sums in the packed kernels and the matrix route; -1 (logged) where
  // the processor or the build has no half arithmetic.
  int forward_fp16_arithmetic(const Tensor& bottom_blob, Tensor& top_blob,
                              const Option& opt) const;

  Layer* activation_layer;
  Layer* gemm_layer;
  Tensor weight_data_packed;
  Tensor bias_data_fp16;
  // The thread count the inner Gemm packed its tiles for (the resolved one
  // when the option said 0); 0 off the matrix route.
  int gemm_num_threads;

 private:
  enum class Prepared { kNone, kFp32, kFp32Gemm, kBf16, kFp16, kFp16Arith };

  int num_input() const;
  int create_pipeline_fp32(const Option& opt);
  // The matrix route's inner Gemm, rows packed by |out_elempack|, prepared
  // in single precision or (|half|) as the option says.
  int create_gemm(int out_elempack, bool half, const Option& opt);
  // Releases whatever a failed pipeline made.
  void drop_prepared(const Option& opt);
  // The checks every path shares; -1 (logged) when |in| does not fit.
  // |input| is |in| in the packing the weights were prepared for (-100 when
  // the repacked copy cannot be allocated).
  int check_input(const Tensor& in, Prepared want, Tensor& input,
                  const Option& opt) const;
  // The uncropped output of |in|: |top_blob| itself when no crop follows.
  int create_full(const Tensor& in, Tensor& top_blob, Tensor& full,
                  size_t scalar, const Option& opt) const;
  int forward_gemm(const Tensor& in, Tensor& full, const Option& opt) const;
  // The gather kernels over 16-bit storage: half (|half|) or bfloat16.
  int forward_16bit_storage(const Tensor& bottom_blob, Tensor& top_blob,
                            bool half, const Option& opt) const;
  // The activation layer over the finished output, when there is one.
  int activate_in_place(Tensor& full, const Option& opt) const;

  Prepared prepared_;
  int elempack_;
  int out_elempack_;
  // The weights are weight_data unflipped (in single or half precision),
  // for a pack-1 scatter kernel.
  bool scatter_;
};

// The pack-1 scatter kernels of the single-precision direct route: K x K
// kernels at stride S, dilation 1, over unflipped weights (p x channels + q)
// x K x K into an allocated full-size |out|. Each channel starts from its
// bias (0 when |bias| is null), then gains input channel by input channel,
// input row by input row, four input columns a step and then one at a time;
// each product rounded, then added. No activation.
void deconvolution_4x4_stride2_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias);
void deconvolution_4x4_stride1_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias);
void deconvolution_3x3_stride2_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias);
void deconvolution_3x3_stride1_pack1(const Tensor& in, Tensor& out,
                                     const float* weights, const float* bias);

// A dynamic weight or bias blob of the transposed classes as one unpacked
// run of floats (half and bfloat16 blobs widened as the option's storage
// says), from the workspace allocator; empty when that fails.
Tensor unpacked_float_blob(const Tensor& blob, const Option& opt);

// The weights-as-inputs forward of both transposed classes: the weight blob
// (w, h kernel, d outputs per group) and the bias blob become the model of a
// fresh inner layer of registry |index| with |layer|'s geometry and |group|,
// which runs |data| into |top|. The caller has checked the shapes; returns
// the first failing status, -100 when a workspace cannot be had.
template <typename TransposedLayer>
int forward_with_weight_inputs(const TransposedLayer& layer, int index,
                               int group, const Tensor& data,
                               const Tensor& weight_blob,
                               const Tensor* bias_blob, Tensor& top,
                               const Option& opt);

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_DECONVOLUTION_ARM_H_
