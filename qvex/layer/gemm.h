// Gemm (registry index 74): general matrix multiplication,
// alpha x (A B + beta x C), with A (M x K), B (K x N) and an optional C,
// each an input blob or a constant stored with the layer. The reference
// arithmetic: one product and one sum at a time, k in order.
//
//   A 2x3 [1 2 3 | 4 5 6], B 3x1 [1 1 1]^T, no C        -> 2x1 [6 | 15]
//   transB: B given as N x K; output_transpose: N x M output
//   C 1-D of N values (also when M == N): added per column
//
// Parameters: 0 alpha (1), 1 beta (1), 2 transA, 3 transB, 4 constantA, 5
// constantB, 6 constantC, 7 constantM, 8 constantN, 9 constantK, 10
// constant_broadcast_type_C (-1 none, 0 scalar, 1 M, 2 M x 1, 3 M x N, 4
// 1 x N), 11 output_N1M (output w N, h 1, c M), 12 output_elempack, 13
// output_elemtype, 14 output_transpose, 20..22 constant tile sizes (read,
// not used by this class). Constants are loaded in the order A, B, C.
//
// Inputs: the operands that are not constant, in the order A, B, then C
// when the blob list is one longer. Single precision, elempack 1; a 3-D
// matrix has one row per channel. Output from the option's blob_allocator;
// transposed working copies from its workspace_allocator.
#ifndef QVEX_LAYER_GEMM_H_
#define QVEX_LAYER_GEMM_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class Gemm : public Layer {
 public:
  Gemm();

  // -1 (with a log line) for a constant operand without its sizes or an
  // unknown broadcast type of a constant C.
  int load_param(const ParamDict& pd) override;
  // -100 when a constant comes back empty.
  int load_model(const ModelBin& mb) override;
  // 0; -1 for missing inputs, inputs that are not single precision, A and
  // B of different K, or a C that does not cover its broadcast; -100 when a
  // tensor cannot be allocated.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  // The blob-list forward with one input and one output.
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  float alpha;
  float beta;
  int transA;
  int transB;
  int constantA;
  int constantB;
  int constantC;
  int constantM;
  int constantN;
  int constantK;
  int constant_broadcast_type_C;
  int output_N1M;
  int output_elempack;
  int output_elemtype;
  int output_transpose;
  int constant_TILE_M;
  int constant_TILE_N;
  int constant_TILE_K;

  Tensor A_data;
  Tensor B_data;
  Tensor C_data;
};

}  // namespace qvex

#endif  // QVEX_LAYER_GEMM_H_
