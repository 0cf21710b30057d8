/*
 * Computes attention in plain float loops. load_param fixes the widths that load_model uses to
 * size its reads, so it has to run first. In forward, select_blobs gives each input its role and
 * shapes_fit checks it, and only then are raw pointers taken. Each head then projects its share of
 * the features, scores queries against keys, turns each score row into weights and mixes the
 * values. The heads meet again in O, from which the last loop builds the output.
 */
#include "qvex/layer/multi_head_attention.h"

#include <math.h>

#include "qvex/allocator.h"

namespace qvex {

MultiHeadAttention::MultiHeadAttention()
    : embed_dim(0),
      num_heads(1),
      weight_data_size(0),
      key_dim(0),
      value_dim(0),
      attn_mask(0) {
  one_blob_only = false;
  support_inplace = false;
}

int MultiHeadAttention::load_param(const ParamDict& pd) {
  embed_dim = pd.get_int(0, 0);
  num_heads = pd.get_int(1, 1);
  weight_data_size = pd.get_int(2, 0);
  // key_dim and value_dim fall back to embed_dim, so embed_dim has to be read before them.
  key_dim = pd.get_int(3, embed_dim);
  value_dim = pd.get_int(4, embed_dim);
  attn_mask = pd.get_int(5, 0);
  // The heads split embed_dim evenly and the square projections hold
  // embed_dim^2 weights; anything else would read past the weights.
  if (embed_dim < 1 || num_heads < 1 || key_dim < 1 || value_dim < 1 ||
      embed_dim % num_heads != 0 ||
      static_cast<long long>(weight_data_size) !=
          static_cast<long long>(embed_dim) * embed_dim)
    return -1;
  return 0;
}

int MultiHeadAttention::load_model(const ModelBin& mb) {
  // The table's order is the order in which the model data is consumed, so moving an entry would
  // load the wrong numbers into every later tensor. Counts are rows times input width: embed_dim 8
  // with key_dim 6 reads 48 key weights, 8 rows of 6.
  struct Load {
    Tensor* t;
    int n;
    int type;
  } loads[] = {
      {&q_weight_data, weight_data_size, 0}, {&q_bias_data, embed_dim, 1},
      {&k_weight_data, embed_dim * key_dim, 0}, {&k_bias_data, embed_dim, 1},
      {&v_weight_data, embed_dim * value_dim, 0}, {&v_bias_data, embed_dim, 1},
      {&out_weight_data, weight_data_size, 0}, {&out_bias_data, embed_dim, 1},
  };
  for (const Load& l : loads) {
    *l.t = mb.load(l.n, l.type);
    if (l.t->empty())
      return -100;
  }
  return 0;
}

bool MultiHeadAttention::select_blobs(const std::vector<Tensor>& bottom_blobs,
                                      const Tensor** q, const Tensor** k,
                                      const Tensor** v,
                                      const Tensor** mask) const {
  const size_t n = bottom_blobs.size();
  *mask = nullptr;
  if (n < 1 || n > 4)
    return false;
  // With attn_mask set the last blob is the mask and doesn't count as an input: 4 blobs leave 3
  // inputs, 2 leave 1. A single blob stays the query even then, and the mask remains null. Four
  // blobs without attn_mask leave 4 inputs and are refused below.
  const size_t inputs = attn_mask && n > 1 ? n - 1 : n;
  if (attn_mask && n > 1)
    *mask = &bottom_blobs[n - 1];
  if (inputs > 3)
    return false;
  *q = &bottom_blobs[0];
  *k = &bottom_blobs[inputs >= 2 ? 1 : 0];
  *v = &bottom_blobs[inputs == 3 ? 2 : inputs >= 2 ? 1 : 0];
  return true;
}

bool MultiHeadAttention::shapes_fit(const Tensor& q, const Tensor& k,
                                    const Tensor& v, const Tensor* mask) const {
  if (q.empty() || k.empty() || v.empty() || q.dims != 2 || k.dims != 2 ||
      v.dims != 2)
    return false;
  // Lengths are counted in scalar rows, so h 2 with elempack 4 is 8 queries. k and v must agree in
  // length because each key weighs exactly one value row.
  const int src_len = q.h * q.elempack;
  const int dst_len = k.h * k.elempack;
  if (q.w != embed_dim || k.w != key_dim || v.w != value_dim ||
      v.h * v.elempack != dst_len)
    return false;
  if (mask) {
    if (mask->empty() || mask->w != dst_len)
      return false;
    if (mask->dims == 2)
      return mask->h * mask->elempack == src_len;
    // A 3-D mask needs one channel per head, since forward picks the channel by head number.
    if (mask->dims == 3)
      return mask->h == src_len && mask->c * mask->elempack == num_heads &&
             mask->elempack == 1;
    return false;
  }
  return true;
}

int MultiHeadAttention::forward(const std::vector<Tensor>& bottom_blobs,
                                std::vector<Tensor>& top_blobs,
                                const Option& opt) const {
  const Tensor *qb, *kb, *vb, *mb;
  if (top_blobs.empty() || !select_blobs(bottom_blobs, &qb, &kb, &vb, &mb) ||
      !shapes_fit(*qb, *kb, *vb, mb))
    return -1;
  // The loops below index single floats, so packed or differently sized elements are turned away
  // here; mb may be null.
  for (const Tensor* t : {qb, kb, vb, mb})
    if (t && (t->elemsize != 4u || t->elempack != 1))
      return -1;
  const int src_len = qb->h;
  const int dst_len = kb->h;
  const int d = embed_dim / num_heads;
  const float scale = 1.f / sqrtf(static_cast<float>(d));

  Tensor& top = top_blobs[0];
  top.create_2d(embed_dim, src_len, 4u, opt.blob_allocator);
  if (top.empty())
    return -1;
  Allocator* ws = opt.workspace_allocator;
  // Q, K, VT and S have one channel per head. VT is stored transposed, one row of dst_len values
  // per feature, so that a score row and a value row are both walked contiguously. O has one
  // channel per query instead, with a row of d features for each head.
  Tensor Q, K, VT, S, O;
  Q.create_3d(d, src_len, num_heads, 4u, ws);
  K.create_3d(d, dst_len, num_heads, 4u, ws);
  VT.create_3d(dst_len, d, num_heads, 4u, ws);
  S.create_3d(dst_len, src_len, num_heads, 4u, ws);
  O.create_3d(d, num_heads, src_len, 4u, ws);
  if (Q.empty() || K.empty() || VT.empty() || S.empty() || O.empty())
    return -100;

  const float* q = qb->ptr<const float>();
  const float* k = kb->ptr<const float>();
  const float* v = vb->ptr<const float>();
  const float* qw = q_weight_data.ptr<const float>();
  const float* kw = k_weight_data.ptr<const float>();
  const float* vw = v_weight_data.ptr<const float>();
  const float* qbias = q_bias_data.ptr<const float>();
  const float* kbias = k_bias_data.ptr<const float>();
  const float* vbias = v_bias_data.ptr<const float>();
  for (int h = 0; h < num_heads; h++) {
    float* Qh = Q.channel_ptr<float>(h);
    float* Kh = K.channel_ptr<float>(h);
    float* VTh = VT.channel_ptr<float>(h);
    float* Sh = S.channel_ptr<float>(h);
    for (int i = 0; i < src_len; i++)
      for (int kk = 0; kk < d; kk++) {
        // Head h owns the projection rows h * d to h * d + d - 1: with d 4, head 1 uses rows 4 to
        // 7.
        const int f = h * d + kk;
        float sum = qbias[f];
        for (int l = 0; l < embed_dim; l++)
          sum += q[static_cast<size_t>(i) * embed_dim + l] *
                 qw[static_cast<size_t>(f) * embed_dim + l];
        // The scale covers the bias too, and the scores below aren't scaled again. With d 4 a sum
        // of 3 is stored as 1.5.
        Qh[i * d + kk] = sum * scale;
      }
    for (int j = 0; j < dst_len; j++)
      for (int kk = 0; kk < d; kk++) {
        const int f = h * d + kk;
        float sum = kbias[f];
        for (int l = 0; l < key_dim; l++)
          sum += k[static_cast<size_t>(j) * key_dim + l] *
                 kw[static_cast<size_t>(f) * key_dim + l];
        Kh[j * d + kk] = sum;
      }
    for (int kk = 0; kk < d; kk++)
      for (int j = 0; j < dst_len; j++) {
        const int f = h * d + kk;
        float sum = vbias[f];
        for (int l = 0; l < value_dim; l++)
          sum += v[static_cast<size_t>(j) * value_dim + l] *
                 vw[static_cast<size_t>(f) * value_dim + l];
        VTh[kk * dst_len + j] = sum;
      }
    for (int i = 0; i < src_len; i++) {
      float* row = Sh + static_cast<size_t>(i) * dst_len;
      for (int j = 0; j < dst_len; j++) {
        float sum = 0.f;
        for (int kk = 0; kk < d; kk++)
          sum += Qh[i * d + kk] * Kh[j * d + kk];
        row[j] = sum;
      }
      if (mb) {
        const float* m = mb->dims == 3 ? mb->channel_ptr<const float>(h)
                                       : mb->ptr<const float>();
        for (int j = 0; j < dst_len; j++)
          row[j] += m[static_cast<size_t>(i) * dst_len + j];
      }
      // Subtracting the row's maximum keeps expf from overflowing, as the largest exponent becomes
      // 0. Scores 1000 and 999 become 1 and about 0.368, total 1.368, giving weights near 0.731
      // and 0.269. A mask entry of -1e9 makes expf underflow to 0 next to ordinary scores, which
      // drops that key.
      float max = -3.4028235e38f;
      for (int j = 0; j < dst_len; j++)
        max = row[j] > max ? row[j] : max;
      float total = 0.f;
      for (int j = 0; j < dst_len; j++) {
        row[j] = expf(row[j] - max);
        total += row[j];
      }
      for (int j = 0; j < dst_len; j++)
        row[j] /= total;
    }
    for (int i = 0; i < src_len; i++) {
      // Each head writes its own d values of the query's channel, so after the last head the
      // channel holds embed_dim features in head order.
      float* Oi = O.channel_ptr<float>(i) + h * d;
      const float* row = Sh + static_cast<size_t>(i) * dst_len;
      for (int kk = 0; kk < d; kk++) {
        float sum = 0.f;
        for (int j = 0; j < dst_len; j++)
          sum += row[j] * VTh[kk * dst_len + j];
        Oi[kk] = sum;
      }
    }
  }
  const float* ow = out_weight_data.ptr<const float>();
  const float* obias = out_bias_data.ptr<const float>();
  float* out = top.ptr<float>();
  for (int i = 0; i < src_len; i++) {
    // Reads straight across the head rows as one vector of num_heads * d, which equals embed_dim
    // because load_param requires an even split.
    const float* Oi = O.channel_ptr<const float>(i);
    for (int o = 0; o < embed_dim; o++) {
      float sum = obias[o];
      for (int l = 0; l < embed_dim; l++)
        sum += Oi[l] * ow[static_cast<size_t>(o) * embed_dim + l];
      out[static_cast<size_t>(i) * embed_dim + o] = sum;
    }
  }
  return 0;
}

}  // namespace qvex
