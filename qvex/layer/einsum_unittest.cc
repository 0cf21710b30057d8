// Einsum: products, sums, transposes and the trace against sums written
// here; the three refusals of load_param and the refused inputs.
#include "qvex/layer/einsum.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using testing::Floats;
using testing::Scalars;

// Builds the form load_param reads, one int per character, so "ii" becomes two elements.
Tensor Equation(const std::string& text) {
  Tensor t;
  t.create_1d(static_cast<int>(text.size()), 4u, nullptr);
  for (size_t i = 0; i < text.size(); i++)
    t.ptr<int>()[i] = text[i];
  return t;
}

// Returns load_param's own code, so the same helper serves both the accepted and the refused
// equations.
int Load(Einsum& e, const std::string& text) {
  ParamDict pd;
  pd.set_array(0, Equation(text));
  return e.load_param(pd);
}

// Gives whole numbers from -6 to 6, so the sums in these tests are exact in float and can be
// compared for equality. Up to 13 consecutive values are all different, which lets a swapped axis
// show. Coded(6, 1) is -3, 2, -6, -1, 4, -4.
std::vector<float> Coded(int n, int seed) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 5 + seed * 3) % 13 - 6);
  return v;
}

TEST(EinsumTest, EquationsAgainstDirectSums) {
  // A: 2 x 3, B: 3 x 4, V: 3, T: 2 x 3 x 2.
  const std::vector<float> a = Coded(6, 1), b = Coded(12, 2), v = Coded(3, 3),
                           t = Coded(12, 4);
  // Floats takes dims, w, h, d, c and then the values, so the 2 x 3 matrix A is written 3, 2.
  const Tensor A = Floats(2, 3, 2, 1, 1, a), B = Floats(2, 4, 3, 1, 1, b),
               V = Floats(1, 3, 1, 1, 1, v), T = Floats(3, 2, 3, 1, 2, t);
  struct Case {
    std::string eq;
    std::vector<Tensor> in;
    std::vector<int> shape;  // w, h, c of the output (dims = size)
    std::vector<float> want;
  };
  std::vector<Case> cases;
  {
    // Row i of A against column j of B, with j fastest as in the output. The first value is -3 * 0
    // + 2 * -6 + -6 * 1 = -18.
    std::vector<float> want;
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 4; j++) {
        float s = 0;
        for (int k = 0; k < 3; k++)
          s += a[i * 3 + k] * b[k * 4 + j];
        want.push_back(s);
      }
    cases.push_back({"ik,kj->ij", {A, B}, {4, 2}, want});
  }
  {
    // The rows of A add up to -7 and -1.
    std::vector<float> want;
    for (int i = 0; i < 2; i++) {
      float s = 0;
      for (int j = 0; j < 3; j++)
        s += a[i * 3 + j];
      want.push_back(s);
    }
    cases.push_back({"ij->i", {A}, {2}, want});
  }
  {
    std::vector<float> want;
    for (int j = 0; j < 3; j++)
      for (int i = 0; i < 2; i++)
        want.push_back(a[i * 3 + j]);
    // The identity equation next to the transpose checks that the axes are not swapped when they
    // should stay.
    cases.push_back({"ij->ji", {A}, {2, 3}, want});
    cases.push_back({"ij->ij", {A}, {3, 2}, a});
  }
  {
    std::vector<float> want;
    for (int i = 0; i < 2; i++) {
      float s = 0;
      for (int j = 0; j < 3; j++)
        s += a[i * 3 + j] * v[j];
      want.push_back(s);
    }
    cases.push_back({"ij,j->i", {A, V}, {2}, want});
  }
  {
    // T (c 2, h 3, w 2) with its axes reversed.
    std::vector<float> want;
    // k is now the channel and i the column, while t keeps its own order: i, then j, then k.
    for (int k = 0; k < 2; k++)
      for (int j = 0; j < 3; j++)
        for (int i = 0; i < 2; i++)
          want.push_back(t[(i * 3 + j) * 2 + k]);
    cases.push_back({"ijk->kji", {T}, {2, 3, 2}, want});
  }
  {
    // The diagonal is -4, 3, -3, so the trace is -4. The same matrix goes through both the special
    // "ii" path and the general one.
    const std::vector<float> sq = Coded(9, 5);
    cases.push_back({"ii", {Floats(2, 3, 3, 1, 1, sq)}, {1}, {sq[0] + sq[4] + sq[8]}});
    // The diagonal by repeating a letter in the input.
    cases.push_back({"ii->i", {Floats(2, 3, 3, 1, 1, sq)}, {3}, {sq[0], sq[4], sq[8]}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    Einsum e;
    ASSERT_EQ(Load(e, c.eq), 0);
    // forward writes into the first element and returns -1 for an empty vector, so one slot must
    // exist.
    std::vector<Tensor> out(1);
    ASSERT_EQ(e.forward(c.in, out, Option()), 0);
    ASSERT_EQ(out[0].dims, static_cast<int>(c.shape.size()));
    EXPECT_EQ(out[0].w, c.shape[0]);
    if (c.shape.size() > 1) {
      EXPECT_EQ(out[0].h, c.shape[1]);
    }
    if (c.shape.size() > 2) {
      EXPECT_EQ(out[0].c, c.shape[2]);
    }
    EXPECT_EQ(Scalars(out[0]), c.want);
  }
}

TEST(EinsumTest, RefusedEquations) {
  // The cases follow the order of the checks: the arrow, then the right side, then the inputs.
  // "iy->i" has a valid right side, so it gets as far as the lhs message.
  struct Case {
    const char* eq;
    const char* message;
  } cases[] = {
      {"i,j", "invalid equation i,j"},
      {"ab->a", "invalid rhs_token a"},
      {"ij->", "invalid rhs_token "},
      {"ijkl->ijkli", "invalid rhs_token ijkli"},
      {"ij->ii", "invalid rhs_token ii"},
      {"ij->k", "invalid rhs_token k"},
      {"iy->i", "invalid lhs_token iy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eq);
    testing::LogCapture log;
    Einsum e;
    EXPECT_EQ(Load(e, c.eq), -1);
    // Exactly one match is wanted, so a message logged twice would fail too.
    EXPECT_EQ(log.Count(c.message), 1) << (log.Lines().empty() ? "" : log.Lines()[0]);
  }
}

TEST(EinsumTest, RefusedInputs) {
  Einsum e;
  ASSERT_EQ(Load(e, "ik,kj->ij"), 0);
  const Tensor A = Floats(2, 3, 2, 1, 1, Coded(6, 1));
  std::vector<Tensor> out(1);
  // One blob for two tokens.
  EXPECT_EQ(e.forward({A}, out, Option()), -1);
  // k is 3 in A, 2 in this B.
  EXPECT_EQ(e.forward({A, Floats(2, 4, 2, 1, 1, Coded(8, 1))}, out, Option()), -1);
  // A token longer than its blob's dims.
  EXPECT_EQ(e.forward({A, Floats(1, 3, 1, 1, 1, Coded(3, 1))}, out, Option()), -1);
  // The shapes here are valid, so the call passes every check and reaches the allocation, which
  // gives -100 rather than -1.
  testing::FailingAllocator failing;
  Option opt;
  opt.blob_allocator = &failing;
  EXPECT_EQ(e.forward({A, Floats(2, 4, 3, 1, 1, Coded(12, 1))}, out, opt), -100);
  Einsum trace;
  ASSERT_EQ(Load(trace, "ii"), 0);
  EXPECT_EQ(trace.forward({A}, out, Option()), -1);  // not square
}

}  // namespace
}  // namespace qvex
