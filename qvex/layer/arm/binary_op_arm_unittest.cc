// BinaryOpArm against BinaryOp: every broadcast pattern of ranks 1 to 4,
// packs 1 and 4 on either side, single precision and bfloat16; bit for bit
// where the arithmetic is exact, within a bound for pow; the grouping rules
// of max, min and pow; the operand exchange.
#include "qvex/layer/arm/binary_op_arm.h"

#include <math.h>

#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/half.h"
#include "qvex/layer/elementwise_testing.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/forced_fp16.h"

namespace qvex {
namespace {

using elementwise_testing::Bf16Truncate;
using elementwise_testing::Bits;
using elementwise_testing::FailingAllocator;
using elementwise_testing::FromBf16;
using elementwise_testing::Packed;
using elementwise_testing::Random;
using elementwise_testing::SameFloat;
using elementwise_testing::ToBf16;
using elementwise_testing::UlpDistance;
using elementwise_testing::Unpacked;

struct Dims {
  int dims, w, h, d, c;
};

// Operand pairs: every alignment row, broadcasts on each axis, extents
// around the four-lane group (1..19).
const struct Pair {
  Dims a, b;
} kPairs[] = {
    {{1, 19, 1, 1, 1}, {1, 19, 1, 1, 1}},  {{1, 7, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {{1, 8, 1, 1, 1}, {1, 8, 1, 1, 1}},    {{2, 5, 8, 1, 1}, {2, 5, 8, 1, 1}},
    {{2, 5, 8, 1, 1}, {1, 8, 1, 1, 1}},    {{2, 5, 8, 1, 1}, {1, 5, 1, 1, 1}},
    {{2, 5, 8, 1, 1}, {2, 5, 1, 1, 1}},    {{2, 5, 8, 1, 1}, {2, 1, 8, 1, 1}},
    {{2, 1, 8, 1, 1}, {2, 6, 1, 1, 1}},    {{2, 9, 4, 1, 1}, {1, 1, 1, 1, 1}},
    {{3, 6, 5, 1, 8}, {3, 6, 5, 1, 1}},    {{3, 6, 5, 1, 8}, {1, 8, 1, 1, 1}},
    {{3, 3, 4, 1, 8}, {1, 3, 1, 1, 1}},    {{3, 6, 5, 1, 8}, {3, 1, 1, 1, 8}},
    {{3, 6, 5, 1, 8}, {2, 5, 8, 1, 1}},    {{3, 5, 4, 1, 8}, {3, 1, 4, 1, 8}},
    {{3, 5, 4, 1, 8}, {3, 5, 1, 1, 8}},    {{3, 7, 3, 1, 4}, {3, 7, 3, 1, 4}},
    {{3, 1, 1, 1, 8}, {3, 5, 3, 1, 1}},    {{3, 2, 2, 1, 12}, {1, 1, 1, 1, 1}},
    {{4, 3, 2, 2, 8}, {4, 3, 2, 2, 8}},    {{4, 3, 2, 2, 8}, {4, 1, 1, 1, 8}},
    {{4, 3, 2, 2, 8}, {4, 1, 1, 2, 8}},    {{4, 3, 2, 2, 8}, {4, 3, 2, 1, 1}},
    {{4, 3, 2, 2, 8}, {1, 8, 1, 1, 1}},    {{4, 3, 2, 2, 8}, {1, 3, 1, 1, 1}},
    {{4, 3, 2, 2, 8}, {2, 2, 8, 1, 1}},    {{4, 3, 2, 2, 8}, {3, 2, 2, 1, 8}},
    {{4, 5, 1, 3, 4}, {4, 1, 1, 1, 1}},    {{4, 2, 3, 2, 4}, {4, 2, 3, 1, 4}},
};

int Outer(const Dims& s) { return s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c; }

// The outermost extent of unpacked |s| once aligned against |other|: a
// rank-1 operand is one row unless its width matches the other's rows or
// channels; two rank-1 operands are both taken unpacked.
int AlignedOuter(const Dims& s, const Dims& other) {
  if (s.dims == 1 && other.dims == 1)
    return 1;  // both are taken unpacked
  if (s.dims == 1 && other.dims > 1)
    return s.w == Outer(other) ? s.w : 1;
  if (s.dims < other.dims)
    return s.dims == 2 ? s.h : s.c;
  return Outer(s);
}

Tensor Make(const Dims& s, float lo, float hi, uint32_t seed) {
  return Random(s.dims, s.w, s.h, s.d, s.c, lo, hi, seed);
}

int RunTwo(BinaryOp& layer, const Tensor& a, const Tensor& b, Tensor& out,
           const Option& opt) {
  std::vector<Tensor> o(1);
  const int r = layer.forward({a, b}, o, opt);
  out = o[0];
  return r;
}

void Load(BinaryOp& layer, int code) {
  ParamDict pd;
  pd.set_int(0, code);
  ASSERT_EQ(layer.load_param(pd), 0);
}

// The generic result and the optimised one (unpacked, single precision)
// for every pair, pack combination and code; calls check(code, generic,
// optimised, index) for every value.
template <typename Check>
void Differential(bool bf16, float lo, float hi, const std::vector<int>& codes,
                  Check check) {
  for (const Pair& p : kPairs) {
    for (int pack_a : {1, 4}) {
      for (int pack_b : {1, 4}) {
        if (Outer(p.a) % pack_a || Outer(p.b) % pack_b)
          continue;
        SCOPED_TRACE(::testing::Message()
                     << "a " << p.a.dims << "-D (" << p.a.w << "," << p.a.h << ","
                     << p.a.d << "," << p.a.c << ") pack " << pack_a << ", b "
                     << p.b.dims << "-D (" << p.b.w << "," << p.b.h << "," << p.b.d
                     << "," << p.b.c << ") pack " << pack_b << (bf16 ? " bf16" : ""));
        Tensor a = Make(p.a, lo, hi, 5), b = Make(p.b, lo, hi, 6);
        Option opt;
        if (bf16) {
          // The generic class sees the values bfloat16 can hold.
          a = FromBf16(ToBf16(a));
          b = FromBf16(ToBf16(b));
          opt.use_bf16_storage = true;
          opt.use_fp16_storage = false;  // bfloat16 only where half is off
        }
        Tensor pa = Packed(a, pack_a), pb = Packed(b, pack_b);
        if (bf16) {
          pa = ToBf16(pa);
          pb = ToBf16(pb);
        }
        for (int code : codes) {
          SCOPED_TRACE(code);
          BinaryOp generic;
          BinaryOpArm arm;
          Load(generic, code);
          Load(arm, code);
          Tensor want, got;
          ASSERT_EQ(RunTwo(generic, a, b, want, Option()), 0);
          const int r = RunTwo(arm, pa, pb, got, opt);
          // An unpacked operand whose outermost axis does not broadcast
          // against a packed one is refused (the net packs both alike).
          const bool mixed =
              pack_a != pack_b &&
              (pack_a == 1 ? AlignedOuter(p.a, p.b) : AlignedOuter(p.b, p.a)) != 1;
          if (mixed) {
            EXPECT_EQ(r, -1);
            continue;
          }
          ASSERT_EQ(r, 0);
          // Rank-1 pairs are computed unpacked.
          const bool rank1 = p.a.dims == 1 && p.b.dims == 1;
          ASSERT_EQ(got.elempack, rank1 ? 1 : std::max(pa.elempack, pb.elempack));
          Tensor flat = Unpacked(bf16 ? FromBf16(got) : got);
          ASSERT_EQ(flat.dims, want.dims);
          ASSERT_EQ(flat.w, want.w);
          ASSERT_EQ(flat.h, want.h);
          ASSERT_EQ(flat.d, want.d);
          ASSERT_EQ(flat.c, want.c);
          const size_t n = static_cast<size_t>(want.w) * want.h * want.d;
          for (int q = 0; q < want.c; q++)
            for (size_t i = 0; i < n; i++) {
              const float w = want.channel_ptr<float>(q)[i];
              check(code, bf16 ? Bf16Truncate(w) : w, flat.channel_ptr<float>(q)[i],
                    q * n + i);
            }
        }
      }
    }
  }
}

TEST(BinaryOpArmTest, ExactCodesEqualGenericBitForBit) {
  for (bool bf16 : {false, true}) {
    Differential(bf16, -4.f, 4.f, {0, 1, 2, 3, 4, 5, 7, 8, 10, 11},
                 [](int, float want, float got, size_t i) {
                   ASSERT_TRUE(SameFloat(want, got))
                       << i << ": " << want << " vs " << got;
                 });
  }
}

// pow_approx4 in groups: the polynomial log and exp, within 32 ulp of powf
// for bases in [0.25, 4] and exponents of either sign.
TEST(BinaryOpArmTest, PowWithinBound) {
  for (bool bf16 : {false, true}) {
    Differential(bf16, 0.25f, 4.f, {6, 9}, [&](int, float want, float got, size_t i) {
      // bfloat16 truncation can flip the last kept bit.
      const int64_t bound = bf16 ? (int64_t{1} << 16) : 32;
      ASSERT_LE(UlpDistance(want, got), bound) << i << ": " << want << " vs " << got;
    });
  }
}

TEST(BinaryOpArmTest, GroupsAndTailsOfMaxMinAndPow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor a = elementwise_testing::Empty(1, 5, 1, 1, 1);
  Tensor b = elementwise_testing::Empty(1, 5, 1, 1, 1);
  // Max, NaN first: NaN in the group of four, the first operand (NaN) in
  // the tail; NaN second: NaN in the group, the first operand in the tail.
  for (int i = 0; i < 5; i++) {
    a.ptr<float>()[i] = 1.f;
    b.ptr<float>()[i] = nan;
  }
  for (int code : {BinaryOp::kMax, BinaryOp::kMin}) {
    BinaryOpArm arm;
    Load(arm, code);
    Tensor out;
    ASSERT_EQ(RunTwo(arm, a, b, out, Option()), 0);
    for (int i = 0; i < 4; i++) {
      EXPECT_TRUE(isnan(out.ptr<float>()[i])) << i;
    }
    EXPECT_EQ(out.ptr<float>()[4], 1.f);
  }
  // Zeros of both signs in groups: the ARMv8 rule on every build.
  a.ptr<float>()[0] = 0.f;
  b.ptr<float>()[0] = -0.f;
  a.ptr<float>()[1] = -0.f;
  b.ptr<float>()[1] = 0.f;
  for (int code : {BinaryOp::kMax, BinaryOp::kMin}) {
    BinaryOpArm arm;
    Load(arm, code);
    Tensor out;
    ASSERT_EQ(RunTwo(arm, a, b, out, Option()), 0);
    const uint32_t want = code == BinaryOp::kMax ? 0u : 0x80000000u;
    EXPECT_EQ(Bits(out.ptr<float>()[0]), want);
    EXPECT_EQ(Bits(out.ptr<float>()[1]), want);
  }
  // Base 0 (and negative bases) give powf's value in a group as in a tail.
  const float bases[5] = {0.f, 0.f, -2.f, 0.f, 0.f};
  const float exps[5] = {2.f, -1.f, 3.f, 0.f, 2.f};
  for (int i = 0; i < 5; i++) {
    a.ptr<float>()[i] = bases[i];
    b.ptr<float>()[i] = exps[i];
  }
  BinaryOpArm pow;
  Load(pow, BinaryOp::kPow);
  Tensor out;
  ASSERT_EQ(RunTwo(pow, a, b, out, Option()), 0);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(out.ptr<float>()[i], powf(bases[i], exps[i])) << i;
  }
}

TEST(BinaryOpArmTest, OperandExchangeKeepsTheFormula) {
  EXPECT_EQ(reversed_operation(1), 7);
  EXPECT_EQ(reversed_operation(7), 1);
  EXPECT_EQ(reversed_operation(3), 8);
  EXPECT_EQ(reversed_operation(8), 3);
  EXPECT_EQ(reversed_operation(6), 9);
  EXPECT_EQ(reversed_operation(9), 6);
  EXPECT_EQ(reversed_operation(10), 11);
  EXPECT_EQ(reversed_operation(11), 10);
  for (int code : {0, 2, 4, 5, 12, -1}) {
    EXPECT_EQ(reversed_operation(code), code);
  }
  // A row of three against 8 channels packed by 4: the row is the smaller,
  // unpacked operand, taken second with code 7 in place of 1.
  const Tensor row = Random(1, 3, 1, 1, 1, -2.f, 2.f, 1);
  const Tensor b = Random(3, 3, 4, 1, 8, -2.f, 2.f, 2);
  BinaryOpArm arm;
  Load(arm, BinaryOp::kSub);
  Tensor out;
  ASSERT_EQ(RunTwo(arm, row, Packed(b, 4), out, Option()), 0);
  const Tensor flat = Unpacked(out);
  for (int q = 0; q < 8; q++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 3; x++) {
        ASSERT_EQ(elementwise_testing::At(flat, x, y, 0, q),
                  row.ptr<float>()[x] - elementwise_testing::At(b, x, y, 0, q));
      }
}

TEST(BinaryOpArmTest, BFloat16Details) {
  Option opt;
  opt.use_bf16_storage = true;
  opt.use_fp16_storage = false;
  Tensor a = elementwise_testing::Empty(1, 1, 1, 1, 1);
  Tensor b = elementwise_testing::Empty(1, 1, 1, 1, 1);
  a.ptr<float>()[0] = 1.f;
  b.ptr<float>()[0] = 0.005859375f;
  BinaryOpArm add;
  Load(add, BinaryOp::kAdd);
  Tensor out;
  ASSERT_EQ(RunTwo(add, ToBf16(a), ToBf16(b), out, opt), 0);
  EXPECT_EQ(FromBf16(out).ptr<float>()[0], 1.f);

  // The scalar form uses the single-precision scalar, not its bfloat16.
  BinaryOpArm sub;
  ParamDict pd;
  pd.set_int(0, BinaryOp::kSub);
  pd.set_int(1, 1);
  pd.set_float(2, 1.0078124f);
  ASSERT_EQ(sub.load_param(pd), 0);
  Tensor t = elementwise_testing::Empty(1, 6, 1, 1, 1);
  for (int i = 0; i < 6; i++)
    t.ptr<float>()[i] = 1.0078125f;
  Tensor tb = ToBf16(t);
  ASSERT_EQ(sub.forward_inplace(tb, opt), 0);
  const Tensor back = FromBf16(tb);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(back.ptr<float>()[i], Bf16Truncate(1.0078125f - 1.0078124f)) << i;
  }

  // Packed by 8: repacked by 4, same values.
  const Tensor x = FromBf16(ToBf16(Random(3, 3, 2, 1, 8, -2.f, 2.f, 3)));
  const Tensor y = FromBf16(ToBf16(Random(3, 3, 2, 1, 8, -2.f, 2.f, 4)));
  const Tensor xb = ToBf16(x), y1 = ToBf16(y);
  // Build the pack-8 layout by hand from the pack-1 one.
  Tensor p8;
  p8.create_3d_packed(3, 2, 1, 16u, 8, nullptr);
  for (int lane = 0; lane < 8; lane++)
    for (int i = 0; i < 6; i++)
      p8.ptr<uint16_t>()[i * 8 + lane] =
          xb.channel_ptr<uint16_t>(lane)[i];
  Tensor y8;
  y8.create_3d_packed(3, 2, 1, 16u, 8, nullptr);
  for (int lane = 0; lane < 8; lane++)
    for (int i = 0; i < 6; i++)
      y8.ptr<uint16_t>()[i * 8 + lane] = y1.channel_ptr<uint16_t>(lane)[i];
  BinaryOpArm mul;
  Load(mul, BinaryOp::kMul);
  ASSERT_EQ(RunTwo(mul, p8, y8, out, opt), 0);
  ASSERT_EQ(out.elempack, 4);
  const Tensor flat = Unpacked(FromBf16(out));
  for (int q = 0; q < 8; q++)
    for (int i = 0; i < 6; i++) {
      ASSERT_EQ(flat.channel_ptr<float>(q)[i],
                Bf16Truncate(x.channel_ptr<float>(q)[i] * y.channel_ptr<float>(q)[i]));
    }
}

TEST(BinaryOpArmTest, AllocationFailure) {
  FailingAllocator failing;
  {
    // A (3, 2) becomes (1, 3, 2): channels of 12 bytes are copied into
    // workspace storage, which is refused.
    Option opt;
    opt.workspace_allocator = &failing;
    BinaryOpArm arm;
    Load(arm, BinaryOp::kAdd);
    Tensor out;
    EXPECT_EQ(RunTwo(arm, Random(2, 3, 2, 1, 1, 0.f, 1.f, 1),
                     Random(3, 5, 3, 1, 2, 0.f, 1.f, 2), out, opt),
              -100);
  }
  Option opt;
  opt.blob_allocator = &failing;
  BinaryOpArm arm;
  Load(arm, BinaryOp::kAdd);
  Tensor out;
  EXPECT_EQ(RunTwo(arm, Random(3, 2, 2, 1, 4, 0.f, 1.f, 1),
                   Random(3, 2, 2, 1, 4, 0.f, 1.f, 2), out, opt),
            -100);
}

// Half precision: the processor is made to report half arithmetic, so the
// layer takes its half path on every build.
class BinaryOpArmHalfTest : public ForcedFp16Test {};

// Values on a 1/64 grid: exact in half precision.
Tensor HalfExact(const Dims& s, uint32_t seed) {
  Tensor t = Make(s, -4.f, 4.f, seed);
  for (size_t i = 0; i < t.total(); i++)
    t.ptr<float>()[i] = roundf(t.ptr<float>()[i] * 64.f) / 64.f;
  return t;
}

Tensor ToHalf(const Tensor& t) {
  Tensor h;
  cast_float32_to_float16(t, h, Option());
  return h;
}

Tensor FromHalf(const Tensor& t) {
  Tensor f;
  cast_float16_to_float32(t, f, Option());
  return f;
}

// The half nearest to |v| (ties to even), widened.
float NearestHalf(float v) {
  if (isnan(v))
    return v;
  const float a = fabsf(v);
  if (a >= 65520.f)
    return copysignf(INFINITY, v);
  int e;
  frexpf(a, &e);
  // 11 significant bits; below 2^-14 the spacing stays 2^-24.
  const float ulp = ldexpf(1.f, std::max(e - 11, -24));
  return copysignf(nearbyintf(a / ulp) * ulp, v);
}

TEST_F(BinaryOpArmHalfTest, ExactCodesEqualGenericRoundedOnce) {
  Option opt;
  opt.use_fp16_storage = true;
  for (const Pair& p : kPairs) {
    for (int pack_a : {1, 4, 8}) {
      for (int pack_b : {1, 4, 8}) {
        if (Outer(p.a) % pack_a || Outer(p.b) % pack_b)
          continue;
        SCOPED_TRACE(::testing::Message()
                     << "a " << p.a.dims << "-D c " << p.a.c << " pack " << pack_a
                     << ", b " << p.b.dims << "-D c " << p.b.c << " pack " << pack_b);
        const Tensor a = HalfExact(p.a, 5), b = HalfExact(p.b, 6);
        const Tensor ha = Packed(ToHalf(a), pack_a), hb = Packed(ToHalf(b), pack_b);
        for (int code : {0, 1, 2, 3, 4, 5, 7, 8, 10, 11}) {
          SCOPED_TRACE(code);
          BinaryOp generic;
          BinaryOpArm arm;
          Load(generic, code);
          Load(arm, code);
          ASSERT_TRUE(arm.support_fp16_storage);
          Tensor want, got;
          ASSERT_EQ(RunTwo(generic, a, b, want, Option()), 0);
          const int r = RunTwo(arm, ha, hb, got, opt);
          if (r == -1) {
            // Packs that differ with an outermost axis that does not
            // broadcast.
            EXPECT_NE(pack_a, pack_b);
            continue;
          }
          ASSERT_EQ(r, 0);
          ASSERT_EQ(got.elemsize, 2u * got.elempack);
          const Tensor flat = Unpacked(FromHalf(got));
          ASSERT_EQ(flat.c, want.c);
          const size_t n = static_cast<size_t>(want.w) * want.h * want.d;
          for (int q = 0; q < want.c; q++)
            for (size_t i = 0; i < n; i++) {
              ASSERT_TRUE(SameFloat(flat.channel_ptr<float>(q)[i],
                                    NearestHalf(want.channel_ptr<float>(q)[i])))
                  << q << " " << i << ": " << want.channel_ptr<float>(q)[i];
            }
        }
      }
    }
  }
}

TEST_F(BinaryOpArmHalfTest, DocumentedValues) {
  Option opt;
  opt.use_fp16_storage = true;
  Tensor a = elementwise_testing::Empty(1, 5, 1, 1, 1);
  for (int i = 0; i < 5; i++)
    a.ptr<float>()[i] = 300.f;
  BinaryOpArm mul;
  Load(mul, BinaryOp::kMul);
  Tensor out;
  ASSERT_EQ(RunTwo(mul, ToHalf(a), ToHalf(a), out, opt), 0);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(FromHalf(out).ptr<float>()[i], INFINITY) << i;

  // The scalar is the half nearest to 0.1 (0x2E66).
  BinaryOpArm scale;
  ParamDict pd;
  pd.set_int(0, BinaryOp::kMul);
  pd.set_int(1, 1);
  pd.set_float(2, 0.1f);
  ASSERT_EQ(scale.load_param(pd), 0);
  Tensor ones = elementwise_testing::Empty(1, 7, 1, 1, 1);
  for (int i = 0; i < 7; i++)
    ones.ptr<float>()[i] = 1.f;
  Tensor h = ToHalf(ones);
  ASSERT_EQ(scale.forward_inplace(h, opt), 0);
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(h.ptr<uint16_t>()[i], 0x2E66) << i;

  // Packed by 8 against the same positions unpacked: every lane times the
  // value at its position.
  const Tensor p8 = HalfExact({3, 4, 3, 1, 8}, 7), b = HalfExact({3, 4, 3, 1, 1}, 8);
  ASSERT_EQ(RunTwo(mul, Packed(ToHalf(p8), 8), ToHalf(b), out, opt), 0);
  ASSERT_EQ(out.elempack, 8);
  const Tensor flat = Unpacked(FromHalf(out));
  for (int q = 0; q < 8; q++)
    for (int i = 0; i < 12; i++)
      ASSERT_EQ(flat.channel_ptr<float>(q)[i],
                NearestHalf(p8.channel_ptr<float>(q)[i] * b.channel_ptr<float>(0)[i]));

  // atan2(1, 0): the half nearest to pi / 2.
  Tensor one = elementwise_testing::Empty(1, 1, 1, 1, 1), zero = one.clone(nullptr);
  one.ptr<float>()[0] = 1.f;
  zero.ptr<float>()[0] = 0.f;
  BinaryOpArm atan2;
  Load(atan2, BinaryOp::kAtan2);
  ASSERT_EQ(RunTwo(atan2, ToHalf(one), ToHalf(zero), out, opt), 0);
  EXPECT_EQ(FromHalf(out).ptr<float>()[0], NearestHalf(static_cast<float>(M_PI / 2)));
}

}  // namespace
}  // namespace qvex
