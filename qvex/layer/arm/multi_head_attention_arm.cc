/*
 * Computes multi-head attention by chaining prepared inner layers over shared buffers. The
 * projected query and key are cut into heads by row ranges, each head's scores land in its own
 * rows of S, one softmax normalises S, and each head's product with the projected value fills its
 * rows of O for the output projection. Heads are views into these buffers, so no slices are
 * copied. create_pipeline must succeed before forward, and both derive the inner option the same
 * way, so layers run with the storage flags they were prepared with.
 */
#include "qvex/layer/arm/multi_head_attention_arm.h"

#include <math.h>

#include "qvex/cpu.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// A 2-D header of w x h elements at |data| (rows of w), carrying |allocator|
// so that an inner layer creating that shape writes into it.
Tensor View(const Tensor& t, size_t first_row, int w, int h,
            Allocator* allocator) {
  // The row offset uses the source's own width t.w, so w should equal it for a view of several
  // rows. Only the raw pointer is passed on, so t's memory must outlive the view.
  unsigned char* p = static_cast<unsigned char*>(t.data) +
                     first_row * static_cast<size_t>(t.w) * t.elemsize;
  Tensor v = Tensor::create_external(p, 2, w, h, 1, 1, t.elemsize, 1);
  v.allocator = allocator;
  return v;
}

// The table in create_pipeline fills these fields by position, so their order matters.
struct GemmParams {
  float alpha;
  int transA, transB, constantA, constantB, constantC, constantM, constantN,
      constantK, broadcast, output_elempack, output_transpose;
};

// A prepared inner layer, or null with *ret set.
Layer* MakeLayer(int index, const ParamDict& pd, const std::vector<Tensor>& w,
                 const Option& opt, int* ret) {
  Layer* layer = create_layer_by_index(index);
  if (!layer) {
    *ret = -100;
    return nullptr;
  }
  *ret = layer->load_param(pd);
  if (*ret == 0) {
    ModelBinFromTensorArray mb(w.data(), w.size());
    *ret = layer->load_model(mb);
  }
  if (*ret == 0)
    *ret = layer->create_pipeline(opt);
  // A layer whose preparation failed is still returned, so that the caller stores it and
  // delete_inner_layers can free it.
  return layer;
}

Layer* MakeGemm(const GemmParams& g, const std::vector<Tensor>& w,
                const Option& opt, int* ret) {
  ParamDict pd;
  pd.set_float(0, g.alpha);
  pd.set_float(1, 1.f);
  pd.set_int(2, g.transA);
  pd.set_int(3, g.transB);
  pd.set_int(4, g.constantA);
  pd.set_int(5, g.constantB);
  pd.set_int(6, g.constantC);
  pd.set_int(7, g.constantM);
  pd.set_int(8, g.constantN);
  pd.set_int(9, g.constantK);
  pd.set_int(10, g.broadcast);
  pd.set_int(11, 0);
  pd.set_int(12, g.output_elempack);
  pd.set_int(14, g.output_transpose);
  return MakeLayer(kLayerGemm, pd, w, opt, ret);
}

}  // namespace

// The pointers must start null, because create_pipeline and the destructor both go through
// delete_inner_layers, which tests them.
MultiHeadAttentionArm::MultiHeadAttentionArm()
    : q_gemm(nullptr),
      k_gemm(nullptr),
      v_gemm(nullptr),
      o_gemm(nullptr),
      qk_gemm(nullptr),
      qkv_gemm(nullptr),
      qk_softmax(nullptr) {
  support_packing = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
  support_bf16_storage = false;
}

MultiHeadAttentionArm::~MultiHeadAttentionArm() {
  delete_inner_layers(Option());
}

Option MultiHeadAttentionArm::inner_option(const Option& opt) const {
  Option o = opt;
  o.use_fp16_storage = opt.use_fp16_storage && support_fp16_storage;
  o.use_bf16_storage = opt.use_bf16_storage && support_bf16_storage;
  return o;
}

void MultiHeadAttentionArm::delete_inner_layers(const Option& opt) {
  // Taking the members' addresses lets the loop null them, so a second call, such as the
  // destructor's after destroy_pipeline, does nothing.
  for (Layer** l : {&qk_softmax, &q_gemm, &k_gemm, &v_gemm, &o_gemm, &qk_gemm,
                    &qkv_gemm}) {
    if (*l) {
      (*l)->destroy_pipeline(opt);
      delete *l;
      *l = nullptr;
    }
  }
}

int MultiHeadAttentionArm::create_pipeline(const Option& _opt) {
  const Option opt = inner_option(_opt);
  delete_inner_layers(opt);
  int ret = 0;
  {
    ParamDict pd;
    pd.set_int(0, -1);
    pd.set_int(1, 1);
    qk_softmax = MakeLayer(kLayerSoftmax, pd, {}, opt, &ret);
    if (ret != 0)
      return ret;
  }
  // num_heads must divide embed_dim, as the heads cover num_heads * d rows. With embed_dim 512 and
  // 8 heads, d is 64 and scale is 0.125.
  const int d = embed_dim / num_heads;
  const float scale = 1.f / sqrtf(static_cast<float>(d));
  // Whether qk_gemm takes a mask as its third input is fixed here, not per forward call.
  const bool mask = attn_mask != 0;
  // weight and bias are null for the two per-head products, whose operands arrive in forward.
  // Sizes that depend on sequence lengths are given as 0. The layers whose outputs are cut into
  // views or written through them have output_elempack 1; o_gemm alone has 0.
  struct Inner {
    Layer** layer;
    GemmParams params;
    Tensor* weight;
    Tensor* bias;
  } inner[] = {
      {&q_gemm, {scale, 0, 1, 1, 0, 1, embed_dim, 0, embed_dim, 1, 1, 0},
       &q_weight_data, &q_bias_data},
      {&k_gemm, {1.f, 0, 1, 1, 0, 1, embed_dim, 0, key_dim, 1, 1, 0},
       &k_weight_data, &k_bias_data},
      {&v_gemm, {1.f, 0, 1, 1, 0, 1, embed_dim, 0, value_dim, 1, 1, 0},
       &v_weight_data, &v_bias_data},
      {&o_gemm, {1.f, 1, 1, 0, 1, 1, 0, embed_dim, embed_dim, 4, 0, 0},
       &out_weight_data, &out_bias_data},
      {&qk_gemm, {1.f, 1, 0, 0, 0, mask ? 0 : 1, 0, 0, 0, mask ? 3 : -1, 1, 0},
       nullptr, nullptr},
      {&qkv_gemm, {1.f, 0, 1, 0, 0, 1, 0, 0, 0, -1, 1, 1}, nullptr, nullptr},
  };
  for (const Inner& in : inner) {
    std::vector<Tensor> weights;
    if (in.weight)
      weights = {*in.weight, *in.bias};
    *in.layer = MakeGemm(in.params, weights, opt, &ret);
    if (in.weight) {
      // The layer's own weights go even when preparation failed, so another create_pipeline needs
      // them loaded again.
      in.weight->release();
      in.bias->release();
    }
    if (ret != 0)
      return ret;
  }
  return 0;
}

int MultiHeadAttentionArm::destroy_pipeline(const Option& _opt) {
  delete_inner_layers(inner_option(_opt));
  return 0;
}

int MultiHeadAttentionArm::forward(const std::vector<Tensor>& bottom_blobs,
                                   std::vector<Tensor>& top_blobs,
                                   const Option& _opt) const {
  const Tensor *qb, *kb, *vb, *mb;
  if (!q_gemm || top_blobs.empty() ||
      !select_blobs(bottom_blobs, &qb, &kb, &vb, &mb))
    return -1;
  const Option opt = inner_option(_opt);
  Tensor mask;
  if (mb) {
    // Without packing this header is used as it is; the per-head views point into mask, which
    // therefore lives until forward returns.
    mask = *mb;
    if (mask.elempack != 1) {
      convert_packing(*mb, mask, 1, opt);
      if (mask.empty() || mask.elempack != 1)
        return -100;
    }
  }
  if (!shapes_fit(*qb, *kb, *vb, mb ? &mask : nullptr))
    return -1;
  const int src_len = qb->h * qb->elempack;
  const int dst_len = kb->h * kb->elempack;
  const int d = embed_dim / num_heads;
  // Bytes per single value: a packed elemsize of 16 with elempack 4 gives 4. Q, K and V must match
  // it, since S and O are allocated with it.
  const size_t elemsize = qb->elemsize / qb->elempack;

  Tensor Q, K;
  int ret = q_gemm->forward(*qb, Q, opt);
  if (ret == 0)
    ret = k_gemm->forward(*kb, K, opt);
  if (ret != 0)
    return ret;
  // Inner outputs unpacked: output_elempack 1.
  if (Q.elempack != 1 || K.elempack != 1 || Q.elemsize != elemsize ||
      K.elemsize != elemsize)
    return -1;

  Tensor S;
  // The heads' score blocks are stacked: with src_len 10, head 3 owns rows 30 to 39.
  S.create_2d(dst_len, src_len * num_heads, elemsize, opt.blob_allocator);
  if (S.empty())
    return -100;
  for (int h = 0; h < num_heads; h++) {
    std::vector<Tensor> in = {View(Q, static_cast<size_t>(h) * d, src_len, d, nullptr),
                              View(K, static_cast<size_t>(h) * d, dst_len, d, nullptr)};
    if (mb) {
      // A 3-D mask has one channel per head; any other mask is shared by all heads.
      if (mask.dims == 3)
        in.push_back(View(mask.channel(h), 0, dst_len, src_len, nullptr));
      else
        in.push_back(mask);
    }
    std::vector<Tensor> out = {View(S, static_cast<size_t>(h) * src_len,
                                    dst_len, src_len, opt.blob_allocator)};
    ret = qk_gemm->forward(in, out, opt);
    if (ret != 0)
      return ret;
    // The result must have been written in place; had the inner layer allocated its own output,
    // this head's rows of S would stay unfilled.
    if (out[0].data != View(S, static_cast<size_t>(h) * src_len, dst_len,
                            src_len, nullptr).data)
      return -1;
  }
  // Releasing Q and K before V is projected keeps peak memory lower.
  Q.release();
  K.release();
  // Each row holds one query position of one head, so a single call over the stacked S serves all
  // heads.
  ret = qk_softmax->forward_inplace(S, opt);
  if (ret != 0)
    return ret;

  Tensor V;
  ret = v_gemm->forward(*vb, V, opt);
  if (ret != 0)
    return ret;
  if (V.elempack != 1 || V.elemsize != elemsize)
    return -1;
  Tensor O;
  O.create_2d(src_len, embed_dim, elemsize, opt.blob_allocator);
  if (O.empty())
    return -100;
  for (int h = 0; h < num_heads; h++) {
    std::vector<Tensor> in = {View(S, static_cast<size_t>(h) * src_len, dst_len, src_len, nullptr),
                              View(V, static_cast<size_t>(h) * d, dst_len, d, nullptr)};
    // qkv_gemm's transposed output has d rows of src_len, just the shape of this head's block in
    // O: with d = 64, head 2 fills rows 128 to 191.
    std::vector<Tensor> out = {View(O, static_cast<size_t>(h) * d, src_len, d,
                                    opt.blob_allocator)};
    ret = qkv_gemm->forward(in, out, opt);
    if (ret != 0)
      return ret;
    if (out[0].data != View(O, static_cast<size_t>(h) * d, src_len, d, nullptr).data)
      return -1;
  }
  V.release();
  S.release();
  // o_gemm reads O transposed, which turns its embed_dim rows back into one row per query
  // position.
  return o_gemm->forward(O, top_blobs[0], opt);
}

}  // namespace qvex
