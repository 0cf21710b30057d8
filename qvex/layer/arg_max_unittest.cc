// ArgMax: selections and tie order from a table, padding and bad k.
#include "qvex/layer/arg_max.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/elementwise_testing.h"

namespace qvex {
namespace {

using elementwise_testing::FailingAllocator;

// Builds a 1-D input, so a value's position is simply its index in v.
Tensor Row(const std::vector<float>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<float>()[i] = v[i];
  return t;
}

// Goes through load_param rather than setting the fields, so the parameter ids are tested too: 0
// for values, 1 for k.
int RunArgMax(const Tensor& in, int k, int values, Tensor& out, const Option& opt = Option()) {
  ArgMax layer;
  ParamDict pd;
  pd.set_int(0, values);
  pd.set_int(1, k);
  EXPECT_EQ(layer.load_param(pd), 0);
  return layer.forward(in, out, opt);
}

// row1 stays empty where values is 0, because the output then has one row and row0 holds
// positions. In the -0, 0 case neither zero is greater, so position 1 comes before 0. In the NaN
// case both numbers outrank both NaNs, which leaves 1 and 0 at positions 1 and 3.
TEST(ArgMaxTest, SelectsLargestLaterTiesFirst) {
  struct Case {
    std::vector<float> in;
    int k, values;
    std::vector<float> row0, row1;
  } cases[] = {
      {{1, 3, 2}, 1, 0, {1}, {}},
      {{1, 3, 3}, 1, 0, {2}, {}},
      {{5, 5, 5}, 2, 1, {5, 5}, {2, 1}},
      {{0.5f, -1, 4, 2}, 3, 1, {4, 2, 0.5f}, {2, 3, 0}},
      {{-0.f, 0.f, -1}, 2, 0, {1, 0}, {}},
      {{NAN, 1, NAN, 0}, 2, 1, {1, 0}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " k " + std::to_string(c.k));
    Tensor out;
    ASSERT_EQ(RunArgMax(Row(c.in), c.k, c.values, out), 0);
    ASSERT_EQ(out.dims, 2);
    ASSERT_EQ(out.w, c.k);
    ASSERT_EQ(out.h, c.values ? 2 : 1);
    for (int i = 0; i < c.k; i++) {
      EXPECT_EQ(out.ptr<float>()[i], c.row0[i]) << i;
      if (c.values) {
        // Row 1 starts k floats after row 0.
        EXPECT_EQ(out.ptr<float>()[c.k + i], c.row1[i]) << i;
      }
    }
  }
}

TEST(ArgMaxTest, SearchesRealValuesWithStoragePositions) {
  Tensor two_d;
  two_d.create_2d(3, 2, 4u, nullptr);
  const float v[6] = {1, 9, 2, 8, 3, 7};
  for (int i = 0; i < 6; i++)
    two_d.ptr<float>()[i] = v[i];
  Tensor out;
  ASSERT_EQ(RunArgMax(two_d, 6, 0, out), 0);
  // The values in falling order are 9, 8, 7, 3, 2, 1, found at these indices across both rows.
  const float order[6] = {1, 3, 5, 4, 2, 0};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(out.ptr<float>()[i], order[i]);
  }

  // 3 values per channel, channel step 4: the padding slot holds a huge
  // value that must never be selected.
  Tensor three_d;
  three_d.create_3d(3, 1, 2, 4u, nullptr);
  ASSERT_EQ(three_d.cstep, 4u);
  const float w[8] = {1, 2, 3, 1e30f, 6, 5, 4, 1e30f};
  for (int i = 0; i < 8; i++)
    three_d.ptr<float>()[i] = w[i];
  ASSERT_EQ(RunArgMax(three_d, 6, 1, out), 0);
  const float values[6] = {6, 5, 4, 3, 2, 1};
  // Channel 1 starts at slot 4, so its 6, 5, 4 sit at 4, 5, 6; slot 3 is skipped.
  const float positions[6] = {4, 5, 6, 2, 1, 0};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(out.ptr<float>()[i], values[i]);
    EXPECT_EQ(out.ptr<float>()[6 + i], positions[i]);
  }
  // k above the real value count (8 stored slots, 6 values).
  EXPECT_EQ(RunArgMax(three_d, 7, 0, out), -1);
}

TEST(ArgMaxTest, BadCountsAndAllocation) {
  Tensor out;
  // k 0 passes the range check and fails only when the output turns out empty, hence -100 and not
  // -1.
  EXPECT_EQ(RunArgMax(Row({1, 2}), 0, 0, out), -100);
  EXPECT_EQ(RunArgMax(Row({1, 2}), -1, 0, out), -1);
  EXPECT_EQ(RunArgMax(Row({1, 2}), 3, 0, out), -1);
  FailingAllocator failing;
  Option opt;
  opt.blob_allocator = &failing;
  EXPECT_EQ(RunArgMax(Row({1, 2}), 1, 0, out, opt), -100);
}

}  // namespace
}  // namespace qvex
