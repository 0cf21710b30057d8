// The optimised int8 classes against their generic classes: every shape of
// the table (dims 1-3, extents 1..37 around the 4- and 8-lane blocks), packs
// 1/4/8, the three floating-point storages and the packing option. Where the
// arithmetic is the same the bytes must be identical; half arithmetic is
// checked against its own scalar model (half-rounded scale and product).
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/testing/forced_fp16.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"
#include "qvex/half.h"
#include "qvex/layer/arm/dequantize_arm.h"
#include "qvex/layer/arm/quantize_arm.h"
#include "qvex/layer/arm/requantize_arm.h"
#include "qvex/layer/int8.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Extents beyond dims stay 1, so w * h * c is the number of values at every rank.
struct Shape {
  int dims, w, h, c;  // unpacked
};

// The outer extent decides which packs a shape takes part in and, at pack 4, whether the packed
// count is even: 12 channels make 3 units, 24 make 6.
const Shape kShapes[] = {
    {1, 1, 1, 1},  {1, 4, 1, 1},  {1, 5, 1, 1},  {1, 8, 1, 1},   {1, 24, 1, 1},
    {1, 37, 1, 1}, {2, 3, 8, 1},  {2, 37, 4, 1}, {2, 1, 16, 1},  {2, 9, 1, 1},
    {2, 8, 24, 1}, {3, 1, 1, 8},  {3, 5, 3, 8},  {3, 7, 1, 24},  {3, 37, 1, 4},
    {3, 2, 2, 16}, {3, 3, 1, 12}, {3, 17, 2, 1}, {3, 16, 1, 32}, {3, 1, 37, 8},
};

// kHalf and kHalfArith hold the same bytes; only the options passed to the layer tell them apart.
enum class St { kFloat32, kHalf, kHalfArith, kBfloat16 };
const char* Name(St s) {
  switch (s) {
    case St::kFloat32:
      return "fp32";
    case St::kHalf:
      return "fp16 storage";
    case St::kHalfArith:
      return "fp16 arithmetic";
    default:
      return "bf16";
  }
}

// The extent that packing divides, which is also the number of entries that can have their own
// scale or bias.
int Outer(const Shape& s) { return s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c; }

// Unpacked single-precision values (or 32-bit integers when |ints|),
// including exact ties of the int8 rounding.
Tensor Make(const Shape& s, uint32_t seed, bool ints) {
  Tensor t;
  if (s.dims == 1)
    t.create_1d(s.w, 4u, nullptr);
  else if (s.dims == 2)
    t.create_2d(s.w, s.h, 4u, nullptr);
  else
    t.create_3d(s.w, s.h, s.c, 4u, nullptr);
  std::mt19937 rng(seed);
  for (int q = 0; q < t.c; q++) {
    unsigned char* p = t.channel_ptr<unsigned char>(q);
    for (int i = 0; i < t.w * t.h; i++) {
      const int r = static_cast<int>(rng() % 2001) - 1000;
      if (ints) {
        // 16777217 is 2^24 + 1, the first integer a float cannot hold, so the conversion to float
        // has to round. It appears only where w * h is at least 17; the other values stay within
        // 37000 of zero.
        const int32_t v = i % 17 == 16 ? 16777217 : r * 37;
        memcpy(p + 4 * i, &v, 4);
      } else {
        // The division is between integers, so every fifth value is a whole number plus a half: r
        // = -37 gives -3 + 0.5 = -2.5.
        const float v = i % 5 == 4 ? static_cast<float>(r / 10) + 0.5f : r * 0.173f;
        memcpy(p + 4 * i, &v, 4);
      }
    }
  }
  return t;
}

// The seed fixes the sequence, so a failing case repeats. With lo equal to hi every entry is that
// value.
Tensor Vector(int n, uint32_t seed, float lo, float hi) {
  Tensor t;
  t.create_1d(n, 4u, nullptr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int i = 0; i < n; i++)
    t.ptr<float>()[i] = dist(rng);
  return t;
}

// Values as the storage holds them (rounded toward zero for half, truncated
// for bfloat16), still unpacked float.
Tensor RoundToStorage(const Tensor& t, St st) {
  // Works on a copy. The generic class must start from what the optimised one will read, otherwise
  // the loss from narrowing the input would show up as a difference between the kernels.
  Tensor r = t.clone(nullptr);
  for (size_t i = 0; i < r.total(); i++) {
    float& v = r.ptr<float>()[i];
    if (st == St::kBfloat16)
      v = bfloat16_to_float32(float32_to_bfloat16(v));
    else if (st != St::kFloat32)
      v = float16_to_float32(float32_to_float16(v));
  }
  return r;
}

// |t| packed by |pack| and stored in |st|.
Tensor ToLayout(const Tensor& t, int pack, St st) {
  Tensor packed;
  convert_packing(t, packed, pack, Option());
  // Callers skip shapes whose outer extent is not a multiple of pack. A conversion that came back
  // with another elempack would exercise a different path from the one the trace names.
  EXPECT_EQ(packed.elempack, pack);
  Tensor stored;
  // The 32-bit integer accumulators also come through here as kFloat32: they are packed by element
  // size and must not be cast.
  if (st == St::kFloat32)
    return packed;
  if (st == St::kBfloat16)
    cast_float32_to_bfloat16(packed, stored, Option());
  else
    cast_float32_to_float16(packed, stored, Option());
  return stored;
}

Option OptionsFor(St st, bool packing) {
  Option opt;
  opt.use_packing_layout = packing;
  // Written for every storage, false included: bfloat16 and half lanes are equally wide, so a
  // layer can tell them apart only by the options.
  opt.use_fp16_storage = st == St::kHalf || st == St::kHalfArith;
  opt.use_fp16_arithmetic = st == St::kHalfArith;
  opt.use_bf16_storage = st == St::kBfloat16;
  return opt;
}

// |v| rounded to the nearest half-precision value, ties to even (the
// processor's conversion), as a float.
float NearestHalf(float v) {
  if (isnan(v))
    return v;
  // 65520 lies halfway between the largest half, 65504, and 65536; the tie goes to infinity. Just
  // below it, h + 1 further down is the infinity pattern, whose distance is infinite, so 65504 is
  // chosen.
  if (fabs(v) >= 65520.f)
    return copysignf(INFINITY, v);
  // Scaling by 2^24 turns the subnormal steps into integers, and nearbyint sends ties to even in
  // the default rounding mode: 1.5 steps become 2.
  if (fabs(v) < 1.f / 16384)  // subnormal halves: multiples of 2^-24
    return static_cast<float>(nearbyint(static_cast<double>(v) * 16777216.0) / 16777216.0);
  // The truncated half and the next one away from zero.
  const uint16_t h = float32_to_float16(v);
  // The sign is the top bit, so adding 1 to the pattern raises the magnitude for either sign, and
  // a carry out of the fraction moves correctly into the exponent.
  const float lo = float16_to_float32(h);
  const float hi = float16_to_float32(static_cast<uint16_t>(h + 1));
  const double dlo = fabs(static_cast<double>(v) - lo);
  const double dhi = fabs(static_cast<double>(hi) - v);
  // On a tie the even pattern wins: 1 + 2^-11 lies midway between 0x3c00 and 0x3c01, and the even
  // 0x3c00 gives 1.
  return (dlo < dhi || (dlo == dhi && (h & 1) == 0)) ? lo : hi;
}

// A failed ASSERT leaves only this helper, so the calling test records the failure and still runs
// on. Taking the weights by value keeps them alive for as long as the reader mb uses them.
template <typename L>
void Load(L& layer, const ParamDict& pd, std::vector<Tensor> weights) {
  ASSERT_EQ(layer.load_param(pd), 0);
  ModelBinFromTensorArray mb(weights.data(), weights.size());
  ASSERT_EQ(layer.load_model(mb), 0);
}

// Compares the meaningful bytes of two unpacked tensors.
::testing::AssertionResult SameBytes(const Tensor& a, const Tensor& b, int tolerance = 0) {
  // Both sides must already be unpacked, because the loops below index plain elements and take no
  // account of lanes.
  if (a.dims != b.dims || a.w != b.w || a.h != b.h || a.c != b.c || a.elemsize != b.elemsize ||
      a.elempack != 1 || b.elempack != 1)
    return ::testing::AssertionFailure()
           << "shape (" << a.w << "," << a.h << "," << a.c << " e" << a.elemsize << " p"
           << a.elempack << ") vs (" << b.w << "," << b.h << "," << b.c << " e" << b.elemsize
           << " p" << b.elempack << ")";
  // Only w * h elements of each channel are compared, so padding between channels cannot cause a
  // mismatch.
  const size_t n = static_cast<size_t>(a.w) * a.h;
  for (int q = 0; q < a.c; q++)
    for (size_t i = 0; i < n; i++) {
      // The tolerance applies to int8 results alone. Wider elements are compared bit for bit, so 0
      // and -0 count as different.
      if (a.elemsize == 1) {
        const int x = a.channel_ptr<int8_t>(q)[i], y = b.channel_ptr<int8_t>(q)[i];
        if (abs(x - y) > tolerance)
          return ::testing::AssertionFailure() << "channel " << q << " index " << i << ": "
                                               << x << " vs " << y;
      } else if (memcmp(a.channel_ptr<unsigned char>(q) + i * a.elemsize,
                        b.channel_ptr<unsigned char>(q) + i * a.elemsize, a.elemsize) != 0) {
        return ::testing::AssertionFailure() << "channel " << q << " index " << i;
      }
    }
  return ::testing::AssertionSuccess();
}

// Forces the half-precision paths on every processor: the kernels use only
// the conversions, which every build has.
class Int8VariantsTest : public ForcedFp16Test {};

// Checks layout first, then values after unpacking. The reference is the generic class except
// under half arithmetic, whose extra roundings the test models itself.
TEST_F(Int8VariantsTest, QuantizeMatchesGeneric) {
  for (St st : {St::kFloat32, St::kHalf, St::kHalfArith, St::kBfloat16})
    for (int pack : {1, 4, 8})
      for (bool packing : {true, false})
        for (bool per_entry : {true, false})
          for (const Shape& s : kShapes) {
            // Eight-lane input is accepted by the quantizer only under half arithmetic, so the
            // other storages stop at pack 4.
            if (Outer(s) % pack != 0 || (pack == 8 && st != St::kHalfArith))
              continue;
            SCOPED_TRACE(::testing::Message()
                         << Name(st) << " pack " << pack << " packing " << packing << " per-entry "
                         << per_entry << " dims " << s.dims << " w " << s.w << " h " << s.h
                         << " c " << s.c);
            // Rounded before packing, so the cast inside ToLayout loses nothing more and both
            // classes see equal values.
            const Tensor values = RoundToStorage(Make(s, 3, false), st);
            const int entries = Outer(s);
            const Tensor scales = Vector(per_entry ? entries : 1, 5, 0.05f, 3.f);
            ParamDict pd;
            pd.set_int(0, scales.w);
            Quantize generic;
            QuantizeArm optimised;
            Load(generic, pd, {scales});
            Load(optimised, pd, {scales});
            // The half cases depend on the fixture's forced processor support having reached the
            // layer.
            ASSERT_TRUE(optimised.support_fp16_storage);

            Tensor packed_out;
            ASSERT_EQ(optimised.forward(ToLayout(values, pack, st), packed_out,
                                        OptionsFor(st, packing)),
                      0);
            // The layout the table gives.
            int expect_pack = 1;
            // With packing on, 24 entries at pack 4 are 6 units and leave as 3 units of 8, while
            // 12 entries are 3 units and leave unpacked. Half arithmetic at pack 4 leaves unpacked
            // in either case.
            if (pack == 8 || (pack == 4 && st != St::kHalfArith && packing &&
                              (entries / 4) % 2 == 0))
              expect_pack = 8;
            EXPECT_EQ(packed_out.elempack, expect_pack);
            // An int8 lane is one byte, so the element size equals the pack.
            EXPECT_EQ(packed_out.elemsize, static_cast<size_t>(expect_pack));
            Tensor got;
            convert_packing(packed_out, got, 1, Option());

            Tensor expect;
            if (st == St::kHalfArith) {
              // Scale rounded to half; at pack 8 the product too.
              expect.create_like(got, nullptr);
              // The generic class multiplies by the unrounded scale, so it cannot be the reference
              // for half arithmetic.
              Tensor half_scales = scales.clone(nullptr);
              for (int i = 0; i < half_scales.w; i++)
                half_scales.ptr<float>()[i] = NearestHalf(half_scales.ptr<float>()[i]);
              // Values that share one entry: a single one for a vector, a row for a matrix, a
              // whole channel for three dimensions.
              const size_t n = s.dims == 1   ? 1
                               : s.dims == 2 ? static_cast<size_t>(values.w)
                                             : static_cast<size_t>(values.w) * values.h;
              for (int u = 0; u < entries; u++)
                for (size_t j = 0; j < n; j++) {
                  const float x = s.dims == 1 ? values.ptr<float>()[u]
                                  : s.dims == 2 ? values.ptr<float>()[u * n + j]
                                                : values.channel_ptr<float>(u)[j];
                  float p = x * half_scales.ptr<float>()[half_scales.w == 1 ? 0 : u];
                  // Two 11-bit significands need at most 22 bits, which a float holds. The
                  // rounding can change the integer: near 2.5 halves are 2^-9 apart, so 2.4995
                  // becomes 2.5 and then 3, where the unrounded product would give 2.
                  if (pack == 8)
                    p = NearestHalf(p);  // the product is exact in float
                  int8_t* dst = s.dims == 1   ? expect.ptr<int8_t>() + u
                                : s.dims == 2 ? expect.ptr<int8_t>() + u * n + j
                                              : expect.channel_ptr<int8_t>(u) + j;
                  *dst = round_to_int8(p);
                }
            } else {
              ASSERT_EQ(generic.forward(values, expect, Option()), 0);
            }
            EXPECT_TRUE(SameBytes(expect, got));
          }
}

// The generic single-precision result, rounded once to the output storage, must be matched bit for
// bit, half arithmetic included.
TEST_F(Int8VariantsTest, DequantizeMatchesGenericRoundedToStorage) {
  for (St st : {St::kFloat32, St::kHalf, St::kHalfArith, St::kBfloat16})
    for (int pack : {1, 4, 8})
      for (int bias : {0, 1, 2})  // none, shared, per entry
        for (const Shape& s : kShapes) {
          // Unlike the quantizer test, pack 8 input is tried with every storage here.
          if (Outer(s) % pack != 0)
            continue;
          SCOPED_TRACE(::testing::Message() << Name(st) << " pack " << pack << " bias " << bias
                                            << " dims " << s.dims << " w " << s.w << " h "
                                            << s.h << " c " << s.c);
          const Tensor acc = Make(s, 9, true);
          const int entries = Outer(s);
          const Tensor scales = Vector(entries, 11, 0.001f, 0.5f);
          const Tensor biases = Vector(bias == 2 ? entries : 1, 13, -8.f, 8.f);
          ParamDict pd;
          pd.set_int(0, scales.w);
          // A count of 0 turns the bias off, although the weight list below still carries a tensor
          // for it.
          pd.set_int(1, bias ? biases.w : 0);
          Dequantize generic;
          DequantizeArm optimised;
          Load(generic, pd, {scales, biases});
          Load(optimised, pd, {scales, biases});

          Tensor packed_out;
          // The input is always 32-bit integers, hence kFloat32 for the layout; st reaches the
          // layer through the options and affects only the output.
          ASSERT_EQ(optimised.forward(ToLayout(acc, pack, St::kFloat32), packed_out,
                                      OptionsFor(st, true)),
                    0);
          // Eight lanes survive only under half arithmetic. Elsewhere each unit is split in two:
          // 24 channels enter as 3 units of 8 and leave as 6 of 4.
          const int expect_pack = pack == 8 && st != St::kHalfArith ? 4 : pack;
          EXPECT_EQ(packed_out.elempack, expect_pack);
          EXPECT_EQ(packed_out.elemsize,
                    static_cast<size_t>(expect_pack) * (st == St::kFloat32 ? 4 : 2));
          Tensor unpacked, got;
          convert_packing(packed_out, unpacked, 1, Option());
          if (st == St::kFloat32)
            got = unpacked;
          else if (st == St::kBfloat16)
            cast_bfloat16_to_float32(unpacked, got, Option());
          else
            cast_float16_to_float32(unpacked, got, Option());

          Tensor expect;
          ASSERT_EQ(generic.forward(acc, expect, Option()), 0);
          for (size_t i = 0; i < expect.total(); i++) {
            float& v = expect.ptr<float>()[i];
            if (st == St::kBfloat16) {
              v = bfloat16_to_float32(float32_to_bfloat16(v));
            } else if (st != St::kFloat32) {
              // The scalar float32_to_float16 truncates, so it cannot stand for the vector
              // conversion, which rounds to nearest even.
              v = NearestHalf(v);
            }
          }
          EXPECT_TRUE(SameBytes(expect, got));
        }
}

// Runs 32-bit accumulators through input scale, bias, activation and output scale to int8, once
// for each activation, pack and packing option.
TEST_F(Int8VariantsTest, RequantizeMatchesGeneric) {
  struct Act {
    int type;
    std::vector<float> params;
    // Sigmoid and mish: vector approximations; hard swish: clamped product
    // instead of thresholds. One step at most.
    int tolerance;
  } acts[] = {{0, {}, 0},        {1, {}, 0},           {2, {0.25f}, 0}, {2, {-1.f}, 0},
              {3, {-2.f, 6.f}, 0}, {4, {}, 0},        {5, {}, 0},      {6, {0.2f, 0.5f}, 1},
              {9, {}, 0}};
  for (const Act& act : acts)
    for (int pack : {1, 4, 8})
      for (bool packing : {true, false})
        for (const Shape& s : kShapes) {
          if (Outer(s) % pack != 0)
            continue;
          SCOPED_TRACE(::testing::Message() << "activation " << act.type << " pack " << pack
                                            << " packing " << packing << " dims " << s.dims
                                            << " w " << s.w << " h " << s.h << " c " << s.c);
          const Tensor acc = Make(s, 17, true);
          const int entries = Outer(s);
          const Tensor scales_in = Vector(entries, 19, 0.0005f, 0.01f);
          // Covers both forms of the output scale in one sweep: 37 entries share a single scale,
          // 24 entries have one each.
          const Tensor scales_out = Vector(entries % 2 ? 1 : entries, 23, 2.f, 40.f);
          const Tensor biases = Vector(entries, 29, -3.f, 3.f);
          ParamDict pd;
          pd.set_int(0, scales_in.w);
          pd.set_int(1, scales_out.w);
          pd.set_int(2, biases.w);
          pd.set_int(3, act.type);
          if (!act.params.empty()) {
            // Vector serves only to allocate here; its zeros are overwritten by the activation's
            // parameters.
            Tensor params = Vector(static_cast<int>(act.params.size()), 1, 0, 0);
            for (size_t i = 0; i < act.params.size(); i++)
              params.ptr<float>()[i] = act.params[i];
            pd.set_array(4, params);
          }
          Requantize generic;
          RequantizeArm optimised;
          Load(generic, pd, {scales_in, scales_out, biases});
          Load(optimised, pd, {scales_in, scales_out, biases});

          Option opt;
          opt.use_packing_layout = packing;
          Tensor packed_out;
          ASSERT_EQ(optimised.forward(ToLayout(acc, pack, St::kFloat32), packed_out, opt), 0);
          // Pack 8 stays 8 even with packing off, while pack 4 needs the option and an even number
          // of units to be joined into eights.
          const int expect_pack =
              pack == 8 ? 8 : (pack == 4 && packing && (entries / 4) % 2 == 0 ? 8 : 1);
          EXPECT_EQ(packed_out.elempack, expect_pack);
          Tensor got;
          convert_packing(packed_out, got, 1, Option());
          Tensor expect;
          ASSERT_EQ(generic.forward(acc, expect, Option()), 0);
          // The tolerance is in int8 steps and is 0 for every row of the table but type 6, so the
          // others must match exactly.
          EXPECT_TRUE(SameBytes(expect, got, act.tolerance));
        }
}

TEST_F(Int8VariantsTest, EdgeValuesThroughTheVectorLanes) {
  // Eight copies of each edge value, so every one goes through a vector
  // block of the optimised class.
  const float inf = INFINITY;
  // 0.49999997 must give 0: adding 0.5 and truncating would fail, because the float sum rounds up
  // to 1. 127.5 rounds to 128 and saturates at 127.
  const float values[] = {2.5f, -2.5f, 0.5f, 1.4999999f, 126.5f, 127.5f, -300.f,
                          NAN,  inf,   -inf, 0.49999997f, 3e9f, -3e9f};
  // The lower limit is -127, not -128: -300 narrows to -128 and is then raised by the floor. NaN
  // gives 0, and 3e9, beyond 32-bit range, saturates at each narrowing down to 127.
  const int expect[] = {3, -3, 1, 1, 127, 127, -127, 0, 127, -127, 0, 127, -127};
  for (size_t k = 0; k < sizeof(values) / sizeof(values[0]); k++) {
    SCOPED_TRACE(values[k]);
    Tensor in;
    in.create_1d(8, 4u, nullptr);
    for (int i = 0; i < 8; i++)
      in.ptr<float>()[i] = values[k];
    ParamDict pd;
    pd.set_int(0, 1);
    QuantizeArm layer;
    Tensor one = Vector(1, 0, 1.f, 1.f);
    one.ptr<float>()[0] = 1.f;
    Load(layer, pd, {one});
    Tensor out;
    ASSERT_EQ(layer.forward(in, out, Option()), 0);
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(out.ptr<int8_t>()[i], expect[k]) << i;
  }
  // bfloat16 1.5 with scale 1 gives 2; half arithmetic multiplies by the
  // half-rounded 0.1 (0.0999755859375).
  Tensor bf;
  bf.create_1d(1, 2u, nullptr);
  // 1.5 is exact in bfloat16, so the product is a true tie and must go away from zero to 2.
  bf.ptr<uint16_t>()[0] = float32_to_bfloat16(1.5f);
  ParamDict pd;
  QuantizeArm layer;
  Tensor one = Vector(1, 0, 1.f, 1.f);
  Load(layer, pd, {one});
  Tensor out;
  ASSERT_EQ(layer.forward(bf, out, OptionsFor(St::kBfloat16, true)), 0);
  EXPECT_EQ(out.ptr<int8_t>()[0], 2);
  // Halves near 0.1 are 2^-14 apart and 0.1 is 1638.4 of those steps, so truncating and rounding
  // to nearest both give 1638 and the scalar conversion is good enough here.
  EXPECT_EQ(float16_to_float32(float32_to_float16(0.1f)) + 0.f, 0.0999755859375f);
}

TEST_F(Int8VariantsTest, PackedLayoutsOfTheTable) {
  // 12 channels of elempack 4 (3 packed): odd, so elempack 1; 16 channels:
  // 2 channels of elempack 8.
  struct Case {
    int c;
    bool packing;
    int out_c, out_pack;
  } cases[] = {{12, true, 12, 1}, {16, true, 2, 8}, {16, false, 16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.c << " channels, packing " << c.packing);
    ParamDict pd;
    QuantizeArm layer;
    Load(layer, pd, {Vector(1, 1, 1.f, 2.f)});
    // Packing by 4 gives 3 or 4 units, one odd count and one even; the third case repeats the even
    // count with packing off, which must leave the output unpacked.
    const Tensor in = ToLayout(Make({3, 2, 2, c.c}, 1, false), 4, St::kFloat32);
    Tensor out;
    ASSERT_EQ(layer.forward(in, out, OptionsFor(St::kFloat32, c.packing)), 0);
    EXPECT_EQ(out.c, c.out_c);
    EXPECT_EQ(out.elempack, c.out_pack);
    EXPECT_EQ(out.elemsize, static_cast<size_t>(c.out_pack));
  }
  // Unsupported ranks and elempacks are refused by every class.
  Tensor four;
  // The elempack of 4 is one the classes accept, so the refusal comes from the fourth dimension.
  four.create_4d_packed(2, 2, 2, 2, 16u, 4, nullptr);
  ParamDict pd;
  QuantizeArm q;
  DequantizeArm d;
  RequantizeArm r;
  Load(q, pd, {Vector(1, 1, 1.f, 2.f)});
  Load(d, pd, {Vector(1, 1, 1.f, 2.f)});
  Load(r, pd, {Vector(1, 1, 1.f, 2.f), Vector(1, 1, 1.f, 2.f)});
  Tensor out;
  EXPECT_EQ(q.forward(four, out, Option()), -1);
  EXPECT_EQ(d.forward(four, out, Option()), -1);
  EXPECT_EQ(r.forward(four, out, Option()), -1);
  Tensor pack8;
  // 32 bytes over 8 lanes is single precision, which the quantizer takes only at elempack 1 or 4.
  pack8.create_1d_packed(2, 32u, 8, nullptr);
  EXPECT_EQ(q.forward(pack8, out, Option()), -1);  // pack 8 only under half arithmetic
  // The four refused calls share this tensor, so finding it empty shows that none of them
  // allocated an output before failing.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qvex
