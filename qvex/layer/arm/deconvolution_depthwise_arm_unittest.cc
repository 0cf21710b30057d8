// DeconvolutionDepthWiseArm against the portable DeconvolutionDepthWise
// (bit for bit on integer-valued data) on both routes, the depthwise
// gather kernels and the per-group inner Deconvolutions; its prepared
// state, in-place group outputs, refusals and dynamic weights.
#include "qvex/layer/arm/deconvolution_depthwise_arm.h"

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/half.h"
#include "qvex/layer/arm/deconvolution_arm.h"
#include "qvex/layer/arm/deconvolution_arm_testing.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using namespace deconvolution_testing;  // NOLINT: the shared test vocabulary
using testing::Dense;
using testing::LayerPtr;
using testing::LogCapture;

// The cast yields null when the registry hands out another class for the index, so callers that
// dereference the result rely on the Arm class being registered.
DeconvolutionDepthWiseArm* Dw(const LayerPtr& layer) {
  return dynamic_cast<DeconvolutionDepthWiseArm*>(layer.get());
}

// Each row opens with input channels, output channels and groups. Three equal counts put a row on
// the depthwise route, where 8, 16 and 32 groups can be packed by 4 while 6, 1 and 17 stay at 1.
// The other rows split the channels: {6, 9, 3} makes three groups of 2 inputs and 3 outputs.
std::vector<Deconv> GroupedTable() {
  return {
      // Depthwise: packs 4 and 1, strides, dilations, crops.
      {8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 6, 5},
      {6, 6, 6, 3, 2, 2, 1, 2, 1, 1, 0, true, 3, 5, 6},
      {16, 16, 16, 5, 4, 1, 3, 1, 0, -233, 8, false, 2, 4, 5},
      {1, 1, 1, 2, 2, 1, 2, 2, 0, 0, 0, true, 0, 5, 5},
      {17, 17, 17, 4, 4, 2, 2, 3, 1, 2, 0, true, 1, 4, 4},
      {32, 32, 32, 1, 1, 1, 2, 2, 0, 0, 0, true, 0, 3, 3},
      // Grouped: inner Deconvolutions, repacking either side.
      {8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 5},
      {8, 8, 4, 3, 3, 1, 1, 1, 0, 1, 0, true, 0, 5, 4},
      {6, 9, 3, 2, 3, 1, 2, 1, 1, 0, 0, false, 3, 5, 5},
      {16, 8, 2, 4, 4, 1, 2, 2, 0, -233, 9, true, 2, 4, 4},
      {12, 24, 3, 3, 3, 2, 1, 2, 0, 0, 0, true, 1, 4, 4},
  };
}

// Integer-valued data keeps the sums exact, so kernels that add in another order than the portable
// layer can still be compared bit for bit.
TEST(DeconvolutionDepthWiseArmTest, MatchesPortableOnIntegerData) {
  const Variant variants[] = {{Storage::kFp32, false, false, 1},
                              {Storage::kFp32, true, false, 1},
                              {Storage::kFp32, true, true, 2},
                              {Storage::kBf16, true, false, 1},
                              {Storage::kBf16, false, false, 1}};
  // The seed moves on with each check: 11 rows by 5 variants use 600 to 654, clear of the ranges
  // starting at 700 and 950 below. Inserting a row shifts the data of the rows after it.
  unsigned seed = 600;
  for (const Deconv& c : GroupedTable())
    for (const Variant& v : variants)
      CheckAgainstPortable(c, v, seed++);
}

TEST(DeconvolutionDepthWiseArmTest, HalfArithmeticMatchesPortable) {
  // The half kernels are illegal instructions on a processor without half arithmetic, so the test
  // must stop before the first layer runs.
  if (!HalfArithmetic())
    GTEST_SKIP() << "no half-precision arithmetic";
  unsigned seed = 950;
  // With packing on, the depthwise rows of 8, 16 and 32 groups take pack 8 here, while 6, 1 and 17
  // groups fall to pack 1. The second pass turns packing off and runs them all at 1.
  for (const Deconv& c : GroupedTable())
    for (bool packing : {true, false})
      CheckAgainstPortable(c, {Storage::kFp16Arith, packing, false, 1},
                           seed++);
}

using DeconvolutionDepthWiseArmHalfTest = ForcedFp16Test;

TEST_F(DeconvolutionDepthWiseArmHalfTest, HalfStorageMatchesPortable) {
  unsigned seed = 700;
  for (const Deconv& c : GroupedTable())
    for (bool packing : {true, false})
      CheckAgainstPortable(c, {Storage::kFp16Storage, packing, false, 1},
                           seed++);
}

// Looks at what create_pipeline leaves behind rather than at results. The depthwise route keeps
// one packed weight tensor and no inner layers; the grouped route keeps inner layers and no packed
// tensor.
TEST(DeconvolutionDepthWiseArmTest, PreparedState) {
  struct Prepared {
    Storage storage;
    int channels;
    bool packing;
    // The packing expected of the weights. Pack 4 needs both packing switched on and a channel
    // count divisible by 4, so 6 channels with packing on and 8 with it off both give 1.
    int pack;
  } table[] = {{Storage::kFp32, 8, true, 4}, {Storage::kBf16, 8, true, 4},
               {Storage::kFp32, 6, true, 1}, {Storage::kBf16, 6, true, 1},
               {Storage::kFp32, 8, false, 1}};
  for (const Prepared& p : table) {
    SCOPED_TRACE(std::string(StorageName(p.storage)) + " " +
                 std::to_string(p.channels));
    const Deconv c{p.channels, p.channels, p.channels, 3, 3, 1, 2, 2,
                   0, 0, 0, true, 0, 4, 4};
    // Channel g, position k: 10 g + k.
    std::vector<float> weights;
    // Each weight names its own place: channel 5, position 8 is 58. The largest value, 78, needs 7
    // significant bits, so truncation to bfloat16 changes none of them.
    for (int g = 0; g < p.channels; g++)
      for (int k = 0; k < 9; k++)
        weights.push_back(10.f * g + k);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c, weights,
                             Ints(p.channels, 3, -2, 2),
                             ArmOption(p.storage, p.packing, false), &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& w = Dw(layer)->weight_data_packed;
    EXPECT_TRUE(Dw(layer)->weight_data.empty());
    EXPECT_FALSE(Dw(layer)->bias_data.empty());
    EXPECT_TRUE(Dw(layer)->group_deconvolutions.empty());
    EXPECT_EQ(w.elempack, p.pack);
    EXPECT_EQ(w.dims, p.pack == 1 ? 1 : 2);
    // Flipped: position 0 holds weight 8, the centre stays; channel 5.
    const size_t at0 = (5 / p.pack * 9 + 0) * p.pack + 5 % p.pack;
    // With pack 4, channel 5 is lane 1 of block 1, so the centre sits at (9 + 4) x 4 + 1 = 53 and
    // position 0 at 37. With pack 1 they sit at 49 and 45.
    const size_t at4 = (5 / p.pack * 9 + 4) * p.pack + 5 % p.pack;
    if (p.storage == Storage::kFp32) {
      EXPECT_EQ(w.ptr<const float>()[at0], 58.f);
      EXPECT_EQ(w.ptr<const float>()[at4], 54.f);
    } else {
      EXPECT_EQ(bfloat16_to_float32(w.ptr<const uint16_t>()[at0]), 58.f);
      EXPECT_EQ(bfloat16_to_float32(w.ptr<const uint16_t>()[at4]), 54.f);
    }
  }
  // Two groups of 4 -> 4: two inner Deconvolutions of 4 x 9 x 4 weights.
  const Deconv g2{8, 8, 2, 3, 3, 1, 1, 1, 0, 0, 0, true, 0, 4, 4};
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), g2,
                           Ints(WeightCount(g2), 4, -2, 2), Ints(8, 5, -2, 2),
                           ArmOption(Storage::kFp32, true, false), &ret);
  ASSERT_EQ(ret, 0);
  // This has to be an ASSERT, since the loop below would pass without checking anything on an
  // empty list.
  ASSERT_EQ(Dw(layer)->group_deconvolutions.size(), 2u);
  for (Layer* inner : Dw(layer)->group_deconvolutions) {
    const auto* d = dynamic_cast<const DeconvolutionArm*>(inner);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->num_output, 4);
    EXPECT_EQ(d->weight_data_size, 4 * 9 * 4);
  }
  EXPECT_TRUE(Dw(layer)->weight_data_packed.empty());
}

// The inner layers write into channel runs of the output: only a repacked
// input or a repacked output takes scratch.
TEST(DeconvolutionDepthWiseArmTest, GroupsWriteIntoTheirChannelRuns) {
  struct Runs {
    Deconv c;
    // Expected counts for one forward call. In the second row the two scratch tensors are the
    // input unpacked to 1 and the groups' pack-1 output, which is then packed into the one blob.
    int blob_allocations, workspace_allocations;
  } table[] = {
      // 4 channels a group, packed by 4 on both sides.
      {{8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 5, 4}, 1, 0},
      // 2 channels a group: input repacked 4 -> 1, groups' output 1 -> 4.
      {{8, 8, 4, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 5, 4}, 1, 2},
      // A crop: the full-size result is scratch.
      {{8, 8, 2, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 4}, 1, 1},
  };
  for (const Runs& r : table) {
    const Deconv& c = r.c;
    SCOPED_TRACE(Describe(c));
    const std::vector<float> weights = Ints(WeightCount(c), 41, -2, 2);
    const std::vector<float> bias = Ints(c.out, 42, -5, 5);
    Dense in;
    in.w = c.w;
    in.h = c.h;
    in.c = c.in;
    in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 43, -3, 3);
    const Dense want = PortableOutput(c, weights, bias, in);
    // Preparation and the input tensor use this option without the counting allocators, so the
    // counts below cover forward alone.
    const Option base = ArmOption(Storage::kFp32, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c, weights,
                             bias, base, &ret);
    ASSERT_EQ(ret, 0);
    const Tensor input = ArmInput(in, Storage::kFp32, base);
    testing::CountingAllocator blobs, workspace;
    Option opt = base;
    opt.blob_allocator = &blobs;
    opt.workspace_allocator = &workspace;
    {
      // The inner scope releases the output before the counters are read; equal workspace frees
      // and allocations then show that no scratch outlives the call.
      Tensor out;
      ASSERT_EQ(layer->forward(input, out, opt), 0);
      EXPECT_TRUE(testing::SameBits(want, Unpacked(out, Storage::kFp32)));
    }
    EXPECT_EQ(blobs.allocations(), r.blob_allocations);
    EXPECT_EQ(workspace.allocations(), r.workspace_allocations);
    EXPECT_EQ(workspace.frees(), workspace.allocations());
  }
}

// Stride 2 with kernel 1: odd rows and columns no input reaches hold the
// activated bias.
TEST(DeconvolutionDepthWiseArmTest, UnreachedCellsHoldTheBias) {
  // Each input lands on one output cell with even coordinates, so 3 inputs spread to (3 - 1) x 2 +
  // 1 = 5 columns and rows, and 9 of the 25 cells in a channel are reached.
  const Deconv c{4, 4, 4, 1, 1, 1, 2, 2, 0, 0, 0, true, 1, 3, 3};
  const std::vector<float> bias = {1.f, -2.f, 3.f, 4.f};
  const Option opt = ArmOption(Storage::kFp32, true, false);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c,
                           {5.f, 5.f, 5.f, 5.f}, bias, opt, &ret);
  ASSERT_EQ(ret, 0);
  Dense in;
  in.w = 3;
  in.h = 3;
  in.c = 4;
  in.v.assign(36, 1.f);
  Tensor out;
  ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp32, opt), out, opt), 0);
  const Dense got = Unpacked(out, Storage::kFp32);
  ASSERT_EQ(got.w, 5);
  for (int q = 0; q < 4; q++)
    for (int y = 0; y < 5; y++)
      for (int x = 0; x < 5; x++) {
        const bool reached = y % 2 == 0 && x % 2 == 0;
        // Activation 1 clamps at zero after the bias is added: channel 1 with bias -2 gives 0
        // where nothing arrives and -2 + 5 = 3 where an input does.
        EXPECT_EQ(got.at(q, 0, y, x),
                  std::max(0.f, bias[q] + (reached ? 5.f : 0.f)));
      }
}

TEST(DeconvolutionDepthWiseArmTest, DynamicWeightsMatchPortable) {
  const Deconv c{8, 16, 4, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 4, 5};
  const std::vector<float> weights = Ints(WeightCount(c), 31, -2, 2);
  const std::vector<float> bias = Ints(c.out, 32, -5, 5);
  Dense in;
  in.w = c.w;
  in.h = c.h;
  in.c = c.in;
  in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 33, -3, 3);
  const Dense want = PortableOutput(c, weights, bias, in);
  // Per group input-major: (g, i, o) blocks.
  const int cg = c.in / c.group, og = c.out / c.group, maxk = c.kw * c.kh;
  Dense wblob;
  wblob.w = c.kw;
  wblob.h = c.kh;
  wblob.d = og;
  wblob.c = c.in;
  wblob.v.resize(weights.size());
  // Swaps the input and output axes inside each group and leaves the kernel positions unflipped.
  // With 2 inputs and 4 outputs a group, the weights of group 1, output 2, input 0 move from block
  // (1 x 4 + 2) x 2 + 0 = 12 to block (1 x 2 + 0) x 4 + 2 = 10.
  for (int g = 0; g < c.group; g++)
    for (int o = 0; o < og; o++)
      for (int i = 0; i < cg; i++)
        for (int k = 0; k < maxk; k++)
          wblob.v[((static_cast<size_t>(g) * cg + i) * og + o) * maxk + k] =
              weights[((static_cast<size_t>(g) * og + o) * cg + i) * maxk + k];
  const std::vector<Tensor> inputs = {testing::ToTensor(in, 3),
                                      testing::ToTensor(wblob, 4),
                                      testing::ToTensor(bias)};
  LayerPtr layer(create_layer_by_index(kDeconvDw));
  ASSERT_EQ(LoadParams(layer.get(), c, true), 0);
  // An empty model: load_model has to succeed without reading weights, because kernel and bias
  // arrive as the second and third inputs of forward.
  ModelBinFromTensorArray mb(nullptr, 0);
  ASSERT_EQ(layer->load_model(mb), 0);
  const Option opt = ArmOption(Storage::kFp32, true, false);
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  std::vector<Tensor> outs(1);
  ASSERT_EQ(layer->forward(inputs, outs, opt), 0);
  EXPECT_TRUE(testing::SameBits(want, Unpacked(outs[0], Storage::kFp32)));
}

TEST(DeconvolutionDepthWiseArmTest, RefusesInputThePreparedStateCannotServe) {
  const Deconv depthwise{8, 8, 8, 3, 3, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
  const Deconv grouped{8, 8, 2, 3, 3, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
  for (const Deconv& c : {depthwise, grouped}) {
    SCOPED_TRACE(Describe(c));
    const Option opt = ArmOption(Storage::kFp32, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c,
                             Ints(WeightCount(c), 6, -2, 2), {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    // Preparing a second time has to return 0 and leave the state alone, as the depthwise layer
    // has already released its loaded weights.
    EXPECT_EQ(layer->create_pipeline(opt), 0);
    Dense in;
    in.w = 4;
    in.h = 4;
    in.c = 8;
    in.v.assign(128, 1.f);
    Tensor packed8;
    // Eight channels become one block of 8 lanes, a packing the fp32 kernels do not have: they
    // read 4 or 1.
    convert_packing(testing::ToTensor(in, 3), packed8, 8, opt);
    // Four channels: a depthwise split by the input where the weights are
    // grouped, or too few channels for the depthwise weights.
    Dense fewer = in;
    fewer.c = 4;
    fewer.v.resize(64);
    const Tensor bad[] = {packed8, testing::ToTensor(fewer, 3)};
    for (const Tensor& b : bad) {
      LogCapture log;
      Tensor out;
      EXPECT_EQ(layer->forward(b, out, opt), -1);
      EXPECT_EQ(log.Lines().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qvex
