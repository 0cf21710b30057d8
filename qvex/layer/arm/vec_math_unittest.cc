// The vector approximations against double-precision references: swept
// ranges with stated ulp bounds, and a table of the exact constants.
#include "qvex/layer/arm/vec_math.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/half_kernels.h"

namespace qvex {
namespace {

// memcpy reads the representation without breaking the aliasing rules, and keeps apart values that
// == cannot, such as +0 and -0 or two NaNs.
uint32_t Bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

float FromBits(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// Distance in representable floats (both finite).
int64_t UlpDistance(float a, float b) {
  // Float bits are sign-magnitude, so negatives are mirrored to make the integers rise with the
  // value. -0 maps to 0 like +0, and the smallest negative subnormal maps to -1. Distances across
  // zero can exceed 32 bits, hence int64_t.
  auto ordered = [](float f) {
    const int32_t i = static_cast<int32_t>(Bits(f));
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - i : static_cast<int64_t>(i);
  };
  const int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

float Lane0(float32x4_t v) {
  return vgetq_lane_f32(v, 0);
}

template <typename F>
float Apply(F f, float x) {
  return Lane0(f(vdupq_n_f32(x)));
}

// One swept range. A positive lo selects geometric spacing; otherwise the samples are evenly
// spaced.
struct SweepCase {
  const char* name;
  float (*approx)(float);
  double (*reference)(double);
  float lo, hi;
  int64_t max_ulp;
};

float ExpApprox(float x) { return Apply(vec_exp, x); }
float LogApprox(float x) { return Apply(vec_log, x); }
float TanhApprox(float x) { return Apply(vec_tanh, x); }
// Plain double functions, so that the overloaded math names convert to the table's pointer type
// without ambiguity.
double TanhRef(double x) { return tanh(x); }
double ExpRef(double x) { return exp(x); }
double LogRef(double x) { return log(x); }

TEST(VecMathTest, ApproximationsStayWithinTheirUlpBounds) {
  // The exp range keeps the reference a normal finite float: e^-87 is about 1.6e-38 and e^88 about
  // 1.7e38.
  const SweepCase cases[] = {
      {"exp", ExpApprox, ExpRef, -87.f, 88.f, 2},
      {"log", LogApprox, LogRef, 1e-30f, 1e30f, 2},
      {"tanh", TanhApprox, TanhRef, -9.f, 9.f, 8},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t worst = 0;
    float worst_x = 0;
    const bool geometric = c.lo > 0;
    for (int i = 0; i <= 100000; i++) {
      const double t = i / 100000.0;
      const float x = geometric
                          ? static_cast<float>(c.lo * pow(static_cast<double>(c.hi) / c.lo, t))
                          : static_cast<float>(c.lo + (c.hi - c.lo) * t);
      // The logarithm passes through 0 at 1, where a tiny absolute error spans many ulps.
      // Neighbouring samples differ by a factor of about 1.0014, so only the midpoint, i = 50000,
      // is dropped.
      if (geometric && fabs(x - 1.0) < 1e-3)
        continue;  // log near 1: an absolute bound below
      // The reference takes the already rounded x, so rounding the sample point does not count as
      // error of the approximation.
      const float expect = static_cast<float>(c.reference(x));
      const int64_t d = UlpDistance(c.approx(x), expect);
      if (d > worst) {
        worst = d;
        worst_x = x;
      }
    }
    EXPECT_LE(worst, c.max_ulp) << "at x = " << worst_x;
  }
  for (float x = 0.999f; x < 1.001f; x += 1e-6f)
    EXPECT_NEAR(LogApprox(x), log(static_cast<double>(x)), 1.2e-7) << x;
}

TEST(VecMathTest, SigmoidAndPowStayClose) {
  for (float x = -30.f; x <= 30.f; x += 0.01f) {
    const double expect = 1.0 / (1.0 + exp(-static_cast<double>(x)));
    // The tolerance scales with the result, so the far negative tail is tested too: at -30 the
    // expected value is about 9.4e-14.
    EXPECT_NEAR(Apply(vec_sigmoid, x), expect, expect * 6.2e-5) << x;
  }
  for (float a : {0.001f, 0.5f, 2.f, 10.f, 1000.f}) {
    for (float b : {-2.5f, -0.75f, 0.f, 0.5f, 3.f}) {
      const float got = Lane0(vec_pow(vdupq_n_f32(a), vdupq_n_f32(b)));
      const double expect = pow(static_cast<double>(a), static_cast<double>(b));
      EXPECT_NEAR(got, expect, expect * 2e-6) << a << "^" << b;
    }
  }
}

TEST(VecMathTest, ExactConstants) {
  const float inf = INFINITY;
  const float denorm = FromBits(0x00000005);
  // Results are compared as bit patterns because == would accept +0 for -0 and would reject the
  // NaN that log returns.
  struct Case {
    const char* what;
    float got;
    uint32_t expect_bits;
  } cases[] = {
      {"tanh(+0)", TanhApprox(0.f), Bits(0.f)},
      {"tanh(-0)", TanhApprox(-0.f), Bits(-0.f)},
      {"tanh(subnormal)", TanhApprox(denorm), Bits(denorm)},
      {"tanh(-9.9e-5)", TanhApprox(-9.9e-5f), Bits(-9.9e-5f)},
      {"tanh(9)", TanhApprox(9.f), Bits(1.f)},
      {"tanh(-9)", TanhApprox(-9.f), Bits(-1.f)},
      {"tanh(1e30)", TanhApprox(1e30f), Bits(1.f)},
      {"tanh(-inf)", TanhApprox(-inf), Bits(-1.f)},
      {"log(0)", LogApprox(0.f), 0xFFFFFFFFu},
      {"log(-1)", LogApprox(-1.f), 0xFFFFFFFFu},
      {"log(-inf)", LogApprox(-inf), 0xFFFFFFFFu},
      {"exp(0)", ExpApprox(0.f), Bits(1.f)},
      {"exp(100) = exp(clamp)", ExpApprox(100.f), Bits(ExpApprox(kVecExpClamp))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Bits(c.got), c.expect_bits) << c.got;
  }
  EXPECT_TRUE(isnan(TanhApprox(NAN)));
  EXPECT_TRUE(isfinite(ExpApprox(100.f)));
  // At the lower clamp 2^n underflows to exactly 0.
  EXPECT_EQ(Bits(ExpApprox(-100.f)), Bits(0.f));
  // Here floor(-87 * 1.4427 + 0.5) is -126, an exponent field of 1, so the scale is still the
  // smallest normal float and not 0.
  EXPECT_GT(ExpApprox(-87.f), 0.f);
  // One Newton step on an 8-bit estimate: close to, not exactly, 0.5 and 1.
  EXPECT_NEAR(Apply(vec_sigmoid, 0.f), 0.5f, 0.5f * 6.2e-5f);
  EXPECT_NEAR(Apply(vec_sigmoid, 100.f), 1.f, 6.2e-5f);
  EXPECT_LT(Apply(vec_sigmoid, -100.f), 1e-38f);
  EXPECT_GE(Apply(vec_sigmoid, -100.f), 0.f);
}

// e^x by its documented steps, one float operation each: clamp, floor by
// truncation stepped down, the two-part reduction, the polynomial and 2^n
// through a converted integer.
float TwinExp(float x) {
  // fmaxf returns the other operand for a NaN, so this twin turns NaN into a number. NaN therefore
  // stays out of the compared inputs and is checked on its own.
  x = fminf(fmaxf(x, -kVecExpClamp), kVecExpClamp);
  float fx = x * 1.44269504088896341f;
  fx = fx + 0.5f;
  // Truncation goes toward zero, so negative values need the step down. For x = -1, fx is about
  // -0.943, t is 0, and fx becomes -1.
  const float t = static_cast<float>(static_cast<int32_t>(fx));
  if (t > fx)
    fx = t - 1.f;
  else
    fx = t;
  // ln 2 is split in two. 0.693359375 is 355/512, so its product with a small integer fx is exact,
  // and the second constant corrects the remainder. For x = -1 and fx = -1 this leaves -0.306641,
  // then about -0.306853.
  x = x - fx * 0.693359375f;
  x = x - fx * -2.12194440e-4f;
  const float z = x * x;
  float y = 1.9875691500e-4f;
  y = y * x + 1.3981999507e-3f;
  y = y * x + 8.3334519073e-3f;
  y = y * x + 4.1665795894e-2f;
  y = y * x + 1.6666665459e-1f;
  y = y * x + 5.0000001201e-1f;
  // The polynomial covers only the terms from x squared up: e^x is 1 + x + z * y, with the 1 added
  // last.
  y = y * z + x;
  y = y + 1.f;
  // Builds 2^fx in the exponent field: fx = 1 gives 128 << 23, which is 2.0. fx = -127 gives all
  // zero bits, so the product is exactly 0.
  const int32_t n = (static_cast<int32_t>(fx) + 127) << 23;
  return y * FromBits(static_cast<uint32_t>(n));
}

TEST(VecMathTest, ExpFollowsTheDocumentedStepsBitForBit) {
  // Every 4099th float over the clamped range and past it on both sides, the
  // clamps and their neighbours, the halfway points of the rounding to n
  // and the infinities, four different values a vector.
  std::vector<float> in;
  // Stepping the bits down moves a negative x toward zero; stepping them up moves a positive x
  // away from it.
  for (float x = -100.f; x < 100.f; x = FromBits(Bits(x) + (x < 0 ? -4099 : 4099))) {
    in.push_back(x);
    // Jumps to the positive side before the bits step below 0x80000000. They would land on a NaN
    // pattern there, ending the loop with no positive input tried.
    if (x < 0 && x > -1e-30f)
      x = 0.f;
  }
  for (float c : {kVecExpClamp, -kVecExpClamp}) {
    in.push_back(c);
    in.push_back(nextafterf(c, 0.f));
    // 1e3f * c has the sign of c, so this neighbour lies outside the clamp on either side.
    in.push_back(nextafterf(c, 1e3f * c));
  }
  for (int k = -127; k <= 127; k++) {
    // n changes where x / ln 2 + 0.5 crosses an integer, so the point and both neighbours exercise
    // either choice of n.
    const float half = (k + 0.5f) * 0.693147181f;
    in.push_back(half);
    in.push_back(nextafterf(half, 1e3f));
    in.push_back(nextafterf(half, -1e3f));
  }
  in.push_back(INFINITY);
  in.push_back(-INFINITY);
  // Padding to a multiple of four keeps the last vector load inside the buffer.
  while (in.size() % 4 != 0)
    in.push_back(0.f);
  for (size_t i = 0; i < in.size(); i += 4) {
    float out[4];
    vst1q_f32(out, vec_exp(vld1q_f32(&in[i])));
    for (size_t k = 0; k < 4; k++)
      ASSERT_EQ(Bits(out[k]), Bits(TwinExp(in[i + k]))) << in[i + k];
  }
  EXPECT_TRUE(isnan(ExpApprox(NAN)));
}

// Apply repeats one value in every lane, so it cannot show one lane affecting another. These
// inputs need different exponents in exp, and 50 saturates tanh while 0.5 does not.
TEST(VecMathTest, LanesAreIndependent) {
  const float in[4] = {-1.f, 0.5f, 3.f, 50.f};
  const float32x4_t e = vec_exp(vld1q_f32(in));
  const float32x4_t t = vec_tanh(vld1q_f32(in));
  float eo[4], to[4];
  vst1q_f32(eo, e);
  vst1q_f32(to, t);
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Bits(eo[k]), Bits(ExpApprox(in[k])));
    EXPECT_EQ(Bits(to[k]), Bits(TanhApprox(in[k])));
  }
}

// Half-precision forms: only where the build and the processor have half
// arithmetic.
class VecMathHalfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernels_ = half_arithmetic_kernels();
    // Skipping in SetUp keeps the test body from running, so the tests use kernels_ without a null
    // check of their own.
    if (!kernels_ || !cpu_support_arm_fp16())
      GTEST_SKIP() << "no half-precision arithmetic";
  }
  const HalfArithmeticKernels* kernels_ = nullptr;
};

// Half ulps between two finite halves.
int HalfUlp(uint16_t a, uint16_t b) {
  // Same mirroring as for floats: both zeros map to 0, and 0x8001 is two steps from 0x0001.
  auto ordered = [](uint16_t h) {
    return (h & 0x8000) ? -static_cast<int>(h & 0x7FFF) : static_cast<int>(h);
  };
  const int d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

uint16_t Half(double v) {
  // Round to nearest through a float; the tests compare to within ulps.
  const float f = static_cast<float>(v);
  const uint16_t t = float32_to_float16(f);
  // Adding 1 to the bits gives the next half away from zero for either sign. It is taken only if
  // strictly closer, so exact values such as -9 stay as converted.
  const uint16_t up = static_cast<uint16_t>(t + 1);
  return fabs(float16_to_float32(up) - v) < fabs(float16_to_float32(t) - v) ? up : t;
}

TEST_F(VecMathHalfTest, ApproximationsStayWithinTheirBounds) {
  struct Case {
    const char* name;
    void (*fn)(const uint16_t*, uint16_t*, size_t);
    double (*reference)(double);
    float lo, hi;
    int max_ulp;
    // Beside the ulp bound: the half-rounded tanh coefficients lose the
    // z^2 and z^3 terms, which costs a few percent below the cap at 1.
    double max_abs;
  } cases[] = {
      {"exp", kernels_->exp, ExpRef, -9.f, 10.7f, 8, 0},
      {"log", kernels_->log, LogRef, 0.01f, 60000.f, 8, 0},
      {"tanh", kernels_->tanh, TanhRef, -8.99f, 8.99f, 8, 0.002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> in, out;
    for (int i = 0; i < 4096; i++) {
      // Dividing by 4095 makes the last of the 4096 samples land on hi.
      const float x = c.lo + (c.hi - c.lo) * i / 4095.f;
      in.push_back(Half(x));
    }
    out.resize(in.size());
    c.fn(in.data(), out.data(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
      // The half is widened back, so the reference sees the input the kernel really got.
      const double x = float16_to_float32(in[i]);
      const double expect = c.reference(x);
      const double got = float16_to_float32(out[i]);
      // Near zero an ulp is too fine a measure, so small results get an absolute bound. This
      // covers exp below about -4.6 and log close to 1.
      if (fabs(expect) < 1e-2) {
        EXPECT_NEAR(got, expect, 2e-4) << "x = " << x;
        continue;
      }
      if (HalfUlp(out[i], Half(expect)) > c.max_ulp) {
        // max_abs is a second chance after the ulp bound fails. With 0, as for exp and log, any
        // such miss fails the test.
        EXPECT_LE(fabs(got - expect), c.max_abs) << "x = " << x << " got " << got;
      }
    }
  }
}

TEST_F(VecMathHalfTest, ExactConstants) {
  // All three kernels run over the same eight inputs, and only the lanes that matter to each are
  // checked.
  const uint16_t in[8] = {Half(-11), Half(-20), 0x0000, 0x8000,
                          Half(-1),  Half(9),   Half(-9), Half(9e-5)};
  uint16_t e[8], l[8], t[8];
  kernels_->exp(in, e, 8);
  kernels_->log(in, l, 8);
  kernels_->tanh(in, t, 8);
  // In vec_exp_half both -11 and -20 clamp to -10.7421875, where n is -15 and the exponent field
  // becomes 0.
  EXPECT_EQ(e[0], 0x0000);  // below -10.05: exactly 0
  EXPECT_EQ(e[1], 0x0000);
  EXPECT_EQ(e[2], Half(1));
  EXPECT_EQ(l[2], 0xFFFF);  // log(0)
  EXPECT_EQ(l[3], 0xFFFF);  // log(-0)
  EXPECT_EQ(l[4], 0xFFFF);  // log(-1)
  EXPECT_EQ(t[5], Half(1));
  EXPECT_EQ(t[6], Half(-1));
  EXPECT_EQ(t[7], in[7]);  // below 1e-4: unchanged
  // Negative zero is below the small-input threshold too, so it keeps its sign.
  EXPECT_EQ(t[3], 0x8000);
}

}  // namespace
}  // namespace qvex
