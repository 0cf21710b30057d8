// CumulativeSum: every axis of every rank from a table, padding untouched,
// refused combinations leave the tensor as it was.
#include "qvex/layer/cumulative_sum.h"

#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/elementwise_testing.h"

namespace qvex {
namespace {

using elementwise_testing::At;
using elementwise_testing::Random;

// Passes the axis through parameter 0, so loading is exercised too, and returns the layer's code
// for the caller to judge.
int RunSum(Tensor& t, int axis) {
  CumulativeSum layer;
  ParamDict pd;
  pd.set_int(0, axis);
  EXPECT_EQ(layer.load_param(pd), 0);
  return layer.forward_inplace(t, Option());
}

TEST(CumulativeSumTest, SmallExamples) {
  // Axis 7 lies outside a 1-D tensor yet must succeed, because that rank is summed whole whatever
  // the axis.
  for (int axis : {0, -1, 7}) {
    Tensor t = Random(1, 4, 1, 1, 1, 0.f, 1.f, 1);
    for (int i = 0; i < 4; i++)
      t.ptr<float>()[i] = static_cast<float>(i + 1);
    ASSERT_EQ(RunSum(t, axis), 0);
    const float want[4] = {1, 3, 6, 10};
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(t.ptr<float>()[i], want[i]) << axis;
    }
  }
  struct Case {
    int axis;
    float want[6];
  } cases[] = {
      {0, {1, 2, 3, 5, 7, 9}},   {-2, {1, 2, 3, 5, 7, 9}},
      {1, {1, 3, 6, 4, 9, 15}},  {-1, {1, 3, 6, 4, 9, 15}},
  };
  for (const Case& c : cases) {
    Tensor t;
    t.create_2d(3, 2, 4u, nullptr);
    for (int i = 0; i < 6; i++)
      t.ptr<float>()[i] = static_cast<float>(i + 1);
    ASSERT_EQ(RunSum(t, c.axis), 0);
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(t.ptr<float>()[i], c.want[i]) << c.axis;
    }
  }
}

// Every axis of a 3-D tensor against running sums over explicit
// coordinates; the padding marker survives.
TEST(CumulativeSumTest, ThreeDimensionalAxes) {
  for (int axis : {0, 1, 2, -3, -2, -1}) {
    SCOPED_TRACE(axis);
    const Tensor in = Random(3, 3, 2, 1, 3, -2.f, 2.f, 3);  // cstep 8, 6 values
    Tensor t = in.clone(nullptr);
    ASSERT_EQ(RunSum(t, axis), 0);
    const int a = axis < 0 ? axis + 3 : axis;
    for (int q = 0; q < 3; q++)
      for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) {
          float want = 0.f;
          // The coordinate along the summed axis. The expected value adds the untouched input from
          // 0 up to and including it, with the other two coordinates fixed.
          const int n = a == 0 ? q : a == 1 ? y : x;
          for (int i = 0; i <= n; i++)
            want += a == 0 ? At(in, x, y, 0, i) : a == 1 ? At(in, x, i, 0, q)
                                                         : At(in, i, y, 0, q);
          // Exact float comparison works because both sides add the same values in the same order.
          ASSERT_EQ(At(t, x, y, 0, q), want) << x << "," << y << "," << q;
        }
    for (int q = 0; q < 3; q++)
      for (int i = 6; i < 8; i++) {
        // Slots 6 and 7 lie past the 3 x 2 values of a channel, so they must still hold the
        // marker.
        EXPECT_EQ(t.channel_ptr<float>(q)[i], -777.f);
      }
  }
}

TEST(CumulativeSumTest, RefusedCombinationsLeaveTheTensor) {
  struct Case {
    // The 2-D and 3-D cases sit just past either end: in 2-D, axis 2 is one too many and -3
    // resolves to -1. The 4-D axes would be in range and are refused for the rank alone.
    int dims, axis;
  } cases[] = {{2, 2}, {2, -3}, {3, 3}, {3, -4}, {4, 0}, {4, 3}, {4, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dims << "-D axis " << c.axis);
    Tensor t = Random(c.dims, 3, 2, 2, 2, -1.f, 1.f, 4);
    const Tensor before = t.clone(nullptr);
    EXPECT_EQ(RunSum(t, c.axis), -100);
    EXPECT_EQ(memcmp(t.data, before.data, t.total() * 4), 0);
  }
  // An axis of extent 1 changes nothing.
  Tensor one = Random(3, 1, 1, 1, 4, -1.f, 1.f, 5);
  const Tensor before = one.clone(nullptr);
  ASSERT_EQ(RunSum(one, 1), 0);
  EXPECT_EQ(memcmp(one.data, before.data, one.total() * 4), 0);
}

}  // namespace
}  // namespace qvex
