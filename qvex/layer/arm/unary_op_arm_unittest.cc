// UnaryOpArm: vector lanes against scalar twins written step by step from
// the documented approximations (bit for bit), against double-precision
// references (bounded), tails against glibc (exactly), the ARMv8 estimate
// values, rounding under every mode, bfloat16 truncation, packing.
#include "qvex/layer/arm/unary_op_arm.h"

#include <fenv.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/vec_math.h"
#include "qvex/layer/arm/unary_op_half.h"
#include "qvex/layer/elementwise_testing.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/forced_fp16.h"

namespace qvex {
namespace {

using elementwise_testing::Bf16Truncate;
using elementwise_testing::Bits;
using elementwise_testing::FromBf16;
using elementwise_testing::Packed;
using elementwise_testing::Random;
using elementwise_testing::SameFloat;
using elementwise_testing::ToBf16;
using elementwise_testing::UlpDistance;
using elementwise_testing::Unpacked;

// Reinterprets bits and converts nothing, so a test can ask for one particular NaN or exponent
// field.
float FromBits(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// Runs |code| on a 1-D tensor of |values| (lanes in groups of four, the
// last count % 4 through the tail).
std::vector<float> RunUnary(int code, const std::vector<float>& values,
                       bool bf16 = false) {
  UnaryOpArm layer;
  ParamDict pd;
  pd.set_int(0, code);
  EXPECT_EQ(layer.load_param(pd), 0);
  Tensor t;
  // A one-dimensional tensor is a single run, so the number of values alone decides which code is
  // exercised: 4 values are one vector, 5 are a vector and a tail value, 16 are one interleaved
  // block.
  t.create_1d(static_cast<int>(values.size()), 4u, nullptr);
  memcpy(t.data, values.data(), values.size() * 4);
  Option opt;
  if (bf16) {
    // Half storage is switched off because the layer tests for it first and both formats are 16
    // bits wide. Left on, bfloat16 bits could be computed on as halves.
    t = ToBf16(t);
    opt.use_bf16_storage = true;
    opt.use_fp16_storage = false;
  }
  EXPECT_EQ(layer.forward_inplace(t, opt), 0);
  if (bf16)
    t = FromBf16(t);
  return std::vector<float>(t.ptr<float>(), t.ptr<float>() + values.size());
}

// One value through the vector lanes: four copies, no tail.
float Lane(int code, float x) { return RunUnary(code, {x, x, x, x})[0]; }

// --- Scalar twins: the documented steps, one float operation each. ---

float TwinLog10(float x) {
  // Written as a negated comparison so that NaN takes this branch along with zero and the
  // negatives. The result is one particular NaN pattern, since callers compare bits.
  if (!(x > 0.f))
    return FromBits(0xffffffffu);
  uint32_t u = Bits(x);
  const int32_t exponent = static_cast<int32_t>(u) >> 23;
  // Keeps the fraction and forces the exponent so that m lies in [0.5, 1), which is why e goes up
  // by one below. For x = 10 the exponent is 3, m is 0.625 and e is 4.
  float m = FromBits((u & 0x807fffffu) | 0x3f000000u);
  float e = static_cast<float>(exponent - 127);
  e = e + 1.f;
  // Moves m close to 1, where the polynomial is accurate. When m is below the square root of one
  // half it is doubled and e drops by one. For x = 10, m becomes 0.625 - 1 + 0.625 = 0.25 and e
  // becomes 3, so the logarithm is 3 ln 2 + ln 1.25.
  const bool small = 0.707106769f > m;
  const float t = small ? m : 0.f;
  m = m - 1.f;
  e = e - (small ? 1.f : 0.f);
  m = m + t;
  const float z = m * m;
  const float c[9] = {0.0703768358f, -0.115146101f, 0.116769984f,
                      -0.12420141f,  0.142493233f,  -0.166680574f,
                      0.200007141f,  -0.24999994f,  0.333333313f};
  float p = c[0] * m;
  p = p + c[1];
  for (int k = 2; k < 9; k++) {
    p = p * m;
    p = p + c[k];
  }
  float y = p * m;
  y = y * z;
  // ln 2 is split into 0.693359375 and -0.000212194442. The small part is added while the sum is
  // still small and the large part last, which loses fewer bits. The final factor turns the
  // natural logarithm into base ten.
  y = y + e * -0.000212194442f;
  y = y + z * -0.5f;
  float r = m + y;
  r = e * 0.693359375f + r;
  // One rounding of the finished natural logarithm, so base ten repeats every earlier step
  // unchanged.
  return r * 0.434294492f;
}

struct TwinSinCos {
  float sin, cos;
};

TwinSinCos TwinTrig(float x) {
  float a = fabsf(x);
  // Counts multiples of pi/4 and rounds the count up to an even one, which leaves a remainder
  // within about pi/4 of zero. For x = 1 the product is 1.27, j becomes 2 and the remainder is 1 -
  // pi/2, about -0.5708.
  uint32_t j = static_cast<uint32_t>(a * 1.27323949f) + 1;
  // Bit 1 of j tells whether sine takes the sine polynomial or the cosine one, and bit 2 gives the
  // sign. Both are read before or after the low bit is cleared with the same result. For x = 1, j
  // = 2 selects the cosine polynomial: cos(-0.5708) is 0.841471, which is sin(1).
  const bool pick = (j & 2) == 0;
  const bool quad = (j & 4) == 0;
  j &= ~1u;
  const float y = static_cast<float>(j);
  // pi/4 is subtracted in three parts of falling size so that the cancellation keeps the low bits
  // of the remainder. Each product and each difference is rounded separately; the half-precision
  // twin fuses them instead.
  a = a - y * 0.78515625f;
  a = a - y * 0.000241875648f;
  a = a - y * 3.77489506e-8f;
  const float z = a * a;
  float k = 2.44331568e-5f * z;
  k = k - 0.00138873165f;
  k = k * z + 0.0416666456f;
  k = (k * z) * z;
  k = k - z * 0.5f;
  k = k + 1.f;
  float s = -0.000195152956f * z;
  s = s + 0.00833216123f;
  s = s * z - 0.166666552f;
  s = s * z;
  s = a + a * s;
  const float vs = pick ? s : k;
  const float vc = pick ? k : s;
  TwinSinCos r;
  // Sine is odd, so a negative x flips the sign that the quadrant gave. Cosine is even and takes
  // its sign from j alone: j = 0 and 6 are positive, 2 and 4 negative.
  r.sin = quad != (x < 0.f) ? vs : -vs;
  r.cos = ((j + 6) & 4) == 0 ? -vc : vc;
  return r;
}

float TwinAsin(float x) {
  float a = fabsf(x);
  // Inputs at or beyond 1 are pulled just inside, so the square root below never sees a negative
  // number. That is why asin(1.5) equals asin(1) and not NaN.
  if (a >= 1.f)
    a = 0.999999881f;
  const float z = a * a, a3 = a * z, a4 = a * a3, a5 = a * a4, a6 = a * a5;
  const float s = sqrtf(1.f - a);
  // The parentheses fix the order of the additions, and with it every rounding. Regrouping the
  // terms is the same algebra but no longer matches the lanes bit for bit.
  const float p = ((1.57079613f + a * -0.21458526f) +
                   ((z * 0.08875563f + -0.0488025025f * a3) +
                    (0.0268999487f * a4 + -0.0111462297f * a5))) +
                  0.00229596486f * a6;
  // At x = 0 the root is 1 and the polynomial is 1.57079613, so the result is 1.57079637 -
  // 1.57079613 = 2.38418579e-7 and not zero.
  const float r = 1.57079637f - s * p;
  return x < 0.f ? -r : r;
}

TEST(UnaryOpArmTest, LanesFollowTheDocumentedStepsBitForBit) {
  std::mt19937 rng(11);
  // The ranges are chosen to reach the special branches: unit goes past 1 on both sides to hit the
  // clamp of the arcsine, and positive stays above zero so that the logarithm is never the NaN
  // case.
  std::uniform_real_distribution<float> wide(-20.f, 20.f), unit(-1.2f, 1.2f),
      positive(1e-6f, 1e6f);
  for (int i = 0; i < 4000; i++) {
    const float x = wide(rng), u = unit(rng), p = positive(rng);
    const TwinSinCos t = TwinTrig(x);
    ASSERT_EQ(Bits(Lane(UnaryOp::kSin, x)), Bits(t.sin)) << x;
    ASSERT_EQ(Bits(Lane(UnaryOp::kCos, x)), Bits(t.cos)) << x;
    ASSERT_TRUE(SameFloat(Lane(UnaryOp::kTan, x), t.sin / t.cos)) << x;
    ASSERT_EQ(Bits(Lane(UnaryOp::kAsin, u)), Bits(TwinAsin(u))) << u;
    // The arccosine has no polynomial of its own here: it is pi/2 less the arcsine, so it inherits
    // that clamp and rounding error.
    ASSERT_EQ(Bits(Lane(UnaryOp::kAcos, u)), Bits(1.57079637f - TwinAsin(u))) << u;
    ASSERT_EQ(Bits(Lane(UnaryOp::kLog10, p)), Bits(TwinLog10(p))) << p;
  }
}

TEST(UnaryOpArmTest, SineAndCosineFollowTheStepsOnLargeAndMixedLanes) {
  // Around the multiple of pi/4 where the reduction's count reaches 2^22,
  // far beyond it (up to 2^32 multiples), and vectors mixing such lanes
  // with ordinary ones, each lane against the documented steps.
  const float edge = 4194304.f / 1.27323949f;
  // The largest magnitude, 3.3e9, times 4/pi is about 4.20e9, still under 2^32. Beyond that the
  // twin's conversion to uint32_t would be undefined.
  std::vector<float> big = {edge,   nextafterf(edge, 0.f),
                            nextafterf(edge, 1e10f), -edge,
                            1e7f,   -3.3e9f,
                            3e9f,   123456.7f};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> wide(-3e9f, 3e9f), small(-20.f, 20.f);
  for (int i = 0; i < 64; i++)
    big.push_back(wide(rng));
  std::vector<float> mixed;
  // Each large value sits in lane 0 beside three ordinary ones, so a vector cannot choose one
  // treatment for all its lanes unless that suits each of them.
  for (size_t i = 0; i < big.size(); i++) {
    mixed.push_back(big[i]);
    mixed.push_back(small(rng));
    mixed.push_back(small(rng));
    mixed.push_back(-small(rng));
  }
  // The two lists hold 72 and 288 values, both multiples of four. No value falls into the C
  // library tail, which would not match the twin's bits.
  for (const std::vector<float>* values : {&big, &mixed}) {
    const std::vector<float> s = RunUnary(UnaryOp::kSin, *values);
    const std::vector<float> c = RunUnary(UnaryOp::kCos, *values);
    for (size_t i = 0; i < values->size(); i++) {
      const float x = (*values)[i];
      const TwinSinCos t = TwinTrig(x);
      ASSERT_EQ(Bits(s[i]), Bits(t.sin)) << x;
      ASSERT_EQ(Bits(c[i]), Bits(t.cos)) << x;
    }
  }
}

// Runs of 16 take each step of an approximation for four vectors at once:
// every lane as when its vector runs alone (a 4-value tensor), specials,
// both reductions of the sine and wide ranges included.
TEST(UnaryOpArmTest, BlocksOfSixteenEqualSingleVectors) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> wide(-100.f, 100.f), tiny(-1e-3f, 1e-3f),
      huge(-3e9f, 3e9f);
  const float specials[] = {0.f, -0.f, INFINITY, -INFINITY, NAN, 1e-40f, -1e-40f,
                            FLT_MAX, -FLT_MAX, 1.f, 88.5f, -88.5f, 9.f, 1e-4f};
  std::vector<float> x;
  for (int i = 0; i < 16 * 40; i++) {
    const int kind = static_cast<int>(rng() % 8);
    // The huge values start only in the second half. In the first twenty blocks such a draw
    // becomes a wide one, so there are blocks whose only out-of-range inputs are the specials.
    x.push_back(kind == 0   ? specials[rng() % (sizeof(specials) / sizeof(specials[0]))]
                : kind == 1 ? tiny(rng)
                : kind == 2 && i >= 16 * 20 ? huge(rng)
                            : wide(rng));
  }
  for (int code : {UnaryOp::kExp, UnaryOp::kLog, UnaryOp::kLog10, UnaryOp::kSin,
                   UnaryOp::kCos, UnaryOp::kTanh}) {
    SCOPED_TRACE(code);
    const std::vector<float> blocks = RunUnary(code, x);
    // Running the same four neighbours alone keeps each vector's contents identical. The sole
    // difference left is whether its steps were interleaved with those of three other vectors.
    for (size_t i = 0; i < x.size(); i += 4) {
      const std::vector<float> alone = RunUnary(code, {x[i], x[i + 1], x[i + 2], x[i + 3]});
      for (size_t k = 0; k < 4; k++)
        ASSERT_EQ(Bits(blocks[i + k]), Bits(alone[k])) << x[i + k];
    }
  }
}

TEST(UnaryOpArmTest, DocumentedValues) {
  const float nan = NAN;
  // The wanted numbers are the results of the approximations, not of the exact functions: acos(1)
  // is 1.57079637 - 1.57030809 = 0.00048828125, and exp(100) is the saturation value where the
  // exact one overflows.
  struct Case {
    int code;
    float x, want;
  } cases[] = {
      {UnaryOp::kExp, 0.f, 1.f},
      {UnaryOp::kExp, 1.f, 2.71828175f},
      {UnaryOp::kExp, 100.f, 2.40614363e38f},
      {UnaryOp::kExp, -100.f, 0.f},
      {UnaryOp::kLog, 1.f, 0.f},
      {UnaryOp::kLog, 2.f, 0.693147182f},
      {UnaryOp::kLog, 10.f, 2.30258512f},
      {UnaryOp::kLog, 0.f, nan},
      {UnaryOp::kLog, -1.f, nan},
      {UnaryOp::kLog, nan, nan},
      {UnaryOp::kLog10, 10.f, 1.f},
      {UnaryOp::kLog10, 0.001f, -3.f},
      {UnaryOp::kLog10, nan, nan},
      {UnaryOp::kSin, 0.f, 0.f},
      {UnaryOp::kSin, -1.f, -0.841470957f},
      {UnaryOp::kCos, 0.f, 1.f},
      {UnaryOp::kCos, 2.f, -0.416146815f},
      {UnaryOp::kTan, 1.f, 1.55740774f},
      {UnaryOp::kAsin, 0.f, 2.38418579e-7f},
      {UnaryOp::kAsin, 0.5f, 0.523598909f},
      {UnaryOp::kAsin, 1.f, 1.57030809f},
      {UnaryOp::kAsin, 1.5f, 1.57030809f},
      {UnaryOp::kAcos, 1.f, 0.00048828125f},
      {UnaryOp::kTanh, 5e-5f, 5e-5f},
      {UnaryOp::kTanh, 0.5f, 0.462117165f},
      {UnaryOp::kTanh, 9.f, 1.f},
      {UnaryOp::kTanh, 20.f, 1.f},
      {UnaryOp::kRound, 2.5f, 2.f},
      {UnaryOp::kRound, 3.5f, 4.f},
      {UnaryOp::kRound, -0.5f, -0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " x " << c.x);
    const float got = Lane(c.code, c.x);
    // SameFloat stands in for equality because some rows expect NaN, which never compares equal to
    // itself.
    EXPECT_TRUE(SameFloat(got, c.want)) << got;
  }
  // In the tail the C library's quotient: exactly 0.5.
  EXPECT_EQ(RunUnary(UnaryOp::kRsqrt, {4.f})[0], 0.5f);
}

// FRECPE and FRSQRTE table values and the single-rounding steps, the same
// on an ARMv8 core and through the stand-ins off arm64.
TEST(UnaryOpArmTest, ArmEstimates) {
  auto lane = [](float32x4_t v) { return vgetq_lane_f32(v, 0); };
  EXPECT_EQ(lane(vrecpeq_f32(vdupq_n_f32(1.f))), 0.998046875f);
  EXPECT_EQ(lane(vrecpeq_f32(vdupq_n_f32(3.f))), 0.333007812f);
  EXPECT_EQ(lane(vrecpeq_f32(vdupq_n_f32(-0.5f))), -1.99609375f);
  EXPECT_EQ(lane(vrecpeq_f32(vdupq_n_f32(0.f))), INFINITY);
  EXPECT_EQ(lane(vrsqrteq_f32(vdupq_n_f32(4.f))), 0.49902344f);
  EXPECT_EQ(lane(vrsqrteq_f32(vdupq_n_f32(2.f))), 0.705078125f);
  EXPECT_EQ(lane(vrsqrteq_f32(vdupq_n_f32(1.f))), 0.998046875f);
  EXPECT_TRUE(isnan(lane(vrsqrteq_f32(vdupq_n_f32(-1.f)))));
  // 2 - a * b with one rounding.
  const float a = 1.00000012f, b = 0.99999994f;
  // The operands are picked to expose a second rounding. Their exact product is just under 1 +
  // 2^-24; rounded on its own it becomes 1 and the result 1, while the fused form gives 1 - 2^-24.
  EXPECT_EQ(lane(vrecpsq_f32(vdupq_n_f32(a), vdupq_n_f32(b))), fmaf(-a, b, 2.f));
  // Ordinary arithmetic makes infinity times zero NaN, but the instruction returns 2. The
  // reciprocal of 0 and of infinity depend on it, since their estimates are infinity and 0.
  EXPECT_EQ(lane(vrecpsq_f32(vdupq_n_f32(INFINITY), vdupq_n_f32(0.f))), 2.f);
  {
    // Lane by lane, each case in every lane position: infinity times a zero
    // of either sign and order gives 2, other lanes one rounding, NaN
    // stays NaN.
    const float xs[] = {-INFINITY, 0.f, -0.f, 3.f, 1e30f, NAN, INFINITY, 5.f};
    const float ys[] = {-0.f, INFINITY, -INFINITY, 1.f / 3, -1e10f, 1.f, 2.f, 0.f};
    // The eight pairs rotate through the four lanes, so neighbours change as well and a special
    // case in one lane must not disturb the others.
    for (int shift = 0; shift < 8; shift++) {
      float x[4], y[4], r[4];
      for (int k = 0; k < 4; k++) {
        x[k] = xs[(shift + k) % 8];
        y[k] = ys[(shift + k) % 8];
      }
      vst1q_f32(r, vrecpsq_f32(vld1q_f32(x), vld1q_f32(y)));
      for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(::testing::Message() << x[k] << " * " << y[k]);
        if ((isinf(x[k]) && y[k] == 0.f) || (x[k] == 0.f && isinf(y[k])))
          EXPECT_EQ(r[k], 2.f);
        else if (isnan(x[k]))
          EXPECT_TRUE(isnan(r[k]));
        else
          EXPECT_EQ(Bits(r[k]), Bits(fmaf(-x[k], y[k], 2.f)));
      }
    }
  }
  // The halving happens after the fused subtraction and is exact at this size, so there is still a
  // single rounding.
  EXPECT_EQ(lane(vrsqrtsq_f32(vdupq_n_f32(a), vdupq_n_f32(b))),
            fmaf(-a, b, 3.f) * 0.5f);
  // The refined reciprocal of 1 is 1 - 2^-18.
  EXPECT_EQ(lane(vec_sigmoid(vdupq_n_f32(100.f))), 1.f - 0x1p-18f);
  // Zeros of both signs.
  EXPECT_EQ(Bits(lane(vmaxq_f32(vdupq_n_f32(0.f), vdupq_n_f32(-0.f)))), 0u);
  EXPECT_EQ(Bits(lane(vmaxq_f32(vdupq_n_f32(-0.f), vdupq_n_f32(0.f)))), 0u);
  EXPECT_EQ(Bits(lane(vminq_f32(vdupq_n_f32(-0.f), vdupq_n_f32(0.f)))),
            0x80000000u);
  EXPECT_EQ(Bits(lane(vminq_f32(vdupq_n_f32(0.f), vdupq_n_f32(-0.f)))),
            0x80000000u);
  // NaN wins from either operand position, unlike fmaxf and fminf, which return the other number.
  EXPECT_TRUE(isnan(lane(vmaxq_f32(vdupq_n_f32(NAN), vdupq_n_f32(1.f)))));
  EXPECT_TRUE(isnan(lane(vminq_f32(vdupq_n_f32(1.f), vdupq_n_f32(NAN)))));
}

// FRECPE of every normal input, from its definition: |x| = m 2^k with m in
// [1, 2) gives (floor(2^19 / (2 floor(256 m) + 1)) + 1) / 2 / 256 times
// 2^(-k-1), subnormal for the largest exponents. Each vector mixes
// exponents, so vectors with and without the largest ones both occur.
float RecipEstimateOfNormal(float x) {
  int k;
  const double m = 2 * frexp(fabs(static_cast<double>(x)), &k);
  // frexp returns a fraction in [0.5, 1); doubling it and lowering k by one gives the m in [1, 2)
  // that the definition uses.
  k -= 1;
  const int scaled = static_cast<int>(m * 256);
  // Integer division does the flooring, and adding 1 before halving rounds to nearest. For x = 3,
  // m is 1.5 and scaled is 384, so 524288 / 769 = 681, the estimate is 341, and 341 / 256 / 4 =
  // 0.333007812.
  const int estimate = ((1 << 19) / (2 * scaled + 1) + 1) / 2;
  return static_cast<float>(copysign(ldexp(estimate / 256.0, -k - 1), x));
}

TEST(UnaryOpArmTest, RecipEstimateOfEveryNormalExponentAndTableEntry) {
  std::mt19937 rng(7);
  for (uint32_t e = 1; e <= 254; e++) {
    for (uint32_t entry = 0; entry < 256; entry++) {
      float in[4], out[4];
      for (uint32_t j = 0; j < 4; j++) {
        // Lane 0 walks through each exponent from 1 to 254 in turn. The other lanes are offset by
        // multiples of 83, wrapped back into the same range, so zeros, subnormals, infinities and
        // NaN never occur.
        const uint32_t exponent = j == 0 ? e : (e + 83 * j) % 254 + 1;
        // The eight bits from bit 15 up select the table entry; the fifteen below them are random
        // because the estimate must not depend on them.
        in[j] = FromBits((rng() & 1u) << 31 | exponent << 23 | entry << 15 | (rng() & 0x7fffu));
      }
      vst1q_f32(out, vrecpeq_f32(vld1q_f32(in)));
      for (int j = 0; j < 4; j++)
        ASSERT_EQ(Bits(out[j]), Bits(RecipEstimateOfNormal(in[j])))
            << "lane " << j << " of " << in[0] << " " << in[1] << " " << in[2] << " " << in[3];
    }
  }
}

// The estimate is a table value whatever the caller's rounding mode: the
// quotient it comes from is rounded in that mode.
TEST(UnaryOpArmTest, RecipEstimateIgnoresTheRoundingMode) {
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    for (uint32_t entry = 0; entry < 256; entry++) {
      float in[4], out[4];
      // Volatile copies keep the estimate between the two mode changes.
      volatile float in_v[4], out_v[4];
      for (uint32_t j = 0; j < 4; j++)
        in_v[j] = in[j] =
            FromBits(j << 31 | (1u + 60 * j) << 23 | entry << 15 | (j == 3 ? 0x7fffu : j));
      ASSERT_EQ(fesetround(mode), 0);
      for (int j = 0; j < 4; j++)
        out[j] = in_v[j];
      vst1q_f32(out, vrecpeq_f32(vld1q_f32(out)));
      for (int j = 0; j < 4; j++)
        out_v[j] = out[j];
      // The mode goes back to nearest before the expected values are computed and before an
      // assertion can leave the test, so a failure does not leak the mode into later tests.
      fesetround(FE_TONEAREST);
      for (int j = 0; j < 4; j++)
        out[j] = out_v[j];
      for (int j = 0; j < 4; j++)
        ASSERT_EQ(Bits(out[j]), Bits(RecipEstimateOfNormal(in[j]))) << in[j];
    }
  }
}

// Bounds of the vector lanes against the exact functions.
TEST(UnaryOpArmTest, LanesWithinBoundsOfExactFunctions) {
  struct Bound {
    int code;
    double (*exact)(double);
    float lo, hi;
    int64_t ulps;
    // Near a zero of the function the result is tiny and an ulp count explodes although the error
    // is harmless, so an absolute error within this limit is accepted first. With 0 here just the
    // ulp bound counts, apart from exact hits.
    double abs;  // accepted absolute error near zeros of the function
  } bounds[] = {
      {UnaryOp::kExp, [](double x) { return std::exp(x); }, -87.f, 88.f, 2, 0},
      {UnaryOp::kLog, [](double x) { return std::log(x); }, 1e-3f, 1e3f, 2, 1e-7},
      {UnaryOp::kLog10, [](double x) { return std::log10(x); }, 1e-3f, 1e3f, 3, 1e-7},
      {UnaryOp::kSin, [](double x) { return std::sin(x); }, -100.f, 100.f, 2, 1e-7},
      {UnaryOp::kCos, [](double x) { return std::cos(x); }, -100.f, 100.f, 2, 1e-7},
      {UnaryOp::kTan, [](double x) { return std::tan(x); }, -1.4f, 1.4f, 4, 1e-7},
      {UnaryOp::kAsin, [](double x) { return std::asin(x); }, -0.999f, 0.999f, 8, 6e-7},
      {UnaryOp::kAcos, [](double x) { return std::acos(x); }, -0.999f, 0.999f, 8, 6e-7},
      {UnaryOp::kTanh, [](double x) { return std::tanh(x); }, -10.f, 10.f, 8, 0},
      {UnaryOp::kReciprocal, [](double x) { return 1.0 / x; }, 1e-3f, 1e3f, 600, 0},
      {UnaryOp::kRsqrt, [](double x) { return 1.0 / std::sqrt(x); }, 1e-3f, 1e3f, 600, 0},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.code);
    std::mt19937 rng(b.code);
    std::uniform_real_distribution<float> dist(b.lo, b.hi);
    // A multiple of sixteen, so the whole sample goes through interleaved blocks and the C library
    // tail cannot flatter the error.
    std::vector<float> x(4096);
    for (float& v : x)
      v = dist(rng);
    const std::vector<float> got = RunUnary(b.code, x);
    for (size_t i = 0; i < x.size(); i++) {
      const double exact = b.exact(x[i]);
      const float want = static_cast<float>(exact);
      if (fabs(got[i] - exact) <= b.abs)
        continue;
      ASSERT_LE(UlpDistance(got[i], want), b.ulps)
          << "x " << x[i] << " got " << got[i] << " want " << want;
    }
  }
}

// A channel of three values goes through the tail: glibc's values exactly.
TEST(UnaryOpArmTest, TailIsTheCLibrary) {
  // Indexed by operation code, so the order of the functions here has to follow the codes.
  float (*const lib[20])(float) = {
      fabsf, [](float x) { return -x; }, floorf, ceilf,
      [](float x) { return x * x; }, sqrtf, [](float x) { return 1.f / sqrtf(x); },
      expf, logf, sinf, cosf, tanf, asinf, acosf, atanf,
      [](float x) { return 1.f / x; }, tanhf, log10f, nearbyintf, truncf};
  const std::vector<float> x = {0.3f, 1.7f, 0.001f};
  for (int code = 0; code < 20; code++) {
    SCOPED_TRACE(code);
    const std::vector<float> got = RunUnary(code, x);
    for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(SameFloat(got[i], lib[code](x[i]))) << x[i];
    }
    // Five values put x[1] behind one full vector, which shows that the tail picks up at the right
    // place after lanes have run.
    const std::vector<float> packed_tail = RunUnary(code, {x[0], x[0], x[0], x[0], x[1]});
    EXPECT_TRUE(SameFloat(packed_tail[4], lib[code](x[1])));
  }
}

TEST(UnaryOpArmTest, RoundIgnoresTheRoundingMode) {
  // Seven values cover both paths: the first four go through a vector, the last three through
  // UnaryTail, which uses the same instruction and so also ignores the mode.
  const std::vector<float> x = {2.5f, 3.5f, -0.5f, -2.5f, 0.5f, 2.7f, -3.5f};
  const float want[] = {2.f, 4.f, -0.f, -2.f, 0.f, 3.f, -4.f};
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(fesetround(mode), 0);
    const std::vector<float> got = RunUnary(UnaryOp::kRound, x);
    // Read before the mode is restored, to show that the layer leaves the caller's rounding mode
    // as it found it.
    const int after = fegetround();
    fesetround(FE_TONEAREST);
    EXPECT_EQ(after, mode);
    for (size_t i = 0; i < x.size(); i++) {
      EXPECT_EQ(Bits(got[i]), Bits(want[i])) << x[i];
    }
  }
}

TEST(UnaryOpArmTest, BFloat16WidensComputesAndTruncates) {
  // 1.0078125 squared is 1.01568604: stored as 1.015625.
  const std::vector<float> sq = RunUnary(UnaryOp::kSquare, {1.0078125f, 1.0078125f,
                                                      1.0078125f, 1.0078125f,
                                                      1.0078125f}, true);
  for (float v : sq) {
    EXPECT_EQ(v, 1.015625f);
  }
  const std::vector<float> x = {0.5f, 1.5f, -2.25f};
  const std::vector<float> e = RunUnary(UnaryOp::kExp, x, true);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(e[i], Bf16Truncate(expf(x[i])));
  }
  // Every code: lanes and tail equal the single-precision path truncated.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.1f, 3.f);
  // Twenty-three values split into 16, 4 and 3, so the interleaved block, a single vector and the
  // tail are all compared. The inputs are truncated first so that both paths start from the same
  // numbers.
  std::vector<float> v(23);
  for (float& f : v)
    f = Bf16Truncate(dist(rng));
  for (int code = 0; code < 20; code++) {
    SCOPED_TRACE(code);
    const std::vector<float> single = RunUnary(code, v);
    const std::vector<float> bf16 = RunUnary(code, v, true);
    for (size_t i = 0; i < v.size(); i++) {
      ASSERT_TRUE(SameFloat(bf16[i], Bf16Truncate(single[i]))) << v[i];
    }
  }
}

// Against the generic class over ranks 1 to 4, odd and even extents and
// packs 1 and 4: bit for bit for the exact codes (and atan, lane by lane
// through atanf); the approximations within their documented bounds.
TEST(UnaryOpArmTest, EqualsGenericOverShapesAndPacks) {
  struct Shape {
    int dims, w, h, d, c;
  } shapes[] = {{1, 19, 1, 1, 1}, {1, 8, 1, 1, 1},  {2, 3, 8, 1, 1},
                {2, 7, 4, 1, 1},  {3, 5, 3, 1, 8},  {3, 1, 1, 1, 12},
                {3, 17, 1, 1, 4}, {4, 3, 2, 2, 8},  {4, 1, 3, 3, 4}};
  for (const Shape& sh : shapes) {
    // The axis that packing folds is the outermost one: width for one dimension, height for two,
    // channels otherwise. Shapes it does not divide evenly are skipped.
    const int outer = sh.dims == 1 ? sh.w : sh.dims == 2 ? sh.h : sh.c;
    for (int pack : {1, 4}) {
      if (outer % pack)
        continue;
      for (int code = 0; code < 20; code++) {
        SCOPED_TRACE(::testing::Message() << sh.dims << "-D (" << sh.w << ","
                                          << sh.h << "," << sh.d << "," << sh.c
                                          << ") pack " << pack << " code " << code);
        // The input range follows the function's domain. Outside it the lanes and the C library
        // differ by design, for instance log(0) is NaN in a lane and minus infinity in the
        // library.
        const bool positive = code == UnaryOp::kSqrt || code == UnaryOp::kRsqrt ||
                              code == UnaryOp::kLog || code == UnaryOp::kLog10;
        const bool unit = code == UnaryOp::kAsin || code == UnaryOp::kAcos;
        const Tensor in = Random(sh.dims, sh.w, sh.h, sh.d, sh.c,
                                 positive ? 0.05f : unit ? -0.99f : -3.f,
                                 unit ? 0.99f : 3.f, 30 + code);
        UnaryOp generic;
        UnaryOpArm arm;
        ParamDict pd;
        pd.set_int(0, code);
        generic.load_param(pd);
        arm.load_param(pd);
        Tensor want = in.clone(nullptr), got = Packed(in, pack);
        ASSERT_EQ(generic.forward_inplace(want, Option()), 0);
        ASSERT_EQ(arm.forward_inplace(got, Option()), 0);
        const Tensor flat = Unpacked(got);
        const size_t n = static_cast<size_t>(in.w) * in.h * in.d;
        // Relies on the numbering of the codes: those up to kSqrt are the operations that need no
        // approximation.
        const bool exact = code <= UnaryOp::kSqrt || code == UnaryOp::kAtan ||
                           code == UnaryOp::kRound || code == UnaryOp::kTrunc;
        for (int q = 0; q < in.c; q++)
          for (size_t i = 0; i < n; i++) {
            const float w = want.channel_ptr<float>(q)[i];
            const float g = flat.channel_ptr<float>(q)[i];
            if (exact) {
              ASSERT_EQ(Bits(g), Bits(w)) << q << " " << i;
            } else {
              // Relative for large results and absolute below 1. The tangent needs the relative
              // form because this input range includes values close to its poles.
              ASSERT_LE(fabs(g - w), 2e-4 * std::max(1.f, fabsf(w)))
                  << q << " " << i << ": " << w << " vs " << g;
            }
          }
      }
    }
  }
}

// Packed and unpacked tensors give the same values when every channel's
// count keeps the values in the same kind of block; channel padding stays.
TEST(UnaryOpArmTest, PackingAndPadding) {
  // Eight values a channel become thirty-two at pack 4. Both are whole vectors, so neither layout
  // sends a value to the tail and the bits can be compared.
  const Tensor in = Random(3, 4, 2, 1, 8, 0.1f, 2.f, 5);  // 8 values a channel
  for (int code : {UnaryOp::kExp, UnaryOp::kSin, UnaryOp::kReciprocal}) {
    SCOPED_TRACE(code);
    UnaryOpArm layer;
    ParamDict pd;
    pd.set_int(0, code);
    layer.load_param(pd);
    Tensor plain = in.clone(nullptr);
    Tensor packed = Packed(in, 4);
    Option opt;
    ASSERT_EQ(layer.forward_inplace(plain, opt), 0);
    ASSERT_EQ(layer.forward_inplace(packed, opt), 0);
    const Tensor back = Unpacked(packed);
    for (int q = 0; q < 8; q++)
      for (int i = 0; i < 8; i++) {
        ASSERT_EQ(Bits(plain.channel_ptr<float>(q)[i]),
                  Bits(back.channel_ptr<float>(q)[i]));
      }
  }
  // Three values in a channel step of four leave one padding slot, which holds -777. Negating a
  // full vector by mistake would turn it into 777.
  Tensor padded = Random(3, 3, 1, 1, 2, 0.1f, 2.f, 6);  // cstep 4
  UnaryOpArm neg;
  ParamDict pd;
  pd.set_int(0, UnaryOp::kNeg);
  neg.load_param(pd);
  ASSERT_EQ(neg.forward_inplace(padded, Option()), 0);
  EXPECT_EQ(padded.channel_ptr<float>(0)[3], -777.f);
  EXPECT_EQ(padded.channel_ptr<float>(1)[3], -777.f);
  // Unknown codes leave the tensor.
  for (int code : {20, -1}) {
    UnaryOpArm layer;
    ParamDict p;
    p.set_int(0, code);
    layer.load_param(p);
    Tensor t = Random(1, 9, 1, 1, 1, -1.f, 1.f, 7);
    const Tensor before = t.clone(nullptr);
    ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
    // 36 bytes are the nine floats of the tensor, compared as raw memory.
    EXPECT_EQ(memcmp(t.data, before.data, 36), 0);
  }
}

// Half precision, on processors with half arithmetic (arm64 builds; the
// processor is made to report it).
class UnaryOpArmHalfTest : public ForcedFp16Test {
 protected:
  void SetUp() override {
    // The kernel executes half instructions: the real processor must have
    // them, whatever the forced profile says.
    const bool has_half = cpu_support_arm_fp16() != 0;
    ForcedFp16Test::SetUp();
    if (!unary_op_half_kernel() || !has_half)
      GTEST_SKIP() << "no half-precision arithmetic here";
  }

  // |values| as halves through the layer's half path, widened back.
  std::vector<float> RunHalf(int code, const std::vector<float>& values) {
    // The layer reads the processor's abilities in its constructor, so it has to be created here,
    // after SetUp has forced the profile.
    UnaryOpArm layer;
    EXPECT_TRUE(layer.support_fp16_storage);
    ParamDict pd;
    pd.set_int(0, code);
    layer.load_param(pd);
    Tensor t;
    t.create_1d(static_cast<int>(values.size()), 4u, nullptr);
    memcpy(t.data, values.data(), values.size() * 4);
    Tensor h;
    cast_float32_to_float16(t, h, Option());
    Option opt;
    opt.use_fp16_storage = true;
    EXPECT_EQ(layer.forward_inplace(h, opt), 0);
    Tensor back;
    cast_float16_to_float32(h, back, Option());
    return std::vector<float>(back.ptr<float>(), back.ptr<float>() + values.size());
  }
};

TEST_F(UnaryOpArmHalfTest, DocumentedValues) {
  struct Case {
    int code;
    float x, want;
  } cases[] = {
      {UnaryOp::kExp, 0.f, 1.f},       {UnaryOp::kExp, 12.f, 46368.f},
      {UnaryOp::kLog, 1.f, 0.f},       {UnaryOp::kLog, 2.f, 0.693359375f},
      {UnaryOp::kLog10, 10.f, 1.f},    {UnaryOp::kLog10, 100.f, 2.f},
      {UnaryOp::kSin, 0.f, 0.f},       {UnaryOp::kCos, 0.f, 1.f},
      {UnaryOp::kFloor, 40000.f, 40000.f}, {UnaryOp::kCeil, 40000.f, 40000.f},
      {UnaryOp::kFloor, -0.5f, -1.f},  {UnaryOp::kRound, 513.f, 513.f},
      {UnaryOp::kRound, 2.5f, 2.f},    {UnaryOp::kTanh, 9.f, 1.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " x " << c.x);
    // 16 + 4 lanes and a tail of 3: every kind of block.
    const std::vector<float> got = RunHalf(c.code, std::vector<float>(23, c.x));
    for (int i = 0; i < 20; i++)
      ASSERT_EQ(got[i], c.want) << i;
    // The tail is checked just where both paths must agree. Elsewhere it may differ from the
    // lanes: exp(12) saturates at 46368 in a lane but overflows to infinity in the tail.
    const bool exact_tail = c.code == UnaryOp::kFloor || c.code == UnaryOp::kCeil ||
                            c.code == UnaryOp::kRound || c.x == 0.f || c.x == 1.f;
    if (exact_tail) {
      for (int i = 20; i < 23; i++)
        EXPECT_EQ(got[i], c.want) << i;
    }
  }
  // Tails go through single precision: exp(12) overflows the half range.
  EXPECT_EQ(RunHalf(UnaryOp::kExp, {12.f})[0], INFINITY);
  // tanh near 0 passes through; capped at 1 from its overshoot on.
  const float tiny = RunHalf(UnaryOp::kAbs, {5e-5f, 5e-5f, 5e-5f, 5e-5f})[0];
  EXPECT_EQ(RunHalf(UnaryOp::kTanh, {5e-5f, 5e-5f, 5e-5f, 5e-5f})[0], tiny);
  for (float x : {3.6f, 4.f, 8.f}) {
    const float t = RunHalf(UnaryOp::kTanh, {x, x, x, x})[0];
    EXPECT_LE(t, 1.f) << x;
    EXPECT_GE(t, 0.99f) << x;
  }
}

TEST_F(UnaryOpArmHalfTest, ThroughSingleCodesAgreeInLanesAndTail) {
  for (int code : {UnaryOp::kTan, UnaryOp::kAsin, UnaryOp::kAcos, UnaryOp::kAtan}) {
    SCOPED_TRACE(code);
    for (float x : {0.25f, -0.75f, 0.5f}) {
      // Seven copies give four lanes and three tail values. Both widen to single precision, call
      // the same function and round once, so they have to be identical.
      const std::vector<float> got = RunHalf(code, std::vector<float>(7, x));
      for (int i = 1; i < 7; i++)
        EXPECT_EQ(got[i], got[0]) << x;
    }
  }
}

TEST_F(UnaryOpArmHalfTest, LanesWithinHalfPrecisionOfExactFunctions) {
  struct Bound {
    int code;
    double (*exact)(double);
    float lo, hi;
  } bounds[] = {
      {UnaryOp::kExp, [](double x) { return std::exp(x); }, -8.f, 8.f},
      {UnaryOp::kLog, [](double x) { return std::log(x); }, 0.01f, 100.f},
      {UnaryOp::kLog10, [](double x) { return std::log10(x); }, 0.01f, 100.f},
      {UnaryOp::kSin, [](double x) { return std::sin(x); }, -10.f, 10.f},
      {UnaryOp::kCos, [](double x) { return std::cos(x); }, -10.f, 10.f},
      {UnaryOp::kTanh, [](double x) { return std::tanh(x); }, -3.f, 3.f},
      {UnaryOp::kSqrt, [](double x) { return std::sqrt(x); }, 0.f, 100.f},
      {UnaryOp::kReciprocal, [](double x) { return 1 / x; }, 0.1f, 10.f},
      {UnaryOp::kRsqrt, [](double x) { return 1 / std::sqrt(x); }, 0.1f, 10.f},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.code);
    std::mt19937 rng(b.code);
    std::uniform_real_distribution<float> dist(b.lo, b.hi);
    std::vector<float> x(1024);
    for (float& v : x)
      v = dist(rng);
    const std::vector<float> got = RunHalf(b.code, x);
    // The inputs are rounded to half on the way in.
    const std::vector<float> in = RunHalf(UnaryOp::kAbs, x);
    for (size_t i = 0; i < x.size(); i++) {
      const double exact = b.exact(x[i] < 0 ? -in[i] : in[i]);
      // The spacing of halves just above 1 is about 0.001, so this allows roughly four units
      // there, and an absolute 0.004 for smaller results.
      ASSERT_LE(fabs(got[i] - exact), 4e-3 * std::max(1.0, fabs(exact)))
          << "x " << x[i] << " got " << got[i] << " exact " << exact;
    }
  }
}

// Half operations one by one: each result rounded to the nearest half
// (ties to even); products of halves are exact in double, and so are the
// fused sums here.
float H(double v) {
  if (isnan(v))
    return static_cast<float>(v);
  const double a = fabs(v);
  // 65504 is the largest finite half, and 65520 is midway to the next step, 65536. A tie there
  // rounds to even, which means overflow to infinity.
  if (a >= 65520.0)
    return static_cast<float>(copysign(INFINITY, v));
  int e;
  frexp(a, &e);
  // Eleven significant bits give a spacing of 2^(e - 11) for a value in [2^(e - 1), 2^e), so 2^-10
  // at 1. The floor of 2^-24 is the fixed spacing of the subnormals.
  const double ulp = ldexp(1.0, std::max(e - 11, -24));
  return static_cast<float>(copysign(nearbyint(a / ulp) * ulp, v));
}
float HalfBits(uint16_t b) {
  Tensor t;
  t.create_1d(1, 2u, nullptr);
  t.ptr<uint16_t>()[0] = b;
  Tensor f;
  cast_float16_to_float32(t, f, Option());
  return f.ptr<float>()[0];
}
float Fma(float a, float b, float c) {
  return H(static_cast<double>(a) * b + c);
}

float TwinExpHalf(float x) {
  x = std::min(x, HalfBits(0x495F));
  x = std::max(x, HalfBits(0xC95F));
  float f = Fma(x, HalfBits(0x3DC5), 0.5f);
  float t = H(static_cast<int16_t>(f));
  // Same floor as in the kernel: the conversion truncates toward zero, so a negative fraction
  // needs one step down.
  if (t > f)
    t = H(t - 1.f);
  f = t;
  // Two roundings on purpose, first the product and then the difference, because the kernel does
  // not fuse these two lines. The polynomial steps after them go through Fma, which rounds once.
  x = H(x - H(static_cast<double>(f) * HalfBits(0x398C)));
  x = H(H(static_cast<double>(f) * HalfBits(0x0AF4)) + x);
  const float z = H(static_cast<double>(x) * x);
  float y = Fma(HalfBits(0x0A83), x, HalfBits(0x15BA));
  y = Fma(x, y, HalfBits(0x2044));
  y = Fma(x, y, HalfBits(0x2955));
  y = Fma(x, y, HalfBits(0x3155));
  y = Fma(x, y, 0.5f);
  x = Fma(z, y, x);
  x = H(x + 1.0);
  const int n = static_cast<int16_t>(f);
  // Multiplying by 1024 replaces a left shift of a possibly negative n and gives the same bits: n
  // = -1 yields 0x3800, which is 0.5.
  const float scale = HalfBits(static_cast<uint16_t>(0x3C00 + n * 1024));
  return H(static_cast<double>(x) * scale);
}

TwinSinCos TwinTrigHalf(float x) {
  float a = fabsf(x);
  const float m = H(static_cast<double>(a) * HalfBits(0x3D18));
  // Capped before the cast because converting a float beyond 65535 to uint16_t is undefined in
  // C++, while the vector conversion saturates.
  uint16_t j = static_cast<uint16_t>(std::min(m, 65535.f));
  j = static_cast<uint16_t>(j + 1);
  const bool pick = (j & 2) == 0, quad = (j & 4) == 0;
  j &= 0xFFFE;
  const float y = H(j);
  // Each reduction step is one fused operation, so the constants carry the minus sign. That
  // differs from TwinTrig, which rounds the product and the difference separately.
  a = Fma(y, HalfBits(0xBA48), a);
  a = Fma(y, HalfBits(0x8BED), a);
  a = Fma(y, HalfBits(0x8001), a);
  const float z = H(static_cast<double>(a) * a);
  float k = Fma(HalfBits(0x019A), z, HalfBits(0x95B0));
  k = Fma(z, k, HalfBits(0x2955));
  k = H(static_cast<double>(z) * k);
  k = H(static_cast<double>(z) * k);
  k = Fma(-0.5f, z, k);
  k = H(k + 1.0);
  float s = Fma(HalfBits(0x8A65), z, HalfBits(0x2044));
  s = Fma(z, s, HalfBits(0xB155));
  s = H(static_cast<double>(z) * s);
  s = Fma(a, s, a);
  const float vs = pick ? s : k, vc = pick ? k : s;
  TwinSinCos r;
  r.sin = quad != (x < 0.f) ? vs : -vs;
  r.cos = ((j + 6) & 4) == 0 ? -vc : vc;
  return r;
}

TEST_F(UnaryOpArmHalfTest, LanesFollowTheDocumentedHalfStepsBitForBit) {
  std::mt19937 rng(5);
  // Wider than the exponential's clamp at 10.7421875 on both sides, so the saturated results are
  // compared as well.
  std::uniform_real_distribution<float> dist(-12.f, 12.f);
  std::vector<float> x(4096);
  for (float& v : x)
    v = dist(rng);
  // Values exact in half precision.
  std::vector<float> h(x.size());
  for (size_t i = 0; i < x.size(); i++)
    h[i] = H(x[i]);
  const std::vector<float> e = RunHalf(UnaryOp::kExp, h);
  const std::vector<float> sn = RunHalf(UnaryOp::kSin, h);
  const std::vector<float> cs = RunHalf(UnaryOp::kCos, h);
  for (size_t i = 0; i < x.size(); i++) {
    ASSERT_EQ(Bits(e[i]), Bits(TwinExpHalf(h[i]))) << h[i];
    const TwinSinCos t = TwinTrigHalf(h[i]);
    ASSERT_EQ(Bits(sn[i]), Bits(t.sin)) << h[i];
    ASSERT_EQ(Bits(cs[i]), Bits(t.cos)) << h[i];
  }
}

}  // namespace
}  // namespace qvex
