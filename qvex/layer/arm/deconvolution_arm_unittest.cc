// DeconvolutionArm and DeconvolutionDepthWiseArm against the portable
// Deconvolution and DeconvolutionDepthWise (bit for bit on integer-valued
// data, where every order of summation gives the same sum, after the
// storage's own rounding of that exact sum), a double-precision reference,
// hand-counted examples of the weight layouts and routes, refusals and
// allocation failures.
#include "qvex/layer/arm/deconvolution_arm.h"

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
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/half.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/deconvolution_depthwise_arm.h"
#include "qvex/layer/arm/deconvolution_half_kernels.h"
#include "qvex/layer/deconvolution.h"
#include "qvex/layer/deconvolution_depthwise.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/net.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using testing::CpuProfile;
using testing::Dense;
using testing::LayerPtr;
using testing::LogCapture;
using testing::PlainOption;

constexpr int kDeconv = 8;
constexpr int kDeconvDw = 51;

enum class Storage { kFp32, kBf16, kFp16Storage, kFp16Arith };

const char* StorageName(Storage s) {
  switch (s) {
    case Storage::kFp32:
      return "fp32";
    case Storage::kBf16:
      return "bf16";
    case Storage::kFp16Storage:
      return "fp16 storage";
    default:
      return "fp16 arithmetic";
  }
}

// One transposed layer: channels, group (0: the plain Deconvolution),
// geometry, crop and activation, input size.
struct Deconv {
  int in, out, group;
  int kw, kh, dilation, stride_w, stride_h;
  int output_pad;
  int pad;       // every pad; -233 with output_w/h set crops by the excess
  int output_w;  // also output_h
  bool bias;
  int activation;
  int w, h;
};

std::string Describe(const Deconv& c) {
  char s[200];
  snprintf(s, sizeof(s),
           "in %d out %d group %d k %dx%d d %d s %d,%d opad %d pad %d "
           "outw %d bias %d act %d input %dx%d",
           c.in, c.out, c.group, c.kw, c.kh, c.dilation, c.stride_w,
           c.stride_h, c.output_pad, c.pad, c.output_w, c.bias ? 1 : 0,
           c.activation, c.w, c.h);
  return s;
}

int Group(const Deconv& c) {
  return c.group ? c.group : 1;
}

size_t WeightCount(const Deconv& c) {
  return static_cast<size_t>(c.out) * (c.in / Group(c)) * c.kw * c.kh;
}

std::vector<float> Ints(size_t n, unsigned seed, int lo, int hi) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v)
    x = static_cast<float>(dist(gen));
  return v;
}

std::vector<float> ActivationParams(int type) {
  if (type == 2)
    return {0.25f};
  if (type == 3)
    return {-3.f, 5.f};
  if (type == 6)
    return {0.2f, 0.5f};
  return {};
}

void FillParams(ParamDict& pd, const Deconv& c, bool dynamic = false) {
  pd.set_int(0, c.out);
  pd.set_int(1, c.kw);
  pd.set_int(11, c.kh);
  pd.set_int(2, c.dilation);
  pd.set_int(3, c.stride_w);
  pd.set_int(13, c.stride_h);
  pd.set_int(4, c.pad);
  pd.set_int(18, c.output_pad);
  pd.set_int(20, c.output_w);
  pd.set_int(5, c.bias ? 1 : 0);
  pd.set_int(6, static_cast<int>(WeightCount(c)));
  if (c.group)
    pd.set_int(7, c.group);
  pd.set_int(9, c.activation);
  const std::vector<float> params = ActivationParams(c.activation);
  if (!params.empty())
    pd.set_array(10, testing::ToTensor(params));
  if (dynamic)
    pd.set_int(28, 1);
}

int LoadParams(Layer* layer, const Deconv& c, bool dynamic = false) {
  ParamDict pd;
  FillParams(pd, c, dynamic);
  return layer->load_param(pd);
}

// |raw| loaded and prepared; |force_fp16| claims half storage support (the
// half-storage kernels need no half instructions).
LayerPtr Prepare(Layer* raw, const Deconv& c, const std::vector<float>& weights,
                 const std::vector<float>& bias, const Option& opt, int* ret,
                 bool force_fp16 = false) {
  LayerPtr layer(raw);
  if (force_fp16)
    layer->support_fp16_storage = true;
  *ret = LoadParams(layer.get(), c);
  if (*ret != 0)
    return layer;
  const Tensor model[2] = {testing::ToTensor(weights), testing::ToTensor(bias)};
  ModelBinFromTensorArray mb(model, c.bias ? 2 : 1);
  *ret = layer->load_model(mb);
  if (*ret != 0)
    return layer;
  *ret = layer->create_pipeline(opt);
  return layer;
}

Option ArmOption(Storage s, bool packing, bool sgemm, int threads = 1) {
  Option opt = PlainOption();
  opt.use_packing_layout = packing;
  opt.use_sgemm_convolution = sgemm;
  opt.num_threads = threads;
  opt.use_bf16_storage = s == Storage::kBf16;
  opt.use_fp16_storage =
      s == Storage::kFp16Storage || s == Storage::kFp16Arith;
  opt.use_fp16_arithmetic = s == Storage::kFp16Arith;
  return opt;
}

// |in| packed and cast as a net would hand it to the layer.
Tensor ArmInput(const Dense& in, Storage s, const Option& opt) {
  Tensor t = testing::ToTensor(in, 3);
  const int pack = s == Storage::kFp16Arith && in.c % 8 == 0 ? 8
                   : in.c % 4 == 0                          ? 4
                                                            : 1;
  if (opt.use_packing_layout && pack > 1) {
    Tensor packed;
    convert_packing(t, packed, pack, opt);
    t = packed;
  }
  Tensor cast;
  if (s == Storage::kBf16) {
    cast_float32_to_bfloat16(t, cast, opt);
    return cast;
  }
  if (s != Storage::kFp32) {
    cast_float32_to_float16(t, cast, opt);
    return cast;
  }
  return t;
}

Dense Unpacked(const Tensor& out, Storage s) {
  Tensor t = out;
  if (out.elembits() == 16) {
    Tensor wide;
    if (s == Storage::kBf16)
      cast_bfloat16_to_float32(out, wide, PlainOption());
    else
      cast_float16_to_float32(out, wide, PlainOption());
    t = wide;
  }
  Dense d;
  d.w = t.w;
  d.h = t.h;
  d.c = t.c * t.elempack;
  d.v = testing::Scalars(t);
  return d;
}

// The storage's rounding of an exact single-precision value, computed
// apart from the library: truncation to the upper 16 bits, or the nearest
// half.
float Stored(float v, Storage s) {
  if (s == Storage::kBf16) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    bits &= 0xffff0000u;
    float f;
    memcpy(&f, &bits, 4);
    return f;
  }
  if (s != Storage::kFp32)
    return testing::HalfToFloat(testing::HalfNearest(v));
  return v;
}

Layer* Portable(const Deconv& c) {
  return c.group ? static_cast<Layer*>(new DeconvolutionDepthWise)
                 : static_cast<Layer*>(new Deconvolution);
}

Dense PortableOutput(const Deconv& c, const std::vector<float>& weights,
                     const std::vector<float>& bias, const Dense& in) {
  int ret = 0;
  LayerPtr ref = Prepare(Portable(c), c, weights, bias, PlainOption(), &ret);
  EXPECT_EQ(ret, 0);
  Tensor out;
  EXPECT_EQ(ref->forward(testing::ToTensor(in, 3), out, PlainOption()), 0);
  return testing::FromTensor(out);
}

struct Variant {
  Storage storage;
  bool packing, sgemm;
  int threads;
};

// The table: the plain layer over kernels 1-5, strides 1-3, dilations 1-2,
// output pads, pads and crops, channels 1-17 and 32, and every packing
// pair; the four scatter shapes at packing 1.
std::vector<Deconv> Table() {
  const int pairs[][2] = {{1, 1},   {3, 5},  {4, 4},  {8, 2},  {2, 8},
                          {6, 13},  {12, 7}, {16, 16}, {17, 9}, {32, 32},
                          {8, 12},  {4, 6},  {9, 17}, {5, 3}};
  const int pads[][2] = {{0, 0}, {1, 0}, {-233, 0}, {-233, 4}, {2, 0}};
  std::vector<Deconv> table;
  int i = 0;
  for (const auto& p : pairs) {
    Deconv c{};
    c.in = p[0];
    c.out = p[1];
    c.kw = 1 + i % 5;
    c.kh = 1 + (i + 2) % 5;
    c.stride_w = 1 + (i / 2) % 3;
    c.stride_h = 1 + i % 3;
    c.dilation = 1 + (i / 3) % 2;
    c.output_pad = i % 3 == 2 ? 1 : 0;
    c.pad = pads[i % 5][0];
    c.output_w = pads[i % 5][1];
    c.bias = i % 4 != 1;
    c.activation = i % 4;
    c.w = 5 + i % 4;
    c.h = 4 + i % 3;
    table.push_back(c);
    i++;
  }
  for (int k : {3, 4})
    for (int s : {1, 2})
      table.push_back({3, 2, 0, k, k, 1, s, s, 0, 0, 0, true, 1, 6, 5});
  return table;
}

void CheckAgainstPortable(const Deconv& c, const Variant& v, unsigned seed) {
  SCOPED_TRACE(Describe(c) + " " + StorageName(v.storage) +
               (v.packing ? " packed" : "") + (v.sgemm ? " sgemm" : "") +
               " threads " + std::to_string(v.threads));
  // Under half sums every partial sum stays an integer below 2048, exact.
  const int range = v.storage == Storage::kFp16Arith ? 1 : 2;
  const std::vector<float> weights =
      Ints(WeightCount(c), seed, -range, range);
  const std::vector<float> bias = Ints(c.out, seed + 1, -8, 8);
  Dense in;
  in.w = c.w;
  in.h = c.h;
  in.c = c.in;
  in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, seed + 2, -range - 1,
              range + 1);
  Dense want = PortableOutput(c, weights, bias, in);
  for (float& x : want.v)
    x = Stored(x, v.storage);

  const Option opt = ArmOption(v.storage, v.packing, v.sgemm, v.threads);
  int ret = 0;
  LayerPtr layer =
      Prepare(create_layer_by_index(c.group ? kDeconvDw : kDeconv), c, weights,
              bias, opt, &ret, v.storage == Storage::kFp16Storage);
  ASSERT_EQ(ret, 0);
  Tensor out;
  ASSERT_EQ(layer->forward(ArmInput(in, v.storage, opt), out, opt), 0);
  if (v.packing && v.storage == Storage::kFp16Arith && c.out % 8 == 0)
    EXPECT_EQ(out.elempack, 8);
  else
    EXPECT_EQ(out.elempack, v.packing && c.out % 4 == 0 ? 4 : 1);
  EXPECT_TRUE(testing::SameBits(want, Unpacked(out, v.storage)));
}

TEST(DeconvolutionArmTest, MatchesPortableOnIntegerData) {
  const Variant variants[] = {
      {Storage::kFp32, false, false, 1}, {Storage::kFp32, true, false, 1},
      {Storage::kFp32, true, true, 1},   {Storage::kFp32, false, true, 2},
      {Storage::kFp32, true, true, 4},   {Storage::kBf16, true, true, 1},
      {Storage::kBf16, false, false, 1}};
  unsigned seed = 1;
  for (const Deconv& c : Table())
    for (const Variant& v : variants)
      CheckAgainstPortable(c, v, seed++);
}

using DeconvolutionArmHalfTest = ForcedFp16Test;

TEST_F(DeconvolutionArmHalfTest, HalfStorageMatchesPortable) {
  unsigned seed = 300;
  for (const Deconv& c : Table())
    for (bool packing : {true, false})
      CheckAgainstPortable(c, {Storage::kFp16Storage, packing, false, 1},
                           seed++);
}

// Fractional data against double precision, with the vector activations.
TEST(DeconvolutionArmTest, StaysNearDoubleReference) {
  const Deconv table[] = {
      {8, 8, 0, 4, 4, 1, 2, 2, 0, 0, 0, true, 4, 7, 6},
      {4, 12, 0, 3, 3, 2, 1, 2, 1, 0, 0, true, 5, 6, 5},
      {6, 4, 0, 2, 3, 1, 3, 1, 0, 0, 0, false, 6, 5, 7},
      {3, 2, 0, 4, 4, 1, 2, 2, 0, 0, 0, true, 4, 9, 4}};
  for (const Deconv& c : table) {
    for (bool sgemm : {false, true}) {
      SCOPED_TRACE(Describe(c) + (sgemm ? " sgemm" : ""));
      const std::vector<float> weights =
          testing::RandomValues(WeightCount(c), 7);
      const std::vector<float> bias =
          c.bias ? testing::RandomValues(c.out, 8) : std::vector<float>();
      const Dense in = testing::RandomDense(c.w, c.h, 1, c.in, 9);
      testing::RefGeometry g;
      g.axes = 2;
      g.kernel[0] = c.kw;
      g.kernel[1] = c.kh;
      g.dilation[0] = g.dilation[1] = c.dilation;
      g.stride[0] = c.stride_w;
      g.stride[1] = c.stride_h;
      g.output_pad[0] = g.output_pad[1] = c.output_pad;
      g.outputs = c.out;
      g.activation_type = c.activation;
      g.activation_params = ActivationParams(c.activation);
      const Dense want = testing::ReferenceDeconvolution<double>(
          in, weights, bias, g, false);
      const Option opt = ArmOption(Storage::kFp32, true, sgemm);
      int ret = 0;
      LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c, weights,
                               bias, opt, &ret);
      ASSERT_EQ(ret, 0);
      Tensor out;
      ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp32, opt), out, opt),
                0);
      EXPECT_TRUE(testing::Near(want, Unpacked(out, Storage::kFp32),
                                1e-5 * c.in * c.kw * c.kh + 1e-5));
    }
  }
}

std::vector<Deconv> GroupedTable();

DeconvolutionArm* Arm(const LayerPtr& layer) {
  return dynamic_cast<DeconvolutionArm*>(layer.get());
}

TEST(DeconvolutionArmTest, RegistryCreatesTheArmClasses) {
  for (int index : {kDeconv, kDeconvDw}) {
    LayerPtr layer(create_layer_by_index(index));
    if (index == kDeconv)
      EXPECT_NE(Arm(layer), nullptr);
    else
      EXPECT_NE(dynamic_cast<DeconvolutionDepthWiseArm*>(layer.get()),
                nullptr);
    EXPECT_TRUE(layer->support_packing);
    EXPECT_TRUE(layer->support_bf16_storage);
    EXPECT_EQ(layer->support_fp16_storage, cpu_support_arm_fp16() != 0);
  }
}

// W[o][i][k] = 100 o + 10 i + k: each packed value names its place.
std::vector<float> NamedWeights(int out, int in, int maxk) {
  std::vector<float> w;
  for (int o = 0; o < out; o++)
    for (int i = 0; i < in; i++)
      for (int k = 0; k < maxk; k++)
        w.push_back(100.f * o + 10.f * i + k);
  return w;
}

float PackedValue(const Tensor& t, int b, int r, int k, int lane) {
  const size_t cell = static_cast<size_t>(t.elempack);
  if (t.elemsize == 4u * cell)
    return t.channel_ptr<const float>(b)[(r * t.w + k) * cell + lane];
  const uint16_t v = t.channel_ptr<const uint16_t>(b)[(r * t.w + k) * cell + lane];
  return t.elemsize == 2u * cell && t.elempack ? bfloat16_to_float32(v) : 0.f;
}

TEST(DeconvolutionArmTest, FlippedPackedWeightLayout) {
  struct Layout {
    Storage storage;
    int in, out;
    bool packing;
    int ep, op;
  } table[] = {
      {Storage::kFp32, 8, 8, true, 4, 4},  {Storage::kBf16, 8, 8, true, 4, 4},
      {Storage::kFp32, 6, 8, true, 1, 4},  {Storage::kBf16, 6, 8, true, 1, 4},
      {Storage::kFp32, 8, 6, true, 4, 1},  {Storage::kBf16, 8, 8, false, 1, 1},
  };
  for (const Layout& l : table) {
    SCOPED_TRACE(std::string(StorageName(l.storage)) + " in " +
                 std::to_string(l.in) + " out " + std::to_string(l.out));
    const Deconv c{l.in, l.out, 0, 2, 2, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
    int ret = 0;
    LayerPtr layer =
        Prepare(create_layer_by_index(kDeconv), c, NamedWeights(l.out, l.in, 4),
                {}, ArmOption(l.storage, l.packing, false), &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& p = Arm(layer)->weight_data_packed;
    EXPECT_TRUE(Arm(layer)->weight_data.empty());
    EXPECT_EQ(p.dims, 3);
    EXPECT_EQ(p.w, 4);
    EXPECT_EQ(p.h, l.in / l.ep);
    EXPECT_EQ(p.c, l.out / l.op);
    EXPECT_EQ(p.elempack, l.ep * l.op);
    // Output 5 (or the last), input 3 (or the last), flipped position 1
    // holds original position 2: lane i x op + j.
    const int o = std::min(5, l.out - 1), i = std::min(3, l.in - 1);
    EXPECT_EQ(PackedValue(p, o / l.op, i / l.ep, 1,
                          (i % l.ep) * l.op + o % l.op),
              100.f * o + 10.f * i + 2);
  }
}

TEST(DeconvolutionArmTest, PackOneRoutes) {
  struct Route {
    int k, stride, dilation;
    bool sgemm;
    bool shared, gemm;
  } table[] = {
      {3, 1, 1, false, true, false}, {3, 2, 1, false, true, false},
      {4, 1, 1, false, true, false}, {4, 2, 1, false, true, false},
      {3, 2, 2, false, false, false}, {5, 2, 1, false, false, false},
      {4, 2, 1, true, false, true},
  };
  for (const Route& r : table) {
    SCOPED_TRACE("k " + std::to_string(r.k) + " s " + std::to_string(r.stride) +
                 " d " + std::to_string(r.dilation));
    const Deconv c{3, 2, 0, r.k, r.k, r.dilation, r.stride, r.stride,
                   0, 0, 0, false, 0, 4, 4};
    LayerPtr layer(create_layer_by_index(kDeconv));
    ASSERT_EQ(LoadParams(layer.get(), c), 0);
    const Tensor model[1] = {
        testing::ToTensor(NamedWeights(2, 3, r.k * r.k))};
    ModelBinFromTensorArray mb(model, 1);
    ASSERT_EQ(layer->load_model(mb), 0);
    const void* loaded = Arm(layer)->weight_data.data;
    ASSERT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, r.sgemm)),
              0);
    const Tensor& p = Arm(layer)->weight_data_packed;
    EXPECT_EQ(Arm(layer)->gemm_layer != nullptr, r.gemm);
    EXPECT_EQ(p.empty(), r.gemm);
    if (r.gemm)
      continue;
    EXPECT_EQ(p.data == loaded, r.shared);
    EXPECT_EQ(p.dims, 1);
    // Unflipped for the scatter kernels, flipped otherwise.
    const int maxk = r.k * r.k;
    EXPECT_EQ(p.ptr<const float>()[maxk + 0],
              r.shared ? 10.f : 10.f + maxk - 1);
  }
  // bfloat16 and a sgemm option: the direct route, packed 3-D even at 1.
  int ret = 0;
  const Deconv c{3, 2, 0, 3, 3, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
  LayerPtr bf16 = Prepare(create_layer_by_index(kDeconv), c,
                          NamedWeights(2, 3, 9), {},
                          ArmOption(Storage::kBf16, true, true), &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(Arm(bf16)->gemm_layer, nullptr);
  EXPECT_EQ(Arm(bf16)->weight_data_packed.dims, 3);
}

// 2 x 2 input, kernel 3, stride 2, 4 outputs at packing 1: a column matrix
// of 4 columns and 36 rows; every output holds the bias plus one column
// value per input position that reaches it.
TEST(DeconvolutionArmTest, MatrixRouteColumnsAndAccumulation) {
  const Deconv c{2, 4, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 2, 2};
  const std::vector<float> weights(WeightCount(c), 1.f);
  const std::vector<float> bias = {10.f, 20.f, 30.f, 40.f};
  const Option opt = ArmOption(Storage::kFp32, false, true);
  int ret = 0;
  LayerPtr layer =
      Prepare(create_layer_by_index(kDeconv), c, weights, bias, opt, &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_NE(Arm(layer)->gemm_layer, nullptr);
  Dense in;
  in.w = 2;
  in.h = 2;
  in.c = 2;
  in.v.assign(8, 1.f);
  Tensor view = testing::ToTensor(in, 3);
  view.w = 4;
  view.h = 1;
  Tensor col;
  ASSERT_EQ(Arm(layer)->gemm_layer->forward(view, col, opt), 0);
  EXPECT_EQ(col.w, 4);
  EXPECT_EQ(col.h, 36);
  Tensor out;
  ASSERT_EQ(layer->forward(testing::ToTensor(in, 3), out, opt), 0);
  ASSERT_EQ(out.w, 5);
  ASSERT_EQ(out.h, 5);
  // Input positions reaching each output row (or column): 1 2 1 2 1 ...
  const int reach[5] = {1, 1, 2, 1, 1};
  const Dense got = Unpacked(out, Storage::kFp32);
  for (int p = 0; p < 4; p++)
    for (int y = 0; y < 5; y++)
      for (int x = 0; x < 5; x++)
        EXPECT_EQ(got.at(p, 0, y, x), bias[p] + 2.f * reach[y] * reach[x])
            << p << " " << y << " " << x;
}

// A sum of 1 + 2^-8 + 2^-10 stored as 1.0 in bfloat16 (nearest would give
// 1 + 2^-7), by every gather member.
TEST(DeconvolutionArmTest, BfloatResultsTruncate) {
  // Plain (1, 1) and (4, 4) members, depthwise pack 1 and pack 4.
  const int cases[][2] = {{1, 0}, {4, 0}, {1, 1}, {4, 4}};
  for (const auto& k : cases) {
    const int channels = k[0], group = k[1];
    SCOPED_TRACE(std::to_string(channels) + " channels, group " +
                 std::to_string(group));
    const Deconv c{channels, channels, group, 1, 1, 1, 1, 1,
                   0, 0, 0, true, 0, 2, 2};
    std::vector<float> weights(WeightCount(c), 0.f);
    for (int p = 0; p < channels; p++)
      weights[group ? p : p * channels + p] = 1.f;
    const std::vector<float> bias(channels, 0.0048828125f);
    const Option opt = ArmOption(Storage::kBf16, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(group ? kDeconvDw : kDeconv),
                             c, weights, bias, opt, &ret);
    ASSERT_EQ(ret, 0);
    Dense in;
    in.w = 2;
    in.h = 2;
    in.c = channels;
    in.v.assign(4 * channels, 1.f);
    Tensor out;
    ASSERT_EQ(layer->forward(ArmInput(in, Storage::kBf16, opt), out, opt), 0);
    for (float v : Unpacked(out, Storage::kBf16).v)
      EXPECT_EQ(v, 1.f);
  }
}

// Requested output sizes without a pad code leave nothing to write: -100
// and an empty output on every route.
TEST(DeconvolutionArmTest, OutputSizeWithoutAPadCodeIsRefused) {
  const Variant variants[] = {{Storage::kFp32, true, false, 1},
                              {Storage::kFp32, true, true, 1},
                              {Storage::kFp32, false, false, 1},
                              {Storage::kBf16, true, false, 1}};
  const Deconv table[] = {
      {8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
      {3, 2, 0, 4, 4, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
      {8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
      {8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
  };
  for (const Deconv& c : table) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(Describe(c) + " " + StorageName(v.storage) +
                   (v.packing ? " packed" : "") + (v.sgemm ? " sgemm" : ""));
      const Option opt = ArmOption(v.storage, v.packing, v.sgemm);
      int ret = 0;
      LayerPtr layer =
          Prepare(create_layer_by_index(c.group ? kDeconvDw : kDeconv), c,
                  Ints(WeightCount(c), 5, -2, 2), Ints(c.out, 6, -2, 2), opt,
                  &ret);
      ASSERT_EQ(ret, 0);
      Dense in;
      in.w = c.w;
      in.h = c.h;
      in.c = c.in;
      in.v.assign(static_cast<size_t>(c.w) * c.h * c.in, 1.f);
      Tensor out;
      out.create_1d(3, 4u, nullptr);  // whatever the caller held
      EXPECT_EQ(layer->forward(ArmInput(in, v.storage, opt), out, opt), -100);
      EXPECT_TRUE(out.empty());
    }
  }
}

// The activation layer exists for codes 1 to 6 only, and not at all with
// dynamic weights.
TEST(DeconvolutionArmTest, ActivationLayerForFusedCodesOnly) {
  struct Code {
    int activation;
    bool dynamic, layer;
  } table[] = {{0, false, false}, {1, false, true}, {4, false, true},
               {7, false, false}, {1, true, false}};
  for (const Code& t : table) {
    SCOPED_TRACE(std::to_string(t.activation) + (t.dynamic ? " dynamic" : ""));
    const Deconv c{4, 4, 0, 3, 3, 1, 1, 1, 0, 0, 0, false, t.activation, 4, 4};
    LayerPtr layer(create_layer_by_index(kDeconv));
    ASSERT_EQ(LoadParams(layer.get(), c, t.dynamic), 0);
    const Tensor model[1] = {testing::ToTensor(Ints(WeightCount(c), 7, -2, 2))};
    ModelBinFromTensorArray mb(model, 1);
    ASSERT_EQ(layer->load_model(mb), 0);
    ASSERT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, true)), 0);
    EXPECT_EQ(Arm(layer)->activation_layer != nullptr, t.layer);
    EXPECT_EQ(Arm(layer)->gemm_layer == nullptr, t.dynamic);
  }
}

TEST(DeconvolutionArmTest, DynamicWeightsMatchPortable) {
  const Deconv c{8, 12, 0, 3, 2, 2, 2, 1, 1, 1, 0, true, 1, 5, 4};
  const std::vector<float> weights = Ints(WeightCount(c), 3, -2, 2);
  const std::vector<float> bias = Ints(c.out, 4, -5, 5);
  Dense in;
  in.w = c.w;
  in.h = c.h;
  in.c = c.in;
  in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 5, -3, 3);
  const Dense want = PortableOutput(c, weights, bias, in);
  // The blob is input-major: w kernel_w, h kernel_h, d outputs, c inputs.
  Dense wblob;
  wblob.w = c.kw;
  wblob.h = c.kh;
  wblob.d = c.out;
  wblob.c = c.in;
  wblob.v.resize(weights.size());
  const int maxk = c.kw * c.kh;
  for (int o = 0; o < c.out; o++)
    for (int i = 0; i < c.in; i++)
      for (int k = 0; k < maxk; k++)
        wblob.v[(static_cast<size_t>(i) * c.out + o) * maxk + k] =
            weights[(static_cast<size_t>(o) * c.in + i) * maxk + k];
  const std::vector<Tensor> inputs = {testing::ToTensor(in, 3),
                                      testing::ToTensor(wblob, 4),
                                      testing::ToTensor(bias)};
  LayerPtr layer(create_layer_by_index(kDeconv));
  ASSERT_EQ(LoadParams(layer.get(), c, true), 0);
  EXPECT_FALSE(layer->one_blob_only);
  ModelBinFromTensorArray mb(nullptr, 0);
  ASSERT_EQ(layer->load_model(mb), 0);
  const Option opt = ArmOption(Storage::kFp32, true, false);
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  EXPECT_EQ(Arm(layer)->activation_layer, nullptr);
  std::vector<Tensor> outs(1);
  ASSERT_EQ(layer->forward(inputs, outs, opt), 0);
  EXPECT_TRUE(testing::SameBits(want, Unpacked(outs[0], Storage::kFp32)));
  // Packed bfloat16 blobs, as a net under bfloat16 storage hands them on:
  // widened before the reordering.
  {
    const Option bf16 = ArmOption(Storage::kBf16, true, false);
    std::vector<Tensor> narrow(3);
    narrow[0] = ArmInput(in, Storage::kBf16, bf16);
    Tensor packed_w;
    convert_packing(inputs[1], packed_w, 4, bf16);
    cast_float32_to_bfloat16(packed_w, narrow[1], bf16);
    cast_float32_to_bfloat16(inputs[2], narrow[2], bf16);
    std::vector<Tensor> narrow_out(1);
    ASSERT_EQ(layer->forward(narrow, narrow_out, bf16), 0);
    Dense truncated = want;
    for (float& x : truncated.v)
      x = Stored(x, Storage::kBf16);
    EXPECT_TRUE(
        testing::SameBits(truncated, Unpacked(narrow_out[0], Storage::kBf16)));
  }
  // A bias that cannot be flattened stops the call.
  std::vector<Tensor> no_bias = inputs;
  no_bias[2] = Tensor();
  EXPECT_EQ(layer->forward(no_bias, outs, opt), -100);
}

TEST(DeconvolutionArmTest, RefusesInputThePreparedWeightsCannotServe) {
  const Deconv c{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4};
  const Option opt = ArmOption(Storage::kFp32, true, false);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                           NamedWeights(8, 8, 9), Ints(8, 1, 0, 3), opt, &ret);
  ASSERT_EQ(ret, 0);
  // A second create_pipeline leaves the prepared layer as it is.
  const void* packed = Arm(layer)->weight_data_packed.data;
  EXPECT_EQ(layer->create_pipeline(opt), 0);
  EXPECT_EQ(Arm(layer)->weight_data_packed.data, packed);
  Dense in;
  in.w = 4;
  in.h = 4;
  in.c = 8;
  in.v.assign(128, 1.f);
  Tensor packed8;
  convert_packing(testing::ToTensor(in, 3), packed8, 8, opt);
  Dense fewer = in;
  fewer.c = 4;
  fewer.v.resize(64);
  Option bf16 = opt;
  bf16.use_bf16_storage = true;
  Tensor bf16_input;
  cast_float32_to_bfloat16(testing::ToTensor(in, 3), bf16_input, bf16);
  struct Bad {
    const char* name;
    Tensor input;
    Option opt;
  } bad[] = {{"elempack 8", packed8, opt},
             {"four channels", testing::ToTensor(fewer, 3), opt},
             {"bfloat16 on float weights", bf16_input, bf16}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    LogCapture log;
    Tensor out;
    EXPECT_EQ(layer->forward(b.input, out, b.opt), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

bool HalfArithmetic() {
  return deconvolution_half_kernels() != nullptr && cpu_support_arm_fp16();
}

// Where the build has no half arithmetic: one line and -1.
TEST_F(DeconvolutionArmHalfTest, HalfArithmeticNeedsItsKernels) {
  if (deconvolution_half_kernels())
    GTEST_SKIP() << "half arithmetic kernels present";
  for (int index : {kDeconv, kDeconvDw}) {
    const Deconv c{4, 4, index == kDeconvDw ? 4 : 0, 3, 3, 1, 1, 1, 0, 0, 0,
                   false, 0, 4, 4};
    const Option opt = ArmOption(Storage::kFp16Arith, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(index), c,
                             Ints(WeightCount(c), 2, -2, 2), {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    Dense in;
    in.w = 4;
    in.h = 4;
    in.c = 4;
    in.v.assign(64, 1.f);
    LogCapture log;
    Tensor out;
    EXPECT_EQ(layer->forward(ArmInput(in, Storage::kFp16Arith, opt), out, opt),
              -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(DeconvolutionArmTest, HalfArithmeticMatchesPortable) {
  if (!HalfArithmetic())
    GTEST_SKIP() << "no half-precision arithmetic";
  unsigned seed = 900;
  for (const Deconv& c : Table())
    for (bool packing : {true, false})
      for (bool sgemm : {false, true})
        CheckAgainstPortable(c, {Storage::kFp16Arith, packing, sgemm, 1},
                             seed++);
  for (const Deconv& c : GroupedTable())
    for (bool packing : {true, false})
      CheckAgainstPortable(c, {Storage::kFp16Arith, packing, false, 1},
                           seed++);
}

// Packed half members sum in half, pack-1 members in single precision: five
// ones added to 2048 are lost one by one in half (spacing 2 there), while a
// single-precision 2053 rounds once to 2052.
TEST(DeconvolutionArmTest, HalfArithmeticSumsWhereThePartSays) {
  if (!HalfArithmetic())
    GTEST_SKIP() << "no half-precision arithmetic";
  struct Case {
    int out, group;
    float want;
  } table[] = {{6, 0, 2052.f}, {8, 0, 2048.f}};
  for (const Case& t : table) {
    SCOPED_TRACE(t.out);
    const Deconv c{6, t.out, t.group, 1, 1, 1, 1, 1, 0, 0, 0, false, 0, 2, 2};
    const Option opt = ArmOption(Storage::kFp16Arith, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                             std::vector<float>(WeightCount(c), 1.f), {}, opt,
                             &ret);
    ASSERT_EQ(ret, 0);
    Dense in;
    in.w = 2;
    in.h = 2;
    in.c = 6;
    in.v.assign(24, 1.f);
    for (int i = 0; i < 4; i++)
      in.v[i] = 2048.f;
    Tensor out;
    ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp16Arith, opt), out, opt),
              0);
    EXPECT_EQ(out.elempack, t.out == 8 ? 8 : 1);
    for (float v : Unpacked(out, Storage::kFp16Arith).v)
      EXPECT_EQ(v, t.want);
  }
}

// The half pipeline's packings and routes (prepared on any build).
TEST_F(DeconvolutionArmHalfTest, HalfPipelineLayouts) {
  struct Layout {
    Storage storage;
    int in, out, k, stride;
    bool sgemm;
    int cell;        // weight lanes per element, 0 for the unflipped copy
    bool gemm;
  } table[] = {
      {Storage::kFp16Arith, 8, 8, 3, 1, false, 64, false},
      {Storage::kFp16Storage, 8, 8, 3, 1, false, 16, false},
      {Storage::kFp16Arith, 12, 12, 3, 1, false, 16, false},
      {Storage::kFp16Arith, 6, 6, 3, 1, false, 1, false},
      {Storage::kFp16Arith, 3, 2, 4, 2, false, 0, false},
      {Storage::kFp16Arith, 3, 2, 4, 2, true, -1, true},
      {Storage::kFp16Arith, 3, 2, 3, 2, false, 1, false},
      {Storage::kFp16Storage, 3, 2, 4, 2, true, 1, false},
  };
  for (const Layout& l : table) {
    SCOPED_TRACE(std::string(StorageName(l.storage)) + " in " +
                 std::to_string(l.in) + " out " + std::to_string(l.out) +
                 " k " + std::to_string(l.k));
    const Deconv c{l.in, l.out, 0, l.k, l.k, 1, l.stride, l.stride,
                   0, 0, 0, true, 0, 4, 4};
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                             NamedWeights(l.out, l.in, l.k * l.k),
                             Ints(l.out, 3, -2, 2),
                             ArmOption(l.storage, true, l.sgemm), &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& p = Arm(layer)->weight_data_packed;
    EXPECT_EQ(Arm(layer)->gemm_layer != nullptr, l.gemm);
    EXPECT_FALSE(Arm(layer)->bias_data_fp16.empty());
    if (l.gemm)
      continue;
    if (l.cell == 0) {
      // Unflipped halves, contiguous: output 0, input 1, position 0.
      EXPECT_EQ(p.dims, 1);
      EXPECT_EQ(float16_to_float32(p.ptr<const uint16_t>()[16]), 10.f);
    } else {
      EXPECT_EQ(p.dims, 3);
      EXPECT_EQ(p.elempack, l.cell);
      EXPECT_EQ(float16_to_float32(p.channel_ptr<const uint16_t>(0)[l.cell]),
                l.k * l.k - 2.f);  // flipped position 1, lane 0
    }
  }
  // Depthwise: P 8 under half arithmetic, 4 without.
  for (Storage s : {Storage::kFp16Arith, Storage::kFp16Storage}) {
    const Deconv c{8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4};
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c,
                             Ints(72, 4, -2, 2), Ints(8, 5, -2, 2),
                             ArmOption(s, true, false), &ret);
    ASSERT_EQ(ret, 0);
    const auto* dw = dynamic_cast<DeconvolutionDepthWiseArm*>(layer.get());
    EXPECT_EQ(dw->weight_data_packed.elempack, s == Storage::kFp16Arith ? 8 : 4);
    EXPECT_EQ(dw->weight_data_packed.elemsize,
              2u * dw->weight_data_packed.elempack);
    EXPECT_FALSE(dw->bias_data_fp16.empty());
  }
}

// Every allocation of a forward refused in turn: -100 until enough
// succeed, then the right result; AddressSanitizer sees any leak.
TEST(DeconvolutionArmTest, AllocationFailuresInForward) {
  struct Case {
    Deconv c;
    Variant v;
  } cases[] = {
      {{8, 12, 0, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 5},
       {Storage::kFp32, true, true, 1}},
      {{8, 12, 0, 4, 4, 1, 2, 2, 0, -233, 9, true, 3, 5, 5},
       {Storage::kFp32, false, false, 1}},
      {{6, 8, 0, 3, 3, 1, 1, 1, 0, 1, 0, true, 1, 5, 5},
       {Storage::kBf16, true, false, 1}},
      {{8, 8, 8, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 5},
       {Storage::kFp32, true, false, 1}},
      {{8, 6, 2, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 5},
       {Storage::kFp32, true, true, 1}},
  };
  for (const Case& t : cases) {
    const Deconv& c = t.c;
    SCOPED_TRACE(Describe(c));
    const std::vector<float> weights = Ints(WeightCount(c), 11, -2, 2);
    const std::vector<float> bias = Ints(c.out, 12, -5, 5);
    Dense in;
    in.w = c.w;
    in.h = c.h;
    in.c = c.in;
    in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 13, -3, 3);
    Dense want = PortableOutput(c, weights, bias, in);
    for (float& x : want.v)
      x = Stored(x, t.v.storage);
    const Option base = ArmOption(t.v.storage, t.v.packing, t.v.sgemm);
    int ret = 0;
    LayerPtr layer =
        Prepare(create_layer_by_index(c.group ? kDeconvDw : kDeconv), c,
                weights, bias, base, &ret);
    ASSERT_EQ(ret, 0);
    const Tensor input = ArmInput(in, t.v.storage, base);
    bool done = false;
    for (int n = 0; n < 40 && !done; n++) {
      testing::FailingAllocator allocator(n);
      Option opt = base;
      opt.blob_allocator = &allocator;
      opt.workspace_allocator = &allocator;
      Tensor out;
      const int status = layer->forward(input, out, opt);
      if (status == 0) {
        done = true;
        EXPECT_TRUE(testing::SameBits(want, Unpacked(out, t.v.storage)));
      } else {
        EXPECT_EQ(status, -100) << n << " allocations served";
      }
    }
    EXPECT_TRUE(done);
  }
}

// Pipeline allocations refused through the library's memory hooks, the
// n-th and every later one: -100 with the weights kept, then success.
int g_malloc_budget = -1;
void* BudgetMalloc(size_t size) {
  if (g_malloc_budget == 0)
    return nullptr;
  if (g_malloc_budget > 0)
    g_malloc_budget--;
  return malloc(size);
}
void PlainFree(void* p) {
  free(p);
}

TEST(DeconvolutionArmTest, AllocationFailuresInPipeline) {
  struct Case {
    Deconv c;
    Storage storage;
    bool sgemm;
  } cases[] = {
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 4, 4, 4}, Storage::kFp32, true},
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 4}, Storage::kFp32, false},
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4}, Storage::kBf16, false},
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4},
       Storage::kFp16Storage, false},
      {{8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 4}, Storage::kFp16Storage,
       false},
      {{8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 4}, Storage::kFp32, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(Describe(t.c) + " " + StorageName(t.storage));
    const Option opt = ArmOption(t.storage, true, t.sgemm);
    const std::vector<float> weights = Ints(WeightCount(t.c), 21, -2, 2);
    const std::vector<float> bias = Ints(t.c.out, 22, -5, 5);
    bool done = false;
    for (int n = 0; n < 200 && !done; n++) {
      LayerPtr layer(create_layer_by_index(t.c.group ? kDeconvDw : kDeconv));
      layer->support_fp16_storage = t.storage == Storage::kFp16Storage;
      ASSERT_EQ(LoadParams(layer.get(), t.c), 0);
      const Tensor model[2] = {testing::ToTensor(weights),
                               testing::ToTensor(bias)};
      ModelBinFromTensorArray mb(model, 2);
      ASSERT_EQ(layer->load_model(mb), 0);
      set_memory_hooks(BudgetMalloc, PlainFree);
      g_malloc_budget = n;
      const int status = layer->create_pipeline(opt);
      g_malloc_budget = -1;
      set_memory_hooks(malloc, free);
      if (status == 0) {
        done = true;
        break;
      }
      EXPECT_EQ(status, -100) << n;
      // The weights are still there: a later attempt succeeds.
      EXPECT_EQ(layer->create_pipeline(opt), 0) << n;
    }
    EXPECT_TRUE(done);
  }
}

// Inner layers still held at destruction are destroyed with the layer
// (LeakSanitizer checks).
TEST(DeconvolutionArmTest, DestructorDeletesInnerLayers) {
  const Deconv plain{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 4, 4, 4};
  const Deconv grouped{8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 4, 4, 4};
  for (const Deconv& c : {plain, grouped}) {
    Layer* layer = create_layer_by_index(c.group ? kDeconvDw : kDeconv);
    ASSERT_EQ(LoadParams(layer, c), 0);
    const Tensor model[2] = {testing::ToTensor(Ints(WeightCount(c), 1, -1, 1)),
                             testing::ToTensor(Ints(8, 2, -1, 1))};
    ModelBinFromTensorArray mb(model, 2);
    ASSERT_EQ(layer->load_model(mb), 0);
    ASSERT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, true)), 0);
    if (c.group) {
      EXPECT_EQ(
          dynamic_cast<DeconvolutionDepthWiseArm*>(layer)->group_deconvolutions
              .size(),
          2u);
    } else {
      EXPECT_NE(dynamic_cast<DeconvolutionArm*>(layer)->gemm_layer, nullptr);
      EXPECT_NE(dynamic_cast<DeconvolutionArm*>(layer)->activation_layer,
                nullptr);
    }
    delete layer;
  }
}

// A written network runs the layers packed through the extractor: the net
// packs the input by 4 and the result matches the generic classes.
TEST(DeconvolutionArmTest, RunsPackedInANetwork) {
  const Deconv deconv{8, 8, 0, 4, 4, 1, 2, 2, 0, 1, 0, true, 1, 6, 5};
  const Deconv dw{8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 11, 9};
  const std::vector<float> w1 = Ints(WeightCount(deconv), 91, -2, 2);
  const std::vector<float> b1 = Ints(8, 92, -5, 5);
  const std::vector<float> w2 = Ints(WeightCount(dw), 93, -2, 2);
  const std::vector<float> b2 = Ints(8, 94, -5, 5);
  testing::ParamWriter param;
  param.AddLayer("Input", "in", {}, {"x"});
  param.AddLayer("Deconvolution", "up", {"x"}, {"y"},
                 "0=8 1=4 3=2 4=1 5=1 6=1024 9=1");
  param.AddLayer("DeconvolutionDepthWise", "dw", {"y"}, {"out"},
                 "0=8 1=3 3=2 5=1 6=72 7=8 9=1");
  testing::WeightWriter image;
  image.AddFloat32(w1);
  image.AddRaw(b1);
  image.AddFloat32(w2);
  image.AddRaw(b2);
  Dense in;
  in.w = deconv.w;
  in.h = deconv.h;
  in.c = 8;
  in.v = Ints(static_cast<size_t>(in.w) * in.h * 8, 95, -3, 3);
  const Dense want = PortableOutput(dw, w2, b2, PortableOutput(deconv, w1, b1, in));
  for (bool sgemm : {false, true}) {
    SCOPED_TRACE(sgemm ? "sgemm" : "direct");
    Net net;
    net.opt = ArmOption(Storage::kFp32, true, sgemm);
    const std::string text = param.Text();
    const unsigned char* tp =
        reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(tp, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    const std::string& bytes = image.Bytes();
    const unsigned char* wp =
        reinterpret_cast<const unsigned char*>(bytes.data());
    DataReaderFromMemory wr(wp, bytes.size());
    ASSERT_EQ(net.load_model(wr), 0);
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("x", testing::ToTensor(in, 3)), 0);
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 1), 0);
    EXPECT_EQ(out.elempack, 4);
    EXPECT_TRUE(testing::SameBits(want, Unpacked(out, Storage::kFp32)));
  }
}

TEST(DeconvolutionArmTest, ResolvedThreadCountIsRecorded) {
  CpuProfile profile(262144, 3);
  const Deconv c{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, false, 0, 4, 4};
  for (int threads : {0, 2}) {
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                             Ints(WeightCount(c), 1, -2, 2), {},
                             ArmOption(Storage::kFp32, true, true, threads),
                             &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(Arm(layer)->gemm_num_threads,
              threads ? threads : get_physical_big_cpu_count());
    EXPECT_GT(Arm(layer)->gemm_num_threads, 0);
  }
}

// Without half arithmetic the layers do not claim half storage, and a
// half-storage option prepares single precision.
TEST(DeconvolutionArmTest, NoHalfStorageWithoutHalfArithmetic) {
  struct Redetect {
    ~Redetect() { redetect_cpu_for_testing(); }
  } redetect;
  ScopedSysctlOverride no_fp16("hw.optional.arm.FEAT_FP16", 0);
  redetect_cpu_for_testing();
  ASSERT_FALSE(cpu_support_arm_fp16());
  for (int index : {kDeconv, kDeconvDw}) {
    LayerPtr probe(create_layer_by_index(index));
    EXPECT_FALSE(probe->support_fp16_storage);
  }
  const Deconv c{8, 12, 0, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 4};
  CheckAgainstPortable(c, {Storage::kFp32, true, false, 1}, 77);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                           Ints(WeightCount(c), 78, -2, 2), Ints(12, 79, -3, 3),
                           ArmOption(Storage::kFp16Storage, true, false), &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_TRUE(Arm(layer)->bias_data_fp16.empty());
  EXPECT_EQ(Arm(layer)->weight_data_packed.elemsize,
            4u * Arm(layer)->weight_data_packed.elempack);
}

// Fields a model file may hold that imply no input channel: -100 from
// create_pipeline, nothing computed from the overflowing products.
TEST(DeconvolutionArmTest, ImpossibleFieldsAreRefused) {
  struct Bad {
    const char* name;
    int index, kw, kh, out, group, weight_count;
  } table[] = {
      {"kernel product above 2^31", kDeconv, 65536, 65536, 3, 0, 27},
      {"kernel product above 2^62", kDeconv, 2147483647, 2147483647, 3, 0, 27},
      {"fewer weights than one channel", kDeconv, 3, 3, 4, 0, 35},
      {"grouped kernel product above 2^31", kDeconvDw, 65536, 65536, 4, 2, 8},
      {"grouped, fewer weights than a group", kDeconvDw, 3, 3, 4, 2, 17},
  };
  for (const Bad& b : table) {
    SCOPED_TRACE(b.name);
    LayerPtr layer(create_layer_by_index(b.index));
    ParamDict pd;
    pd.set_int(0, b.out);
    pd.set_int(1, b.kw);
    pd.set_int(11, b.kh);
    pd.set_int(6, b.weight_count);
    if (b.group)
      pd.set_int(7, b.group);
    ASSERT_EQ(layer->load_param(pd), 0);
    const Tensor model[1] = {
        testing::ToTensor(std::vector<float>(b.weight_count, 1.f))};
    ModelBinFromTensorArray mb(model, 1);
    ASSERT_EQ(layer->load_model(mb), 0);
    EXPECT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, false)),
              -100);
  }
}

// ---- DeconvolutionDepthWiseArm ----

DeconvolutionDepthWiseArm* Dw(const LayerPtr& layer) {
  return dynamic_cast<DeconvolutionDepthWiseArm*>(layer.get());
}

std::vector<Deconv> GroupedTable() {
  return {
      // Depthwise: packs 4 and 1, strides, dilations, crops.
      {8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 6, 5},
      {6, 6, 6, 3, 2, 2, 1, 2, 1, 1, 0, true, 3, 5, 6},
      {16, 16, 16, 5, 4, 1, 3, 1, 0, -233, 8, false, 2, 4, 5},
      {1, 1, 1, 2, 2, 1, 2, 2, 0, 0, 0, true, 0, 5, 5},
      {17, 17, 17, 4, 4, 2, 2, 3, 1, 2, 0, true, 1, 4, 4},
      {32, 32, 32, 1, 1, 1, 2, 2, 0, 0, 0, true, 0, 3, 3},
      // Grouped: inner Deconvolutions, repacking either side.
      {8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 5},
      {8, 8, 4, 3, 3, 1, 1, 1, 0, 1, 0, true, 0, 5, 4},
      {6, 9, 3, 2, 3, 1, 2, 1, 1, 0, 0, false, 3, 5, 5},
      {16, 8, 2, 4, 4, 1, 2, 2, 0, -233, 9, true, 2, 4, 4},
      {12, 24, 3, 3, 3, 2, 1, 2, 0, 0, 0, true, 1, 4, 4},
  };
}

TEST(DeconvolutionDepthWiseArmTest, MatchesPortableOnIntegerData) {
  const Variant variants[] = {{Storage::kFp32, false, false, 1},
                              {Storage::kFp32, true, false, 1},
                              {Storage::kFp32, true, true, 2},
                              {Storage::kBf16, true, false, 1},
                              {Storage::kBf16, false, false, 1}};
  unsigned seed = 600;
  for (const Deconv& c : GroupedTable())
    for (const Variant& v : variants)
      CheckAgainstPortable(c, v, seed++);
}

using DeconvolutionDepthWiseArmHalfTest = ForcedFp16Test;

TEST_F(DeconvolutionDepthWiseArmHalfTest, HalfStorageMatchesPortable) {
  unsigned seed = 700;
  for (const Deconv& c : GroupedTable())
    for (bool packing : {true, false})
      CheckAgainstPortable(c, {Storage::kFp16Storage, packing, false, 1},
                           seed++);
}

TEST(DeconvolutionDepthWiseArmTest, PreparedState) {
  struct Prepared {
    Storage storage;
    int channels;
    bool packing;
    int pack;
  } table[] = {{Storage::kFp32, 8, true, 4}, {Storage::kBf16, 8, true, 4},
               {Storage::kFp32, 6, true, 1}, {Storage::kBf16, 6, true, 1},
               {Storage::kFp32, 8, false, 1}};
  for (const Prepared& p : table) {
    SCOPED_TRACE(std::string(StorageName(p.storage)) + " " +
                 std::to_string(p.channels));
    const Deconv c{p.channels, p.channels, p.channels, 3, 3, 1, 2, 2,
                   0, 0, 0, true, 0, 4, 4};
    // Channel g, position k: 10 g + k.
    std::vector<float> weights;
    for (int g = 0; g < p.channels; g++)
      for (int k = 0; k < 9; k++)
        weights.push_back(10.f * g + k);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c, weights,
                             Ints(p.channels, 3, -2, 2),
                             ArmOption(p.storage, p.packing, false), &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& w = Dw(layer)->weight_data_packed;
    EXPECT_TRUE(Dw(layer)->weight_data.empty());
    EXPECT_FALSE(Dw(layer)->bias_data.empty());
    EXPECT_TRUE(Dw(layer)->group_deconvolutions.empty());
    EXPECT_EQ(w.elempack, p.pack);
    EXPECT_EQ(w.dims, p.pack == 1 ? 1 : 2);
    // Flipped: position 0 holds weight 8, the centre stays; channel 5.
    const size_t at0 = (5 / p.pack * 9 + 0) * p.pack + 5 % p.pack;
    const size_t at4 = (5 / p.pack * 9 + 4) * p.pack + 5 % p.pack;
    if (p.storage == Storage::kFp32) {
      EXPECT_EQ(w.ptr<const float>()[at0], 58.f);
      EXPECT_EQ(w.ptr<const float>()[at4], 54.f);
    } else {
      EXPECT_EQ(bfloat16_to_float32(w.ptr<const uint16_t>()[at0]), 58.f);
      EXPECT_EQ(bfloat16_to_float32(w.ptr<const uint16_t>()[at4]), 54.f);
    }
  }
  // Two groups of 4 -> 4: two inner Deconvolutions of 4 x 9 x 4 weights.
  const Deconv g2{8, 8, 2, 3, 3, 1, 1, 1, 0, 0, 0, true, 0, 4, 4};
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), g2,
                           Ints(WeightCount(g2), 4, -2, 2), Ints(8, 5, -2, 2),
                           ArmOption(Storage::kFp32, true, false), &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(Dw(layer)->group_deconvolutions.size(), 2u);
  for (Layer* inner : Dw(layer)->group_deconvolutions) {
    const auto* d = dynamic_cast<const DeconvolutionArm*>(inner);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->num_output, 4);
    EXPECT_EQ(d->weight_data_size, 4 * 9 * 4);
  }
  EXPECT_TRUE(Dw(layer)->weight_data_packed.empty());
}

// The inner layers write into channel runs of the output: only a repacked
// input or a repacked output takes scratch.
TEST(DeconvolutionDepthWiseArmTest, GroupsWriteIntoTheirChannelRuns) {
  struct Runs {
    Deconv c;
    int blob_allocations, workspace_allocations;
  } table[] = {
      // 4 channels a group, packed by 4 on both sides.
      {{8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 5, 4}, 1, 0},
      // 2 channels a group: input repacked 4 -> 1, groups' output 1 -> 4.
      {{8, 8, 4, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 5, 4}, 1, 2},
      // A crop: the full-size result is scratch.
      {{8, 8, 2, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 4}, 1, 1},
  };
  for (const Runs& r : table) {
    const Deconv& c = r.c;
    SCOPED_TRACE(Describe(c));
    const std::vector<float> weights = Ints(WeightCount(c), 41, -2, 2);
    const std::vector<float> bias = Ints(c.out, 42, -5, 5);
    Dense in;
    in.w = c.w;
    in.h = c.h;
    in.c = c.in;
    in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 43, -3, 3);
    const Dense want = PortableOutput(c, weights, bias, in);
    const Option base = ArmOption(Storage::kFp32, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c, weights,
                             bias, base, &ret);
    ASSERT_EQ(ret, 0);
    const Tensor input = ArmInput(in, Storage::kFp32, base);
    testing::CountingAllocator blobs, workspace;
    Option opt = base;
    opt.blob_allocator = &blobs;
    opt.workspace_allocator = &workspace;
    {
      Tensor out;
      ASSERT_EQ(layer->forward(input, out, opt), 0);
      EXPECT_TRUE(testing::SameBits(want, Unpacked(out, Storage::kFp32)));
    }
    EXPECT_EQ(blobs.allocations(), r.blob_allocations);
    EXPECT_EQ(workspace.allocations(), r.workspace_allocations);
    EXPECT_EQ(workspace.frees(), workspace.allocations());
  }
}

// Stride 2 with kernel 1: odd rows and columns no input reaches hold the
// activated bias.
TEST(DeconvolutionDepthWiseArmTest, UnreachedCellsHoldTheBias) {
  const Deconv c{4, 4, 4, 1, 1, 1, 2, 2, 0, 0, 0, true, 1, 3, 3};
  const std::vector<float> bias = {1.f, -2.f, 3.f, 4.f};
  const Option opt = ArmOption(Storage::kFp32, true, false);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c,
                           {5.f, 5.f, 5.f, 5.f}, bias, opt, &ret);
  ASSERT_EQ(ret, 0);
  Dense in;
  in.w = 3;
  in.h = 3;
  in.c = 4;
  in.v.assign(36, 1.f);
  Tensor out;
  ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp32, opt), out, opt), 0);
  const Dense got = Unpacked(out, Storage::kFp32);
  ASSERT_EQ(got.w, 5);
  for (int q = 0; q < 4; q++)
    for (int y = 0; y < 5; y++)
      for (int x = 0; x < 5; x++) {
        const bool reached = y % 2 == 0 && x % 2 == 0;
        EXPECT_EQ(got.at(q, 0, y, x),
                  std::max(0.f, bias[q] + (reached ? 5.f : 0.f)));
      }
}

TEST(DeconvolutionDepthWiseArmTest, DynamicWeightsMatchPortable) {
  const Deconv c{8, 16, 4, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 4, 5};
  const std::vector<float> weights = Ints(WeightCount(c), 31, -2, 2);
  const std::vector<float> bias = Ints(c.out, 32, -5, 5);
  Dense in;
  in.w = c.w;
  in.h = c.h;
  in.c = c.in;
  in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 33, -3, 3);
  const Dense want = PortableOutput(c, weights, bias, in);
  // Per group input-major: (g, i, o) blocks.
  const int cg = c.in / c.group, og = c.out / c.group, maxk = c.kw * c.kh;
  Dense wblob;
  wblob.w = c.kw;
  wblob.h = c.kh;
  wblob.d = og;
  wblob.c = c.in;
  wblob.v.resize(weights.size());
  for (int g = 0; g < c.group; g++)
    for (int o = 0; o < og; o++)
      for (int i = 0; i < cg; i++)
        for (int k = 0; k < maxk; k++)
          wblob.v[((static_cast<size_t>(g) * cg + i) * og + o) * maxk + k] =
              weights[((static_cast<size_t>(g) * og + o) * cg + i) * maxk + k];
  const std::vector<Tensor> inputs = {testing::ToTensor(in, 3),
                                      testing::ToTensor(wblob, 4),
                                      testing::ToTensor(bias)};
  LayerPtr layer(create_layer_by_index(kDeconvDw));
  ASSERT_EQ(LoadParams(layer.get(), c, true), 0);
  ModelBinFromTensorArray mb(nullptr, 0);
  ASSERT_EQ(layer->load_model(mb), 0);
  const Option opt = ArmOption(Storage::kFp32, true, false);
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  std::vector<Tensor> outs(1);
  ASSERT_EQ(layer->forward(inputs, outs, opt), 0);
  EXPECT_TRUE(testing::SameBits(want, Unpacked(outs[0], Storage::kFp32)));
}

TEST(DeconvolutionDepthWiseArmTest, RefusesInputThePreparedStateCannotServe) {
  const Deconv depthwise{8, 8, 8, 3, 3, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
  const Deconv grouped{8, 8, 2, 3, 3, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
  for (const Deconv& c : {depthwise, grouped}) {
    SCOPED_TRACE(Describe(c));
    const Option opt = ArmOption(Storage::kFp32, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c,
                             Ints(WeightCount(c), 6, -2, 2), {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(layer->create_pipeline(opt), 0);
    Dense in;
    in.w = 4;
    in.h = 4;
    in.c = 8;
    in.v.assign(128, 1.f);
    Tensor packed8;
    convert_packing(testing::ToTensor(in, 3), packed8, 8, opt);
    // Four channels: a depthwise split by the input where the weights are
    // grouped, or too few channels for the depthwise weights.
    Dense fewer = in;
    fewer.c = 4;
    fewer.v.resize(64);
    const Tensor bad[] = {packed8, testing::ToTensor(fewer, 3)};
    for (const Tensor& b : bad) {
      LogCapture log;
      Tensor out;
      EXPECT_EQ(layer->forward(b, out, opt), -1);
      EXPECT_EQ(log.Lines().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qvex
