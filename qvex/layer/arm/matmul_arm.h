// Optimised MatMul: every matrix product of MatMul's cases (matmul.h) runs
// through one inner Gemm (GemmArm) created by create_pipeline, on views of
// the operands, writing straight into the output's slices.
//
//   create_pipeline(opt);  // gemm: transB as the layer's, no constants,
//                          // output_elempack 1
//   forward({A, B}, tops, opt);  // shapes and values as MatMul
//
// Inputs elempack 1 in the storage the options imply (single precision,
// bfloat16 or half), output in A's element size. forward returns -1 for an
// impossible pair ("impossible matmul %d %d"), K of B unlike A's or batch
// extents that do not broadcast, -100 when the output cannot be allocated,
// and otherwise the first non-zero result of the inner Gemm. destroy_pipeline
// deletes the inner layer.
#ifndef QVEX_LAYER_ARM_MATMUL_ARM_H_
#define QVEX_LAYER_ARM_MATMUL_ARM_H_

#include <vector>

#include "qvex/layer/matmul.h"

namespace qvex {

class MatMulArm : public MatMul {
 public:
  MatMulArm();
  ~MatMulArm() override;

  // 0, or the first non-zero result of preparing the inner Gemm (-100 when
  // it cannot be created).
  int create_pipeline(const Option& opt) override;
  int destroy_pipeline(const Option& opt) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  Layer* gemm;
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_MATMUL_ARM_H_
