// MultiHeadAttention and MultiHeadAttentionArm against attention computed
// here in double: blob roles, masks (2-D and per head), the scaled query
// bias, the arm class's inner layers, and the refusals.
#include "qvex/layer/multi_head_attention.h"

#include <math.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/multi_head_attention_arm.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace {

using testing::ConfigureLayer;
using testing::Floats;
using testing::Floats1d;
using testing::LayerPtr;
using testing::Scalars;

// Index given to create_layer_by_index; Make expects the arm class back from it.
constexpr int kMultiHeadAttention = 79;

// Repeatable test data: a sine wave whose phase depends on the seed, so different seeds give
// different tensors and no random state is involved. Values stay within plus or minus scale, which
// keeps the float results close to the double reference.
std::vector<float> Wave(int n, int seed, float scale) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = scale * sinf(0.37f * i + 1.3f * seed);
  return v;
}

// One set of parameters and weights that feeds both the layer under test and the double reference,
// so the two can't drift apart. The weights depend only on the four sizes, and a test may
// overwrite them before calling weights() or reference().
struct Model {
  int embed, heads, kdim, vdim;
  std::vector<float> qw, qb, kw, kb, vw, vb, ow, ob;
  explicit Model(int e, int h, int k, int v)
      : embed(e), heads(h), kdim(k), vdim(v),
        qw(Wave(e * e, 1, 0.3f)), qb(Wave(e, 2, 0.5f)),
        kw(Wave(e * k, 3, 0.3f)), kb(Wave(e, 4, 0.5f)),
        vw(Wave(e * v, 5, 0.3f)), vb(Wave(e, 6, 0.5f)),
        ow(Wave(e * e, 7, 0.3f)), ob(Wave(e, 8, 0.5f)) {}
  // The order has to match the sequence in which load_model reads its tensors, with the output
  // bias last.
  std::vector<Tensor> weights() const {
    return {Floats1d(qw), Floats1d(qb), Floats1d(kw), Floats1d(kb),
            Floats1d(vw), Floats1d(vb), Floats1d(ow), Floats1d(ob)};
  }
  // The keys are those load_param reads. Key 2 is always the square of embed, as load_param
  // demands, so refusal cases build their own ParamDict.
  std::unique_ptr<ParamDict> params(int mask) const {
    auto pd = std::make_unique<ParamDict>();
    pd->set_int(0, embed);
    pd->set_int(1, heads);
    pd->set_int(2, embed * embed);
    pd->set_int(3, kdim);
    pd->set_int(4, vdim);
    pd->set_int(5, mask);
    return pd;
  }
  // Attention in double; |mask| empty, src x dst, or heads x src x dst.
  std::vector<double> reference(const std::vector<float>& q, int src,
                                const std::vector<float>& k,
                                const std::vector<float>& v, int dst,
                                const std::vector<float>& mask) const {
    // Follows the same formula as the layer but recomputes each projection on demand, with no
    // intermediate Q, K or V tensors. It's slow, yet leaves little room for sharing an indexing
    // mistake with the code under test.
    const int d = embed / heads;
    const double scale = 1.0 / sqrt(static_cast<double>(d));
    std::vector<double> O(static_cast<size_t>(src) * embed);
    for (int h = 0; h < heads; h++) {
      // Output feature f of input row |row|: the bias plus the dot product with row f of the
      // weights. The width is passed in because queries, keys and values may differ in it.
      auto proj = [&](const std::vector<float>& x, int width, const std::vector<float>& w,
                      const std::vector<float>& b, int row, int f) {
        double s = b[f];
        for (int l = 0; l < width; l++)
          s += static_cast<double>(x[row * width + l]) * w[f * width + l];
        return s;
      };
      for (int i = 0; i < src; i++) {
        std::vector<double> s(dst);
        // Tracks the largest score of the row, which is subtracted before exp just as in the
        // layer, so large scores can't overflow.
        double m = -INFINITY;
        for (int j = 0; j < dst; j++) {
          // The scale multiplies the whole query projection, bias included. The mask is added
          // afterwards, unscaled. A mask of src * dst entries is shared by the heads; a longer one
          // is offset by h * src * dst, so with src 4 and dst 5 head 1 starts at entry 20.
          double dot = 0;
          for (int c = 0; c < d; c++)
            dot += scale * proj(q, embed, qw, qb, i, h * d + c) *
                   proj(k, kdim, kw, kb, j, h * d + c);
          if (!mask.empty())
            dot += mask[(mask.size() == static_cast<size_t>(src) * dst ? 0 : h * src * dst) +
                        i * dst + j];
          s[j] = dot;
          m = std::max(m, dot);
        }
        double total = 0;
        for (int j = 0; j < dst; j++) {
          s[j] = exp(s[j] - m);
          total += s[j];
        }
        // The weights are divided by total here, and the result lands at the head's own features:
        // with d 4, head 1 fills columns 4 to 7 of the query's row.
        for (int c = 0; c < d; c++) {
          double o = 0;
          for (int j = 0; j < dst; j++)
            o += s[j] / total * proj(v, vdim, vw, vb, j, h * d + c);
          O[i * embed + h * d + c] = o;
        }
      }
    }
    // The output projection mixes the features of all heads, so it can start only once the loop
    // over heads is done.
    std::vector<double> out(static_cast<size_t>(src) * embed);
    for (int i = 0; i < src; i++)
      for (int o = 0; o < embed; o++) {
        double s = ob[o];
        for (int l = 0; l < embed; l++)
          s += O[i * embed + l] * ow[o * embed + l];
        out[i * embed + o] = s;
      }
    return out;
  }
};

// Switches off the half-precision and bf16 modes, so that results are held to float32 error
// bounds, and uses one thread. Only the packing layout varies between tests.
Option PlainOption(bool packing) {
  Option opt;
  opt.use_packing_layout = packing;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  opt.num_threads = 1;
  return opt;
}

// Builds and loads either the generic class directly or whatever the registry returns. The
// dynamic_cast check matters: without it a registry that returned the generic class would let the
// arm half of each test pass without testing arm code.
LayerPtr Make(bool arm, const Model& m, int mask, const Option& opt) {
  int ret = 0;
  LayerPtr layer = ConfigureLayer(arm ? create_layer_by_index(kMultiHeadAttention)
                                      : new MultiHeadAttention,
                                  *m.params(mask), m.weights(), opt, &ret);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(dynamic_cast<MultiHeadAttentionArm*>(layer.get()) != nullptr, arm);
  return layer;
}

// Flattens the tensor before comparing. The size is asserted first because the loop indexes both
// vectors; a failed ASSERT leaves only this helper, not the calling test.
void ExpectNear(const Tensor& got, const std::vector<double>& want, double bound) {
  const std::vector<float> g = Scalars(got);
  ASSERT_EQ(g.size(), want.size());
  for (size_t x = 0; x < g.size(); x++)
    ASSERT_NEAR(g[x], want[x], bound) << x;
}

// Runs the ways of passing blobs through both classes. The three widths 8, 6 and 5 differ and src
// differs from dst, so a mix-up of key and value or of query and key lengths can't go unnoticed.
TEST(MultiHeadAttentionTest, BlobRolesAndMasks) {
  const Model m(8, 2, 6, 5);
  const int src = 4, dst = 5;
  const std::vector<float> q = Wave(src * 8, 11, 1.f), self_k = Wave(src * 6, 12, 1.f);
  const std::vector<float> k = Wave(dst * 6, 13, 1.f), v = Wave(dst * 5, 14, 1.f);
  std::vector<float> mask2(src * dst, 0.f), mask3(2 * src * dst, 0.f);
  for (int x = 0; x < src * dst; x++)
    mask2[x] = 0.25f * (x % 3);
  for (int x = 0; x < 2 * src * dst; x++)
    mask3[x] = 0.5f * (x % 4) - 0.5f;
  mask2[1 * dst + 2] = -1e9f;  // query 1 ignores key 2
  const Tensor Q = Floats(2, 8, src, 1, 1, q), K = Floats(2, 6, dst, 1, 1, k);
  const Tensor V = Floats(2, 5, dst, 1, 1, v);
  // Masks are dst wide and src high, one row per query. M3 has two channels, one for each of the
  // model's 2 heads, with different values in them.
  const Tensor M2 = Floats(2, dst, src, 1, 1, mask2), M3 = Floats(3, dst, src, 1, 2, mask3);
  // Self-attention needs every width equal.
  const Model self(8, 4, 8, 8);
  const Tensor S = Floats(2, 8, src, 1, 1, q);
  // Zeros leave the scores alone; entry 2 lies in row 0, so query 0 ignores key 2 and the other
  // queries see every key.
  std::vector<float> self_mask(src * src, 0.f);
  self_mask[2] = -1e9f;
  const Tensor SM = Floats(2, src, src, 1, 1, self_mask);
  struct Case {
    const char* name;
    const Model* model;
    int attn_mask;
    std::vector<Tensor> blobs;
    std::vector<double> want;
  } cases[] = {
      {"one blob: self", &self, 0, {S}, self.reference(q, src, q, q, src, {})},
      {"two blobs with mask: self, mask", &self, 1, {S, SM},
       self.reference(q, src, q, q, src, self_mask)},
      {"three blobs", &m, 0, {Q, K, V}, m.reference(q, src, k, v, dst, {})},
      {"four blobs, 2-D mask", &m, 1, {Q, K, V, M2}, m.reference(q, src, k, v, dst, mask2)},
      {"four blobs, mask per head", &m, 1, {Q, K, V, M3}, m.reference(q, src, k, v, dst, mask3)},
  };
  // Each case runs four times, generic and arm with packing off and on, against one reference
  // computed beforehand.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool arm : {false, true}) {
      for (bool packing : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (arm ? "arm" : "generic") << " packing " << packing);
        const Option opt = PlainOption(packing);
        LayerPtr layer = Make(arm, *c.model, c.attn_mask, opt);
        std::vector<Tensor> out(1);
        ASSERT_EQ(layer->forward(c.blobs, out, opt), 0);
        EXPECT_EQ(out[0].w, c.model->embed);
        // A packed result holds several queries in one row, so h alone may be smaller than src.
        EXPECT_EQ(out[0].h * out[0].elempack, src);
        ExpectNear(out[0], c.want, 2e-5);
      }
    }
  }
  // Two blobs without a mask: q, then k = v; three with one: q, k = v, mask.
  const Model same(8, 2, 8, 8);
  // Keys double as values here, which needs equal key and value widths, hence a model with 8 for
  // both.
  const std::vector<float> kv = Wave(dst * 8, 15, 1.f);
  const Tensor KV = Floats(2, 8, dst, 1, 1, kv);
  for (bool arm : {false, true}) {
    const Option opt = PlainOption(false);
    std::vector<Tensor> out(1);
    LayerPtr two = Make(arm, same, 0, opt);
    ASSERT_EQ(two->forward({Q, KV}, out, opt), 0);
    ExpectNear(out[0], same.reference(q, src, kv, kv, dst, {}), 2e-5);
    LayerPtr three = Make(arm, same, 1, opt);
    ASSERT_EQ(three->forward({Q, KV, M2}, out, opt), 0);
    ExpectNear(out[0], same.reference(q, src, kv, kv, dst, mask2), 2e-5);
  }
}

TEST(MultiHeadAttentionTest, MaskedKeyIsRemoved) {
  // Query 0 with key 1 masked out equals attention over the other keys.
  const Model m(4, 1, 4, 4);
  // Checks the meaning of a mask independently of the reference's own mask code: the expected
  // result comes from a shorter key list and no mask at all.
  const int src = 2, dst = 3;
  const std::vector<float> q = Wave(src * 4, 21, 1.f), k = Wave(dst * 4, 22, 1.f);
  const std::vector<float> v = Wave(dst * 4, 23, 1.f);
  std::vector<float> mask(src * dst, 0.f);
  // Row 0, column 1: only query 0 loses key 1, while query 1 still attends to all three keys.
  mask[1] = -1e9f;
  std::vector<float> k2 = k, v2 = v;
  // Rows are 4 wide, so elements 4 to 7 are key 1. The matching value row goes as well, to keep
  // keys and values paired.
  k2.erase(k2.begin() + 4, k2.begin() + 8);
  v2.erase(v2.begin() + 4, v2.begin() + 8);
  const std::vector<double> removed = m.reference(q, src, k2, v2, dst - 1, {});
  for (bool arm : {false, true}) {
    const Option opt = PlainOption(true);
    LayerPtr layer = Make(arm, m, 1, opt);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer->forward({Floats(2, 4, src, 1, 1, q), Floats(2, 4, dst, 1, 1, k),
                              Floats(2, 4, dst, 1, 1, v), Floats(2, dst, src, 1, 1, mask)},
                             out, opt), 0);
    const std::vector<float> got = Scalars(out[0]);
    // Only the first 4 outputs, those of query 0, are compared. Query 1 isn't masked in the
    // layer's run, so it would differ from the reference with the key removed.
    for (int o = 0; o < 4; o++)
      EXPECT_NEAR(got[o], removed[o], 1e-5) << arm << " " << o;
  }
}

TEST(MultiHeadAttentionTest, QueryBiasIsScaled) {
  // With zero query weights the scores are scale x b_q . K: doubling b_q
  // changes the softmax exactly as doubling the scale would.
  Model m(4, 1, 4, 4);
  // Zero weights make the query projection equal to its bias, so the bias alone decides the
  // scores.
  std::fill(m.qw.begin(), m.qw.end(), 0.f);
  const int src = 1, dst = 3;
  const std::vector<float> q = Wave(4, 31, 1.f), k = Wave(dst * 4, 32, 1.f);
  const std::vector<float> v = Wave(dst * 4, 33, 1.f);
  const std::vector<double> want = m.reference(q, src, k, v, dst, {});
  // With one head of 4 features the scale is 0.5, so a doubled bias gives 0.5 * 2 * b = b, the
  // result of an implementation that forgot to scale the bias.
  Model unscaled = m;
  for (float& b : unscaled.qb)
    b *= 2.f;  // 1 / sqrt(4) undone
  const std::vector<double> wrong = unscaled.reference(q, src, k, v, dst, {});
  for (bool arm : {false, true}) {
    const Option opt = PlainOption(false);
    LayerPtr layer = Make(arm, m, 0, opt);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer->forward({Floats(2, 4, src, 1, 1, q), Floats(2, 4, dst, 1, 1, k),
                              Floats(2, 4, dst, 1, 1, v)}, out, opt), 0);
    const std::vector<float> got = Scalars(out[0]);
    double differs = 0;
    for (int o = 0; o < 4; o++) {
      EXPECT_NEAR(got[o], want[o], 1e-5);
      differs = std::max(differs, fabs(want[o] - wrong[o]));
    }
    // Guards the test itself: if the two references nearly agreed, the comparison above couldn't
    // tell a scaled bias from an unscaled one.
    EXPECT_GT(differs, 1e-3);
  }
}

TEST(MultiHeadAttentionTest, ArmPipelineHoldsSevenInnerLayers) {
  const Model m(8, 2, 8, 8);
  const Option opt = PlainOption(true);
  LayerPtr layer = Make(true, m, 0, opt);
  // Make has already checked the dynamic type, so a static cast is enough to reach the arm
  // members.
  auto* arm = static_cast<MultiHeadAttentionArm*>(layer.get());
  for (Layer* l : {arm->q_gemm, arm->k_gemm, arm->v_gemm, arm->o_gemm, arm->qk_gemm,
                   arm->qkv_gemm, arm->qk_softmax})
    EXPECT_NE(l, nullptr);
  // By the time the layer is configured the arm class is expected to hold no weights in its own
  // tensors.
  for (const Tensor* t : {&arm->q_weight_data, &arm->q_bias_data, &arm->k_weight_data,
                          &arm->k_bias_data, &arm->v_weight_data, &arm->v_bias_data,
                          &arm->out_weight_data, &arm->out_bias_data})
    EXPECT_TRUE(t->empty());
  // Tearing down must also reset the pointers to null, so that none is left pointing at a
  // destroyed inner layer.
  EXPECT_EQ(arm->destroy_pipeline(opt), 0);
  for (Layer* l : {arm->q_gemm, arm->k_gemm, arm->v_gemm, arm->o_gemm, arm->qk_gemm,
                   arm->qkv_gemm, arm->qk_softmax})
    EXPECT_EQ(l, nullptr);
}

TEST(MultiHeadAttentionTest, Refusals) {
  // Parameters: heads that do not divide embed_dim, projections of another size.
  struct Params {
    // Each row trips a different test in load_param: 6 % 4 leaves 2, 63 isn't 8 * 8, and embed 0
    // would pass the size test, as 0 * 0 is 0, so only the lower bound refuses it.
    int embed, heads, size;
  } bad[] = {{6, 4, 36}, {8, 2, 63}, {0, 1, 0}};
  for (const Params& p : bad) {
    ParamDict pd;
    pd.set_int(0, p.embed);
    pd.set_int(1, p.heads);
    pd.set_int(2, p.size);
    MultiHeadAttention generic;
    EXPECT_EQ(generic.load_param(pd), -1) << p.embed << " " << p.heads << " " << p.size;
  }
  const Model m(8, 2, 8, 8);
  // A missing weight tensor.
  {
    std::vector<Tensor> w = m.weights();
    // Drops the output bias, the last tensor read, so the seven loads before it succeed and the
    // failure comes in the final round of load_model's loop.
    w.pop_back();
    int ret = 0;
    LayerPtr l = ConfigureLayer(new MultiHeadAttention, *m.params(0), w, PlainOption(false), &ret);
    EXPECT_EQ(ret, -100);
  }
  const Tensor Q = Floats(2, 8, 4, 1, 1, Wave(32, 1, 1.f));
  for (bool arm : {false, true}) {
    SCOPED_TRACE(arm);
    const Option opt = PlainOption(false);
    LayerPtr layer = Make(arm, m, 0, opt);
    std::vector<Tensor> out(1);
    // Widths that do not fit the projections.
    EXPECT_EQ(layer->forward({Floats(2, 7, 4, 1, 1, Wave(28, 1, 1.f))}, out, opt), -1);
    // Five blobs.
    EXPECT_EQ(layer->forward({Q, Q, Q, Q, Q}, out, opt), -1);
    // Failed allocations: the output (generic: -1 as documented), then each
    // workspace.
    for (int served = 0; served < 6; served++) {
      // The argument is the number of allocations granted before failing. For the generic class,
      // served 0 fails the output; served 1 to 5 grant the output and 0 to 4 workspace tensors, so
      // Q, K, VT, S and O fail in turn. For arm, only the blob allocator runs short.
      testing::FailingAllocator blobs(arm ? served : (served > 0 ? 1 : 0));
      testing::FailingAllocator scratch(arm ? 100 : served - 1);
      Option failing = opt;
      failing.blob_allocator = &blobs;
      failing.workspace_allocator = &scratch;
      // A new vector for each round, so no output tensor from an earlier round is carried into the
      // next.
      std::vector<Tensor> fresh(1);
      const int ret = layer->forward({Q}, fresh, failing);
      if (!arm)
        EXPECT_EQ(ret, served == 0 ? -1 : -100) << served;
      else
        EXPECT_EQ(ret, -100) << served;
    }
  }
}

}  // namespace
}  // namespace qvex
