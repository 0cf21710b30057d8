// Reduction: the output shape of every axis set with and without kept
// dims, the folding order against a twin written from the documented order,
// the post steps of each code, parameter refusals and allocation failures.
#include "qvex/layer/reduction.h"

#include <math.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/elementwise_testing.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using elementwise_testing::At;
using elementwise_testing::Bits;
using elementwise_testing::FailingAllocator;
using elementwise_testing::Random;

// Brace-initialised in the order dims, w, h, d, c, so a 3-D shape carries its channel count last,
// after a d of 1. Axes a shape lacks stay at 1.
struct Extents {
  int dims, w, h, d, c;
};

// Extents of the test inputs: distinct, so that a wrong axis shows.
Extents InputOf(int dims) {
  return dims == 2 ? Extents{2, 2, 3, 1, 1}
                   : dims == 3 ? Extents{3, 2, 3, 1, 5} : Extents{4, 2, 3, 4, 5};
}

// The axis numbers of a set of axis letters for |dims|.
Tensor AxisList(const std::string& axes, int dims) {
  // Letters are mapped one by one, in the order given: "wh" becomes {1, 0} for 2-D, {2, 1} for 3-D
  // and {3, 2} for 4-D. A letter not tested for falls through to w, so callers must pass only
  // letters the rank has.
  std::vector<int> list;
  for (char a : axes) {
    if (dims == 2)
      list.push_back(a == 'h' ? 0 : 1);
    else if (dims == 3)
      list.push_back(a == 'c' ? 0 : a == 'h' ? 1 : 2);
    else
      list.push_back(a == 'c' ? 0 : a == 'd' ? 1 : a == 'h' ? 2 : 3);
  }
  Tensor t;
  t.create_1d(static_cast<int>(list.size()), 4u, nullptr);
  for (size_t i = 0; i < list.size(); i++)
    t.ptr<int>()[i] = list[i];
  return t;
}

// The caller owns the returned layer and deletes it. The load is checked with EXPECT because the
// ASSERT macros need a function returning void.
Reduction* Make(int op, const Tensor& axes, int keep, float coefficient = 1.f) {
  Reduction* r = new Reduction;
  ParamDict pd;
  pd.set_int(0, op);
  // Reducing every axis is the default, so it has to be switched off for the axis list to count;
  // id 5 below must be non-zero or the list is refused.
  pd.set_int(1, 0);
  pd.set_float(2, coefficient);
  pd.set_array(3, axes);
  pd.set_int(4, keep);
  pd.set_int(5, 1);
  EXPECT_EQ(r->load_param(pd), 0);
  return r;
}

// |out| is the shape without kept dims, |kept| the shape with them. |two_stage| is true when the
// outermost axis (h in 2-D, c otherwise) is folded together with another one.
struct ShapeCase {
  int dims;
  const char* axes;
  Extents out, kept;
  bool two_stage;
};

// All non-empty axis sets: 3 for 2-D, 7 for 3-D and 15 for 4-D. Surviving axes close up in the
// order w, h, d, c: folding h of the 4-D input (2, 3, 4, 5) leaves 2, 4 and 5, which become w, h
// and c of a 3-D output.
const ShapeCase kShapes[] = {
    {2, "wh", {1, 1, 1, 1, 1}, {2, 1, 1, 1, 1}, true},
    {2, "w", {1, 3, 1, 1, 1}, {2, 1, 3, 1, 1}, false},
    {2, "h", {1, 2, 1, 1, 1}, {2, 2, 1, 1, 1}, false},
    {3, "whc", {1, 1, 1, 1, 1}, {3, 1, 1, 1, 1}, true},
    {3, "wh", {1, 5, 1, 1, 1}, {3, 1, 1, 1, 5}, false},
    {3, "wc", {1, 3, 1, 1, 1}, {3, 1, 3, 1, 1}, true},
    {3, "hc", {1, 2, 1, 1, 1}, {3, 2, 1, 1, 1}, true},
    {3, "w", {2, 3, 5, 1, 1}, {3, 1, 3, 1, 5}, false},
    {3, "h", {2, 2, 5, 1, 1}, {3, 2, 1, 1, 5}, false},
    {3, "c", {2, 2, 3, 1, 1}, {3, 2, 3, 1, 1}, false},
    {4, "whdc", {1, 1, 1, 1, 1}, {4, 1, 1, 1, 1}, true},
    {4, "whd", {1, 5, 1, 1, 1}, {4, 1, 1, 1, 5}, false},
    {4, "whc", {1, 4, 1, 1, 1}, {4, 1, 1, 4, 1}, true},
    {4, "wdc", {1, 3, 1, 1, 1}, {4, 1, 3, 1, 1}, true},
    {4, "hdc", {1, 2, 1, 1, 1}, {4, 2, 1, 1, 1}, true},
    {4, "wh", {2, 4, 5, 1, 1}, {4, 1, 1, 4, 5}, false},
    {4, "wc", {2, 3, 4, 1, 1}, {4, 1, 3, 4, 1}, true},
    {4, "dc", {2, 2, 3, 1, 1}, {4, 2, 3, 1, 1}, true},
    {4, "wd", {2, 3, 5, 1, 1}, {4, 1, 3, 1, 5}, false},
    {4, "hc", {2, 2, 4, 1, 1}, {4, 2, 1, 4, 1}, true},
    {4, "hd", {2, 2, 5, 1, 1}, {4, 2, 1, 1, 5}, false},
    {4, "w", {3, 3, 4, 1, 5}, {4, 1, 3, 4, 5}, false},
    {4, "c", {3, 2, 3, 1, 4}, {4, 2, 3, 4, 1}, false},
    {4, "h", {3, 2, 4, 1, 5}, {4, 2, 1, 4, 5}, false},
    {4, "d", {3, 2, 3, 1, 5}, {4, 2, 3, 1, 5}, false},
};

// d is compared for 4-D and c for 3-D and 4-D only. EXPECT is used throughout so that one run
// reports every extent that differs.
void ExpectShape(const Tensor& t, const Extents& e) {
  EXPECT_EQ(t.dims, e.dims);
  EXPECT_EQ(t.w, e.w);
  EXPECT_EQ(t.h, e.h);
  if (e.dims == 4) {
    EXPECT_EQ(t.d, e.d);
    EXPECT_EQ(t.c, e.c);
  } else if (e.dims == 3) {
    EXPECT_EQ(t.c, e.c);
  }
}

// The documented order, written out: each output value folds its input
// values in memory order from the initial value; when the outermost axis
// is folded with another, each outermost slice first gives a partial value
// the same way, and the partials are combined in slice order from the
// initial value.
template <typename Step>
std::vector<float> Twin(const Tensor& in, const std::string& axes,
                        bool two_stage, float init, Step step) {
  // The extents come from the rank alone, so |in| must have been built with the shape InputOf
  // gives for it.
  const Extents e = InputOf(in.dims);
  const int ext[4] = {e.w, e.h, e.dims == 4 ? e.d : 1, e.dims >= 3 ? e.c : 1};
  bool fold[4];
  // Index k runs over w, h, d, c here as in ext, at and want; the letters of the literal must keep
  // that order.
  for (int k = 0; k < 4; k++)
    fold[k] = axes.find("whdc"[k]) != std::string::npos;
  const int outer = in.dims == 2 ? 1 : 3;
  std::vector<std::vector<float>> partials(ext[outer]);
  std::vector<float> result;
  int out_ext[4];
  for (int k = 0; k < 4; k++)
    out_ext[k] = fold[k] ? 1 : ext[k];
  // The outputs are visited with w fastest, the order in which Values reads a result, so the two
  // vectors can be compared index by index even when kept dims change the rank.
  for (int oq = 0; oq < out_ext[3]; oq++)
    for (int oz = 0; oz < out_ext[2]; oz++)
      for (int oy = 0; oy < out_ext[1]; oy++)
        for (int ox = 0; ox < out_ext[0]; ox++) {
          float total = init;
          // A direct fold makes one pass over the input; a two-stage fold makes one pass per
          // outermost slice, each starting again from init.
          for (int s = 0; s < (two_stage ? ext[outer] : 1); s++) {
            float part = init;
            for (int q = 0; q < ext[3]; q++)
              for (int z = 0; z < ext[2]; z++)
                for (int y = 0; y < ext[1]; y++)
                  for (int x = 0; x < ext[0]; x++) {
                    const int at[4] = {x, y, z, q};
                    const int want[4] = {ox, oy, oz, oq};
                    bool belongs = true;
                    // A folded axis accepts any position, the others must match the output's. For
                    // "wc" in 3-D, output h = 1 takes 2 * 5 = 10 inputs, and the slice test below
                    // cuts that to the 2 of channel s.
                    for (int k = 0; k < 4; k++)
                      belongs &= fold[k] || at[k] == want[k];
                    if (two_stage)
                      belongs &= at[outer] == s;
                    if (belongs)
                      part = step(part, At(in, x, y, z, q));
                  }
            // The step also serves to combine partials, which holds only for operations whose step
            // and combine are the same, such as sum, product and max. A sum of squares would
            // square its partials here.
            total = two_stage ? step(total, part) : part;
          }
          result.push_back(total);
        }
  return result;
}

// Reading through channel_ptr leaves out any padding between channels. The count per channel
// relies on unused extents being 1.
std::vector<float> Values(const Tensor& t) {
  std::vector<float> v;
  for (int q = 0; q < t.c; q++)
    for (int i = 0; i < t.w * t.h * t.d; i++)
      v.push_back(t.channel_ptr<float>(q)[i]);
  return v;
}

TEST(ReductionTest, OutputShapesAndFoldingOrder) {
  for (const ShapeCase& c : kShapes) {
    for (int keep : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << c.dims << "-D over " << c.axes
                                        << (keep ? " keep" : ""));
      const Extents e = InputOf(c.dims);
      // Values of mixed magnitudes, so that the summation order shows.
      Tensor in = Random(e.dims, e.w, e.h, e.d, e.c, -1.f, 1.f, 77);
      // Floats near 1e7 are spaced 1 apart, so adding 0.3 to such a value is lost, while small
      // terms added together first can still count. A different order therefore changes the bits
      // of the sum.
      for (int q = 0; q < in.c; q++)
        for (int i = 0; i < in.w * in.h * in.d; i += 3)
          in.channel_ptr<float>(q)[i] *= 1.0e7f;
      // These three use the same function to step and to combine, as Twin requires, and with the
      // coefficient left at 1 no scaling follows the fold.
      struct Op {
        int code;
        float init;
        float (*step)(float, float);
      } ops[] = {
          {Reduction::kSum, 0.f, [](float a, float x) { return a + x; }},
          {Reduction::kProduct, 1.f, [](float a, float x) { return a * x; }},
          {Reduction::kMax, -3.40282347e+38f,
           [](float a, float x) { return a < x ? x : a; }},
      };
      for (const Op& op : ops) {
        SCOPED_TRACE(op.code);
        Reduction* r = Make(op.code, AxisList(c.axes, c.dims), keep);
        Tensor out;
        ASSERT_EQ(r->forward(in, out, Option()), 0);
        delete r;
        ExpectShape(out, keep ? c.kept : c.out);
        // The expected values do not depend on |keep|, which changes the shape but neither the
        // values nor their order.
        const std::vector<float> want = Twin(in, c.axes, c.two_stage, op.init, op.step);
        const std::vector<float> got = Values(out);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
          // Bits are compared instead of values, so there is no tolerance and a zero of the wrong
          // sign fails too.
          ASSERT_EQ(Bits(got[i]), Bits(want[i])) << i;
        }
      }
    }
  }
}

TEST(ReductionTest, DefaultsSumEverything) {
  Reduction r;
  ParamDict none;
  ASSERT_EQ(r.load_param(none), 0);
  // Whole numbers from -9 to 9 keep the sum of 24 values within 216 in magnitude, exact in float,
  // so the double sum matches whatever the folding order.
  Tensor in = elementwise_testing::RandomIntegers(3, 4, 3, 1, 2, -9, 9, 3);
  double sum = 0;
  for (int q = 0; q < 2; q++)
    for (int i = 0; i < 12; i++)
      sum += in.channel_ptr<float>(q)[i];
  Tensor out;
  ASSERT_EQ(r.forward(in, out, Option()), 0);
  ASSERT_EQ(out.dims, 1);
  ASSERT_EQ(out.w, 1);
  EXPECT_EQ(out.ptr<float>()[0], static_cast<float>(sum));
}

TEST(ReductionTest, PostSteps) {
  // Positive inputs keep the logarithm of the sum finite.
  const Tensor in = Random(3, 4, 3, 1, 2, 0.5f, 2.f, 5);
  // Only w and h are folded, so no partials arise and one pass over the 4 * 3 values of a channel
  // reproduces the rounding exactly.
  auto channel = [&](int q, auto f, float init) {
    float a = init;
    for (int i = 0; i < 12; i++)
      a = f(a, in.channel_ptr<float>(q)[i]);
    return a;
  };
  auto sum = [](float a, float x) { return a + x; };
  auto abs_sum = [](float a, float x) { return a + fabsf(x); };
  auto squares = [](float a, float x) { return a + x * x; };
  auto exps = [](float a, float x) { return a + expf(x); };
  // 1.00000012f is one float epsilon above 1 and leaves the sum unscaled; 1.00000024f is two above
  // and scales it. The mean multiplies by the single factor 2 / 12, since two separate operations
  // could round differently. The last four codes are given 5 to show that they ignore it.
  struct Case {
    int code;
    float coefficient;
    std::function<float(int)> want;
  } cases[] = {
      {Reduction::kSum, 1.00000012f, [&](int q) { return channel(q, sum, 0.f); }},
      {Reduction::kSum, 1.00000024f,
       [&](int q) { return channel(q, sum, 0.f) * 1.00000024f; }},
      {Reduction::kMean, 2.f,
       [&](int q) { return channel(q, sum, 0.f) * (2.f / 12.f); }},
      {Reduction::kAbsSum, 5.f, [&](int q) { return channel(q, abs_sum, 0.f) * 5.f; }},
      {Reduction::kL1, 5.f, [&](int q) { return channel(q, abs_sum, 0.f); }},
      {Reduction::kL2, 5.f, [&](int q) { return sqrtf(channel(q, squares, 0.f)); }},
      {Reduction::kLogSum, 5.f, [&](int q) { return logf(channel(q, sum, 0.f)); }},
      {Reduction::kLogSumExp, 5.f, [&](int q) { return logf(channel(q, exps, 0.f)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.coefficient);
    Reduction* r = Make(c.code, AxisList("wh", 3), 0, c.coefficient);
    Tensor out;
    ASSERT_EQ(r->forward(in, out, Option()), 0);
    delete r;
    ASSERT_EQ(out.dims, 1);
    ASSERT_EQ(out.w, 2);
    for (int q = 0; q < 2; q++) {
      EXPECT_EQ(out.ptr<float>()[q], c.want(q));
    }
  }
  // The square root of a sum of zeros is 0, never NaN.
  Reduction* l2 = Make(Reduction::kL2, AxisList("wh", 3), 0);
  Tensor zeros = Random(3, 4, 3, 1, 2, 0.f, 0.f, 1);
  Tensor out;
  ASSERT_EQ(l2->forward(zeros, out, Option()), 0);
  delete l2;
  // All bits clear means positive zero; a negative zero would have its sign bit set.
  EXPECT_EQ(Bits(out.ptr<float>()[0]), 0u);
}

TEST(ReductionTest, AxisListRules) {
  const Tensor in3 = Random(3, 2, 3, 1, 5, -1.f, 1.f, 9);
  struct Case {
    // Negative entries count back from the rank: in 3-D, -1 is 3 - 1 = 2 (w) and -2 is 1 (h), so
    // {1, 1, -2} names h three times and folds it once.
    std::vector<int> axes;
    Extents out;
  } cases[] = {
      {{-1}, {2, 3, 5, 1, 1}},       // w only
      {{1, 1, -2}, {2, 2, 5, 1, 1}},  // h only, repeated
      {{1}, {2, 2, 5, 1, 1}},
  };
  for (const Case& c : cases) {
    Tensor axes;
    axes.create_1d(static_cast<int>(c.axes.size()), 4u, nullptr);
    for (size_t i = 0; i < c.axes.size(); i++)
      axes.ptr<int>()[i] = c.axes[i];
    Reduction* r = Make(Reduction::kSum, axes, 0);
    Tensor out;
    ASSERT_EQ(r->forward(in3, out, Option()), 0);
    delete r;
    ExpectShape(out, c.out);
  }
  // A 1-D input is reduced whole whatever the list says, kept dims or not.
  const Tensor in1 = Random(1, 7, 1, 1, 1, -1.f, 1.f, 2);
  for (int keep : {0, 1}) {
    Reduction* r = Make(Reduction::kSum, AxisList("c", 3), keep);
    Tensor out;
    ASSERT_EQ(r->forward(in1, out, Option()), 0);
    delete r;
    ASSERT_EQ(out.dims, 1);
    ASSERT_EQ(out.w, 1);
    float sum = 0.f;
    // Adds in memory order from 0, as the 1-D branch of the kernel does, which is why exact
    // equality can be asked for.
    for (int i = 0; i < 7; i++)
      sum += in1.ptr<float>()[i];
    EXPECT_EQ(out.ptr<float>()[0], sum);
  }
  // Nothing selected: an entry beyond a 2-D input's axes, an empty list.
  Tensor axis3;
  axis3.create_1d(1, 4u, nullptr);
  // 3 names w of a 4-D input only; a 2-D input has axes 0 and 1.
  axis3.ptr<int>()[0] = 3;
  Reduction* three = Make(Reduction::kSum, axis3, 0);
  Tensor out;
  EXPECT_EQ(three->forward(Random(2, 3, 2, 1, 1, 0.f, 1.f, 1), out, Option()), -1);
  EXPECT_TRUE(out.empty());
  delete three;
  Reduction none;
  ParamDict pd;
  // Without a list id 5 is not needed, so loading succeeds and the empty selection shows only in
  // forward.
  pd.set_int(1, 0);
  ASSERT_EQ(none.load_param(pd), 0);
  EXPECT_EQ(none.forward(in3, out, Option()), -1);
  EXPECT_TRUE(out.empty());
}

TEST(ReductionTest, MaxOfMinusInfinityAndNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  Tensor in = elementwise_testing::Empty(1, 3, 1, 1, 1);
  for (int i = 0; i < 3; i++)
    in.ptr<float>()[i] = -inf;
  Reduction* r = Make(Reduction::kMax, AxisList("w", 2), 0);
  Tensor out;
  ASSERT_EQ(r->forward(in, out, Option()), 0);
  // The fold starts at the lowest finite float and replaces it only by something greater, which
  // minus infinity is not.
  EXPECT_EQ(out.ptr<float>()[0], -3.40282347e+38f);
  // Comparisons with NaN are false, so the fold passes over it and goes on to take the 2.
  in.ptr<float>()[1] = NAN;
  in.ptr<float>()[2] = 2.f;
  ASSERT_EQ(r->forward(in, out, Option()), 0);
  EXPECT_EQ(out.ptr<float>()[0], 2.f);
  delete r;
}

TEST(ReductionTest, RefusedParametersAreLogged) {
  Tensor axes;
  axes.create_1d(1, 4u, nullptr);
  axes.ptr<int>()[0] = 0;
  {
    testing::LogCapture log;
    Reduction r;
    ParamDict pd;
    pd.set_int(1, 0);
    pd.set_array(3, axes);
    EXPECT_EQ(r.load_param(pd), -1);
    EXPECT_TRUE(log.Contains("param is too old, please regenerate!"));
    ASSERT_FALSE(log.Levels().empty());
    EXPECT_EQ(log.Levels()[0], 2);
    // The same set with only id 5 added now loads, so that id alone caused the refusal.
    pd.set_int(5, 1);
    EXPECT_EQ(r.load_param(pd), 0);
  }
  // The nearest codes on either side of the valid range 0 to 10.
  for (int code : {11, -1}) {
    Reduction r;
    ParamDict pd;
    pd.set_int(0, code);
    EXPECT_EQ(r.load_param(pd), -1);
  }
}

TEST(ReductionTest, AllocationFailures) {
  FailingAllocator failing;
  const Tensor in = Random(3, 4, 3, 1, 2, 0.f, 1.f, 1);
  {
    Option opt;
    opt.blob_allocator = &failing;
    Reduction* r = Make(Reduction::kSum, AxisList("w", 3), 0);
    Tensor out;
    EXPECT_EQ(r->forward(in, out, opt), -100);
    delete r;
  }
  {
    // Two-stage patterns need a workspace.
    Option opt;
    // The output still comes from the default allocator, so the -100 stems from the partials, 3
    // values for each of 2 channels. Folding "wh" keeps c, needs no partials and succeeds with the
    // same option.
    opt.workspace_allocator = &failing;
    Reduction* two = Make(Reduction::kSum, AxisList("wc", 3), 0);
    Tensor out;
    EXPECT_EQ(two->forward(in, out, opt), -100);
    delete two;
    Reduction* direct = Make(Reduction::kSum, AxisList("wh", 3), 0);
    EXPECT_EQ(direct->forward(in, out, opt), 0);
    delete direct;
  }
}

}  // namespace
}  // namespace qvex
