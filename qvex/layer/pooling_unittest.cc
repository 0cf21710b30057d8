// The pooling family: Pooling against a reference written from the border
// rules over a sweep of modes, windows, strides and borders, and the edge
// cases of Pooling1D, Pooling3D, SPP and StatisticsPooling.
#include <float.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/pooling.h"
#include "qvex/layer/pooling1d.h"
#include "qvex/layer/pooling3d.h"
#include "qvex/layer/spp.h"
#include "qvex/layer/statistics_pooling.h"

namespace qvex {
namespace {

// The tests fill this with positional brace lists, so a change in the field order silently changes
// their meaning. SetPool ties each field to its parameter id.
struct PoolParams {
  int op, kw, kh, sw, sh, pl, pr, pt, pb, mode, count_border;
};

// Returns the dictionary it was given, so a call can sit inside load_param's argument. Ids it does
// not set, such as 4 for global pooling, can be added before or after.
ParamDict& SetPool(ParamDict& pd, const PoolParams& p) {
  pd.set_int(0, p.op);
  pd.set_int(1, p.kw);
  pd.set_int(11, p.kh);
  pd.set_int(2, p.sw);
  pd.set_int(12, p.sh);
  pd.set_int(3, p.pl);
  pd.set_int(14, p.pr);
  pd.set_int(13, p.pt);
  pd.set_int(15, p.pb);
  pd.set_int(5, p.mode);
  pd.set_int(6, p.count_border);
  return pd;
}

// Values with ties and negatives: v(q, y, x) = ((q * 7 + y * 5 + x * 3) % 11) - 5.
Tensor Map(int w, int h, int c) {
  Tensor t;
  t.create_3d(w, h, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        t.channel_ptr<float>(q)[y * w + x] =
            static_cast<float>((q * 7 + y * 5 + x * 3) % 11 - 5);
  return t;
}

// Reference of the window path for one axis: bordered extent, start border
// and the counted range [lo, hi) in bordered coordinates.
struct Axis {
  int extent, start, lo, hi;
};

// Repeats the border arithmetic independently of the layer, so a change to a border rule has to be
// made here too. For n 5, k 2, s 2 in mode 0 without borders, 3 % 2 gives a tail of 1, extent 6
// and counted range [0, 5).
Axis ReferenceAxis(int n, int k, int s, int p0, int p1, int mode) {
  int start = 0, end = 0, tail = 0;
  if (mode == 0) {
    int r = (n + p0 + p1 - k) % s;
    tail = r != 0 ? s - r : 0;
    start = p0;
    end = p1 + tail;
  } else if (mode == 1) {
    start = p0;
    end = p1;
  } else if (mode == 2 || mode == 3) {
    int pad = k - 1 - (n - 1) % s;
    if (pad < 0)
      pad = 0;
    start = mode == 2 ? pad / 2 : pad - pad / 2;
    end = pad - start;
  }
  const int extent = n + start + end;
  // lo and hi follow from the parameters p0 and p1, not from start and end. In mode 2 with n 4, k
  // 3, s 2 and no borders the extent is 5 and the range [0, 5), so the padded cell counts in the
  // average.
  return {extent, start, p0, extent - p1 - tail};
}

TEST(PoolingTest, WindowPathsMatchTheReference) {
  // Counts the combinations that get as far as comparing values, so that the sweep cannot pass on
  // refusals alone.
  int cases = 0;
  // Mode 4 matches none of the border rules and checks that an unknown mode adds no border.
  for (int mode = 0; mode <= 4; mode++)
    for (int op = 0; op <= 1; op++)
      for (int count_border = 0; count_border <= 1; count_border++)
        for (int k = 1; k <= 3; k++)
          for (int s = 1; s <= 3; s++)
            for (int pad = 0; pad <= 1; pad++)
              for (int w : {1, 2, 5, 6})
                for (int h : {3, 4}) {
                  // The two axes get different windows, strides and end borders so that a mix-up
                  // of width and height shows. For k 2, s 1, w 5 the window is 2x3 and the stride
                  // 1x2; the right border is 0 while the bottom one is 1.
                  const PoolParams p{op, k, k + (w % 2), s, s == 3 ? 1 : s + 1,
                                     pad, 0, pad, 1, mode, count_border};
                  SCOPED_TRACE(::testing::Message()
                               << "mode " << mode << " op " << op << " cb "
                               << count_border << " k " << k << " s " << s
                               << " pad " << pad << " w " << w << " h " << h);
                  const Tensor in = Map(w, h, 2);
                  Pooling pool;
                  ParamDict pd;
                  ASSERT_EQ(pool.load_param(SetPool(pd, p)), 0);
                  Tensor out;
                  const int ret = pool.forward(in, out, Option());
                  const Axis ax = ReferenceAxis(w, p.kw, p.sw, p.pl, p.pr, mode);
                  const Axis ay = ReferenceAxis(h, p.kh, p.sh, p.pt, p.pb, mode);
                  // A window larger than the bordered extent must be refused, for example kw 2 on
                  // w 1 in mode 4. The case then ends without being counted.
                  if (ax.extent < p.kw || ay.extent < p.kh) {
                    EXPECT_EQ(ret, -1);
                    continue;
                  }
                  ASSERT_EQ(ret, 0);
                  const int outw = (ax.extent - p.kw) / p.sw + 1;
                  const int outh = (ay.extent - p.kh) / p.sh + 1;
                  ASSERT_EQ(out.w, outw);
                  ASSERT_EQ(out.h, outh);
                  cases++;
                  for (int q = 0; q < 2; q++)
                    for (int i = 0; i < outh; i++)
                      for (int j = 0; j < outw; j++) {
                        double best = -DBL_MAX, sum = 0;
                        int counted = 0;
                        bool first = true;
                        for (int ky = 0; ky < p.kh; ky++)
                          for (int kx = 0; kx < p.kw; kx++) {
                            const int by = i * p.sh + ky, bx = j * p.sw + kx;
                            // Subtracting the start border turns bordered coordinates into input
                            // ones; whatever falls outside the input is border.
                            const int y = by - ay.start, x = bx - ax.start;
                            const bool inside = y >= 0 && y < h && x >= 0 && x < w;
                            // The fill must match the operation: lowest float for the maximum,
                            // zero for the average.
                            const double v = inside ? in.channel_ptr<float>(q)[y * w + x]
                                                    : (op == 0 ? -FLT_MAX : 0.0);
                            best = first || v > best ? v : best;
                            first = false;
                            // With count_border set the border cells enter the divisor as well;
                            // otherwise just those in the reference range do.
                            if (count_border || (by >= ay.lo && by < ay.hi &&
                                                 bx >= ax.lo && bx < ax.hi)) {
                              sum += v;
                              counted++;
                            }
                          }
                        const float got = out.channel_ptr<float>(q)[i * outw + j];
                        // A maximum is one of the inputs unchanged, so it is compared exactly. The
                        // average gets a tolerance because the reference sums in double.
                        if (op == 0) {
                          ASSERT_EQ(got, static_cast<float>(best)) << i << " " << j;
                        } else if (counted == 0) {
                          // A window can lie wholly outside the counted range. With w 2, window 3,
                          // stride 2 in mode 0 and no left border, the tail is 3 and the range [0,
                          // 2), so the second window, cells 2 to 4, counts none and the expected
                          // result is NaN.
                          ASSERT_TRUE(isnan(got));
                        } else {
                          ASSERT_NEAR(got, sum / counted, 1e-6) << i << " " << j;
                        }
                      }
                }
  EXPECT_GT(cases, 500);
}

TEST(PoolingTest, BorderModeEdgeCases) {
  // Expected widths: 5 cells grow to 6 in mode 0 and hold 3 windows, but stay 5 in mode 1 and hold
  // 2. For w 2 and k 3 the remainder -1 % 2 is -1, so the tail is 3 and 5 cells hold 2 windows. In
  // mode 2, 4 cells gain 1 and hold 2.
  struct Case {
    int w, k, s, mode, outw;
  } cases[] = {{5, 2, 2, 0, 3}, {5, 2, 2, 1, 2}, {2, 3, 2, 0, 2}, {4, 3, 2, 2, 2}};
  for (const Case& c : cases) {
    Pooling pool;
    ParamDict pd;
    SetPool(pd, {0, c.k, 1, c.s, 1, 0, 0, 0, 0, c.mode, 0});
    pool.load_param(pd);
    Tensor out;
    ASSERT_EQ(pool.forward(Map(c.w, 1, 1), out, Option()), 0);
    EXPECT_EQ(out.w, c.outw) << c.w << " mode " << c.mode;
  }
  // Mode 2 puts the odd cell at the end, mode 3 at the start: row 0..3 with
  // a window of 3 at stride 2 sees [0 1 2] [2 3 pad] or [pad 0 1] [1 2 3].
  Tensor row;
  row.create_2d(4, 1, 4u, nullptr);
  for (int i = 0; i < 4; i++)
    row.ptr<float>()[i] = static_cast<float>(i + 1);
  for (int mode : {2, 3}) {
    Pooling pool;
    ParamDict pd;
    // The last value makes border cells count, so each sum is divided by 3. The row holds 1 to 4:
    // mode 2 gives 6 / 3 and 7 / 3, mode 3 gives 3 / 3 and 9 / 3.
    SetPool(pd, {1, 3, 1, 2, 1, 0, 0, 0, 0, mode, 1});
    pool.load_param(pd);
    Tensor out;
    ASSERT_EQ(pool.forward(row, out, Option()), 0);
    EXPECT_FLOAT_EQ(out.ptr<float>()[0], mode == 2 ? 2.f : 1.f);
    EXPECT_FLOAT_EQ(out.ptr<float>()[1], mode == 2 ? 7.f / 3 : 3.f);
  }
}

TEST(PoolingTest, AdaptiveRegionsOverlapAndGlobalIgnoresTheWindow) {
  Tensor row;
  row.create_2d(5, 1, 4u, nullptr);
  const float v[] = {1, 9, 2, 8, 3};
  memcpy(row.data, v, sizeof(v));
  Pooling adaptive;
  ParamDict pd;
  pd.set_int(0, 1);
  pd.set_int(7, 1);
  pd.set_int(8, 3);
  pd.set_int(18, 1);
  adaptive.load_param(pd);
  Tensor out;
  ASSERT_EQ(adaptive.forward(row, out, Option()), 0);
  EXPECT_FLOAT_EQ(out.ptr<float>()[0], 5.f);            // [0, 2)
  EXPECT_FLOAT_EQ(out.ptr<float>()[1], 19.f / 3);       // [1, 4)
  EXPECT_FLOAT_EQ(out.ptr<float>()[2], 5.5f);           // [3, 5)
  // Loading the changed dictionary into the same layer replaces its earlier sizes. With both axes
  // kept at the input's size, the output must share the input's data, which the pointer comparison
  // checks.
  pd.set_int(8, -233);
  pd.set_int(18, -233);
  adaptive.load_param(pd);
  ASSERT_EQ(adaptive.forward(row, out, Option()), 0);
  EXPECT_EQ(out.data, row.data);

  const Tensor map = Map(4, 3, 3);
  Pooling global;
  ParamDict g;
  // By the border rules this 7x7 window would cover the whole bordered 8x7 map and give one cell
  // per channel with the same maximum. The checks on dims and w are therefore what tells the
  // global path from the window path.
  SetPool(g, {0, 7, 7, 3, 3, 2, 2, 2, 2, 1, 0});
  g.set_int(4, 1);
  global.load_param(g);
  ASSERT_EQ(global.forward(map, out, Option()), 0);
  ASSERT_EQ(out.dims, 1);
  ASSERT_EQ(out.w, 3);
  for (int q = 0; q < 3; q++) {
    float m = -FLT_MAX;
    // 12 is the 4 x 3 cells of one channel.
    for (int i = 0; i < 12; i++)
      m = fmaxf(m, map.channel_ptr<float>(q)[i]);
    EXPECT_EQ(out.ptr<float>()[q], m);
  }
}

TEST(PoolingTest, RefusesUnusableParameters) {
  Pooling op;
  // An unknown operation is refused while loading; the settings tested further down are refused by
  // forward.
  ParamDict bad_op;
  bad_op.set_int(0, 2);
  EXPECT_EQ(op.load_param(bad_op), -1);
  const PoolParams refused[] = {
      {0, 5, 1, 1, 1, 0, 0, 0, 0, 1, 0},   // wider than the input
      {0, 2, 2, 0, 1, 0, 0, 0, 0, 1, 0},   // stride 0
      {0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0},   // window 0
      {0, 2, 2, 1, 1, -1, 0, 0, 0, 1, 0},  // negative border
  };
  for (const PoolParams& p : refused) {
    Pooling pool;
    ParamDict pd;
    pool.load_param(SetPool(pd, p));
    Tensor out;
    EXPECT_EQ(pool.forward(Map(3, 3, 1), out, Option()), -1);
    EXPECT_TRUE(out.empty());
  }
  // Sizes below 1 are refused in adaptive mode, unlike -233, which the adaptive test accepts.
  for (int size : {0, -5}) {
    Pooling pool;
    ParamDict pd;
    pd.set_int(7, 1);
    pd.set_int(8, size);
    pool.load_param(pd);
    Tensor out;
    EXPECT_EQ(pool.forward(Map(3, 3, 1), out, Option()), -1);
  }
}

TEST(Pooling1DTest, TailBorderAndCountedCells) {
  Tensor rows;
  rows.create_2d(8, 2, 4u, nullptr);
  for (int i = 0; i < 16; i++)
    rows.ptr<float>()[i] = static_cast<float>(i);
  Pooling1D pool;
  ParamDict pd;
  // Ids 5 and 6 stay unset, so border mode 0 applies and border cells are not counted. The 8 cells
  // grow to 9, and windows start at 0, 2, 4 and 6.
  pd.set_int(0, 1);
  pd.set_int(1, 3);
  pd.set_int(2, 2);
  pool.load_param(pd);
  Tensor out;
  ASSERT_EQ(pool.forward(rows, out, Option()), 0);
  ASSERT_EQ(out.w, 4);
  ASSERT_EQ(out.h, 2);
  EXPECT_FLOAT_EQ(out.ptr<float>()[0], 1.f);
  EXPECT_FLOAT_EQ(out.ptr<float>()[3], 6.5f);  // (6 + 7) / 2
  // Index 7 is the last window of the second row, which holds 8 to 15: (14 + 15) / 2, again
  // without the tail cell.
  EXPECT_FLOAT_EQ(out.ptr<float>()[7], 14.5f);
  // Global average of 1 2 3 6.
  Tensor seq;
  seq.create_2d(4, 1, 4u, nullptr);
  const float v[] = {1, 2, 3, 6};
  memcpy(seq.data, v, sizeof(v));
  Pooling1D global;
  ParamDict g;
  g.set_int(0, 1);
  g.set_int(4, 1);
  global.load_param(g);
  ASSERT_EQ(global.forward(seq, out, Option()), 0);
  EXPECT_FLOAT_EQ(out.ptr<float>()[0], 3.f);
  // Adaptive to the same width is a new tensor with the same values.
  Pooling1D adaptive;
  ParamDict a;
  a.set_int(7, 1);
  a.set_int(8, 4);
  adaptive.load_param(a);
  ASSERT_EQ(adaptive.forward(seq, out, Option()), 0);
  EXPECT_NE(out.data, seq.data);
  // With equal widths region j is [j, j + 1), so each value passes through unchanged.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(out.ptr<float>()[i], v[i]);
  // Mode 3 with w 4, window 3, stride 2: the odd cell goes left.
  Pooling1D mode3;
  ParamDict m;
  m.set_int(0, 0);
  m.set_int(1, 3);
  m.set_int(2, 2);
  m.set_int(5, 3);
  mode3.load_param(m);
  // The padding is 2 - 3 % 2 = 1 and mode 3 puts it first, so the bordered row has 5 cells and
  // windows start at 0 and 2.
  ASSERT_EQ(mode3.forward(seq, out, Option()), 0);
  EXPECT_EQ(out.w, 2);
  EXPECT_EQ(out.ptr<float>()[0], 2.f);  // [pad 1 2]
  EXPECT_EQ(out.ptr<float>()[1], 6.f);  // [2 3 6]
}

TEST(Pooling3DTest, AdaptiveAndCountedCells) {
  Tensor cube;
  cube.create_4d(2, 2, 2, 1, 4u, nullptr);
  for (int i = 0; i < 8; i++)
    cube.ptr<float>()[i] = static_cast<float>(i + 1);
  Pooling3D adaptive;
  ParamDict pd;
  pd.set_int(0, 1);
  pd.set_int(7, 1);
  // Height and depth default to the width's value, so this one id asks for a single 1x1x1 region,
  // and -233 below likewise reaches all three axes.
  pd.set_int(8, 1);
  adaptive.load_param(pd);
  Tensor out;
  ASSERT_EQ(adaptive.forward(cube, out, Option()), 0);
  EXPECT_FLOAT_EQ(out.ptr<float>()[0], 4.5f);
  pd.set_int(8, -233);
  adaptive.load_param(pd);
  ASSERT_EQ(adaptive.forward(cube, out, Option()), 0);
  EXPECT_EQ(out.data, cube.data);

  Tensor ones;
  ones.create_4d(3, 3, 3, 1, 4u, nullptr);
  // Each cell holds its own index z * 9 + y * 3 + x, so expected values can be read off the
  // coordinates.
  for (int i = 0; i < 27; i++)
    ones.ptr<float>()[i] = static_cast<float>(i);
  Pooling3D avg;
  ParamDict a;
  a.set_int(0, 1);
  // Window and step 2 apply to all axes by default. Each axis of 3 gains a tail of 1, which gives
  // two windows per axis.
  a.set_int(1, 2);
  a.set_int(2, 2);
  avg.load_param(a);
  ASSERT_EQ(avg.forward(ones, out, Option()), 0);
  ASSERT_EQ(out.w, 2);
  ASSERT_EQ(out.d, 2);
  // (0,0,0): cells 0 1 3 4 9 10 12 13 over 8; (1,1,1): cell 26 alone.
  EXPECT_FLOAT_EQ(out.ptr<float>()[0], 52.f / 8);
  // Index 7 is the last window, (1 * 2 + 1) * 2 + 1. Of its 8 cells 7 lie in the tail, so the
  // divisor is 1.
  EXPECT_FLOAT_EQ(out.ptr<float>()[7], 26.f);
  // Mode 3 with one cell of same-size padding per axis: left/top/front.
  Pooling3D mode3;
  ParamDict m;
  m.set_int(0, 0);
  m.set_int(1, 2);
  m.set_int(2, 2);
  m.set_int(5, 3);
  mode3.load_param(m);
  ASSERT_EQ(mode3.forward(ones, out, Option()), 0);
  ASSERT_EQ(out.w, 2);
  // The border is filled with the lowest float, so cell 0 wins although its value is just 0.
  EXPECT_EQ(out.ptr<float>()[0], 0.f);    // window of border and cell 0
  EXPECT_EQ(out.ptr<float>()[7], 26.f);   // cells (1..2)^3
}

TEST(SPPTest, LevelsAndBorders) {
  Tensor map;
  map.create_3d(3, 3, 2, 4u, nullptr);
  // Channel 0 holds 1 to 9 and channel 1 holds -1 to -9, so a zero border can win the maximum only
  // in channel 1.
  for (int q = 0; q < 2; q++)
    for (int i = 0; i < 9; i++)
      map.channel_ptr<float>(q)[i] = q == 0 ? static_cast<float>(i + 1) : -1.f - i;
  for (int op : {0, 1}) {
    SPP spp;
    ParamDict pd;
    pd.set_int(0, op);
    pd.set_int(1, 2);
    ASSERT_EQ(spp.load_param(pd), 0);
    Tensor out;
    ASSERT_EQ(spp.forward(map, out, Option()), 0);
    ASSERT_EQ(out.w, 10);  // c * (1 + 4)
    const float* v = out.ptr<float>();
    EXPECT_FLOAT_EQ(v[0], op == 0 ? 9.f : 5.f);      // level 0, channel 0
    EXPECT_FLOAT_EQ(v[1], op == 0 ? -1.f : -5.f);    // level 0, channel 1
    // Level 1, channel 0, top-left bin: border zeros and cell (0, 0).
    EXPECT_FLOAT_EQ(v[2], op == 0 ? 1.f : 0.25f);
    // Channel 1 of negative values: the bins that touch the border are 0,
    // the bottom-right one (cells 1..2 x 1..2) is not.
    if (op == 0) {
      for (int b = 0; b < 3; b++)
        EXPECT_EQ(v[6 + b], 0.f);
      // The bin holds -5, -6, -8 and -9.
      EXPECT_EQ(v[9], -5.f);
    }
  }
  Tensor grid;
  grid.create_3d(4, 4, 1, 4u, nullptr);
  for (int i = 0; i < 16; i++)
    grid.ptr<float>()[i] = static_cast<float>(i);
  SPP three;
  ParamDict pd;
  // Three levels give 1 + 4 + 16 = 21 values. The last level starts at index 5, and on a 4x4 map
  // each of its bins is a single cell, so the map reappears in row order.
  pd.set_int(1, 3);
  three.load_param(pd);
  Tensor out;
  ASSERT_EQ(three.forward(grid, out, Option()), 0);
  ASSERT_EQ(out.w, 21);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(out.ptr<float>()[5 + i], static_cast<float>(i));
  // Level counts that must be refused while loading.
  for (int levels : {0, 16, -1}) {
    SPP bad;
    ParamDict b;
    b.set_int(1, levels);
    EXPECT_EQ(bad.load_param(b), -1) << levels;
  }
}

TEST(StatisticsPoolingTest, MeanAndPopulationDeviation) {
  Tensor map;
  map.create_3d(2, 2, 2, 4u, nullptr);
  const float v[] = {1, 2, 3, 4};
  memcpy(map.channel_ptr<float>(0), v, sizeof(v));
  for (int i = 0; i < 4; i++)
    map.channel_ptr<float>(1)[i] = 7.f;
  for (int dev : {0, 1}) {
    StatisticsPooling stats;
    ParamDict pd;
    pd.set_int(0, dev);
    stats.load_param(pd);
    Tensor out;
    ASSERT_EQ(stats.forward(map, out, Option()), 0);
    // The means of all channels come first and the deviations follow, so the width doubles when
    // deviations are asked for.
    ASSERT_EQ(out.w, dev ? 4 : 2);
    EXPECT_FLOAT_EQ(out.ptr<float>()[0], 2.5f);
    EXPECT_FLOAT_EQ(out.ptr<float>()[1], 7.f);
    if (dev) {
      // The squared distances from 2.5 sum to 5. Dividing by all 4 cells gives 1.25; a sample
      // deviation would divide by 3.
      EXPECT_NEAR(out.ptr<float>()[2], sqrt(1.25), 1e-6);
      EXPECT_EQ(out.ptr<float>()[3], 0.f);
    }
  }
}

}  // namespace
}  // namespace qvex
