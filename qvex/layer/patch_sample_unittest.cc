// Fold and Unfold, GridSample, and the detection ranking and suppression.
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/detection_ranking.h"
#include "qvex/layer/fold.h"
#include "qvex/layer/grid_sample.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using testing::Floats;
using testing::Scalars;

// Element i holds i, so a value found in an output names the input position it came from.
std::vector<float> Iota(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>(i);
  return v;
}

// Sets a square patch and the same stride for Fold and Unfold alike; Unfold runs with folded left
// at 0. A failed ASSERT in this helper only leaves the helper, and the calling test goes on.
void Patch(PatchLayer& l, int pw, int stride, int margin = 0, int folded = 0) {
  ParamDict pd;
  pd.set_int(1, pw);
  pd.set_int(3, stride);
  pd.set_int(4, margin);
  pd.set_int(20, folded);
  ASSERT_EQ(l.load_param(pd), 0);
}

TEST(Unfold, PatchesOfAFourByFourPlane) {
  Unfold unfold;
  Patch(unfold, 2, 2);
  Tensor plane = Floats(3, 4, 4, 1, 1, Iota(16));
  Tensor m;
  ASSERT_EQ(unfold.forward(plane, m, Option()), 0);
  ASSERT_EQ(m.dims, 2);
  // Columns of the result count patch positions and rows count elements of a patch. Here (4 - 2) /
  // 2 + 1 = 2 positions per axis give w 4, and 2 * 2 patch elements give h 4.
  ASSERT_EQ(m.w, 4);
  ASSERT_EQ(m.h, 4);
  // Row 1 (u 0, v 1): plane (0, 1), (0, 3), (2, 1), (2, 3).
  const std::vector<float> all = Scalars(m);
  EXPECT_EQ(std::vector<float>(all.begin() + 4, all.begin() + 8),
            (std::vector<float>{1, 3, 9, 11}));
  // With the stride equal to the patch edge no two patches overlap, so the sums Fold forms have
  // one term each and the plane comes back exactly.
  Fold fold;
  Patch(fold, 2, 2, 0, 4);
  Tensor back;
  ASSERT_EQ(fold.forward(m, back, Option()), 0);
  EXPECT_EQ(Scalars(back), Iota(16));
}

TEST(Unfold, AutomaticMargins) {
  // A one-row plane, patch 3 x 1, stride 2: the input column under each
  // patch position's first element (-1: a margin column).
  struct Case {
    // Automatic margins aim at ceil(w / stride) positions. For w 5 that is 3, which need (3 - 1) *
    // 2 + 3 = 7 columns, so 2 are added; w 6 also gives 3 positions and lacks only 1 column, so
    // the side it goes to becomes visible.
    int w, margin;
    std::vector<float> columns;
  } cases[] = {
      {5, -233, {-1, 1, 3}},  // total 2: one column each side
      {6, -233, {0, 2, 4}},   // total 1: on the right
      {6, -234, {-1, 1, 3}},  // on the left
      {5, -1, {0, 2}},        // not automatic: no margin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "w " << c.w << " margin " << c.margin);
    Unfold unfold;
    ParamDict pd;
    pd.set_int(1, 3);
    pd.set_int(11, 1);
    pd.set_int(3, 2);
    pd.set_int(4, c.margin);
    // Iota yields no negative value, so -7 in the output can only be margin fill.
    pd.set_float(18, -7.f);
    ASSERT_EQ(unfold.load_param(pd), 0);
    Tensor m;
    ASSERT_EQ(unfold.forward(Floats(3, c.w, 1, 1, 1, Iota(c.w)), m, Option()), 0);
    std::vector<float> all = Scalars(m);
    std::vector<float> got;
    // Only the first m.w values are read: they are row 0, the patch's first element at each
    // position, which shows the input column where that patch starts.
    for (int x = 0; x < m.w; x++)
      got.push_back(all[x] == -7.f ? -1.f : all[x]);
    EXPECT_EQ(got, c.columns);
  }
}

TEST(Fold, SumsOverlapsInPatchOrder) {
  // 3x3 plane, patch 2, stride 1: the centre receives four contributions,
  // added for (u, v) = (0, 0), (0, 1), (1, 0), (1, 1). In single precision
  // ((1e8 + 1) - 1e8) + 1 = 1; any other order gives 0 or 2.
  Fold fold;
  Patch(fold, 2, 1, 0, 3);
  // Row u * 2 + v, column y * 2 + x. The four entries set below have y + u = 1 and x + v = 1, so
  // all of them land on plane element (1, 1).
  std::vector<float> m(16, 0.f);  // 4 rows (u, v) x 4 positions (y, x)
  m[0 * 4 + 3] = 1e8f;   // u 0 v 0 at position (1, 1)
  m[1 * 4 + 2] = 1.f;    // u 0 v 1 at (1, 0)
  m[2 * 4 + 1] = -1e8f;  // u 1 v 0 at (0, 1)
  m[3 * 4 + 0] = 1.f;    // u 1 v 1 at (0, 0)
  Tensor out;
  ASSERT_EQ(fold.forward(Floats(2, 4, 4, 1, 1, m), out, Option()), 0);
  ASSERT_EQ(out.w, 3);
  // Index 4 is 1 * 3 + 1, the centre of the 3 x 3 plane.
  EXPECT_EQ(Scalars(out)[4], 1.f);
  // Margins are cut away again.
  Unfold unfold;
  // A margin of 1 makes the 4 x 4 plane 6 x 6, so patch 2 with stride 2 gives 3 x 3 positions
  // without overlap. Fold gets folded 4, the edge after its margins are cut, not 6.
  Patch(unfold, 2, 2, 1);
  Tensor cols;
  ASSERT_EQ(unfold.forward(Floats(3, 4, 4, 1, 1, Iota(16)), cols, Option()), 0);
  Fold back;
  Patch(back, 2, 2, 1, 4);
  ASSERT_EQ(back.forward(cols, out, Option()), 0);
  EXPECT_EQ(Scalars(out), Iota(16));
}

TEST(Fold, RefusesUnusableGeometry) {
  struct Case {
    const char* what;
    // For patch 2, stride 1 and a plane of 4 there are 3 positions each way, so 9 is the width
    // that fits and 8 is not. The input height stays at 4, the elements of a 2 x 2 patch.
    int patch, stride, folded, input_w;
  } cases[] = {
      {"patch 0", 0, 1, 4, 9},       {"stride 0", 2, 0, 4, 9},
      {"folded 0", 2, 1, 0, 9},      {"width not cols x rows", 2, 1, 4, 8},
      {"plane below the patch", 5, 1, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fold fold;
    // Patch asserts that load_param returns 0 even for these values; the refusal is expected from
    // forward.
    Patch(fold, c.patch, c.stride, 0, c.folded);
    Tensor out;
    EXPECT_EQ(fold.forward(Floats(2, c.input_w, 4, 1, 1, std::vector<float>(c.input_w * 4)), out,
                           Option()),
              -1);
    Unfold unfold;
    Patch(unfold, c.patch, c.stride);
    // Folded size and input width concern Fold alone, so those two rows are left out for Unfold.
    // What remains is patch 0, stride 0 and patch 5 on a 3 x 3 plane.
    if (c.folded != 0 && c.input_w != 8) {
      EXPECT_EQ(unfold.forward(Floats(3, 3, 3, 1, 1, Iota(9)), out, Option()),
                c.patch > 3 || c.patch < 1 || c.stride < 1 ? -1 : 0);
    }
  }
  Unfold unfold;
  Patch(unfold, 2, 2);
  // The geometry is the one that succeeds in the first test, so the allocator is the only cause of
  // failure, and -100 tells it apart from the -1 of a refused geometry.
  testing::FailingAllocator none;
  Option opt;
  opt.blob_allocator = &none;
  Tensor out;
  EXPECT_EQ(unfold.forward(Floats(3, 4, 4, 1, 1, Iota(16)), out, opt), -100);
}

// GridSample on a 3-D image of one channel with a packed (x, y) grid of
// out_w entries in out_h channels.
Tensor Grid(const std::vector<std::pair<float, float>>& xy) {
  // All points go into one channel, so the sampled output is xy.size() wide and one high.
  std::vector<float> v;
  for (auto p : xy) {
    v.push_back(p.first);
    v.push_back(p.second);
  }
  return Floats(3, 2, static_cast<int>(xy.size()), 1, 1, v);
}

// Normalised coordinate of sample position X on an axis of |len| samples.
float Norm(float X, int len, int align) {
  // On 4 samples, position 3 becomes 1 when aligned and 7 / 4 - 1 = 0.75 otherwise, where 1 stands
  // for the outer edge 3.5. The aligned form needs len above 1, as it divides by len - 1.
  return align ? X / (len - 1) * 2 - 1 : (2 * X + 1) / len - 1;
}

// Takes the position in sample units and normalises it, so the layer has to undo the mapping
// before it samples. EXPECT is used because ASSERT cannot appear in a function that returns a
// value.
float Sample(int type, int mode, int align, const Tensor& image, float X, float Y) {
  GridSample layer;
  ParamDict pd;
  pd.set_int(0, type);
  pd.set_int(1, mode);
  pd.set_int(2, align);
  EXPECT_EQ(layer.load_param(pd), 0);
  std::vector<Tensor> in = {image, Grid({{Norm(X, image.w, align), Norm(Y, image.h, align)}})};
  std::vector<Tensor> out(1);
  EXPECT_EQ(layer.forward(in, out, Option()), 0);
  return Scalars(out[0])[0];
}

TEST(GridSample, SamplesAtGridPositions) {
  // Row y of a 4x3 image holds 10y + x + 1.
  std::vector<float> v;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++)
      v.push_back(10.f * y + x + 1);
  Tensor image = Floats(3, 4, 3, 1, 1, v);
  // The image is linear, so a position inside it should give 10Y + X + 1: at (1.25, 0.5) that is 5
  // + 1.25 + 1 = 7.25. The halfway cases depend on the width of 4, which keeps Norm exact: 2.5
  // becomes 6 / 4 - 1 = 0.5, with no rounding that could tip the choice of neighbour.
  struct Case {
    int type, mode, align;
    float X, Y, want;
  } cases[] = {
      {2, 1, 0, 2.5f, 1, 14},     // nearest: a half goes to the larger index
      {2, 1, 0, -0.5f, 0, 1},     // floor(0.0): column 0
      {1, 1, 1, 0, 1, 11},        // align: -1 is column 0
      {1, 1, 1, 3, 1, 14},        // +1 is column w - 1
      {1, 1, 0, 3.5f, 1, 7},      // half outside, zeros: 0.5 * 14
      {1, 2, 0, 3.5f, 1, 14},     // border
      {1, 1, 0, 1.25f, 0.5f, 7.25f},  // bilinear inside
      {3, 1, 0, 1, 1, 12},        // bicubic at a sample reproduces it
      {3, 2, 0, 1.5f, 1, 12.5f},  // cubic of a linear row: the line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " mode " << c.mode << " align "
                                      << c.align << " at " << c.X << ", " << c.Y);
    EXPECT_NEAR(Sample(c.type, c.mode, c.align, image, c.X, c.Y), c.want, 1e-4f);
  }
}

TEST(GridSample, PaddingModes) {
  // Unaligned reflection turns at the outer edges -0.5 and 3.5: -1.2 goes to 0.2 and 4.2 to 2.8,
  // while -0.75 goes to -0.25 and is then clamped to 0. Aligned reflection turns at the end
  // samples 0 and 3, so 4 goes to 2. Mode 2 clamps, and mode 1 returns the position unchanged.
  struct Case {
    int mode, align;
    float p, want;
  } cases[] = {
      {3, 0, -1.2f, 0.2f}, {3, 0, 4.2f, 2.8f}, {3, 0, -0.75f, 0.f}, {3, 1, -1.f, 1.f},
      {3, 1, 4.f, 2.f},    {2, 0, -3.f, 0.f},  {2, 0, 9.f, 3.f},    {1, 0, -3.f, -3.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " align " << c.align << " p " << c.p);
    EXPECT_NEAR(apply_padding_mode(4, c.mode, c.align, c.p), c.want, 1e-6f);
  }
  const float plane[4] = {1, 2, 3, 4};  // 2x2
  // Outside the plane, mode 1 yields 0. Mode 2 moves column -1 to column 0 of row 1, and aligned
  // mode 3 mirrors column 2 about column 1 to column 0.
  EXPECT_EQ(fetch_bounded_sample(plane, 2, 2, -1, 0, 1, 0), 0.f);
  EXPECT_EQ(fetch_bounded_sample(plane, 2, 2, -1, 1, 2, 0), 3.f);
  EXPECT_EQ(fetch_bounded_sample(plane, 2, 2, 2, 0, 3, 1), 1.f);
}

TEST(GridSample, TrilinearVolumeAndRefusals) {
  // f = x + 10y + 100z over a 3x3x3 volume: trilinear reproduces it.
  std::vector<float> v;
  for (int z = 0; z < 3; z++)
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 3; x++)
        v.push_back(x + 10.f * y + 100.f * z);
  Tensor volume = Floats(4, 3, 3, 3, 1, v);
  // One grid entry of three coordinates in the order x, y, z, normalised for the aligned mapping
  // that parameter 2 selects below.
  Tensor grid = Floats(4, 3, 1, 1, 1, {Norm(0.5f, 3, 1), Norm(1.25f, 3, 1), Norm(1.5f, 3, 1)});
  GridSample layer;
  ParamDict pd;
  pd.set_int(2, 1);
  ASSERT_EQ(layer.load_param(pd), 0);
  std::vector<Tensor> out(1);
  ASSERT_EQ(layer.forward({volume, grid}, out, Option()), 0);
  EXPECT_NEAR(Scalars(out[0])[0], 0.5f + 12.5f + 150.f, 1e-3f);

  {
    testing::LogCapture log;
    ParamDict bicubic;
    // Type 3 loads without complaint because it is valid for 3-D images; only forward sees the 4-D
    // volume. The output must still be empty after the refusal.
    bicubic.set_int(0, 3);
    ASSERT_EQ(layer.load_param(bicubic), 0);
    std::vector<Tensor> o(1);
    EXPECT_EQ(layer.forward({volume, grid}, o, Option()), -1);
    EXPECT_TRUE(o[0].empty());
    EXPECT_TRUE(log.Contains("unsupported bicubic when dims == 4"));
  }
  struct Load {
    int id, value;
    const char* message;
  } loads[] = {{0, 0, "unsupported sample type 0"}, {0, 4, "unsupported sample type 4"},
               {1, 0, "unsupported padding mode 0"}, {1, -1, "unsupported padding mode -1"}};
  // Each row sets one parameter and leaves the other at its default, so the logged message must
  // come from the value under test.
  for (const Load& l : loads) {
    testing::LogCapture log;
    ParamDict p;
    p.set_int(l.id, l.value);
    GridSample g;
    EXPECT_EQ(g.load_param(p), -1);
    EXPECT_TRUE(log.Contains(l.message)) << l.message;
  }
  // A grid that does not fit its layout; a 2-D image is left alone.
  GridSample g;
  std::vector<Tensor> o(1);
  // A packed grid needs w 2, one pair per entry; here it is 3.
  EXPECT_EQ(g.forward({Floats(3, 3, 3, 1, 1, Iota(9)), Floats(3, 3, 2, 1, 1, Iota(6))}, o, Option()), -1);
  ParamDict planar;
  planar.set_int(3, 1);
  ASSERT_EQ(g.load_param(planar), 0);
  // This grid shape, w 2 in a single channel, is what Grid builds for the packed layout; with
  // parameter 3 set it no longer fits.
  EXPECT_EQ(g.forward({Floats(3, 3, 3, 1, 1, Iota(9)), Floats(3, 2, 2, 1, 1, Iota(4))}, o, Option()), -1);
  Tensor untouched = Floats(1, 2, 1, 1, 1, {5, 6});
  std::vector<Tensor> keep = {untouched};
  EXPECT_EQ(g.forward({Floats(2, 3, 3, 1, 1, Iota(9)), Floats(3, 2, 2, 1, 2, Iota(8))}, keep, Option()), 0);
  // Comparing the data pointers shows that the output was neither reallocated nor replaced,
  // although forward returned 0.
  EXPECT_EQ(keep[0].data, untouched.data);
}

// The sorting steps written out as a recursion, for comparison.
void TwinSort(std::vector<int>& ids, std::vector<float>& s, int left, int right) {
  int i = left, j = right;
  // The pivot is copied by value, since the swaps may move the element it came from.
  const float pivot = s[(left + right) / 2];
  while (i <= j) {
    // Both scans stop on scores equal to the pivot, so ties are swapped too, and this fixes their
    // final order. For three equal scores, 0 and 2 change places and 1 is swapped with itself,
    // giving 2, 1, 0.
    while (s[i] > pivot)
      i++;
    while (s[j] < pivot)
      j--;
    if (i <= j) {
      std::swap(ids[i], ids[j]);
      std::swap(s[i], s[j]);
      i++;
      j--;
    }
  }
  // The scans have crossed here, so the two ranges are disjoint; a range of one element ends the
  // recursion.
  if (left < j)
    TwinSort(ids, s, left, j);
  if (i < right)
    TwinSort(ids, s, i, right);
}

TEST(DetectionRanking, SortKeepsTheQuicksortOrderOfTies) {
  // The scores come in by value because the sort reorders them along with the boxes. Each label
  // keeps the original index, so the labels read afterwards are the permutation.
  auto order = [](std::vector<float> scores) {
    std::vector<LabeledBox> boxes;
    for (size_t k = 0; k < scores.size(); k++)
      boxes.push_back({0, 0, 1, 1, static_cast<int32_t>(k)});
    sort_by_score_descending(boxes, scores, 0, static_cast<int>(scores.size()) - 1);
    std::vector<int> ids;
    for (const LabeledBox& b : boxes)
      ids.push_back(b.label);
    return ids;
  };
  EXPECT_EQ(order({0.5f, 0.5f}), (std::vector<int>{1, 0}));
  EXPECT_EQ(order({0.5f, 0.5f, 0.5f}), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(order({0.1f, 0.9f, 0.5f}), (std::vector<int>{1, 2, 0}));
  // A fixed seed gives the same scores in every run, and unsigned overflow wraps by definition.
  unsigned seed = 5;
  for (int n : {1, 2, 7, 64, 500}) {
    // With 2 or 5 levels most scores of a long list are ties, which is where sorts differ; 1000
    // levels make ties rarer.
    for (int levels : {2, 5, 1000}) {
      std::vector<float> s(n);
      for (float& x : s) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<float>((seed >> 16) % levels) / levels;
      }
      std::vector<int> ids(n);
      for (int k = 0; k < n; k++)
        ids[k] = k;
      std::vector<float> twin = s;
      TwinSort(ids, twin, 0, n - 1);
      SCOPED_TRACE(::testing::Message() << n << " scores, " << levels << " levels");
      EXPECT_EQ(order(s), ids);
      std::vector<ScoredBox> scored;
      for (int k = 0; k < n; k++)
        scored.push_back({s[k], 0, 0, 1, 1, 1, k});
      // The ScoredBox overload carries the score inside the box and must reach the same
      // permutation as the one with separate scores.
      sort_by_score_descending(scored, 0, n - 1);
      for (int k = 0; k < n; k++)
        ASSERT_EQ(scored[k].label, ids[k]);
    }
  }
}

TEST(DetectionRanking, SuppressionBoundaries) {
  // Two unit-height boxes overlapping by a third of their union: 2/(4+4-2).
  const LabeledBox a{0, 0, 4, 1, 0}, b{2, 0, 6, 1, 0};
  struct Case {
    const char* what;
    std::vector<LabeledBox> boxes;
    // The first row rests on exact equality: 2.f / 6 and 1.f / 3 round to the same float, and 6 *
    // (1.f / 3) rounds to 2, so neither the ratio nor the product form sees the overlap as above
    // the threshold.
    float threshold;
    std::vector<int> kept;
  } cases[] = {
      {"ratio equal to the threshold survives", {a, b}, 1.f / 3, {0, 1}},
      {"ratio above the threshold", {a, b}, 0.33f, {0}},
      {"identical boxes", {a, a}, 0.99f, {0}},
      {"shared edge", {{0, 0, 2, 2, 0}, {2, 0, 4, 2, 0}}, 0.f, {0, 1}},
      {"zero-area boxes", {{1, 1, 1, 1, 0}, {1, 1, 1, 1, 0}}, 0.f, {0, 1}},
      {"empty list", {}, 0.5f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(suppress_overlaps(c.boxes, c.threshold), c.kept);
    std::vector<ProposalBox> proposals;
    std::vector<ScoredBox> scored;
    for (const LabeledBox& l : c.boxes) {
      proposals.push_back({l.xmin, l.ymin, l.xmax, l.ymax});
      // The area is supplied by the caller, and the scores are all equal because the list order
      // already stands for the ranking.
      scored.push_back({1, l.xmin, l.ymin, l.xmax, l.ymax,
                        (l.xmax - l.xmin) * (l.ymax - l.ymin), 0});
    }
    EXPECT_EQ(suppress_overlaps(proposals, c.threshold), c.kept);
    // The product form: inter > union * threshold.
    EXPECT_EQ(suppress_overlaps(scored, c.threshold), c.kept);
  }
  EXPECT_EQ(intersection_area(a, b), 2.f);
  // The boxes are apart on both axes, where multiplying the two negative extents, -1 * -1, would
  // give an area of 1.
  EXPECT_EQ(intersection_area(LabeledBox{0, 0, 1, 1, 0}, LabeledBox{2, 2, 3, 3, 0}), 0.f);
}

}  // namespace
}  // namespace qvex
