// The detection heads and ROI pooling on hand-made detector outputs, priors
// and regions; expected values worked out by hand from the box formulas.
#include <math.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/interp_arm.h"
#include "qvex/layer/arm/pixel_shuffle_arm.h"
#include "qvex/layer/arm/shuffle_channel_arm.h"
#include "qvex/layer/detection_output.h"
#include "qvex/layer/fold.h"
#include "qvex/layer/grid_sample.h"
#include "qvex/layer/prior_box.h"
#include "qvex/layer/proposal.h"
#include "qvex/layer/roi_pooling.h"
#include "qvex/layer/yolo_detection_output.h"
#include "qvex/layer_registry.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace {

using testing::Floats;
using testing::Floats1d;
using testing::Scalars;

// The values are left unset, so it suits tests whose expected output depends on the map's size
// alone.
Tensor Map(int w, int h) {
  Tensor t;
  t.create_3d(w, h, 1, 4u, nullptr);
  return t;
}

// Indexes the flat value list, so |width| must be the blob's real row length and |row| must exist;
// beyond the end the iterators would be invalid.
std::vector<float> Row(const Tensor& t, int row, int width) {
  const std::vector<float> all = Scalars(t);
  return std::vector<float>(all.begin() + row * width, all.begin() + (row + 1) * width);
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want) {
  // ASSERT returns from this helper only, not from the calling test, and keeps the loop from
  // indexing past |want|.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], want[i], 1e-5f) << "at " << i;
}

// A 1x1 map over a 300 pixel image has its centre at 0.5 * 300 = 150, so a size of 30 spans
// 135..165, or 0.45..0.55 after division by 300. Row 1 holds the default variances.
TEST(PriorBox, StandardModeBoxesAndVariances) {
  PriorBox layer;
  ParamDict pd;
  pd.set_array(0, Floats1d({30}));
  pd.set_int(9, 300);
  pd.set_int(10, 300);
  pd.set_float(13, 0.5f);
  ASSERT_EQ(layer.load_param(pd), 0);
  std::vector<Tensor> out(1);
  ASSERT_EQ(layer.forward({Map(1, 1)}, out, Option()), 0);
  ASSERT_EQ(out[0].w, 4);
  ExpectNear(Row(out[0], 0, 4), {0.45f, 0.45f, 0.55f, 0.55f});
  ExpectNear(Row(out[0], 1, 4), {0.1f, 0.1f, 0.2f, 0.2f});

  // Priors per position with one aspect ratio: square, wide, tall; no
  // flip: square, wide.
  for (int flip : {1, 0}) {
    // pd and layer are reused: the sizes set above stay in pd, and load_param has to run again for
    // the new keys to take effect.
    pd.set_array(2, Floats1d({2}));
    pd.set_int(7, flip);
    ASSERT_EQ(layer.load_param(pd), 0);
    ASSERT_EQ(layer.forward({Map(1, 1)}, out, Option()), 0);
    EXPECT_EQ(out[0].w, 4 * (flip ? 3 : 2));
    // Ratio 2 multiplies the width by sqrt(2) and divides the height by it, so the area stays 30 *
    // 30; the half sizes are about 21.2 and 10.6. The flipped prior swaps them.
    const float hw = 30 * sqrtf(2.f) * 0.5f, hh = 30 / sqrtf(2.f) * 0.5f;
    ExpectNear(Row(out[0], 0, out[0].w),
               flip ? std::vector<float>{0.45f, 0.45f, 0.55f, 0.55f, (150 - hw) / 300,
                                         (150 - hh) / 300, (150 + hw) / 300, (150 + hh) / 300,
                                         (150 - hh) / 300, (150 - hw) / 300, (150 + hh) / 300,
                                         (150 + hw) / 300}
                    : std::vector<float>{0.45f, 0.45f, 0.55f, 0.55f, (150 - hw) / 300,
                                         (150 - hh) / 300, (150 + hw) / 300, (150 + hh) / 300});
  }
}

TEST(PriorBox, StepsCentresAndClipping) {
  struct Case {
    const char* what;
    int ceil_steps, minus_one, clip;
    float offset, min_size;
    std::vector<float> first_two_boxes;  // column 0 and 1 of row 0
  } cases[] = {
      // 300 / 19 = 15.79 rounded up to 16; centres 0 and 16.
      {"ceil_steps", 1, 0, 0, 0.f, 2.f, {-1 / 300.f, -1 / 300.f, 1 / 300.f, 1 / 300.f,
                                         15 / 300.f, -1 / 300.f, 17 / 300.f, 1 / 300.f}},
      // Offset 0.5 of (16 - 1): first centre 7.5, next 23.5.
      {"center_on_step_minus_one", 1, 1, 0, 0.5f, 2.f,
       {6.5f / 300, 6.5f / 300, 8.5f / 300, 8.5f / 300, 22.5f / 300, 6.5f / 300, 24.5f / 300,
        8.5f / 300}},
      {"clip_to_unit", 1, 0, 1, 0.f, 2.f, {0, 0, 1 / 300.f, 1 / 300.f, 15 / 300.f, 0, 17 / 300.f,
                                           1 / 300.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PriorBox layer;
    ParamDict pd;
    // One min size and no ratio give one prior per position, so the first eight floats of row 0
    // are the boxes of columns 0 and 1. A size of 2 reaches one pixel to each side of the centre.
    pd.set_array(0, Floats1d({c.min_size}));
    pd.set_int(9, 300);
    pd.set_int(10, 300);
    pd.set_float(13, c.offset);
    pd.set_int(14, c.ceil_steps);
    pd.set_int(15, c.minus_one);
    pd.set_int(8, c.clip);
    pd.set_float(3, -5.f);  // a variance the clip must not touch
    ASSERT_EQ(layer.load_param(pd), 0);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward({Map(19, 19)}, out, Option()), 0);
    const std::vector<float> row0 = Row(out[0], 0, out[0].w);
    ExpectNear(std::vector<float>(row0.begin(), row0.begin() + 8), c.first_two_boxes);
    // Row 1 starts with the first variance. In the clipping case, a clip that ran on into this row
    // would turn -5 into 0.
    EXPECT_EQ(Row(out[0], 1, out[0].w)[0], -5.f);
  }
}

TEST(PriorBox, RelativeModeAndRefusals) {
  PriorBox layer;
  ParamDict pd;
  pd.set_array(0, Floats1d({0.5f}));
  pd.set_array(2, Floats1d({1, 2}));
  // No pixel size is given, and sizes are fractions of the unit square: 0.5 around the first
  // centre, 0.25, spans 0..0.5.
  pd.set_int(9, -233);
  pd.set_int(10, -233);
  pd.set_float(13, 0.5f);
  ASSERT_EQ(layer.load_param(pd), 0);
  std::vector<Tensor> out(1);
  ASSERT_EQ(layer.forward({Map(2, 2)}, out, Option()), 0);
  ASSERT_EQ(out[0].dims, 1);
  // 4 coordinates x 2 ratios x 4 positions = 32 floats, which leaves no room for variances.
  ASSERT_EQ(out[0].w, 4 * 2 * 2 * 2);
  const float hw = 0.5f * sqrtf(2.f) * 0.5f, hh = 0.5f / sqrtf(2.f) * 0.5f;
  const std::vector<float> boxes = Scalars(out[0]);
  ExpectNear(std::vector<float>(boxes.begin(), boxes.begin() + 8),
             {0, 0, 0.5f, 0.5f, 0.25f - hw, 0.25f - hh, 0.25f + hw, 0.25f + hh});

  struct Refusal {
    const char* what;
    std::vector<float> mins, maxs, ratios;
    int image;
  } refusals[] = {
      {"max sizes not paired", {30, 60}, {90}, {}, 300},
      {"relative mode without ratios", {0.5f}, {}, {}, -233},
      {"image size from a missing input", {30}, {60}, {}, -233},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    ParamDict p;
    p.set_array(0, Floats1d(r.mins));
    if (!r.maxs.empty())
      p.set_array(1, Floats1d(r.maxs));
    if (!r.ratios.empty())
      p.set_array(2, Floats1d(r.ratios));
    p.set_int(9, r.image);
    p.set_int(10, r.image);
    PriorBox l;
    // Loading is expected to succeed for each combination, so the refusal comes from forward. A
    // new layer and ParamDict per case keep values from carrying over.
    ASSERT_EQ(l.load_param(p), 0);
    std::vector<Tensor> o(1);
    EXPECT_EQ(l.forward({Map(2, 2)}, o, Option()), -1);
  }
}

// Two priors, three classes (background first), prior-major layout.
struct Detector {
  // Four offsets per prior, all zero: each box decodes to its prior until a test replaces them.
  Tensor location = Floats1d({0, 0, 0, 0, 0, 0, 0, 0});
  Tensor confidence = Floats1d({0.1f, 0.6f, 0.3f, 0.2f, 0.5f, 0.7f});
  // Width 8 gives 8 / 4 = 2 priors; the second row holds their variances, which the layer finds at
  // offset prior.w.
  Tensor prior = Floats(2, 8, 2, 1, 1, {0.1f, 0.1f, 0.3f, 0.3f, 0.5f, 0.5f, 0.9f, 0.7f,
                                        0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f});
};

TEST(DetectionOutput, RanksDecodedBoxesAcrossClasses) {
  Detector d;
  DetectionOutput layer;
  ParamDict pd;
  pd.set_int(0, 3);
  ASSERT_EQ(layer.load_param(pd), 0);
  std::vector<Tensor> out(1);
  ASSERT_EQ(layer.forward({d.location, d.confidence, d.prior}, out, Option()), 0);
  // Candidates above 0.5: prior 0 class 1 (0.6), prior 1 class 2 (0.7);
  // 0.5 itself is not. Zero offsets decode to the priors.
  ASSERT_EQ(out[0].h, 2);
  ExpectNear(Row(out[0], 0, 6), {2, 0.7f, 0.5f, 0.5f, 0.9f, 0.7f});
  ExpectNear(Row(out[0], 1, 6), {1, 0.6f, 0.1f, 0.1f, 0.3f, 0.3f});

  // An offset moves the centre by variance x width x dx and scales the size
  // by exp(variance x dh).
  d.location = Floats1d({1, 0, 0, 0, 0, 0, 0, 5});
  ASSERT_EQ(layer.forward({d.location, d.confidence, d.prior}, out, Option()), 0);
  // Prior 1 is 0.2 high around y 0.6. Its dh of 5 times variance 0.2 is 1, so the height grows by
  // a factor of e and the centre stays.
  const float hh = 0.2f * expf(1.f) * 0.5f;
  ExpectNear(Row(out[0], 0, 6), {2, 0.7f, 0.5f, 0.6f - hh, 0.9f, 0.6f + hh});
  ExpectNear(Row(out[0], 1, 6), {1, 0.6f, 0.12f, 0.1f, 0.32f, 0.3f});
}

TEST(DetectionOutput, NoDetectionLeavesAnEmptyOutput) {
  Detector d;
  // The first two cases are valid runs with nothing to report, the last two are refusals. No score
  // in Detector exceeds 0.7, so a threshold of 0.9 filters out all of them.
  struct Case {
    const char* what;
    float threshold;
    int keep_top_k, nms_top_k, result;
  } cases[] = {
      {"nothing above the threshold", 0.9f, 100, 300, 0},
      {"keep_top_k 0", 0.5f, 0, 300, 0},
      {"negative keep_top_k", 0.5f, -1, 300, -1},
      {"negative nms_top_k", 0.5f, 100, -2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DetectionOutput layer;
    ParamDict pd;
    pd.set_int(0, 3);
    pd.set_float(4, c.threshold);
    pd.set_int(3, c.keep_top_k);
    pd.set_int(2, c.nms_top_k);
    ASSERT_EQ(layer.load_param(pd), 0);
    std::vector<Tensor> out(1);
    out[0] = Floats1d({9, 9, 9, 9, 9, 9});  // a previous run's row
    EXPECT_EQ(layer.forward({d.location, d.confidence, d.prior}, out, Option()), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(out[0].empty());
    }
  }
  // Inputs smaller than the layout reads.
  DetectionOutput layer;
  ParamDict pd;
  // Four classes for two priors need 8 confidences, and Detector has 6.
  pd.set_int(0, 4);
  ASSERT_EQ(layer.load_param(pd), 0);
  std::vector<Tensor> out(1);
  EXPECT_EQ(layer.forward({d.location, d.confidence, d.prior}, out, Option()), -1);
}

TEST(Proposal, AnchorsOfBaseSixteen) {
  Proposal layer;
  ParamDict pd;
  ASSERT_EQ(layer.load_param(pd), 0);
  // Each line is one base shape, 23x12, 16x16 and 11x22, multiplied by 8, 16 and 32, with every
  // anchor centred on (8, 8). The values are whole numbers that float holds exactly, so plain
  // equality works.
  const std::vector<float> want = {
      -84, -40, 100, 56,   -176, -88, 192, 104,  -360, -184, 376, 200,
      -56, -56, 72,  72,   -120, -120, 136, 136, -248, -248, 264, 264,
      -36, -80, 52,  96,   -80,  -168, 96, 184,  -168, -344, 184, 360};
  EXPECT_EQ(Scalars(layer.anchors), want);
}

TEST(Proposal, ZeroOffsetsGiveShiftedClippedAnchors) {
  Proposal layer;
  ParamDict pd;
  pd.set_int(3, 2);    // post_nms_top_n
  pd.set_int(5, 1);    // min_box_size
  pd.set_int(2, 0);    // every candidate before suppression
  ASSERT_EQ(layer.load_param(pd), 0);
  // 2x1 grid: anchor 3 (ratio 1, scale 8) scores best at column 1.
  Tensor scores;
  // Nine anchors need 2 * 9 = 18 score channels and 4 * 9 = 36 offset channels.
  scores.create_3d(2, 1, 18, 4u, nullptr);
  // Every score differs, so no result depends on how the sort treats ties.
  for (int q = 0; q < 18; q++)
    for (int k = 0; k < 2; k++)
      scores.channel_ptr<float>(q)[k] = 0.01f * q + 0.001f * k;
  // The second nine channels hold the scores that rank the anchors, so 9 + 3 is anchor 3.
  scores.channel_ptr<float>(9 + 3)[1] = 5.f;
  Tensor offsets;
  offsets.create_3d(2, 1, 36, 4u, nullptr);
  for (int q = 0; q < 36; q++)
    offsets.channel_ptr<float>(q)[0] = offsets.channel_ptr<float>(q)[1] = 0.f;
  std::vector<Tensor> out(2);
  ASSERT_EQ(layer.forward({scores, offsets, Floats1d({200, 300, 1})}, out, Option()), 0);
  ASSERT_EQ(out[0].c, 2);
  // (-56, -56, 72, 72) shifted by 16 and clipped to 299 x 199.
  EXPECT_EQ(Scalars(out[0].channel(0)), (std::vector<float>{0, 0, 88, 72}));
  EXPECT_EQ(out[1].channel_ptr<float>(0)[0], 5.f);
  // One output: no score tensor; nothing surviving the size filter: -100.
  std::vector<Tensor> one(1);
  ASSERT_EQ(layer.forward({scores, offsets, Floats1d({200, 300, 1})}, one, Option()), 0);
  EXPECT_EQ(one.size(), 1u);
  ParamDict big;
  // No clipped box can reach 1000 pixels in a 300 x 200 image, so the size filter removes all of
  // them.
  big.set_int(5, 1000);
  ASSERT_EQ(layer.load_param(big), 0);
  EXPECT_EQ(layer.forward({scores, offsets, Floats1d({200, 300, 1})}, one, Option()), -100);
  EXPECT_EQ(layer.forward({scores, offsets, Floats1d({200, 300})}, one, Option()), -1);
}

Tensor Zeros(int w, int h, int c) {
  Tensor t;
  t.create_3d(w, h, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      t.channel_ptr<float>(q)[i] = 0.f;
  return t;
}

TEST(YoloDetectionOutput, ZerosGiveTheUniformConfidence) {
  int ret = 0;
  ParamDict pd;
  // One box per cell: 25 channels are 4 coordinates, 1 box score and 20 classes.
  pd.set_int(1, 1);
  pd.set_array(4, Floats1d({0.5f, 0.5f}));
  auto layer = testing::CreateLayer(56, pd, {}, Option(), &ret);
  ASSERT_EQ(ret, 0);
  std::vector<Tensor> out(1);
  ASSERT_EQ(layer->forward({Zeros(3, 2, 25)}, out, Option()), 0);
  ASSERT_EQ(out[0].w, 6);
  ASSERT_EQ(out[0].h, 6);
  for (int r = 0; r < 6; r++) {
    const std::vector<float> row = Row(out[0], r, 6);
    EXPECT_EQ(row[0], 1.f);
    // sigmoid(0) = 0.5 times a uniform softmax over 20 classes, 1 / 20, is 0.025.
    EXPECT_NEAR(row[1], 0.025f, 1e-7f);
    // Centre ((j + 0.5) / 3, (i + 0.5) / 2), size (0.5 / 3, 0.5 / 2).
    const float cx = (row[2] + row[4]) / 2, cy = (row[3] + row[5]) / 2;
    // All six scores are equal, so the row order is up to the sort; the fraction within a cell is
    // checked because it is 0.5 for every cell. Boxes half a cell wide do not overlap, which is
    // why none is suppressed.
    EXPECT_NEAR(fmodf(cx * 3, 1.f), 0.5f, 1e-5f);
    EXPECT_NEAR(fmodf(cy * 2, 1.f), 0.5f, 1e-5f);
    EXPECT_NEAR(row[4] - row[2], 0.5f / 3, 1e-6f);
  }
  // Without create_pipeline there is no Softmax to run.
  YoloDetectionOutput bare;
  ASSERT_EQ(bare.load_param(pd), 0);
  std::vector<Tensor> io = {Zeros(3, 2, 25)};
  EXPECT_EQ(bare.forward_inplace(io, Option()), -1);
}

TEST(Yolov3DetectionOutput, ChannelTestAndConfidence) {
  // Five boxes of 5 + 20 values need 125 channels. 129 / 5 is still 25 in integer division and is
  // accepted, while 124 / 5 is 24.
  struct Case {
    int channels, result;
  } cases[] = {{125, 0}, {129, 0}, {124, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    Yolov3DetectionOutput layer;
    ParamDict pd;
    std::vector<float> anchors(10, 32.f);
    pd.set_array(4, Floats1d(anchors));
    pd.set_array(5, Floats1d({0, 1, 2, 3, 4}));
    pd.set_array(6, Floats1d({32}));
    pd.set_float(3, 0.f);  // suppress any overlap at all
    ASSERT_EQ(layer.load_param(pd), 0);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward({Zeros(13, 13, c.channels)}, out, Option()), c.result);
    if (c.result != 0)
      continue;
    const std::vector<float> row = Row(out[0], 0, 6);
    // All-zero input is expected to give 1 / 3; the product of two sigmoids at 0 would be 0.25, so
    // this tells the two forms apart.
    EXPECT_NEAR(row[1], 1.f / 3, 1e-6f);
    // Anchor 32 over a 416-pixel network input.
    EXPECT_NEAR(row[4] - row[2], 32.f / 416, 1e-6f);
  }
  // An anchor index past the anchor sizes.
  Yolov3DetectionOutput layer;
  ParamDict pd;
  // One pair of sizes for indexes up to 4. The 125 channels are valid, so the refusal comes from
  // the anchors.
  pd.set_array(4, Floats1d({32, 32}));
  pd.set_array(5, Floats1d({0, 1, 2, 3, 4}));
  pd.set_array(6, Floats1d({32}));
  ASSERT_EQ(layer.load_param(pd), 0);
  std::vector<Tensor> out(1);
  EXPECT_EQ(layer.forward({Zeros(13, 13, 125)}, out, Option()), -1);
}

TEST(ROIPooling, QuadrantMaximaAndBounds) {
  std::vector<float> v(16);
  // 7 and 16 have no common factor, so the values are 0..15 in scrambled order without repeats,
  // and each maximum names one cell.
  for (int i = 0; i < 16; i++)
    v[i] = static_cast<float>((i * 7) % 16);
  Tensor map = Floats(3, 4, 4, 1, 1, v);
  struct Case {
    std::vector<float> roi;
    std::vector<float> want;
  } cases[] = {
      // Quadrants of 0 7 14 5 / 12 3 10 1 / 8 15 6 13 / 4 11 2 9.
      {{0, 0, 3, 3}, {12, 14, 15, 13}},
      {{9, 0, 12, 3}, {0, 0, 0, 0}},  // right of the map
  };
  ROIPooling layer;
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 2);
  ASSERT_EQ(layer.load_param(pd), 0);
  for (const Case& c : cases) {
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward({map, Floats1d(c.roi)}, out, Option()), 0);
    EXPECT_EQ(Scalars(out[0]), c.want);
  }
  std::vector<Tensor> out(1);
  EXPECT_EQ(layer.forward({map, Floats1d({0, 0, 3})}, out, Option()), -1);
}

TEST(PSROIPooling, ChannelCountAndBins) {
  PSROIPooling layer;
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 2);
  // 3 outputs of 2 x 2 bins need 3 * 4 = 12 input channels; the last call passes 11 and is
  // refused.
  pd.set_int(3, 3);
  ASSERT_EQ(layer.load_param(pd), 0);
  // Channel q holds q * 10 to q * 10 + 3, so a result shows both the channel and the cell it came
  // from.
  std::vector<float> v;
  for (int q = 0; q < 12; q++)
    for (int i = 0; i < 4; i++)
      v.push_back(static_cast<float>(q * 10 + i));
  std::vector<Tensor> out(1);
  ASSERT_EQ(layer.forward({Floats(3, 2, 2, 1, 12, v), Floats1d({0, 0, 15, 15})}, out, Option()), 0);
  // Scale 1/16: every bin covers cell (0, 0) of its own channel.
  std::vector<float> want;
  for (int q = 0; q < 12; q++)
    want.push_back(q * 10.f);
  EXPECT_EQ(Scalars(out[0]), want);
  EXPECT_EQ(layer.forward({Floats(3, 2, 2, 1, 11, std::vector<float>(44)), Floats1d({0, 0, 15, 15})},
                          out, Option()),
            -1);
}

TEST(ROIAlign, ConstantMapsAndVersions) {
  // On a constant map any average of interpolated samples is 2 again, whatever the number of
  // samples, so one expectation fits both versions.
  Tensor map = Floats(3, 6, 6, 1, 1, std::vector<float>(36, 2.f));
  struct Case {
    int version;
    std::vector<float> roi;
    bool below;  // some samples fall above the map
  } cases[] = {{0, {1, 1, 4, 4}, false}, {1, {1, 1, 4, 4}, false}, {1, {1, -6, 4, 2}, true},
               {0, {4, 4, 5.9f, 5.9f}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " roi y1 " << c.roi[1]);
    ROIAlign layer;
    ParamDict pd;
    pd.set_int(0, 2);
    pd.set_int(1, 2);
    pd.set_int(5, c.version);
    ASSERT_EQ(layer.load_param(pd), 0);
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward({map, Floats1d(c.roi)}, out, Option()), 0);
    const std::vector<float> got = Scalars(out[0]);
    // The region starts at y -6, so the top left bin lies wholly above the map and must come out
    // lower. The other bins are not checked here.
    if (c.below)
      EXPECT_LT(got[0], 2.f);
    else
      for (float g : got)
        EXPECT_NEAR(g, 2.f, 1e-6f);
  }
  ROIAlign layer;
  ParamDict pd;
  pd.set_int(5, 2);
  EXPECT_EQ(layer.load_param(pd), -1);
}

template <typename T>
bool Is(Layer* layer) {
  // False for a null pointer, and true as well for an object of a class derived from T.
  return dynamic_cast<T*>(layer) != nullptr;
}

TEST(Registry, CreatesTheLayersByIndex) {
  // For Interp, ShuffleChannel and PixelShuffle the table asks for the Arm classes, so a registry
  // that returned another implementation would fail the cast.
  struct Case {
    int index;
    const char* name;
    bool (*is)(Layer*);
  } cases[] = {
      {24, "Proposal", Is<Proposal>},
      {28, "ROIPooling", Is<ROIPooling>},
      {48, "PriorBox", Is<PriorBox>},
      {49, "DetectionOutput", Is<DetectionOutput>},
      {50, "Interp", Is<InterpArm>},
      {52, "ShuffleChannel", Is<ShuffleChannelArm>},
      {55, "Reorg", Is<Reorg>},
      {56, "YoloDetectionOutput", Is<YoloDetectionOutput>},
      {59, "Yolov3DetectionOutput", Is<Yolov3DetectionOutput>},
      {60, "PSROIPooling", Is<PSROIPooling>},
      {61, "ROIAlign", Is<ROIAlign>},
      {69, "PixelShuffle", Is<PixelShuffleArm>},
      {95, "Fold", Is<Fold>},
      {96, "Unfold", Is<Unfold>},
      {97, "GridSample", Is<GridSample>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test owns both new layers. Looking each up by index and by name shows that the two ways
    // lead to the same class.
    std::unique_ptr<Layer> by_index(create_layer_by_index(c.index));
    std::unique_ptr<Layer> by_name(create_layer_by_name(c.name));
    ASSERT_NE(by_index, nullptr);
    ASSERT_NE(by_name, nullptr);
    EXPECT_TRUE(c.is(by_index.get()));
    EXPECT_TRUE(c.is(by_name.get()));
  }
}

}  // namespace
}  // namespace qvex
