// ConvolutionArm: which weight layout create_pipeline fills for each
// geometry and switch, the forward's refusals, and a differential sweep
// against the generic Convolution: bit for bit on integer-valued data for
// the direct, matrix-multiply and dilation paths, within stated bounds for
// Winograd and bfloat16 (against a double reference).
#include "qvex/layer/arm/convolution_arm.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/convolution_half_kernels.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using Algorithm = ConvolutionArm::Algorithm;
using testing::ConfigureLayer;
using testing::LayerPtr;
using testing::Scalars;

// The float counterpart of the int8 Layout, with small defaults: 4 -> 4 channels, 3x3, stride 1,
// on a 9x8 image. Tests name only the fields in which they differ, so changing a default changes
// what many of them cover.
struct Geometry {
  int cin = 4, cout = 4;
  int kw = 3, kh = 3;
  int stride = 1, dilation = 1, pad = 0;
  int w = 9, h = 8;
  int act = 0;
  bool bias = true;
};

// Parameters for the types that take them; the others return an empty list. The slope of type 2 is
// a power of two, which the bit-exact sweeps rely on.
std::vector<float> ActivationParams(int type) {
  switch (type) {
    case 2: return {0.25f};
    case 3: return {-40.f, 60.f};
    case 6: return {0.125f, 0.5f};
    default: return {};
  }
}

// Same parameter ids as the layer reads from a model. Tests that need the scale term (id 8) or
// weights supplied as an input (id 19) add them to the returned dictionary before configuring the
// layer.
std::unique_ptr<ParamDict> Params(const Geometry& g) {
  auto owned = std::make_unique<ParamDict>();
  ParamDict& pd = *owned;
  pd.set_int(0, g.cout);
  pd.set_int(1, g.kw);
  pd.set_int(11, g.kh);
  pd.set_int(2, g.dilation);
  pd.set_int(3, g.stride);
  pd.set_int(4, g.pad);
  pd.set_int(5, g.bias ? 1 : 0);
  pd.set_int(6, g.cin * g.cout * g.kw * g.kh);
  pd.set_int(9, g.act);
  const std::vector<float> p = ActivationParams(g.act);
  if (!p.empty())
    pd.set_array(10, testing::Floats1d(p));
  return owned;
}

// An empty |b| means that the layer has no bias.
struct Weights {
  std::vector<float> w, b;
};

// Integer weights make each product and sum exact in a float as long as the totals stay small, so
// the order in which a kernel adds them cannot change the result. The bias uses the next seed to
// be independent of the weights.
Weights IntegerWeights(const Geometry& g, unsigned seed) {
  Weights r;
  r.w = testing::SmallIntegers(
      static_cast<size_t>(g.cin) * g.cout * g.kw * g.kh, 3, seed);
  if (g.bias)
    r.b = testing::SmallIntegers(g.cout, 9, seed + 1);
  return r;
}

// The bias tensor is left out when it is empty, which matches parameter 5 as long as the weights
// were made from the same Geometry.
std::vector<Tensor> WeightTensors(const Weights& w) {
  std::vector<Tensor> t = {testing::Floats1d(w.w)};
  if (!w.b.empty())
    t.push_back(testing::Floats1d(w.b));
  return t;
}

// Everything optional is off, int8 inference included. The reference layer runs with these options
// as well, so the reference never takes one of the faster paths.
Option BaseOption() {
  Option opt;
  opt.num_threads = 1;
  opt.use_packing_layout = false;
  opt.use_winograd_convolution = false;
  opt.use_sgemm_convolution = false;
  opt.use_bf16_storage = false;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_int8_inference = false;
  return opt;
}

// Returns the concrete type so that tests can look at the weight fields; |ret| carries the result
// of preparing the pipeline, which may be a failure.
std::unique_ptr<ConvolutionArm, testing::LayerDeleter> MakeArm(
    const Geometry& g, const Weights& w, const Option& opt, int* ret) {
  ConvolutionArm* raw = new ConvolutionArm;
  LayerPtr p = ConfigureLayer(raw, *Params(g), WeightTensors(w), opt, ret);
  // Ownership moves from the general pointer to the typed one; keeping both would delete the layer
  // twice.
  p.release();
  return std::unique_ptr<ConvolutionArm, testing::LayerDeleter>(raw);
}

// The input as the net would hand it over: packed by 4 when the option and
// the channel count allow.
Tensor Input(const Geometry& g, const std::vector<float>& v,
             const Option& opt) {
  Tensor plain = testing::Floats(3, g.w, g.h, 1, g.cin, v);
  // A channel count that is no multiple of 4 stays unpacked even with packing on, so such cases
  // test an unpacked input against a possibly packed output.
  if (!opt.use_packing_layout || g.cin % 4 != 0)
    return plain;
  Tensor packed;
  convert_packing(plain, packed, 4, opt);
  return packed;
}

// The generic layer's output for the same parameters and weights.
std::vector<float> Generic(const Geometry& g, const Weights& w,
                           const std::vector<float>& in) {
  int ret = 0;
  LayerPtr ref = ConfigureLayer(new Convolution, *Params(g), WeightTensors(w),
                                BaseOption(), &ret);
  // Expectations and not assertions, as the function returns a value. A failure here marks the
  // test as failed while it runs on.
  EXPECT_EQ(ret, 0);
  Tensor out;
  EXPECT_EQ(ref->forward(testing::Floats(3, g.w, g.h, 1, g.cin, in), out,
                         BaseOption()),
            0);
  return Scalars(out);
}

std::string Describe(const Geometry& g, const Option& o) {
  char s[256];
  snprintf(s, sizeof(s),
           "cin %d cout %d k %dx%d s %d d %d pad %d in %dx%d act %d bias %d "
           "packing %d winograd %d/%d%d%d sgemm %d",
           g.cin, g.cout, g.kw, g.kh, g.stride, g.dilation, g.pad, g.w, g.h,
           g.act, g.bias, o.use_packing_layout, o.use_winograd_convolution,
           o.use_winograd23_convolution, o.use_winograd43_convolution,
           o.use_winograd63_convolution, o.use_sgemm_convolution);
  return s;
}

// Counts the weight layouts that hold data, one for each non-empty field among the six.
int FilledFields(const ConvolutionArm& c) {
  return !c.weight_data_packed.empty() + !c.weight_data_k3s2.empty() +
         !c.weight_data_gemm.empty() + !c.weight_data_winograd23.empty() +
         !c.weight_data_winograd43.empty() + !c.weight_data_winograd63.empty();
}

// ---------------------------------------------------------------------------
// Layouts

struct LayoutCase {
  // The switches are listed in the order of the initializers: packing, the main Winograd switch,
  // F(2,3), F(4,3), F(6,3), then matrix multiply.
  const char* name;
  Geometry g;
  bool packing, winograd, w23, w43, w63, sgemm;
  Algorithm expected;
};

TEST(ConvolutionArmPipeline, FillsTheLayoutOfTheChosenAlgorithm) {
  // Fixes the processor description that the library sees, so that decisions and tile sizes do not
  // vary with the machine running the tests.
  testing::CpuProfile cpu(262144, 4);
  auto G = [](int cin, int cout, int k, int s, int d) {
    Geometry g;
    g.cin = cin;
    g.cout = cout;
    g.kw = g.kh = k;
    g.stride = s;
    g.dilation = d;
    return g;
  };
  // Several rows sit on either side of a decision. Packed 3x3 with stride 2 stays with pack-block
  // at 4 -> 28 and moves to the multiply at 4 -> 32; a 4x4 kernel takes kShared with stride 4 and
  // kBlocked with stride 2; a 1x1 kernel uses the multiply even with sgemm off. A change to the
  // selection rules should show up here first.
  const LayoutCase cases[] = {
      {"k3 8->8 all winograd", G(8, 8, 3, 1, 1), false, true, true, true, true,
       false, Algorithm::kWinograd63},
      {"k3 129->8", G(129, 8, 3, 1, 1), false, true, true, true, true, false,
       Algorithm::kWinograd43},
      {"k3 4->200 no F63", G(4, 200, 3, 1, 1), false, true, true, true, false,
       false, Algorithm::kWinograd23},
      {"k3 4->4 no winograd", G(4, 4, 3, 1, 1), false, true, true, true, true,
       false, Algorithm::kBlocked},
      {"only F43 4->16", G(4, 16, 3, 1, 1), false, true, false, true, false,
       false, Algorithm::kWinograd23},
      {"1x1 sgemm off", G(8, 8, 1, 1, 1), false, false, false, false, false,
       false, Algorithm::kGemm},
      {"5x5 s1 8->8 unpacked", G(8, 8, 5, 1, 1), false, false, false, false,
       false, true, Algorithm::kShared},
      {"5x5 s1 8->8 packed", G(8, 8, 5, 1, 1), true, false, false, false,
       false, true, Algorithm::kPackBlock},
      {"3->9 2x2", G(3, 9, 2, 1, 1), false, false, false, false, false, false,
       Algorithm::kBlocked},
      {"4x4 s4 3->5", G(3, 5, 4, 4, 1), false, false, false, false, false,
       false, Algorithm::kShared},
      {"4x4 s2 3->5", G(3, 5, 4, 2, 1), false, false, false, false, false,
       false, Algorithm::kBlocked},
      {"3x3 s2 3->5 unpacked", G(3, 5, 3, 2, 1), false, false, false, false,
       false, false, Algorithm::kStride2},
      {"3x3 s2 4->28 packed", G(4, 28, 3, 2, 1), true, false, false, false,
       false, true, Algorithm::kPackBlock},
      {"3x3 s2 4->32 packed", G(4, 32, 3, 2, 1), true, false, false, false,
       false, true, Algorithm::kGemm},
      {"3x3 s1 1->4 packed", G(3, 32, 3, 1, 1), true, false, false, false,
       false, true, Algorithm::kPackBlock},
      {"7x7 s2 1->4 packed", G(3, 64, 7, 2, 1), true, false, false, false,
       false, true, Algorithm::kPackBlock},
      {"5x5 s1 packed wide", G(64, 64, 5, 1, 1), true, false, false, false,
       false, true, Algorithm::kPackBlock},
      {"3x3 d2 packed", G(4, 4, 3, 1, 2), true, false, false, false, false,
       false, Algorithm::kBlocked},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Option opt = BaseOption();
    opt.use_packing_layout = c.packing;
    opt.use_winograd_convolution = c.winograd;
    opt.use_winograd23_convolution = c.w23;
    opt.use_winograd43_convolution = c.w43;
    opt.use_winograd63_convolution = c.w63;
    opt.use_sgemm_convolution = c.sgemm;
    int ret = -1;
    auto conv = MakeArm(c.g, IntegerWeights(c.g, 1), opt, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(conv->prepared_algorithm(), c.expected);
    EXPECT_TRUE(conv->weight_data.empty());
    EXPECT_EQ(FilledFields(*conv), 1);
    // Together with the count of one above, finding the expected field filled proves that the
    // weights went into the right layout and into no other. The direct, shared and pack-block
    // paths all use weight_data_packed, which is why they fall under the default.
    const Tensor* field = nullptr;
    switch (c.expected) {
      case Algorithm::kWinograd23: field = &conv->weight_data_winograd23; break;
      case Algorithm::kWinograd43: field = &conv->weight_data_winograd43; break;
      case Algorithm::kWinograd63: field = &conv->weight_data_winograd63; break;
      case Algorithm::kGemm: field = &conv->weight_data_gemm; break;
      case Algorithm::kStride2: field = &conv->weight_data_k3s2; break;
      default: field = &conv->weight_data_packed; break;
    }
    EXPECT_FALSE(field->empty());
  }
}

TEST(ConvolutionArmPipeline, BlockedLayoutShape) {
  // Two output blocks (8, 1), two input blocks (2, 1), w = 4 x 2 x 8.
  Geometry g;
  g.cin = 3;
  g.cout = 9;
  g.kw = g.kh = 2;
  int ret = -1;
  auto conv = MakeArm(g, IntegerWeights(g, 2), BaseOption(), &ret);
  ASSERT_EQ(ret, 0);
  // 4 kernel positions x 2 inputs x 8 outputs = 64 floats. The row size is that of the largest
  // block, so the blocks for the ninth output and the third input use only part of theirs.
  EXPECT_EQ(conv->weight_data_packed.w, 64);
  EXPECT_EQ(conv->weight_data_packed.h, 2);
  EXPECT_EQ(conv->weight_data_packed.c, 2);
  EXPECT_EQ(conv->weight_data_packed.elemsize, 4u);
}

TEST(ConvolutionArmPipeline, PackBlockAndStride2Layouts) {
  Geometry g;
  g.cin = 8;
  g.cout = 8;
  g.kw = g.kh = 5;
  Option opt = BaseOption();
  opt.use_packing_layout = true;
  const Weights w = IntegerWeights(g, 3);
  int ret = -1;
  auto conv = MakeArm(g, w, opt, &ret);
  ASSERT_EQ(ret, 0);
  const Tensor& t = conv->weight_data_packed;
  // Four inputs by four outputs make one element of 16 floats; the 25 kernel positions run along
  // w, the input groups along h and the output groups along c.
  ASSERT_EQ(t.elempack, 16);
  ASSERT_EQ(t.w, 25);
  ASSERT_EQ(t.h, 2);
  ASSERT_EQ(t.c, 2);
  // Element (k, p / 4, q / 4), lane i * 4 + j: weight[q + j][p + i][k].
  for (int q = 0; q < 8; q++)
    for (int p = 0; p < 8; p++)
      for (int k = 0; k < 25; k++) {
        // For q = 5, p = 6, k = 2 this is output group 1, element 1 x 25 + 2 = 27, lane 2 x 4 + 1
        // = 9, and it has to hold weight (5 x 8 + 6) x 25 + 2 = 1152.
        const float* e = t.channel_ptr<const float>(q / 4) +
                         (static_cast<size_t>(p / 4) * 25 + k) * 16;
        ASSERT_EQ(e[(p % 4) * 4 + q % 4], w.w[(q * 8 + p) * 25 + k]);
      }

  Geometry s2;
  s2.cin = 3;
  s2.cout = 11;
  s2.stride = 2;
  const Weights w2 = IntegerWeights(s2, 4);
  auto k3s2 = MakeArm(s2, w2, BaseOption(), &ret);
  ASSERT_EQ(ret, 0);
  const Tensor& i2 = k3s2->weight_data_k3s2;
  // The first eight outputs share channel 0, interleaved by 8, hence 9 x 8 = 72 floats per input.
  // The three outputs left over get a channel each, which makes four channels.
  ASSERT_EQ(i2.w, 72);
  ASSERT_EQ(i2.c, 4);
  for (int p = 0; p < 3; p++)
    for (int k = 0; k < 9; k++) {
      for (int j = 0; j < 8; j++)
        ASSERT_EQ(i2.channel_ptr<const float>(0)[(p * 9 + k) * 8 + j],
                  w2.w[(j * 3 + p) * 9 + k]);
      // Outputs 8, 9 and 10 map to channels 1, 2 and 3 and are stored without interleaving, nine
      // weights after nine for each input.
      for (int q = 8; q < 11; q++)
        ASSERT_EQ(i2.channel_ptr<const float>(1 + q % 8)[p * 9 + k],
                  w2.w[(q * 3 + p) * 9 + k]);
    }
}

TEST(ConvolutionArmPipeline, GemmLayoutTilesRowsInBlocks) {
  // num_output 10 unpacked: rows in blocks of 8 and 2, each stored column
  // by column.
  Geometry g;
  g.cin = 3;
  g.cout = 10;
  g.kw = g.kh = 1;
  const Weights w = IntegerWeights(g, 5);
  int ret = -1;
  auto conv = MakeArm(g, w, BaseOption(), &ret);
  ASSERT_EQ(ret, 0);
  const Tensor& t = conv->weight_data_gemm;
  // The whole matrix fits into one tile in both directions, so the blocks can be checked at fixed
  // offsets.
  ASSERT_EQ(t.c, 1);
  ASSERT_EQ(t.h, 1);
  const float* a = t.channel_ptr<const float>(0);
  for (int kk = 0; kk < 3; kk++) {
    for (int r = 0; r < 8; r++)
      ASSERT_EQ(a[kk * 8 + r], w.w[r * 3 + kk]);
    // The block of 8 rows takes 3 columns x 8 = 24 floats, so the block of 2 rows begins at 24 and
    // advances by 2 for each column.
    for (int r = 0; r < 2; r++)
      ASSERT_EQ(a[24 + kk * 2 + r], w.w[(8 + r) * 3 + kk]);
  }
}

TEST(ConvolutionArmPipeline, DilationSplitAndDynamicWeights) {
  Geometry g;
  g.dilation = 2;
  int ret = -1;
  auto conv = MakeArm(g, IntegerWeights(g, 6), BaseOption(), &ret);
  ASSERT_EQ(ret, 0);
  // With dilation the work is handed to an inner convolution that owns the prepared weights, so
  // the outer layer keeps none.
  EXPECT_NE(conv->dilation_convolution, nullptr);
  EXPECT_TRUE(conv->weight_data.empty());

  Geometry d = g;
  d.dilation = 1;
  d.act = 1;
  ConvolutionArm* raw = new ConvolutionArm;
  auto pd = Params(d);
  // Id 19 announces that weights arrive as an input of the forward. No tensors are loaded and
  // there is nothing to lay out, yet preparing has to succeed.
  pd->set_int(19, 1);
  LayerPtr dyn = ConfigureLayer(raw, *pd, {}, BaseOption(), &ret);
  EXPECT_EQ(ret, 0);
  // Although the parameters name an activation, the outer layer makes no activation layer of its
  // own for dynamic weights.
  EXPECT_EQ(raw->activation_layer, nullptr);
}

TEST(ConvolutionArmPipeline, ResolvesThreadCountZero) {
  Geometry g;
  Option opt = BaseOption();
  // Zero asks the layer to pick the count itself; the number it settles on is stored, since later
  // calls are compared against it.
  opt.num_threads = 0;
  int ret = -1;
  auto conv = MakeArm(g, IntegerWeights(g, 7), opt, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(conv->load_num_threads, get_physical_big_cpu_count());
}

// ---------------------------------------------------------------------------
// Differential

struct SweepOptions {
  // One combination of switches for the sweep; the single Winograd variants are not part of it.
  bool packing, winograd, sgemm;
};

// Runs one geometry through ConvolutionArm and the generic layer. With |rel| 0 the outputs must
// agree bit for bit, otherwise within rel x (1 + |want|), which acts as an absolute bound near
// zero and as a relative one for large values. Failed assertions leave only this helper, so a
// caller that loops has to check for them.
void ExpectMatchesGeneric(const Geometry& g, const Option& opt, double rel) {
  SCOPED_TRACE(Describe(g, opt));
  // The seeds come from the geometry, so different cases get different data while a failing case
  // can be repeated by itself.
  const Weights w = IntegerWeights(g, g.cin * 31 + g.cout + g.kw);
  const std::vector<float> in = testing::SmallIntegers(
      static_cast<size_t>(g.w) * g.h * g.cin, 4, g.cout * 7 + g.stride);
  int ret = -1;
  auto conv = MakeArm(g, w, opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor out;
  ASSERT_EQ(conv->forward(Input(g, in, opt), out, opt), 0);
  const std::vector<float> want = Generic(g, w, in);
  const std::vector<float> got = Scalars(out);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    if (rel == 0) {
      // Bits are compared rather than values, so a zero of the wrong sign counts as a difference.
      ASSERT_EQ(testing::Bits(got[i]), testing::Bits(want[i]))
          << "at " << i << ": " << got[i] << " vs " << want[i];
    } else {
      ASSERT_NEAR(got[i], want[i], rel * (1.0 + fabs(want[i])))
          << "at " << i;
    }
  }
}

TEST(ConvolutionArmForward, MatchesGenericBitForBitOnIntegers) {
  testing::CpuProfile cpu(262144, 4);
  // 5 kernels, 3 strides, 9 channel pairs and 4 switch settings make 540 cases. The channel pairs
  // mix multiples of 4 and 8 with counts that leave a remainder, such as 9 -> 17 and 33 -> 4.
  const int kernels[] = {1, 3, 4, 5, 7};
  const int strides[] = {1, 2, 4};
  const int channels[][2] = {{1, 3}, {3, 9}, {4, 4}, {8, 16}, {9, 17},
                             {16, 8}, {4, 28}, {33, 4}, {3, 12}};
  const SweepOptions switches[] = {
      {false, false, false}, {true, false, true}, {true, false, false},
      {false, false, true}};
  int n = 0;
  for (int k : kernels)
    for (int s : strides)
      for (const auto& ch : channels)
        for (const SweepOptions& sw : switches) {
          n++;
          Geometry g;
          g.kw = g.kh = k;
          g.stride = s;
          g.cin = ch[0];
          g.cout = ch[1];
          // The image grows with the kernel, so the kernel fits in each case: k = 7 gives 19 x 13.
          g.w = 2 * k + 5;
          g.h = k + 6;
          // Padding, activation and bias change with the running number, with periods 3, 4 and 5,
          // and so do not multiply the size of the sweep. Inserting a case shifts these settings
          // for the ones after it.
          g.pad = n % 3 == 0 ? 1 : 0;
          g.act = n % 4;  // ReLU, leaky ReLU and clip are exact
          g.bias = n % 5 != 0;
          Option opt = BaseOption();
          opt.use_packing_layout = sw.packing;
          opt.use_sgemm_convolution = sw.sgemm;
          ExpectMatchesGeneric(g, opt, 0);
          // Stops at the first broken case; without this check the sweep would go on and bury it
          // under further failures.
          if (HasFatalFailure())
            return;
        }
}

TEST(ConvolutionArmForward, DilatedPathsMatchGeneric) {
  // With stride 1 and no padding the output is w - d x (k - 1) wide. The first row gives 11 - 4 =
  // 7, the third 9 - 6 = 3, which equals the dilation, and the fourth 8 - 6 = 2, which falls below
  // it.
  struct Case {
    int cin, cout, k, d, w, h;
    bool packing;
  } cases[] = {
      {3, 5, 3, 2, 11, 9, false}, {4, 8, 3, 2, 12, 10, true},
      {8, 4, 3, 3, 9, 9, false},  // output 3x3: every phase 1x1
      {2, 3, 3, 3, 8, 8, false},  // output 2x2 < dilation: undilated rules
      {4, 4, 5, 2, 13, 12, false},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.cin = c.cin;
    g.cout = c.cout;
    g.kw = g.kh = c.k;
    g.dilation = c.d;
    g.w = c.w;
    g.h = c.h;
    g.act = 1;
    Option opt = BaseOption();
    opt.use_packing_layout = c.packing;
    ExpectMatchesGeneric(g, opt, 0);
  }
}

TEST(ConvolutionArmForward, WinogradWithinBounds) {
  testing::CpuProfile cpu(262144, 4);
  // Most rows allow a single variant, and the image sizes vary so that the outputs do not always
  // fill whole Winograd tiles: the third row has a width of 5 under F(4,3), so its last tile is
  // only partly used.
  struct Case {
    int cin, cout, w, h;
    bool w23, w43, w63, packing;
    double rel;
  } cases[] = {
      {8, 8, 7, 7, false, false, true, false, 1e-4},
      {16, 13, 11, 9, false, false, true, true, 1e-4},
      {8, 16, 7, 9, false, true, false, true, 1e-5},   // outw 5
      {9, 12, 10, 6, true, false, false, false, 1e-6},
      {4, 200, 6, 5, true, true, false, true, 1e-5},
      {129, 8, 6, 6, true, true, true, false, 1e-5},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.cin = c.cin;
    g.cout = c.cout;
    g.w = c.w;
    g.h = c.h;
    g.pad = 0;
    g.act = 1;
    Option opt = BaseOption();
    opt.use_packing_layout = c.packing;
    opt.use_winograd_convolution = true;
    opt.use_winograd23_convolution = c.w23;
    opt.use_winograd43_convolution = c.w43;
    opt.use_winograd63_convolution = c.w63;
    // The error grows with the size of the terms that are added, so the bound is scaled by cin x 9
    // terms of at most 3 x 4 = 12, the limits used for weights and inputs. For 8 inputs and 1e-4
    // that is about 0.086.
    ExpectMatchesGeneric(g, opt, c.rel * c.cin * 9 * 12);
  }
}

TEST(ConvolutionArmForward, OneDimensionalInputIsViewedWithoutCopy) {
  Geometry g;
  g.cin = 64;
  g.cout = 32;
  g.kw = g.kh = 1;
  g.w = g.h = 1;
  Option opt = BaseOption();
  opt.use_packing_layout = true;
  const Weights w = IntegerWeights(g, 8);
  int ret = -1;
  auto conv = MakeArm(g, w, opt, &ret);
  ASSERT_EQ(ret, 0);
  const std::vector<float> v = testing::SmallIntegers(64, 4, 9);
  Tensor flat = testing::Floats1d(v);
  Tensor packed;
  // 64 values become 16 elements of four, so the layer receives a packed one-dimensional tensor
  // and not an image.
  convert_packing(flat, packed, 4, opt);
  ASSERT_EQ(packed.elempack, 4);
  Tensor out;
  ASSERT_EQ(conv->forward(packed, out, opt), 0);
  EXPECT_EQ(out.dims, 1);
  // 32 outputs in packs of four leave a width of 8.
  EXPECT_EQ(out.w, 8);
  EXPECT_EQ(out.elempack, 4);
  const std::vector<float> want = Generic(g, w, v);
  EXPECT_EQ(Scalars(out), want);

  // num_output 6: elempack 1, a compact copy.
  g.cout = 6;
  const Weights w6 = IntegerWeights(g, 10);
  auto conv6 = MakeArm(g, w6, opt, &ret);
  ASSERT_EQ(ret, 0);
  // Writes into the tensor that still holds the previous result, so the call also has to replace
  // its shape and packing.
  ASSERT_EQ(conv6->forward(packed, out, opt), 0);
  EXPECT_EQ(out.dims, 1);
  EXPECT_EQ(out.w, 6);
  EXPECT_EQ(out.elempack, 1);
  EXPECT_EQ(Scalars(out), Generic(g, w6, v));
}

// ---------------------------------------------------------------------------
// bfloat16

Tensor ToBf16(const Tensor& t) {
  // Casting through BaseOption keeps the conversion free of the switches under test.
  Option o = BaseOption();
  Tensor r;
  cast_float32_to_bfloat16(t, r, o);
  return r;
}

std::vector<float> Bf16Scalars(const Tensor& t) {
  Option o = BaseOption();
  Tensor f;
  // Widening bfloat16 to float is exact, so reading an output back adds no error of its own.
  cast_bfloat16_to_float32(t, f, o);
  return Scalars(f);
}

TEST(ConvolutionArmBf16, TruncatesOutputs) {
  // A 1x1 identity-like layer: output = input x 1 + bias.
  const float inputs[] = {1.005859375f, -1.005859375f, 0.1f};
  // Near 1 neighbouring bfloat16 values are 1/128 = 0.0078125 apart. 1.005859375 lies three
  // quarters of the way to the next one, so rounding to nearest would give 1.0078125 while
  // truncation gives 1. Likewise 0.1 becomes 0.099609375 and not 0.10009765625. The negative row
  // shows that truncation goes toward zero.
  const float expected[] = {1.0f, -1.0f, 0.099609375f};
  for (int i = 0; i < 3; i++) {
    Geometry g;
    g.cin = 1;
    g.cout = 1;
    g.kw = g.kh = 1;
    g.w = g.h = 1;
    g.bias = true;
    Weights w;
    w.w = {1.f};
    // The wanted value enters through the bias, because the input itself has to survive the
    // conversion to bfloat16 unchanged.
    w.b = {inputs[i] - 1.f};  // 1.0 (exact bf16 input) + bias
    Option opt = BaseOption();
    opt.use_bf16_storage = true;
    int ret = -1;
    auto conv = MakeArm(g, w, opt, &ret);
    ASSERT_EQ(ret, 0);
    Tensor out;
    ASSERT_EQ(conv->forward(ToBf16(testing::Floats(3, 1, 1, 1, 1, {1.f})),
                            out, opt),
              0);
    ASSERT_EQ(out.elemsize, 2u);
    EXPECT_EQ(Bf16Scalars(out)[0], expected[i]) << inputs[i];
  }
}

TEST(ConvolutionArmBf16, PathsWithinBoundOfDoubleReference) {
  testing::CpuProfile cpu(262144, 4);
  // Each row leads to a particular algorithm and the test asserts which, so a change in the
  // selection cannot quietly leave a bfloat16 path untested.
  struct Case {
    int cin, cout, k, s;
    bool packing, sgemm, winograd;
    Algorithm expected;
  } cases[] = {
      {3, 5, 3, 2, false, false, false, Algorithm::kBlocked},
      {4, 4, 3, 1, true, false, false, Algorithm::kBlocked},
      {3, 8, 3, 1, true, false, false, Algorithm::kPackBlock},
      {8, 8, 5, 2, true, false, false, Algorithm::kPackBlock},
      {20, 8, 1, 2, false, false, false, Algorithm::kGemm},
      {16, 32, 3, 1, true, true, false, Algorithm::kGemm},
      {16, 16, 3, 1, true, false, true, Algorithm::kWinograd63},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.cin = c.cin;
    g.cout = c.cout;
    g.kw = g.kh = c.k;
    g.stride = c.s;
    g.w = 11;
    g.h = 10;
    Option opt = BaseOption();
    opt.use_bf16_storage = true;
    opt.use_packing_layout = c.packing;
    opt.use_sgemm_convolution = c.sgemm;
    opt.use_winograd_convolution = c.winograd;
    opt.use_winograd63_convolution = c.winograd;
    SCOPED_TRACE(Describe(g, opt));
    const Weights w = IntegerWeights(g, 11);
    const std::vector<float> in =
        testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 4, 12);
    int ret = -1;
    auto conv = MakeArm(g, w, opt, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(conv->prepared_algorithm(), c.expected);
    // bfloat16 layouts, except the Winograd weights, which stay floats.
    if (c.expected == Algorithm::kWinograd63) {
      EXPECT_EQ(conv->weight_data_winograd63.elemsize, 4u);
    } else if (c.expected == Algorithm::kGemm) {
      EXPECT_EQ(conv->weight_data_gemm.elemsize, 2u);
    } else {
      // A pack-block element holds several weights, so its size is two bytes times the packing and
      // not simply two.
      EXPECT_EQ(conv->weight_data_packed.elemsize,
                2u * conv->weight_data_packed.elempack);
    }
    Tensor out;
    ASSERT_EQ(conv->forward(ToBf16(Input(g, in, opt)), out, opt), 0);
    const std::vector<float> got = Bf16Scalars(out);
    const std::vector<float> want = Generic(g, w, in);
    ASSERT_EQ(got.size(), want.size());
    // Seven stored mantissa bits mean that truncation loses less than 1/128 of the value: 301
    // becomes 300, within 301 / 128 = 2.35. The small constant leaves room for Winograd results
    // close to zero.
    for (size_t i = 0; i < want.size(); i++) {
      // Integer operands are exact in bfloat16; the result loses at most
      // the truncated 16 bits (and Winograd its rounding).
      ASSERT_NEAR(got[i], want[i], fabs(want[i]) / 128 + 1e-3) << "at " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Refusals and failures

TEST(ConvolutionArmForward, OptionsUnlikeThePipelineAreRefused) {
  Geometry g;
  g.cin = 8;
  g.cout = 8;
  Option opt = BaseOption();
  opt.use_winograd_convolution = true;
  opt.use_winograd63_convolution = true;
  int ret = -1;
  auto conv = MakeArm(g, IntegerWeights(g, 13), opt, &ret);
  ASSERT_EQ(ret, 0);
  const std::vector<float> in = testing::SmallIntegers(9 * 8 * 8, 4, 14);
  // The layer holds F(6,3) weights only, and this copy of the options asks for F(2,3). The forward
  // has to notice that the needed layout is empty and return -1 with one log line.
  Option other = opt;
  other.use_winograd63_convolution = false;
  other.use_winograd23_convolution = true;
  Tensor out;
  {
    testing::LogCapture log;
    EXPECT_EQ(conv->forward(Input(g, in, other), out, other), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  // Packing switched on after an unpacked pipeline.
  Option packed = opt;
  packed.use_packing_layout = true;
  {
    testing::LogCapture log;
    EXPECT_EQ(conv->forward(Input(g, in, packed), out, packed), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  // The pipeline's own options still work.
  EXPECT_EQ(conv->forward(Input(g, in, opt), out, opt), 0);
}

TEST(ConvolutionArmForward, SmallBorderedInputIsRefusedInEveryPrecision) {
  Geometry g;
  g.kw = g.kh = 5;
  // Four columns cannot hold a kernel of five and there is no padding, so no output exists.
  // Preparing still succeeds, because the image size becomes known only in the forward, which is
  // where -100 is returned.
  g.w = 4;
  g.h = 9;
  for (int bf16 = 0; bf16 < 2; bf16++) {
    Option opt = BaseOption();
    opt.use_bf16_storage = bf16 != 0;
    int ret = -1;
    auto conv = MakeArm(g, IntegerWeights(g, 15), opt, &ret);
    ASSERT_EQ(ret, 0);
    // 4 x 9 x 4 channels = 144 values, unpacked in both precisions.
    Tensor in = testing::Floats(3, 4, 9, 1, 4, std::vector<float>(144, 1.f));
    Tensor out;
    EXPECT_EQ(conv->forward(bf16 ? ToBf16(in) : in, out, opt), -100);
  }
}

TEST(ConvolutionArmPipeline, Int8WeightsOnAFloatPipelineAreRefused) {
  Geometry g;
  auto pd = Params(g);
  // Announces quantized weights while the options leave int8 inference off. The four weight
  // scales, one per output, and the input scale are supplied, so missing tensors cannot be the
  // cause of the refusal.
  pd->set_int(8, 1);
  const Weights w = IntegerWeights(g, 16);
  std::vector<Tensor> t = WeightTensors(w);
  t.push_back(testing::Floats1d(std::vector<float>(4, 10.f)));
  t.push_back(testing::Floats1d({5.f}));
  int ret = 0;
  ConvolutionArm* raw = new ConvolutionArm;
  testing::LogCapture log;
  LayerPtr conv = ConfigureLayer(raw, *pd, t, BaseOption(), &ret);
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(ConvolutionArmForward, WinogradUsesTheLoadTimeThreadCount) {
  testing::CpuProfile cpu(262144, 8);
  Geometry g;
  g.cin = 16;
  g.cout = 16;
  g.w = g.h = 10;
  Option opt = BaseOption();
  // Prepared for two threads and later called with four. The layer has to stay with two, because
  // its weights are tiled for that count, and say so in the log.
  opt.num_threads = 2;
  opt.use_winograd_convolution = true;
  opt.use_winograd43_convolution = true;
  const Weights w = IntegerWeights(g, 17);
  int ret = -1;
  auto conv = MakeArm(g, w, opt, &ret);
  ASSERT_EQ(ret, 0);
  const std::vector<float> in = testing::SmallIntegers(1600, 4, 18);
  Tensor out2, out4;
  ASSERT_EQ(conv->forward(Input(g, in, opt), out2, opt), 0);
  Option four = opt;
  four.num_threads = 4;
  // The capture is new for each call, so a count of one means one notice per call.
  for (int call = 1; call <= 2; call++) {
    testing::LogCapture log;
    ASSERT_EQ(conv->forward(Input(g, in, four), out4, four), 0);
    EXPECT_EQ(log.Count("opt.num_threads 4 changed, convolution winograd will "
                        "use load-time value 2"),
              1);
  }
  // The same tiles are used in both runs, so the outputs are compared for equality even though
  // Winograd rounds.
  EXPECT_EQ(Scalars(out2), Scalars(out4));
}

TEST(ConvolutionArmForward, FailedAllocationsGiveMinus100) {
  Geometry g;
  g.cin = 8;
  g.cout = 8;
  g.pad = 1;
  struct Switch {
    bool winograd, sgemm;
  } switches[] = {{false, false}, {true, false}, {false, true}};
  for (const Switch& s : switches) {
    Option opt = BaseOption();
    opt.use_winograd_convolution = s.winograd;
    opt.use_winograd23_convolution = s.winograd;
    opt.use_sgemm_convolution = s.sgemm;
    int ret = -1;
    auto conv = MakeArm(g, IntegerWeights(g, 19), opt, &ret);
    ASSERT_EQ(ret, 0);
    const std::vector<float> in = testing::SmallIntegers(9 * 8 * 8, 4, 20);
    // Made once, outside the failing allocators, so only the memory of the forward itself is
    // refused.
    const Tensor input = Input(g, in, opt);
    // Refuse the n-th allocation for every n until the call needs no more.
    for (int n = 0;; n++) {
      // One allocator serves the outputs and the other the scratch memory, and each has its own
      // count. In a given round either of them may be the one that refuses.
      testing::FailingAllocator blob(n), work(n);
      Option o = opt;
      o.blob_allocator = &blob;
      o.workspace_allocator = &work;
      Tensor out;
      const int r = conv->forward(input, out, o);
      // Neither allocator was asked more than n times, so nothing was refused and the call must
      // have succeeded; every smaller n has been tried by then.
      if (blob.requests() <= n && work.requests() <= n) {
        EXPECT_EQ(r, 0);
        break;
      }
      EXPECT_EQ(r, -100) << "refusing from allocation " << n;
      // Keeps a call that fails for another reason from looping forever.
      ASSERT_LT(n, 50);
    }
  }
}

TEST(ConvolutionArmLayer, UnpreparedLayersFreeCleanly) {
  ConvolutionArm* c = new ConvolutionArm;
  // Destroying a pipeline that was never created has to be harmless, both by an explicit call and
  // in a layer that got no further than its parameters.
  EXPECT_EQ(c->destroy_pipeline(Option()), 0);
  delete c;
  ConvolutionArm* loaded = new ConvolutionArm;
  Geometry g;
  ASSERT_EQ(loaded->load_param(*Params(g)), 0);
  delete loaded;
}

TEST(ConvolutionArmLayer, DynamicWeightsMatchGeneric) {
  // Weights as a packed input of 16 outputs: the inner layer gets all
  // 16 x 3 x 3 x cin of them.
  Geometry g;
  g.cin = 4;
  g.cout = 16;
  g.bias = false;
  Option opt = BaseOption();
  opt.use_packing_layout = true;
  const Weights w = IntegerWeights(g, 21);
  auto pd = Params(g);
  // Tells the layer to take the weights from the second input of the forward; accordingly no
  // tensors are passed when it is configured.
  pd->set_int(19, 1);
  int ret = -1;
  LayerPtr conv = ConfigureLayer(new ConvolutionArm, *pd, {}, opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor wt;
  // Width 3, height 3, depth 4 for the inputs and 16 channels for the outputs. One output has 3 x
  // 3 x 4 = 36 floats, which the loop below copies in one piece per channel.
  wt.create_4d(3, 3, 4, 16, 4u, nullptr);
  for (int q = 0; q < 16; q++)
    memcpy(wt.channel_ptr<float>(q), &w.w[q * 36], 36 * 4);
  Tensor wp;
  // Packing joins four outputs, leaving 4 channels of 4 lanes. The layer has to count 16 outputs
  // and not 4 when it passes the weights on.
  convert_packing(wt, wp, 4, opt);
  ASSERT_EQ(wp.elempack, 4);
  const std::vector<float> in = testing::SmallIntegers(9 * 8 * 4, 4, 22);
  // The input comes first and the weights second.
  std::vector<Tensor> bottoms = {Input(g, in, opt), wp}, tops(1);
  ASSERT_EQ(conv->forward(bottoms, tops, opt), 0);
  EXPECT_EQ(Scalars(tops[0]), Generic(g, w, in));

  // The inner layer's refusal comes back: weights for 4 input channels
  // against an input of 8.
  Geometry wide = g;
  wide.cin = 8;
  std::vector<Tensor> mismatched = {
      Input(wide, testing::SmallIntegers(9 * 8 * 8, 4, 34), opt), wp};
  // The code has to be passed up from the inner layer unchanged; an outer layer that ignored it
  // would return 0 with an unusable output.
  EXPECT_EQ(conv->forward(mismatched, tops, opt), -1);
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// Every packed convolution pads through these: the result keeps the packing
// of its input, with each scalar where the unpacked padding puts it.
class ConvolutionArmBorders : public ForcedFp16Test {};

TEST_F(ConvolutionArmBorders, PackedTensorsKeepTheirPacking) {
  // The values cover 5 x 4 x 8 channels, which become two packed channels of four lanes.
  const std::vector<float> v = testing::SmallIntegers(5 * 4 * 8, 9, 23);
  Option opt = BaseOption();
  opt.use_packing_layout = true;
  Tensor plain = testing::Floats(3, 5, 4, 1, 8, v);
  Tensor packed;
  convert_packing(plain, packed, 4, opt);
  ASSERT_EQ(packed.elempack, 4);
  // Form 0 is float, form 1 bfloat16 and form 2 half.
  for (int form = 0; form < 3; form++) {
    // True for both two-byte forms, half included, despite the name; below it only selects the
    // expected element size, four lanes of 2 or of 4 bytes.
    const int bf16 = form != 0;
    Option o = opt;
    o.use_bf16_storage = form == 1;
    o.use_fp16_storage = form == 2;
    Tensor src = packed;
    if (form == 1)
      src = ToBf16(packed);
    if (form == 2) {
      cast_float32_to_float16(packed, src, BaseOption());
      ASSERT_EQ(src.elemsize, 8u);
    }
    Tensor bordered, cut;
    // The margins are 1 above, 2 below, 3 left and 1 right, all different so that a swapped pair
    // would show. The size grows to 5 + 3 + 1 = 9 by 4 + 1 + 2 = 7.
    copy_make_border(src, bordered, 1, 2, 3, 1, 0, 0.f, o);
    ASSERT_EQ(bordered.elempack, 4) << bf16;
    ASSERT_EQ(bordered.elemsize, bf16 ? 8u : 16u);
    ASSERT_EQ(bordered.w, 9);
    ASSERT_EQ(bordered.h, 7);
    ASSERT_EQ(bordered.c, 2);
    // Reads a tensor back as unpacked floats by the conversion that belongs to the current form.
    auto values = [&](const Tensor& t) {
      if (form == 0)
        return Scalars(t);
      if (form == 1)
        return Bf16Scalars(t);
      Tensor f;
      cast_float16_to_float32(t, f, BaseOption());
      return Scalars(f);
    };
    const std::vector<float> b = values(bordered);
    for (int q = 0; q < 8; q++)
      for (int y = 0; y < 7; y++)
        for (int x = 0; x < 9; x++) {
          // The original image sits at rows 1 to 4 and columns 3 to 7, and everything around it
          // has to be zero in each of the eight unpacked channels.
          const bool inside = y >= 1 && y < 5 && x >= 3 && x < 8;
          ASSERT_EQ(b[(q * 7 + y) * 9 + x],
                    inside ? v[(q * 4 + y - 1) * 5 + x - 3] : 0.f);
        }
    // Cutting the same margins off again has to return the original values, still packed by 4.
    copy_cut_border(bordered, cut, 1, 2, 3, 1, o);
    ASSERT_EQ(cut.elempack, 4);
    ASSERT_EQ(cut.elemsize, bf16 ? 8u : 16u);
    EXPECT_EQ(values(cut), v);
  }
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

class ConvolutionArmFp16 : public ForcedFp16Test {};

Tensor ToHalf(const Tensor& t) {
  // Like ToBf16, this uses the plain options, so the switches under test do not affect how the
  // input is made.
  Tensor r;
  cast_float32_to_float16(t, r, BaseOption());
  return r;
}

std::vector<float> HalfScalars(const Tensor& t) {
  // Each half value is exact as a float, so the comparison sees the layer's error only.
  Tensor f;
  cast_float16_to_float32(t, f, BaseOption());
  return Scalars(f);
}

TEST_F(ConvolutionArmFp16, StorageRunsTheBlockedKernel) {
  // Packing is by 4 or 1 here: 8 outputs give 4 and not 8, since half arithmetic stays off.
  struct Case {
    int cin, cout, k, s;
    bool packing;
    int out_elempack;
  } cases[] = {
      {4, 24, 3, 1, true, 4},  // 3x3 s1 stays direct
      {3, 5, 3, 2, false, 1},
      {8, 6, 5, 1, true, 1},
      {8, 8, 1, 1, true, 4},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.cin = c.cin;
    g.cout = c.cout;
    g.kw = g.kh = c.k;
    g.stride = c.s;
    g.act = 1;
    Option opt = BaseOption();
    opt.use_fp16_storage = true;
    opt.use_packing_layout = c.packing;
    // Winograd and the multiply are switched on purpose. With storage only, the layer has to stay
    // with the direct kernel for all four cases, even for 1x1.
    opt.use_winograd_convolution = true;
    opt.use_winograd63_convolution = true;
    opt.use_sgemm_convolution = true;
    SCOPED_TRACE(Describe(g, opt));
    const Weights w = IntegerWeights(g, 24);
    const std::vector<float> in =
        testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 4, 25);
    int ret = -1;
    auto conv = MakeArm(g, w, opt, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(conv->support_fp16_storage);
    EXPECT_EQ(conv->prepared_algorithm(), Algorithm::kBlocked);
    EXPECT_EQ(conv->weight_data_packed.elemsize, 2u);
    // Only the weights are stored as halves in this mode; no half copy of the bias is made.
    EXPECT_TRUE(conv->bias_data_fp16.empty());
    Tensor out;
    ASSERT_EQ(conv->forward(ToHalf(Input(g, in, opt)), out, opt), 0);
    EXPECT_EQ(out.elempack, c.out_elempack);
    EXPECT_EQ(out.elemsize, 2u * c.out_elempack);
    const std::vector<float> got = HalfScalars(out);
    const std::vector<float> want = Generic(g, w, in);
    ASSERT_EQ(got.size(), want.size());
    // Half keeps ten mantissa bits, so one step is at most 1/1024 of the value; the constant
    // covers results near zero.
    for (size_t i = 0; i < want.size(); i++)
      ASSERT_NEAR(got[i], want[i], fabs(want[i]) / 1024 + 1e-3) << "at " << i;
  }
}

TEST_F(ConvolutionArmFp16, ElempackEightIsRefused) {
  Geometry g;
  g.cin = 8;
  g.cout = 8;
  Option opt = BaseOption();
  opt.use_fp16_storage = true;
  opt.use_packing_layout = true;
  int ret = -1;
  auto conv = MakeArm(g, IntegerWeights(g, 26), opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor plain = ToHalf(testing::Floats(3, g.w, g.h, 1, 8,
                                        std::vector<float>(9 * 8 * 8, 1.f)));
  Tensor in;
  Option pack = opt;
  // Packs of 8 halves belong to half arithmetic, so the input is packed with options that allow
  // it. The layer was prepared without that switch and must refuse such an input with -1 and one
  // log line.
  pack.use_fp16_arithmetic = true;
  convert_packing(plain, in, 8, pack);
  ASSERT_EQ(in.elempack, 8);
  testing::LogCapture log;
  Tensor out;
  EXPECT_EQ(conv->forward(in, out, opt), -1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// The half-arithmetic choice per pack pair; it reads only the layer's
// fields and the options, so every build checks it.
TEST(ConvolutionArmFp16Arithmetic, ChoosesPerPackPair) {
  testing::CpuProfile cpu(262144, 4);
  // |ep| and |op| are the packings of input and output, which the row names show as a pair.
  // Neighbouring rows mark the limits: 5x5 with stride 2 keeps pack-block at 16 -> 80 and changes
  // to the multiply at 16 -> 88. The last row has the other switches on but arithmetic off, and
  // falls back to the direct kernel.
  struct Case {
    const char* name;
    int cin, cout, k, s, d, ep, op;
    bool w23, w43, w63, sgemm, arithmetic;
    Algorithm expected;
  } cases[] = {
      {"8->8 3x3 s2 32->256", 32, 256, 3, 2, 1, 8, 8, 0, 0, 0, 1, 1,
       Algorithm::kPackBlock},
      {"8->8 3x3 s2 64->64", 64, 64, 3, 2, 1, 8, 8, 0, 0, 0, 1, 1,
       Algorithm::kPackBlock},
      {"8->8 3x3 s2 64->128", 64, 128, 3, 2, 1, 8, 8, 0, 0, 0, 1, 1,
       Algorithm::kGemm},
      {"8->8 5x5 s2 16->80", 16, 80, 5, 2, 1, 8, 8, 0, 0, 0, 1, 1,
       Algorithm::kPackBlock},
      {"8->8 5x5 s2 16->88", 16, 88, 5, 2, 1, 8, 8, 0, 0, 0, 1, 1,
       Algorithm::kGemm},
      {"8->8 5x5 s1 wide", 64, 64, 5, 1, 1, 8, 8, 0, 0, 0, 1, 1,
       Algorithm::kPackBlock},
      {"1->8 7x7 s2", 3, 16, 7, 2, 1, 1, 8, 0, 0, 0, 1, 1,
       Algorithm::kPackBlock},
      {"1->4 7x7 s2 general", 3, 20, 7, 2, 1, 1, 4, 0, 0, 0, 1, 1,
       Algorithm::kBlocked},
      {"1->4 3x3 s2", 3, 20, 3, 2, 1, 1, 4, 0, 0, 0, 1, 1,
       Algorithm::kPackBlock},
      {"4->4 3x3 s1", 4, 12, 3, 1, 1, 4, 4, 0, 0, 0, 1, 1,
       Algorithm::kPackBlock},
      {"4->4 3x3 s2 wide", 4, 20, 3, 2, 1, 4, 4, 0, 0, 0, 1, 1,
       Algorithm::kGemm},
      {"4->4 3x3 s2 narrow", 4, 12, 3, 2, 1, 4, 4, 0, 0, 0, 1, 1,
       Algorithm::kBlocked},
      {"8->8 3x3 d2", 8, 8, 3, 1, 2, 8, 8, 0, 0, 0, 1, 1,
       Algorithm::kBlocked},
      {"1x1 sgemm off", 8, 8, 1, 1, 1, 8, 8, 0, 0, 0, 0, 1, Algorithm::kGemm},
      {"16->8 all winograd", 16, 8, 3, 1, 1, 8, 8, 1, 1, 1, 0, 1,
       Algorithm::kWinograd63},
      {"129->16", 129, 16, 3, 1, 1, 1, 8, 1, 1, 1, 0, 1,
       Algorithm::kWinograd43},
      {"129->8", 129, 8, 3, 1, 1, 1, 8, 1, 1, 1, 0, 1,
       Algorithm::kWinograd23},
      {"8->8 no winograd", 8, 8, 3, 1, 1, 8, 8, 1, 1, 1, 0, 1,
       Algorithm::kPackBlock},
      {"F63 F43 off", 16, 16, 3, 1, 1, 8, 8, 1, 0, 0, 0, 1,
       Algorithm::kWinograd23},
      {"all off", 16, 16, 3, 1, 1, 8, 8, 0, 0, 0, 0, 1,
       Algorithm::kPackBlock},
      {"arithmetic off", 16, 16, 3, 1, 1, 4, 4, 1, 1, 1, 1, 0,
       Algorithm::kBlocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Geometry g;
    g.cin = c.cin;
    g.cout = c.cout;
    g.kw = g.kh = c.k;
    g.stride = c.s;
    g.dilation = c.d;
    int ret = -1;
    // The layer is prepared as a plain float layer just to have its fields filled. The choice is
    // then asked for directly with the half options, so no half kernel has to run.
    auto conv = MakeArm(g, IntegerWeights(g, 3), BaseOption(), &ret);
    ASSERT_EQ(ret, 0);
    Option opt = BaseOption();
    opt.use_packing_layout = true;
    opt.use_fp16_storage = true;
    opt.use_fp16_arithmetic = c.arithmetic;
    opt.use_winograd_convolution = true;
    opt.use_winograd23_convolution = c.w23;
    opt.use_winograd43_convolution = c.w43;
    opt.use_winograd63_convolution = c.w63;
    opt.use_sgemm_convolution = c.sgemm;
    EXPECT_EQ(conv->choose_fp16(c.ep, c.op, c.cin, opt), c.expected);
  }
}

// A model's fields can be huge: the choice weighs their product without
// overflowing (UBSan checks), and a large product still means the multiply.
TEST(ConvolutionArmPipeline, HugeFieldsChooseWithoutOverflow) {
  testing::CpuProfile cpu(262144, 4);
  Geometry g;
  g.cin = g.cout = 2;
  int ret = -1;
  auto conv = MakeArm(g, IntegerWeights(g, 3), BaseOption(), &ret);
  ASSERT_EQ(ret, 0);
  // The fields are set after a small layer was prepared, which avoids allocating weights of that
  // size. Two factors of 2^20 already give 2^40, past the range of a 32-bit int.
  conv->stride_w = conv->stride_h = 1 << 20;
  conv->dilation_w = conv->dilation_h = 1 << 20;
  conv->num_output = 1 << 20;
  Option opt = BaseOption();
  opt.use_packing_layout = true;
  opt.use_sgemm_convolution = true;
  opt.use_fp16_arithmetic = true;
  // The same question goes to each precision, since each has a selection function of its own.
  EXPECT_EQ(conv->choose_fp32(4, 4, 1 << 20, 0, 0, opt), Algorithm::kGemm);
  EXPECT_EQ(conv->choose_bf16(4, 4, 1 << 20, opt), Algorithm::kGemm);
  EXPECT_EQ(conv->choose_fp16(4, 4, 1 << 20, opt), Algorithm::kGemm);
}

// Maps an algorithm to the field that should hold its weights. The default serves the direct and
// pack-block layouts; the stride-2 layout has its own field and is not expected by the half cases
// that call this.
const Tensor& FieldOf(const ConvolutionArm& c, Algorithm a) {
  switch (a) {
    case Algorithm::kWinograd23: return c.weight_data_winograd23;
    case Algorithm::kWinograd43: return c.weight_data_winograd43;
    case Algorithm::kWinograd63: return c.weight_data_winograd63;
    case Algorithm::kGemm: return c.weight_data_gemm;
    default: return c.weight_data_packed;
  }
}

// One run in half arithmetic. The input packing is chosen by the case, and the output packing and
// algorithm are what the layer is expected to arrive at.
struct HalfCase {
  int cin, cout, k, s, w, h;
  int in_pack, out_pack;
  Algorithm expected;
  bool bias;
};

// Prepares |c| for half arithmetic (packing on, the Winograd variant of
// |c.expected| or none) and returns the forward's output as floats.
std::vector<float> RunHalf(const HalfCase& c, const Weights& w,
                           const std::vector<float>& in, int act) {
  Geometry g;
  g.cin = c.cin;
  g.cout = c.cout;
  g.kw = g.kh = c.k;
  g.stride = c.s;
  g.w = c.w;
  g.h = c.h;
  g.act = act;
  g.bias = c.bias;
  Option opt = BaseOption();
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  opt.use_packing_layout = true;
  opt.use_sgemm_convolution = true;
  // At most one variant is switched on, the expected one, so the selection cannot settle on
  // another; for the remaining algorithms Winograd is off altogether.
  opt.use_winograd_convolution = c.expected == Algorithm::kWinograd23 ||
                                 c.expected == Algorithm::kWinograd43 ||
                                 c.expected == Algorithm::kWinograd63;
  opt.use_winograd23_convolution = c.expected == Algorithm::kWinograd23;
  opt.use_winograd43_convolution = c.expected == Algorithm::kWinograd43;
  opt.use_winograd63_convolution = c.expected == Algorithm::kWinograd63;
  SCOPED_TRACE(Describe(g, opt));
  int ret = -1;
  auto conv = MakeArm(g, w, opt, &ret);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(conv->prepared_precision(),
            ConvolutionArm::Precision::kFp16Arithmetic);
  EXPECT_EQ(conv->prepared_algorithm(), c.expected);
  EXPECT_EQ(FilledFields(*conv), 1);
    const Tensor& field = FieldOf(*conv, c.expected);
  EXPECT_EQ(field.elemsize, 2u * std::max(field.elempack, 1));
  // Half arithmetic keeps the bias as halves too, so the field is filled exactly when the case has
  // a bias.
  EXPECT_EQ(conv->bias_data_fp16.empty(), !c.bias);
  // The data is converted first and packed second, because packs of 8 are made from halves under
  // the half options.
  Tensor half = ToHalf(testing::Floats(3, g.w, g.h, 1, g.cin, in));
  Tensor packed = half;
  if (c.in_pack != 1)
    convert_packing(half, packed, c.in_pack, opt);
  // A converter that left the tensor unpacked would otherwise let the case pass without testing
  // its pack pair.
  EXPECT_EQ(packed.elempack, c.in_pack);
  Tensor out;
  EXPECT_EQ(conv->forward(packed, out, opt), 0);
  EXPECT_EQ(out.elempack, c.out_pack);
  return HalfScalars(out);
}

// Half sums on small integers stay exact (every partial sum below 2048),
// so the direct, pack-block and multiply paths equal the generic layer bit
// for bit.
TEST(ConvolutionArmFp16Arithmetic, ExactPathsMatchGenericBitForBit) {
  // Needs both the kernels in the build and a processor that runs them; otherwise the test is
  // reported as skipped and not as passed.
  if (!convolution_half_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  testing::CpuProfile cpu(262144, 4);
  const Algorithm kPB = Algorithm::kPackBlock, kG = Algorithm::kGemm,
                  kB = Algorithm::kBlocked;
  const HalfCase cases[] = {
      // Every pack-block pair; outw 5 (steps 4, 1) and 7 (4, 1, 1, 1).
      {8, 24, 3, 1, 7, 6, 8, 8, kPB, true},
      {8, 16, 3, 2, 11, 9, 8, 8, kPB, true},
      {8, 8, 5, 1, 10, 9, 8, 8, kPB, false},
      {8, 8, 5, 2, 13, 11, 8, 8, kPB, true},
      {3, 16, 3, 1, 13, 5, 1, 8, kPB, true},
      {3, 8, 3, 2, 13, 7, 1, 8, kPB, false},
      {1, 8, 7, 2, 19, 9, 1, 8, kPB, true},
      {4, 12, 3, 1, 9, 5, 4, 4, kPB, true},
      {3, 12, 3, 1, 12, 5, 1, 4, kPB, true},
      {3, 4, 3, 2, 11, 7, 1, 4, kPB, true},
      // The multiply: 1x1 (straight and strided reads), out packs 8, 4, 1.
      {8, 8, 1, 1, 13, 11, 8, 8, kG, true},
      {16, 8, 1, 1, 9, 7, 4, 8, kG, true},  // prepared for packs of 8
      {16, 12, 1, 2, 9, 7, 8, 4, kG, false},
      {4, 6, 1, 1, 7, 5, 4, 1, kG, true},
      {4, 20, 3, 2, 13, 11, 4, 4, kG, true},
      {64, 128, 3, 2, 7, 7, 8, 8, kG, true},
      {17, 13, 3, 2, 9, 8, 1, 1, kG, true},
      // The general kernel.
      {8, 6, 5, 1, 13, 11, 8, 1, kB, true},
      {3, 20, 7, 2, 13, 11, 1, 4, kB, true},
  };
  for (const HalfCase& c : cases) {
    Geometry g;
    g.cin = c.cin;
    g.cout = c.cout;
    g.kw = g.kh = c.k;
    g.stride = c.s;
    g.w = c.w;
    g.h = c.h;
    g.act = 1;
    g.bias = c.bias;
    const Weights w = IntegerWeights(g, 27);
    // Inputs are limited to 2, while the float tests use 4, to keep the sums in the range where
    // half has every integer, which ends at 2048.
    const std::vector<float> in =
        testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 2, 28);
    const std::vector<float> got = RunHalf(c, w, in, g.act);
    // RunHalf returns a value and so can only record expectations; the check stops here before
    // outputs of a failed run are compared.
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(got, Generic(g, w, in));
  }
}

// Depth split over several K tiles: the half partial sums carry over.
TEST(ConvolutionArmFp16Arithmetic, SplitDepthMatrixMultiplyIsExact) {
  if (!convolution_half_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  // The small profile makes the tile depth shorter than the 80 x 9 = 720 rows of the image
  // columns, so each output is gathered over more than one tile.
  testing::CpuProfile cpu(16384, 1);
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  choose_conv_gemm_tiles_fp16(20, 0, 80 * 9, TILE_M, TILE_N, TILE_K, 1);
  // Without this the test could pass on a single tile and say nothing about carrying partial sums.
  ASSERT_LT(TILE_K, 80 * 9);
  const HalfCase c = {80, 20, 3, 1, 8, 7, 8, 4, Algorithm::kGemm, true};
  // RunHalf builds its own geometry from |c|. This one exists for the weights, the input and the
  // reference, so the two have to describe the same layer.
  Geometry g;
  g.cin = c.cin;
  g.cout = c.cout;
  g.w = c.w;
  g.h = c.h;
  g.act = 2;
  const Weights w = IntegerWeights(g, 30);
  // Up to 720 products add up in one output, so the inputs are held to 1 to keep the half sums
  // exact.
  const std::vector<float> in =
      testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 1, 31);
  const std::vector<float> got = RunHalf(c, w, in, g.act);
  ASSERT_FALSE(HasFailure());
  const std::vector<float> want = Generic(g, w, in);
  ASSERT_EQ(got.size(), want.size());
  // Leaky ReLU scales by 0.25, exact in half.
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_EQ(got[i], want[i]) << "at " << i;
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// Half-precision Winograd against the generic layer on data in [-1, 1]:
// each output within |tolerance| of the layer's largest output magnitude.
// The bounds are two to three times the worst error of a step-by-step half
// simulation of the same transforms in numpy over 17 channels (F(2,3)
// 0.06%, F(4,3) 0.5%, F(6,3) 3.9%: its output transform scales sums by up
// to 32 x 32).
TEST(ConvolutionArmFp16Arithmetic, WinogradWithinHalfBounds) {
  if (!convolution_half_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  testing::CpuProfile cpu(262144, 4);
  // Tolerances are per variant and grow with the tile size, from 2e-3 for F(2,3) to 8e-2 for
  // F(6,3).
  struct Case {
    HalfCase c;
    double tolerance;
  } cases[] = {
      {{16, 16, 3, 1, 9, 8, 8, 8, Algorithm::kWinograd23, true}, 2e-3},
      {{16, 13, 3, 1, 7, 9, 8, 1, Algorithm::kWinograd23, true}, 2e-3},
      // Prepared for inputs packed by 8; the transforms take any packing.
      {{16, 16, 3, 1, 9, 8, 4, 8, Algorithm::kWinograd23, true}, 2e-3},
      {{16, 20, 3, 1, 7, 9, 8, 4, Algorithm::kWinograd43, true}, 1e-2},
      {{20, 16, 3, 1, 10, 6, 4, 8, Algorithm::kWinograd43, false}, 1e-2},
      {{17, 24, 3, 1, 9, 10, 1, 8, Algorithm::kWinograd63, true}, 8e-2},
      {{16, 11, 3, 1, 14, 8, 8, 1, Algorithm::kWinograd63, true}, 8e-2},
  };
  for (const Case& k : cases) {
    const HalfCase& c = k.c;
    Geometry g;
    g.cin = c.cin;
    g.cout = c.cout;
    g.w = c.w;
    g.h = c.h;
    g.act = 0;
    g.bias = c.bias;
    Weights w;
    w.w = testing::SmallIntegers(static_cast<size_t>(g.cin) * g.cout * 9, 8, 40);
    // Eighths between -1 and 1, and sixteenths for the input below, are exact in half. The
    // measured error therefore comes from the transforms and sums and not from converting the
    // data.
    for (float& v : w.w)
      v /= 8;
    if (g.bias)
      w.b = testing::SmallIntegers(g.cout, 4, 41);
    std::vector<float> in =
        testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 16, 42);
    for (float& v : in)
      v /= 16;
    const std::vector<float> got = RunHalf(c, w, in, g.act);
    ASSERT_FALSE(HasFailure());
    const std::vector<float> want = Generic(g, w, in);
    ASSERT_EQ(got.size(), want.size());
    // The worst error is set against the largest output of the whole layer. A single output can be
    // close to zero by cancellation and still carry the rounding of its large intermediate terms,
    // so a bound per value would be meaningless.
    double largest = 0, worst = 0;
    for (size_t i = 0; i < want.size(); i++) {
      largest = std::max(largest, fabs(double{want[i]}));
      worst = std::max(worst, fabs(double{got[i]} - want[i]));
    }
    EXPECT_LE(worst, k.tolerance * largest)
        << "F" << (c.expected == Algorithm::kWinograd23   ? 2
                   : c.expected == Algorithm::kWinograd43 ? 4
                                                          : 6)
        << " cin " << c.cin << " cout " << c.cout;
  }
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// The number of requests still to be granted; the one after them fails, and so does each later one
// until the test sets the counter again.
int g_mallocs_left = 0;
// Tells whether the limit was reached at all. Zero after a run means that the pipeline had all the
// memory it asked for.
int g_refused = 0;

void* RefusingMalloc(size_t size) {
  if (g_mallocs_left-- > 0)
    return malloc(size);
  g_refused++;
  return nullptr;
}

// Every tensor the pipeline makes (weight layouts, Winograd scratch, the
// inner dilation layer, the activation layer, the half bias) is checked:
// refusing any one of them gives -100, never a write through an empty one.
TEST(ConvolutionArmPipeline, RefusedAllocationsGiveMinus100) {
  struct Case {
    Geometry g;
    bool packing, winograd, sgemm, bf16;
  };
  auto G = [](int cin, int cout, int k, int s, int d, int act) {
    Geometry g;
    g.cin = cin;
    g.cout = cout;
    g.kw = g.kh = k;
    g.stride = s;
    g.dilation = d;
    g.act = act;
    return g;
  };
  // The rows lead through Winograd, the multiply, stride 2, packed 5x5, dilation and bfloat16,
  // with activations 0, 1, 2, 3 and 6 among them, so that the different helpers of the pipeline
  // each meet a refusal.
  const Case cases[] = {
      {G(8, 8, 3, 1, 1, 1), false, true, false, false},
      {G(8, 8, 3, 1, 1, 0), true, false, true, false},
      {G(3, 5, 3, 2, 1, 2), false, false, false, false},
      {G(8, 8, 5, 1, 1, 3), true, false, false, false},
      {G(4, 4, 3, 1, 2, 1), false, false, false, false},
      {G(9, 17, 3, 1, 1, 6), false, false, true, true},
  };
  for (const Case& c : cases) {
    Option opt = BaseOption();
    opt.use_packing_layout = c.packing;
    opt.use_winograd_convolution = c.winograd;
    opt.use_winograd63_convolution = c.winograd;
    opt.use_sgemm_convolution = c.sgemm;
    opt.use_bf16_storage = c.bf16;
    SCOPED_TRACE(Describe(c.g, opt));
    const Weights w = IntegerWeights(c.g, 29);
    for (int n = 0;; n++) {
      // Bounds the search; a pipeline that never ran without a refusal would otherwise loop for
      // good.
      ASSERT_LT(n, 60);
      // The weights exist before the hook goes in.
      const std::vector<Tensor> tensors = WeightTensors(w);
      ConvolutionArm* raw = new ConvolutionArm;
      ASSERT_EQ(raw->load_param(*Params(c.g)), 0);
      ModelBinFromTensorArray mb(tensors.data(), tensors.size());
      ASSERT_EQ(raw->load_model(mb), 0);
      // Set immediately before the hook, after the layer has been loaded, so that round n grants
      // exactly n requests to create_pipeline.
      g_mallocs_left = n;
      g_refused = 0;
      set_memory_hooks(RefusingMalloc, free);
      const int ret = raw->create_pipeline(opt);
      // Restored before anything else happens, so that tearing down the layer and the next round's
      // loading use the ordinary heap.
      set_memory_hooks(malloc, free);
      const int refused = g_refused;
      // A pipeline that failed halfway must still be possible to take down; this runs after each
      // round, whichever allocation was refused.
      raw->destroy_pipeline(opt);
      delete raw;
      // The first round without a refusal is the only one that has to return 0, and it ends the
      // search.
      if (refused == 0) {
        EXPECT_EQ(ret, 0);
        break;
      }
      EXPECT_EQ(ret, -100) << "refusing from allocation " << n;
    }
  }
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// A small cache splits the depth of the matrix multiply into several K
// tiles: the partial sums carry from tile to tile.
TEST(ConvolutionArmForward, SplitDepthMatrixMultiplyMatchesGeneric) {
  testing::CpuProfile cpu(16384, 1);
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  // Asks the tile function for the depth it would use for 720 rows, 80 inputs times 9 kernel
  // positions.
  choose_conv_gemm_tiles_bf16(24, 0, 80 * 9, TILE_M, TILE_N, TILE_K, 1);
  // Checks the premise on the computed tiles; the weight tensor is checked again below, where more
  // than one row along h means more than one depth tile.
  ASSERT_LT(TILE_K, 80 * 9);
  for (int bf16 = 0; bf16 < 2; bf16++) {
    Geometry g;
    g.cin = 80;
    g.cout = 24;
    g.w = 12;
    g.h = 11;
    g.pad = 1;
    g.act = 2;
    Option opt = BaseOption();
    opt.use_packing_layout = true;
    opt.use_sgemm_convolution = true;
    opt.use_bf16_storage = bf16 != 0;
    SCOPED_TRACE(Describe(g, opt));
    const Weights w = IntegerWeights(g, 30);
    const std::vector<float> in =
        testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 3, 31);
    int ret = -1;
    auto conv = MakeArm(g, w, opt, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(conv->prepared_algorithm(), Algorithm::kGemm);
    ASSERT_GT(conv->weight_data_gemm.h, 1);
    Tensor out;
    Tensor x = Input(g, in, opt);
    ASSERT_EQ(conv->forward(bf16 ? ToBf16(x) : x, out, opt), 0);
    const std::vector<float> got = bf16 ? Bf16Scalars(out) : Scalars(out);
    const std::vector<float> want = Generic(g, w, in);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      if (bf16) {
        // There is no additive slack here: the sums of integers are exact and only the final
        // truncation may lose anything, so an expected 0 has to come out as 0.
        ASSERT_NEAR(got[i], want[i], fabs(want[i]) / 128) << "at " << i;
      } else {
        ASSERT_EQ(got[i], want[i]) << "at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// The layers the benchmarks time, at a quarter of their width and height,
// through each path: 3x3 64 -> 64 (direct, image columns, each Winograd
// variant) and 1x1 256 -> 64, in single precision and half arithmetic.
struct WideLayer {
  // Also becomes the last part of the test's name, so it has to be unique and made of letters and
  // digits.
  const char* name;
  int cin, cout, k;
  // At most one of the Winograd switches is set per row; |half| turns on both half storage and
  // half arithmetic.
  bool sgemm, w23, w43, w63, half;
  // Zero demands equal values, which holds for the direct and multiply paths in single precision
  // on this integer data.
  double tolerance;  // relative to the largest output
};

class ConvolutionArmWide : public ::testing::TestWithParam<WideLayer> {};

TEST_P(ConvolutionArmWide, MatchesGeneric) {
  const WideLayer& l = GetParam();
  if (l.half && (!convolution_half_kernels() || !cpu_support_arm_fp16()))
    GTEST_SKIP() << "no half-precision arithmetic";
  Geometry g;
  g.cin = l.cin;
  g.cout = l.cout;
  g.kw = g.kh = l.k;
  // Padding of half the kernel, 1 for 3x3 and 0 for 1x1, keeps the output at 14 x 14.
  g.pad = l.k / 2;
  g.w = g.h = 14;
  Option opt = BaseOption();
  opt.use_packing_layout = true;
  opt.use_sgemm_convolution = l.sgemm;
  opt.use_winograd_convolution = l.w23 || l.w43 || l.w63;
  opt.use_winograd23_convolution = l.w23;
  opt.use_winograd43_convolution = l.w43;
  opt.use_winograd63_convolution = l.w63;
  opt.use_fp16_storage = l.half;
  opt.use_fp16_arithmetic = l.half;
  const Weights w = IntegerWeights(g, 32);
  const std::vector<float> in =
      testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 1, 33);
  int ret = -1;
  auto conv = MakeArm(g, w, opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor x = Input(g, in, opt);
  // In half arithmetic the input is packed by 8, made from converted data, and replaces the float
  // tensor packed by 4. Both channel counts used here, 64 and 256, divide by 8.
  if (l.half) {
    Tensor h = ToHalf(testing::Floats(3, g.w, g.h, 1, g.cin, in));
    convert_packing(h, x, 8, opt);
  }
  Tensor out;
  ASSERT_EQ(conv->forward(x, out, opt), 0);
  const std::vector<float> got = l.half ? HalfScalars(out) : Scalars(out);
  const std::vector<float> want = Generic(g, w, in);
  ASSERT_EQ(got.size(), want.size());
  // Starts at 1 so that the bound keeps a sensible size even if the expected outputs were all
  // tiny.
  double largest = 1;
  for (float v : want)
    largest = std::max(largest, fabs(static_cast<double>(v)));
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_NEAR(got[i], want[i], l.tolerance * largest) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConvolutionArmWide,
    ::testing::Values(
        WideLayer{"Direct3x3", 64, 64, 3, false, false, false, false, false, 0},
        WideLayer{"Im2col3x3", 64, 64, 3, true, false, false, false, false, 0},
        WideLayer{"F23", 64, 64, 3, false, true, false, false, false, 1e-6},
        WideLayer{"F43", 64, 64, 3, false, false, true, false, false, 1e-5},
        WideLayer{"F63", 64, 64, 3, false, false, false, true, false, 1e-4},
        WideLayer{"Gemm1x1", 256, 64, 1, true, false, false, false, false, 0},
        WideLayer{"Half3x3", 64, 64, 3, false, false, false, false, true, 1e-3},
        WideLayer{"HalfF23", 64, 64, 3, false, true, false, false, true, 2e-3},
        WideLayer{"HalfF43", 64, 64, 3, false, false, true, false, true, 1e-2},
        WideLayer{"HalfF63", 64, 64, 3, false, false, false, true, true, 8e-2},
        WideLayer{"Half1x1", 256, 64, 1, true, false, false, false, true,
                  1e-3}),
    [](const ::testing::TestParamInfo<WideLayer>& info) {
      // Names the instances after their row, so a failure shows the path and not just an index.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// Sigmoid, mish and hard swish through each kind of path: the vector forms
// of the activation agree with the generic layer's within rounding.
TEST(ConvolutionArmForward, SmoothActivationsWithinRounding) {
  testing::CpuProfile cpu(262144, 4);
  // One row per kind of path. Types 4 to 6 are evaluated by approximating vector code, so equality
  // cannot be expected here as it is for ReLU, leaky ReLU and clip.
  struct Case {
    int cin, cout, k, s, d;
    bool packing, sgemm, winograd;
  } cases[] = {
      {4, 8, 3, 1, 1, true, false, false},   // blocked
      {3, 8, 3, 2, 1, true, false, false},   // pack-block
      {3, 5, 5, 1, 1, false, false, false},  // shared
      {3, 11, 3, 2, 1, false, false, false}, // stride-2 interleaved
      {17, 9, 3, 1, 1, false, true, false},  // matrix multiply
      {8, 8, 3, 1, 1, true, false, true},    // Winograd
      {3, 4, 3, 1, 2, false, false, false},  // dilation split
  };
  for (const Case& c : cases)
    for (int act = 4; act <= 6; act++) {
      Geometry g;
      g.cin = c.cin;
      g.cout = c.cout;
      g.kw = g.kh = c.k;
      g.stride = c.s;
      g.dilation = c.d;
      g.w = 12;
      g.h = 11;
      g.act = act;
      Option opt = BaseOption();
      opt.use_packing_layout = c.packing;
      opt.use_sgemm_convolution = c.sgemm;
      opt.use_winograd_convolution = c.winograd;
      opt.use_winograd43_convolution = c.winograd;
      // The allowance grows with the number of terms in one output: 17 inputs under a 3x3 kernel
      // give 153 terms and a factor of about 3.1e-4.
      ExpectMatchesGeneric(g, opt, 2e-6 * c.cin * c.k * c.k);
    }
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// A geometry together with the input packing it is run with and the algorithm it has to reach
// under HalfOption.
struct HalfLayer {
  Geometry g;
  int in_pack;
  Algorithm expected;
};

// One set of options for all the layers below. The multiply and F(2,3) are both on and the larger
// variants off, so the geometry alone decides the path: 16 -> 16 with stride 1 takes Winograd,
// while 8 -> 8 with stride 1 stays with pack-block.
Option HalfOption() {
  Option opt = BaseOption();
  opt.use_fp16_storage = true;
  opt.use_fp16_arithmetic = true;
  opt.use_packing_layout = true;
  opt.use_sgemm_convolution = true;
  opt.use_winograd_convolution = true;
  opt.use_winograd23_convolution = true;
  opt.use_winograd43_convolution = false;
  opt.use_winograd63_convolution = false;
  return opt;
}

// Builds the input as halves and then packs it as the layer description says; a test may alter
// in_pack to produce an input that the pipeline does not expect.
Tensor HalfInput(const HalfLayer& l, unsigned seed) {
  const Geometry& g = l.g;
  Tensor half = ToHalf(testing::Floats(
      3, g.w, g.h, 1, g.cin,
      testing::SmallIntegers(static_cast<size_t>(g.w) * g.h * g.cin, 2, seed)));
  Tensor packed = half;
  if (l.in_pack != 1)
    convert_packing(half, packed, l.in_pack, HalfOption());
  return packed;
}

// Fixes what the cases share: padding 1, leaky ReLU and a 9 x 8 image. The padding makes the
// forward allocate a bordered copy, which gives the refusal test one more request to deny.
HalfLayer HalfLayerOf(int cin, int cout, int k, int s, int in_pack,
                      Algorithm expected) {
  HalfLayer l;
  l.g.cin = cin;
  l.g.cout = cout;
  l.g.kw = l.g.kh = k;
  l.g.stride = s;
  l.g.pad = 1;
  l.g.act = 2;
  l.g.w = 9;
  l.g.h = 8;
  l.in_pack = in_pack;
  l.expected = expected;
  return l;
}

// Every refused allocation of the half pipeline and of each half forward
// path gives -100; the next unrefused call succeeds.
TEST(ConvolutionArmFp16Arithmetic, RefusedAllocationsGiveMinus100) {
  if (!convolution_half_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  // The small profile splits the depth of the 80-input layer, so the multiply also needs memory
  // for partial sums.
  testing::CpuProfile cpu(16384, 1);
  const HalfLayer layers[] = {
      HalfLayerOf(16, 16, 3, 1, 8, Algorithm::kWinograd23),
      HalfLayerOf(80, 20, 3, 2, 8, Algorithm::kGemm),  // K split
      HalfLayerOf(8, 8, 3, 2, 8, Algorithm::kPackBlock),
      HalfLayerOf(8, 6, 3, 2, 8, Algorithm::kBlocked),
  };
  const Option opt = HalfOption();
  for (const HalfLayer& l : layers) {
    SCOPED_TRACE(Describe(l.g, opt));
    const Weights w = IntegerWeights(l.g, 50);
    for (int n = 0;; n++) {
      ASSERT_LT(n, 60);
      // Tensors are made afresh in each round and before the hook, so they count toward neither
      // the granted nor the refused requests.
      const std::vector<Tensor> tensors = WeightTensors(w);
      ConvolutionArm* raw = new ConvolutionArm;
      ASSERT_EQ(raw->load_param(*Params(l.g)), 0);
      ModelBinFromTensorArray mb(tensors.data(), tensors.size());
      ASSERT_EQ(raw->load_model(mb), 0);
      g_mallocs_left = n;
      g_refused = 0;
      set_memory_hooks(RefusingMalloc, free);
      const int ret = raw->create_pipeline(opt);
      set_memory_hooks(malloc, free);
      // Read before the layer is torn down and kept for the decision below.
      const int refused = g_refused;
      raw->destroy_pipeline(opt);
      delete raw;
      if (refused == 0) {
        EXPECT_EQ(ret, 0);
        break;
      }
      EXPECT_EQ(ret, -100) << "refusing from allocation " << n;
    }
    int ret = -1;
    // A second layer, prepared with ordinary memory, serves the forward loop; the ones above were
    // made only to test create_pipeline.
    auto conv = MakeArm(l.g, w, opt, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(conv->prepared_algorithm(), l.expected);
    // Confirms that the depth really is split, otherwise the code that carries sums from tile to
    // tile would not be among the paths tested.
    if (l.expected == Algorithm::kGemm) {
      ASSERT_GT(conv->weight_data_gemm.h, 1);
    }
    const Tensor input = HalfInput(l, 51);
    for (int n = 0;; n++) {
      ASSERT_LT(n, 50);
      testing::FailingAllocator blob(n), work(n);
      Option o = opt;
      o.blob_allocator = &blob;
      o.workspace_allocator = &work;
      Tensor out;
      const int r = conv->forward(input, out, o);
      // As in the pipeline loop, the first round without a refusal has to succeed; here the two
      // allocators count for themselves.
      if (blob.requests() <= n && work.requests() <= n) {
        EXPECT_EQ(r, 0);
        break;
      }
      EXPECT_EQ(r, -100) << "refusing from allocation " << n;
    }
  }
}

// The half Winograd and multiply paths keep the load-time tiles and say so
// once per call; an input packed unlike the pack-block weights is refused.
TEST(ConvolutionArmFp16Arithmetic, LoadTimeThreadsAndPackingUnlikeThePipeline) {
  if (!convolution_half_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  testing::CpuProfile cpu(262144, 8);
  const HalfLayer layers[] = {
      HalfLayerOf(16, 16, 3, 1, 8, Algorithm::kWinograd23),
      HalfLayerOf(16, 20, 3, 2, 8, Algorithm::kGemm),
  };
  // Indexed together with |layers|: the first line belongs to the Winograd layer and the second to
  // the multiply.
  const char* const lines[] = {
      "opt.num_threads 4 changed, convolution winograd will use load-time "
      "value 2",
      "opt.num_threads 4 changed, convolution gemm will use load-time value 2"};
  for (int i = 0; i < 2; i++) {
    const HalfLayer& l = layers[i];
    Option opt = HalfOption();
    opt.num_threads = 2;
    SCOPED_TRACE(Describe(l.g, opt));
    int ret = -1;
    auto conv = MakeArm(l.g, IntegerWeights(l.g, 52), opt, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(conv->prepared_algorithm(), l.expected);
    const Tensor input = HalfInput(l, 53);
    Tensor out2, out4;
    ASSERT_EQ(conv->forward(input, out2, opt), 0);
    Option four = opt;
    four.num_threads = 4;
    // Repeated to show that the notice belongs to each call and is not given just once per layer.
    for (int call = 1; call <= 2; call++) {
      testing::LogCapture log;
      ASSERT_EQ(conv->forward(input, out4, four), 0);
      EXPECT_EQ(log.Count(lines[i]), 1);
    }
    // The work is divided as it was at load time in both runs, so the results have to be equal and
    // not merely close.
    EXPECT_EQ(HalfScalars(out2), HalfScalars(out4));
  }

  // Pack-block weights are laid out for one pair of packings, here 8 to 8, so an input packed by 4
  // cannot be read with them. The Winograd and multiply paths differ in this: other tests feed
  // them packs of 4 after preparing for 8.
  const HalfLayer l = HalfLayerOf(8, 8, 3, 1, 8, Algorithm::kPackBlock);
  int ret = -1;
  auto conv = MakeArm(l.g, IntegerWeights(l.g, 54), HalfOption(), &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(conv->prepared_algorithm(), Algorithm::kPackBlock);
  HalfLayer by4 = l;
  by4.in_pack = 4;
  testing::LogCapture log;
  Tensor out;
  // The refusal is -1 with one log line; the input has the right channel count, and only its
  // packing differs.
  EXPECT_EQ(conv->forward(HalfInput(by4, 55), out, HalfOption()), -1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace qvex
