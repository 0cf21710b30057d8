// What the tests of the two transposed arm classes share: layer shapes and
// their parameters, inputs packed and cast as a net hands them over,
// outputs read back unpacked, the storages' own rounding computed apart
// from the library, and the differential against the portable classes
// (bit for bit on integer-valued data, where every summation order gives
// the same sum, after the storage's rounding of that exact sum).
//
//   const Deconv c{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 5, 4};
//   CheckAgainstPortable(c, {Storage::kBf16, true, false, 1}, 7);
//
// Header-only; test threads only.
#ifndef QVEX_LAYER_ARM_DECONVOLUTION_ARM_TESTING_H_
#define QVEX_LAYER_ARM_DECONVOLUTION_ARM_TESTING_H_

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/layer.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/deconvolution_half_kernels.h"
#include "qvex/layer/deconvolution.h"
#include "qvex/layer/deconvolution_depthwise.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/option.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace deconvolution_testing {

using testing::Dense;
using testing::LayerPtr;
using testing::PlainOption;

constexpr int kDeconv = 8;  // registry indexes
constexpr int kDeconvDw = 51;

enum class Storage { kFp32, kBf16, kFp16Storage, kFp16Arith };

inline const char* StorageName(Storage s) {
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

inline std::string Describe(const Deconv& c) {
  char s[200];
  snprintf(s, sizeof(s),
           "in %d out %d group %d k %dx%d d %d s %d,%d opad %d pad %d "
           "outw %d bias %d act %d input %dx%d",
           c.in, c.out, c.group, c.kw, c.kh, c.dilation, c.stride_w,
           c.stride_h, c.output_pad, c.pad, c.output_w, c.bias ? 1 : 0,
           c.activation, c.w, c.h);
  return s;
}

inline int Group(const Deconv& c) {
  return c.group ? c.group : 1;
}

inline size_t WeightCount(const Deconv& c) {
  return static_cast<size_t>(c.out) * (c.in / Group(c)) * c.kw * c.kh;
}

inline std::vector<float> Ints(size_t n, unsigned seed, int lo, int hi) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v)
    x = static_cast<float>(dist(gen));
  return v;
}

inline std::vector<float> ActivationParams(int type) {
  if (type == 2)
    return {0.25f};
  if (type == 3)
    return {-3.f, 5.f};
  if (type == 6)
    return {0.2f, 0.5f};
  return {};
}

inline void FillParams(ParamDict& pd, const Deconv& c, bool dynamic = false) {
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

inline int LoadParams(Layer* layer, const Deconv& c, bool dynamic = false) {
  ParamDict pd;
  FillParams(pd, c, dynamic);
  return layer->load_param(pd);
}

// |raw| loaded and prepared; |force_fp16| claims half storage support (the
// half-storage kernels need no half instructions).
inline LayerPtr Prepare(Layer* raw, const Deconv& c, const std::vector<float>& weights,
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

inline Option ArmOption(Storage s, bool packing, bool sgemm, int threads = 1) {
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
inline Tensor ArmInput(const Dense& in, Storage s, const Option& opt) {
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

inline Dense Unpacked(const Tensor& out, Storage s) {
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
inline float Stored(float v, Storage s) {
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

inline Layer* Portable(const Deconv& c) {
  return c.group ? static_cast<Layer*>(new DeconvolutionDepthWise)
                 : static_cast<Layer*>(new Deconvolution);
}

inline Dense PortableOutput(const Deconv& c, const std::vector<float>& weights,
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
inline std::vector<Deconv> Table() {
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

inline void CheckAgainstPortable(const Deconv& c, const Variant& v, unsigned seed) {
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

inline bool HalfArithmetic() {
  return deconvolution_half_kernels() != nullptr && cpu_support_arm_fp16();
}

}  // namespace deconvolution_testing
}  // namespace qvex

#endif  // QVEX_LAYER_ARM_DECONVOLUTION_ARM_TESTING_H_
