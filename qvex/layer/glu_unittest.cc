// GLU: halves, axes (negative ones too), odd extents and refused ranks.
#include "qvex/layer/glu.h"

#include <math.h>

#include <limits>

#include "gtest/gtest.h"
#include "qvex/testing/failing_allocator.h"

namespace qvex {
namespace {

// Same expression as the layer's gate, in the same order, so that the results can be compared
// exactly.
float Sig(float v) { return 1.f / (expf(-v) + 1.f); }

// Value |i| of the tensor's flat position (w, h, c) counted over its own
// layout.
float At(const Tensor& t, int x, int y, int q) {
  // Rows within a channel have no gaps; channel_ptr takes care of any padding between channels.
  return t.channel_ptr<float>(q)[y * t.w + x];
}

// Values rise by 0.25 from -3 and jump by 25 per channel, so entry 2 of channel 1 is 0.25 * 102 -
// 3 = 22.5. They stay distinct while a plane has at most 100 values, and a gate read from the
// wrong place shows up. Extents beyond |dims| are ignored.
Tensor Iota(int dims, int w, int h, int c) {
  Tensor t;
  if (dims == 1)
    t.create_1d(w, 4u, nullptr);
  else if (dims == 2)
    t.create_2d(w, h, 4u, nullptr);
  else
    t.create_3d(w, h, c, 4u, nullptr);
  for (int q = 0; q < t.c; q++)
    for (int i = 0; i < t.w * t.h; i++)
      t.channel_ptr<float>(q)[i] = 0.25f * static_cast<float>(q * 100 + i) - 3.f;
  return t;
}

// Each row gives the input extents, the expected output extents and the distance from a value to
// its gate. Width 5 becomes 2 with the gate 2 columns on, so column 4 is unused. The 1-D row with
// axis 2 shows that the axis has no effect there.
TEST(GLUTest, SplitsEveryAxis) {
  struct Case {
    int dims, axis, w, h, c;
    int ow, oh, oc;
    int dx, dy, dq;  // offset of the gate along each axis
  } cases[] = {
      {1, 0, 5, 1, 1, 2, 1, 1, 2, 0, 0},    {1, 2, 5, 1, 1, 2, 1, 1, 2, 0, 0},
      {2, 0, 3, 5, 1, 3, 2, 1, 0, 2, 0},    {2, 1, 7, 2, 1, 3, 2, 1, 3, 0, 0},
      {2, -1, 7, 2, 1, 3, 2, 1, 3, 0, 0},   {3, 0, 2, 2, 3, 2, 2, 1, 0, 0, 1},
      {3, -3, 2, 2, 4, 2, 2, 2, 0, 0, 2},   {3, 1, 3, 4, 2, 3, 2, 2, 0, 2, 0},
      {3, 2, 5, 2, 2, 2, 2, 2, 2, 0, 0},    {3, -1, 5, 2, 2, 2, 2, 2, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << c.dims << " axis " << c.axis);
    GLU layer;
    ParamDict pd;
    pd.set_int(0, c.axis);
    layer.load_param(pd);
    const Tensor in = Iota(c.dims, c.w, c.h, c.c);
    Tensor out;
    ASSERT_EQ(layer.forward(in, out, Option()), 0);
    ASSERT_EQ(out.dims, c.dims);
    ASSERT_EQ(out.w, c.ow);
    ASSERT_EQ(out.h, c.oh);
    ASSERT_EQ(out.c, c.oc);
    for (int q = 0; q < c.oc; q++)
      for (int y = 0; y < c.oh; y++)
        for (int x = 0; x < c.ow; x++)
          EXPECT_EQ(At(out, x, y, q),
                    At(in, x, y, q) * Sig(At(in, x + c.dx, y + c.dy, q + c.dq)))
              << x << "," << y << "," << q;
  }
}

TEST(GLUTest, OutputThatCannotBeAllocatedIsReported) {
  testing::FailingAllocator failing;
  Option opt;
  opt.blob_allocator = &failing;
  // The default axis 0 halves extents of 4, 4 and 2, so no output is empty by shape, which would
  // count as success.
  for (int dims : {1, 2, 3}) {
    SCOPED_TRACE(dims);
    GLU layer;
    Tensor out;
    EXPECT_EQ(layer.forward(Iota(dims, 4, 4, 2), out, opt), -100);
    EXPECT_TRUE(out.empty());
  }
}

TEST(GLUTest, RefusedShapesAndInfiniteGates) {
  // Axis -3 on rank 2 becomes -1 and matches no branch; rank 4 has no branch at all. Neither
  // reaches a create call, so |out| stays empty.
  struct Case {
    int dims, axis;
  } refused[] = {{2, 2}, {3, 3}, {2, -3}, {4, 0}};
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::Message() << "dims " << c.dims << " axis " << c.axis);
    GLU layer;
    ParamDict pd;
    pd.set_int(0, c.axis);
    layer.load_param(pd);
    Tensor in;
    // Iota builds up to three dimensions. The contents are left unset because the refusal comes
    // before any value is read.
    if (c.dims == 4)
      in.create_4d(2, 2, 2, 2, 4u, nullptr);
    else
      in = Iota(c.dims, 4, 4, 2);
    Tensor out;
    EXPECT_EQ(layer.forward(in, out, Option()), -100);
    EXPECT_TRUE(out.empty());
  }
  const float inf = std::numeric_limits<float>::infinity();
  Tensor in;
  in.create_1d(6, 4u, nullptr);
  // Value i is gated by value i + 3, giving the pairs (2, -inf), (inf, -inf) and (3, inf).
  const float v[6] = {2.f, inf, 3.f, -inf, -inf, inf};
  for (int i = 0; i < 6; i++)
    in.ptr<float>()[i] = v[i];
  GLU layer;
  Tensor out;
  ASSERT_EQ(layer.forward(in, out, Option()), 0);
  EXPECT_EQ(out.ptr<float>()[0], 0.f);       // 2 * sig(-inf)
  EXPECT_TRUE(isnan(out.ptr<float>()[1]));   // inf * 0
  EXPECT_EQ(out.ptr<float>()[2], 3.f);       // 3 * sig(inf)
  // One value: an empty output and success.
  Tensor one;
  // Half of one is zero, and |out| still holds the three values from before, so a width of 0 shows
  // it was replaced.
  one.create_1d(1, 4u, nullptr);
  EXPECT_EQ(layer.forward(one, out, Option()), 0);
  EXPECT_EQ(out.w, 0);
}

}  // namespace
}  // namespace qvex
