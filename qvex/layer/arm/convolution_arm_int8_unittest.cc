// ConvolutionArm's int8 road: what the pipeline prepares, the output forms
// of the forward, and a differential sweep against the generic int8
// Convolution and a plain convolution in 64-bit sums (scales are powers of
// two, so every float step is exact and outputs must be bit-equal).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/cpu_testing.h"
#include "qvex/half.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/convolution_arm.h"
#include "qvex/layer/arm/convolution_int8_kernels.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using Algorithm = ConvolutionArm::Algorithm;
using testing::ConfigureLayer;
using testing::LayerPtr;

// One convolution shape together with the size of the image it is run on. Params, Weights,
// Int8Input and the reference loops each compute their sizes from these fields, so a test that
// changes a field has to do so before building the model or the input from it. L() fills the usual
// fields; bias and scale_term are set by hand afterwards.
struct Layout {
  int cin = 8, cout = 8;
  int kw = 3, kh = 3;
  int stride = 1, dilation = 1, pad = 0;
  int w = 7, h = 6;
  int act = 0;
  bool bias = true;
  int scale_term = 1;  // above 100: int8 output
};

// The numbers that go with a Layout: weights ordered by output, input, row and column, then one
// bias and one weight scale per output channel. The default input and output scales are powers of
// two, which keeps quantizing and requantizing exact.
struct Model {
  std::vector<int8_t> w;
  std::vector<float> bias, weight_scales;
  float input_scale = 8.f, output_scale = 0.5f;
};

// Types without parameters return an empty list, and Params then leaves the array unset. The slope
// 0.25 is a power of two, so leaky ReLU stays exact too.
std::vector<float> ActivationParams(int type) {
  switch (type) {
    case 2:
      return {0.25f};
    case 3:
      return {-20.f, 30.f};
    default:
      return {};
  }
}

// Writes the layout under the layer's numeric parameter ids. Id 6 is the total weight count and
// has to equal the length of Model::w; id 5 has to agree with Weights, which adds a bias tensor
// only when g.bias is set.
std::unique_ptr<ParamDict> Params(const Layout& g) {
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
  pd.set_int(8, g.scale_term);
  pd.set_int(9, g.act);
  const std::vector<float> p = ActivationParams(g.act);
  if (!p.empty())
    pd.set_array(10, testing::Floats1d(p));
  return owned;
}

// Random int8 weights (|extreme|: only -128 and 127), integer biases and
// weight scales 1, 2, 4.
Model MakeModel(const Layout& g, unsigned seed, bool extreme = false) {
  Model m;
  // The generator is seeded per call and drawn in a fixed order, first the weights and then the
  // biases, so the same layout and seed give the same model each time.
  std::mt19937 rng(seed);
  m.w.resize(static_cast<size_t>(g.cin) * g.cout * g.kw * g.kh);
  // The remainder is cast to int before 128 is subtracted, because rng() yields an unsigned value
  // and the difference would wrap. The plain range is -128 to 127.
  for (int8_t& v : m.w)
    v = extreme ? (rng() % 2 ? 127 : -128)
                : static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
  // Biases run from -20 to 20. Scales repeat with the channel number, so channels 0 to 3 get 1, 2,
  // 4, 1, and a road that mixed up neighbouring channels' scales would give other outputs. A bias
  // is drawn even for layouts without one; Weights drops it.
  for (int q = 0; q < g.cout; q++) {
    m.bias.push_back(static_cast<float>(static_cast<int>(rng() % 41) - 20));
    m.weight_scales.push_back(static_cast<float>(1 << (q % 3)));
  }
  return m;
}

// The order is the one the layer loads in: weights, optional bias, weight scales, input scale, and
// the output scale last. The number of tensors depends on g.bias and g.scale_term, the same fields
// Params writes.
std::vector<Tensor> Weights(const Layout& g, const Model& m) {
  std::vector<Tensor> t = {testing::Int8s1d(m.w)};
  if (g.bias)
    t.push_back(testing::Floats1d(m.bias));
  t.push_back(testing::Floats1d(m.weight_scales));
  t.push_back(testing::Floats1d({m.input_scale}));
  // Terms above 100 mean int8 output, which needs a scale to requantize with; for term 1 the
  // output stays float and no such tensor exists.
  if (g.scale_term > 100)
    t.push_back(testing::Floats1d({m.output_scale}));
  return t;
}

// A single thread with packing, Winograd, matrix multiply and the two-byte forms off, so each test
// switches on just what it examines. The flags for the single Winograd variants are not touched
// and keep the defaults of Option, which matters to a test that sets only
// use_winograd_convolution.
Option BaseOption() {
  Option opt;
  opt.num_threads = 1;
  opt.use_packing_layout = false;
  opt.use_winograd_convolution = false;
  opt.use_sgemm_convolution = false;
  opt.use_bf16_storage = false;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_int8_inference = true;
  return opt;
}

// Builds the layer, loads it and prepares its pipeline, leaving the result code in |ret|. The
// return type is the concrete class, since the tests read its weight fields and its prepared
// algorithm.
std::unique_ptr<ConvolutionArm, testing::LayerDeleter>
MakeArm(const Layout& g, const Model& m, const Option& opt, int* ret) {
  ConvolutionArm* raw = new ConvolutionArm;
  LayerPtr p = ConfigureLayer(raw, *Params(g), Weights(g, m), opt, ret);
  // |p| and the returned pointer hold the same object, so the first owner has to let go before the
  // second takes over; otherwise the layer would be deleted twice.
  p.release();
  return std::unique_ptr<ConvolutionArm, testing::LayerDeleter>(raw);
}

// Input values: int8 planes, or floats that quantize exactly (k / 8 with
// the input scale 8).
std::vector<int8_t> InputBytes(const Layout& g, unsigned seed, bool extreme) {
  // Inputs stay within -127 to 127 in both modes, while the weights of MakeModel may also be -128.
  std::mt19937 rng(seed);
  std::vector<int8_t> v(static_cast<size_t>(g.w) * g.h * g.cin);
  for (int8_t& x : v)
    x = extreme ? (rng() % 2 ? 127 : -127)
                : static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
  return v;
}

// Copies plane by plane through channel_ptr, because channels may lie cstep apart with padding
// between them, whereas |v| is dense. An element is one byte and unpacked.
Tensor Int8Input(const Layout& g, const std::vector<int8_t>& v) {
  Tensor t;
  t.create_3d(g.w, g.h, g.cin, 1u, nullptr);
  for (int q = 0; q < g.cin; q++)
    memcpy(t.channel_ptr<int8_t>(q),
           v.data() + static_cast<size_t>(q) * g.w * g.h,
           static_cast<size_t>(g.w) * g.h);
  return t;
}

// Undoes the quantization in advance: with scale 8 the byte 5 becomes 0.625, and 0.625 x 8 is 5
// again without rounding. A float input and an int8 input made from the same bytes therefore share
// one expected output.
Tensor FloatInput(const Layout& g, const std::vector<int8_t>& v, float scale) {
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); i++)
    f[i] = v[i] / scale;
  return testing::Floats(3, g.w, g.h, 1, g.cin, f);
}

// Every scalar of an output (float or int8 lanes) in unpacked order.
std::vector<float> Values(const Tensor& t) {
  // Float tensors go through the shared helper. The loop below serves the narrow types: int8 lanes
  // become their value, 16-bit lanes become their raw bit pattern as a number, which a float holds
  // exactly.
  if (t.elembits() == 32)
    return testing::Scalars(t);
  std::vector<float> out;
  const int e = t.elempack;
  for (int q = 0; q < t.c * e; q++)
    for (int i = 0; i < t.w * t.h; i++) {
      // Finds scalar i of channel q inside packed storage. With packing 8, cstep 12, q = 10 and i
      // = 3 this is 1 x 12 x 8 + 3 x 8 + 2 = 122: the second packed channel, its fourth element,
      // lane 2.
      const size_t at = static_cast<size_t>(q / e) * t.cstep * e +
                        static_cast<size_t>(i) * e + q % e;
      if (t.elembits() == 8)
        out.push_back(static_cast<const int8_t*>(t.data)[at]);
      else
        out.push_back(
            static_cast<float>(static_cast<const uint16_t*>(t.data)[at]));
    }
  return out;
}

// Bit equality, NaN equal to NaN.
::testing::AssertionResult SameValues(const std::vector<float>& a,
                                      const std::vector<float>& b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure()
           << "sizes " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); i++) {
    // NaNs are matched before the byte comparison, since two NaNs may differ in their bits.
    if (isnan(a[i]) && isnan(b[i]))
      continue;
    // Comparing bytes also tells 0 from -0, which == would let pass.
    if (memcmp(&a[i], &b[i], 4) != 0)
      return ::testing::AssertionFailure()
             << "value " << i << ": " << a[i] << " and " << b[i];
  }
  return ::testing::AssertionSuccess();
}

// Runs the plain Convolution on the same parameters and tensors, unpacked and single threaded,
// whatever options the tested layer uses. It reports through EXPECT because ASSERT cannot be used
// in a function that returns a value.
std::vector<float> Generic(const Layout& g, const Model& m, const Tensor& in) {
  int ret = -1;
  LayerPtr ref = ConfigureLayer(new Convolution, *Params(g), Weights(g, m),
                                BaseOption(), &ret);
  EXPECT_EQ(ret, 0);
  Tensor out;
  EXPECT_EQ(ref->forward(in, out, BaseOption()), 0);
  return Values(out);
}

// The text for SCOPED_TRACE. The Winograd part reads as the main switch, a slash, then the F(2,3)
// and F(4,3) switches.
std::string Describe(const Layout& g, const Option& o) {
  char s[256];
  snprintf(s, sizeof(s),
           "%d->%d k %dx%d s %d d %d pad %d in %dx%d act %d bias %d term %d "
           "packing %d sgemm %d winograd %d/%d%d",
           g.cin, g.cout, g.kw, g.kh, g.stride, g.dilation, g.pad, g.w, g.h,
           g.act, g.bias, g.scale_term, o.use_packing_layout,
           o.use_sgemm_convolution, o.use_winograd_convolution,
           o.use_winograd23_convolution, o.use_winograd43_convolution);
  return s;
}

// Shorthand for a square kernel, with arguments in the order inputs, outputs, kernel, stride,
// dilation, padding, width, height, activation. The bias stays on and the output stays float
// unless the caller changes them.
Layout
L(int cin, int cout, int k, int s, int d, int pad, int w, int h, int act = 0) {
  Layout g;
  g.cin = cin;
  g.cout = cout;
  g.kw = g.kh = k;
  g.stride = s;
  g.dilation = d;
  g.pad = pad;
  g.w = w;
  g.h = h;
  g.act = act;
  return g;
}

// The processor reports |key| as |value| for the life of the object.
class ForcedFeature {
 public:
  // The override has to be in place before detection runs again, because detection is what reads
  // the reported value and stores it.
  ForcedFeature(const char* key, int value)
      : override_(std::make_unique<ScopedSysctlOverride>(key, value)) {
    redetect_cpu_for_testing();
  }
  ~ForcedFeature() {
    // The override is lifted first and detection repeated second. In the opposite order the forced
    // value would be read once more and would stay in effect for the tests that follow.
    override_.reset();
    redetect_cpu_for_testing();
  }

 private:
  // Held by pointer so that the destructor can end it early. A plain member would be destroyed
  // only after the destructor's body, which is after the second detection.
  std::unique_ptr<ScopedSysctlOverride> override_;
};

// The instruction families of the int8 roads, each forced through the
// processor queries; a family runs only where the processor (or SIMDe, for
// dot products off arm64) executes it. Ask before forcing anything.
struct Family {
  const char* name;
  // The values to force for the two feature keys, 0 or 1 each.
  int dot, i8mm;
};
// Tests refer to rows by index: row 1 stands for dot products and row 2 for the matrix
// instructions, which are forced together with dot products. Keep the order when adding a family.
const Family kFamilies[] = {{"generic", 0, 0},
                            {"dotprod", 1, 0},
                            {"i8mm", 1, 1}};

// The i8mm row needs both the kernels in the build and the processor's support. Dot products are
// checked on arm64 only; elsewhere that row runs, as does the generic one.
bool Runs(const Family& f) {
  if (f.i8mm)
    return convolution_int8_i8mm_kernels() != nullptr &&
           cpu_support_arm_i8mm() != 0;
#if defined(__aarch64__)
  if (f.dot)
    return cpu_support_arm_dotprod() != 0;
#endif
  return true;
}

// Each test for emptiness adds 0 or 1, so the sum is the number of weight layouts that hold data.
// A prepared layer is expected to have exactly one.
int FilledFields(const ConvolutionArm& c) {
  return !c.weight_data_packed.empty() + !c.weight_data_k3s2.empty() +
         !c.weight_data_gemm.empty() + !c.weight_data_winograd23.empty() +
         !c.weight_data_winograd43.empty() + !c.weight_data_winograd63.empty();
}

// ---------------------------------------------------------------------------
// Pipeline

TEST(ConvolutionArmInt8Pipeline, ChoosesWinogradOnlyWithoutDotProducts) {
  // The first two rows take Winograd. Each later row breaks one condition: the variant switch, the
  // main switch, a processor without dot products, enough channels on both sides, stride 1,
  // dilation 1 or a 3x3 kernel. Once Winograd is out, the sgemm switch alone decides between kGemm
  // and kBlocked. The first row also shows that Winograd is preferred when sgemm is on as well.
  struct Case {
    const char* name;
    Layout g;
    bool winograd, w23, w43, w63, sgemm;
    int dot;
    Algorithm expected;
  } cases[] = {
      {"16->16 every switch", L(16, 16, 3, 1, 1, 1, 8, 8), true, true, true,
       true, true, 0, Algorithm::kWinograd43},
      {"only F(2,3)", L(16, 16, 3, 1, 1, 1, 8, 8), true, true, false, false,
       false, 0, Algorithm::kWinograd23},
      {"only F(6,3)", L(16, 16, 3, 1, 1, 1, 8, 8), true, false, false, true,
       false, 0, Algorithm::kBlocked},
      {"winograd off", L(16, 16, 3, 1, 1, 1, 8, 8), false, true, true, true,
       true, 0, Algorithm::kGemm},
      {"dot products 64->64", L(64, 64, 3, 1, 1, 1, 6, 6), true, true, true,
       true, false, 1, Algorithm::kBlocked},
      {"dot products, sgemm", L(64, 64, 3, 1, 1, 1, 6, 6), true, true, true,
       true, true, 1, Algorithm::kGemm},
      {"7 inputs", L(7, 16, 3, 1, 1, 1, 8, 8), true, true, true, true, false, 0,
       Algorithm::kBlocked},
      {"7 outputs", L(16, 7, 3, 1, 1, 1, 8, 8), true, true, true, true, true, 0,
       Algorithm::kGemm},
      {"stride 2", L(16, 16, 3, 2, 1, 1, 8, 8), true, true, true, true, false,
       0, Algorithm::kBlocked},
      {"dilation 2", L(16, 16, 3, 1, 2, 2, 8, 8), true, true, true, true, true,
       0, Algorithm::kGemm},
      {"5x5", L(16, 16, 5, 1, 1, 2, 8, 8), true, true, true, true, false, 0,
       Algorithm::kBlocked},
  };
  // Asked before the loop, while no feature is forced; inside it the answer would describe the
  // override and not the processor.
  const bool dot_runs = Runs(kFamilies[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dot && !dot_runs)
      continue;
    // I8MM is held at 0 in each case, so the result depends on the dot product setting and not on
    // the machine.
    ForcedFeature dot("hw.optional.arm.FEAT_DotProd", c.dot);
    ForcedFeature i8mm("hw.optional.arm.FEAT_I8MM", 0);
    Option opt = BaseOption();
    opt.use_winograd_convolution = c.winograd;
    opt.use_winograd23_convolution = c.w23;
    opt.use_winograd43_convolution = c.w43;
    opt.use_winograd63_convolution = c.w63;
    opt.use_sgemm_convolution = c.sgemm;
    const Model m = MakeModel(c.g, 40);
    int ret = -1;
    auto conv = MakeArm(c.g, m, opt, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(conv->prepared_algorithm(), c.expected);
    // The chosen field is filled and no other, so no second copy of the weights stays in memory.
    EXPECT_EQ(FilledFields(*conv), 1);
    const Tensor in = Int8Input(c.g, InputBytes(c.g, 41, false));
    Tensor out;
    ASSERT_EQ(conv->forward(in, out, opt), 0);
    EXPECT_TRUE(SameValues(Values(out), Generic(c.g, m, in)));
  }
}

TEST(ConvolutionArmInt8Pipeline, FillsTheChosenLayoutAndReleasesTheWeights) {
  // 9 inputs, 14 outputs, 3x3: the direct layout is 9 x 2 x 3 of 64 bytes.
  const Layout g = L(9, 14, 3, 1, 1, 0, 6, 6);
  const Model m = MakeModel(g, 1);
  // The layout checked below is the one for processors without dot products, so both features are
  // forced off.
  ForcedFeature dot("hw.optional.arm.FEAT_DotProd", 0);
  ForcedFeature i8mm("hw.optional.arm.FEAT_I8MM", 0);
  for (int sgemm = 0; sgemm < 2; sgemm++) {
    Option opt = BaseOption();
    opt.use_sgemm_convolution = sgemm != 0;
    int ret = -1;
    auto conv = MakeArm(g, m, opt, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(conv->prepared_precision(), ConvolutionArm::Precision::kInt8);
    // The loaded weights are gone once the layout exists, which means the pipeline cannot be built
    // again from this layer without loading a model.
    EXPECT_TRUE(conv->weight_data.empty());
    EXPECT_EQ(conv->weight_data_gemm.empty(), sgemm == 0);
    EXPECT_EQ(conv->weight_data_packed.empty(), sgemm == 1);
    EXPECT_TRUE(conv->weight_data_winograd23.empty());
    EXPECT_TRUE(conv->weight_data_winograd43.empty());
    if (sgemm) {
      EXPECT_EQ(conv->prepared_algorithm(), Algorithm::kGemm);
    } else {
      EXPECT_EQ(conv->prepared_algorithm(), Algorithm::kBlocked);
      EXPECT_EQ(conv->weight_data_packed.w, 9);
      EXPECT_EQ(conv->weight_data_packed.h, 2);
      EXPECT_EQ(conv->weight_data_packed.c, 3);
      EXPECT_EQ(conv->weight_data_packed.elemsize, 64u);
      const int8_t* b = conv->weight_data_packed.ptr<const int8_t>();
      // w[0][0][0], w[0][1][0], w[1][0][0], w[1][1][0].
      EXPECT_EQ(b[0], m.w[0]);
      // With 9 kernel positions per input and 9 inputs per output, input 1 starts at weight 9 and
      // output 1 at weight 81. The first four bytes show that two inputs of one output lie side by
      // side, followed by the same two inputs of the next output.
      EXPECT_EQ(b[1], m.w[9]);
      EXPECT_EQ(b[2], m.w[81]);
      EXPECT_EQ(b[3], m.w[90]);
    }
  }
}

// The table amounts to 1 / (weight x input) with one exception: a zero weight scale gives 0
// whatever the input scale is, even NaN or infinity. So 2 and 8 give 1 / 16 = 0.0625, while 2 and
// 0 give infinity.
TEST(ConvolutionArmInt8Pipeline, DequantizeScalesAreDefinedForEveryScale) {
  const float inf = INFINITY, nan = NAN;
  struct Case {
    float weight, input, expected;
  } cases[] = {
      {0.f, 8.f, 0.f},       {0.f, 0.f, 0.f},       {0.f, nan, 0.f},
      {0.f, inf, 0.f},       {2.f, 8.f, 0.0625f},   {-2.f, 8.f, -0.0625f},
      {2.f, -8.f, -0.0625f}, {2.f, 0.f, inf},       {inf, 8.f, 0.f},
      {nan, 8.f, nan},       {3.f, 1.f, 1.f / 3.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.weight) + " " + std::to_string(c.input));
    // A 1x1 kernel with one output channel leaves exactly one scale to look at.
    Layout g = L(2, 1, 1, 1, 1, 0, 2, 2);
    Model m = MakeModel(g, 2);
    m.weight_scales = {c.weight};
    m.input_scale = c.input;
    int ret = -1;
    auto conv = MakeArm(g, m, BaseOption(), &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(conv->dequant_scales.w, 1);
    const float got = conv->dequant_scales.ptr<const float>()[0];
    // SameValues is needed for the NaN row, because NaN never compares equal to itself.
    EXPECT_TRUE(SameValues({got}, {c.expected}));
  }
}

TEST(ConvolutionArmInt8Pipeline, RefusesInt8WeightsWithoutScales) {
  Layout g = L(4, 4, 3, 1, 1, 0, 5, 5);
  g.scale_term = 0;
  const Model m = MakeModel(g, 3);
  // Int8 weights and a bias with no scale tensors, matching the scale term 0 in the parameters.
  const std::vector<Tensor> t = {testing::Int8s1d(m.w),
                                 testing::Floats1d(m.bias)};
  testing::LogCapture log;
  // Starts at 0 so that the -1 checked below has to come from the layer.
  int ret = 0;
  LayerPtr conv =
      ConfigureLayer(new ConvolutionArm, *Params(g), t, BaseOption(), &ret);
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// ---------------------------------------------------------------------------
// Forward against the generic layer

TEST(ConvolutionArmInt8Forward, EqualsTheGenericInt8Convolution) {
  // Covers kernels 1, 3, 5 and 7, strides 1 and 2, a dilation of 2, and channel counts that are no
  // multiple of the pack sizes, such as 9 -> 14 and 17 -> 3, so remainder blocks are computed too.
  const Layout layouts[] = {
      L(1, 1, 1, 1, 1, 0, 4, 3),    L(3, 5, 1, 2, 1, 0, 7, 6),
      L(8, 8, 1, 1, 1, 0, 5, 5, 1), L(9, 14, 3, 1, 1, 1, 6, 5, 2),
      L(16, 16, 3, 1, 2, 2, 9, 8),  L(4, 12, 3, 2, 1, 1, 9, 7, 3),
      L(17, 3, 5, 1, 1, 2, 7, 6),   L(8, 6, 5, 2, 1, 0, 11, 9),
      L(2, 4, 7, 1, 1, 0, 9, 8),    L(8, 8, 7, 2, 1, 3, 9, 9),
      L(64, 64, 3, 1, 1, 1, 5, 4),  L(16, 24, 3, 2, 2, 0, 11, 10, 1),
  };
  for (const Family& family : kFamilies) {
    if (!Runs(family)) {
      printf("%s: not on this processor\n", family.name);
      continue;
    }
    ForcedFeature dot("hw.optional.arm.FEAT_DotProd", family.dot);
    ForcedFeature i8mm("hw.optional.arm.FEAT_I8MM", family.i8mm);
    for (const Layout& base : layouts) {
      for (int term : {1, 101}) {
        Layout g = base;
        g.scale_term = term;
        // Layouts with an odd number of inputs run without a bias, which covers both forms without
        // doubling the sweep.
        g.bias = g.cin % 2 == 0;
        const Model m = MakeModel(g, 5 + g.cin);
        const std::vector<int8_t> bytes = InputBytes(g, 6 + g.cout, false);
        const Tensor int8_in = Int8Input(g, bytes);
        const Tensor float_in = FloatInput(g, bytes, m.input_scale);
        // Computed once per layout and output type; the packings, roads and input types below all
        // have to reproduce it.
        const std::vector<float> expected = Generic(g, m, int8_in);
        for (int packing = 0; packing < 2; packing++) {
          // Roads: direct, matrix multiply, Winograd F(4,3) and F(2,3) (the
          // last two fall back to direct where Winograd does not apply).
          for (int road = 0; road < 4; road++) {
            Option opt = BaseOption();
            opt.use_packing_layout = packing != 0;
            opt.use_sgemm_convolution = road == 1;
            opt.use_winograd_convolution = road >= 2;
            opt.use_winograd43_convolution = road == 2;
            opt.use_winograd23_convolution = road == 3;
            SCOPED_TRACE(std::string(family.name) + " " + Describe(g, opt));
            int ret = -1;
            auto conv = MakeArm(g, m, opt, &ret);
            ASSERT_EQ(ret, 0);
            // The net hands inputs over packed where the option allows.
            Tensor in_f = float_in, in_8 = int8_in;
            // Float inputs are packed by 4 and int8 inputs by 8, each only when the channel count
            // divides. With 4 input channels the float tensor is packed and the int8 tensor is
            // not.
            if (packing) {
              convert_packing(float_in, in_f, g.cin % 4 == 0 ? 4 : 1, opt);
              convert_packing(int8_in, in_8, g.cin % 8 == 0 ? 8 : 1, opt);
            }
            // The float input has to be quantized by the layer, the int8 input is used as it is,
            // and both must end in the same bits.
            for (const Tensor* in : {&in_f, &in_8}) {
              Tensor out;
              ASSERT_EQ(conv->forward(*in, out, opt), 0);
              EXPECT_EQ(out.elembits(), term > 100 ? 8 : 32);
              EXPECT_TRUE(SameValues(Values(out), expected))
                  << (in == &in_f ? "float input" : "int8 input");
            }
          }
        }
      }
    }
  }
}

TEST(ConvolutionArmInt8Forward, FloatOutputsAreTheExactSums) {
  // Scales 1 and no bias: each output is the 64-bit sum itself, extreme
  // weights and inputs included.
  const Layout layouts[] = {L(64, 8, 3, 1, 1, 0, 5, 5),
                            L(13, 7, 5, 2, 1, 0, 9, 9),
                            L(8, 16, 3, 1, 2, 0, 8, 7)};
  for (const Layout& base : layouts) {
    Layout g = base;
    g.bias = false;
    // Extreme weights and inputs make the products as large as the types allow, which would expose
    // an accumulator narrower than the sum needs.
    Model m = MakeModel(g, 9, true);
    m.weight_scales.assign(g.cout, 1.f);
    m.input_scale = 1.f;
    const std::vector<int8_t> bytes = InputBytes(g, 10, true);
    // The usual size without padding: 9 wide, kernel 5 and stride 2 give (9 - 4 - 1) / 2 + 1 = 3.
    const int outw = (g.w - g.dilation * (g.kw - 1) - 1) / g.stride + 1;
    const int outh = (g.h - g.dilation * (g.kh - 1) - 1) / g.stride + 1;
    std::vector<float> expected;
    // The loops run channel, row, column, the order in which Values lists an output.
    for (int q = 0; q < g.cout; q++)
      for (int y = 0; y < outh; y++)
        for (int x = 0; x < outw; x++) {
          int64_t s = 0;
          for (int p = 0; p < g.cin; p++)
            for (int ky = 0; ky < g.kh; ky++)
              for (int kx = 0; kx < g.kw; kx++) {
                const int iy = y * g.stride + ky * g.dilation;
                const int ix = x * g.stride + kx * g.dilation;
                s +=
                    static_cast<int64_t>(
                        bytes[(static_cast<size_t>(p) * g.h + iy) * g.w + ix]) *
                    m.w[((static_cast<size_t>(q) * g.cin + p) * g.kh + ky) *
                            g.kw +
                        kx];
              }
          // The conversion loses nothing: the largest possible sum is 64 x 9 x 128 x 127 =
          // 9363456, below the 2^24 up to which a float holds every integer.
          expected.push_back(static_cast<float>(s));
        }
    for (int sgemm = 0; sgemm < 2; sgemm++) {
      Option opt = BaseOption();
      opt.use_packing_layout = true;
      opt.use_sgemm_convolution = sgemm != 0;
      SCOPED_TRACE(Describe(g, opt));
      int ret = -1;
      auto conv = MakeArm(g, m, opt, &ret);
      ASSERT_EQ(ret, 0);
      Tensor out;
      ASSERT_EQ(conv->forward(Int8Input(g, bytes), out, opt), 0);
      EXPECT_TRUE(SameValues(Values(out), expected));
    }
  }
}

TEST(ConvolutionArmInt8Forward, OddScalesGiveTheGenericOutputs) {
  // Scales from model files: zero, negative, NaN and infinite.
  const float inf = INFINITY, nan = NAN;
  // Each row sets the four weight scales, one per output channel, together with an input and an
  // output scale. The expected values come from the generic layer, so the test fixes agreement
  // between the two layers and not a particular result for NaN or infinity.
  struct Case {
    const char* name;
    std::vector<float> weight_scales;
    float input, output;
  } cases[] = {
      {"negative", {-2.f, 4.f, -1.f, 1.f}, 8.f, 0.5f},
      {"zero weight", {0.f, 4.f, 0.f, 1.f}, 8.f, 0.5f},
      {"nan weight", {nan, 1.f, 2.f, nan}, 8.f, 0.5f},
      {"infinite weight", {inf, 1.f, -inf, 1.f}, 8.f, 0.5f},
      {"zero input", {1.f, 2.f, 4.f, 1.f}, 0.f, 0.5f},
      {"negative input", {1.f, 2.f, 4.f, 1.f}, -8.f, 0.5f},
      {"nan output", {1.f, 2.f, 4.f, 1.f}, 8.f, nan},
      {"infinite output", {1.f, 2.f, 4.f, 1.f}, 8.f, inf},
      {"zero output", {1.f, 2.f, 4.f, 1.f}, 8.f, 0.f},
  };
  for (const Case& c : cases) {
    // The output scale is loaded only for term 101, so the last three rows bear on the int8 output
    // alone.
    for (int term : {1, 101}) {
      Layout g = L(4, 4, 3, 1, 1, 1, 5, 4, 2);
      g.scale_term = term;
      Model m = MakeModel(g, 12);
      m.weight_scales = c.weight_scales;
      m.input_scale = c.input;
      m.output_scale = c.output;
      const Tensor in = Int8Input(g, InputBytes(g, 13, false));
      const std::vector<float> expected = Generic(g, m, in);
      for (int sgemm = 0; sgemm < 2; sgemm++) {
        Option opt = BaseOption();
        opt.use_sgemm_convolution = sgemm != 0;
        SCOPED_TRACE(std::string(c.name) + " " + Describe(g, opt));
        int ret = -1;
        auto conv = MakeArm(g, m, opt, &ret);
        ASSERT_EQ(ret, 0);
        Tensor out;
        ASSERT_EQ(conv->forward(in, out, opt), 0);
        EXPECT_TRUE(SameValues(Values(out), expected));
      }
    }
  }
}

TEST(ConvolutionArmInt8Forward,
     ZeroWeightScaleLeavesTheBiasThroughTheActivation) {
  for (int act : {1, 2}) {
    Layout g = L(4, 4, 3, 1, 1, 0, 6, 5, act);
    Model m = MakeModel(g, 14);
    // A zero scale makes the factor for channel 1 zero, so its sums vanish and the bias -6 alone
    // reaches the activation: ReLU turns it into 0 and the slope 0.25 into -1.5.
    m.weight_scales[1] = 0.f;
    m.bias[1] = -6.f;
    int ret = -1;
    auto conv = MakeArm(g, m, BaseOption(), &ret);
    ASSERT_EQ(ret, 0);
    Tensor out;
    ASSERT_EQ(conv->forward(Int8Input(g, InputBytes(g, 15, false)), out,
                            BaseOption()),
              0);
    const std::vector<float> v = Values(out);
    // 4 x 3 outputs per channel; channel 1 is the second dozen.
    ASSERT_EQ(v.size(), 48u);
    const float want = act == 1 ? 0.f : -1.5f;
    for (int i = 0; i < 12; i++)
      EXPECT_EQ(v[12 + i], want) << i;
  }
}

// ---------------------------------------------------------------------------
// Output forms

TEST(ConvolutionArmInt8Forward, OutputPackingFollowsTheOutputType) {
  // Float outputs are packed by 4 and int8 outputs by 8, when packing is on and the channel count
  // divides. Twelve channels thus give packing 4 as float and 1 as int8. The element size covers a
  // whole pack, so four floats make 16 bytes.
  struct Case {
    int cout, term;
    bool packing;
    int elempack;
    size_t elemsize;
  } cases[] = {
      {12, 101, true, 1, 1u}, {16, 101, true, 8, 8u}, {12, 1, true, 4, 16u},
      {6, 1, true, 1, 4u},    {16, 1, true, 4, 16u},  {16, 101, false, 1, 1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cout) + " term " + std::to_string(c.term) +
                 " packing " + std::to_string(c.packing));
    Layout g = L(8, c.cout, 3, 1, 1, 0, 6, 5);
    g.scale_term = c.term;
    const Model m = MakeModel(g, 16);
    Option opt = BaseOption();
    opt.use_packing_layout = c.packing;
    int ret = -1;
    auto conv = MakeArm(g, m, opt, &ret);
    ASSERT_EQ(ret, 0);
    const Tensor in = Int8Input(g, InputBytes(g, 17, false));
    Tensor out;
    ASSERT_EQ(conv->forward(in, out, opt), 0);
    EXPECT_EQ(out.elempack, c.elempack);
    EXPECT_EQ(out.elemsize, c.elemsize);
    EXPECT_EQ(out.c * out.elempack, c.cout);
    EXPECT_TRUE(SameValues(Values(out), Generic(g, m, in)));
  }
}

// The two-byte forms need a layer that reports fp16 storage; the test asserts that flag itself
// before it relies on it.
class ConvolutionArmInt8Narrow : public ForcedFp16Test {};

TEST_F(ConvolutionArmInt8Narrow, TwoByteOutputsHoldHalfOrBfloat16Values) {
  // Weight scales 3 make values that neither form holds exactly.
  Layout g = L(8, 8, 3, 1, 1, 0, 6, 5, 2);
  Model m = MakeModel(g, 18);
  m.weight_scales.assign(8, 3.f);
  const Tensor in = Int8Input(g, InputBytes(g, 19, false));
  const std::vector<float> wide = Generic(g, m, in);
  for (int half = 0; half < 2; half++) {
    SCOPED_TRACE(half ? "half" : "bfloat16");
    Option opt = BaseOption();
    opt.use_packing_layout = true;
    // Half output is asked for with storage and arithmetic together, bfloat16 with its own switch
    // and both half switches off.
    opt.use_fp16_storage = half != 0;
    opt.use_fp16_arithmetic = half != 0;
    opt.use_bf16_storage = half == 0;
    int ret = -1;
    auto conv = MakeArm(g, m, opt, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_TRUE(conv->support_fp16_storage);
    Tensor out;
    ASSERT_EQ(conv->forward(in, out, opt), 0);
    EXPECT_EQ(out.elemsize, 8u);
    EXPECT_EQ(out.elempack, 4);
    // For two-byte outputs Values returns bit patterns, so these are compared as integers and not
    // as magnitudes.
    const std::vector<float> bits = Values(out);
    ASSERT_EQ(bits.size(), wide.size());
    int inexact = 0;
    for (size_t i = 0; i < wide.size(); i++) {
      uint32_t u;
      memcpy(&u, &wide[i], 4);
      // The two forms are narrowed differently: half rounds to the nearest value, while bfloat16
      // keeps the upper 16 bits of the float and drops the rest.
      const uint16_t want =
          half ? testing::HalfNearest(wide[i]) : static_cast<uint16_t>(u >> 16);
      EXPECT_EQ(static_cast<uint16_t>(bits[i]), want) << i;
      // Counts the values with something in the dropped bits. If there were none, truncating and
      // rounding could not be told apart and the bfloat16 pass would prove little.
      inexact += (u & 0xffff) != 0;
    }
    EXPECT_GT(inexact, 0);
  }
}

TEST(ConvolutionArmInt8Forward, OneDimensionalInputUnderA1x1Kernel) {
  Layout g = L(16, 8, 1, 1, 1, 0, 1, 1);
  const Model m = MakeModel(g, 20);
  const std::vector<int8_t> bytes = InputBytes(g, 21, false);
  // The reference sees the 16 values as 16 channels of a 1x1 image, the tested layer as a flat
  // vector of 16; the numbers must agree while the output stays one-dimensional.
  const std::vector<float> expected = Generic(g, m, Int8Input(g, bytes));
  std::vector<float> f(bytes.size());
  for (size_t i = 0; i < f.size(); i++)
    f[i] = bytes[i] / m.input_scale;
  for (int packing = 0; packing < 2; packing++) {
    Option opt = BaseOption();
    opt.use_packing_layout = packing != 0;
    int ret = -1;
    auto conv = MakeArm(g, m, opt, &ret);
    ASSERT_EQ(ret, 0);
    Tensor out;
    ASSERT_EQ(conv->forward(testing::Floats1d(f), out, opt), 0);
    EXPECT_EQ(out.dims, 1);
    EXPECT_TRUE(SameValues(testing::Scalars(out), expected));
  }
}

// ---------------------------------------------------------------------------
// Threads, refusals, allocations

TEST(ConvolutionArmInt8Forward, KeepsTheLoadTimeThreadCount) {
  testing::CpuProfile cpu(2048, 8);
  Layout g = L(16, 24, 3, 1, 1, 0, 9, 8);
  const Model m = MakeModel(g, 22);
  Option opt = BaseOption();
  opt.use_sgemm_convolution = true;
  // The pipeline is prepared for four threads. The later call with two has to go on using four,
  // because the weights were laid out for that count.
  opt.num_threads = 4;
  int ret = -1;
  auto conv = MakeArm(g, m, opt, &ret);
  ASSERT_EQ(ret, 0);
  const Tensor in = Int8Input(g, InputBytes(g, 23, false));
  Tensor four;
  {
    // When the counts agree nothing may be logged.
    testing::LogCapture log;
    ASSERT_EQ(conv->forward(in, four, opt), 0);
    EXPECT_TRUE(log.Lines().empty());
  }
  Option two = opt;
  two.num_threads = 2;
  // Two calls, each with a fresh capture, show that the notice appears once per call and not only
  // the first time.
  for (int call = 1; call <= 2; call++) {
    testing::LogCapture log;
    Tensor out;
    ASSERT_EQ(conv->forward(in, out, two), 0);
    EXPECT_EQ(log.Count("opt.num_threads 2 changed, convolution gemm will use "
                        "load-time value 4"),
              1);
    EXPECT_TRUE(SameValues(Values(out), Values(four)));
  }
  EXPECT_TRUE(SameValues(Values(four), Generic(g, m, in)));
}

TEST(ConvolutionArmInt8Forward, RefusesAnotherChannelCountOrAMissingPipeline) {
  Layout g = L(8, 8, 3, 1, 1, 0, 6, 6);
  const Model m = MakeModel(g, 24);
  int ret = -1;
  auto conv = MakeArm(g, m, BaseOption(), &ret);
  ASSERT_EQ(ret, 0);
  // The layer was loaded for 8 inputs and is handed 4. It has to return -1 with a single log line.
  Layout other = g;
  other.cin = 4;
  Tensor out;
  {
    testing::LogCapture log;
    EXPECT_EQ(conv->forward(Int8Input(other, InputBytes(other, 25, false)), out,
                            BaseOption()),
              -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  // Pipeline made for direct convolution, forward asked for matrix multiply.
  Option sgemm = BaseOption();
  // The layer holds the direct layout only, so a call that asks for the multiply finds no weights
  // in the form it needs and is refused.
  sgemm.use_sgemm_convolution = true;
  testing::LogCapture log;
  EXPECT_EQ(conv->forward(Int8Input(g, InputBytes(g, 26, false)), out, sgemm),
            -1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(ConvolutionArmInt8Forward, RefusedAllocationsGiveMinus100) {
  testing::CpuProfile cpu(128, 1);
  struct Variant {
    bool packing, sgemm, winograd;
    int term;
  } variants[] = {{false, false, false, 1}, {true, true, false, 1},
                  {true, true, false, 101}, {false, true, false, 101},
                  {true, false, true, 1},   {false, false, true, 101}};
  for (const Variant& v : variants) {
    Layout g = L(8, 8, 3, 1, 1, 1, 6, 5, 1);
    g.scale_term = v.term;
    const Model m = MakeModel(g, 27);
    Option opt = BaseOption();
    opt.use_packing_layout = v.packing;
    opt.use_sgemm_convolution = v.sgemm;
    opt.use_winograd_convolution = v.winograd;
    SCOPED_TRACE(Describe(g, opt));
    int ret = -1;
    auto conv = MakeArm(g, m, opt, &ret);
    ASSERT_EQ(ret, 0);
    const std::vector<int8_t> bytes = InputBytes(g, 28, false);
    // A float input is used so that the memory for quantizing it is among the requests that get
    // refused.
    const Tensor in = FloatInput(g, bytes, m.input_scale);
    const std::vector<float> expected = Generic(g, m, Int8Input(g, bytes));
    // Refuse the n-th allocation of either allocator for every n until the
    // call needs no more.
    for (int n = 0;; n++) {
      // Both allocators are made anew for each n, and the output is declared after them so that it
      // is released while its allocator still exists.
      testing::FailingAllocator blob(n), work(n);
      Option o = opt;
      o.blob_allocator = &blob;
      o.workspace_allocator = &work;
      Tensor out;
      const int r = conv->forward(in, out, o);
      // With no more than n requests on either side nothing was refused, so this call has to
      // succeed with the right values and the search ends.
      if (blob.requests() <= n && work.requests() <= n) {
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(SameValues(Values(out), expected));
        // Guards the test itself: a path that made only two requests or fewer would hardly have
        // been exercised.
        EXPECT_GT(n, 2);
        break;
      }
      EXPECT_EQ(r, -100) << "refusing from allocation " << n;
      // Ends the loop if the call keeps failing for a reason that has nothing to do with the
      // allocators.
      ASSERT_LT(n, 50);
    }
  }
}

// The runtime's heap, refusing every request after the first |g_allowed|.
int g_allowed = 0;
// Counts refused requests as well as granted ones, so a value no greater than the limit means that
// nothing was refused.
int g_requests = 0;
void* LimitedMalloc(size_t size) {
  // Compares the count before raising it: with a limit of 0 the first request already fails, with
  // a limit of 2 the third one does.
  return g_requests++ < g_allowed ? malloc(size) : nullptr;
}

TEST(ConvolutionArmInt8Pipeline, RefusedWeightAllocationsGiveMinus100) {
  struct Road {
    const char* name;
    bool winograd, w43, sgemm;
    int family;  // index into kFamilies
    int act;
  } roads[] = {
      {"direct", false, false, false, 0, 1},
      {"gemm", false, false, true, 0, 0},
      {"F(4,3)", true, true, false, 0, 2},
      {"F(2,3)", true, false, false, 0, 0},
      {"dot direct", false, false, false, 1, 0},
      {"dot gemm", false, false, true, 1, 0},
      {"i8mm gemm", false, false, true, 2, 0},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const Family& family = kFamilies[road.family];
    if (!Runs(family))
      continue;
    ForcedFeature dot("hw.optional.arm.FEAT_DotProd", family.dot);
    ForcedFeature i8mm("hw.optional.arm.FEAT_I8MM", family.i8mm);
    const Layout g = L(16, 16, 3, 1, 1, 1, 6, 5, road.act);
    const Model m = MakeModel(g, 50);
    Option opt = BaseOption();
    opt.use_packing_layout = true;
    opt.use_winograd_convolution = road.winograd;
    opt.use_winograd43_convolution = road.w43;
    opt.use_sgemm_convolution = road.sgemm;
    const Tensor in = Int8Input(g, InputBytes(g, 51, false));
    for (int n = 0;; n++) {
      ConvolutionArm* raw = new ConvolutionArm;
      // Parameters and weights are loaded before the hook goes in, so only the allocations of
      // create_pipeline are counted and refused.
      ASSERT_EQ(raw->load_param(*Params(g)), 0);
      const std::vector<Tensor> weights = Weights(g, m);
      ModelBinFromTensorArray mb(weights.data(), weights.size());
      ASSERT_EQ(raw->load_model(mb), 0);
      g_allowed = n;
      g_requests = 0;
      set_memory_hooks(LimitedMalloc, free);
      const int r = raw->create_pipeline(opt);
      // The normal heap returns right after the call; the forward, the reference layer and the
      // next round would otherwise run into the limit.
      set_memory_hooks(malloc, free);
      // Takes ownership in failed rounds too, so a layer whose pipeline stopped halfway is also
      // destroyed here, once for each n.
      LayerPtr conv(raw);
      if (g_requests <= n) {
        ASSERT_EQ(r, 0);
        EXPECT_GT(n, 1);
        Tensor out;
        ASSERT_EQ(conv->forward(in, out, opt), 0);
        EXPECT_TRUE(SameValues(Values(out), Generic(g, m, in)));
        break;
      }
      EXPECT_EQ(r, -100) << "refusing from allocation " << n;
      ASSERT_LT(n, 20);
    }
  }
}

}  // namespace
}  // namespace qvex
