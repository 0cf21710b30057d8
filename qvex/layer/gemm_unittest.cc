// Gemm (generic): every operand source, transposition, broadcast of C and
// output form against a product in double written here; the refusals.
#include "qvex/layer/gemm.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using testing::Floats;
using testing::Floats1d;
using testing::Scalars;

// Whole numbers from -8 to 8 that repeat after 17 entries; seed 1 starts at 7 % 17 - 8 = -1.
// Products and sums of so few of them are exact in float, which lets the tests compare with
// equality. Different seeds keep A, B and C from looking alike.
std::vector<float> Coded(int n, int seed) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 3 + seed * 7) % 17 - 8);
  return v;
}

// Row-major r x c values as a 2-D tensor.
Tensor Matrix2d(int rows, int cols, const std::vector<float>& v) {
  // Floats takes the width before the height, hence the swapped order.
  return Floats(2, cols, rows, 1, 1, v);
}

// The stored form of an M x K (or K x N) matrix: transposed when |trans|.
std::vector<float> Stored(const std::vector<float>& m, int rows, int cols, bool trans) {
  // Element (r, c) moves to c * rows + r, so the 2 x 3 values 1 2 3 4 5 6 are stored as 1 4 2 5 3
  // 6.
  if (!trans)
    return m;
  std::vector<float> t(m.size());
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      t[c * rows + r] = m[r * cols + c];
  return t;
}

// One configuration of the layer; c_type fixes the shape of C as well as whether there is a C at
// all.
struct Case {
  int M, N, K;
  int transA, transB, constantA, constantB, constantC;
  int c_type;  // -1 none; broadcast 0..4
  int output_transpose, output_N1M;
  float alpha, beta;
};

// Builds the operands as plain row-major matrices, hands them over in whatever stored form the
// case asks for, and recomputes every output element from the plain ones. The reference therefore
// never depends on the transposition or source flags.
TEST(GemmTest, MatchesDoubleReference) {
  // M and N differ in all rows but the third, so swapped extents would show. M = 5 exceeds the
  // kernel's four rows and leaves a second block with one real row.
  const Case cases[] = {
      {2, 3, 4, 0, 0, 0, 0, 0, -1, 0, 0, 1.f, 1.f},
      {3, 5, 2, 1, 0, 0, 0, 0, 3, 0, 0, 2.f, 0.5f},
      {4, 4, 3, 0, 1, 0, 0, 0, 4, 0, 0, 1.f, 1.f},  // 1-D C of N with M == N
      {3, 2, 5, 1, 1, 0, 0, 0, 1, 1, 0, 1.f, 2.f},
      {3, 2, 5, 0, 0, 0, 0, 0, 2, 0, 1, 1.f, 1.f},
      {2, 3, 4, 0, 0, 0, 0, 0, 0, 1, 1, 0.5f, 3.f},
      {2, 3, 4, 0, 0, 0, 1, 0, -1, 0, 0, 1.f, 1.f},
      {2, 3, 4, 0, 1, 0, 1, 0, 3, 0, 0, 1.f, 1.f},   // C as blob 1
      {3, 4, 2, 1, 0, 1, 0, 1, 4, 0, 0, 1.f, 0.5f},
      {3, 4, 2, 0, 0, 1, 1, 0, 3, 0, 0, 1.f, 1.f},   // C as blob 0
      {3, 4, 2, 0, 1, 1, 1, 1, 1, 1, 0, 2.f, 1.f},
      {1, 6, 7, 0, 0, 0, 1, 1, 0, 0, 0, 1.f, 1.f},
      {5, 1, 3, 0, 0, 1, 0, 1, -1, 0, 1, 1.f, 1.f},  // constant C "none"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "M " << c.M << " N " << c.N << " K " << c.K << " trans "
                 << c.transA << c.transB << " const " << c.constantA << c.constantB
                 << c.constantC << " C " << c.c_type);
    const std::vector<float> a = Coded(c.M * c.K, 1);
    const std::vector<float> b = Coded(c.K * c.N, 2);
    std::vector<float> cv;
    std::vector<int> c_shape;  // w, h of the stored C (h 0: 1-D)
    // Type -1 leaves |cv| and |c_shape| empty, so both are read only behind a test of c_type.
    switch (c.c_type) {
      case 0: cv = {2.5f}; c_shape = {1, 0}; break;
      case 1: cv = Coded(c.M, 3); c_shape = {c.M, 0}; break;
      case 2: cv = Coded(c.M, 3); c_shape = {1, c.M}; break;
      case 3: cv = Coded(c.M * c.N, 3); c_shape = {c.N, c.M}; break;
      case 4: cv = Coded(c.N, 3); c_shape = {c.N, 0}; break;
    }
    auto pd = std::make_unique<ParamDict>();
    pd->set_float(0, c.alpha);
    pd->set_float(1, c.beta);
    pd->set_int(2, c.transA);
    pd->set_int(3, c.transB);
    pd->set_int(4, c.constantA);
    pd->set_int(5, c.constantB);
    pd->set_int(6, c.constantC);
    // The sizes are set for every case; load_param looks at them only for constant operands.
    pd->set_int(7, c.M);
    pd->set_int(8, c.N);
    pd->set_int(9, c.K);
    // For a C passed as a blob, forward ignores this value and works the type out from the shape,
    // so those cases check that derivation.
    pd->set_int(10, c.c_type);
    pd->set_int(11, c.output_N1M);
    pd->set_int(14, c.output_transpose);
    // The stored form of a transposed A has K rows of M values.
    const Tensor a_t = c.transA ? Matrix2d(c.K, c.M, Stored(a, c.M, c.K, true))
                                : Matrix2d(c.M, c.K, a);
    const Tensor b_t = c.transB ? Matrix2d(c.N, c.K, Stored(b, c.K, c.N, true))
                                : Matrix2d(c.K, c.N, b);
    Tensor c_t;
    if (c.c_type >= 0)
      c_t = c_shape[1] == 0 ? Floats1d(cv) : Matrix2d(c_shape[1], c_shape[0], cv);
    // Pushing A, B, C in this order matters for both lists: load_model loads the constants in that
    // order, and forward counts input operands from the front.
    std::vector<Tensor> weights, inputs;
    (c.constantA ? weights : inputs).push_back(a_t);
    (c.constantB ? weights : inputs).push_back(b_t);
    if (c.c_type >= 0)
      (c.constantC ? weights : inputs).push_back(c_t);
    Option opt;
    int ret = 0;
    auto layer = testing::ConfigureLayer(new Gemm, *pd, weights, opt, &ret);
    ASSERT_EQ(ret, 0);
    // The list must already hold one tensor, since forward refuses an empty one.
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer->forward(inputs, out, opt), 0);
    const int outw = c.output_transpose ? c.M : c.N;
    const int outh = c.output_transpose ? c.N : c.M;
    // In the N1M form the rows are channels, so the row count is found in c and h stays 1.
    ASSERT_EQ(out[0].dims, c.output_N1M ? 3 : 2);
    EXPECT_EQ(out[0].w, outw);
    EXPECT_EQ(c.output_N1M ? out[0].c : out[0].h, outh);
    if (c.output_N1M) {
      EXPECT_EQ(out[0].h, 1);
    }
    // The index |at| below relies on these values following each other row by row without padding,
    // in the 3-D form too.
    const std::vector<float> got = Scalars(out[0]);
    for (int i = 0; i < c.M; i++)
      for (int j = 0; j < c.N; j++) {
        double sum = 0;
        for (int k = 0; k < c.K; k++)
          sum += static_cast<double>(a[i * c.K + k]) * b[k * c.N + j];
        double cval = 0;
        switch (c.c_type) {
          case 0: cval = cv[0]; break;
          case 1: case 2: cval = cv[i]; break;
          case 3: cval = cv[i * c.N + j]; break;
          case 4: cval = cv[j]; break;
        }
        // beta acts inside the bracket. With alpha 2, beta 0.5, a product sum of 10 and a C value
        // of 4 the result is 2 * (10 + 2) = 24.
        const double want = c.alpha * (sum + c.beta * cval);
        // A transposed output has N rows of M values, so i and j change places.
        const int at = c.output_transpose ? j * outw + i : i * outw + j;
        // Exact equality holds because every alpha, beta and scalar C in the table is a multiple
        // of 0.5 and the rest are small whole numbers.
        EXPECT_EQ(got[at], static_cast<float>(want)) << i << "," << j;
      }
  }
}

// Goes through all eight combinations of the three constant flags.
TEST(GemmTest, OneBlobOnlyForExactlyOneInputOperand) {
  struct Flags {
    int a, b, c;
    bool one_blob;
  } cases[] = {{0, 1, 1, true},  {1, 0, 1, true},  {1, 1, 0, true},
               {0, 0, 0, false}, {0, 1, 0, false}, {1, 0, 0, false},
               {0, 0, 1, false}, {1, 1, 1, false}};
  for (const Flags& f : cases) {
    ParamDict pd;
    pd.set_int(4, f.a);
    pd.set_int(5, f.b);
    pd.set_int(6, f.c);
    // Positive sizes let every flag combination pass the checks in load_param, leaving only
    // one_blob_only to test.
    pd.set_int(7, 2);
    pd.set_int(8, 2);
    pd.set_int(9, 2);
    Gemm gemm;
    ASSERT_EQ(gemm.load_param(pd), 0);
    EXPECT_EQ(gemm.one_blob_only, f.one_blob) << f.a << f.b << f.c;
  }
}

// Checks the log line of each refused parameter set, then the error codes of forward: -1 for
// operands that do not fit, -100 for failed allocations.
TEST(GemmTest, RefusesBadParametersAndOperands) {
  struct Case {
    std::vector<std::pair<int, int>> ids;
    const char* message;
  } cases[] = {
      {{{4, 1}, {7, 2}, {9, 0}}, "constantM and constantK must be non-zero when constantA enabled"},
      {{{5, 1}, {8, 0}, {9, 2}}, "constantN and constantK must be non-zero when constantB enabled"},
      {{{6, 1}, {10, 5}}, "constant_broadcast_type_C must be -1 or 0~4 when constantC enabled"},
      {{{6, 1}, {10, -2}}, "constant_broadcast_type_C must be -1 or 0~4 when constantC enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture per case, so that the count of 1 belongs to this load_param call alone.
    testing::LogCapture log;
    ParamDict pd;
    for (const auto& id : c.ids)
      pd.set_int(id.first, id.second);
    Gemm gemm;
    EXPECT_EQ(gemm.load_param(pd), -1);
    EXPECT_EQ(log.Count(c.message), 1);
  }

  Option opt;
  ParamDict pd;
  Gemm gemm;
  ASSERT_EQ(gemm.load_param(pd), 0);
  std::vector<Tensor> out(1);
  // K of A (3) unlike K of B (2).
  EXPECT_EQ(gemm.forward({Matrix2d(2, 3, Coded(6, 1)), Matrix2d(2, 4, Coded(8, 1))},
                         out, opt), -1);
  // One input for two operands.
  EXPECT_EQ(gemm.forward({Matrix2d(2, 3, Coded(6, 1))}, out, opt), -1);
  // Nothing is transposed in this layer, so the output is the one allocation forward attempts.
  testing::FailingAllocator failing;
  Option failing_opt;
  failing_opt.blob_allocator = &failing;
  failing_opt.workspace_allocator = &failing;
  // The output cannot be allocated.
  EXPECT_EQ(gemm.forward({Matrix2d(2, 3, Coded(6, 1)), Matrix2d(3, 4, Coded(12, 1))},
                         out, failing_opt), -100);
  // Nor the working copy of a transposed operand.
  for (int id : {2, 3}) {
    // Parameter 2 transposes A and parameter 3 transposes B.
    ParamDict tpd;
    tpd.set_int(id, 1);
    Gemm transposing;
    ASSERT_EQ(transposing.load_param(tpd), 0);
    testing::FailingAllocator no_workspace;
    Option copy_opt;
    // Only the workspace fails here. The copy is made before the output is created, so a single
    // request shows that forward stopped right there.
    copy_opt.workspace_allocator = &no_workspace;
    EXPECT_EQ(transposing.forward({Matrix2d(3, 3, Coded(9, 1)), Matrix2d(3, 3, Coded(9, 2))},
                                  out, copy_opt), -100) << id;
    EXPECT_EQ(no_workspace.requests(), 1);
  }
  // A constant C of M x N that the inputs' M and N overrun.
  ParamDict cpd;
  // The stored C is a single value declared as 1 x 1 of type 3, while the operands below give M 2
  // and N 4, so 8 values would be needed.
  cpd.set_int(6, 1);
  cpd.set_int(7, 1);
  cpd.set_int(8, 1);
  cpd.set_int(10, 3);
  int ret = 0;
  auto with_c = testing::ConfigureLayer(new Gemm, cpd, {Matrix2d(1, 1, {1.f})}, opt, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(with_c->forward({Matrix2d(2, 3, Coded(6, 1)), Matrix2d(3, 4, Coded(12, 1))},
                            out, opt), -1);
}

}  // namespace
}  // namespace qvex
