// ConvolutionDepthWiseArm against the portable ConvolutionDepthWise (bit
// for bit on integer-valued data, where every order of summation gives the
// same sum); the routes and weight layouts create_pipeline prepares; every
// depthwise kernel's widest step against a twin that sums in the promised
// order, and its narrower steps against a double reference; refused inputs,
// inner-layer statuses and allocation failures.
#include "qvex/layer/arm/convolution_depthwise_arm.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"
#include "qvex/layer/arm/activation_vec4.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/convolution_depthwise_half_kernels.h"
#include "qvex/layer/arm/convolution_depthwise_kernels.h"
#include "qvex/layer/convolution.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using testing::Dense;
using testing::LayerPtr;
using testing::LogCapture;
using testing::PlainOption;

constexpr int kDepthWise = 42;

// One layer with its input size, filled positionally throughout the tests: channels and group
// first, then window, dilation and stride each as width before height, then pads as left, right,
// top, bottom. {8, 8, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, true, 3, 5, 5} is 8 channels in 2 groups, a
// 3x3 window without pads, with bias and activation 3, over a 5x5 input. A field added in the
// middle shifts every such list.
struct Case {
  int channels, outputs, group;
  int kw, kh, dw, dh, sw, sh;
  // Normally border sizes in values; Table also fills all four with -233 or -234, which select a
  // pad rule instead of giving a size.
  int pad_left, pad_right, pad_top, pad_bottom;
  bool bias;
  int activation;
  int w, h;
};

// Turns a case into the text that SCOPED_TRACE prints beside a failure. The table cases have no
// names, so this text is how a failing one is identified; snprintf cuts anything past the buffer
// instead of overrunning it.
std::string Describe(const Case& c) {
  char s[200];
  snprintf(s, sizeof(s),
           "c %d out %d group %d k %dx%d d %d,%d s %d,%d pads %d,%d,%d,%d "
           "bias %d act %d in %dx%d",
           c.channels, c.outputs, c.group, c.kw, c.kh, c.dw, c.dh, c.sw, c.sh,
           c.pad_left, c.pad_right, c.pad_top, c.pad_bottom, c.bias ? 1 : 0,
           c.activation, c.w, c.h);
  return s;
}

// Draws n whole numbers from lo to hi, both ends included, and returns them as floats. The
// generator is seeded on each call, so the same arguments give the same data within a build, and
// tests can rebuild a case from its seed alone.
std::vector<float> Ints(size_t n, unsigned seed, int lo, int hi) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v)
    x = static_cast<float>(dist(gen));
  return v;
}

// Parameters for the activation types that take them. The leaky slope 0.25 is a power of two and
// the clip bounds are whole numbers, so on integer sums types 2 and 3 stay exact and can be
// compared bit for bit. Other types return an empty vector, which makes LoadParam leave the
// parameter array unset.
std::vector<float> ActivationParams(int type) {
  if (type == 2)
    return {0.25f};
  if (type == 3)
    return {-4.f, 6.f};
  if (type == 6)
    return {0.2f, 0.5f};
  return {};
}

// Each output channel reads just the inputs of its own group, hence channels / group. For 8
// inputs, 6 outputs, 2 groups and a 3x3 window this is 6 * 4 * 9 = 216; a depthwise layer has one
// window per channel.
size_t WeightCount(const Case& c) {
  return static_cast<size_t>(c.outputs) * (c.channels / c.group) * c.kw *
         c.kh;
}

// load_param of |layer| with |c|'s parameters.
int LoadParam(Layer* layer, const Case& c, int int8_scale_term = 0,
              bool dynamic = false) {
  ParamDict pd;
  pd.set_int(0, c.outputs);
  pd.set_int(1, c.kw);
  pd.set_int(11, c.kh);
  pd.set_int(2, c.dw);
  pd.set_int(12, c.dh);
  pd.set_int(3, c.sw);
  pd.set_int(13, c.sh);
  pd.set_int(4, c.pad_left);
  pd.set_int(15, c.pad_right);
  pd.set_int(14, c.pad_top);
  pd.set_int(16, c.pad_bottom);
  // The border value is deliberately not zero: a kernel or route that pads with zeros, or skips
  // the border, gives different sums. It is a whole number within the range MakeData uses for
  // inputs, so border sums stay exact and no larger than interior ones.
  pd.set_float(18, -2.f);
  pd.set_int(5, c.bias ? 1 : 0);
  pd.set_int(6, static_cast<int>(WeightCount(c)));
  pd.set_int(7, c.group);
  pd.set_int(8, int8_scale_term);
  pd.set_int(9, c.activation);
  const std::vector<float> params = ActivationParams(c.activation);
  // The array is set only when the type has parameters, so types such as ReLU are loaded the way a
  // model without them would be.
  if (!params.empty())
    pd.set_array(10, testing::ToTensor(params));
  // Marks the weights as arriving with the inputs; the caller then runs forward on a vector of
  // tensors and skips load_model.
  if (dynamic)
    pd.set_int(19, 1);
  return layer->load_param(pd);
}

// |raw| loaded with |c| and its weights; *ret the first non-zero status.
LayerPtr Load(Layer* raw, const Case& c, const std::vector<float>& weights,
              const std::vector<float>& bias, int* ret) {
  // Ownership is taken before anything can fail, so the early return below still hands back a
  // pointer that frees the layer.
  LayerPtr layer(raw);
  *ret = LoadParam(layer.get(), c);
  if (*ret != 0)
    return layer;
  // The reader serves tensors in the order they are listed, so weights come first and bias second.
  // Without a bias the count passed on is 1, and the second entry is not offered to the layer.
  const Tensor model[2] = {testing::ToTensor(weights),
                           testing::ToTensor(bias)};
  ModelBinFromTensorArray mb(model, c.bias ? 2 : 1);
  *ret = layer->load_model(mb);
  return layer;
}

// Gives access to the prepared tensors and inner layers that the tests inspect. The result is null
// when the layer is of another class, which RegistryCreatesTheArmClass uses as its check.
ConvolutionDepthWiseArm* Arm(const LayerPtr& layer) {
  return dynamic_cast<ConvolutionDepthWiseArm*>(layer.get());
}

// Winograd transforms in the inner layers of the group route round on the
// way; the bit-exact comparisons run without them.
Option ArmOption(bool packing, bool bf16 = false) {
  Option opt = PlainOption();
  opt.use_winograd_convolution = false;
  opt.use_packing_layout = packing;
  opt.use_bf16_storage = bf16;
  return opt;
}

// |in| packed as the net gives it to the layer.
Tensor ArmInput(const Dense& in, const Option& opt) {
  // Packs by 4 only when the option asks for it and the channel count allows it. 8 channels become
  // 2 packed ones, while 6 channels stay unpacked even with packing on, so a packing option alone
  // does not imply a packed input.
  Tensor t = testing::ToTensor(in, 3);
  if (opt.use_packing_layout && in.c % 4 == 0) {
    Tensor packed;
    convert_packing(t, packed, 4, opt);
    return packed;
  }
  return t;
}

// Undoes the packing so that results of different layouts can be compared: 2 channels packed by 4
// are reported as 8 channels of the same width and height.
Dense Unpacked(const Tensor& out) {
  Dense d;
  d.w = out.w;
  d.h = out.h;
  d.c = out.c * out.elempack;
  d.v = testing::Scalars(out);
  return d;
}

struct Data {
  std::vector<float> weights, bias;
  Dense in;
};

// Weights, bias and input come from three consecutive seeds and small ranges. A 3x3 depthwise sum
// is at most 9 * 3 * 3 + 9 = 90 in magnitude, so single precision holds it exactly whatever the
// order of summation. The result depends only on the case and seed, so a test may call this again
// to get the same data.
Data MakeData(const Case& c, unsigned seed) {
  Data d;
  d.weights = Ints(WeightCount(c), seed, -3, 3);
  d.bias = c.bias ? Ints(c.outputs, seed + 1, -9, 9) : std::vector<float>();
  d.in.w = c.w;
  d.in.h = c.h;
  d.in.c = c.channels;
  d.in.v = Ints(static_cast<size_t>(c.w) * c.h * c.channels, seed + 2, -3, 3);
  return d;
}

// The reference result: the portable class constructed directly, not through the registry, and run
// on unpacked single-precision input without a pipeline. It checks with EXPECT because the ASSERT
// macros cannot be used in a function that returns a value.
Dense Portable(const Case& c, const Data& d) {
  int ret = 0;
  LayerPtr ref = Load(new ConvolutionDepthWise, c, d.weights, d.bias, &ret);
  EXPECT_EQ(ret, 0);
  Tensor out;
  EXPECT_EQ(ref->forward(testing::ToTensor(d.in, 3), out, PlainOption()), 0);
  return testing::FromTensor(out);
}

// Runs one case through the registry's layer and compares it with Portable on the same data. A
// failed ASSERT returns from this function only, so the caller's loop goes on to its next case.
void CheckAgainstPortable(const Case& c, bool packing, unsigned seed,
                          bool winograd = false) {
  SCOPED_TRACE(Describe(c) + (packing ? " packed" : ""));
  const Data d = MakeData(c, seed);
  const Dense want = Portable(c, d);
  Option opt = ArmOption(packing);
  opt.use_winograd_convolution = winograd;
  int ret = 0;
  LayerPtr layer =
      Load(create_layer_by_index(kDepthWise), c, d.weights, d.bias, &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  // Once the pipeline has succeeded the original weights are released, and forward must work from
  // the prepared form alone.
  EXPECT_TRUE(Arm(layer)->weight_data.empty());
  Tensor out;
  ASSERT_EQ(layer->forward(ArmInput(d.in, opt), out, opt), 0);
  // The output's packing follows its own channel count, not the input's: 8 inputs with 6 outputs
  // give an unpacked output even from a packed input.
  EXPECT_EQ(out.elempack, packing && c.outputs % 4 == 0 ? 4 : 1);
  // The vector sigmoid, mish and hard swish approximate the scalar ones
  // (and hard swish's zero keeps the input's sign).
  if (c.activation >= 4 || winograd)
    EXPECT_TRUE(testing::Near(want, Unpacked(out), 2e-5 * 40));
  else
    EXPECT_TRUE(testing::SameBits(want, Unpacked(out)));
}

// Depthwise and grouped layers over windows 1-7, strides 1, 2 and (1, 2),
// dilations 1-2 and the pad rules, the activations cycling.
std::vector<Case> Table() {
  // Builds 48 cases: three for each of the twelve shapes, then three widths for each of the four
  // special windows.
  struct Shape {
    int channels, outputs, group;
  };
  // The first six shapes have channels == outputs == group and are depthwise; the other six are
  // grouped. Among the latter, 8 inputs to 6 outputs takes a packable input to an output that is
  // not, and the 16 to 8 shape in 4 groups has groups of only 2 outputs, fewer than a packed
  // output channel holds.
  const Shape shapes[] = {{1, 1, 1},   {3, 3, 3},    {4, 4, 4},  {8, 8, 8},
                          {16, 16, 16}, {24, 24, 24}, {8, 6, 2},  {16, 8, 4},
                          {8, 16, 2},  {24, 24, 4},  {16, 16, 2}, {12, 12, 3}};
  struct Window {
    int k, d, sw, sh;
  };
  const Window windows[] = {{3, 1, 1, 1}, {3, 1, 2, 2}, {5, 1, 1, 1},
                            {5, 1, 2, 2}, {3, 2, 1, 1}, {3, 1, 1, 2},
                            {1, 1, 1, 1}, {7, 1, 1, 1}, {2, 2, 2, 2},
                            {4, 1, 1, 2}, {6, 1, 2, 1}, {5, 2, 2, 2}};
  const int pads[][4] = {{1, 1, 1, 1},
                         {0, 0, 0, 0},
                         {-233, -233, -233, -233},
                         {2, 0, 1, 2},
                         {-234, -234, -234, -234}};
  std::vector<Case> table;
  int i = 0;
  for (const Shape& s : shapes) {
    for (int j = 0; j < 3; j++, i++) {
      const Window& win = windows[(i * 5 + j) % 12];
      const int* p = pads[i % 5];
      // The running index i varies the remaining settings independently of the shape. For i = 4
      // the pads are row 4 of the table, the bias is off because 4 % 3 is 1, the activation is 4,
      // and the input is 13 wide and 6 + 12 % 7 = 11 high.
      Case c{s.channels, s.outputs, s.group, win.k, win.k, win.d, win.d,
             win.sw, win.sh, p[0], p[1], p[2], p[3], i % 3 != 1, i % 7,
             9 + i % 8, 6 + (i * 3) % 7};
      table.push_back(c);
    }
  }
  // Every special geometry depthwise, widths covering the column steps.
  const Window special[] = {{3, 1, 1, 1}, {3, 1, 2, 2}, {5, 1, 1, 1},
                            {5, 1, 2, 2}};
  for (const Window& win : special)
    for (int w : {10, 13, 21}) {
      // Widths 10, 13 and 21 give activations 2, 1 and 1 and heights 7, 8 and 8. Since these types
      // are all below 4, these cases are compared bit for bit and also pass StorageTable's filter.
      Case c{8, 8, 8, win.k, win.k, 1, 1, win.sw, win.sh, 1, 1, 1, 1, true,
             w % 4, w, 7 + w % 2};
      table.push_back(c);
    }
  return table;
}

TEST(ConvolutionDepthWiseArmTest, MatchesPortableOnIntegerData) {
  unsigned seed = 1;
  for (const Case& c : Table())
    for (bool packing : {false, true})
      CheckAgainstPortable(c, packing, seed++);
}

// With Winograd allowed, grouped 3x3 layers run it inside their inner
// layers: the same results within its rounding.
TEST(ConvolutionDepthWiseArmTest, WinogradGroupsStayNear) {
  // Both cases have a 3x3 window, stride 1 and dilation 1. The first has a border, a bias and ReLU
  // with 8 inputs and 8 outputs per group; the second has none of these, with 4 inputs and 8
  // outputs per group.
  const Case cases[] = {
      {16, 16, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 14, 12},
      {8, 16, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, false, 0, 16, 9},
  };
  unsigned seed = 900;
  for (const Case& c : cases)
    for (bool packing : {false, true})
      CheckAgainstPortable(c, packing, seed++, true);
}

TEST(ConvolutionDepthWiseArmTest, RegistryCreatesTheArmClass) {
  LayerPtr layer(create_layer_by_index(kDepthWise));
  ASSERT_NE(Arm(layer), nullptr);
  EXPECT_TRUE(layer->support_packing);
  EXPECT_TRUE(layer->support_bf16_storage);
  // The claim of half storage must follow what the processor reports at run time, so the expected
  // value is asked for here instead of being fixed.
  EXPECT_EQ(layer->support_fp16_storage, cpu_support_arm_fp16() != 0);
  EXPECT_EQ(Arm(layer)->activation_layer, nullptr);
  EXPECT_TRUE(Arm(layer)->group_convolutions.empty());
}

// The precisions a pipeline can be prepared for. The test turns each into option flags; half
// arithmetic sets the half storage flag as well as its own.
enum class Prep { kFp32, kBf16, kFp16Storage, kFp16Arith, kInt8 };

struct RouteCase {
  const char* name;
  Prep prep;
  int channels, outputs, group, k, stride, dilation;
  bool packing;
  int pack;  // of weight_data_packed; 0 for the group route
  // Bytes of one packed element, not of one scalar: 4 floats give 16, 8 halves also 16, 8 int8
  // values 8. It is 0 and unused on the group route, where there is no packed weight tensor.
  size_t elemsize;
};

// Which route and weight layout each preparation gives.
TEST(ConvolutionDepthWiseArmTest, RoutesAndWeightLayouts) {
  // The channel counts sit on either side of each divisibility rule. 30 leaves a remainder by 4,
  // so packing cannot apply and the window decides the route; 20 divides by 4 but not by 8, so
  // half arithmetic falls back to packing by 4; 12 does not divide by 8, so int8 stays unpacked
  // although packing is on.
  const RouteCase cases[] = {
      {"fp32 packed", Prep::kFp32, 32, 32, 32, 3, 1, 1, true, 4, 16},
      {"fp32 unpacked 3x3", Prep::kFp32, 30, 30, 30, 3, 1, 1, true, 1, 4},
      {"fp32 5x5 stride 2", Prep::kFp32, 6, 6, 6, 5, 2, 1, false, 1, 4},
      {"fp32 7x7 unpacked", Prep::kFp32, 30, 30, 30, 7, 1, 1, true, 0, 0},
      {"fp32 dilated unpacked", Prep::kFp32, 8, 8, 8, 3, 1, 2, false, 0, 0},
      {"fp32 dilated packed", Prep::kFp32, 8, 8, 8, 3, 1, 2, true, 4, 16},
      {"fp32 grouped", Prep::kFp32, 8, 6, 2, 3, 1, 1, true, 0, 0},
      {"bf16 7x7 unpacked", Prep::kBf16, 30, 30, 30, 7, 1, 1, true, 1, 2},
      {"bf16 packed", Prep::kBf16, 8, 8, 8, 7, 1, 1, true, 4, 8},
      {"fp16 arith 24", Prep::kFp16Arith, 24, 24, 24, 3, 1, 1, true, 8, 16},
      {"fp16 arith 20", Prep::kFp16Arith, 20, 20, 20, 3, 1, 1, true, 4, 8},
      {"fp16 arith 6", Prep::kFp16Arith, 6, 6, 6, 3, 1, 1, true, 1, 2},
      {"fp16 storage 24", Prep::kFp16Storage, 24, 24, 24, 3, 1, 1, true, 4, 8},
      {"fp16 unpacked", Prep::kFp16Storage, 24, 24, 24, 3, 1, 1, false, 1, 2},
      {"int8 packed", Prep::kInt8, 16, 16, 16, 3, 1, 1, true, 8, 8},
      {"int8 12", Prep::kInt8, 12, 12, 12, 3, 1, 1, true, 1, 1},
      {"int8 grouped", Prep::kInt8, 8, 6, 2, 3, 1, 1, true, 0, 0},
  };
  for (const RouteCase& r : cases) {
    SCOPED_TRACE(r.name);
    const Case c{r.channels, r.outputs, r.group, r.k, r.k, r.dilation,
                 r.dilation, r.stride, r.stride, 0, 0, 0, 0, true, 0, 8, 8};
    const int maxk = r.k * r.k;
    std::vector<float> weights(WeightCount(c));
    // Whole numbers from -48 to 48 that repeat only after 97 positions, so a weight stored in the
    // wrong place nearly always shows up as a different value. They are exact in bfloat16 and in
    // half precision and lie inside the int8 range, which allows an exact comparison in every
    // format.
    for (size_t i = 0; i < weights.size(); i++)
      weights[i] = static_cast<float>(i % 97) - 48.f;
    const std::vector<float> bias = Ints(c.outputs, 5, -9, 9);
    LayerPtr layer(create_layer_by_index(kDepthWise));
    // The flag is set by hand so that the half layouts can be checked on a processor without the
    // extension as well. That works because this test stops after create_pipeline and does not run
    // a kernel.
    layer->support_fp16_storage =
        r.prep == Prep::kFp16Storage || r.prep == Prep::kFp16Arith;
    ASSERT_EQ(LoadParam(layer.get(), c, r.prep == Prep::kInt8 ? 1 : 0), 0);
    std::vector<Tensor> model = {testing::ToTensor(weights),
                                 testing::ToTensor(bias)};
    if (r.prep == Prep::kInt8) {
      // An int8 model appends its scales after the bias: one weight scale per group, then the
      // input scale. With weight scale 1 the quantized weights equal the whole numbers chosen
      // above.
      model.push_back(testing::ToTensor(std::vector<float>(r.group, 1.f)));
      model.push_back(testing::ToTensor({2.f}));
    }
    ModelBinFromTensorArray mb(model.data(), model.size());
    ASSERT_EQ(layer->load_model(mb), 0);
    Option opt = ArmOption(r.packing, r.prep == Prep::kBf16);
    opt.use_fp16_storage =
        r.prep == Prep::kFp16Storage || r.prep == Prep::kFp16Arith;
    opt.use_fp16_arithmetic = r.prep == Prep::kFp16Arith;
    opt.use_int8_inference = r.prep == Prep::kInt8;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    ConvolutionDepthWiseArm* arm = Arm(layer);
    EXPECT_TRUE(arm->weight_data.empty());
    // On the group route the weights live in the inner layers, one per group, so the packed tensor
    // must be empty and the layout checks below do not apply.
    if (r.pack == 0) {
      EXPECT_TRUE(arm->weight_data_packed.empty());
      EXPECT_EQ(arm->group_convolutions.size(), static_cast<size_t>(r.group));
      continue;
    }
    EXPECT_TRUE(arm->group_convolutions.empty());
    const Tensor& p = arm->weight_data_packed;
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.elempack, r.pack);
    EXPECT_EQ(p.elemsize, r.elemsize);
    // The packed form has one row per packed channel with one packed element per window position:
    // 32 channels with a 3x3 window give 9 by 8. For unpacked weights only the number of values is
    // checked, so their dimensions remain free.
    if (r.pack > 1) {
      EXPECT_EQ(p.dims, 2);
      EXPECT_EQ(p.w, maxk);
      EXPECT_EQ(p.h, r.group / r.pack);
    } else {
      EXPECT_EQ(static_cast<size_t>(p.w) * p.h * p.c,
                static_cast<size_t>(r.group) * maxk);
    }
    // Channel g, position k at ((g / P) * maxk + k) * P + g % P.
    const size_t scalar = r.elemsize / r.pack;
    for (int g = 0; g < r.group; g++) {
      for (int k = 0; k < maxk; k++) {
        // Example with packing 4 and a 3x3 window: channel 5, position 2 sits in packed row 1,
        // lane 1, at (1 * 9 + 2) * 4 + 1 = 45, while the model holds it at 5 * 9 + 2 = 47.
        const size_t at =
            (static_cast<size_t>(g / r.pack) * maxk + k) * r.pack + g % r.pack;
        const float w = weights[static_cast<size_t>(g) * maxk + k];
        float got;
        if (r.prep == Prep::kInt8)
          got = p.ptr<const int8_t>()[at];
        else if (scalar == 4)
          got = p.ptr<const float>()[at];
        else if (r.prep == Prep::kBf16)
          got = testing::Bf16ToFloat(p.ptr<const uint16_t>()[at]);
        else
          got = testing::HalfToFloat(p.ptr<const uint16_t>()[at]);
        // int8 weights were quantized at load with scale 1.
        const float want =
            r.prep == Prep::kInt8 ? fminf(fmaxf(w, -127.f), 127.f) : w;
        ASSERT_EQ(got, want) << "channel " << g << " position " << k;
      }
    }
    const bool half = r.prep == Prep::kFp16Storage || r.prep == Prep::kFp16Arith;
    // The half copy of the bias exists only for the two half preparations. The single-precision
    // bias is kept for every precision on the depthwise route, as kernels that sum in single
    // precision start from it.
    EXPECT_EQ(arm->bias_data_fp16.empty(), !half);
    EXPECT_FALSE(arm->bias_data.empty());
  }
}

// Group 2, 8 inputs, 6 outputs: inner layer 1 holds weights from element
// 12 * maxk on and bias 3-5; an int8 model hands each inner layer its
// group's scales, the last tensor being the output scale.
TEST(ConvolutionDepthWiseArmTest, GroupLayersGetTheirSlices) {
  // No pads here, which matters for the check further down: a border of -2 would also reach the
  // outputs of group 0 and they would no longer equal their bias.
  const Case c{8, 6, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, true, 0, 6, 6};
  std::vector<float> weights(WeightCount(c));
  for (size_t i = 0; i < weights.size(); i++)
    weights[i] = static_cast<float>(i % 11) - 5.f;
  const std::vector<float> bias = {1, 2, 3, 4, 5, 6};
  {
    int ret = 0;
    LayerPtr layer =
        Load(create_layer_by_index(kDepthWise), c, weights, bias, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(layer->create_pipeline(PlainOption()), 0);
    ASSERT_EQ(Arm(layer)->group_convolutions.size(), 2u);
    auto* inner = dynamic_cast<Convolution*>(Arm(layer)->group_convolutions[1]);
    ASSERT_NE(inner, nullptr);
    // The inner layer sees only its share: 6 / 2 = 3 outputs, each reading 8 / 2 = 4 inputs
    // through 9 window positions, which makes 108 weights.
    EXPECT_EQ(inner->num_output, 3);
    EXPECT_EQ(inner->weight_data_size, 3 * 4 * 9);
    EXPECT_EQ(inner->pad_left, 0);
    EXPECT_EQ(testing::Scalars(inner->bias_data),
              std::vector<float>({4, 5, 6}));
    // Only group 1's inputs set: its outputs are group 1's slice of the
    // weights applied to them.
    Dense in;
    in.w = in.h = 6;
    in.c = 8;
    in.v.assign(6 * 6 * 8, 0.f);
    // Values start at channel 4, the first input of group 1, since each channel holds 36 values.
    // Channels 0 to 3 stay zero.
    for (size_t i = 4 * 36; i < in.v.size(); i++)
      in.v[i] = static_cast<float>(i % 5);
    Tensor out;
    ASSERT_EQ(layer->forward(testing::ToTensor(in, 3), out, PlainOption()), 0);
    const Dense got = Unpacked(out);
    // Recomputes the top left value of outputs 3 to 5. Output o reads the weights from (o * 4 + q)
    // * 9 on, so output 3 starts at element 108, the beginning of the second group's slice. The
    // data are whole numbers, so the double sum must match exactly.
    for (int o = 3; o < 6; o++) {
      double sum = bias[o];
      for (int q = 0; q < 4; q++)
        for (int k = 0; k < 9; k++)
          sum += in.at(4 + q, 0, k / 3, k % 3) *
                 weights[(static_cast<size_t>(o) * 4 + q) * 9 + k];
      EXPECT_EQ(got.at(o, 0, 0, 0), sum) << "output " << o;
      // Outputs 0 to 2 belong to group 0, whose inputs are all zero, so anything but the plain
      // bias means that one group read the inputs of the other.
      EXPECT_EQ(got.at(o - 3, 0, 0, 0), bias[o - 3]);
    }
  }
  for (bool with_bias : {false, true}) {
    SCOPED_TRACE(with_bias ? "int8 with bias" : "int8");
    Case q = c;
    q.bias = with_bias;
    LayerPtr layer(create_layer_by_index(kDepthWise));
    ASSERT_EQ(LoadParam(layer.get(), q, 101), 0);
    std::vector<Tensor> model = {testing::ToTensor(weights)};
    // Tensors are taken in order, so a model without a bias has to leave it out altogether; an
    // extra entry would be read as the weight scales.
    if (with_bias)
      model.push_back(testing::ToTensor(bias));
    model.push_back(testing::ToTensor({0.5f, 0.25f}));  // weight scales
    model.push_back(testing::ToTensor({3.f}));          // input scale
    model.push_back(testing::ToTensor({7.f}));          // output scale
    ModelBinFromTensorArray mb(model.data(), model.size());
    ASSERT_EQ(layer->load_model(mb), 0);
    Option opt = PlainOption();
    opt.use_int8_inference = true;
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    ASSERT_EQ(Arm(layer)->group_convolutions.size(), 2u);
    for (int g = 0; g < 2; g++) {
      auto* inner =
          dynamic_cast<Convolution*>(Arm(layer)->group_convolutions[g]);
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->int8_scale_term, 101);
      // The group's single weight scale is repeated for each of its 3 outputs: 0.5 in the first
      // inner layer and 0.25 in the second. Different values reveal swapped or shared scales.
      EXPECT_EQ(testing::Scalars(inner->weight_data_int8_scales),
                std::vector<float>(3, g == 0 ? 0.5f : 0.25f));
      EXPECT_EQ(testing::Scalars(inner->bottom_blob_int8_scales)[0], 3.f);
      EXPECT_EQ(testing::Scalars(inner->top_blob_int8_scales)[0], 7.f);
      EXPECT_EQ(inner->bias_data.empty(), !with_bias);
    }
  }
}

// The pipeline is made once: a second create_pipeline changes nothing, and
// a layer deleted without destroy_pipeline frees its inner layers (the
// sanitizer builds check the latter).
TEST(ConvolutionDepthWiseArmTest, PipelineIsMadeOnce) {
  // The grouped form covers the inner layers and the other one the packed weights; both have ReLU,
  // so the activation layer must survive the second call too.
  for (bool grouped : {false, true}) {
    const Case c = grouped
                       ? Case{8, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 5, 5}
                       : Case{8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 5, 5};
    const Data d = MakeData(c, 40);
    int ret = 0;
    auto* raw = new ConvolutionDepthWiseArm;
    LayerPtr holder = Load(raw, c, d.weights, d.bias, &ret);
    ASSERT_EQ(ret, 0);
    const Option opt = ArmOption(true);
    ASSERT_EQ(holder->create_pipeline(opt), 0);
    // Addresses are recorded and not contents: a second call that released everything and built it
    // again with equal values would still fail the comparison below.
    const void* packed = raw->weight_data_packed.data;
    const std::vector<Layer*> inner = raw->group_convolutions;
    const Layer* activation = raw->activation_layer;
    ASSERT_NE(activation, nullptr);
    EXPECT_EQ(holder->create_pipeline(opt), 0);
    EXPECT_EQ(raw->weight_data_packed.data, packed);
    EXPECT_EQ(raw->group_convolutions, inner);
    EXPECT_EQ(raw->activation_layer, activation);
    Tensor out;
    EXPECT_EQ(holder->forward(ArmInput(d.in, opt), out, opt), 0);
    EXPECT_TRUE(testing::SameBits(Portable(c, d), Unpacked(out)));
    // release() takes the layer out of its holder, so this plain delete runs just the destructor,
    // with no call to destroy_pipeline before it.
    delete holder.release();
  }
}

TEST(ConvolutionDepthWiseArmTest, DestroyPipelineClearsInnerLayers) {
  // Activation 0 creates no activation layer and clip creates one, so destroy_pipeline is checked
  // both with and without something to delete there.
  for (int activation : {0, 3}) {
    const Case c{8, 8, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, true, activation, 5, 5};
    const Data d = MakeData(c, 41);
    int ret = 0;
    LayerPtr layer =
        Load(create_layer_by_index(kDepthWise), c, d.weights, d.bias, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(layer->create_pipeline(PlainOption()), 0);
    EXPECT_EQ(Arm(layer)->activation_layer != nullptr, activation != 0);
    EXPECT_EQ(layer->destroy_pipeline(PlainOption()), 0);
    EXPECT_EQ(Arm(layer)->activation_layer, nullptr);
    EXPECT_TRUE(Arm(layer)->group_convolutions.empty());
  }
}

// Inputs the prepared weights cannot serve: -1 and one error line, the
// output not written.
TEST(ConvolutionDepthWiseArmTest, RefusesInputThePipelineDidNotPrepare) {
  const Case depthwise{8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 0, 6, 6};
  const Case grouped{8, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 0, 6, 6};
  // One mismatch between pipeline and input. The pipeline's packing and the input's are separate
  // fields, so that each can be wrong on its own, and prepare is false for a forward that comes
  // before create_pipeline.
  struct Refusal {
    const char* name;
    Case c;
    bool packed_pipeline;
    int input_pack;
    int input_channels;
    bool bf16_input;
    bool prepare;
  };
  const Refusal cases[] = {
      {"unpacked input to packed weights", depthwise, true, 1, 8, false, true},
      {"packed input to unpacked weights", depthwise, false, 4, 8, false, true},
      {"another channel count", depthwise, true, 4, 12, false, true},
      {"bfloat16 input to fp32 weights", depthwise, true, 4, 8, true, true},
      {"no pipeline", depthwise, true, 4, 8, false, false},
      {"groups given another channel count", grouped, true, 4, 4, false, true},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.name);
    const Data d = MakeData(r.c, 50);
    int ret = 0;
    LayerPtr layer = Load(create_layer_by_index(kDepthWise), r.c, d.weights,
                          d.bias, &ret);
    ASSERT_EQ(ret, 0);
    if (r.prepare) {
      ASSERT_EQ(layer->create_pipeline(ArmOption(r.packed_pipeline)), 0);
    }
    Dense in;
    in.w = in.h = 6;
    in.c = r.input_channels;
    in.v = Ints(36 * static_cast<size_t>(in.c), 51, -2, 2);
    // The forward option is built from the input's packing and not the pipeline's, as the mismatch
    // under test requires. 8, 12 and 4 channels all divide by 4, so ArmInput really packs whenever
    // 4 is asked for.
    Option opt = ArmOption(r.input_pack == 4);
    Tensor input = ArmInput(in, opt);
    if (r.bf16_input) {
      Tensor cast;
      // The cast keeps the packing by 4, so only the storage differs from what the weights were
      // prepared for, and this case does not fail for its layout instead.
      cast_float32_to_bfloat16(input, cast, opt);
      input = cast;
      opt.use_bf16_storage = true;
    }
    // Capturing starts after the pipeline was created, so the single line counted below comes from
    // forward.
    LogCapture log;
    Tensor out;
    EXPECT_EQ(layer->forward(input, out, opt), -1);
    // The refusal has to come before the output is allocated: a caller must not find a tensor of
    // plausible shape with unset contents after a -1.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Levels(), std::vector<int>({2}));
  }
}

// Stand-ins for inner layers: one that fails with |status|, one that makes
// an output of its own instead of writing the view it was given.
class FailingLayer : public Layer {
 public:
  explicit FailingLayer(int status) : status_(status) { one_blob_only = true; }
  int forward(const Tensor&, Tensor&, const Option&) const override {
    return status_;
  }
  int forward_inplace(Tensor&, const Option&) const override {
    return status_;
  }

 private:
  const int status_;
};

class OwnOutputLayer : public Layer {
 public:
  OwnOutputLayer() { one_blob_only = true; }
  int forward(const Tensor& in, Tensor& out, const Option&) const override {
    // The tensor passed in is a view of one group's part of the output. Assigning an empty tensor
    // drops that view, and the following create allocates separate memory, so the call reports
    // success although the real output was not written.
    out = Tensor();
    out.create_3d(in.w, in.h, 1, 4u, nullptr);
    return out.empty() ? -100 : 0;
  }
};

// The group route and the activation pass return the first non-zero status
// of their inner layers; a group output an inner layer did not write is
// -100, not a success over whatever the output held.
TEST(ConvolutionDepthWiseArmTest, InnerLayerStatusesComeBack) {
  const Case grouped{8, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 0, 6, 6};
  const Case depthwise{8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 6, 6};
  struct Swap {
    const char* name;
    Case c;
    int group;  // inner layer replaced; -1 the activation layer
    // A factory and not a ready layer: the replacement is made only when its case runs, and the
    // convolution then owns it.
    Layer* (*make)();
    int expected;
  };
  // Each status is distinct from 0 and from -100 except where -100 is what the layer itself must
  // report, so a status replaced by a general failure code is noticed. The second group's case
  // shows that success of the first group does not hide a later failure.
  const Swap swaps[] = {
      {"first group fails", grouped, 0, [] { return static_cast<Layer*>(new FailingLayer(-7)); }, -7},
      {"second group fails", grouped, 1, [] { return static_cast<Layer*>(new FailingLayer(-1)); }, -1},
      {"group writes its own output", grouped, 1, [] { return static_cast<Layer*>(new OwnOutputLayer); }, -100},
      {"activation pass fails", depthwise, -1, [] { return static_cast<Layer*>(new FailingLayer(-5)); }, -5},
  };
  for (const Swap& sw : swaps) {
    SCOPED_TRACE(sw.name);
    const Data d = MakeData(sw.c, 95);
    int ret = 0;
    LayerPtr layer =
        Load(create_layer_by_index(kDepthWise), sw.c, d.weights, d.bias, &ret);
    ASSERT_EQ(ret, 0);
    const Option opt = ArmOption(false);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    // A reference to the pointer inside the layer, so the assignment below really swaps the inner
    // layer. The old one is destroyed and deleted first, in that order, and the new one is later
    // deleted along with the convolution.
    Layer*& slot = sw.group < 0 ? Arm(layer)->activation_layer
                                : Arm(layer)->group_convolutions[sw.group];
    ASSERT_NE(slot, nullptr);
    slot->destroy_pipeline(opt);
    delete slot;
    slot = sw.make();
    Tensor out;
    EXPECT_EQ(layer->forward(ArmInput(d.in, opt), out, opt), sw.expected);
  }
}

// Dynamic weights: the weights and bias arrive as inputs; the result is the
// portable layer's, and an int8 layer is refused.
TEST(ConvolutionDepthWiseArmTest, DynamicWeights) {
  const Case c{16, 16, 16, 3, 3, 1, 1, 2, 2, 1, 1, 1, 1, true, 2, 9, 8};
  const Data d = MakeData(c, 60);
  Dense w;
  w.w = 3;
  w.h = 3;
  w.c = 16;
  w.v = d.weights;
  // Order of the inputs: data, weights with one 3x3 window per channel, then bias.
  const std::vector<Tensor> inputs = {testing::ToTensor(d.in, 3),
                                      testing::ToTensor(w, 3),
                                      testing::ToTensor(d.bias)};
  // Loads the parameters with the dynamic flag, creates the pipeline and runs the form that takes
  // a vector of tensors. There is no load_model, since the weights come in through inputs. The
  // layer is freed on return, but the output tensor copied to out keeps its own reference.
  auto run = [&](Layer* raw, const Option& opt, Tensor& out) {
    LayerPtr layer(raw);
    EXPECT_EQ(LoadParam(layer.get(), c, 0, true), 0);
    EXPECT_EQ(layer->create_pipeline(opt), 0);
    std::vector<Tensor> tops(1);
    const int status = layer->forward(inputs, tops, opt);
    out = tops[0];
    return status;
  };
  Tensor want, got;
  ASSERT_EQ(run(new ConvolutionDepthWise, PlainOption(), want), 0);
  ASSERT_EQ(run(create_layer_by_index(kDepthWise), PlainOption(), got), 0);
  EXPECT_TRUE(testing::SameBits(testing::FromTensor(want), Unpacked(got)));

  // The inner layer's status comes back: 16 outputs in 3 groups do not
  // load.
  {
    // 15 channels in 3 groups are consistent, so the outer load_param succeeds. The weights passed
    // in still have 16 channels, and that mismatch appears only when forward sets up the inner
    // layer, whose failure must come back unchanged.
    Case bad = c;
    bad.group = 3;
    bad.outputs = 15;
    bad.channels = 15;
    LayerPtr layer(create_layer_by_index(kDepthWise));
    ASSERT_EQ(LoadParam(layer.get(), bad, 0, true), 0);
    std::vector<Tensor> tops(1);
    EXPECT_EQ(layer->forward(inputs, tops, PlainOption()), -100);
  }
  LayerPtr int8(create_layer_by_index(kDepthWise));
  ASSERT_EQ(LoadParam(int8.get(), c, 1, true), 0);
  // With dynamic weights an int8 layer must be refused both here and in the vector forward below,
  // because a caller may reach forward without looking at the first status.
  EXPECT_EQ(int8->create_pipeline(PlainOption()), -100);
  std::vector<Tensor> tops(1);
  EXPECT_EQ(int8->forward(inputs, tops, PlainOption()), -100);
}

// Every allocation of a forward refused in turn: -100 (or the inner layer's
// status) until enough are served, then the portable result.
TEST(ConvolutionDepthWiseArmTest, AllocationFailuresInForward) {
  // The cases take different allocation paths: a fixed 3x3 kernel, a 7x7 window that goes to the
  // general one, groups of 2 outputs that have to be collected into a channel packed by 4, and
  // groups of exactly 4 inputs and 4 outputs that fit the packing directly.
  const Case cases[] = {
      {16, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 9, 7},
      {16, 16, 16, 7, 7, 1, 1, 1, 1, 3, 3, 3, 3, true, 2, 9, 7},
      {16, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 3, 9, 7},
      {12, 12, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 9, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c));
    const Data d = MakeData(c, 70);
    const Dense want = Portable(c, d);
    const Option base = ArmOption(true);
    int ret = 0;
    LayerPtr layer =
        Load(create_layer_by_index(kDepthWise), c, d.weights, d.bias, &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(layer->create_pipeline(base), 0);
    // The input is built with the base option before the loop, so its memory does not use up the
    // allocations granted to forward.
    const Tensor input = ArmInput(d.in, base);
    bool done = false;
    for (int n = 0; n < 40 && !done; n++) {
      // Grants n allocations and refuses those after them. It is declared before out, so the
      // output is destroyed first and gives its memory back to an allocator that still exists.
      testing::FailingAllocator allocator(n);
      Option opt = base;
      // One allocator serves both outputs and scratch, so its count runs through the whole forward
      // in order and each of its allocations becomes the first one refused for some n.
      opt.blob_allocator = &allocator;
      opt.workspace_allocator = &allocator;
      Tensor out;
      const int status = layer->forward(input, out, opt);
      if (status == 0) {
        done = true;
        EXPECT_TRUE(testing::SameBits(want, Unpacked(out)));
      } else {
        EXPECT_EQ(status, -100) << n << " allocations served";
      }
    }
    // Without this check a layer that kept failing would pass, since each -100 is accepted above.
    // 40 steps must be enough to reach a success.
    EXPECT_TRUE(done);
  }
}

// Allocations still to be granted: -1 means no limit, 0 refuses, and a positive count drops by one
// per call. It stays at 0 once there, so everything after the first refusal is refused too.
int g_malloc_budget = -1;
void* BudgetMalloc(size_t size) {
  if (g_malloc_budget == 0)
    return nullptr;
  if (g_malloc_budget > 0)
    g_malloc_budget--;
  // Granted memory comes from plain malloc, so it may be freed either by PlainFree or by free
  // after the hooks have been set back.
  return malloc(size);
}
void PlainFree(void* p) { free(p); }

// Pipeline allocations refused through the library's memory hooks, one
// more served each time: a failure keeps the weights and leaves nothing
// prepared; the first success gives the portable result.
TEST(ConvolutionDepthWiseArmTest, AllocationFailuresInPipeline) {
  const Case cases[] = {
      {16, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 7, 6},
      {8, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 0, 7, 6},
  };
  for (const Case& c : cases) {
    for (bool bf16 : {false, true}) {
      // Inner layers are covered by the single-precision pass, so bfloat16 runs for the depthwise
      // case only.
      if (bf16 && c.group != c.channels)
        continue;
      SCOPED_TRACE(Describe(c) + (bf16 ? " bf16" : ""));
      const Data d = MakeData(c, 80);
      const Option opt = ArmOption(true, bf16);
      bool done = false;
      for (int n = 0; n < 200 && !done; n++) {
        int ret = 0;
        // Every budget starts from a newly loaded layer, so each outcome depends on n alone and
        // not on what an earlier failed attempt left behind.
        LayerPtr layer =
            Load(create_layer_by_index(kDepthWise), c, d.weights, d.bias, &ret);
        ASSERT_EQ(ret, 0);
        // The hooks surround create_pipeline alone: loading is not limited, and both budget and
        // hooks are set back before the first check, because a failing ASSERT would return and
        // leave the limit on for later tests.
        set_memory_hooks(BudgetMalloc, PlainFree);
        g_malloc_budget = n;
        const int status = layer->create_pipeline(opt);
        g_malloc_budget = -1;
        set_memory_hooks(malloc, free);
        if (status != 0) {
          EXPECT_EQ(status, -100) << n;
          // After a failure the layer must look as if nothing had been tried: weights present, no
          // packed tensor, no inner layers, no activation layer. That lets a caller try
          // create_pipeline again.
          EXPECT_FALSE(Arm(layer)->weight_data.empty());
          EXPECT_TRUE(Arm(layer)->weight_data_packed.empty());
          EXPECT_TRUE(Arm(layer)->group_convolutions.empty());
          EXPECT_EQ(Arm(layer)->activation_layer, nullptr);
          continue;
        }
        done = true;
        // Stops once the bfloat16 pipeline has been made. The forward check below passes
        // single-precision input, which weights prepared for bfloat16 refuse.
        if (bf16)
          break;
        Tensor out;
        ASSERT_EQ(layer->forward(ArmInput(d.in, opt), out, opt), 0);
        EXPECT_TRUE(testing::SameBits(Portable(c, d), Unpacked(out)));
      }
      EXPECT_TRUE(done);
    }
  }
}

// ---- bfloat16 and half-precision storage.

enum class Storage { kBf16, kFp16 };

// Converts to the storage format with the runtime's own casts and leaves the packing as it is. The
// test inputs are small whole numbers, which both formats hold exactly, so the two casts'
// different rounding plays no part on this side.
Tensor Narrow(const Tensor& t, Storage s) {
  Tensor out;
  if (s == Storage::kBf16)
    cast_float32_to_bfloat16(t, out, PlainOption());
  else
    cast_float32_to_float16(t, out, PlainOption());
  return out;
}

Dense Widened(const Tensor& t, Storage s) {
  Tensor wide;
  if (s == Storage::kBf16)
    cast_bfloat16_to_float32(t, wide, PlainOption());
  else
    cast_float16_to_float32(t, wide, PlainOption());
  return Unpacked(wide);
}

// The storage's rounding of an exact single-precision result, written
// apart from the runtime's casts.
float Stored(float v, Storage s) {
  // Truncates for bfloat16 and rounds to nearest even for half, then widens again. Going through
  // the testing helpers keeps the expected value independent of the casts being exercised.
  return s == Storage::kBf16 ? testing::Bf16ToFloat(testing::Bf16Truncated(v))
                             : testing::HalfToFloat(testing::HalfNearest(v));
}

// Exactly one of the two storage flags is on, so the layer has no choice between formats.
Option StorageOption(Storage s, bool packing) {
  Option opt = ArmOption(packing, s == Storage::kBf16);
  opt.use_fp16_storage = s == Storage::kFp16;
  return opt;
}

// The layer in |s| against the portable result rounded by the storage:
// the sums are exact integers, and ReLU, leaky ReLU by 1/4 and clip to
// integers commute with the rounding, so every bit must agree.
void CheckStorage(const Case& c, Storage s, bool packing, unsigned seed) {
  SCOPED_TRACE(Describe(c) + (s == Storage::kBf16 ? " bf16" : " fp16") +
               (packing ? " packed" : ""));
  const Data d = MakeData(c, seed);
  Dense want = Portable(c, d);
  // Rounding after the activation is valid here because the two can be swapped. In bfloat16, with
  // 8 significant bits, 259 is stored as 258; a leaky -259 gives -64.75, stored as -64.5, which is
  // also -258 / 4. Clip at 6 gives 6 for both 259 and 258.
  for (float& v : want.v)
    v = Stored(v, s);
  const Option opt = StorageOption(s, packing);
  int ret = 0;
  LayerPtr layer =
      Load(create_layer_by_index(kDepthWise), c, d.weights, d.bias, &ret);
  ASSERT_EQ(ret, 0);
  if (s == Storage::kFp16) {
    ASSERT_TRUE(layer->support_fp16_storage);
  }
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  Tensor out;
  ASSERT_EQ(layer->forward(Narrow(ArmInput(d.in, opt), s), out, opt), 0);
  // The element size covers all lanes, so 2 bytes each give 8 for an output packed by 4. It
  // confirms that the result was stored narrow and not left in single precision.
  EXPECT_EQ(out.elemsize, 2u * out.elempack);
  EXPECT_EQ(out.elempack, packing && c.outputs % 4 == 0 ? 4 : 1);
  EXPECT_TRUE(testing::SameBits(want, Widened(out, s)));
}

// Keeps activations 0 to 3. The vector forms of 4, 5 and 6 approximate the scalar ones, and a
// small difference before rounding could change the stored bits.
std::vector<Case> StorageTable() {
  std::vector<Case> table;
  for (const Case& c : Table())
    if (c.activation <= 3)
      table.push_back(c);
  return table;
}

TEST(ConvolutionDepthWiseArmTest, Bf16MatchesPortableTruncated) {
  unsigned seed = 2000;
  for (const Case& c : StorageTable())
    for (bool packing : {false, true})
      CheckStorage(c, Storage::kBf16, packing, seed++);
}

using ConvolutionDepthWiseArmHalfTest = ForcedFp16Test;

TEST_F(ConvolutionDepthWiseArmHalfTest, HalfStorageMatchesPortableRounded) {
  unsigned seed = 3000;
  for (const Case& c : StorageTable())
    for (bool packing : {false, true})
      CheckStorage(c, Storage::kFp16, packing, seed++);
}

// One output value per layer: the centre tap 1 over an input of ones plus
// a bias of |bias|, through every kernel of the storage.
struct StoreCase {
  const char* name;
  Storage storage;
  int k, stride, dilation;
  bool packing;
  float bias;
  uint16_t expected;  // every output's bits
};

TEST_F(ConvolutionDepthWiseArmHalfTest, StoresTruncateOrRoundToNearestEven) {
  // 1 + 5/1024 truncates to 1.0 in bfloat16 (nearest: 1.0078125); 1 +
  // 3/2048 is halfway between two halves and goes to the even 1 + 2/1024.
  const StoreCase cases[] = {
      {"bf16 3x3 packed", Storage::kBf16, 3, 1, 1, true, 0.0048828125f, 0x3F80},
      {"bf16 5x5 s2 packed", Storage::kBf16, 5, 2, 1, true, 0.0048828125f,
       0x3F80},
      {"bf16 general packed", Storage::kBf16, 3, 1, 2, true, 0.0048828125f,
       0x3F80},
      {"bf16 unpacked", Storage::kBf16, 3, 1, 1, false, 0.0048828125f, 0x3F80},
      {"bf16 negative", Storage::kBf16, 3, 2, 1, true, -2.0048828125f, 0xBF80},
      {"fp16 packed", Storage::kFp16, 3, 1, 1, true, 3.f / 2048, 0x3C02},
      {"fp16 unpacked", Storage::kFp16, 5, 1, 1, false, 3.f / 2048, 0x3C02},
      {"fp16 below halfway", Storage::kFp16, 3, 2, 1, true, 1.f / 4096, 0x3C00},
  };
  for (const StoreCase& t : cases) {
    SCOPED_TRACE(t.name);
    // No pads, so the border value -2 cannot enter a window and every output has the same expected
    // bits.
    const Case c{8, 8, 8, t.k, t.k, t.dilation, t.dilation, t.stride,
                 t.stride, 0, 0, 0, 0, true, 0, 12, 12};
    const int maxk = t.k * t.k;
    std::vector<float> weights(8 * maxk, 0.f);
    // The centre of a window with an odd side is at maxk / 2, position 4 of 9 or 12 of 25. All
    // other taps are zero, so each sum is exactly 1 plus the bias.
    for (int g = 0; g < 8; g++)
      weights[g * maxk + maxk / 2] = 1.f;
    const std::vector<float> bias(8, t.bias);
    int ret = 0;
    LayerPtr layer =
        Load(create_layer_by_index(kDepthWise), c, weights, bias, &ret);
    ASSERT_EQ(ret, 0);
    const Option opt = StorageOption(t.storage, t.packing);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Dense in;
    in.w = in.h = 12;
    in.c = 8;
    in.v.assign(12 * 12 * 8, 1.f);
    Tensor out;
    ASSERT_EQ(layer->forward(Narrow(ArmInput(in, opt), t.storage), out, opt),
              0);
    ASSERT_FALSE(out.empty());
    // Values are checked channel by channel, with packed lanes counted in n, because rows follow
    // each other inside a channel but the next channel may begin after a gap.
    const size_t n = static_cast<size_t>(out.w) * out.h * out.elempack;
    for (int q = 0; q < out.c; q++)
      for (size_t i = 0; i < n; i++)
        ASSERT_EQ(out.channel_ptr<const uint16_t>(q)[i], t.expected)
            << "channel " << q << " value " << i;
  }
}

// The half border holds the pad value truncated to half precision (0.3 ->
// 0x34CC, not the nearest 0x34CD); the sums start from the single-precision
// bias, not from its half copy.
TEST_F(ConvolutionDepthWiseArmHalfTest, HalfBorderTruncatesAndBiasIsSingle) {
  for (bool packing : {false, true}) {
    SCOPED_TRACE(packing ? "packed" : "unpacked");
    LayerPtr layer(create_layer_by_index(kDepthWise));
    ParamDict pd;
    pd.set_int(0, 4);
    pd.set_int(1, 1);
    // Only the left pad is given. The width 4 asserted below, from an input of 2, shows that the
    // right side takes the same value.
    pd.set_int(4, 1);
    pd.set_float(18, 0.3f);
    pd.set_int(5, 1);
    // Four channels with a 1x1 window of weight 1: each output is its input or border value plus
    // the bias, so the border can be read straight from the result.
    pd.set_int(6, 4);
    pd.set_int(7, 4);
    ASSERT_EQ(layer->load_param(pd), 0);
    // Bias 2^-13 + 2^-24 on channel 1: its half copy is 2^-13, which puts
    // the border's sum exactly halfway between 0x34CC and 0x34CD (to the
    // even 0x34CC); from the single-precision bias the sum is above halfway.
    const float bias = ldexpf(1.f, -13) + ldexpf(1.f, -24);
    const Tensor model[2] = {testing::ToTensor({1.f, 1.f, 1.f, 1.f}),
                             testing::ToTensor({0.f, bias, 0.f, 0.f})};
    ModelBinFromTensorArray mb(model, 2);
    ASSERT_EQ(layer->load_model(mb), 0);
    const Option opt = StorageOption(Storage::kFp16, packing);
    ASSERT_EQ(layer->create_pipeline(opt), 0);
    Dense in;
    in.w = in.h = 2;
    in.c = 4;
    in.v.assign(16, 0.5f);
    Tensor out;
    ASSERT_EQ(layer->forward(Narrow(ArmInput(in, opt), Storage::kFp16), out,
                             opt),
              0);
    const Dense got = Widened(out, Storage::kFp16);
    ASSERT_EQ(got.w, 4);
    // Channel 0 has no bias and shows the border itself: 0x34CC is 0.2998046875, the half just
    // below 0.3, with the next one 2^-12 higher. Channel 1 adds slightly more than half that step
    // and so has to round up to 0x34CD.
    EXPECT_EQ(testing::HalfNearest(got.at(0, 0, 0, 0)), 0x34CC);
    EXPECT_EQ(got.at(0, 0, 1, 1), 0.5f);
    EXPECT_EQ(testing::HalfNearest(got.at(1, 0, 0, 0)), 0x34CD);
  }
}

// ---- Half-precision arithmetic (arm64 with the extension; skipped
// elsewhere).

const DepthwiseHalfKernels* HalfKernels() {
  // Null on a processor without half arithmetic. The callers then skip before running any
  // instruction the processor lacks.
  return cpu_support_arm_fp16() ? depthwise_half_kernels() : nullptr;
}

Option HalfArithmeticOption(bool packing) {
  Option opt = StorageOption(Storage::kFp16, packing);
  opt.use_fp16_arithmetic = true;
  return opt;
}

Tensor HalfArithmeticInput(const Dense& in, const Option& opt) {
  Tensor t = testing::ToTensor(in, 3);
  if (opt.use_packing_layout && in.c % 4 == 0) {
    Tensor packed;
    // Packs as half arithmetic expects: 24 channels by 8, 20 channels by 4, and 6 channels not at
    // all. Packing happens in single precision before the cast, since Narrow keeps the layout.
    convert_packing(t, packed, in.c % 8 == 0 ? 8 : 4, opt);
    t = packed;
  }
  return Narrow(t, Storage::kFp16);
}

// Integer data keep every half sum exact: the layer's result is the
// portable one rounded to half, bit for bit (activations 0-3).
TEST(ConvolutionDepthWiseArmTest, HalfArithmeticMatchesPortable) {
  if (!HalfKernels())
    GTEST_SKIP() << "no half-precision arithmetic";
  std::vector<Case> table = StorageTable();
  // 24 channels packed by 8: padded 10x9 gives 8x7 at stride 1, 13x9 gives
  // 6x4 at stride 2; 13 unpacked columns take the 8-, 4- and 1-column steps.
  table.push_back({24, 24, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 8, 7});
  table.push_back({24, 24, 24, 3, 3, 1, 1, 2, 2, 1, 0, 1, 0, true, 0, 12, 8});
  table.push_back({24, 24, 24, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, true, 3, 9, 6});
  table.push_back({24, 24, 24, 5, 5, 1, 1, 2, 2, 2, 2, 2, 2, true, 2, 11, 9});
  // Strides 2 and 1 match none of the fixed geometries, so this 5x5 layer packed by 8 goes to the
  // general kernel.
  table.push_back({24, 24, 24, 5, 5, 1, 1, 2, 1, 2, 2, 2, 2, true, 2, 11, 9});
  table.push_back({20, 20, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 7, 5});
  table.push_back({6, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 0, 13, 5});
  // 27 columns plus the pads are 29, and stride 2 gives (29 - 3) / 2 + 1 = 14 output columns.
  table.push_back({6, 6, 6, 3, 3, 1, 1, 2, 2, 1, 1, 1, 1, true, 0, 27, 5});
  table.push_back({6, 6, 6, 3, 3, 2, 2, 1, 1, 2, 2, 2, 2, false, 2, 9, 7});
  // Two groups of 8 inputs and 4 outputs each: with packing on, the output is packed by 8, so two
  // groups' results share a single packed channel and have to be repacked.
  table.push_back({16, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 7, 6});
  unsigned seed = 4000;
  for (const Case& c : table) {
    for (bool packing : {false, true}) {
      SCOPED_TRACE(Describe(c) + (packing ? " packed" : ""));
      const Data d = MakeData(c, seed++);
      Dense want = Portable(c, d);
      for (float& v : want.v)
        v = Stored(v, Storage::kFp16);
      const Option opt = HalfArithmeticOption(packing);
      int ret = 0;
      LayerPtr layer =
          Load(create_layer_by_index(kDepthWise), c, d.weights, d.bias, &ret);
      ASSERT_EQ(ret, 0);
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      Tensor out;
      ASSERT_EQ(layer->forward(HalfArithmeticInput(d.in, opt), out, opt), 0);
      // The expected packing is the widest of 8, 4 and 1 that divides the output count. It applies
      // to both routes, because the output count decides and not the group size.
      const int pack = !packing              ? 1
                       : c.outputs % 8 == 0 ? 8
                       : c.outputs % 4 == 0 ? 4
                                            : 1;
      EXPECT_EQ(out.elempack, pack);
      EXPECT_TRUE(testing::SameBits(want, Widened(out, Storage::kFp16)));
    }
  }
}

// What the half kernels compute, written apart from them: a half product
// or fused multiply-add is the exact value (a double holds it) rounded to
// half once.
float HalfFma(float s, float a, float b) {
  // Rounding once at the end is what makes this a fused operation; rounding the product first
  // would model two instructions and could differ in the last bit.
  return testing::HalfToFloat(
      testing::HalfNearest(static_cast<double>(s) + static_cast<double>(a) * b));
}
float HalfOf(float v) { return testing::HalfToFloat(testing::HalfNearest(v)); }

// What one half kernel was given and what it produced. Inputs and weights are kept unpacked, so
// that the twins index plain channels, rows and columns whatever the packing was.
struct HalfRun {
  std::vector<float> in, weights;  // half values, unpacked
  std::vector<float> bias;         // half values
  std::vector<float> bias32;       // single precision, for the pack-1 general
  int W, H, channels;
  // Ends with the last output value: a write past it faults.
  Tensor out;
  // Owns the memory that out points into; it must live as long as out is read.
  std::unique_ptr<testing::GuardedBytes> out_memory;
};

// Random half data through one half kernel: |pack| lanes, two packed
// channels, an output of outw x outh.
HalfRun RunHalf(int pack, int k, int stride, int outw, int outh,
                unsigned seed, const std::function<void(const Tensor&, Tensor&,
                                                        const Tensor&,
                                                        const Tensor&)>& run) {
  HalfRun r;
  // The input is exactly as large as the output needs: 8 columns of a 3-wide window at stride 1
  // take 10. Nothing is left over on the right or below, so reading too far leaves the buffer.
  r.W = (outw - 1) * stride + k;
  r.H = (outh - 1) * stride + k;
  r.channels = 2 * pack;
  auto halves = [](size_t n, float lo, float hi, unsigned s) {
    std::vector<float> v = testing::Uniform(n, lo, hi, s);
    for (float& x : v)
      x = HalfOf(x);
    return v;
  };
  r.in = halves(static_cast<size_t>(r.W) * r.H * r.channels, -2.f, 2.f, seed);
  r.weights = halves(static_cast<size_t>(r.channels) * k * k, -1.f, 1.f, seed + 1);
  r.bias32 = testing::Uniform(r.channels, -1.f, 1.f, seed + 2);
  r.bias.resize(r.channels);
  // The half bias is rounded from bias32, so both describe the same numbers. Packed and
  // fixed-geometry kernels start from the rounded one, the unpacked general kernel from the other.
  for (int i = 0; i < r.channels; i++)
    r.bias[i] = HalfOf(r.bias32[i]);
  // Two packed channels, so that the step from one channel to the next in input, weights and bias
  // is exercised too. Channel q goes to packed channel q / pack, lane q % pack.
  testing::ExactTensor in(3, r.W, r.H, 2, 2u * pack, pack);
  for (int q = 0; q < r.channels; q++)
    for (int i = 0; i < r.W * r.H; i++)
      in.t.channel_ptr<uint16_t>(q / pack)[i * pack + q % pack] =
          testing::HalfNearest(r.in[static_cast<size_t>(q) * r.W * r.H + i]);
  std::vector<uint16_t> w(r.weights.size()), b(r.channels);
  const int maxk = k * k;
  for (int q = 0; q < r.channels; q++) {
    for (int t = 0; t < maxk; t++)
      w[(static_cast<size_t>(q / pack) * maxk + t) * pack + q % pack] =
          testing::HalfNearest(r.weights[static_cast<size_t>(q) * maxk + t]);
    b[q] = testing::HalfNearest(r.bias[q]);
  }
  Tensor wt, bt;
  wt.create_1d(static_cast<int>(w.size()), 2u, nullptr);
  memcpy(wt.data, w.data(), w.size() * 2);
  bt.create_1d(r.channels, 2u, nullptr);
  memcpy(bt.data, b.data(), b.size() * 2);
  testing::ExactTensor out(3, outw, outh, 2, 2u * pack, pack);
  r.out = out.t;
  // The buffer moves into the result because the local tensor ends with this function, and r.out
  // would otherwise refer to freed memory.
  r.out_memory = std::move(out.buffer);
  run(in.t, r.out, wt, bt);
  return r;
}

float HalfOut(const HalfRun& r, int pack, int ch, int y, int x) {
  return testing::HalfToFloat(r.out.channel_ptr<const uint16_t>(
      ch / pack)[(static_cast<size_t>(y) * r.out.w + x) * pack + ch % pack]);
}

float HalfIn(const HalfRun& r, int ch, int y, int x) {
  return r.in[(static_cast<size_t>(ch) * r.H + y) * r.W + x];
}

// The widest steps of the packed 3x3 stride-1 kernel (rows 1, 2, 0 then
// 0, 1, 2, fused in half) and the one-column steps of the unpacked 3x3
// kernels (half column sums, the bias in lane 3, a single-precision total
// rounded once), against the twin.
TEST(DepthwiseHalfKernelsTest, StepsSumInTheirOrder) {
  const DepthwiseHalfKernels* k = HalfKernels();
  if (!k)
    GTEST_SKIP() << "no half-precision arithmetic";
  {
    // A width of 8 and a height of 4 consist of full eight-column steps and pairs of rows, with no
    // remainder that would use another order of summation.
    const HalfRun r = RunHalf(8, 3, 1, 8, 4, 500,
                              k->depthwise_3x3_stride1_pack8_fp16);
    for (int ch = 0; ch < r.channels; ch++)
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) {
          // A pair of output rows is computed together. Kernel rows 1 and 2 of the first read the
          // same input rows as kernel rows 0 and 1 of the second, so those come first and the row
          // used by one output only comes last. Half rounding depends on the order, so the twin
          // has to follow it exactly.
          static const int kFirst[3] = {1, 2, 0}, kSecond[3] = {0, 1, 2};
          const int* rows = y % 2 == 0 ? kFirst : kSecond;
          float s = r.bias[ch];
          for (int i = 0; i < 3; i++)
            for (int kx = 0, ky = rows[i]; kx < 3; kx++)
              s = HalfFma(s, HalfIn(r, ch, y + ky, x + kx),
                          r.weights[ch * 9 + ky * 3 + kx]);
          ASSERT_EQ(testing::Bits(HalfOut(r, 8, ch, y, x)), testing::Bits(s))
              << "channel " << ch << " row " << y << " column " << x;
        }
  }
  for (int stride : {1, 2}) {
    SCOPED_TRACE(stride);
    const HalfRun r = RunHalf(1, 3, stride, 3, 3, 600 + stride,
                              stride == 1 ? k->depthwise_3x3_stride1_pack1_fp16
                                          : k->depthwise_3x3_stride2_pack1_fp16);
    for (int ch = 0; ch < r.channels; ch++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) {
          // Each window column is summed downwards in its own lane: a rounded product for the top
          // row, then two fused steps. The bias takes the free fourth lane, and the pairwise total
          // is formed in single precision and rounded to half once.
          float lane[4];
          for (int c = 0; c < 3; c++) {
            float s = HalfOf(HalfIn(r, ch, y * stride, x * stride + c) *
                             r.weights[ch * 9 + c]);
            for (int i = 1; i < 3; i++)
              s = HalfFma(s, HalfIn(r, ch, y * stride + i, x * stride + c),
                          r.weights[ch * 9 + 3 * i + c]);
            lane[c] = s;
          }
          lane[3] = r.bias[ch];
          const float want = HalfOf((lane[0] + lane[1]) + (lane[2] + lane[3]));
          ASSERT_EQ(testing::Bits(HalfOut(r, 1, ch, y, x)), testing::Bits(want))
              << "channel " << ch << " row " << y << " column " << x;
        }
  }
  {
    // The unpacked general kernel sums in single precision from the
    // single-precision bias.
    const HalfRun r = RunHalf(1, 3, 1, 4, 3, 700, [&](const Tensor& in,
                                                      Tensor& out,
                                                      const Tensor& w,
                                                      const Tensor&) {
      // The lambda cannot see the run it belongs to, so it draws the bias again. Two channels and
      // seed 702 repeat RunHalf's own call, seed 700 + 2, and therefore equal r.bias32; changing
      // the seed passed above requires changing this one.
      k->depthwise_general_pack1_fp16(
          in, out, w, testing::ToTensor(testing::Uniform(2, -1.f, 1.f, 702)),
          3, 3, 1, 1, 1, 1, 0, Tensor());
    });
    for (int ch = 0; ch < r.channels; ch++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
          float s = r.bias32[ch];
          // The product of two halves has at most 22 significant bits, so single precision holds
          // it exactly. A fused and a separate multiply and add therefore agree, and only the
          // order of the additions matters.
          for (int t = 0; t < 9; t++)
            s = s + HalfIn(r, ch, y + t / 3, x + t % 3) * r.weights[ch * 9 + t];
          ASSERT_EQ(testing::Bits(HalfOut(r, 1, ch, y, x)),
                    testing::Bits(HalfOf(s)));
        }
  }
}

// Half activations against a software-half twin on edge values.
TEST(DepthwiseHalfKernelsTest, ActivationsOnEdgeValues) {
  const DepthwiseHalfKernels* k = HalfKernels();
  if (!k)
    GTEST_SKIP() << "no half-precision arithmetic";
  const uint16_t nan = 0x7E00;
  auto run = [&](bool vec, int type, const float* params,
                 const std::vector<uint16_t>& in) {
    std::vector<uint16_t> out(in.size());
    (vec ? k->activation_fp16_vec : k->activation_fp16)(type, params, in.data(),
                                                        out.data(), in.size());
    return out;
  };
  // Sixteen values, two full vectors of eight halves. The checks below refer to positions: 2 is
  // 1.0, 3 is -1.0 and 14 is the NaN, so a new value belongs at the end.
  const std::vector<uint16_t> values = {
      0x0000, 0x8000, 0x3C00, 0xBC00, 0x7C00, 0xFC00, 0x0001, 0x8001,
      0x4900, 0xC900, 0x3555, 0xB555, 0x4200, 0xC200, nan,    0x3800};
  // Types 0, -1 and 7 return the bits; a NaN stays NaN for 1-6; the
  // vector leaky ReLU returns the NaN lane itself.
  const float params[2] = {0.25f, 6.f};
  for (bool vec : {true, false}) {
    SCOPED_TRACE(vec ? "vector" : "scalar");
    for (int type : {-1, 0, 7})
      EXPECT_EQ(run(vec, type, params, values), values);
    for (int type = 1; type <= 6; type++) {
      // Hard swish needs its own pair, slope 1/6 and offset 1/2. The other types share 0.25 and 6,
      // which act as leaky slope or as clip bounds and are not used by the rest.
      const float p[2] = {type == 6 ? 1.f / 6 : 0.25f, type == 6 ? 0.5f : 6.f};
      const std::vector<uint16_t> out = run(vec, type, p, values);
      EXPECT_TRUE(isnan(testing::HalfToFloat(out[14]))) << type;
    }
    EXPECT_EQ(run(vec, 1, params, values)[3], 0x0000);  // max(-1, 0)
    // Leaky ReLU: x <= 0 times the slope, positive x untouched.
    const std::vector<uint16_t> leaky = run(vec, 2, params, values);
    EXPECT_EQ(leaky[3], testing::HalfNearest(-0.25f));
    EXPECT_EQ(leaky[2], 0x3C00);
  }
  EXPECT_EQ(run(true, 2, params, values)[14], nan);
  // Clip with lo > hi gives hi (scalar form), the lower bound first.
  const float crossed[2] = {5.f, 1.f};
  // With bounds 5 and 1, any input is first raised to at least 5 and then lowered to 1. Applying
  // the upper bound first would give 5.
  for (uint16_t v : run(false, 3, crossed, {0x0000, 0x4900, 0xC900, 0x3C00}))
    EXPECT_EQ(v, 0x3C00);
  // Clip bounds are rounded to half: 6.0001 acts as 6.
  const float bounds[2] = {-0.00001f, 6.0001f};
  // Halves between 4 and 8 are 1/256 apart, so 6.0001 rounds to 6 and the input 10 comes out as
  // exactly 0x4600.
  EXPECT_EQ(run(false, 3, bounds, {0x4900})[0], 0x4600);
  // Scalar hard swish with alpha 1/6, beta 1/2: lower is -3, and x exactly
  // at it multiplies ((-3 * alpha + beta) * -3, rounded); 3 gives 3.
  const float swish[2] = {1.f / 6, 0.5f};
  const float alpha = HalfOf(1.f / 6);
  const std::vector<uint16_t> hs = run(false, 6, swish, {0xC200, 0x4200});
  // In half precision 1/6 is 0.1666259765625, so at x = -3 the factor is 2^-13 instead of zero and
  // the result is -3/8192. A kernel that treated the lower bound itself as cut off would return 0.
  EXPECT_EQ(hs[0], testing::HalfNearest((-3.f * alpha + 0.5f) * -3.f));
  EXPECT_EQ(hs[1], 0x4200);
  // Vector sigmoid: exactly 1 above about 10.05.
  EXPECT_EQ(run(true, 4, nullptr, std::vector<uint16_t>(8, 0x4B00))[0], 0x3C00);
  // Vector mish below about -10.05 is x * 0.
  EXPECT_EQ(run(true, 5, nullptr, std::vector<uint16_t>(8, 0xCB00))[0], 0x8000);
}

// Without half arithmetic the layer claims no half storage: a half-storage
// option prepares and runs single precision.
TEST(ConvolutionDepthWiseArmTest, NoHalfStorageWithoutHalfArithmetic) {
  // Declared before the override, so it is destroyed after it: the simulated setting goes away
  // first, and detection then sees the real processor again. In the other order later tests would
  // keep the simulated result.
  struct Redetect {
    ~Redetect() { redetect_cpu_for_testing(); }
  } redetect;
  ScopedSysctlOverride no_fp16("hw.optional.arm.FEAT_FP16", 0);
  // Detection results are remembered, so the override has no effect until detection runs again.
  // The layer is created afterwards because its flags depend on that result.
  redetect_cpu_for_testing();
  ASSERT_FALSE(cpu_support_arm_fp16());
  const Case c{8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 9, 6};
  const Data d = MakeData(c, 90);
  int ret = 0;
  LayerPtr layer =
      Load(create_layer_by_index(kDepthWise), c, d.weights, d.bias, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_FALSE(layer->support_fp16_storage);
  const Option opt = HalfArithmeticOption(true);
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  EXPECT_TRUE(Arm(layer)->bias_data_fp16.empty());
  // Four floats of 4 bytes: although the option asks for halves, the weights were prepared in
  // single precision, and the input below is passed in single precision to match.
  EXPECT_EQ(Arm(layer)->weight_data_packed.elemsize, 16u);
  Tensor out;
  ASSERT_EQ(layer->forward(ArmInput(d.in, opt), out, opt), 0);
  EXPECT_TRUE(testing::SameBits(Portable(c, d), Unpacked(out)));
}

// activate_vec4 on the lanes where types part ways: every other type
// returns the bits; a NaN stays NaN; clip with min above max gives max;
// mish takes a logarithm below 0.0001 as its own tangent.
TEST(ActivateVec4EdgeTest, SpecialLanes) {
  const float nan = __builtin_nanf("");
  // Eight lanes, loaded as two vectors. They include both zeros, both infinities, a NaN and values
  // too small for a normal float, where passing through any arithmetic could change the bits.
  const float inputs[] = {0.f, -0.f, INFINITY, -INFINITY, nan, 1e-40f,
                          -1e-40f, 2.5f};
  const float params[2] = {0.125f, 6.f};
  for (int type : {-1, 0, 7, 8}) {
    for (size_t i = 0; i < 8; i += 4) {
      float out[4];
      vst1q_f32(out, activate_vec4(type, params, vld1q_f32(inputs + i)));
      for (int l = 0; l < 4; l++)
        EXPECT_EQ(testing::Bits(out[l]), testing::Bits(inputs[i + l]))
            << "type " << type << " lane " << i + l;
    }
  }
  for (int type = 1; type <= 6; type++) {
    const float p[2] = {type == 6 ? 0.2f : 0.125f, type == 6 ? 0.5f : 6.f};
    EXPECT_TRUE(isnan(vgetq_lane_f32(activate_vec4(type, p, vdupq_n_f32(nan)), 0)))
        << type;
  }
  const float crossed[2] = {5.f, 1.f};
  for (float x : {-3.f, 0.f, 3.f, 7.f})
    EXPECT_EQ(vgetq_lane_f32(activate_vec4(3, crossed, vdupq_n_f32(x)), 0), 1.f);
  // x = -10: log(exp(x) + 1) is about 4.5e-5, below 0.0001: the tangent is
  // that logarithm, so the result is x times it.
  const float32x4_t x = vdupq_n_f32(-10.f);
  // Built from the same vector functions as the activation, so their approximation error is
  // identical and the last comparison can ask for equal bits. The two assertions before it make
  // sure that the input really lies on the small-logarithm branch.
  const float32x4_t log1p =
      vec_log(vaddq_f32(vec_exp(x), vdupq_n_f32(1.f)));
  const float l = vgetq_lane_f32(log1p, 0);
  ASSERT_GT(l, 0.f);
  ASSERT_LT(l, 1e-4f);
  EXPECT_EQ(testing::Bits(vgetq_lane_f32(activate_vec4(5, nullptr, x), 0)),
            testing::Bits(-10.f * l));
}

// ---- int8: byte for byte the portable layer's forward_quantized.

struct Int8Case {
  const char* name;
  Case c;
  // The value above 100 chooses int8 output and adds an output scale to the model. 2 and 102 stand
  // next to 1 and 101 to show that only the threshold counts.
  int int8_scale_term;  // 1: float output, 101: int8 output
  bool packing;
  bool int8_input;
  int weight_range;  // weights quantized to about this magnitude
};

// Every scalar of a tensor of 1-byte lanes, unpacked.
std::vector<float> Int8Scalars(const Tensor& t) {
  // Lists channel by channel, with the lanes of a packed channel taken one after the other. This
  // gives a packed and an unpacked output the same order, so they can be compared position by
  // position.
  std::vector<float> out;
  const size_t plane = static_cast<size_t>(t.w) * t.h;
  for (int q = 0; q < t.c; q++)
    for (int l = 0; l < t.elempack; l++)
      for (size_t i = 0; i < plane; i++)
        out.push_back(t.channel_ptr<const int8_t>(q)[i * t.elempack + l]);
  return out;
}

std::vector<float> AnyScalars(const Tensor& t) {
  // Decides by bytes per lane, not per element, so int8 packed by 8 is not mistaken for something
  // wider.
  return t.elemsize / t.elempack == 1 ? Int8Scalars(t) : testing::Scalars(t);
}

void CheckInt8(const Int8Case& k, unsigned seed) {
  const Case& c = k.c;
  SCOPED_TRACE(std::string(k.name) + " " + Describe(c) +
               (k.packing ? " packed" : "") +
               (k.int8_input ? " int8 input" : ""));
  std::vector<float> weights = testing::Uniform(WeightCount(c), -1.f, 1.f, seed);
  std::vector<float> weight_scales(c.group);
  // Scales vary by group as range times 1, 1.125 or 1.25, so a kernel that used one group's scale
  // for another gives other results. Group 1 has scale 0, which puts the zero case through both
  // layers as well.
  for (int g = 0; g < c.group; g++)
    weight_scales[g] = g == 1 ? 0.f : k.weight_range * (1.f + 0.125f * (g % 3));
  const std::vector<float> bias =
      c.bias ? testing::Uniform(c.outputs, -3.f, 3.f, seed + 1)
             : std::vector<float>();
  // Inputs reach 5 in magnitude, which the scale turns into 150, so some values exceed what int8
  // holds and the limiting of inputs is part of the comparison.
  const float input_scale = 30.f, output_scale = 9.5f;
  Dense in;
  in.w = c.w;
  in.h = c.h;
  in.c = c.channels;
  in.v = testing::Uniform(static_cast<size_t>(c.w) * c.h * c.channels, -5.f,
                          5.f, seed + 2);
  auto load = [&](Layer* raw) {
    LayerPtr layer(raw);
    EXPECT_EQ(LoadParam(layer.get(), c, k.int8_scale_term), 0);
    std::vector<Tensor> model = {testing::ToTensor(weights)};
    if (c.bias)
      model.push_back(testing::ToTensor(bias));
    model.push_back(testing::ToTensor(weight_scales));
    model.push_back(testing::ToTensor({input_scale}));
    // The output scale belongs to the model only when int8 output is chosen. Adding it otherwise,
    // or leaving it out here, would not match what load_model reads for that term.
    if (k.int8_scale_term > 100)
      model.push_back(testing::ToTensor({output_scale}));
    ModelBinFromTensorArray mb(model.data(), model.size());
    EXPECT_EQ(layer->load_model(mb), 0);
    return layer;
  };
  Option plain = PlainOption();
  plain.use_int8_inference = true;
  Tensor input = testing::ToTensor(in, 3);
  if (k.int8_input) {
    Tensor scales = testing::ToTensor(std::vector<float>(c.channels, input_scale));
    Tensor q;
    // Prepares an input that is already int8, with the same scale for each channel that the layer
    // itself would apply to a float input. Both layers get these bytes, so quantization inside the
    // layer is left out of such cases.
    quantize_to_int8(input, q, scales, plain);
    input = q;
  }
  LayerPtr ref = load(new ConvolutionDepthWise);
  Tensor want;
  ASSERT_EQ(ref->forward(input, want, plain), 0);

  Option opt = ArmOption(k.packing);
  opt.use_int8_inference = true;
  LayerPtr layer = load(create_layer_by_index(kDepthWise));
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  Tensor arm_input = input;
  if (k.packing && c.channels % 8 == 0) {
    Tensor packed;
    // An int8 input is packed by 8 and a float one by 4, even when the channel count divides by 8:
    // the layer has to quantize 4 packed floats into the 8 packed form its kernels take.
    convert_packing(input, packed, k.int8_input ? 8 : 4, opt);
    arm_input = packed;
  }
  Tensor got;
  ASSERT_EQ(layer->forward(arm_input, got, opt), 0);
  ASSERT_EQ(got.elemsize / got.elempack, want.elemsize);
  // Packed by 8 on the depthwise route; a float output as dequantization
  // packs it.
  // The group route packs an int8 output by 8 and a float one by 4.
  const bool int8_out = k.int8_scale_term > 100;
  // Example: 16 depthwise channels with packing give 8 for int8 output and 4 for float output. The
  // grouped case goes by its 8 outputs and not by its 16 inputs.
  const int pack = !k.packing ? 1
                   : c.group == c.channels
                       ? (c.channels % 8 == 0 ? (int8_out ? 8 : 4) : 1)
                   : int8_out ? (c.outputs % 8 == 0 ? 8 : 1)
                              : (c.outputs % 4 == 0 ? 4 : 1);
  EXPECT_EQ(got.elempack, pack);
  const std::vector<float> a = AnyScalars(want), b = AnyScalars(got);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    ASSERT_EQ(testing::Bits(a[i]), testing::Bits(b[i])) << "value " << i;
    if (k.int8_scale_term > 100) {
      // The quantized range is symmetric, so -128 must not appear even though the type could hold
      // it.
      ASSERT_GE(b[i], -127.f);
    }
  }
}

TEST(ConvolutionDepthWiseArmTest, Int8MatchesPortable) {
  const Case s1{16, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 11, 7};
  const Case s2{16, 16, 16, 3, 3, 1, 1, 2, 2, 1, 1, 1, 1, true, 0, 12, 9};
  const Case leaky{16, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 2, 9, 6};
  const Case wide{16, 16, 16, 5, 5, 2, 1, 1, 2, 2, 2, 3, 3, false, 3, 13, 12};
  // Paired with a weight range of 1000, which drives every weight above about 0.127 in magnitude
  // to 127, apart from the group with scale 0. Two products of 127 * 127 add up to 32258 and still
  // fit in 16 bits, while a third would not, so these cases push the paired sums to their limit.
  const Case unbiased{16, 16, 16, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, false, 1, 19, 6};
  const Case grouped{16, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, 1, 8, 7};
  const Int8Case cases[] = {
      {"3x3 s1 relu", s1, 101, true, false, 100},
      {"3x3 s1 relu", s1, 101, false, false, 100},
      {"3x3 s1 relu", s1, 1, true, false, 100},
      {"3x3 s1 relu", s1, 1, false, true, 100},
      {"3x3 s2", s2, 101, true, true, 100},
      {"3x3 s2", s2, 101, false, false, 100},
      {"3x3 s2", s2, 1, true, false, 100},
      {"3x3 s2", s2, 1, false, false, 100},
      {"general leaky", leaky, 101, true, false, 100},
      {"general leaky", leaky, 1, false, false, 100},
      {"general leaky", leaky, 1, true, true, 100},
      {"general 5x5 clip", wide, 102, true, false, 60},
      {"general 5x5 clip", wide, 2, false, false, 60},
      {"full range, 16-bit pairs", unbiased, 101, true, false, 1000},
      {"full range, 16-bit pairs", unbiased, 1, true, false, 1000},
      {"full range unpacked", unbiased, 1, false, false, 1000},
      {"grouped", grouped, 101, false, false, 100},
      {"grouped", grouped, 1, false, false, 100},
      {"grouped packed", grouped, 1, true, false, 100},
      {"grouped packed", grouped, 101, true, false, 100},
  };
  unsigned seed = 1000;
  // Each case uses its seed and the two after it, so steps of 10 keep the random data of different
  // cases apart.
  for (const Int8Case& k : cases)
    CheckInt8(k, seed += 10);
}

// ---- The kernels against twins that sum in the promised order.

enum class Kernel {
  k3s1p4, k3s2p4, k5s1p4, k5s2p4, k3s1p1, k3s2p1, k5s1p1, k5s2p1, kGeneral
};

struct KernelInfo {
  const char* name;
  Kernel kernel;
  // Zero for the general entry, whose window, dilation and stride are fixed in RunKernel and
  // RunCase instead.
  int k, stride, pack;
  // Output shapes made of widest steps only.
  int widest_w, widest_h;
};

// The general kernel must stay at index 8, where GeneralKernelActivatesEachOutput looks it up.
const KernelInfo kKernels[] = {
    {"3x3 s1 pack4", Kernel::k3s1p4, 3, 1, 4, 8, 4},
    {"3x3 s2 pack4", Kernel::k3s2p4, 3, 2, 4, 8, 3},
    {"5x5 s1 pack4", Kernel::k5s1p4, 5, 1, 4, 8, 4},
    {"5x5 s2 pack4", Kernel::k5s2p4, 5, 2, 4, 8, 3},
    {"3x3 s1 pack1", Kernel::k3s1p1, 3, 1, 1, 16, 4},
    {"3x3 s2 pack1", Kernel::k3s2p1, 3, 2, 1, 8, 3},
    {"5x5 s1 pack1", Kernel::k5s1p1, 5, 1, 1, 16, 4},
    {"5x5 s2 pack1", Kernel::k5s2p1, 5, 2, 1, 16, 3},
    {"general pack4 3x2 d2 s(1,2)", Kernel::kGeneral, 0, 0, 4, 5, 3},
};

void RunKernel(Kernel k, const Tensor& in, Tensor& out, const Tensor& w,
               const Tensor& bias, int activation, const Tensor& params) {
  switch (k) {
    case Kernel::k3s1p4:
      return depthwise_3x3_stride1_pack4(in, out, w, bias);
    case Kernel::k3s2p4:
      return depthwise_3x3_stride2_pack4(in, out, w, bias);
    case Kernel::k5s1p4:
      return depthwise_5x5_stride1_pack4(in, out, w, bias);
    case Kernel::k5s2p4:
      return depthwise_5x5_stride2_pack4(in, out, w, bias);
    case Kernel::k3s1p1:
      return depthwise_3x3_stride1_pack1(in, out, w, bias);
    case Kernel::k3s2p1:
      return depthwise_3x3_stride2_pack1(in, out, w, bias);
    case Kernel::k5s1p1:
      return depthwise_5x5_stride1_pack1(in, out, w, bias);
    case Kernel::k5s2p1:
      return depthwise_5x5_stride2_pack1(in, out, w, bias);
    case Kernel::kGeneral:
      // The arguments mean a window 3 wide and 2 high, dilation 2 both ways, stride 1 across and 2
      // down, and must agree with the sizes in RunCase and the steps in Twin. Only this kernel
      // receives the activation; the fixed ones are called without it.
      return depthwise_general_pack4(in, out, w, bias, 3, 2, 2, 2, 1, 2,
                                     activation, params);
  }
}

// One output of the widest step, scalar, in the promised order.
float Twin(Kernel kernel, const std::function<float(int, int)>& x,
           const std::function<float(int)>& w, float bias, int oy) {
  // Kernels that produce two rows at a time use different orders for the two, so the parity of the
  // output row selects which one applies.
  const bool first = oy % 2 == 0;  // of a pair of rows
  // One running sum that starts from the bias and takes the rows in the given order, and within
  // each row the given columns, with a single rounding per step. The result depends on both lists
  // down to the last bit.
  auto rows_fused = [&](std::initializer_list<int> rows, int K,
                        std::initializer_list<int> positions, int row_offset) {
    float s = bias;
    for (int ky : rows)
      for (int kx : positions)
        s = fmaf(x(ky + row_offset, kx), w(ky * K + kx), s);
    return s;
  };
  switch (kernel) {
    case Kernel::k3s1p4:
      return first ? rows_fused({1, 2, 0}, 3, {0, 1, 2}, 0)
                   : rows_fused({0, 1, 2}, 3, {0, 1, 2}, 0);
    case Kernel::k3s2p4:
      return rows_fused({0, 1, 2}, 3, {0, 1, 2}, 0);
    case Kernel::k5s1p4:
    case Kernel::k5s2p4: {
      // Row by row through the 25 positions from the bias on, the same for both strides and both
      // rows of a pair.
      float s = bias;
      for (int k = 0; k < 25; k++)
        s = s + x(k / 5, k % 5) * w(k);
      return s;
    }
    case Kernel::k3s1p1:
      return first ? rows_fused({0, 1, 2}, 3, {0, 1, 2}, 0)
                   : rows_fused({2, 0, 1}, 3, {0, 1, 2}, 0);
    // Three column sums, each from top to bottom. The bias enters with the first product of column
    // 2, and that column is added last; moving it to another column would round differently.
    case Kernel::k3s2p1: {
      float col[3];
      for (int c = 0; c < 3; c++) {
        float s = c == 2 ? fmaf(x(0, 2), w(2), bias) : x(0, c) * w(c);
        s = fmaf(x(1, c), w(3 + c), s);
        col[c] = fmaf(x(2, c), w(6 + c), s);
      }
      return (col[0] + col[1]) + col[2];
    }
    case Kernel::k5s1p1:
      // Within each row the outer columns 0 and 4 come first and then 1, 2 and 3. The first row of
      // a pair leaves kernel row 0 for last, since the input rows under its rows 1 to 4 are shared
      // with the second.
      return first ? rows_fused({1, 2, 3, 4, 0}, 5, {0, 4, 1, 2, 3}, 0)
                   : rows_fused({0, 1, 2, 3, 4}, 5, {0, 4, 1, 2, 3}, 0);
    // Two independent sums: the 12 odd positions on top of the bias, and the 13 even ones starting
    // from a plain product. They meet in one final addition.
    case Kernel::k5s2p1: {
      float odd = bias;
      for (int k = 1; k < 25; k += 2)
        odd = fmaf(x(k / 5, k % 5), w(k), odd);
      float even = x(0, 0) * w(0);
      for (int k = 2; k < 25; k += 2)
        even = fmaf(x(k / 5, k % 5), w(k), even);
      return odd + even;
    }
    case Kernel::kGeneral: {
      float s = bias;
      // The dilation is applied here: position 4 is row 1, column 1 of the window and reads the
      // input 2 rows down and 2 columns across.
      for (int k = 0; k < 6; k++)
        s = s + x(k / 3 * 2, k % 3 * 2) * w(k);
      return s;
    }
  }
  return 0.f;
}

struct KernelRun {
  // Ends with the last output value: a write past it faults.
  Tensor out;
  std::unique_ptr<testing::GuardedBytes> out_memory;
  // The input buffer as the kernel read it: packed channel q at q * cstep.
  std::vector<float> in, weights, bias;
  int W = 0, channels = 0, maxk = 0;
  size_t cstep = 0;  // floats between packed channels
};

// Random (not integer) data through |info|'s kernel with an output of
// outw x outh and two packed channels; the input exactly sized, so that a
// read past its last row faults.
KernelRun RunCase(const KernelInfo& info, int outw, int outh, unsigned seed,
              bool with_bias, int activation = 0,
              const std::vector<float>& params = {}) {
  KernelRun r;
  const bool general = info.kernel == Kernel::kGeneral;
  const int kw = general ? 3 : info.k, kh = general ? 2 : info.k;
  const int sw = general ? 1 : info.stride, sh = general ? 2 : info.stride;
  const int dil = general ? 2 : 1;
  // The exact extent for the requested output. The general kernel with 5 columns needs (5 - 1) * 1
  // + 2 * 2 + 1 = 9, and with 3 rows (3 - 1) * 2 + 2 * 1 + 1 = 7.
  r.W = (outw - 1) * sw + dil * (kw - 1) + 1;
  const int H = (outh - 1) * sh + dil * (kh - 1) + 1;
  r.channels = 2 * info.pack;
  r.maxk = kw * kh;
  testing::ExactTensor in(3, r.W, H, 2, 4u * info.pack, info.pack);
  r.cstep = in.t.cstep * info.pack;
  // One full channel step plus the values of the second channel, and no more. Any gap between the
  // channels is filled with random numbers too, so a kernel that finds the second channel without
  // the step reads wrong data.
  r.in = testing::Uniform(r.cstep + static_cast<size_t>(r.W) * H * info.pack,
                          -2.f, 2.f, seed);
  memcpy(in.t.data, r.in.data(), r.in.size() * 4);
  r.weights = testing::Uniform(static_cast<size_t>(r.channels) * r.maxk, -1.f,
                               1.f, seed + 1);
  r.bias = with_bias ? testing::Uniform(r.channels, -1.f, 1.f, seed + 2)
                     : std::vector<float>();
  // Weights in the kernel's layout.
  std::vector<float> laid(r.weights.size());
  for (int g = 0; g < r.channels; g++)
    for (int k = 0; k < r.maxk; k++)
      laid[(static_cast<size_t>(g / info.pack) * r.maxk + k) * info.pack +
           g % info.pack] = r.weights[static_cast<size_t>(g) * r.maxk + k];
  testing::ExactTensor out(3, outw, outh, 2, 4u * info.pack, info.pack);
  r.out = out.t;
  r.out_memory = std::move(out.buffer);
  RunKernel(info.kernel, in.t, r.out, testing::ToTensor(laid),
            with_bias ? testing::ToTensor(r.bias) : Tensor(), activation,
            params.empty() ? Tensor() : testing::ToTensor(params));
  return r;
}

float InputAt(const KernelRun& r, const KernelInfo& info, int channel, int y,
              int x) {
  // Uses the step between packed channels instead of width times height, because the copy in r.in
  // contains the gap.
  const int q = channel / info.pack, lane = channel % info.pack;
  return r.in[q * r.cstep + (static_cast<size_t>(y) * r.W + x) * info.pack +
              lane];
}

float OutputAt(const KernelRun& r, const KernelInfo& info, int channel, int y,
               int x) {
  const int q = channel / info.pack, lane = channel % info.pack;
  return r.out.channel_ptr<const float>(q)
      [(static_cast<size_t>(y) * r.out.w + x) * info.pack + lane];
}

TEST(DepthwiseKernelsTest, WidestStepsSumInTheirOrder) {
  unsigned seed = 100;
  for (const KernelInfo& info : kKernels) {
    for (bool with_bias : {true, false}) {
      SCOPED_TRACE(std::string(info.name) + (with_bias ? "" : " no bias"));
      const KernelRun r =
          RunCase(info, info.widest_w, info.widest_h, seed++, with_bias);
      const int sw = info.kernel == Kernel::kGeneral ? 1 : info.stride;
      const int sh = info.kernel == Kernel::kGeneral ? 2 : info.stride;
      for (int ch = 0; ch < r.channels; ch++)
        for (int y = 0; y < info.widest_h; y++)
          for (int x = 0; x < info.widest_w; x++) {
            // Takes offsets relative to the window of the current output, so Twin needs no
            // knowledge of where the window lies or of the stride.
            auto in = [&](int ky, int kx) {
              return InputAt(r, info, ch, y * sh + ky, x * sw + kx);
            };
            auto w = [&](int k) {
              return r.weights[static_cast<size_t>(ch) * r.maxk + k];
            };
            const float want =
                Twin(info.kernel, in, w, with_bias ? r.bias[ch] : 0.f, y);
            ASSERT_EQ(testing::Bits(OutputAt(r, info, ch, y, x)),
                      testing::Bits(want))
                << "channel " << ch << " row " << y << " column " << x;
          }
    }
  }
}

// The bfloat16 kernels' widest steps: the single-precision twin's sum in
// its order (3x3 as in single precision; 5x5 fused, stride 1 with rows
// 1, 2, 3, 4, 0 then 0..4, stride 2 row-major), truncated when stored.
TEST(DepthwiseKernelsTest, Bf16WidestStepsSumInTheirOrder) {
  struct Bf16Kernel {
    const char* name;
    void (*run)(const Tensor&, Tensor&, const Tensor&, const Tensor&);
    int k, stride;
  };
  const Bf16Kernel kernels[] = {
      {"3x3 s1", depthwise_3x3_stride1_pack4_bf16, 3, 1},
      {"3x3 s2", depthwise_3x3_stride2_pack4_bf16, 3, 2},
      {"5x5 s1", depthwise_5x5_stride1_pack4_bf16, 5, 1},
      {"5x5 s2", depthwise_5x5_stride2_pack4_bf16, 5, 2},
  };
  unsigned seed = 800;
  for (const Bf16Kernel& kk : kernels) {
    SCOPED_TRACE(kk.name);
    const int outw = 8, outh = 4, k = kk.k, st = kk.stride;
    const int W = (outw - 1) * st + k, H = (outh - 1) * st + k, maxk = k * k;
    // Truncates the random data before use, so the twin multiplies the very values the kernel
    // reads from its 16-bit tensors. The bias stays in single precision, as these kernels take it.
    auto bf16s = [](size_t n, float lo, float hi, unsigned sd) {
      std::vector<float> v = testing::Uniform(n, lo, hi, sd);
      for (float& x : v)
        x = testing::Bf16ToFloat(testing::Bf16Truncated(x));
      return v;
    };
    const std::vector<float> in = bf16s(static_cast<size_t>(W) * H * 8, -2.f, 2.f, seed++);
    const std::vector<float> w = bf16s(static_cast<size_t>(8) * maxk, -1.f, 1.f, seed++);
    const std::vector<float> bias = testing::Uniform(8, -1.f, 1.f, seed++);
    testing::ExactTensor input(3, W, H, 2, 8u, 4);
    for (int ch = 0; ch < 8; ch++)
      for (int i = 0; i < W * H; i++)
        input.t.channel_ptr<uint16_t>(ch / 4)[i * 4 + ch % 4] =
            testing::Bf16Truncated(in[static_cast<size_t>(ch) * W * H + i]);
    Tensor weights;
    weights.create_1d(8 * maxk, 2u, nullptr);
    for (int ch = 0; ch < 8; ch++)
      for (int t = 0; t < maxk; t++)
        weights.ptr<uint16_t>()[((ch / 4) * maxk + t) * 4 + ch % 4] =
            testing::Bf16Truncated(w[static_cast<size_t>(ch) * maxk + t]);
    Tensor out;
    out.create_3d_packed(outw, outh, 2, 8u, 4, nullptr);
    kk.run(input.t, out, weights, testing::ToTensor(bias));
    for (int ch = 0; ch < 8; ch++)
      for (int y = 0; y < outh; y++)
        for (int x = 0; x < outw; x++) {
          // Rows 1 and up come first for the first row of a stride-1 pair, and plain order holds
          // everywhere else. Columns run from 0 up for 5x5 too, unlike in the unpacked
          // single-precision kernels.
          std::vector<int> rows;
          if (k == 5 && st == 1 && y % 2 == 0)
            rows = {1, 2, 3, 4, 0};
          else if (k == 3 && st == 1 && y % 2 == 0)
            rows = {1, 2, 0};
          else
            for (int r = 0; r < k; r++)
              rows.push_back(r);
          float s = bias[ch];
          for (int ky : rows)
            for (int kx = 0; kx < k; kx++)
              s = fmaf(in[(static_cast<size_t>(ch) * H + y * st + ky) * W +
                          x * st + kx],
                       w[static_cast<size_t>(ch) * maxk + ky * k + kx], s);
          ASSERT_EQ(out.channel_ptr<const uint16_t>(ch / 4)
                        [(static_cast<size_t>(y) * outw + x) * 4 + ch % 4],
                    testing::Bf16Truncated(s))
              << "channel " << ch << " row " << y << " column " << x;
        }
  }
}

// Shapes with every narrower step (odd rows, one- and two-column tails)
// stay within a few rounding errors of the sum in double.
TEST(DepthwiseKernelsTest, NarrowerStepsStayNearDouble) {
  // Sizes that leave remainders: 7 is one short of a full eight-column step, 9 and 13 go past one,
  // and 1, 3, 5 and 7 rows leave a row without a partner.
  const int shapes[][2] = {{1, 1}, {3, 1}, {7, 5}, {9, 3}, {13, 7}, {2, 2}};
  unsigned seed = 200;
  for (const KernelInfo& info : kKernels) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(std::string(info.name) + " out " + std::to_string(s[0]) +
                   "x" + std::to_string(s[1]));
      const KernelRun r = RunCase(info, s[0], s[1], seed++, true);
      const bool general = info.kernel == Kernel::kGeneral;
      const int kw = general ? 3 : info.k, kh = general ? 2 : info.k;
      const int sw = general ? 1 : info.stride, sh = general ? 2 : info.stride;
      const int dil = general ? 2 : 1;
      for (int ch = 0; ch < r.channels; ch++)
        for (int y = 0; y < s[1]; y++)
          for (int x = 0; x < s[0]; x++) {
            // The sum of absolute values accompanies the sum itself. Terms of opposite sign may
            // nearly cancel, and the rounding error then follows the size of the terms and not
            // that of the small result.
            double sum = r.bias[ch], magnitude = fabs(r.bias[ch]);
            for (int k = 0; k < kw * kh; k++) {
              const double p =
                  static_cast<double>(InputAt(r, info, ch,
                                              y * sh + k / kw * dil,
                                              x * sw + k % kw * dil)) *
                  r.weights[static_cast<size_t>(ch) * r.maxk + k];
              sum += p;
              magnitude += fabs(p);
            }
            // 6e-8 is about the relative error of one single-precision rounding, and 26 counts the
            // terms of the largest window, 25 products and the bias. With a magnitude of 10 the
            // allowance is about 1.6e-5.
            ASSERT_NEAR(OutputAt(r, info, ch, y, x), sum,
                        magnitude * 26 * 6e-8)
                << "channel " << ch << " row " << y << " column " << x;
          }
    }
  }
}

// The general kernel applies the activation per output, on the finished
// sum.
TEST(DepthwiseKernelsTest, GeneralKernelActivatesEachOutput) {
  const KernelInfo& info = kKernels[8];
  for (int activation : {1, 2, 3}) {
    SCOPED_TRACE(activation);
    const std::vector<float> params = ActivationParams(activation);
    // Both runs use seed 300 and so the same data, once without and once with the activation. The
    // expected value is the scalar activation of the plain result, which holds only if the kernel
    // activates after its last addition.
    const KernelRun raw = RunCase(info, 5, 3, 300, true);
    const KernelRun act = RunCase(info, 5, 3, 300, true, activation, params);
    for (int ch = 0; ch < raw.channels; ch++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++)
          ASSERT_EQ(testing::Bits(OutputAt(act, info, ch, y, x)),
                    testing::Bits(apply_fused_activation(
                        activation, params.data(),
                        OutputAt(raw, info, ch, y, x))));
  }
}

}  // namespace
}  // namespace qvex
