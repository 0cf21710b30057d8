// Optimised Convolution1D (registry index 81): create_pipeline rewrites the
// weights once for the precision the option chooses, and forward runs the
// blocked direct kernels (convolution_kernels.h, kernel height 1) or the
// packed matrix kernel (convolution1d_sgemm.h) over packed tensors.
//
//   precision            chosen when                      weights
//   fp16 (storage/arith) support_fp16_storage and          blocked, half
//                          use_fp16_storage
//   bf16                 use_bf16_storage                 blocked, bfloat16
//   fp32 matrix          packing, num_input and num_output weight_data_gemm_tiles
//                          multiples of 4, and kernel_w 1
//                          or use_sgemm_convolution on a
//                          layer that is not small
//   fp32 direct          otherwise                        blocked, float
//
// "Small": num_output < 17, num_input < 17 and 2 x kernel_w x num_input x
// num_output x dilation_w x stride_w (64-bit) <= a quarter of the per-core
// level-2 cache in bytes.
//
// Input: 2-D, w positions, num_input / elempack rows; elempack 1 or 4 (8
// with half arithmetic only). Output: 2-D, num_output / op rows, op 4 when
// packing is on and num_output divides by 4 (8 under half arithmetic when
// it divides by 8), else 1. Sums are single precision except under half
// arithmetic; bfloat16 results truncate, half results round to nearest even.
//
// forward: 0; -100 for a padded input or output that cannot be allocated
// (or a zero output width); -1 with one logged line for an input the
// prepared weights cannot serve (other storage, packing without a kernel,
// another channel count, matrix tiles with unpacked input). create_pipeline
// on a prepared layer returns 0 unchanged. Scratch from the option's
// workspace_allocator, outputs from its blob_allocator. Caller's thread only.
#ifndef QVEX_LAYER_ARM_CONVOLUTION1D_ARM_H_
#define QVEX_LAYER_ARM_CONVOLUTION1D_ARM_H_

#include <vector>

#include "qvex/layer/convolution1d.h"

namespace qvex {

class Convolution1DArm : public Convolution1D {
 public:
  Convolution1DArm();
  ~Convolution1DArm() override;

  // 0; -100 when a prepared tensor cannot be allocated (weight_data kept).
  int create_pipeline(const Option& opt) override;
  // Releases nothing: the prepared weights are the only copy.
  int destroy_pipeline(const Option& opt) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  // The dynamic-weight form: one inner Convolution1D per call, its first
  // non-zero status returned.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs,
              const Option& opt) const override;
  int forward_dynamic(const std::vector<Tensor>& bottom_blobs,
                      std::vector<Tensor>& top_blobs, const Option& opt) const;

  // Blocked half-precision weights and bias_data_fp16; 0 or -100.
  int prepare_fp16_weights(const Option& opt);
  // Blocked bfloat16 weights (truncated); 0 or -100.
  int prepare_bf16_weights(const Option& opt);

  // Blocked weights for the direct kernels; empty on the matrix route.
  Tensor weight_data_packed;
  // Matrix tiles for convolution1d_sgemm; empty off the matrix route.
  Tensor weight_data_gemm_tiles;
  // The thread count the tiles were packed for (the resolved one when the
  // option said 0); 0 off the matrix route.
  int gemm_num_threads;
  Tensor bias_data_fp16;

 private:
  enum class Prepared { kNone, kFp32, kFp32Gemm, kBf16, kFp16 };

  // num_input by the weight count.
  int input_channels() const;
  int prepare_fp32_weights(const Option& opt);
  int forward_gemm(const Tensor& padded, Tensor& top, const Option& opt) const;

  Prepared prepared_;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_CONVOLUTION1D_ARM_H_
