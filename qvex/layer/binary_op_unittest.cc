// BinaryOp: the rank-alignment table, broadcasting, every formula against a
// double-precision reference, NaN in max and min, scalar mode, refusals.
#include "qvex/layer/binary_op.h"

#include <math.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/elementwise_testing.h"

namespace qvex {
namespace {

using elementwise_testing::At;
using elementwise_testing::Empty;
using elementwise_testing::FailingAllocator;
using elementwise_testing::Random;
using elementwise_testing::UlpDistance;

// Field order matches the argument order of Random, so {3, 4, 3, 1, 2} means rank 3, w 4, h 3, d 1
// and c 2.
struct Dims {
  int dims, w, h, d, c;
};

// The seed makes the values repeatable; callers pass different seeds for the two operands so that
// mixing them up shows in the result.
Tensor Make(const Dims& s, uint32_t seed) {
  return Random(s.dims, s.w, s.h, s.d, s.c, -4.f, 4.f, seed);
}

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure here ends only
// this helper, and the calling test goes on.
void LoadCode(BinaryOp& layer, int code) {
  ParamDict pd;
  pd.set_int(0, code);
  ASSERT_EQ(layer.load_param(pd), 0);
}

// Reads the operand value at output position (x, y, z, q) the way the
// alignment table says.
using Reader = std::function<float(const Tensor&, int, int, int, int)>;

// Expected-value reader for operands that already have the output's rank: an axis of extent 1 is
// read at 0, any other at the output position.
float Same(const Tensor& t, int x, int y, int z, int q) {
  auto clamp = [](int i, int n) { return n == 1 ? 0 : i; };
  return At(t, clamp(x, t.w), clamp(y, t.h), clamp(z, t.d), clamp(q, t.c));
}

// Each case gives two shapes, the expected output shape and a reader for the first operand. The
// reader works on the tensor before alignment, so the expected values don't depend on
// binary_op_align.
TEST(BinaryOpTest, RankAlignmentTable) {
  struct Case {
    const char* name;
    Dims a, b, out;
    Reader read_a;
  } cases[] = {
      {"R2 r1 per row", {1, 3, 1, 1, 1}, {2, 4, 3, 1, 1}, {2, 4, 3, 1, 1},
       [](const Tensor& t, int, int y, int, int) { return At(t, y, 0, 0, 0); }},
      {"R2 r1 one row", {1, 4, 1, 1, 1}, {2, 4, 3, 1, 1}, {2, 4, 3, 1, 1},
       [](const Tensor& t, int x, int, int, int) { return At(t, x, 0, 0, 0); }},
      {"R3 r1 per channel", {1, 2, 1, 1, 1}, {3, 4, 3, 1, 2}, {3, 4, 3, 1, 2},
       [](const Tensor& t, int, int, int, int q) { return At(t, q, 0, 0, 0); }},
      {"R3 r1 one row", {1, 4, 1, 1, 1}, {3, 4, 3, 1, 2}, {3, 4, 3, 1, 2},
       [](const Tensor& t, int x, int, int, int) { return At(t, x, 0, 0, 0); }},
      {"R3 r2", {2, 3, 2, 1, 1}, {3, 5, 3, 1, 2}, {3, 5, 3, 1, 2},
       [](const Tensor& t, int, int y, int, int q) { return At(t, y, q, 0, 0); }},
      {"R4 r1 per channel", {1, 2, 1, 1, 1}, {4, 3, 4, 5, 2}, {4, 3, 4, 5, 2},
       [](const Tensor& t, int, int, int, int q) { return At(t, q, 0, 0, 0); }},
      {"R4 r1 one row", {1, 3, 1, 1, 1}, {4, 3, 4, 5, 2}, {4, 3, 4, 5, 2},
       [](const Tensor& t, int x, int, int, int) { return At(t, x, 0, 0, 0); }},
      {"R4 r2", {2, 4, 5, 1, 1}, {4, 3, 2, 4, 5}, {4, 3, 2, 4, 5},
       [](const Tensor& t, int, int, int z, int q) { return At(t, z, q, 0, 0); }},
      {"R4 r3", {3, 4, 5, 1, 2}, {4, 3, 4, 5, 2}, {4, 3, 4, 5, 2},
       [](const Tensor& t, int, int y, int z, int q) { return At(t, y, z, 0, q); }},
      // w equals both h and w of the other: per row wins.
      {"R2 r1 square", {1, 3, 1, 1, 1}, {2, 3, 3, 1, 1}, {2, 3, 3, 1, 1},
       [](const Tensor& t, int, int y, int, int) { return At(t, y, 0, 0, 0); }},
      {"R3 rank 3 broadcast", {3, 1, 3, 1, 2}, {3, 5, 1, 1, 1}, {3, 5, 3, 1, 2},
       Same},
      {"R4 broadcast d", {4, 2, 3, 1, 2}, {4, 2, 3, 4, 1}, {4, 2, 3, 4, 2}, Same},
      // Both operands one column wide: one value per output row.
      {"R3 both w 1", {3, 1, 3, 1, 2}, {3, 1, 1, 1, 2}, {3, 1, 3, 1, 2}, Same},
  };
  // Every case runs in both orders. Subtraction is used because it changes sign when the operands
  // are exchanged, so a layer that aligned correctly but swapped a and b would fail.
  for (const Case& c : cases) {
    for (bool a_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (a_first ? "" : " swapped"));
      const Tensor a = Make(c.a, 1), b = Make(c.b, 2);
      BinaryOp layer;
      LoadCode(layer, BinaryOp::kSub);
      std::vector<Tensor> in = a_first ? std::vector<Tensor>{a, b}
                                       : std::vector<Tensor>{b, a};
      std::vector<Tensor> out(1);
      ASSERT_EQ(layer.forward(in, out, Option()), 0);
      const Tensor& o = out[0];
      ASSERT_EQ(o.dims, c.out.dims);
      ASSERT_EQ(o.w, c.out.w);
      ASSERT_EQ(o.h, c.out.h);
      ASSERT_EQ(o.d, c.out.d);
      ASSERT_EQ(o.c, c.out.c);
      for (int q = 0; q < o.c; q++)
        for (int z = 0; z < o.d; z++)
          for (int y = 0; y < o.h; y++)
            for (int x = 0; x < o.w; x++) {
              // The readers belong to the shapes and not to the argument positions: va comes from
              // c.a in the swapped run too, and only the subtraction turns round.
              const float va = c.read_a(a, x, y, z, q);
              const float vb = Same(b, x, y, z, q);
              ASSERT_EQ(At(o, x, y, z, q), a_first ? va - vb : vb - va)
                  << x << "," << y << "," << z << "," << q;
            }
    }
  }
}

// The codes are written as plain numbers, so a renumbered enum fails here instead of changing the
// expectation with it. An unknown code gives NaN, which equals nothing.
double Reference(int code, double a, double b) {
  switch (code) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a / b;
    case 4: return std::max(a, b);
    case 5: return std::min(a, b);
    case 6: return std::pow(a, b);
    case 7: return b - a;
    case 8: return b / a;
    case 9: return std::pow(b, a);
    case 10: return std::atan2(a, b);
    case 11: return std::atan2(b, a);
  }
  return NAN;
}

// Basic operations are correctly rounded; pow and atan2 are glibc's, within
// one ulp of the exact value.
TEST(BinaryOpTest, EveryCodeMatchesDoubleReference) {
  // a stays positive so that a power with base a is real for either sign of b. The length 37 is 4
  // * 9 + 1, so a loop working in groups of four has a remainder to handle.
  const Tensor a = Random(1, 37, 1, 1, 1, 0.25f, 3.f, 3);
  const Tensor b = Random(1, 37, 1, 1, 1, -3.f, 3.f, 4);
  for (int code = 0; code <= 11; code++) {
    SCOPED_TRACE(code);
    BinaryOp layer;
    LoadCode(layer, code);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward({a, b}, out, Option()), 0);
    // The four arithmetic codes and max and min must match exactly. A double has more than twice
    // the precision of a float, so rounding its sum, difference, product or quotient to float
    // gives the same value as the single-precision operation.
    const bool exact = code != 6 && code != 9 && code != 10 && code != 11;
    for (int i = 0; i < 37; i++) {
      const float want = static_cast<float>(
          Reference(code, a.ptr<float>()[i], b.ptr<float>()[i]));
      const float got = out[0].ptr<float>()[i];
      if (exact) {
        ASSERT_EQ(got, want) << i;
      } else {
        ASSERT_LE(UlpDistance(got, want), 1) << i << ": " << got << " " << want;
      }
    }
  }
}

// A row against one value, either way round, for every formula: along a
// whole tensor, and per row of a matrix.
TEST(BinaryOpTest, EveryCodeAgainstOneValue) {
  const Tensor row_a = Random(1, 37, 1, 1, 1, 0.25f, 3.f, 3);
  const Tensor row_b = Random(1, 37, 1, 1, 1, -3.f, 3.f, 4);
  const Tensor one_a = Random(1, 1, 1, 1, 1, 0.25f, 3.f, 5);
  const Tensor one_b = Random(1, 1, 1, 1, 1, -3.f, 3.f, 6);
  const Tensor rows_a = Random(2, 37, 3, 1, 1, 0.25f, 3.f, 7);
  const Tensor rows_b = Random(2, 37, 3, 1, 1, -3.f, 3.f, 8);
  const Tensor column_a = Random(2, 1, 3, 1, 1, 0.25f, 3.f, 9);
  const Tensor column_b = Random(2, 1, 3, 1, 1, -3.f, 3.f, 10);
  // The first two forms take the whole-channel path, with one operand as a single value. In the
  // last two the column has h 3, so it is neither whole nor single, and the row loop has to fetch
  // a new value for each row.
  const std::pair<Tensor, Tensor> forms[] = {{row_a, one_b},
                                             {one_a, row_b},
                                             {rows_a, column_b},
                                             {column_a, rows_b}};
  for (int code = 0; code <= 11; code++) {
    for (const auto& [a, b] : forms) {
      SCOPED_TRACE(::testing::Message() << "code " << code << " a " << a.w
                                        << "x" << a.h << " b " << b.w << "x"
                                        << b.h);
      BinaryOp layer;
      LoadCode(layer, code);
      std::vector<Tensor> out(1);
      ASSERT_EQ(layer.forward({a, b}, out, Option()), 0);
      const Tensor& o = out[0];
      ASSERT_EQ(o.w, 37);
      // Both operands have the same h in each form, 1 or 3, so a.h is the output height whichever
      // side is the column.
      ASSERT_EQ(o.h, a.h);
      const bool exact = code != 6 && code != 9 && code != 10 && code != 11;
      for (int y = 0; y < o.h; y++) {
        for (int x = 0; x < 37; x++) {
          // Same repeats the single value or the column along x, so one expression gives the
          // expected value for all four forms.
          const float want = static_cast<float>(
              Reference(code, Same(a, x, y, 0, 0), Same(b, x, y, 0, 0)));
          const float got = At(o, x, y, 0, 0);
          if (exact) {
            ASSERT_EQ(got, want) << x << "," << y;
          } else {
            ASSERT_LE(UlpDistance(got, want), 1)
                << x << "," << y << ": " << got << " " << want;
          }
        }
      }
    }
  }
}

// NaN anywhere in a row of max or min gives the first operand, whether the
// other operand is a row or one value.
TEST(BinaryOpTest, NaNInMaxMinRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor a = Random(1, 37, 1, 1, 1, -2.f, 2.f, 7);
  Tensor b = Random(1, 37, 1, 1, 1, -2.f, 2.f, 8);
  // The NaNs of a fall on 0, 5, 10 and so on to 35, those of b on 2, 9, 16, 23 and 30. Index 30 is
  // in both sets, so one position has NaN on both sides, and the others have it on one side or
  // neither.
  for (int i = 0; i < 37; i += 5)
    a.ptr<float>()[i] = nan;
  for (int i = 2; i < 37; i += 7)
    b.ptr<float>()[i] = nan;
  Tensor one_nan = Empty(1, 1, 1, 1, 1);
  one_nan.ptr<float>()[0] = nan;
  // These forms reach three branches of the row function: both operands running, only a running
  // and only b running.
  const std::pair<Tensor, Tensor> forms[] = {{a, b}, {a, one_nan}, {one_nan, b}};
  for (int code : {BinaryOp::kMax, BinaryOp::kMin}) {
    for (const auto& [x, y] : forms) {
      SCOPED_TRACE(::testing::Message() << "code " << code << " a.w " << x.w
                                        << " b.w " << y.w);
      BinaryOp layer;
      LoadCode(layer, code);
      std::vector<Tensor> out(1);
      ASSERT_EQ(layer.forward({x, y}, out, Option()), 0);
      for (int i = 0; i < 37; i++) {
        // A tensor with w 1 is read at 0 for every i, as the layer repeats it.
        const float va = x.ptr<float>()[x.w == 1 ? 0 : i];
        const float vb = y.ptr<float>()[y.w == 1 ? 0 : i];
        const float got = out[0].ptr<float>()[i];
        // The result must be NaN exactly when a is. A NaN in b alone must leave a's value, because
        // a comparison with NaN is false and the formula then falls through to a. std::max and
        // std::min serve as the reference only where both values are ordinary numbers.
        if (isnan(va) || isnan(vb)) {
          ASSERT_EQ(isnan(got), isnan(va)) << i;
          if (!isnan(va)) {
            ASSERT_EQ(got, va) << i;
          }
        } else {
          ASSERT_EQ(got, code == BinaryOp::kMax ? std::max(va, vb)
                                                : std::min(va, vb))
              << i;
        }
      }
    }
  }
}

// Unequal operands fix the direction of the reversed codes: 10 and 4 give 4 - 10 = -6 for code 7
// and 4 / 10 = 0.4 for code 8. For 1 and 0, code 11 computes atan2(0, 1) = 0, while code 10
// computes atan2(1, 0), a quarter turn. All tensors hold one value, so this also covers the branch
// where neither operand runs.
TEST(BinaryOpTest, ReversedCodesAndNaNInMaxMin) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int code;
    float a, b, want;
  } cases[] = {
      {7, 10.f, 4.f, -6.f},  {8, 10.f, 4.f, 0.4f}, {9, 10.f, 4.f, powf(4.f, 10.f)},
      {11, 1.f, 0.f, 0.f},   {10, 1.f, 0.f, atan2f(1.f, 0.f)},
      {4, nan, 1.f, nan},    {4, 1.f, nan, 1.f},   {5, nan, 1.f, nan},
      {5, 1.f, nan, 1.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " a " << c.a
                                      << " b " << c.b);
    Tensor a = Empty(1, 1, 1, 1, 1), b = Empty(1, 1, 1, 1, 1);
    a.ptr<float>()[0] = c.a;
    b.ptr<float>()[0] = c.b;
    BinaryOp layer;
    LoadCode(layer, c.code);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward({a, b}, out, Option()), 0);
    const float got = out[0].ptr<float>()[0];
    // NaN is unequal to itself, so an expected NaN needs its own check.
    if (isnan(c.want)) {
      EXPECT_TRUE(isnan(got));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Covers the scalar form through both entry points: first into a separate output, then in place.
TEST(BinaryOpTest, ScalarModeTouchesOnlyValues) {
  BinaryOp layer;
  ParamDict pd;
  pd.set_int(0, BinaryOp::kRDiv);
  pd.set_int(1, 1);
  pd.set_float(2, 1.f);
  ASSERT_EQ(layer.load_param(pd), 0);
  EXPECT_TRUE(layer.one_blob_only);
  EXPECT_TRUE(layer.support_inplace);
  // Each channel holds three values but takes four slots, so index 3 of a channel is padding that
  // the layer has no reason to write.
  Tensor t = Random(3, 3, 1, 1, 3, 1.f, 2.f, 5);  // cstep 4: one padding slot
  ASSERT_EQ(t.cstep, 4u);
  // The expected values come from this copy, so they stay right even if the call below changed t.
  const Tensor before = t.clone(nullptr);
  Tensor out;
  ASSERT_EQ(layer.forward(t, out, Option()), 0);
  for (int q = 0; q < 3; q++) {
    for (int x = 0; x < 3; x++) {
      // kRDiv divides the second operand by the first, and the second is the scalar 1, so each
      // value becomes its reciprocal.
      EXPECT_EQ(At(out, x, 0, 0, q), 1.f / At(before, x, 0, 0, q));
    }
  }
  // In place: the padding keeps its marker.
  ASSERT_EQ(layer.forward_inplace(t, Option()), 0);
  for (int q = 0; q < 3; q++) {
    // A loop running over cstep instead of w * h * d would have replaced the marker with 1 / -777.
    EXPECT_EQ(t.channel_ptr<float>(q)[3], -777.f);
  }
  // Quotient by zero in scalar mode.
  BinaryOp div;
  ParamDict pd2;
  // Parameter 2 is left unset, so the scalar keeps its default of 0. The inputs 1, -1 and 0 then
  // cover the three results of a division by zero: plus infinity, minus infinity and NaN.
  pd2.set_int(0, BinaryOp::kDiv);
  pd2.set_int(1, 1);
  ASSERT_EQ(div.load_param(pd2), 0);
  Tensor z = Empty(1, 3, 1, 1, 1);
  z.ptr<float>()[0] = 1.f;
  z.ptr<float>()[1] = -1.f;
  z.ptr<float>()[2] = 0.f;
  ASSERT_EQ(div.forward_inplace(z, Option()), 0);
  EXPECT_EQ(z.ptr<float>()[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(z.ptr<float>()[1], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(isnan(z.ptr<float>()[2]));
}

TEST(BinaryOpTest, ParametersAndRefusals) {
  // An empty ParamDict gives code 0 with scalar mode off, so the layer must keep its two-input
  // flags.
  BinaryOp two_input;
  ParamDict none;
  ASSERT_EQ(two_input.load_param(none), 0);
  EXPECT_FALSE(two_input.one_blob_only);
  EXPECT_FALSE(two_input.support_inplace);
  Tensor out;
  // A single tensor given to a two-input layer has to be refused, not combined with something
  // else.
  EXPECT_EQ(two_input.forward(Empty(1, 2, 1, 1, 1), out, Option()), -1);

  // 12 is the first value past kRAtan2 and -1 the last below kAdd, so both edges of the accepted
  // range are tested.
  for (int code : {12, -1, 100}) {
    SCOPED_TRACE(code);
    BinaryOp layer;
    ParamDict pd;
    pd.set_int(0, code);
    EXPECT_EQ(layer.load_param(pd), -1);
  }

  // Extents neither equal nor 1: refused, nothing read past a row.
  struct Case {
    // The pairs differ in one extent each: w 3 against 4, c 3 against 2, d 3 against 2, and w 5
    // against 3 for vectors. Neither extent is 1, so no broadcast applies.
    Dims a, b;
  } mismatched[] = {
      {{2, 3, 2, 1, 1}, {2, 4, 2, 1, 1}},
      {{3, 2, 2, 1, 3}, {3, 2, 2, 1, 2}},
      {{4, 2, 2, 3, 1}, {4, 2, 2, 2, 1}},
      {{1, 5, 1, 1, 1}, {1, 3, 1, 1, 1}},
  };
  for (const Case& c : mismatched) {
    BinaryOp layer;
    LoadCode(layer, BinaryOp::kAdd);
    std::vector<Tensor> o(1);
    EXPECT_EQ(layer.forward({Make(c.a, 1), Make(c.b, 2)}, o, Option()), -1);
  }

  // The two inputs match in shape and pass every check, so the only step left to fail is the
  // output allocation. That is why -100 is expected here, not the -1 of a shape mismatch.
  FailingAllocator failing;
  Option opt;
  opt.blob_allocator = &failing;
  BinaryOp layer;
  LoadCode(layer, BinaryOp::kAdd);
  std::vector<Tensor> o(1);
  EXPECT_EQ(layer.forward({Make({3, 2, 2, 1, 2}, 1), Make({3, 2, 2, 1, 2}, 2)}, o,
                          opt),
            -100);
  EXPECT_TRUE(o[0].empty());
}

}  // namespace
}  // namespace qvex
