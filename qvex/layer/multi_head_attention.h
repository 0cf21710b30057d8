// MultiHeadAttention (registry index 79): scaled dot-product attention with
// several heads, learned input and output projections and an optional
// additive mask, computed here with plain loops.
//
//   q (w embed_dim, h src_len), k (w key_dim, h dst_len), v (w value_dim,
//   h dst_len) -> output (w embed_dim, h src_len)
//   per head h of d = embed_dim / num_heads features:
//     Q = (W_q q + b_q) / sqrt(d), K = W_k k + b_k, V = W_v v + b_v
//     S = softmax over keys of (Q K^T + mask), O = S V
//   output = W_o [O of every head, head-major] + b_o
//
// Parameters: 0 embed_dim, 1 num_heads (1), 2 weight_data_size
// (embed_dim^2), 3 key_dim (embed_dim), 4 value_dim (embed_dim), 5 attn_mask
// (non-zero: the last blob is an additive mask, w dst_len, h src_len, or 3-D
// with one such matrix per head). Weights in this order, one row per output
// feature: q weights, q bias, k weights, k bias, v weights, v bias, out
// weights, out bias (biases plain floats).
//
// Blobs by count: 1 q = k = v; 2 q, k = v (with attn_mask: q = k = v, mask);
// 3 q, k, v (with attn_mask: q, k = v, mask); 4 q, k, v, mask.
//
// load_param returns -1 for an embed_dim that num_heads does not divide or
// a weight_data_size other than embed_dim^2; load_model -100 for a missing
// tensor. forward: single precision, elempack 1; -1 for inputs of other
// shapes or types and for an output that cannot be allocated, -100 for a
// workspace that cannot.
#ifndef QVEX_LAYER_MULTI_HEAD_ATTENTION_H_
#define QVEX_LAYER_MULTI_HEAD_ATTENTION_H_

#include <vector>

#include "qvex/layer.h"

namespace qvex {

class MultiHeadAttention : public Layer {
 public:
  MultiHeadAttention();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  int embed_dim;
  int num_heads;
  int weight_data_size;
  int key_dim;
  int value_dim;
  int attn_mask;

  Tensor q_weight_data;
  Tensor q_bias_data;
  Tensor k_weight_data;
  Tensor k_bias_data;
  Tensor v_weight_data;
  Tensor v_bias_data;
  Tensor out_weight_data;
  Tensor out_bias_data;

 protected:
  // The blobs q, k, v and mask (null without one) by count and attn_mask;
  // false for a count that fits no role.
  bool select_blobs(const std::vector<Tensor>& bottom_blobs, const Tensor** q,
                    const Tensor** k, const Tensor** v,
                    const Tensor** mask) const;
  // Whether the blobs' shapes fit the parameters: q w embed_dim, k w key_dim,
  // v w value_dim, k and v of one length, a mask of src_len x dst_len (per
  // head when 3-D). Lengths count scalar rows (h x elempack).
  bool shapes_fit(const Tensor& q, const Tensor& k, const Tensor& v,
                  const Tensor* mask) const;
};

}  // namespace qvex

#endif  // QVEX_LAYER_MULTI_HEAD_ATTENTION_H_
