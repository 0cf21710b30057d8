// MatMul (registry index 87): the batched product of two input blobs A and B
// with the broadcasting of n-dimensional matrix multiplication. The last two
// dimensions of an operand are a matrix (h rows of w), a 1-D operand is a
// vector, and depth and channels are batch dimensions where an extent of 1
// is reused.
//
//   A (w 4, h 3) x B (w 5, h 4)               -> (w 5, h 3)
//   A (w 4, h 3) x B (w 4, h 5), transB 1     -> (w 5, h 3), the same values
//   A 1-D (4) x B 3-D (w 6, h 4, c 2)         -> 2-D (6, 2)
//   A 4-D (d 2, c 1) x B 4-D (d 1, c 3)       -> 4-D (N, M, 2, 3)
//
// Cases by (A.dims, B.dims): (1, 1) dot product, 1 element; (2, 2) matrix
// product (N, M); (1, 2) row vector times matrix, N elements; (2, 1) matrix
// times vector, M elements; (1, 3 or 4) the vector times each matrix of B,
// (N, B.c) or (N, B.d, B.c); (3 or 4, 1) each matrix of A times the vector,
// (M, A.c) or (M, A.d, A.c); largest 3: (N, M, max c), a 2-D operand one
// channel; largest 4: (N, M, max d, max c), a 3-D operand (w, h, c) viewed
// as (w, h, d = c, c = 1). Anything else logs "impossible matmul %d %d" and
// returns -1. M = A.h, K = A.w, N = B.h with transB else B.w.
//
// Each output is the sum over k in order of A[i][k] x B[k][j], single
// precision from 0. Parameters: 0 transB (the matrices of B stored N x K).
// Inputs: single precision, elempack 1. forward returns -1 for K of B unlike
// K of A, batch extents that neither match nor are 1, or other inputs; -100
// when the output (blob_allocator) or the transposed copy of B
// (workspace_allocator) cannot be allocated.
#ifndef QVEX_LAYER_MATMUL_H_
#define QVEX_LAYER_MATMUL_H_

#include <stddef.h>

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class MatMul : public Layer {
 public:
  MatMul();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int transB;
};

namespace matmul_internal {

// The products a pair of operands asks for, shared by MatMul and MatMulArm.
struct Plan {
  int M = 0, N = 0, K = 0;
  // Output shape.
  int dims = 0, w = 0, h = 1, d = 1, c = 1;
  // B's matrices as stored: N x K (true) or K x N.
  bool b_trans = false;
  // How the products are laid out (matmul.cc).
  int kind = 0;
  // Batch extents of A, B and the output (depth, channels) and, for A and B,
  // the step in scalars between their matrices along each.
  int a_d = 1, a_c = 1, b_d = 1, b_c = 1, out_d = 1, out_c = 1;
  size_t a_dstep = 0, a_cstep = 0, b_dstep = 0, b_cstep = 0;
};

// One M x N product: offsets in scalars of A's matrix (M rows of K), B's
// matrix (stored as the plan says) and the output (M rows of N, compact).
struct Product {
  size_t a, b, out;
};

// The plan for A and B, or -1 (logged) for an impossible pair, a K of B
// unlike A's or batch extents that do not broadcast.
int plan_matmul(const Tensor& A, const Tensor& B, int transB, Plan* plan);
// Every product of |plan| into |top| (created with the plan's shape).
std::vector<Product> matmul_products(const Plan& plan, const Tensor& top);

}  // namespace matmul_internal
}  // namespace qvex

#endif  // QVEX_LAYER_MATMUL_H_
