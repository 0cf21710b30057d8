// The gathering convolution variants (ConvolutionDepthWise, Convolution1D,
// ConvolutionDepthWise1D, Convolution3D, ConvolutionDepthWise3D): sums in
// their promised order against a single-precision twin, bit for bit, and
// against double precision; the input padding rule; parameter and weight
// checks; dynamic weights; every allocation failing in turn; a network.
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/layer/convolution1d.h"
#include "qvex/layer/convolution3d.h"
#include "qvex/layer/convolution_depthwise.h"
#include "qvex/layer/convolution_depthwise3d.h"
#include "qvex/layer_registry.h"
#include "qvex/net.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using testing::BuildGenericLayer;
using testing::BuildLayer;
using testing::CountingAllocator;
using testing::Dense;
using testing::LayerParams;
using testing::LayerPtr;
using testing::PlainOption;
using testing::RefGeometry;

// Runs the layers by registry index and compares them with reference convolutions written for the
// tests. One table drives the numeric and the allocation tests: ParamsOf turns a row into the
// layer's parameters and GeometryOf turns the same row into the reference's geometry, with the
// padding already resolved to amounts. The other tests use small tables or single cases of their
// own for load checks, refused inputs, weights given as an input, and networks written to memory
// and read back. These constants must match the registry's positions, because the builders find
// the class by them.
constexpr int kDepthWise = 42;
constexpr int kConv1D = 81;
constexpr int kDepthWise1D = 83;
constexpr int kConv3D = 84;
constexpr int kDepthWise3D = 85;

// One layer set-up with its input size and expected padding. The arrays run width, height, depth,
// and entries beyond axes stay zero, so readers must stop at axes. In the 1-D cases c counts the
// rows of a 2-D input and h and d are 1.
struct GatherCase {
  const char* name;
  int index;
  int axes;
  int w, h, d, c;
  int outputs, group;
  int kernel[3], dilation[3], stride[3];
  int pad_start[3], pad_end[3];  // as the layer is given them
  int cut_start[3], cut_end[3];  // the amounts the rule gives
  bool bias;
  int activation;
};

// The values passed under id 10 for an activation type: a slope for 2, two bounds for 3, two
// coefficients for 6. Other types get an empty list, and ParamsOf then leaves the id out.
std::vector<float> ActivationParams(int type) {
  if (type == 2)
    return {0.25f};
  if (type == 3)
    return {-0.3f, 0.4f};
  if (type == 6)
    return {0.2f, 0.5f};
  return {};
}

// Writes each pad and kernel axis explicitly, even when it equals its partner, because a missing
// id takes a default from another one. In "conv1d left 1 only" the right pad has to be given as 0,
// or it would follow the left.
LayerParams ParamsOf(const GatherCase& t) {
  LayerParams p;
  p.ints = {{0, t.outputs}, {1, t.kernel[0]}, {2, t.dilation[0]},
            {3, t.stride[0]}, {4, t.pad_start[0]}, {15, t.pad_end[0]},
            {5, t.bias ? 1 : 0}, {9, t.activation}};
  if (t.axes >= 2) {
    p.ints.insert(p.ints.end(), {{11, t.kernel[1]}, {12, t.dilation[1]},
                                 {13, t.stride[1]}, {14, t.pad_start[1]},
                                 {16, t.pad_end[1]}});
  }
  if (t.axes == 3) {
    p.ints.insert(p.ints.end(), {{21, t.kernel[2]}, {22, t.dilation[2]},
                                 {23, t.stride[2]}, {24, t.pad_start[2]},
                                 {17, t.pad_end[2]}});
  }
  // Group 1 is left to the layer's default, which also covers the layers that have no groups.
  if (t.group != 1)
    p.ints.push_back({7, t.group});
  // A border value other than zero makes a wrongly filled or wrongly placed border show up in the
  // sums. It has to agree with pad_value in GeometryOf.
  p.floats = {{18, -0.75f}};
  const std::vector<float> params = ActivationParams(t.activation);
  if (!params.empty())
    p.arrays = {{10, params}};
  return p;
}

// Takes the cut amounts, not the given pads, so the reference never interprets -233 or -234 and
// the layer's padding rule is tested against the numbers in the table.
RefGeometry GeometryOf(const GatherCase& t) {
  RefGeometry g;
  g.axes = t.axes;
  for (int a = 0; a < 3; a++) {
    // Axes the layer lacks hold 0 in the table; a kernel, dilation and stride of 1 with no padding
    // make them neutral for the reference.
    g.kernel[a] = a < t.axes ? t.kernel[a] : 1;
    g.dilation[a] = a < t.axes ? t.dilation[a] : 1;
    g.stride[a] = a < t.axes ? t.stride[a] : 1;
    g.pad_start[a] = a < t.axes ? t.cut_start[a] : 0;
    g.pad_end[a] = a < t.axes ? t.cut_end[a] : 0;
  }
  g.pad_value = -0.75f;
  g.group = t.group;
  g.outputs = t.outputs;
  g.activation_type = t.activation;
  g.activation_params = ActivationParams(t.activation);
  return g;
}

// Outputs times input channels per group times kernel volume. "grouped 2 of 4 into 6" with a 3x2
// kernel needs 6 * 2 * 6 = 72. The division rounds down: 5 rows in 2 groups give 2 rows a group,
// and the fifth row is not read.
int WeightCount(const GatherCase& t) {
  int maxk = 1;
  for (int a = 0; a < t.axes; a++)
    maxk *= t.kernel[a];
  return t.outputs * (t.c / t.group) * maxk;
}

// For -233 and -234 the expected total on an axis is extent + (size - 1) / stride * stride - size,
// with integer division and extent = dilation * (kernel - 1) + 1. Size 4, kernel 3, stride 2 gives
// 3 + 2 - 4 = 1: -233 puts the odd one at the end, -234 at the start. Size 8, kernel 1, stride 2
// gives -1, which pads nothing. The two codes mixed on one input also pad nothing.
const GatherCase kGatherCases[] = {
    // name, index, axes, w h d c, outputs group, kernel, dilation, stride,
    // pads given (start, end), pads expected (start, end), bias, activation
    {"depthwise 3x3 pad 1", kDepthWise, 2, 7, 6, 1, 4, 4, 4, {3, 3}, {1, 1}, {1, 1},
     {1, 1}, {1, 1}, {1, 1}, {1, 1}, true, 1},
    // Rows wide enough for the 3x3 kernel's blocks of sixteen and a tail.
    {"depthwise 3x3 pad 1 48 wide", kDepthWise, 2, 48, 4, 1, 4, 4, 4, {3, 3}, {1, 1},
     {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true, 1},
    {"depthwise 3x3 33 wide unpadded", kDepthWise, 2, 33, 5, 1, 2, 2, 2, {3, 3}, {1, 1},
     {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false, 0},
    {"depthwise 3x3 37 wide dilated, row stride 2, -233", kDepthWise, 2, 37, 9, 1, 3, 3,
     3, {3, 3}, {2, 1}, {1, 2}, {-233, -233}, {-233, -233}, {2, 1}, {2, 1}, true, 2},
    {"grouped 2 of 4 into 6", kDepthWise, 2, 6, 5, 1, 4, 6, 2, {3, 2}, {1, 2}, {2, 1},
     {1, 2}, {0, 1}, {1, 2}, {0, 1}, true, 0},
    {"full group 1, hard swish", kDepthWise, 2, 5, 5, 1, 3, 2, 1, {2, 2}, {1, 1}, {1, 1},
     {0, 0}, {0, 0}, {0, 0}, {0, 0}, false, 6},
    {"-233 4x4 k3 s2", kDepthWise, 2, 4, 4, 1, 2, 2, 2, {3, 3}, {1, 1}, {2, 2},
     {-233, -233}, {-233, -233}, {0, 0}, {1, 1}, true, 0},
    {"-234 4x4 k3 s2", kDepthWise, 2, 4, 4, 1, 2, 2, 2, {3, 3}, {1, 1}, {2, 2},
     {-234, -234}, {-234, -234}, {1, 1}, {0, 0}, true, 0},
    {"-233 negative width total", kDepthWise, 2, 8, 5, 1, 2, 2, 2, {1, 3}, {1, 1}, {2, 1},
     {-233, -233}, {-233, -233}, {0, 1}, {0, 1}, false, 0},
    {"mixed -233 -234 pads nothing", kDepthWise, 2, 6, 6, 1, 2, 2, 2, {3, 3}, {1, 1}, {1, 1},
     {-233, -233}, {-233, -234}, {0, 0}, {0, 0}, false, 0},
    {"negative explicit pad counts 0", kDepthWise, 2, 5, 4, 1, 2, 2, 2, {3, 3}, {1, 1}, {1, 1},
     {2, 0}, {-5, 1}, {2, 0}, {0, 1}, true, 3},
    {"conv1d -233 w9 k3 s2", kConv1D, 1, 9, 1, 1, 3, 4, 1, {3}, {1}, {2},
     {-233}, {-233}, {1}, {1}, true, 0},
    {"conv1d -233 w8 k2 s2", kConv1D, 1, 8, 1, 1, 3, 4, 1, {2}, {1}, {2},
     {-233}, {-233}, {0}, {0}, true, 0},
    {"conv1d -234 w10 k3 s2", kConv1D, 1, 10, 1, 1, 2, 3, 1, {3}, {1}, {2},
     {-234}, {-234}, {1}, {0}, false, 2},
    {"conv1d left 1 only", kConv1D, 1, 7, 1, 1, 3, 2, 1, {3}, {2}, {1},
     {1}, {0}, {1}, {0}, true, 4},
    {"depthwise1d 4 rows group 2 into 6", kDepthWise1D, 1, 9, 1, 1, 4, 6, 2, {3}, {1}, {1},
     {0}, {2}, {0}, {2}, true, 0},
    {"depthwise1d one kernel a row", kDepthWise1D, 1, 11, 1, 1, 3, 3, 3, {4}, {2}, {2},
     {-234}, {-234}, {3}, {3}, true, 5},
    {"depthwise1d reads group x Cg rows", kDepthWise1D, 1, 6, 1, 1, 5, 2, 2, {2}, {1}, {1},
     {0}, {0}, {0}, {0}, false, 0},
    {"conv3d -233 k3 s2", kConv3D, 3, 6, 5, 4, 2, 2, 1, {3, 3, 3}, {1, 1, 1}, {2, 2, 2},
     {-233, -233, -233}, {-233, -233, -233}, {0, 1, 0}, {1, 1, 1}, true, 0},
    {"conv3d front 1 only", kConv3D, 3, 4, 4, 3, 2, 3, 1, {2, 2, 2}, {1, 1, 1}, {1, 1, 1},
     {0, 0, 1}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}, true, 1},
    {"conv3d depth total negative", kConv3D, 3, 5, 5, 6, 1, 2, 1, {3, 3, 1}, {1, 1, 1}, {1, 1, 2},
     {-233, -233, -233}, {-233, -233, -233}, {1, 1, 0}, {1, 1, 0}, false, 0},
    {"depthwise3d 8 into 4 by 2", kDepthWise3D, 3, 4, 3, 3, 8, 4, 2, {2, 2, 2}, {1, 1, 1}, {1, 1, 1},
     {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, true, 0},
    {"depthwise3d one kernel a channel", kDepthWise3D, 3, 5, 4, 4, 3, 3, 3, {3, 2, 2}, {2, 1, 1}, {1, 2, 1},
     {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true, 2},
};

// Compares each case twice: bit for bit with the float reference, which fails if the order of
// additions changes, and within 1e-5 with the double reference, which catches an error that both
// float versions might share.
TEST(ConvolutionVariantsTest, SumsInOrderAndMatchDouble) {
  for (const GatherCase& t : kGatherCases) {
    SCOPED_TRACE(t.name);
    const std::vector<float> weights = testing::RandomValues(WeightCount(t), 11);
    const std::vector<float> bias =
        t.bias ? testing::RandomValues(t.outputs, 12) : std::vector<float>();
    std::vector<Tensor> blobs = {testing::ToTensor(weights)};
    if (t.bias)
      blobs.push_back(testing::ToTensor(bias));
    // Starting at -1 means that a status the builder left untouched cannot pass as success.
    int param_status = -1, model_status = -1;
    LayerPtr layer = BuildGenericLayer(t.index, ParamsOf(t), blobs, &param_status,
                                &model_status);
    ASSERT_TRUE(layer);
    ASSERT_EQ(param_status, 0);
    ASSERT_EQ(model_status, 0);
    const Dense in = testing::RandomDense(t.w, t.h, t.d, t.c, 13);
    Tensor out;
    CountingAllocator blob, workspace;
    Option opt = PlainOption();
    opt.blob_allocator = &blob;
    opt.workspace_allocator = &workspace;
    // The tensor has one dimension more than the kernel has axes, for the channels: 2-D for
    // Convolution1D, 4-D for Convolution3D.
    ASSERT_EQ(testing::RunLayer(*layer, {testing::ToTensor(in, t.axes + 1)}, out, opt), 0);
    const Dense got = testing::FromTensor(out);
    const RefGeometry g = GeometryOf(t);
    EXPECT_TRUE(testing::SameBits(
        testing::ReferenceConvolution<float>(in, weights, bias, g), got));
    EXPECT_TRUE(testing::Near(
        testing::ReferenceConvolution<double>(in, weights, bias, g), got, 1e-5));
    // The bordered copy is scratch memory, released by the time forward
    // returns; only the output comes from the blob allocator.
    bool padded = false;
    // Uses the resolved amounts, since a given pad may come to nothing: "mixed -233 -234 pads
    // nothing" must not allocate a bordered copy at all.
    for (int a = 0; a < t.axes; a++)
      padded = padded || t.cut_start[a] > 0 || t.cut_end[a] > 0;
    EXPECT_EQ(workspace.allocations(), padded ? 1 : 0);
    EXPECT_EQ(workspace.frees(), workspace.allocations());
    EXPECT_EQ(blob.allocations(), 1);
    // Has to happen before the scope ends. The allocators are declared after out and so are
    // destroyed first; a tensor still holding memory would then free it through an allocator that
    // is gone.
    out.release();
    EXPECT_EQ(blob.frees(), 1);
  }
}

// Repeats forward with an allocator that serves 0, 1, 2 and so on requests before refusing, until
// a run needs no more than it was served. A padded case asks twice, for the border and the output,
// so it fails with 0 and 1 served and passes with 2. The layer is shared by the rounds, so a
// failed run must leave it usable.
TEST(ConvolutionVariantsTest, EveryFailedAllocationIsReported) {
  for (const GatherCase& t : kGatherCases) {
    SCOPED_TRACE(t.name);
    const std::vector<float> weights = testing::RandomValues(WeightCount(t), 21);
    // Handed over for the cases without bias too; their id 5 is 0, so the layer does not ask for
    // it.
    const std::vector<float> bias(t.outputs, 0.5f);
    LayerPtr layer = BuildGenericLayer(t.index, ParamsOf(t),
                                {testing::ToTensor(weights), testing::ToTensor(bias)});
    ASSERT_TRUE(layer);
    const Tensor in = testing::ToTensor(testing::RandomDense(t.w, t.h, t.d, t.c, 22), t.axes + 1);
    for (int served = 0;; served++) {
      // Ends the loop if forward keeps asking for more memory than it was served.
      ASSERT_LT(served, 16);
      testing::FailingAllocator failing(served);
      {
        // The inner scope destroys out, and with it any memory it took, before the allocator it
        // came from.
        Option opt = PlainOption();
        opt.blob_allocator = &failing;
        opt.workspace_allocator = &failing;
        Tensor out;
        const int status = testing::RunLayer(*layer, {in}, out, opt);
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

// A parameter set and the status load_param must return for it; ids that are not listed take the
// layer's defaults.
struct LoadCase {
  const char* name;
  int index;
  std::vector<std::pair<int, int>> ints;
  std::vector<float> activation_params;
  int expected;
};

// Checks the parameters alone, before any input is seen. With id 19 set, kernel and output count
// may be missing, since the weight blob brings them, but stride is still checked. The kernel 65536
// x 65536 has an area of 2^32, which does not fit an int and must be refused instead of wrapping
// to 0.
TEST(ConvolutionVariantsTest, LoadParamRefusesWhatCannotHold) {
  const LoadCase cases[] = {
      {"depthwise loads", kDepthWise, {{0, 8}, {1, 3}, {7, 4}}, {}, 0},
      {"group 3 does not divide 8", kDepthWise, {{0, 8}, {1, 3}, {7, 3}}, {}, -100},
      {"group 0", kDepthWise, {{0, 8}, {1, 3}, {7, 0}}, {}, -100},
      {"kernel 0", kDepthWise, {{0, 8}, {1, 0}}, {}, -100},
      {"kernel area beyond int", kDepthWise, {{0, 8}, {1, 65536}, {11, 65536}}, {}, -100},
      {"kernel height 0", kDepthWise, {{0, 8}, {1, 3}, {11, 0}}, {}, -100},
      {"stride 0", kDepthWise, {{0, 8}, {1, 3}, {3, 0}}, {}, -100},
      {"dilation height -1", kDepthWise, {{0, 8}, {1, 3}, {12, -1}}, {}, -100},
      {"num_output 0", kDepthWise, {{0, 0}, {1, 3}}, {}, -100},
      {"dynamic: kernel from the blob", kDepthWise, {{19, 1}}, {}, 0},
      {"dynamic: stride still checked", kDepthWise, {{19, 1}, {13, 0}}, {}, -100},
      {"leaky ReLU without slope", kDepthWise, {{0, 2}, {1, 1}, {9, 2}}, {}, -100},
      {"clip with one bound", kDepthWise, {{0, 2}, {1, 1}, {9, 3}}, {0.f}, -100},
      {"hard swish with both", kDepthWise, {{0, 2}, {1, 1}, {9, 6}}, {0.2f, 0.5f}, 0},
      {"conv1d kernel 0", kConv1D, {{0, 2}, {1, 0}}, {}, -100},
      {"conv1d dynamic", kConv1D, {{19, 1}}, {}, 0},
      {"conv1d dilation 0", kConv1D, {{0, 2}, {1, 3}, {2, 0}}, {}, -100},
      {"depthwise1d group 0", kDepthWise1D, {{0, 2}, {1, 3}, {7, 0}}, {}, -100},
      {"depthwise1d group 4 of 6", kDepthWise1D, {{0, 6}, {1, 3}, {7, 4}}, {}, -100},
      {"conv3d kernel depth 0", kConv3D, {{0, 2}, {1, 3}, {21, 0}}, {}, -100},
      {"conv3d stride depth 0", kConv3D, {{0, 2}, {1, 3}, {23, 0}}, {}, -100},
      {"conv3d loads", kConv3D, {{0, 2}, {1, 3}}, {}, 0},
      {"depthwise3d group -1", kDepthWise3D, {{0, 2}, {1, 3}, {7, -1}}, {}, -100},
      {"depthwise3d group 3 of 4", kDepthWise3D, {{0, 4}, {1, 3}, {7, 3}}, {}, -100},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParams p;
    p.ints = c.ints;
    if (!c.activation_params.empty())
      p.arrays = {{10, c.activation_params}};
    // Neither 0 nor -100, so a status that was never written fails in both kinds of case.
    int status = 1;
    // A single weight is enough because the outcome of loading the model is not looked at here.
    LayerPtr layer = BuildGenericLayer(c.index, p, {testing::ToTensor({1.f})}, &status);
    ASSERT_TRUE(layer);
    EXPECT_EQ(status, c.expected);
  }
}

// Reads the fields directly to pin which id a missing one copies. These defaults matter to written
// networks, which may give just the width values.
TEST(ConvolutionVariantsTest, ParameterDefaultsFollowTheirPartners) {
  ParamDict pd;
  pd.set_int(0, 4);
  pd.set_int(1, 3);
  pd.set_int(2, 2);
  pd.set_int(3, 2);
  pd.set_int(4, -233);
  ConvolutionDepthWise dw;
  ASSERT_EQ(dw.load_param(pd), 0);
  EXPECT_EQ(dw.kernel_h, 3);
  EXPECT_EQ(dw.dilation_h, 2);
  EXPECT_EQ(dw.stride_h, 2);
  EXPECT_EQ(dw.pad_right, -233);
  EXPECT_EQ(dw.pad_top, -233);
  EXPECT_EQ(dw.pad_bottom, -233);
  // Without id 19 the weights live in the layer and it takes one input; with it, as in c1 below,
  // the weights arrive as further inputs and the flag has to be false.
  EXPECT_TRUE(dw.one_blob_only);
  // The second load goes into the same object, so it also shows that load_param sets the fields
  // afresh instead of keeping earlier values.
  pd.set_int(14, 1);
  ASSERT_EQ(dw.load_param(pd), 0);
  EXPECT_EQ(dw.pad_bottom, 1);  // follows pad_top, not pad_left
  EXPECT_EQ(dw.pad_right, -233);

  Convolution1D c1;
  ParamDict pd1;
  pd1.set_int(0, 2);
  pd1.set_int(1, 3);
  pd1.set_int(4, -234);
  pd1.set_int(19, 1);
  ASSERT_EQ(c1.load_param(pd1), 0);
  EXPECT_EQ(c1.pad_right, -234);
  EXPECT_FALSE(c1.one_blob_only);

  ConvolutionDepthWise3D c3;
  ParamDict pd3;
  pd3.set_int(0, 2);
  pd3.set_int(1, 3);
  pd3.set_int(3, 2);
  pd3.set_int(4, 1);
  pd3.set_int(7, 2);
  // Only width values were given, so the depth kernel, stride and pads must reach them: 3, 2 and
  // 1.
  ASSERT_EQ(c3.load_param(pd3), 0);
  EXPECT_EQ(c3.kernel_d, 3);
  EXPECT_EQ(c3.stride_d, 2);
  EXPECT_EQ(c3.pad_front, 1);
  EXPECT_EQ(c3.pad_behind, 1);
  EXPECT_EQ(c3.group, 2);
}

TEST(ConvolutionVariantsTest, DepthwiseAndGroupedCasesReadTheirChannels) {
  // group 2, 4 inputs, 6 outputs: outputs 0-2 read inputs 0-1. Weights of 1
  // on a 1x1 kernel make each output the sum of its group's inputs.
  LayerParams p;
  // The layer needs 6 outputs * 2 inputs a group * 1 tap = 12 weights, the number passed below.
  p.ints = {{0, 6}, {1, 1}, {7, 2}};
  LayerPtr layer = BuildGenericLayer(kDepthWise, p, {testing::ToTensor(std::vector<float>(12, 1.f))});
  ASSERT_TRUE(layer);
  Dense in;
  in.w = 1;
  in.c = 4;
  // Powers of ten let a sum name its inputs: 11 is inputs 0 and 1, 1100 is inputs 2 and 3, while a
  // mix across groups would give a value such as 101.
  in.v = {1.f, 10.f, 100.f, 1000.f};
  Tensor out;
  ASSERT_EQ(testing::RunLayer(*layer, {testing::ToTensor(in, 3)}, out, PlainOption()), 0);
  const Dense got = testing::FromTensor(out);
  EXPECT_EQ(got.v, std::vector<float>({11.f, 11.f, 11.f, 1100.f, 1100.f, 1100.f}));
}

// The number of weights a layer needs depends on the input's channels, so these mismatches are
// expected from forward. Eight channels in 4 groups need 4 * 2 * 9 = 72 weights where 36 are
// there; three rows for Convolution1D need 4 * 3 * 3 = 36 where 24 are.
TEST(ConvolutionVariantsTest, ShortWeightsBiasOrInputAreRefused) {
  struct Case {
    const char* name;
    int index, axes;
    int weights, bias;   // counts handed over
    int w, h, c;         // input
    int expected;
  } cases[] = {
      // depthwise: 4 outputs of 4 channels, 3x3 kernel: 36 weights
      {"depthwise exact", kDepthWise, 2, 36, 4, 5, 5, 4, 0},
      {"depthwise one weight short", kDepthWise, 2, 35, 4, 5, 5, 4, -100},
      {"depthwise bias short", kDepthWise, 2, 36, 3, 5, 5, 4, -100},
      {"depthwise more channels than weights", kDepthWise, 2, 36, 4, 5, 5, 8, -100},
      {"depthwise input below the kernel", kDepthWise, 2, 36, 4, 2, 5, 4, -100},
      {"conv1d exact", kConv1D, 1, 4 * 2 * 3, 4, 6, 1, 2, 0},
      {"conv1d one row too many", kConv1D, 1, 4 * 2 * 3, 4, 6, 1, 3, -100},
      {"conv1d input below the kernel", kConv1D, 1, 4 * 2 * 3, 4, 2, 1, 2, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParams p;
    p.ints = {{0, 4}, {1, 3}, {5, 1}, {3, 2}};
    // Makes the layer truly depthwise, one input channel per group; Convolution1D keeps a single
    // group.
    if (c.index == kDepthWise)
      p.ints.push_back({7, 4});
    LayerPtr layer = BuildGenericLayer(c.index, p,
                                {testing::ToTensor(testing::RandomValues(c.weights, 1)),
                                 testing::ToTensor(testing::RandomValues(c.bias, 2))});
    ASSERT_TRUE(layer);
    const Tensor in = testing::ToTensor(testing::RandomDense(c.w, c.h, 1, c.c, 3), c.axes + 1);
    Tensor out;
    EXPECT_EQ(testing::RunLayer(*layer, {in}, out, PlainOption()), c.expected);
    // A refused call must leave out empty, so that a caller cannot take a partial result for a
    // valid one.
    EXPECT_EQ(out.empty(), c.expected != 0);
  }
}

// Expects -1, not the -100 of weights or sizes that do not fit. Each input differs from an
// accepted one by its layout: four values per element, two-byte elements, and three dimensions
// where Convolution3D needs four.
TEST(ConvolutionVariantsTest, InputsOfAnotherLayoutAreRefused) {
  LayerParams p;
  p.ints = {{0, 2}, {1, 1}};
  LayerPtr conv1d = BuildGenericLayer(kConv1D, p, {testing::ToTensor({1.f, 2.f})});
  LayerPtr conv3d = BuildGenericLayer(kConv3D, p, {testing::ToTensor({1.f, 2.f})});
  ASSERT_TRUE(conv1d && conv3d);
  Tensor packed;
  packed.create_2d_packed(3, 1, 16u, 4, nullptr);
  Tensor halves;
  // One row matches the 2 outputs * 1 row * 1 tap of the weights, so the element size is the
  // reason left for refusing it.
  halves.create_2d(3, 1, 2u, nullptr);
  Tensor three_d;
  three_d.create_3d(3, 3, 1, 4u, nullptr);
  Tensor out;
  EXPECT_EQ(testing::RunLayer(*conv1d, {packed}, out, PlainOption()), -1);
  EXPECT_EQ(testing::RunLayer(*conv1d, {halves}, out, PlainOption()), -1);
  EXPECT_EQ(testing::RunLayer(*conv3d, {three_d}, out, PlainOption()), -1);
  EXPECT_TRUE(out.empty());
}

// The weights come as the second input and the bias as the third. Kernel and output count are
// loaded with wrong values on purpose, so a layer that used them instead of the blob's shape would
// not match the reference.
TEST(ConvolutionVariantsTest, DynamicWeightsTakeTheirShapeFromTheBlob) {
  struct Case {
    const char* name;
    int index, axes;
    int group;
    int kw, kh, outputs;  // weight blob: w kw, h kh (1-D: rows), c outputs
    int c;                // input channels
    bool bias;
  } cases[] = {
      {"depthwise 3x3x4 group 4", kDepthWise, 2, 4, 3, 3, 4, 4, true},
      {"depthwise 2x3x6 group 2", kDepthWise, 2, 2, 2, 3, 6, 4, false},
      {"conv1d kernel 3 from 2 rows", kConv1D, 1, 1, 3, 2, 5, 2, true},
      {"depthwise1d kernel 2 group 3", kDepthWise1D, 1, 3, 2, 1, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerParams p;
    p.ints = {{0, 99}, {1, 7}, {5, c.bias ? 1 : 0}, {19, 1}, {7, c.group}};
    // Gives id 0 a second time: 99 is divisible by neither 4 nor 2, the groups of the depthwise
    // cases, while 96 is. The depthwise1d case can keep 99, which 3 divides.
    if (c.index == kDepthWise)
      p.ints.push_back({0, 96});  // num_output must still divide by group
    int status = -1;
    LayerPtr layer = BuildGenericLayer(c.index, p, {}, &status);
    ASSERT_TRUE(layer);
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(layer->one_blob_only);
    // Input channels per group, needed to shape the blob: 4 channels in 2 groups give 2, so that
    // blob is 4-D, while 4 in 4 give 1 and a 3-D blob.
    const int cg = c.c / c.group;
    // 1-D blobs: w kernel, h input rows of a group, c outputs; 2-D: w, h
    // kernel, c outputs of Cg channels (a 4-D blob when Cg > 1).
    Tensor wblob;
    std::vector<float> weights;
    if (c.axes == 1) {
      Dense d = testing::RandomDense(c.kw, cg, 1, c.outputs, 31);
      weights = d.v;
      wblob = testing::ToTensor(d, 3);
    } else {
      Dense d = testing::RandomDense(c.kw, c.kh, cg, c.outputs, 31);
      weights = d.v;
      wblob = testing::ToTensor(d, cg == 1 ? 3 : 4);
    }
    const std::vector<float> bias =
        c.bias ? testing::RandomValues(c.outputs, 32) : std::vector<float>();
    std::vector<Tensor> inputs = {
        testing::ToTensor(testing::RandomDense(6, c.axes == 1 ? 1 : 5, 1, c.c, 33), c.axes + 1),
        wblob};
    if (c.bias)
      inputs.push_back(testing::ToTensor(bias));
    Tensor out;
    ASSERT_EQ(testing::RunLayer(*layer, inputs, out, PlainOption()), 0);
    // Fields not set here keep the reference's defaults, which have to agree with the layer's,
    // since no stride, dilation or pad is passed to either.
    RefGeometry g;
    g.axes = c.axes;
    // The kernel size of the blob, not the 7 given as a parameter.
    g.kernel[0] = c.kw;
    g.kernel[1] = c.axes == 2 ? c.kh : 1;
    g.group = c.group;
    g.outputs = c.outputs;
    g.pad_value = 0.f;
    EXPECT_TRUE(testing::SameBits(
        testing::ReferenceConvolution<float>(testing::FromTensor(inputs[0]), weights, bias, g),
        testing::FromTensor(out)));
    // Without its bias blob the call is refused.
    if (c.bias) {
      // The bias was pushed last, so this leaves the data and the weights while id 5 still asks
      // for a bias.
      inputs.pop_back();
      Tensor none;
      EXPECT_EQ(testing::RunLayer(*layer, inputs, none, PlainOption()), -1);
    }
  }
}

// Input -> Convolution1D -> Deconvolution1D, loaded from a written network,
// against the two references in turn.
TEST(ConvolutionVariantsTest, OneDimensionalLayersRunThroughTheExtractor) {
  // Sizes are outputs * inputs * kernel: 4 * 2 * 3 = 24 and 3 * 4 * 4 = 48. They must equal id 6
  // in the text below, by which the loader knows how much to read.
  const std::vector<float> w1 = testing::RandomValues(4 * 2 * 3, 41);
  const std::vector<float> b1 = testing::RandomValues(4, 42);
  const std::vector<float> w2 = testing::RandomValues(3 * 4 * 4, 43);
  testing::ParamWriter param;
  param.AddLayer("Input", "in", {}, {"x"});
  param.AddLayer("Convolution1D", "conv", {"x"}, {"y"},
                 "0=4 1=3 4=-233 5=1 6=24 9=1");
  param.AddLayer("Deconvolution1D", "up", {"y"}, {"out"},
                 "0=3 1=4 3=2 4=-233 20=11 6=48");
  // The weights are read back in sequence, so they must be written in layer order, each layer's
  // bias after its weights. The deconvolution has no id 5 and so no bias is written for it.
  testing::WeightWriter weights;
  weights.AddFloat32(w1);
  weights.AddRaw(b1);
  weights.AddFloat32(w2);
  Net net;
  net.opt = PlainOption();
  // A named string, because the reader works on its bytes and it has to live until load_param
  // returns.
  const std::string text = param.Text();
  const unsigned char* tp = reinterpret_cast<const unsigned char*>(text.data());
  DataReaderFromMemory dr(tp, text.size());
  ASSERT_EQ(net.load_param(dr), 0);
  const std::string& bytes = weights.Bytes();
  const unsigned char* wp = reinterpret_cast<const unsigned char*>(bytes.data());
  DataReaderFromMemory wr(wp, bytes.size());
  ASSERT_EQ(net.load_model(wr), 0);
  const Dense in = testing::RandomDense(6, 1, 1, 2, 44);
  Extractor ex = net.create_extractor();
  ASSERT_EQ(ex.input("x", testing::ToTensor(in, 2)), 0);
  Tensor out;
  ASSERT_EQ(ex.extract("out", out, 0), 0);

  RefGeometry g1;
  g1.axes = 1;
  g1.kernel[0] = 3;
  g1.pad_start[0] = 1;  // w 6, k 3, s 1: total 2
  g1.pad_end[0] = 1;
  g1.outputs = 4;
  g1.activation_type = 1;
  // The result becomes the input of the second reference, as y does in the network.
  const Dense mid = testing::ReferenceConvolution<float>(in, w1, b1, g1);
  RefGeometry g2;
  g2.axes = 1;
  g2.kernel[0] = 4;
  g2.stride[0] = 2;
  g2.outputs = 3;
  const Dense full = testing::ReferenceDeconvolution<float>(mid, w2, {}, g2, true);
  ASSERT_EQ(full.w, 14);  // (6 - 1) * 2 + 4
  // Id 20 asks for 11 positions out of 14. The excess of 3 is split as -233 does it, the smaller
  // half in front: 1 cut at the start, 2 at the end.
  const int start[3] = {1, 0, 0}, end[3] = {2, 0, 0};  // excess 3
  // The optimised Convolution1D fuses its multiply-adds: a few ulp apart.
  EXPECT_TRUE(testing::Near(testing::CutBorder(full, start, end),
                            testing::FromTensor(out), 1e-5));
}

// Every type from a written network: the parameter text and the stored
// weights reach the layer as the dictionary and tensors of the same values
// do.
TEST(ConvolutionVariantsTest, EveryTypeLoadsFromANetwork) {
  // One small set-up per layer type. weights is outputs * input channels per group * kernel volume
  // on the 4-channel input, for example 4 * 2 * 9 = 72 for the first and 2 * 4 * 8 = 64 for
  // Convolution3D.
  struct Case {
    const char* type;
    int index;
    int dims;  // of the input
    std::vector<std::pair<int, int>> ints;
    int weights;
  } cases[] = {
      {"ConvolutionDepthWise", kDepthWise, 3, {{0, 4}, {1, 3}, {4, 1}, {7, 2}, {5, 1}}, 72},
      {"Deconvolution", 8, 3, {{0, 2}, {1, 2}, {3, 2}, {18, 1}, {5, 1}}, 32},
      {"DeconvolutionDepthWise", 51, 3, {{0, 4}, {1, 2}, {3, 2}, {7, 4}, {5, 1}}, 16},
      {"Convolution1D", kConv1D, 2, {{0, 3}, {1, 3}, {4, -233}, {5, 1}}, 36},
      {"ConvolutionDepthWise1D", kDepthWise1D, 2, {{0, 4}, {1, 2}, {7, 4}, {5, 1}}, 8},
      {"Deconvolution1D", 88, 2, {{0, 2}, {1, 4}, {3, 2}, {4, 1}, {5, 1}}, 32},
      {"DeconvolutionDepthWise1D", 89, 2, {{0, 2}, {1, 3}, {3, 2}, {7, 2}, {5, 1}}, 12},
      {"Convolution3D", kConv3D, 4, {{0, 2}, {1, 2}, {24, 1}, {5, 1}}, 64},
      {"ConvolutionDepthWise3D", kDepthWise3D, 4, {{0, 4}, {1, 2}, {7, 4}, {5, 1}}, 32},
      {"Deconvolution3D", 90, 4, {{0, 2}, {1, 2}, {3, 2}, {17, 1}, {5, 1}}, 64},
      {"DeconvolutionDepthWise3D", 91, 4, {{0, 4}, {1, 2}, {7, 2}, {5, 1}}, 64},
      {"DeformableConv2D", 93, 3, {{0, 2}, {1, 2}, {4, 1}, {5, 1}}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // 4 channels (rows) of 5 (x 4 x 3) values.
    const Dense data =
        testing::RandomDense(5, c.dims >= 3 ? 4 : 1, c.dims == 4 ? 3 : 1, 4, 151);
    const std::vector<float> weights = testing::RandomValues(c.weights, 152);
    // Four values cover the largest output count in the table; layers with 2 or 3 outputs leave
    // the rest unread, which does no harm as nothing follows the bias.
    std::vector<float> bias = testing::RandomValues(4, 153);
    std::string params;
    // Builds the text from the same pairs that the direct layer gets, for example "0=4 1=3 4=1 7=2
    // 5=1 6=72", so the two sides can differ in the way they load but not in their values.
    for (const auto& p : c.ints)
      params += std::to_string(p.first) + "=" + std::to_string(p.second) + " ";
    params += "6=" + std::to_string(c.weights);
    std::vector<Tensor> inputs = {testing::ToTensor(data, c.dims)};
    testing::ParamWriter param;
    param.AddLayer("Input", "in", {}, {"x"});
    // DeformableConv2D takes its offsets as a second input, two per kernel tap: 2 * 4 = 8
    // channels. Its width is 5 + 2 - 2 + 1 = 6 and its height 4 + 2 - 2 + 1 = 5.
    if (c.index == 93) {
      // 2x2 kernel, pads 1 on 5x4: 6x5 outputs, 8 offset channels.
      Dense offset = testing::RandomDense(6, 5, 1, 8, 154);
      inputs.push_back(testing::ToTensor(offset, 3));
      param.AddLayer("Input", "in2", {}, {"off"});
      param.AddLayer(c.type, "layer", {"x", "off"}, {"out"}, params);
    } else {
      param.AddLayer(c.type, "layer", {"x"}, {"out"}, params);
    }
    testing::WeightWriter image;
    image.AddFloat32(weights);
    image.AddRaw(bias);
    Net net;
    net.opt = PlainOption();
    const std::string text = param.Text();
    const unsigned char* tp = reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(tp, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    const std::string& bytes = image.Bytes();
    const unsigned char* wp = reinterpret_cast<const unsigned char*>(bytes.data());
    DataReaderFromMemory wr(wp, bytes.size());
    ASSERT_EQ(net.load_model(wr), 0);
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("x", inputs[0]), 0);
    if (inputs.size() > 1) {
      ASSERT_EQ(ex.input("off", inputs[1]), 0);
    }
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 0), 0);

    // The same layer without a network around it. It is built with BuildLayer, not
    // BuildGenericLayer: the comparison is bit for bit, so both sides have to do the same
    // arithmetic, and a class that fuses its multiply-adds would differ in the last bits.
    LayerParams direct;
    direct.ints = c.ints;
    direct.ints.push_back({6, c.weights});
    LayerPtr layer =
        BuildLayer(c.index, direct, {testing::ToTensor(weights), testing::ToTensor(bias)});
    ASSERT_TRUE(layer);
    Tensor expected;
    ASSERT_EQ(testing::RunLayer(*layer, inputs, expected, PlainOption()), 0);
    EXPECT_TRUE(testing::SameBits(testing::FromTensor(expected), testing::FromTensor(out)));
  }
}

}  // namespace
}  // namespace qvex
