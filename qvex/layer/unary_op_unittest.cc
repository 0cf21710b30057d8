// UnaryOp: every code against a double-precision reference, rounding under
// every rounding mode, padding, unknown codes.
#include "qvex/layer/unary_op.h"

#include <fenv.h>
#include <math.h>
#include <string.h>

#include <cmath>
#include <limits>

#include "gtest/gtest.h"
#include "qvex/layer/elementwise_testing.h"

namespace qvex {
namespace {

using elementwise_testing::Bits;
using elementwise_testing::Random;
using elementwise_testing::UlpDistance;

// The exact function in double; |ulps| the bound on glibc's float result
// (0: correctly rounded by definition).
struct Function {
  int code;
  // Evaluated in double; the test narrows the result to float before comparing.
  double (*exact)(double);
  // Sampling range, kept inside the function's domain and away from poles: tan stops at 1.5, short
  // of pi/2, and log starts above zero.
  float lo, hi;
  int ulps;
};

// The literal codes pin the enum's numbering: swapping two enumerators would run a row against the
// wrong function. Row 6 takes its square root in float because the layer rounds twice, once for
// the root and once for the division, and a reference computed wholly in double could differ in
// the last bit.
const Function kFunctions[] = {
    {0, [](double x) { return std::fabs(x); }, -5.f, 5.f, 0},
    {1, [](double x) { return -x; }, -5.f, 5.f, 0},
    {2, [](double x) { return std::floor(x); }, -5.f, 5.f, 0},
    {3, [](double x) { return std::ceil(x); }, -5.f, 5.f, 0},
    {4, [](double x) { return x * x; }, -5.f, 5.f, 0},
    {5, [](double x) { return std::sqrt(x); }, 0.f, 50.f, 0},
    {6, [](double x) { return 1.0 / static_cast<double>(sqrtf(static_cast<float>(x))); },
     0.01f, 50.f, 0},
    {7, [](double x) { return std::exp(x); }, -20.f, 20.f, 1},
    {8, [](double x) { return std::log(x); }, 0.001f, 100.f, 1},
    {9, [](double x) { return std::sin(x); }, -10.f, 10.f, 1},
    {10, [](double x) { return std::cos(x); }, -10.f, 10.f, 1},
    {11, [](double x) { return std::tan(x); }, -1.5f, 1.5f, 1},
    {12, [](double x) { return std::asin(x); }, -1.f, 1.f, 1},
    {13, [](double x) { return std::acos(x); }, -1.f, 1.f, 1},
    {14, [](double x) { return std::atan(x); }, -10.f, 10.f, 1},
    {15, [](double x) { return 1.0 / x; }, 0.1f, 10.f, 0},
    {16, [](double x) { return std::tanh(x); }, -5.f, 5.f, 2},
    {17, [](double x) { return std::log10(x); }, 0.001f, 100.f, 2},
    {18, [](double x) { return std::nearbyint(x); }, -5.f, 5.f, 0},
    {19, [](double x) { return std::trunc(x); }, -5.f, 5.f, 0},
};

TEST(UnaryOpTest, EveryCodeMatchesDoubleReference) {
  for (const Function& f : kFunctions) {
    SCOPED_TRACE(f.code);
    UnaryOp layer;
    ParamDict pd;
    pd.set_int(0, f.code);
    ASSERT_EQ(layer.load_param(pd), 0);
    // A 17 by 9 plane gives 153 samples from the row's own range.
    const Tensor in = Random(2, 17, 9, 1, 1, f.lo, f.hi, 10 + f.code);
    Tensor out;
    // The input must survive the call, since its values feed the reference below; hence forward
    // and not forward_inplace.
    ASSERT_EQ(layer.forward(in, out, Option()), 0);
    for (int i = 0; i < 17 * 9; i++) {
      const float x = in.ptr<float>()[i];
      const float want = static_cast<float>(f.exact(x));
      ASSERT_LE(UlpDistance(out.ptr<float>()[i], want), f.ulps)
          << "x " << x << " got " << out.ptr<float>()[i] << " want " << want;
    }
  }
}

// Rounds ties and near-ties under all four rounding modes. 2.5 has the even whole part 2 and stays
// there, while 3.5 has the odd whole part 3 and moves up to 4. The mode set before the call must
// still be in force after it.
TEST(UnaryOpTest, RoundIsToEvenUnderEveryModeAndRestoresIt) {
  const float in[] = {2.5f, 3.5f, -2.5f, -0.4f, 2.7f, -0.5f, 0.5f};
  const float want[] = {2.f, 4.f, -2.f, -0.f, 3.f, -0.f, 0.f};
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    UnaryOp layer;
    ParamDict pd;
    pd.set_int(0, UnaryOp::kRound);
    layer.load_param(pd);
    Tensor t = elementwise_testing::Empty(1, 7, 1, 1, 1);
    for (int i = 0; i < 7; i++)
      t.ptr<float>()[i] = in[i];
    ASSERT_EQ(fesetround(mode), 0);
    const int r = layer.forward_inplace(t, Option());
    const int after = fegetround();
    // Nearest rounding comes back before the checks, so a failed assertion cannot leave a
    // different mode to later tests.
    fesetround(FE_TONEAREST);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(after, mode);
    for (int i = 0; i < 7; i++) {
      // Comparing bits tells -0 from 0, which == treats as equal; -0.4 and -0.5 must keep their
      // sign.
      EXPECT_EQ(Bits(t.ptr<float>()[i]), Bits(want[i])) << in[i];
    }
  }
}

// Covers signed zeros, infinities and NaN. Ceil of -0.5 is -0, the reciprocal of -0 is minus
// infinity, and 2e20 squared is 4e38, beyond the largest float of about 3.4e38.
TEST(UnaryOpTest, EdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int code;
    float x, want;
  } cases[] = {
      {2, -0.5f, -1.f},  {3, -0.5f, -0.f}, {19, -1.7f, -1.f}, {15, 0.f, inf},
      {15, -0.f, -inf},  {6, 0.f, inf},    {4, 2.0e20f, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.x);
    UnaryOp layer;
    ParamDict pd;
    pd.set_int(0, c.code);
    layer.load_param(pd);
    Tensor t = elementwise_testing::Empty(1, 1, 1, 1, 1);
    t.ptr<float>()[0] = c.x;
    ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
    EXPECT_EQ(Bits(t.ptr<float>()[0]), Bits(c.want));
  }
  // NaN has many bit patterns, so this case stays out of the bitwise table and uses isnan. The
  // root of -1 is NaN and the division carries it on.
  UnaryOp rsqrt;
  ParamDict pd;
  pd.set_int(0, UnaryOp::kRsqrt);
  rsqrt.load_param(pd);
  Tensor t = elementwise_testing::Empty(1, 1, 1, 1, 1);
  t.ptr<float>()[0] = -1.f;
  rsqrt.forward_inplace(t, Option());
  EXPECT_TRUE(isnan(t.ptr<float>()[0]));
}

TEST(UnaryOpTest, PaddingIsTransformedAndUnknownCodesKeepTheTensor) {
  UnaryOp neg;
  ParamDict none;
  // An empty ParamDict falls back to code 0, absolute value; the same layer is then loaded again
  // with kNeg.
  ASSERT_EQ(neg.load_param(none), 0);
  EXPECT_EQ(neg.operation_code, UnaryOp::kAbs);
  ParamDict pd;
  pd.set_int(0, UnaryOp::kNeg);
  neg.load_param(pd);
  Tensor t = Random(3, 3, 1, 1, 2, 1.f, 2.f, 1);  // cstep 4
  ASSERT_EQ(neg.forward_inplace(t, Option()), 0);
  // Each channel holds three values, so index 3 is padding. It reads 777 after the negation and
  // therefore held -777 before, which shows that the walk covers padding too.
  EXPECT_EQ(t.channel_ptr<float>(0)[3], 777.f);
  EXPECT_EQ(t.channel_ptr<float>(1)[3], 777.f);

  // One code just past the last and one negative: cast to unsigned, -1 becomes a huge number, so a
  // single comparison in forward_inplace turns both away.
  for (int code : {20, -1}) {
    SCOPED_TRACE(code);
    UnaryOp layer;
    ParamDict p;
    p.set_int(0, code);
    EXPECT_EQ(layer.load_param(p), 0);
    Tensor u = Random(3, 5, 2, 1, 3, -1.f, 1.f, 2);
    // A plain assignment would share the data and compare the tensor with itself.
    const Tensor before = u.clone(nullptr);
    ASSERT_EQ(layer.forward_inplace(u, Option()), 0);
    EXPECT_EQ(memcmp(u.data, before.data, u.total() * 4), 0);
  }
}

// Runs the same 24 values as 1-D, 2-D, 3-D and 4-D tensors and expects exactly equal results,
// since the function is applied value by value whatever the shape.
TEST(UnaryOpTest, RanksGiveTheSameValues) {
  UnaryOp layer;
  ParamDict pd;
  pd.set_int(0, UnaryOp::kExp);
  layer.load_param(pd);
  const Tensor flat = Random(1, 24, 1, 1, 1, -3.f, 3.f, 9);
  for (int dims = 2; dims <= 4; dims++) {
    SCOPED_TRACE(dims);
    Tensor shaped = dims == 2   ? flat.reshape_2d(4, 6, nullptr)
                    : dims == 3 ? flat.reshape_3d(4, 2, 3, nullptr)
                                : flat.reshape_4d(2, 2, 2, 3, nullptr);
    Tensor out, flat_out;
    ASSERT_EQ(layer.forward(shaped, out, Option()), 0);
    ASSERT_EQ(layer.forward(flat, flat_out, Option()), 0);
    // Flattening puts the values back in the order of the 1-D run, whatever channel spacing the
    // higher ranks use.
    const Tensor back = out.reshape_1d(24, nullptr);
    for (int i = 0; i < 24; i++) {
      EXPECT_EQ(back.ptr<float>()[i], flat_out.ptr<float>()[i]);
    }
  }
}

}  // namespace
}  // namespace qvex
