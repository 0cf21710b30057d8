// The fully connected layer's kernels that need half-precision arithmetic
// or the half-precision widening multiply-add: built for arm64 only
// (inner_product_fp16.cc, armv8.2-a+fp16fml) and reached through this table,
// which is null elsewhere. InnerProductArm calls them only when the
// processor reports the feature (cpu_support_arm_fp16, cpu_support_arm_fhm).
//
//   if (const auto* k = qvex::inner_product_half_kernels())
//     k->gemv_fp16sa(x, n, w, 8, bias_h, bias, 16, out, 0, nullptr);
//
// Data are IEEE binary16 bit patterns. Weights are rows of |n| inputs with
// |pack| outputs interleaved (the layer's weight_data_packed); |bias| holds
// num_output floats and |bias_h| the same in half precision (either null
// without bias). Kernels never fail.
#ifndef QVEX_LAYER_ARM_INNER_PRODUCT_HALF_KERNELS_H_
#define QVEX_LAYER_ARM_INNER_PRODUCT_HALF_KERNELS_H_

#include <stdint.h>

namespace qvex {

struct InnerProductHalfKernels {
  // Half-precision sums. One input vector of |n| halves into num_output
  // halves, packed by |pack| (8, 4 or 1, the weights' pack).
  void (*gemv_fp16sa)(const uint16_t* x, int n, const uint16_t* w, int pack,
                      const uint16_t* bias_h, const float* bias,
                      int num_output, uint16_t* out, int act,
                      const float* params);
  // One batch row of |ep| (8, 4 or 1) rows in its lanes.
  void (*gemm_row_fp16sa)(const uint16_t* x, int ep, int n, const uint16_t* w,
                          int pack, const uint16_t* bias_h, const float* bias,
                          int num_output, uint16_t* out, int act,
                          const float* params);
  // Single-precision sums of half products by the widening multiply-add,
  // rounded to half after the activation: one input vector against weights
  // interleaved by 4 (num_output / 4 outputs of 4) or plain rows, and one
  // batch row of |ep| (4 or 1) rows against weights of |pack| 4 or 1.
  void (*innerproduct_gemv_fp16s_pack4_fhm)(const uint16_t* x, int n,
                                            const uint16_t* w, const float* bias,
                                            int num_output, uint16_t* out,
                                            int act, const float* params);
  void (*innerproduct_gemv_fp16s_pack1_fhm)(const uint16_t* x, int n,
                                            const uint16_t* w, const float* bias,
                                            int num_output, uint16_t* out,
                                            int act, const float* params);
  void (*innerproduct_gemm_fp16s_fhm)(const uint16_t* x, int ep, int n,
                                      const uint16_t* w, int pack,
                                      const float* bias, int num_output,
                                      uint16_t* out, int act,
                                      const float* params);
};

// Null in builds without these instructions.
const InnerProductHalfKernels* inner_product_half_kernels();

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_INNER_PRODUCT_HALF_KERNELS_H_
