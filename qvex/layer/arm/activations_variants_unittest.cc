// The optimised activation classes against their generic classes over a
// table of shapes (dims 1-4, extents 1..37), packs 1/4/8 and the storages:
// exact for the clamping kernels, a stated bound for the approximations,
// the generic result rounded to the storage for 16-bit tensors.
#include "qvex/layer/arm/activations_arm.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"
#include "qvex/half.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer_registry.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// The test divides the outermost extent by the pack: w for 1-D, h for 2-D, c for 3-D and 4-D.
struct Shape {
  int dims, w, h, d, c;  // unpacked
};

// Extents such as 37 and 7 leave values over after the four-lane blocks; others, such as 16 and
// 24, divide by 4 and 8 so that the packed cases run too. A single-precision run of 37 takes two
// rounds of 16, one of 4 and one scalar value.
const Shape kShapes[] = {
    {1, 1, 1, 1, 1},  {1, 7, 1, 1, 1},   {1, 16, 1, 1, 1}, {1, 37, 1, 1, 1}, {2, 3, 8, 1, 1},
    {2, 37, 4, 1, 1}, {2, 5, 1, 1, 1},   {3, 1, 1, 1, 8},  {3, 5, 3, 1, 8},  {3, 17, 1, 1, 24},
    {3, 2, 2, 1, 16}, {3, 19, 2, 1, 3},  {4, 3, 2, 2, 8},  {4, 5, 1, 3, 1},
};

// kHalf and kHalfArith hold the same half values; they differ only in the use_fp16_arithmetic
// option.
enum class St { kFloat32, kHalf, kHalfArith, kBfloat16 };

// The bound for an expected value e is |e| * rel + abs, to which the test adds the rounding of a
// 16-bit storage.
struct Kind {
  const char* type;
  const char* params;  // one float parameter pair "a b" for ids 0 and 1, or ""
  double rel, abs;     // bound of the single-precision blocks
};

// The vector approximations' bounds: vec_tanh within 8 ulp, vec_exp and
// vec_log within 2 ulp, composed; the clamping kernels are exact but for the
// clamp-versus-threshold rounding at the two ends of the linear piece.
const Kind kKinds[] = {
    {"TanH", "", 2e-6, 1e-7},          {"Clip", "-1.5 2.25", 0, 0},
    {"Clip", "", 0, 0},                {"HardSigmoid", "", 1e-7, 1e-7},
    {"HardSigmoid", "0.3 0.4", 1e-7, 1e-7}, {"SELU", "", 4e-7, 1e-7},
    {"HardSwish", "", 1e-7, 1e-7},     {"Mish", "", 4e-6, 1e-6},
    {"Swish", "", 1e-6, 1e-7},         {"GELU", "tanh", 4e-6, 1e-6},
    {"GELU", "erfc", 0, 0},
};

// Makes a packed single-precision tensor. The caller must make sure the outer extent divides by
// pack, since the division here drops a remainder. The seeded generator gives the same values for
// the same shape and pack, so the storages of one case start from the same numbers.
Tensor Make(const Shape& s, int pack, uint32_t seed) {
  const int outer = (s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c) / pack;
  const size_t es = 4u * pack;
  Tensor t;
  if (s.dims == 1)
    t.create_1d_packed(outer, es, pack, nullptr);
  else if (s.dims == 2)
    t.create_2d_packed(s.w, outer, es, pack, nullptr);
  else if (s.dims == 3)
    t.create_3d_packed(s.w, s.h, outer, es, pack, nullptr);
  else
    t.create_4d_packed(s.w, s.h, s.d, outer, es, pack, nullptr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-12.f, 12.f);
  for (size_t i = 0; i < t.total() * pack; i++)
    t.ptr<float>()[i] = dist(rng);
  return t;
}

// Single precision is cloned and not returned as is, because the kernel then overwrites the result
// in place while the original values are still needed for the expectation.
Tensor ToStorage(const Tensor& t, St st) {
  Tensor out;
  if (st == St::kFloat32)
    return t.clone(nullptr);
  if (st == St::kBfloat16)
    cast_float32_to_bfloat16(t, out, Option());
  else
    cast_float32_to_float16(t, out, Option());
  return out;
}

Tensor ToFloat(const Tensor& t, St st) {
  Tensor out;
  if (st == St::kFloat32)
    return t;
  if (st == St::kBfloat16)
    cast_bfloat16_to_float32(t, out, Option());
  else
    cast_float16_to_float32(t, out, Option());
  return out;
}

// Builds the generic or the optimised class from the same registry entry and parameters.
// load_param runs before create_pipeline because the optimised GELU decides there, from its loaded
// form, whether to keep its flags.
std::unique_ptr<Layer> Create(const Kind& k, bool optimised) {
  const LayerRegistryEntry& e = layer_registry()[layer_to_index(k.type)];
  std::unique_ptr<Layer> layer((optimised ? e.optimised_creator : e.creator)(nullptr));
  ParamDict pd;
  float a, b;
  // Two numbers must be read for the pair to count. An empty string and the words \"tanh\" and
  // \"erfc\" yield none, so those kinds keep their default floats.
  if (sscanf(k.params, "%f %f", &a, &b) == 2) {
    pd.set_float(0, a);
    pd.set_float(1, b);
  }
  // \"erfc\" sets nothing and relies on the default form.
  if (strcmp(k.params, "tanh") == 0)
    pd.set_int(0, 1);
  EXPECT_EQ(layer->load_param(pd), 0);
  EXPECT_EQ(layer->create_pipeline(Option()), 0);
  return layer;
}

// The optimised constructors read cpu_support_arm_fp16 once, so it must report support while a
// layer is created; otherwise the half cases would be skipped and the flag checks would fail.
class ActivationVariantsTest : public ForcedFp16Test {};

// Runs each kind over storages, packs and shapes, and compares the optimised result with the
// generic class run on the same stored inputs. SELU and the erfc form of GELU drop out of all but
// the single-precision, pack 1 cases because their flags are off.
TEST_F(ActivationVariantsTest, OptimisedMatchesGeneric) {
  for (const Kind& kind : kKinds)
    for (St st : {St::kFloat32, St::kHalf, St::kHalfArith, St::kBfloat16})
      for (int pack : {1, 4, 8})
        for (const Shape& s : kShapes) {
          // A shape whose outer extent is not a multiple of the pack is left out: 37 runs only
          // with pack 1, 16 with all three.
          const int outer = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
          if (outer % pack != 0)
            continue;
          auto optimised = Create(kind, true);
          auto generic = Create(kind, false);
          // A class takes only what its flags allow; the extractor hands it
          // nothing else.
          if ((pack > 1 && !optimised->support_packing) ||
              (st != St::kFloat32 && st != St::kBfloat16 && !optimised->support_fp16_storage) ||
              (st == St::kBfloat16 && !optimised->support_bf16_storage))
            continue;
          SCOPED_TRACE(::testing::Message()
                       << kind.type << " [" << kind.params << "] storage " << static_cast<int>(st)
                       << " pack " << pack << " dims " << s.dims << " w " << s.w << " h " << s.h
                       << " d " << s.d << " c " << s.c);
          const Tensor values = Make(s, pack, 41);
          Tensor data = ToStorage(values, st);
          Option opt;
          opt.use_fp16_storage = st == St::kHalf || st == St::kHalfArith;
          opt.use_fp16_arithmetic = st == St::kHalfArith;
          opt.use_bf16_storage = st == St::kBfloat16;
          ASSERT_EQ(optimised->forward_inplace(data, opt), 0);
          const Tensor got = ToFloat(data, st);

          // Generic on the values the storage held, in single precision,
          // each channel's run as one elempack-1 vector.
          Tensor expect = ToFloat(ToStorage(values, st), st);
          // values.w, h and d are packed extents, so multiplying by pack gives back the floats in
          // one channel. For 1-D w = 16 with pack 8 that is 2 * 8 = 16.
          const size_t run = static_cast<size_t>(values.w) * values.h * values.d * pack;
          for (int q = 0; q < expect.c; q++) {
            // The view has no storage of its own, so the generic kernel writes its results
            // straight into expect. Inputs passed through the storage first, so their rounding is
            // the same on both sides and needs no room in the bound.
            Tensor flat = Tensor::create_external(expect.channel_ptr<float>(q), 1,
                                                  static_cast<int>(run), 1, 1, 1, 4u, 1);
            ASSERT_EQ(generic->forward_inplace(flat, Option()), 0);
          }
          // One unit of the storage's precision for 16-bit results.
          const double storage_rel = st == St::kBfloat16 ? 1.0 / 128
                                     : st == St::kFloat32 ? 0.0
                                                          : 1.0 / 1024;
          for (int q = 0; q < got.c; q++)
            for (size_t i = 0; i < run; i++) {
              const float g = got.channel_ptr<float>(q)[i];
              const float e = expect.channel_ptr<float>(q)[i];
              // For TanH in half with e = 1 this comes to about 0.00098, nearly all of it from the
              // storage. The absolute terms matter near zero, where the relative part vanishes.
              // Clip in single precision has a bound of 0 and must match exactly.
              const double bound = fabs(e) * (kind.rel + storage_rel) + kind.abs +
                                   (storage_rel ? 6e-8 : 0.0);
              ASSERT_LE(fabs(static_cast<double>(g) - e), bound)
                  << "channel " << q << " index " << i << ": " << g << " vs " << e;
            }
        }
}

// Checks exact results at saturation points, zeros, infinity and NaN. With eight equal values only
// the vector blocks run, so the scalar remainder is not covered here.
TEST_F(ActivationVariantsTest, EdgeValues) {
  const float inf = INFINITY;
  struct Case {
    const char* type;
    const char* params;
    float x;
    float expect;
  } cases[] = {
      {"Mish", "", 100.f, 100.f},  // vec_exp clamps at 88.376
      {"TanH", "", 9.f, 1.f},       {"TanH", "", -20.f, -1.f},  {"TanH", "", 5e-5f, 5e-5f},
      {"TanH", "", -0.f, -0.f},     {"Clip", "", inf, 3.40282347e38f},
      {"Clip", "", NAN, NAN},       {"SELU", "", 0.f, 0.f},     {"HardSwish", "", 3.f, 3.f},
      {"HardSwish", "", -3.f, 0.f}, {"HardSigmoid", "", 2.5f, 1.f},
      {"Swish", "", NAN, NAN},      {"GELU", "tanh", 0.f, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.x);
    // The two zeros fill the bound fields, which Create does not read.
    auto layer = Create({c.type, c.params, 0, 0}, true);
    Tensor t;
    t.create_1d(8, 4u, nullptr);  // two vector blocks
    for (int i = 0; i < 8; i++)
      t.ptr<float>()[i] = c.x;
    ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
    for (int i = 0; i < 8; i++) {
      const float g = t.ptr<float>()[i];
      // NaN compares unequal to itself, so it needs its own test.
      EXPECT_TRUE((isnan(g) && isnan(c.expect)) || g == c.expect) << i << ": " << g;
      // Below 1e-4 tanh is the identity, sign of zero included.
      if (c.x == 0.f && strcmp(c.type, "TanH") == 0) {
        // The comparison above accepts 0 for -0, so the sign bit is checked separately; the one
        // TanH case with x equal to zero uses -0.
        EXPECT_TRUE(signbit(g));
      }
    }
  }
}

TEST_F(ActivationVariantsTest, BlocksThenLibraryRemainder) {
  // Seven values: four through vec_tanh, three through tanhf.
  auto layer = Create({"TanH", "", 0, 0}, true);
  Tensor t;
  t.create_1d(7, 4u, nullptr);
  // The last three inputs repeat the first three, so the same numbers pass through both the block
  // and the scalar code.
  const float x[7] = {0.3f, -1.7f, 2.2f, 0.9f, 0.3f, -1.7f, 2.2f};
  memcpy(t.ptr<float>(), x, sizeof(x));
  ASSERT_EQ(layer->forward_inplace(t, Option()), 0);
  float block[4];
  vst1q_f32(block, vec_tanh(vld1q_f32(x)));
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(t.ptr<float>()[i], block[i]) << i;
  for (int i = 4; i < 7; i++) {
    volatile float v = x[i];  // the library's tanhf, not the compiler's
    EXPECT_EQ(t.ptr<float>()[i], tanhf(v)) << i;
  }
}

// Checks the flags after create_pipeline has run, since that is where the erfc form of GELU gives
// up what its constructor set.
TEST_F(ActivationVariantsTest, FlagsAndTheErfcGelu) {
  const char* with_storage[] = {"TanH", "Clip", "HardSigmoid", "HardSwish", "Mish", "Swish"};
  for (const char* type : with_storage) {
    SCOPED_TRACE(type);
    auto layer = Create({type, "", 0, 0}, true);
    EXPECT_TRUE(layer->support_packing);
    EXPECT_TRUE(layer->support_bf16_storage);
    EXPECT_TRUE(layer->support_fp16_storage);
    EXPECT_TRUE(layer->support_inplace);
  }
  // The optimised SELU has no constructor that sets flags, so all three keep the value they had in
  // its base classes.
  auto selu = Create({"SELU", "", 0, 0}, true);
  EXPECT_FALSE(selu->support_packing || selu->support_bf16_storage || selu->support_fp16_storage);
  auto tanh_form = Create({"GELU", "tanh", 0, 0}, true);
  EXPECT_TRUE(tanh_form->support_packing && tanh_form->support_fp16_storage);
  auto erfc_form = Create({"GELU", "erfc", 0, 0}, true);
  EXPECT_FALSE(erfc_form->support_packing || erfc_form->support_bf16_storage ||
               erfc_form->support_fp16_storage);
}

}  // namespace
}  // namespace qvex
