// Optimised MultiHeadAttention: create_pipeline builds six inner Gemm layers
// (the three input projections with the query scaled, the output
// projection, and per head Q K^T and S V) and one Softmax over rows, hands
// them the weights and drops its own copies; forward runs the generic
// layer's arithmetic through them head by head.
//
//   q_gemm  Q' = (W_q q^T + b_q) / sqrt(d)   embed_dim x src_len
//   k_gemm  K' = W_k k^T + b_k               embed_dim x dst_len
//   v_gemm  V' = W_v v^T + b_v               embed_dim x dst_len
//   qk_gemm S_h = Q'_h^T K'_h (+ mask)       src_len x dst_len per head
//   qk_softmax over each row of S
//   qkv_gemm O'_h = (S_h V'_h^T)^T           d x src_len per head
//   o_gemm  output = O'^T W_o^T + b_o        src_len x embed_dim
//
// Inputs may be packed (their lengths are h x elempack); a packed mask is
// unpacked first. Half storage follows the options where the processor has
// half arithmetic; bfloat16 is not used. forward returns -1 for blobs that
// fit no role or shape (as MultiHeadAttention), -100 when S or O' cannot be
// allocated, and otherwise the first non-zero result of an inner layer.
// destroy_pipeline deletes the inner layers: qk_softmax, then the Gemm
// layers in the order above (q, k, v, o, qk, qkv).
#ifndef QVEX_LAYER_ARM_MULTI_HEAD_ATTENTION_ARM_H_
#define QVEX_LAYER_ARM_MULTI_HEAD_ATTENTION_ARM_H_

#include <vector>

#include "qvex/layer/multi_head_attention.h"

namespace qvex {

class MultiHeadAttentionArm : public MultiHeadAttention {
 public:
  MultiHeadAttentionArm();
  ~MultiHeadAttentionArm() override;

  // 0, or the first non-zero result of preparing an inner layer (-100 when
  // one cannot be created).
  int create_pipeline(const Option& opt) override;
  int destroy_pipeline(const Option& opt) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  Layer* q_gemm;
  Layer* k_gemm;
  Layer* v_gemm;
  Layer* o_gemm;
  Layer* qk_gemm;
  Layer* qkv_gemm;
  Layer* qk_softmax;

 private:
  // The option the inner layers see: half storage only where supported,
  // no bfloat16.
  Option inner_option(const Option& opt) const;
  void delete_inner_layers(const Option& opt);
};

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_MULTI_HEAD_ATTENTION_ARM_H_
