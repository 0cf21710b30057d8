// The transposed convolution variants (Deconvolution,
// DeconvolutionDepthWise, Deconvolution1D, DeconvolutionDepthWise1D,
// Deconvolution3D, DeconvolutionDepthWise3D): scatter order against a
// single-precision twin bit for bit, against a double-precision gather; the
// output cropping rule; refused crops; dynamic weights given input-major;
// every allocation failing in turn.
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/deconvolution.h"
#include "qvex/layer/deconvolution3d.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using testing::BuildGenericLayer;
using testing::CountingAllocator;
using testing::Dense;
using testing::LayerParams;
using testing::LayerPtr;
using testing::PlainOption;
using testing::RefGeometry;

// Registry indices of the layers. The tests derive tensor dimensions from them, relying on 90 and
// 91 being the three-dimensional ones.
constexpr int kDeconv = 8;
constexpr int kDeconvDW = 51;
constexpr int kDeconv1D = 88;
constexpr int kDeconvDW1D = 89;
constexpr int kDeconv3D = 90;
constexpr int kDeconvDW3D = 91;

// One row of the scatter table. Arrays run width, height, depth, and only the first |axes| entries
// are used. The cuts are written by hand instead of being computed from pads and requested size,
// so that they check the cropping rule independently.
struct ScatterCase {
  const char* name;
  int index;
  int axes;
  int w, h, d, c;
  int outputs, group;
  int kernel[3], dilation[3], stride[3];
  int output_pad[3];
  int pad_start[3], pad_end[3];  // as given; {9, ...} gives only pad_left
  int requested[3];
  int cut_start[3], cut_end[3];  // what the rule cuts
  bool bias;
  int activation;
};

constexpr int kOnlyLeft = 9;  // pad_start[1] marker: the layer gets id 4 only

// Gives each activation type the parameters it needs: type 2 one slope, type 3 two values. The
// other types get an empty vector, and ParamsOf then leaves id 10 out altogether.
std::vector<float> ActivationParams(int type) {
  if (type == 2)
    return {0.125f};
  if (type == 3)
    return {-0.2f, 0.6f};
  return {};
}

// Translates a row into layer parameters. The ids depend on the number of axes: 20 is the
// requested width for one and two axes but the depth output pad for three, and 21 is the requested
// height for two axes but the kernel depth for three.
LayerParams ParamsOf(const ScatterCase& t) {
  LayerParams p;
  // With the marker set, no pad id but 4 is written, so that the defaults in load_param have to
  // supply the other sides. The marker value itself never reaches the layer.
  const bool only_left = t.pad_start[1] == kOnlyLeft;
  p.ints = {{0, t.outputs}, {1, t.kernel[0]}, {2, t.dilation[0]},
            {3, t.stride[0]}, {4, t.pad_start[0]}, {18, t.output_pad[0]},
            {5, t.bias ? 1 : 0}, {9, t.activation}};
  if (!only_left)
    p.ints.push_back({15, t.pad_end[0]});
  if (t.axes == 1)
    p.ints.push_back({20, t.requested[0]});
  if (t.axes >= 2) {
    p.ints.insert(p.ints.end(), {{11, t.kernel[1]}, {12, t.dilation[1]},
                                 {13, t.stride[1]}, {19, t.output_pad[1]}});
    if (!only_left)
      p.ints.insert(p.ints.end(), {{14, t.pad_start[1]}, {16, t.pad_end[1]}});
  }
  if (t.axes == 2)
    p.ints.insert(p.ints.end(), {{20, t.requested[0]}, {21, t.requested[1]}});
  // Requested sizes move to ids 25 to 27 here, since 20 and 21 are taken by the depth output pad
  // and the kernel depth.
  if (t.axes == 3) {
    p.ints.insert(p.ints.end(), {{21, t.kernel[2]}, {22, t.dilation[2]},
                                 {23, t.stride[2]}, {20, t.output_pad[2]},
                                 {25, t.requested[0]}, {26, t.requested[1]},
                                 {27, t.requested[2]}});
    if (!only_left)
      p.ints.insert(p.ints.end(), {{24, t.pad_start[2]}, {17, t.pad_end[2]}});
  }
  // Group 1 is left out, which also exercises the default of id 7.
  if (t.group != 1)
    p.ints.push_back({7, t.group});
  const std::vector<float> params = ActivationParams(t.activation);
  if (!params.empty())
    p.arrays = {{10, params}};
  return p;
}

// Pads and requested size are left out on purpose: the reference computes the full-size result,
// and the test cuts it afterwards with the cuts of the row.
RefGeometry GeometryOf(const ScatterCase& t) {
  RefGeometry g;
  g.axes = t.axes;
  for (int a = 0; a < t.axes; a++) {
    g.kernel[a] = t.kernel[a];
    g.dilation[a] = t.dilation[a];
    g.stride[a] = t.stride[a];
    g.output_pad[a] = t.output_pad[a];
  }
  g.group = t.group;
  g.outputs = t.outputs;
  g.activation_type = t.activation;
  g.activation_params = ActivationParams(t.activation);
  return g;
}

// A tensor of |dims| with extents |n| and |c| channels.
Tensor InputOf(int dims, int n, int c, unsigned seed) {
  // With 2 dims only the width is n and the c channels become the rows of the tensor; height and
  // depth are widened to n from 3 and 4 dims on.
  return testing::ToTensor(testing::RandomDense(n, dims >= 3 ? n : 1,
                                                dims == 4 ? n : 1, c, seed),
                           dims);
}

// Each output has one kernel per input channel of its group. For 4 inputs into 6 outputs with
// group 2 and a 2x3 kernel that is 6 * (4 / 2) * 6 = 72 weights.
int WeightCount(const ScatterCase& t) {
  int maxk = 1;
  for (int a = 0; a < t.axes; a++)
    maxk *= t.kernel[a];
  return t.outputs * (t.c / t.group) * maxk;
}

// Width 4, kernel 2, stride 2 gives (4 - 1) * 2 + 1 + 1 = 8. Requesting 5 leaves 3 to cut: -233
// cuts 1 before and 2 after, -234 cuts 2 before and 1 after, and -233 decides when both occur. One
// code on any side is enough. A requested size of 0 on one axis turns the codes off for the whole
// result. In the row with gaps, a kernel reaching 3 columns moves by 4, so some columns hold only
// the bias.
const ScatterCase kScatterCases[] = {
    // name, index, axes, w h d c, outputs group, kernel, dilation, stride,
    // output pads, pads given (start, end), requested, cut (start, end),
    // bias, activation
    {"2x2 k3 s2 -> 5x5", kDeconv, 2, 2, 2, 1, 3, 2, 1, {3, 3}, {1, 1}, {2, 2}, {0, 0},
     {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, true, 0},
    {"gaps, output pads, dilation", kDeconv, 2, 3, 2, 1, 2, 3, 1, {2, 3}, {2, 1}, {4, 3}, {1, 2},
     {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, true, 4},
    {"pad_left 1 alone cuts one column", kDeconv, 2, 3, 3, 1, 2, 2, 1, {3, 3}, {1, 1}, {1, 1}, {0, 0},
     {1, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}, false, 1},
    {"pad_left 1 by default on every side", kDeconv, 2, 3, 3, 1, 2, 2, 1, {3, 3}, {1, 1}, {1, 1}, {0, 0},
     {1, kOnlyLeft}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, false, 0},
    {"-233 output 5 of 8", kDeconv, 2, 4, 4, 1, 2, 2, 1, {2, 2}, {1, 1}, {2, 2}, {0, 0},
     {-233, 0}, {0, 0}, {5, 5}, {1, 1}, {2, 2}, true, 0},
    {"-234 output 5 of 8", kDeconv, 2, 4, 4, 1, 2, 2, 1, {2, 2}, {1, 1}, {2, 2}, {0, 0},
     {0, 0}, {-234, 0}, {5, 5}, {2, 2}, {1, 1}, true, 2},
    {"-233 wins over -234", kDeconv, 2, 4, 4, 1, 2, 2, 1, {2, 2}, {1, 1}, {2, 2}, {0, 0},
     {-234, 0}, {0, -233}, {5, 6}, {1, 1}, {2, 1}, true, 0},
    {"grouped 2 of 4 into 6", kDeconvDW, 2, 3, 4, 1, 4, 6, 2, {2, 3}, {1, 1}, {2, 1}, {1, 0},
     {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, true, 0},
    {"depthwise route", kDeconvDW, 2, 4, 3, 1, 3, 3, 3, {3, 2}, {2, 1}, {2, 2}, {0, 1},
     {0, 1}, {1, 0}, {0, 0}, {0, 1}, {1, 0}, true, 3},
    {"group 1", kDeconvDW, 2, 3, 3, 1, 2, 3, 1, {3, 3}, {1, 1}, {1, 1}, {0, 0},
     {-233, -233}, {-233, -233}, {4, 4}, {0, 0}, {1, 1}, false, 0},
    {"1-D w5 k3 s2 -> 11", kDeconv1D, 1, 5, 1, 1, 3, 2, 1, {3}, {1}, {2}, {0},
     {0}, {0}, {0}, {0}, {0}, true, 0},
    {"1-D output pad 1 -> 12", kDeconv1D, 1, 5, 1, 1, 3, 2, 1, {3}, {1}, {2}, {1},
     {0}, {0}, {0}, {0}, {0}, true, 1},
    {"1-D pad_left 1", kDeconv1D, 1, 5, 1, 1, 2, 2, 1, {3}, {1}, {2}, {0},
     {1}, {0}, {0}, {1}, {0}, false, 0},
    {"1-D -233 output 8 of 11", kDeconv1D, 1, 5, 1, 1, 2, 2, 1, {3}, {1}, {2}, {0},
     {-233}, {0}, {8}, {1}, {2}, true, 0},
    {"1-D -234 output 8 of 11", kDeconv1D, 1, 5, 1, 1, 2, 2, 1, {3}, {1}, {2}, {0},
     {-234}, {0}, {8}, {2}, {1}, true, 0},
    {"1-D -233 and -234", kDeconv1D, 1, 5, 1, 1, 2, 2, 1, {3}, {1}, {2}, {0},
     {-233}, {-234}, {8}, {1}, {2}, true, 0},
    {"1-D -233 without output_w", kDeconv1D, 1, 5, 1, 1, 2, 2, 1, {3}, {1}, {2}, {0},
     {-233}, {-233}, {0}, {0}, {0}, true, 0},
    {"1-D upsampling k16 s8", kDeconv1D, 1, 6, 1, 1, 4, 3, 1, {16}, {1}, {8}, {0},
     {4}, {4}, {0}, {4}, {4}, true, 0},
    {"1-D grouped 4 rows into 6", kDeconvDW1D, 1, 4, 1, 1, 4, 6, 2, {3}, {2}, {3}, {0},
     {0}, {0}, {0}, {0}, {0}, true, 0},
    {"1-D one kernel a row", kDeconvDW1D, 1, 5, 1, 1, 3, 3, 3, {4}, {1}, {2}, {1},
     {0}, {1}, {0}, {0}, {1}, true, 2},
    {"3-D 3x3x3 k3 s2 -> 7", kDeconv3D, 3, 3, 3, 3, 2, 2, 1, {3, 3, 3}, {1, 1, 1}, {2, 2, 2},
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true, 0},
    {"3-D output pad 1 on every axis", kDeconv3D, 3, 2, 2, 2, 2, 2, 1, {3, 3, 3}, {1, 1, 1}, {2, 2, 2},
     {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true, 1},
    {"3-D pad_behind 1 only", kDeconv3D, 3, 2, 2, 2, 2, 2, 1, {2, 2, 2}, {1, 1, 1}, {1, 1, 1},
     {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, false, 0},
    {"3-D -233 output 8 of 9", kDeconv3D, 3, 4, 4, 4, 1, 1, 1, {3, 3, 3}, {1, 1, 1}, {2, 2, 2},
     {0, 0, 0}, {-233, -233, -233}, {-233, -233, -233}, {8, 8, 8}, {0, 0, 0}, {1, 1, 1}, false, 0},
    {"3-D one -234 output 8 of 9", kDeconv3D, 3, 4, 4, 4, 1, 1, 1, {3, 3, 3}, {1, 1, 1}, {2, 2, 2},
     {0, 0, 0}, {-234, 0, 0}, {0, 0, 0}, {8, 8, 8}, {1, 1, 1}, {0, 0, 0}, false, 0},
    {"3-D output_d 0: no crop", kDeconv3D, 3, 2, 2, 2, 1, 2, 1, {3, 3, 3}, {1, 1, 1}, {2, 2, 2},
     {0, 0, 0}, {-233, -233, -233}, {-233, -233, -233}, {4, 4, 0}, {0, 0, 0}, {0, 0, 0}, true, 0},
    {"3-D grouped 6 into 3 by 3", kDeconvDW3D, 3, 2, 3, 2, 6, 3, 3, {2, 2, 2}, {1, 1, 1}, {2, 1, 2},
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true, 0},
    {"3-D one kernel a channel", kDeconvDW3D, 3, 3, 2, 2, 2, 2, 2, {2, 3, 2}, {2, 1, 1}, {1, 2, 3},
     {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true, 2},
};

// Runs each row through the real layer and compares it with two references. The single-precision
// one must agree in every bit, which pins the order of additions, because float sums change with
// their order. The double-precision one allows 1e-5 and checks the arithmetic without depending on
// that order.
TEST(DeconvolutionVariantsTest, ScatterInOrderAndMatchDoubleGather) {
  for (const ScatterCase& t : kScatterCases) {
    SCOPED_TRACE(t.name);
    const std::vector<float> weights = testing::RandomValues(WeightCount(t), 51);
    const std::vector<float> bias =
        t.bias ? testing::RandomValues(t.outputs, 52) : std::vector<float>();
    std::vector<Tensor> blobs = {testing::ToTensor(weights)};
    if (t.bias)
      blobs.push_back(testing::ToTensor(bias));
    // Starting from -1 makes a status that was never written fail the checks below.
    int param_status = -1, model_status = -1;
    LayerPtr layer = BuildGenericLayer(t.index, ParamsOf(t), blobs, &param_status, &model_status);
    ASSERT_TRUE(layer);
    ASSERT_EQ(param_status, 0);
    ASSERT_EQ(model_status, 0);
    const Dense in = testing::RandomDense(t.w, t.h, t.d, t.c, 53);
    // Separate counters for the two allocators show where the full-size result and the final
    // output were placed.
    CountingAllocator blob, workspace;
    Option opt = PlainOption();
    opt.blob_allocator = &blob;
    opt.workspace_allocator = &workspace;
    Tensor out;
    // A tensor has one dimension more than there are axes, the last one being the channels.
    ASSERT_EQ(testing::RunLayer(*layer, {testing::ToTensor(in, t.axes + 1)}, out, opt), 0);
    const Dense got = testing::FromTensor(out);
    const RefGeometry g = GeometryOf(t);
    const Dense twin = testing::ReferenceDeconvolution<float>(in, weights, bias, g, true);
    // The reference is activated first and cut second. Activation works on single elements, so
    // cutting the border leaves the remaining values unchanged.
    EXPECT_TRUE(testing::SameBits(testing::CutBorder(twin, t.cut_start, t.cut_end), got));
    const Dense gather = testing::ReferenceDeconvolution<double>(in, weights, bias, g, false);
    EXPECT_TRUE(testing::Near(testing::CutBorder(gather, t.cut_start, t.cut_end), got, 1e-5));
    // The full-size result is the output itself when no crop can follow.
    bool may_crop = true;
    // The codes can crop only if every axis has a requested size above 0.
    for (int a = 0; a < t.axes; a++)
      may_crop = may_crop && t.requested[a] > 0;
    // A positive pad on any side is enough for a crop, whatever the requested sizes are. The codes
    // themselves are negative and do not count here.
    for (int a = 0; a < t.axes; a++)
      may_crop = may_crop || t.pad_start[a] > 0 || t.pad_end[a] > 0;
    // With a possible crop, the full-size result goes to the workspace and the cropped copy to the
    // blob allocator. Without one, the full-size result is written straight into the blob
    // allocator, so the workspace stays untouched.
    EXPECT_EQ(workspace.allocations(), may_crop ? 1 : 0);
    // The output is still alive here, so this also shows that the full-size intermediate was
    // released before forward returned.
    EXPECT_EQ(workspace.frees(), workspace.allocations());
    EXPECT_EQ(blob.allocations(), 1);
  }
}

// Checks that activation runs over the whole output, including cells no input reaches. Adding the
// bias after the activation, or activating only the cells that were written, would leave -0.5 in
// those cells where 0 is expected.
TEST(DeconvolutionVariantsTest, UnreachedCellsHoldTheBiasBeforeActivation) {
  // 1x1 input, kernel 2 with dilation 3, output pad 1: the extent is 4 plus
  // the pad; only the four corners of the kernel are reached.
  LayerParams p;
  // Height parameters are not given and follow the width, so kernel, dilation and output pad are
  // the same on both axes.
  p.ints = {{0, 1}, {1, 2}, {2, 3}, {18, 1}, {5, 1}, {9, 1}};
  LayerPtr layer = BuildGenericLayer(kDeconv, p, {testing::ToTensor({1.f, 2.f, 3.f, 4.f}),
                                           testing::ToTensor({-0.5f})});
  ASSERT_TRUE(layer);
  Dense in;
  in.v = {2.f};
  Tensor out;
  ASSERT_EQ(testing::RunLayer(*layer, {testing::ToTensor(in, 3)}, out, PlainOption()), 0);
  const Dense got = testing::FromTensor(out);
  ASSERT_EQ(got.w, 5);
  ASSERT_EQ(got.h, 5);
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 5; x++) {
      // Kernel positions 0 and 1 with dilation 3 land on rows and columns 0 and 3. Row and column
      // 4 exist only through the output pad.
      const bool corner = (y == 0 || y == 3) && (x == 0 || x == 3);
      // The weights are 1 to 4 in row order and the input is 2, so the corners are 1.5, 3.5, 5.5
      // and 7.5 after the bias of -0.5.
      const float expected = corner ? -0.5f + 2.f * (1 + (y == 3) * 2 + (x == 3)) : 0.f;
      EXPECT_EQ(got.at(0, 0, y, x), expected) << y << "," << x;  // ReLU of -0.5
    }
}

// Covers the ways a crop is refused. A requested size that no code accompanies, or that exceeds
// the full size, is refused without a log line; explicit pads that leave nothing of the result are
// refused with one. Each must return -100 and leave the output empty.
TEST(DeconvolutionVariantsTest, RefusedCropsLeaveAnEmptyOutput) {
  // Pads default to their partners, so id 4 = 5 alone cuts 5 on both sides, and 10 exceeds the
  // full size of 9. Two pads of 1500000000 add up to 3000000000, above the largest int, and must
  // still be recognised as too large.
  struct Case {
    const char* name;
    int index;
    std::vector<std::pair<int, int>> ints;
    const char* log;  // expected refusal line, or null
  } cases[] = {
      {"output size without a code", kDeconv, {{20, 5}}, nullptr},
      {"requested width above the full size", kDeconv, {{20, 10}, {21, 4}, {4, -233}}, nullptr},
      {"explicit pads beyond the result", kDeconv, {{4, 5}}, "copy_cut_border parameter error"},
      {"pads whose sum leaves int", kDeconv, {{4, 1500000000}}, "copy_cut_border parameter error"},
      {"grouped: output size without a code", kDeconvDW, {{20, 5}}, nullptr},
      {"1-D: output size without a code", kDeconv1D, {{20, 5}}, nullptr},
      {"1-D: requested above the full size", kDeconv1D, {{20, 10}, {4, -234}}, nullptr},
      {"1-D: pads beyond the result", kDeconv1D, {{4, 5}, {15, 5}},
       "copy_cut_border parameter error"},
      {"3-D: sizes without a code", kDeconv3D, {{25, 5}}, nullptr},
      {"3-D: depth pads beyond the result", kDeconv3D, {{24, 5}, {17, 5}, {4, 0}},
       "copy_cut_border_3d parameter error"},
      {"3-D: pads whose sum leaves int", kDeconv3D, {{4, 1500000000}},
       "copy_cut_border_3d parameter error"},
      {"3-D grouped: requested above", kDeconvDW3D, {{25, 10}, {4, -233}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParams p;
    // kernel 3, stride 2 on a 4-wide input: full size 9
    p.ints = {{0, 1}, {1, 3}, {3, 2}};
    p.ints.insert(p.ints.end(), c.ints.begin(), c.ints.end());
    // 27 weights cover kernel 3 in one, two or three dimensions (3, 9 or 27 values), so weights
    // that are too short cannot be the cause of the -100.
    LayerPtr layer = BuildGenericLayer(c.index, p, {testing::ToTensor(std::vector<float>(27, 1.f))});
    ASSERT_TRUE(layer);
    const int dims = c.index == kDeconv1D ? 2 : c.index >= kDeconv3D ? 4 : 3;
    const Tensor in = InputOf(dims, 4, 1, 61);
    Tensor out;
    // The output starts with content, so that finding it empty later proves it was cleared and not
    // merely left alone.
    out.create_1d(3, 4u, nullptr);  // whatever the caller held
    testing::LogCapture log;
    EXPECT_EQ(testing::RunLayer(*layer, {in}, out, PlainOption()), -100);
    EXPECT_TRUE(out.empty());
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log));
    } else {
      // A silent refusal is part of the expected behaviour, so any line in the log fails the row.
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// Feeds weights as an input blob in input-major order and compares the result, bit for bit, with a
// reference that gets the same weights in output-major order.
TEST(DeconvolutionVariantsTest, DynamicWeightsAreReorderedOutputMajor) {
  struct Case {
    const char* name;
    int index, axes, group;
    int kw, kh;       // kernel (1-D: kh 1)
    int per_group;    // outputs per group in the blob
    int c;            // input channels
    int outputs;      // what the layer makes of it
    bool bias;
  } cases[] = {
      {"deconvolution w3 h3 d2 from 3 channels", kDeconv, 2, 1, 3, 3, 2, 3, 2, true},
      {"grouped 3x3x2 with group 4: 8 outputs", kDeconvDW, 2, 4, 3, 3, 2, 4, 8, false},
      {"grouped 2x2x3 with group 2 of 4 channels", kDeconvDW, 2, 2, 2, 2, 3, 4, 6, true},
      {"1-D kernel 4, 3 outputs of 2 rows", kDeconv1D, 1, 1, 4, 1, 3, 2, 3, true},
      {"1-D grouped 2 of 4 rows, 2 each", kDeconvDW1D, 1, 2, 3, 1, 2, 4, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParams p;
    // num_output 96 and kernel 5 contradict the blobs on purpose: the layer must take both from
    // the blob. 96 is a multiple of every group used here, so load_param accepts it. Id 28 turns
    // the dynamic weights on.
    p.ints = {{0, 96}, {1, 5}, {3, 2}, {5, c.bias ? 1 : 0}, {28, 1}, {7, c.group}};
    int status = -1;
    LayerPtr layer = BuildGenericLayer(c.index, p, {}, &status);
    ASSERT_TRUE(layer);
    ASSERT_EQ(status, 0);
    // Set by load_param through id 28; the weights can only arrive through the multi-input
    // forward.
    EXPECT_FALSE(layer->one_blob_only);
    const int cg = c.c / c.group;
    const int maxk = c.kw * c.kh;
    // Blob: input channel outermost, then output of the group, then kernel.
    Dense blob = testing::RandomDense(c.kw, c.axes == 1 ? c.per_group : c.kh,
                                      c.axes == 1 ? 1 : c.per_group, c.c, 71);
    // One axis gives a 3-D blob of kernel, outputs per group and input channels. Two axes add the
    // kernel height and give a 4-D blob.
    const Tensor wblob = testing::ToTensor(blob, c.axes == 1 ? 3 : 4);
    // The same weights output-major, written out here by index.
    std::vector<float> weights(blob.v.size());
    // For group 2 of 4 channels with 3 outputs each and a 2x2 kernel, g 1, q 0, j 2 reads from
    // kernel place (1 * 2 + 0) * 3 + 2 = 8 and writes to (1 * 3 + 2) * 2 + 0 = 10, thus from value
    // 32 on to value 40 on.
    for (int g = 0; g < c.group; g++)
      for (int q = 0; q < cg; q++)
        for (int j = 0; j < c.per_group; j++)
          for (int k = 0; k < maxk; k++)
            weights[((g * c.per_group + j) * cg + q) * maxk + k] =
                blob.v[((g * cg + q) * c.per_group + j) * maxk + k];
    const std::vector<float> bias =
        c.bias ? testing::RandomValues(c.outputs, 72) : std::vector<float>();
    const Dense in = testing::RandomDense(3, c.axes == 1 ? 1 : 2, 1, c.c, 73);
    std::vector<Tensor> inputs = {testing::ToTensor(in, c.axes + 1), wblob};
    // The bias has to be the third input, after the weights.
    if (c.bias)
      inputs.push_back(testing::ToTensor(bias));
    Tensor out;
    ASSERT_EQ(testing::RunLayer(*layer, inputs, out, PlainOption()), 0);
    RefGeometry g;
    g.axes = c.axes;
    g.kernel[0] = c.kw;
    g.kernel[1] = c.kh;
    g.stride[0] = 2;
    // The layer got only stride_w; the height stride follows it, so the reference needs 2 on both
    // axes in the two-dimensional rows.
    g.stride[1] = c.axes == 2 ? 2 : 1;
    g.group = c.group;
    g.outputs = c.outputs;
    EXPECT_TRUE(testing::SameBits(
        testing::ReferenceDeconvolution<float>(in, weights, bias, g, true),
        testing::FromTensor(out)));
  }
}

// Repeats each row with an allocator that refuses after a growing number of requests, so that each
// allocation of forward fails once. Each failure must give -100 and an empty output.
TEST(DeconvolutionVariantsTest, EveryFailedAllocationIsReported) {
  for (const ScatterCase& t : kScatterCases) {
    SCOPED_TRACE(t.name);
    const std::vector<float> weights = testing::RandomValues(WeightCount(t), 81);
    // A bias tensor is offered for every row, whether or not id 5 asks for it.
    LayerPtr layer = BuildGenericLayer(t.index, ParamsOf(t),
                                {testing::ToTensor(weights),
                                 testing::ToTensor(std::vector<float>(t.outputs, 0.25f))});
    ASSERT_TRUE(layer);
    const Tensor in = testing::ToTensor(testing::RandomDense(t.w, t.h, t.d, t.c, 82), t.axes + 1);
    for (int served = 0;; served++) {
      // A bound against an endless loop. The scatter test counts at most two allocations per
      // forward: rows that may crop fail at served 0 and 1 and pass at 2, the others fail at 0 and
      // pass at 1.
      ASSERT_LT(served, 16);
      testing::FailingAllocator failing(served);
      {
        Option opt = PlainOption();
        // Both allocators are the same object, so the count runs through workspace and blob
        // requests in the order in which forward makes them.
        opt.blob_allocator = &failing;
        opt.workspace_allocator = &failing;
        Tensor out;
        const int status = testing::RunLayer(*layer, {in}, out, opt);
        // No more requests than were served means that none was refused: the run must succeed, and
        // the row is finished.
        if (failing.requests() <= served) {  // nothing refused
          EXPECT_EQ(status, 0);
          break;
        }
        EXPECT_EQ(status, -100) << "after " << served << " allocations";
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

// Separates what load_param refuses from what only forward can notice. Whether the weights suffice
// depends on the channel count of the input, so one weight too few still loads and fails with -100
// in forward.
TEST(DeconvolutionVariantsTest, LoadParamAndShortWeights) {
  // One output from 2 channels needs 2 * 2 = 4 weights in 1-D, 2 * 4 = 8 in 2-D and 2 * 8 = 16 in
  // 3-D. The forward value of a row refused by load_param is not looked at.
  struct Case {
    const char* name;
    int index;
    std::vector<std::pair<int, int>> ints;
    int weights;
    int expected_param, expected_forward;
  } cases[] = {
      // one output of 2 channels, kernel 2x2 (2 in 1-D, 2x2x2 in 3-D)
      {"deconvolution exact", kDeconv, {}, 8, 0, 0},
      {"deconvolution one short", kDeconv, {}, 7, 0, -100},
      {"deconvolution kernel 0", kDeconv, {{1, 0}}, 8, -100, 0},
      {"deconvolution negative output pad", kDeconv, {{19, -1}}, 8, -100, 0},
      {"grouped group 0", kDeconvDW, {{7, 0}}, 8, -100, 0},
      {"grouped group 2 of one output", kDeconvDW, {{7, 2}}, 8, -100, 0},
      {"1-D exact", kDeconv1D, {}, 4, 0, 0},
      {"1-D one short", kDeconv1D, {}, 3, 0, -100},
      {"1-D stride 0", kDeconv1D, {{3, 0}}, 4, -100, 0},
      {"1-D grouped group -1", kDeconvDW1D, {{7, -1}}, 4, -100, 0},
      {"3-D exact", kDeconv3D, {}, 16, 0, 0},
      {"3-D one short", kDeconv3D, {}, 15, 0, -100},
      {"3-D dilation depth 0", kDeconv3D, {{22, 0}}, 16, -100, 0},
      {"3-D grouped group 0", kDeconvDW3D, {{7, 0}}, 16, -100, 0},
      {"leaky ReLU without slope", kDeconv1D, {{9, 2}}, 4, -100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParams p;
    p.ints = {{0, 1}, {1, 2}};
    // The entries of the row come after the defaults. A row that repeats an id, such as {1, 0} for
    // the kernel, counts on the later entry replacing the earlier one.
    p.ints.insert(p.ints.end(), c.ints.begin(), c.ints.end());
    // 1 is neither of the expected values, so a status that was never written fails the
    // comparison.
    int status = 1;
    LayerPtr layer = BuildGenericLayer(c.index, p,
                                {testing::ToTensor(testing::RandomValues(c.weights, 91))},
                                &status);
    ASSERT_TRUE(layer);
    EXPECT_EQ(status, c.expected_param);
    // A layer whose parameters were refused must not be run.
    if (status != 0)
      continue;
    const int dims = c.index == kDeconv1D || c.index == kDeconvDW1D ? 2
                     : c.index >= kDeconv3D                          ? 4
                                                                     : 3;
    const Tensor in = InputOf(dims, 3, 2, 92);
    Tensor out;
    EXPECT_EQ(testing::RunLayer(*layer, {in}, out, PlainOption()), c.expected_forward);
  }
}

// Gives only the leading parameter of each family and checks the members at the far end of the
// fallback chains.
TEST(DeconvolutionVariantsTest, ParameterDefaultsFollowTheirPartners) {
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 3);
  pd.set_int(4, -233);
  pd.set_int(18, 1);
  pd.set_int(20, 7);
  Deconvolution d2;
  ASSERT_EQ(d2.load_param(pd), 0);
  EXPECT_EQ(d2.kernel_h, 3);
  // Reached in two steps: pad_bottom follows pad_top, which follows pad_left.
  EXPECT_EQ(d2.pad_bottom, -233);
  EXPECT_EQ(d2.output_pad_bottom, 1);
  EXPECT_EQ(d2.output_h, 7);
  ParamDict pd3;
  pd3.set_int(0, 2);
  pd3.set_int(1, 3);
  pd3.set_int(4, -233);
  pd3.set_int(18, 1);
  // The requested width is id 25 in the three-dimensional layer. Id 20, used for it above, would
  // set the depth output pad here.
  pd3.set_int(25, 8);
  Deconvolution3D d3;
  ASSERT_EQ(d3.load_param(pd3), 0);
  // Also two steps: pad_behind follows pad_front, which follows pad_left.
  EXPECT_EQ(d3.pad_behind, -233);
  EXPECT_EQ(d3.output_pad_bottom, 1);
  EXPECT_EQ(d3.output_pad_behind, 1);
  EXPECT_EQ(d3.output_h, 8);
  EXPECT_EQ(d3.output_d, 8);
}

}  // namespace
}  // namespace qvex
