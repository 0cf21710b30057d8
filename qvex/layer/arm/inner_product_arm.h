// Optimised InnerProduct: create_pipeline rewrites the weights once for the
// precision the options choose, and forward runs NEON kernels over them.
//
//   precision   chosen when                                weights, n outputs interleaved
//   int8        use_int8_inference, int8 weights           int8, n 8 (num_output % 8 == 0) or 1
//   fp16        use_fp16_storage                           half, n 4 (num_output % 4 == 0) or 1
//                 with use_fp16_arithmetic (arm64 half CPU)  n 8 (num_output % 8 == 0), 4 or 1
//   bf16        use_bf16_storage                           bfloat16 (truncated), n 4 or 1
//   fp32        otherwise                                  float, n 4 or 1 (shared weight_data)
//
// n is 1 without use_packing_layout. Weights are rows of num_input
// interleaved by n: row g holds, for each input i, W[n g + k][i] for k < n.
// Half weights convert each run of 4 inputs with rounding to nearest and the
// num_input % 4 tail by truncation, as stored models expect. Sums are single
// precision (int8: 32-bit integers) on every path; results are rounded to the
// input's storage after the activation, except with use_fp16_arithmetic on
// a processor with half arithmetic, where half input sums in half precision
// (single outputs in single precision, rounded once).
//
// Input and output (forward):
//   2-D input with w == num_input, elempack ep (1 or 4; 8 is repacked to 4):
//     a batch (in single precision, through the tiled matrix multiplication
//     of GemmArm, whose packers read the prepared weights as they are);
//     output 2-D (num_output, h) with the input's elemsize and ep
//     (int8: elempack 4 when the row count divides by 4, else 1; floats).
//   any other input holding exactly num_input scalars: a vector; output 1-D
//     of num_output scalars, elempack 4 (int8: 8) when packing allows, in
//     the input's storage (int8: floats). Half storage on a processor without
//     half arithmetic takes and gives floats.
//
// Half input on a processor with the widening multiply-add uses it for the
// single-precision sums. forward must see the switches create_pipeline saw (else -1). After
// create_pipeline weight_data is released; a second create_pipeline has
// nothing to prepare and returns -1. Scratch tensors come from the option's
// workspace_allocator, outputs from its blob_allocator.
#ifndef QVEX_LAYER_ARM_INNER_PRODUCT_ARM_H_
#define QVEX_LAYER_ARM_INNER_PRODUCT_ARM_H_

#include <stdint.h>

#include "qvex/layer/inner_product.h"

namespace qvex {

struct InnerProductHalfKernels;

class InnerProductArm : public InnerProduct {
 public:
  InnerProductArm();
  ~InnerProductArm() override;

  // 0; -1 without float weights for a float path or without scales for
  // int8; -100 when a prepared tensor or the inner Flatten cannot be made.
  int create_pipeline(const Option& opt) override;
  // Deletes the inner Flatten; 0 also when there is none.
  int destroy_pipeline(const Option& opt) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  Layer* flatten_layer;
  // The optimised Gemm that single-precision batches run through.
  Layer* gemm_layer;
  Tensor weight_data_packed;
  // bias_data in half precision, for half-precision sums only.
  Tensor bias_data_fp16;
  // Per output: 1 / (weight scale x input scale), 0 for a zero scale.
  Tensor dequant_scales;

 private:
  enum class Path { kNone, kFp32, kInt8, kBf16, kFp16 };

  Path choose_path(const Tensor& bottom_blob, const Option& opt) const;
  int prepare_int8_weights(const Option& opt);
  int prepare_bf16_weights(const Option& opt);
  int prepare_fp16_weights(const Option& opt);
  int prepare_fp32_weights(const Option& opt);
  // Whether half input takes half-precision sums: asked for, and the
  // processor and the build have them.
  bool half_arithmetic(const Option& opt) const;
  int forward_int8(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const;
  // A single-precision batch |x| (elempack 1 or 4) through gemm_layer, then
  // the activation.
  int forward_fp32_batch(const Tensor& x, Tensor& top_blob,
                         const Option& opt) const;
  // The float paths (fp32, bf16, fp16 storage) over one storage of
  // input/output |X| and weights |W|.
  template <typename X, typename W>
  int forward_float(const Tensor& bottom_blob, Tensor& top_blob,
                    const Option& opt) const;
  int forward_fp16_arithmetic(const Tensor& bottom_blob, Tensor& top_blob,
                              const Option& opt) const;
  // Half input and weights, single-precision sums: with the widening
  // multiply-add where the processor has it, else widening first; single
  // precision input and output on processors without half arithmetic.
  int forward_fp16_storage(const Tensor& bottom_blob, Tensor& top_blob,
                           const Option& opt) const;
  // The half-storage kernels for this processor.
  struct HalfStorageKernels {
    void (*gemv_pack4)(const uint16_t*, int, const uint16_t*, const float*, int,
                       uint16_t*, int, const float*);
    void (*gemv_pack1)(const uint16_t*, int, const uint16_t*, const float*, int,
                       uint16_t*, int, const float*);
    void (*gemm)(const uint16_t*, int, int, const uint16_t*, int, const float*,
                 int, uint16_t*, int, const float*);
  };
  HalfStorageKernels half_kernels() const;
  // |bottom_blob| as a flat run of scalars of one element type (elempack
  // 1), or empty.
  int flatten_input(const Tensor& bottom_blob, Tensor& flat,
                    const Option& opt) const;

  Path prepared_;
  // Outputs interleaved in weight_data_packed.
  int weight_pack_;
  // The half path prepared for half-precision sums.
  bool half_arithmetic_;
  // use_packing_layout as create_pipeline saw it.
  bool prepared_packing_;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_INNER_PRODUCT_ARM_H_
