// Eltwise: products, sums (weighted or not) and maxima of two and more
// inputs in fold order, against double-free references; refusals.
#include "qvex/layer/eltwise.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/elementwise_testing.h"

namespace qvex {
namespace {

using elementwise_testing::Bits;
using elementwise_testing::Empty;
using elementwise_testing::FailingAllocator;
using elementwise_testing::Random;

// Builds the one-dimensional float array that the layer reads as parameter 1.
Tensor Coefficients(const std::vector<float>& k) {
  Tensor t;
  t.create_1d(static_cast<int>(k.size()), 4u, nullptr);
  for (size_t i = 0; i < k.size(); i++)
    t.ptr<float>()[i] = k[i];
  return t;
}

// An empty k leaves parameter 1 unset, which selects the plain sum. The ASSERT ends only this
// helper on failure, not the calling test.
void Load(Eltwise& layer, int op, const std::vector<float>& k) {
  ParamDict pd;
  pd.set_int(0, op);
  if (!k.empty())
    pd.set_array(1, Coefficients(k));
  ASSERT_EQ(layer.load_param(pd), 0);
}

// Recomputes each element with a scalar fold and compares bit patterns, so a different fold order
// would show up as a rounding difference.
TEST(EltwiseTest, FoldsInputsInOrder) {
  std::vector<Tensor> in;
  // Seeds 20 to 23 give four different tensors of one shape; each case takes the first two, three
  // or four of them.
  for (int i = 0; i < 4; i++)
    in.push_back(Random(3, 5, 3, 1, 3, -3.f, 3.f, 20 + i));
  struct Case {
    int op;
    std::vector<float> k;
    int inputs;
  } cases[] = {
      {Eltwise::kProduct, {}, 2}, {Eltwise::kProduct, {}, 4},
      {Eltwise::kSum, {}, 2},     {Eltwise::kSum, {}, 3},
      {Eltwise::kSum, {2.f, 0.5f}, 2}, {Eltwise::kSum, {2.f, 0.5f, -1.5f, 3.f}, 4},
      {Eltwise::kMax, {}, 2},     {Eltwise::kMax, {}, 4},
      // Coefficients only weigh sums.
      {Eltwise::kProduct, {2.f, 3.f, 4.f}, 3}, {Eltwise::kMax, {-1.f, -1.f}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " inputs " << c.inputs
                                      << " weights " << c.k.size());
    Eltwise layer;
    Load(layer, c.op, c.k);
    std::vector<Tensor> inputs(in.begin(), in.begin() + c.inputs);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward(inputs, out, Option()), 0);
    ASSERT_EQ(out[0].dims, 3);
    ASSERT_EQ(out[0].c, 3);
    for (int q = 0; q < 3; q++)
      for (int j = 0; j < 15; j++) {
        auto v = [&](int i) { return in[i].channel_ptr<float>(q)[j]; };
        // Mirrors the layer's rule that weights count only for sums, so the product and maximum
        // cases with coefficients must match the unweighted fold.
        const bool weighted = c.op == Eltwise::kSum && !c.k.empty();
        float want = weighted ? c.k[0] * v(0) : v(0);
        for (int i = 1; i < c.inputs; i++) {
          const float b = weighted ? c.k[i] * v(i) : v(i);
          // The maximum uses the same comparison and operand order as the layer, which settles
          // which operand survives a tie.
          want = c.op == Eltwise::kProduct ? want * b
                 : c.op == Eltwise::kSum   ? want + b
                                           : (want < b ? b : want);
        }
        ASSERT_EQ(Bits(out[0].channel_ptr<float>(q)[j]), Bits(want)) << q << " " << j;
      }
  }
}

// Each case differs from a valid call in what its name says, and all use the sum so that the
// coefficient count is checked too.
TEST(EltwiseTest, RefusesWhatItCannotCombine) {
  const Tensor a = Random(3, 4, 2, 1, 2, 0.f, 1.f, 1);
  struct Case {
    const char* name;
    std::vector<Tensor> in;
    std::vector<float> k;
  } cases[] = {
      {"one input", {a}, {}},
      {"other width", {a, Random(3, 5, 2, 1, 2, 0.f, 1.f, 2)}, {}},
      {"other channels", {a, Random(3, 4, 2, 1, 3, 0.f, 1.f, 2)}, {}},
      {"other dims", {a, Random(2, 4, 2, 1, 1, 0.f, 1.f, 2)}, {}},
      {"other pack", {a, elementwise_testing::Packed(Random(3, 4, 2, 1, 4, 0.f, 1.f, 2), 4)}, {}},
      {"fewer weights", {a, a, a}, {1.f, 2.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eltwise layer;
    Load(layer, Eltwise::kSum, c.k);
    std::vector<Tensor> out(1);
    EXPECT_EQ(layer.forward(c.in, out, Option()), -1);
    // Validation comes before allocation, so a refused call must leave the output empty.
    EXPECT_TRUE(out[0].empty());
  }
  // These are the values just outside the valid codes 0 to 2. Load is not used here because it
  // asserts success.
  for (int op : {3, -1}) {
    Eltwise layer;
    ParamDict pd;
    pd.set_int(0, op);
    EXPECT_EQ(layer.load_param(pd), -1);
  }
  // With valid inputs and an allocator that returns null, the call passes validation and fails at
  // the output, hence -100 rather than -1.
  FailingAllocator failing;
  Option opt;
  opt.blob_allocator = &failing;
  Eltwise layer;
  Load(layer, Eltwise::kSum, {});
  std::vector<Tensor> out(1);
  EXPECT_EQ(layer.forward({a, a}, out, opt), -100);
}

// Equal operands never satisfy a < b, so the fold must return the input unchanged, bit for bit.
TEST(EltwiseTest, MaximumOfEqualInputs) {
  const Tensor a = Random(2, 6, 2, 1, 1, -1.f, 1.f, 4);
  Eltwise layer;
  Load(layer, Eltwise::kMax, {});
  std::vector<Tensor> out(1);
  ASSERT_EQ(layer.forward({a, a, a}, out, Option()), 0);
  // The 6 x 2 tensor has one channel, so its 12 floats of 4 bytes lie in one run and can be
  // compared at once.
  EXPECT_EQ(memcmp(out[0].data, a.data, 12 * 4), 0);
}

}  // namespace
}  // namespace qvex
