// Differential harness for the pointwise layers: every optimised class of
// the registry against its generic class with the same parameters and
// weights, over shapes of 1 to 4 dimensions (extents 1..37, hitting every
// block and remainder), packs 1/4/8 and the storages the class accepts.
// Exact where the arithmetic is, a stated bound for the vector
// approximations, and for 16-bit storage the generic result on the
// storage-rounded input within the storage's rounding.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/half.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

struct Shape {
  int dims, w, h, d, c;
};

const Shape kShapes[] = {
    {1, 1, 1, 1, 1},   {1, 37, 1, 1, 1},  {1, 16, 1, 1, 1},  {1, 24, 1, 1, 1},
    {2, 37, 8, 1, 1},  {2, 3, 16, 1, 1},  {2, 1, 4, 1, 1},   {2, 5, 3, 1, 1},
    {3, 1, 1, 1, 8},   {3, 7, 1, 1, 4},   {3, 5, 3, 1, 8},   {3, 19, 2, 1, 24},
    {3, 37, 1, 1, 16}, {3, 2, 2, 1, 3},   {4, 3, 2, 5, 8},   {4, 1, 1, 1, 4},
    {4, 7, 3, 2, 16},
};

enum Storage { kFp32, kFp16, kFp16Arith, kBf16 };
const char* const kStorageNames[] = {"fp32", "fp16", "fp16-arith", "bf16"};

struct Tolerance {
  // |got - expect| <= rel * max(|expect|, scale); rel 0 demands equality.
  double rel;
  double scale;
};

struct LayerCase {
  const char* name;
  int index;
  void (*configure)(ParamDict& pd);
  // Per-entry weight vectors loaded in order (64 entries each); |kinds|
  // says how each is drawn: 's' signed, 'p' positive.
  const char* weights;
  float lo, hi;
  Tolerance fp32;
  // The approximation's own share for 16-bit paths (rounding added on top).
  Tolerance approx16;
  Tolerance half_arith;
  // Times a 16-bit path rounds each value to its storage.
  int roundings;
  // The class has one half kernel, computing in half precision for both
  // half-precision options.
  bool one_half_kernel = false;
};

constexpr int kEntries = 64;

void NoParams(ParamDict&) {}
void DropoutParams(ParamDict& pd) { pd.set_float(0, 0.37f); }
void LeakyParams(ParamDict& pd) { pd.set_float(0, 0.1f); }
void BatchNormParams(ParamDict& pd) {
  pd.set_int(0, kEntries);
  pd.set_float(1, 0.001f);
}
void BiasParams(ParamDict& pd) { pd.set_int(0, kEntries); }
void ScaleParams(ParamDict& pd) {
  pd.set_int(0, kEntries);
  pd.set_int(1, 1);
}
void ScaleNoBiasParams(ParamDict& pd) { pd.set_int(0, kEntries); }
void PReLUParams(ParamDict& pd) { pd.set_int(0, kEntries); }
void PReLUSharedParams(ParamDict& pd) { pd.set_int(0, 1); }
void LRNParams(ParamDict& pd) {
  pd.set_int(1, 3);
  pd.set_float(2, 0.5f);
}
template <int Axis>
void SoftmaxParams(ParamDict& pd) {
  pd.set_int(0, Axis);
  pd.set_int(1, 1);
}

const Tolerance kExact = {0, 1};
// vec_exp_half within 8 half ulps, sums and reciprocal in half precision.
const Tolerance kHalfSoftmax = {4e-3, 1e-2};

const LayerCase kCases[] = {
    {"AbsVal", 0, NoParams, "", -8, 8, kExact, kExact, kExact, 1},
    {"Dropout", 9, DropoutParams, "", -8, 8, kExact, kExact, kExact, 1},
    {"ReLU", 26, NoParams, "", -8, 8, kExact, kExact, kExact, 1},
    {"ReLU leaky", 26, LeakyParams, "", -8, 8, kExact, kExact, kExact, 1},
    {"Bias", 3, BiasParams, "s", -8, 8, kExact, kExact, kExact, 1},
    {"Scale", 29, ScaleParams, "ss", -8, 8, kExact, kExact, kExact, 1},
    {"Scale without bias", 29, ScaleNoBiasParams, "s", -8, 8, kExact, kExact, kExact, 1},
    {"PReLU", 23, PReLUParams, "s", -8, 8, kExact, kExact, {1.0 / 1024, 1}, 1},
    {"PReLU shared", 23, PReLUSharedParams, "s", -8, 8, kExact, kExact, {1.0 / 1024, 1}, 1},
    {"BatchNorm", 2, BatchNormParams, "sspp", -8, 8, kExact, kExact, {1.0 / 256, 8}, 1},
    // One Newton step on the reciprocal estimate.
    {"Sigmoid", 30, NoParams, "", -12, 12, {6.2e-5, 1e-3}, {6.2e-5, 1e-3}, {4e-3, 1}, 1},
    // vec_pow: a few ulp.
    {"LRN", 18, LRNParams, "", -4, 4, {4e-6, 1e-6}, {4e-6, 1e-6}, kExact, 1},
    // vec_exp within 2 ulp, sums in another order.
    {"Softmax axis 0", 32, SoftmaxParams<0>, "", -6, 6, {4e-6, 1e-6}, {4e-6, 1e-6}, kHalfSoftmax, 2, true},
    {"Softmax axis 1", 32, SoftmaxParams<1>, "", -6, 6, {4e-6, 1e-6}, {4e-6, 1e-6}, kHalfSoftmax, 2, true},
    {"Softmax axis 2", 32, SoftmaxParams<2>, "", -6, 6, {4e-6, 1e-6}, {4e-6, 1e-6}, kHalfSoftmax, 2, true},
    {"Softmax axis 3", 32, SoftmaxParams<3>, "", -6, 6, {4e-6, 1e-6}, {4e-6, 1e-6}, kHalfSoftmax, 2, true},
    {"Softmax axis -1", 32, SoftmaxParams<-1>, "", -6, 6, {4e-6, 1e-6}, {4e-6, 1e-6}, kHalfSoftmax, 2, true},
};

float RoundToStorage(float v, Storage s) {
  if (s == kBf16)
    return bfloat16_to_float32(float32_to_bfloat16(v));
  if (s == kFp16 || s == kFp16Arith)
    return float16_to_float32(float32_to_float16(v));
  return v;
}

Tensor MakeInput(const Shape& s, uint32_t seed, float lo, float hi, Storage st) {
  Tensor t;
  t.create_nd_packed(s.dims, s.w, s.h, s.d, s.c, 4u, 1, nullptr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int q = 0; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    for (size_t i = 0; i < t.cstep; i++)
      p[i] = RoundToStorage(dist(rng), st);
  }
  return t;
}

std::vector<Tensor> MakeWeights(const char* kinds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> sdist(-2.f, 2.f);
  std::uniform_real_distribution<float> pdist(0.25f, 3.f);
  std::vector<Tensor> out;
  for (const char* k = kinds; *k; k++) {
    Tensor v;
    v.create_1d(kEntries, 4u, nullptr);
    for (int i = 0; i < kEntries; i++)
      v.ptr<float>()[i] = *k == 'p' ? pdist(rng) : sdist(rng);
    out.push_back(v);
  }
  return out;
}

Layer* MakeLayer(const LayerCase& c, bool optimised,
                 const std::vector<Tensor>& weights) {
  const LayerRegistryEntry& entry = layer_registry()[c.index];
  LayerCreatorFunc creator = optimised ? entry.optimised_creator : entry.creator;
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  ParamDict pd;
  c.configure(pd);
  EXPECT_EQ(layer->load_param(pd), 0);
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  EXPECT_EQ(layer->load_model(mb), 0);
  return layer;
}

// The storages and packs a class accepts by its flags.
std::vector<std::pair<Storage, int>> Variants(const Layer& layer, const Shape& s) {
  const int outer = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
  std::vector<std::pair<Storage, int>> out;
  auto add = [&](Storage st, std::initializer_list<int> packs) {
    for (int p : packs)
      if ((p == 1 || layer.support_packing) && outer % p == 0)
        out.push_back({st, p});
  };
  add(kFp32, {1, 4});
  if (layer.support_bf16_storage)
    add(kBf16, {1, 4});
  if (layer.support_fp16_storage) {
    add(kFp16, {1, 4});
    add(kFp16Arith, {1, 4, 8});
  }
  return out;
}

Tensor ToStorage(const Tensor& in, Storage st, int pack) {
  Option opt;
  Tensor packed;
  convert_packing(in, packed, pack, opt);
  Tensor out;
  if (st == kFp32)
    return packed.clone(nullptr);
  if (st == kBf16)
    cast_float32_to_bfloat16(packed, out, opt);
  else
    cast_float32_to_float16(packed, out, opt);
  return out;
}

Tensor ToFloat(const Tensor& in, Storage st) {
  Option opt;
  Tensor f;
  if (st == kFp32)
    f = in;
  else if (st == kBf16)
    cast_bfloat16_to_float32(in, f, opt);
  else
    cast_float16_to_float32(in, f, opt);
  Tensor out;
  convert_packing(f, out, 1, opt);
  return out;
}

double StorageRel(Storage st) {
  return st == kBf16 ? 1.0 / 128 : st == kFp32 ? 0 : 1.0 / 2048;
}

TEST(PointwiseVariantsTest, OptimisedMatchesGeneric) {
  int compared = 0;
  for (const LayerCase& c : kCases) {
    const std::vector<Tensor> weights = MakeWeights(c.weights, 5);
    Layer* generic = MakeLayer(c, false, weights);
    Layer* optimised = MakeLayer(c, true, weights);
    ASSERT_NE(generic, nullptr) << c.name;
    ASSERT_NE(optimised, nullptr) << c.name;
    for (const Shape& s : kShapes) {
      for (const auto& variant : Variants(*optimised, s)) {
        const Storage st = variant.first;
        const int pack = variant.second;
        SCOPED_TRACE(::testing::Message()
                     << c.name << " " << kStorageNames[st] << " pack " << pack
                     << " dims " << s.dims << " w " << s.w << " h " << s.h
                     << " d " << s.d << " c " << s.c);
        const Tensor in = MakeInput(s, 11u + s.w * 7u + s.c, c.lo, c.hi, st);
        Tensor expect = in.clone(nullptr);
        ASSERT_EQ(generic->forward_inplace(expect, Option()), 0);

        Option opt;
        opt.use_packing_layout = true;
        opt.use_bf16_storage = st == kBf16;
        opt.use_fp16_storage = st == kFp16 || st == kFp16Arith;
        opt.use_fp16_arithmetic = st == kFp16Arith;
        Tensor work = ToStorage(in, st, pack);
        ASSERT_EQ(work.elempack, pack);
        ASSERT_EQ(optimised->forward_inplace(work, opt), 0);
        const Tensor got = ToFloat(work, st);
        ASSERT_EQ(got.elempack, 1);

        const bool half_kernel = st == kFp16Arith || (st == kFp16 && c.one_half_kernel);
        const Tolerance tol = st == kFp32 ? c.fp32 : half_kernel ? c.half_arith : c.approx16;
        const double rel = tol.rel + StorageRel(st) * c.roundings;
        const size_t n = static_cast<size_t>(s.w) * s.h * s.d;
        for (int q = 0; q < got.c; q++) {
          const float* e = expect.channel_ptr<const float>(q);
          const float* g = got.channel_ptr<const float>(q);
          for (size_t i = 0; i < n; i++) {
            if (rel == 0) {
              ASSERT_EQ(memcmp(&e[i], &g[i], 4), 0)
                  << "channel " << q << " index " << i << ": " << e[i] << " vs " << g[i];
              continue;
            }
            // Half precision steps by 2^-24 below its normal range.
            const double bound =
                rel * std::max(std::fabs(static_cast<double>(e[i])), tol.scale) +
                (st == kFp16 || st == kFp16Arith ? c.roundings * 0x1p-24 : 0);
            ASSERT_LE(std::fabs(static_cast<double>(g[i]) - e[i]), bound)
                << "channel " << q << " index " << i << ": " << e[i] << " vs " << g[i];
          }
        }
        compared++;
      }
    }
    delete generic;
    delete optimised;
  }
  // Every case ran on at least its fp32 variants.
  EXPECT_GE(compared, static_cast<int>(sizeof(kCases) / sizeof(kCases[0])) * 10);
}

}  // namespace
}  // namespace qvex
