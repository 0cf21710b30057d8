// DeconvolutionArm against the portable Deconvolution (bit for bit on
// integer-valued data) and a double-precision reference; hand-counted
// examples of its weight layouts and routes; and what both transposed arm
// classes share: registration, refusals, allocation failures, inner layers,
// a network that runs them packed.
#include "qvex/layer/arm/deconvolution_arm.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/half.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/deconvolution_arm_testing.h"
#include "qvex/layer/arm/deconvolution_depthwise_arm.h"
#include "qvex/layer/arm/deconvolution_half_kernels.h"
#include "qvex/layer/deconvolution.h"
#include "qvex/layer/deconvolution_depthwise.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/net.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using namespace deconvolution_testing;  // NOLINT: the shared test vocabulary
using testing::CpuProfile;
using testing::Dense;
using testing::LayerPtr;
using testing::LogCapture;
using testing::PlainOption;


// Integer weights, biases and inputs keep sums exact in single precision, so the arm route may add
// products in another order than the portable class and still has to give the same bits.
// CheckAgainstPortable rounds the portable result to the variant's storage before comparing, so a
// bfloat16 difference means a wrong store, not an inexact sum.
TEST(DeconvolutionArmTest, MatchesPortableOnIntegerData) {
  // The seven variants reach the direct and matrix routes with packing on and off, and the matrix
  // route with 1, 2 and 4 threads. The bfloat16 variant that asks for sgemm still has to take the
  // direct route, because only single precision and half arithmetic have a matrix form.
  const Variant variants[] = {
      {Storage::kFp32, false, false, 1}, {Storage::kFp32, true, false, 1},
      {Storage::kFp32, true, true, 1},   {Storage::kFp32, false, true, 2},
      {Storage::kFp32, true, true, 4},   {Storage::kBf16, true, true, 1},
      {Storage::kBf16, false, false, 1}};
  // CheckAgainstPortable draws weights from seed, bias from seed + 1 and input from seed + 2, so
  // stepping by one gives neighbouring checks different weights.
  unsigned seed = 1;
  for (const Deconv& c : Table())
    for (const Variant& v : variants)
      CheckAgainstPortable(c, v, seed++);
}

using DeconvolutionArmHalfTest = ForcedFp16Test;

// CheckAgainstPortable makes the layer claim half storage for this variant, because these gather
// kernels widen to single precision and need no half instructions. sgemm stays off since half
// storage without half arithmetic has no matrix route.
TEST_F(DeconvolutionArmHalfTest, HalfStorageMatchesPortable) {
  unsigned seed = 300;
  for (const Deconv& c : Table())
    for (bool packing : {true, false})
      CheckAgainstPortable(c, {Storage::kFp16Storage, packing, false, 1},
                           seed++);
}

// Fractional data against double precision, with the vector activations.
TEST(DeconvolutionArmTest, StaysNearDoubleReference) {
  // The rows reach, in order, the 4/4 packed kernel, a dilated one with uneven strides and output
  // padding, inputs at 1 with outputs at 4 and no bias, and the pack 1 4x4 stride 2 scatter
  // kernel. With sgemm on, the same rows go through the inner Gemm instead.
  const Deconv table[] = {
      {8, 8, 0, 4, 4, 1, 2, 2, 0, 0, 0, true, 4, 7, 6},
      {4, 12, 0, 3, 3, 2, 1, 2, 1, 0, 0, true, 5, 6, 5},
      {6, 4, 0, 2, 3, 1, 3, 1, 0, 0, 0, false, 6, 5, 7},
      {3, 2, 0, 4, 4, 1, 2, 2, 0, 0, 0, true, 4, 9, 4}};
  for (const Deconv& c : table) {
    for (bool sgemm : {false, true}) {
      SCOPED_TRACE(Describe(c) + (sgemm ? " sgemm" : ""));
      const std::vector<float> weights =
          testing::RandomValues(WeightCount(c), 7);
      // Stays empty when the row has no bias; Prepare then hands load_model one tensor, and the
      // reference gets the same empty vector.
      const std::vector<float> bias =
          c.bias ? testing::RandomValues(c.out, 8) : std::vector<float>();
      const Dense in = testing::RandomDense(c.w, c.h, 1, c.in, 9);
      // No crop is copied into the reference geometry, so a row added to this table must keep pad
      // and output_w at 0, or the two outputs would differ in size.
      testing::RefGeometry g;
      g.axes = 2;
      g.kernel[0] = c.kw;
      g.kernel[1] = c.kh;
      g.dilation[0] = g.dilation[1] = c.dilation;
      g.stride[0] = c.stride_w;
      g.stride[1] = c.stride_h;
      g.output_pad[0] = g.output_pad[1] = c.output_pad;
      g.outputs = c.out;
      g.activation_type = c.activation;
      g.activation_params = ActivationParams(c.activation);
      const Dense want = testing::ReferenceDeconvolution<double>(
          in, weights, bias, g, false);
      const Option opt = ArmOption(Storage::kFp32, true, sgemm);
      int ret = 0;
      LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c, weights,
                               bias, opt, &ret);
      ASSERT_EQ(ret, 0);
      Tensor out;
      ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp32, opt), out, opt),
                0);
      // An output value gathers at most in x kw x kh products, so the allowed error grows with
      // that count: the first row has 8 x 4 x 4 = 128 products and is allowed 1.29e-3. Bit
      // equality cannot be asked here, because fractional sums depend on the order of addition.
      EXPECT_TRUE(testing::Near(want, Unpacked(out, Storage::kFp32),
                                1e-5 * c.in * c.kw * c.kh + 1e-5));
    }
  }
}

// The cast gives null for another class, and the pointer is borrowed: LayerPtr keeps ownership, so
// the result must not outlive it or be deleted.
DeconvolutionArm* Arm(const LayerPtr& layer) {
  return dynamic_cast<DeconvolutionArm*>(layer.get());
}

TEST(DeconvolutionArmTest, RegistryCreatesTheArmClasses) {
  for (int index : {kDeconv, kDeconvDw}) {
    LayerPtr layer(create_layer_by_index(index));
    if (index == kDeconv)
      EXPECT_NE(Arm(layer), nullptr);
    else
      EXPECT_NE(dynamic_cast<DeconvolutionDepthWiseArm*>(layer.get()),
                nullptr);
    EXPECT_TRUE(layer->support_packing);
    EXPECT_TRUE(layer->support_bf16_storage);
    // Packing and bfloat16 are claimed on every processor, while half storage follows what
    // detection reports. Tests that need half storage elsewhere have to set the flag themselves,
    // as Prepare does with force_fp16.
    EXPECT_EQ(layer->support_fp16_storage, cpu_support_arm_fp16() != 0);
  }
}

// W[o][i][k] = 100 o + 10 i + k: each packed value names its place.
std::vector<float> NamedWeights(int out, int in, int maxk) {
  // Values are pushed in the order load_model expects, so W[o][i][k] sits at (o x in + i) x maxk +
  // k. Names are unique while in and maxk are at most 10; with a 4x4 kernel, position 10 of input
  // 0 equals position 0 of input 1, so such tests must pick their probes with care.
  std::vector<float> w;
  for (int o = 0; o < out; o++)
    for (int i = 0; i < in; i++)
      for (int k = 0; k < maxk; k++)
        w.push_back(100.f * o + 10.f * i + k);
  return w;
}

// Reads one scalar by channel b, row r, kernel element k and lane. An element holds elempack
// scalars, so the scalar width is told from elemsize: 4 bytes a lane is float, 2 bytes a lane is
// read as bfloat16.
float PackedValue(const Tensor& t, int b, int r, int k, int lane) {
  const size_t cell = static_cast<size_t>(t.elempack);
  if (t.elemsize == 4u * cell)
    return t.channel_ptr<const float>(b)[(r * t.w + k) * cell + lane];
  // The 16-bit value is widened as bfloat16, so this helper cannot be used on weights prepared in
  // half; HalfPipelineLayouts decodes those with float16_to_float32 itself.
  const uint16_t v = t.channel_ptr<const uint16_t>(b)[(r * t.w + k) * cell + lane];
  return t.elemsize == 2u * cell && t.elempack ? bfloat16_to_float32(v) : 0.f;
}

// A 2x2 kernel has no scatter kernel, so these rows get the flipped gather layout whatever the
// packing.
TEST(DeconvolutionArmTest, FlippedPackedWeightLayout) {
  struct Layout {
    Storage storage;
    int in, out;
    bool packing;
    int ep, op;
  } table[] = {
      {Storage::kFp32, 8, 8, true, 4, 4},  {Storage::kBf16, 8, 8, true, 4, 4},
      {Storage::kFp32, 6, 8, true, 1, 4},  {Storage::kBf16, 6, 8, true, 1, 4},
      {Storage::kFp32, 8, 6, true, 4, 1},  {Storage::kBf16, 8, 8, false, 1, 1},
  };
  // A count that does not divide by 4 falls back to 1 on its own side: 6 inputs with 8 outputs
  // give ep 1 and op 4, hence 4 lanes an element, while 8 inputs with 6 outputs give 4 lanes from
  // ep 4 and op 1.
  for (const Layout& l : table) {
    SCOPED_TRACE(std::string(StorageName(l.storage)) + " in " +
                 std::to_string(l.in) + " out " + std::to_string(l.out));
    const Deconv c{l.in, l.out, 0, 2, 2, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
    int ret = 0;
    LayerPtr layer =
        Prepare(create_layer_by_index(kDeconv), c, NamedWeights(l.out, l.in, 4),
                {}, ArmOption(l.storage, l.packing, false), &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& p = Arm(layer)->weight_data_packed;
    // A successful create_pipeline lets go of the loaded weights once the packed copy exists; only
    // a failed one must keep them for another attempt.
    EXPECT_TRUE(Arm(layer)->weight_data.empty());
    EXPECT_EQ(p.dims, 3);
    EXPECT_EQ(p.w, 4);
    EXPECT_EQ(p.h, l.in / l.ep);
    EXPECT_EQ(p.c, l.out / l.op);
    EXPECT_EQ(p.elempack, l.ep * l.op);
    // Output 5 (or the last), input 3 (or the last), flipped position 1
    // holds original position 2: lane i x op + j.
    const int o = std::min(5, l.out - 1), i = std::min(3, l.in - 1);
    // With 8 inputs and 8 outputs packed 4/4, output 5 and input 3 land in channel 1, row 0, lane
    // 3 x 4 + 1 = 13, and the value is 532. That is a multiple of 4, the bfloat16 spacing between
    // 512 and 1024, so the same number is expected from both storages.
    EXPECT_EQ(PackedValue(p, o / l.op, i / l.ep, 1,
                          (i % l.ep) * l.op + o % l.op),
              100.f * o + 10.f * i + 2);
  }
}

// Neither 3 inputs nor 2 outputs divide by 4, so even with packing on these layers run at packing
// 1, where kernel, stride, dilation and the sgemm option decide the route. The last row shows that
// sgemm wins over a matching scatter kernel.
TEST(DeconvolutionArmTest, PackOneRoutes) {
  struct Route {
    int k, stride, dilation;
    bool sgemm;
    bool shared, gemm;
  } table[] = {
      {3, 1, 1, false, true, false}, {3, 2, 1, false, true, false},
      {4, 1, 1, false, true, false}, {4, 2, 1, false, true, false},
      {3, 2, 2, false, false, false}, {5, 2, 1, false, false, false},
      {4, 2, 1, true, false, true},
  };
  for (const Route& r : table) {
    SCOPED_TRACE("k " + std::to_string(r.k) + " s " + std::to_string(r.stride) +
                 " d " + std::to_string(r.dilation));
    const Deconv c{3, 2, 0, r.k, r.k, r.dilation, r.stride, r.stride,
                   0, 0, 0, false, 0, 4, 4};
    // Built step by step instead of through Prepare, because the address of the loaded weights has
    // to be read between load_model and create_pipeline.
    LayerPtr layer(create_layer_by_index(kDeconv));
    ASSERT_EQ(LoadParams(layer.get(), c), 0);
    const Tensor model[1] = {
        testing::ToTensor(NamedWeights(2, 3, r.k * r.k))};
    ModelBinFromTensorArray mb(model, 1);
    ASSERT_EQ(layer->load_model(mb), 0);
    // Kept as a bare address and only compared: a scatter route shares the loaded buffer instead
    // of copying it, so its prepared tensor must start at this address.
    const void* loaded = Arm(layer)->weight_data.data;
    ASSERT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, r.sgemm)),
              0);
    const Tensor& p = Arm(layer)->weight_data_packed;
    EXPECT_EQ(Arm(layer)->gemm_layer != nullptr, r.gemm);
    EXPECT_EQ(p.empty(), r.gemm);
    if (r.gemm)
      continue;
    EXPECT_EQ(p.data == loaded, r.shared);
    EXPECT_EQ(p.dims, 1);
    // Unflipped for the scatter kernels, flipped otherwise.
    const int maxk = r.k * r.k;
    // Element maxk is output 0, input 1, first stored position. Unflipped it is 10; flipped it is
    // the last kernel position, so 18 for the dilated 3x3 kernel and 34 for the 5x5 one.
    EXPECT_EQ(p.ptr<const float>()[maxk + 0],
              r.shared ? 10.f : 10.f + maxk - 1);
  }
  // bfloat16 and a sgemm option: the direct route, packed 3-D even at 1.
  int ret = 0;
  const Deconv c{3, 2, 0, 3, 3, 1, 1, 1, 0, 0, 0, false, 0, 4, 4};
  LayerPtr bf16 = Prepare(create_layer_by_index(kDeconv), c,
                          NamedWeights(2, 3, 9), {},
                          ArmOption(Storage::kBf16, true, true), &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(Arm(bf16)->gemm_layer, nullptr);
  EXPECT_EQ(Arm(bf16)->weight_data_packed.dims, 3);
}

// 2 x 2 input, kernel 3, stride 2, 4 outputs at packing 1: a column matrix
// of 4 columns and 36 rows; every output holds the bias plus one column
// value per input position that reaches it.
TEST(DeconvolutionArmTest, MatrixRouteColumnsAndAccumulation) {
  const Deconv c{2, 4, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 2, 2};
  const std::vector<float> weights(WeightCount(c), 1.f);
  const std::vector<float> bias = {10.f, 20.f, 30.f, 40.f};
  // Packing is off because 4 outputs would otherwise be packed by 4, and the Gemm would return 9
  // rows of 4 lanes instead of 36 plain rows to count.
  const Option opt = ArmOption(Storage::kFp32, false, true);
  int ret = 0;
  LayerPtr layer =
      Prepare(create_layer_by_index(kDeconv), c, weights, bias, opt, &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_NE(Arm(layer)->gemm_layer, nullptr);
  Dense in;
  in.w = 2;
  in.h = 2;
  in.c = 2;
  in.v.assign(8, 1.f);
  // The matrix product wants one row per input channel and one column per input position. Only the
  // shape fields change, and since 2 x 2 = 4 x 1 the data and the distance between channels still
  // fit.
  Tensor view = testing::ToTensor(in, 3);
  view.w = 4;
  view.h = 1;
  Tensor col;
  ASSERT_EQ(Arm(layer)->gemm_layer->forward(view, col, opt), 0);
  EXPECT_EQ(col.w, 4);
  // 36 rows are 9 kernel positions for 4 outputs. A column holds what one input position
  // contributes, which the forward then adds into the output at that position's place.
  EXPECT_EQ(col.h, 36);
  Tensor out;
  ASSERT_EQ(layer->forward(testing::ToTensor(in, 3), out, opt), 0);
  // The full size is (2 - 1) x 2 + 3 = 5 on both axes, and with no pads nothing is cropped.
  ASSERT_EQ(out.w, 5);
  ASSERT_EQ(out.h, 5);
  // Input positions reaching each output row (or column): 1 2 1 2 1 ...
  const int reach[5] = {1, 1, 2, 1, 1};
  // Input 0 covers outputs 0 to 2 and input 1 covers 2 to 4, so just index 2 is reached twice on
  // an axis. Both input channels add 1 per reach: for output channel 0 a corner is 10 + 2 = 12 and
  // the centre is 10 + 2 x 2 x 2 = 18. A bias added once per column instead of once per output
  // would show here.
  const Dense got = Unpacked(out, Storage::kFp32);
  for (int p = 0; p < 4; p++)
    for (int y = 0; y < 5; y++)
      for (int x = 0; x < 5; x++)
        EXPECT_EQ(got.at(p, 0, y, x), bias[p] + 2.f * reach[y] * reach[x])
            << p << " " << y << " " << x;
}

// A sum of 1 + 2^-8 + 2^-10 stored as 1.0 in bfloat16 (nearest would give
// 1 + 2^-7), by every gather member.
TEST(DeconvolutionArmTest, BfloatResultsTruncate) {
  // Plain (1, 1) and (4, 4) members, depthwise pack 1 and pack 4.
  const int cases[][2] = {{1, 0}, {4, 0}, {1, 1}, {4, 4}};
  // The pair is channel count and group, where group 0 selects the plain layer. Counts 1 and 4
  // pick the pack 1 and pack 4 member of both classes.
  for (const auto& k : cases) {
    const int channels = k[0], group = k[1];
    SCOPED_TRACE(std::to_string(channels) + " channels, group " +
                 std::to_string(group));
    const Deconv c{channels, channels, group, 1, 1, 1, 1, 1,
                   0, 0, 0, true, 0, 2, 2};
    std::vector<float> weights(WeightCount(c), 0.f);
    // An identity 1x1 kernel makes an output equal its own input plus the bias. The plain layout
    // is output by input, so the diagonal is p x channels + p; depthwise keeps one weight per
    // channel, at p.
    for (int p = 0; p < channels; p++)
      weights[group ? p : p * channels + p] = 1.f;
    const std::vector<float> bias(channels, 0.0048828125f);
    const Option opt = ArmOption(Storage::kBf16, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(group ? kDeconvDw : kDeconv),
                             c, weights, bias, opt, &ret);
    ASSERT_EQ(ret, 0);
    Dense in;
    in.w = 2;
    in.h = 2;
    in.c = channels;
    // Input 1, weight 1 and the bias are all exact in bfloat16, so the final store is the one
    // place where rounding can happen. The sum lies past the midpoint between 1 and 1 + 2^-7,
    // which is what tells truncation from rounding to nearest.
    in.v.assign(4 * channels, 1.f);
    Tensor out;
    ASSERT_EQ(layer->forward(ArmInput(in, Storage::kBf16, opt), out, opt), 0);
    for (float v : Unpacked(out, Storage::kBf16).v)
      EXPECT_EQ(v, 1.f);
  }
}

// Requested output sizes without a pad code leave nothing to write: -100
// and an empty output on every route.
TEST(DeconvolutionArmTest, OutputSizeWithoutAPadCodeIsRefused) {
  // These reach the packed gather, matrix, pack 1 and bfloat16 routes, which must refuse in the
  // same way even though they build the full output by different code.
  const Variant variants[] = {{Storage::kFp32, true, false, 1},
                              {Storage::kFp32, true, true, 1},
                              {Storage::kFp32, false, false, 1},
                              {Storage::kBf16, true, false, 1}};
  const Deconv table[] = {
      {8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
      {3, 2, 0, 4, 4, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
      {8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
      {8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 5, true, 0, 4, 4},
  };
  // The rows are a plain packed layer, a pack 1 scatter shape, a depthwise layer and one with two
  // groups run by inner layers. The 3x3 rows have a full size of (4 - 1) x 2 + 3 = 9 against a
  // requested 5, and pad 0 does not say how to cut the excess.
  for (const Deconv& c : table) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(Describe(c) + " " + StorageName(v.storage) +
                   (v.packing ? " packed" : "") + (v.sgemm ? " sgemm" : ""));
      const Option opt = ArmOption(v.storage, v.packing, v.sgemm);
      int ret = 0;
      LayerPtr layer =
          Prepare(create_layer_by_index(c.group ? kDeconvDw : kDeconv), c,
                  Ints(WeightCount(c), 5, -2, 2), Ints(c.out, 6, -2, 2), opt,
                  &ret);
      // The pipeline accepts this geometry; the refusal belongs to forward, where the input size
      // and so the full output size are known.
      ASSERT_EQ(ret, 0);
      Dense in;
      in.w = c.w;
      in.h = c.h;
      in.c = c.in;
      in.v.assign(static_cast<size_t>(c.w) * c.h * c.in, 1.f);
      Tensor out;
      out.create_1d(3, 4u, nullptr);  // whatever the caller held
      EXPECT_EQ(layer->forward(ArmInput(in, v.storage, opt), out, opt), -100);
      // The tensor held three floats before the call, so this shows that a refused forward clears
      // the caller's output and does not leave stale data that could be taken for a result.
      EXPECT_TRUE(out.empty());
    }
  }
}

// The activation layer exists for codes 1 to 6 only, and not at all with
// dynamic weights.
TEST(DeconvolutionArmTest, ActivationLayerForFusedCodesOnly) {
  // Code 7 lies outside the fused range and gets no layer. The dynamic row has code 1 but no layer
  // either, because the inner layer built in each forward call carries the activation; keeping one
  // here as well would risk applying it twice.
  struct Code {
    int activation;
    bool dynamic, layer;
  } table[] = {{0, false, false}, {1, false, true}, {4, false, true},
               {7, false, false}, {1, true, false}};
  for (const Code& t : table) {
    SCOPED_TRACE(std::to_string(t.activation) + (t.dynamic ? " dynamic" : ""));
    const Deconv c{4, 4, 0, 3, 3, 1, 1, 1, 0, 0, 0, false, t.activation, 4, 4};
    LayerPtr layer(create_layer_by_index(kDeconv));
    ASSERT_EQ(LoadParams(layer.get(), c, t.dynamic), 0);
    const Tensor model[1] = {testing::ToTensor(Ints(WeightCount(c), 7, -2, 2))};
    ModelBinFromTensorArray mb(model, 1);
    ASSERT_EQ(layer->load_model(mb), 0);
    ASSERT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, true)), 0);
    EXPECT_EQ(Arm(layer)->activation_layer != nullptr, t.layer);
    // The option asks for sgemm, so a static layer must own a Gemm. With dynamic weights there is
    // nothing to prepare until the weight blob arrives in forward.
    EXPECT_EQ(Arm(layer)->gemm_layer == nullptr, t.dynamic);
  }
}

TEST(DeconvolutionArmTest, DynamicWeightsMatchPortable) {
  // Width and height differ in kernel and stride, and dilation, crop and output padding are set
  // too, so a field lost or swapped on the way to the inner layer changes the result.
  const Deconv c{8, 12, 0, 3, 2, 2, 2, 1, 1, 1, 0, true, 1, 5, 4};
  const std::vector<float> weights = Ints(WeightCount(c), 3, -2, 2);
  const std::vector<float> bias = Ints(c.out, 4, -5, 5);
  Dense in;
  in.w = c.w;
  in.h = c.h;
  in.c = c.in;
  in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 5, -3, 3);
  const Dense want = PortableOutput(c, weights, bias, in);
  // The blob is input-major: w kernel_w, h kernel_h, d outputs, c inputs.
  Dense wblob;
  wblob.w = c.kw;
  wblob.h = c.kh;
  wblob.d = c.out;
  wblob.c = c.in;
  wblob.v.resize(weights.size());
  const int maxk = c.kw * c.kh;
  // Swaps the two channel axes and leaves the kernel order alone. With 8 inputs, 12 outputs and
  // maxk 6, the weight for output 1, input 2 moves from (8 + 2) x 6 = 60 to (2 x 12 + 1) x 6 =
  // 150.
  for (int o = 0; o < c.out; o++)
    for (int i = 0; i < c.in; i++)
      for (int k = 0; k < maxk; k++)
        wblob.v[(static_cast<size_t>(i) * c.out + o) * maxk + k] =
            weights[(static_cast<size_t>(o) * c.in + i) * maxk + k];
  const std::vector<Tensor> inputs = {testing::ToTensor(in, 3),
                                      testing::ToTensor(wblob, 4),
                                      testing::ToTensor(bias)};
  LayerPtr layer(create_layer_by_index(kDeconv));
  ASSERT_EQ(LoadParams(layer.get(), c, true), 0);
  EXPECT_FALSE(layer->one_blob_only);
  // With dynamic weights the model holds nothing for this layer, so load_model has to succeed on
  // an empty array.
  ModelBinFromTensorArray mb(nullptr, 0);
  ASSERT_EQ(layer->load_model(mb), 0);
  const Option opt = ArmOption(Storage::kFp32, true, false);
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  EXPECT_EQ(Arm(layer)->activation_layer, nullptr);
  std::vector<Tensor> outs(1);
  ASSERT_EQ(layer->forward(inputs, outs, opt), 0);
  EXPECT_TRUE(testing::SameBits(want, Unpacked(outs[0], Storage::kFp32)));
  // Packed bfloat16 blobs, as a net under bfloat16 storage hands them on:
  // widened before the reordering.
  {
    const Option bf16 = ArmOption(Storage::kBf16, true, false);
    std::vector<Tensor> narrow(3);
    narrow[0] = ArmInput(in, Storage::kBf16, bf16);
    Tensor packed_w;
    // Packs the weight blob by 4 along its 8 input channels. The forward has to undo this before
    // it swaps inputs and outputs, or lanes of different inputs would be mixed.
    convert_packing(inputs[1], packed_w, 4, bf16);
    cast_float32_to_bfloat16(packed_w, narrow[1], bf16);
    cast_float32_to_bfloat16(inputs[2], narrow[2], bf16);
    std::vector<Tensor> narrow_out(1);
    ASSERT_EQ(layer->forward(narrow, narrow_out, bf16), 0);
    // The small integers in data, weights and bias survive the cast to bfloat16 unchanged, so the
    // expected output is the float result truncated once at the end.
    Dense truncated = want;
    for (float& x : truncated.v)
      x = Stored(x, Storage::kBf16);
    EXPECT_TRUE(
        testing::SameBits(truncated, Unpacked(narrow_out[0], Storage::kBf16)));
  }
  // A bias that cannot be flattened stops the call.
  std::vector<Tensor> no_bias = inputs;
  no_bias[2] = Tensor();
  EXPECT_EQ(layer->forward(no_bias, outs, opt), -100);
}

TEST(DeconvolutionArmTest, RefusesInputThePreparedWeightsCannotServe) {
  const Deconv c{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4};
  const Option opt = ArmOption(Storage::kFp32, true, false);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                           NamedWeights(8, 8, 9), Ints(8, 1, 0, 3), opt, &ret);
  ASSERT_EQ(ret, 0);
  // A second create_pipeline leaves the prepared layer as it is.
  const void* packed = Arm(layer)->weight_data_packed.data;
  EXPECT_EQ(layer->create_pipeline(opt), 0);
  // An unchanged address means the second call returned early. Preparing again would have no
  // source to work from, since weight_data was released by the first call.
  EXPECT_EQ(Arm(layer)->weight_data_packed.data, packed);
  Dense in;
  in.w = 4;
  in.h = 4;
  in.c = 8;
  in.v.assign(128, 1.f);
  Tensor packed8;
  convert_packing(testing::ToTensor(in, 3), packed8, 8, opt);
  Dense fewer = in;
  // Four channels of 4 x 4 are 64 values; the vector is cut to match so that the tensor is valid
  // in itself and just its channel count disagrees with the weights.
  fewer.c = 4;
  fewer.v.resize(64);
  Option bf16 = opt;
  bf16.use_bf16_storage = true;
  Tensor bf16_input;
  cast_float32_to_bfloat16(testing::ToTensor(in, 3), bf16_input, bf16);
  // Each input is well formed and has a single mismatch. An unpacked input alone is no reason to
  // refuse, since it would be repacked to 4, so the second row fails on its channel count and the
  // third on its storage.
  struct Bad {
    const char* name;
    Tensor input;
    Option opt;
  } bad[] = {{"elempack 8", packed8, opt},
             {"four channels", testing::ToTensor(fewer, 3), opt},
             {"bfloat16 on float weights", bf16_input, bf16}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // Created anew for each input, so the count below covers this one forward. It catches a path
    // that refuses silently as well as one that logs twice.
    LogCapture log;
    Tensor out;
    EXPECT_EQ(layer->forward(b.input, out, b.opt), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

// Where the build has no half arithmetic: one line and -1.
TEST_F(DeconvolutionArmHalfTest, HalfArithmeticNeedsItsKernels) {
  // The opposite case, where the kernels exist, is left to the HalfArithmetic tests further down.
  if (deconvolution_half_kernels())
    GTEST_SKIP() << "half arithmetic kernels present";
  for (int index : {kDeconv, kDeconvDw}) {
    const Deconv c{4, 4, index == kDeconvDw ? 4 : 0, 3, 3, 1, 1, 1, 0, 0, 0,
                   false, 0, 4, 4};
    const Option opt = ArmOption(Storage::kFp16Arith, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(index), c,
                             Ints(WeightCount(c), 2, -2, 2), {}, opt, &ret);
    // Preparing half weights is mere conversion and works without the kernels, so the missing
    // arithmetic shows up first in forward.
    ASSERT_EQ(ret, 0);
    Dense in;
    in.w = 4;
    in.h = 4;
    in.c = 4;
    in.v.assign(64, 1.f);
    LogCapture log;
    Tensor out;
    EXPECT_EQ(layer->forward(ArmInput(in, Storage::kFp16Arith, opt), out, opt),
              -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

// Needs both the compiled kernels and a processor that can run them, otherwise it is skipped. The
// largest row has 32 inputs and a 5x2 kernel, so with weights up to 1, inputs up to 2 and bias up
// to 8 a sum stays within 320 x 2 + 8 = 648, well under 2048, where half stops holding every
// integer.
TEST(DeconvolutionArmTest, HalfArithmeticMatchesPortable) {
  if (!HalfArithmetic())
    GTEST_SKIP() << "no half-precision arithmetic";
  unsigned seed = 900;
  for (const Deconv& c : Table())
    for (bool packing : {true, false})
      for (bool sgemm : {false, true})
        CheckAgainstPortable(c, {Storage::kFp16Arith, packing, sgemm, 1},
                             seed++);
}

// Packed half members sum in half, pack-1 members in single precision: five
// ones added to 2048 are lost one by one in half (spacing 2 there), while a
// single-precision 2053 rounds once to 2052.
TEST(DeconvolutionArmTest, HalfArithmeticSumsInHalfOnlyWhenPacked) {
  if (!HalfArithmetic())
    GTEST_SKIP() << "no half-precision arithmetic";
  struct Case {
    int out, group;
    float want;
  } table[] = {{6, 0, 2052.f}, {8, 0, 2048.f}};
  // Six outputs divide by neither 4 nor 8 and run at packing 1; eight are packed by 8. The 6
  // inputs stay at packing 1 in both cases, so the output packing alone decides the precision of
  // the sum.
  for (const Case& t : table) {
    SCOPED_TRACE(t.out);
    const Deconv c{6, t.out, t.group, 1, 1, 1, 1, 1, 0, 0, 0, false, 0, 2, 2};
    const Option opt = ArmOption(Storage::kFp16Arith, true, false);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                             std::vector<float>(WeightCount(c), 1.f), {}, opt,
                             &ret);
    ASSERT_EQ(ret, 0);
    Dense in;
    in.w = 2;
    in.h = 2;
    in.c = 6;
    in.v.assign(24, 1.f);
    // The first four values are the whole 2 x 2 plane of channel 0, which puts 2048 at the start
    // of the sum. Were the ones added first, they would reach 5 and survive even in half, and the
    // two cases would both give 2052. At 2048 + 1 the tie goes to the even neighbour, 2048.
    for (int i = 0; i < 4; i++)
      in.v[i] = 2048.f;
    Tensor out;
    ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp16Arith, opt), out, opt),
              0);
    EXPECT_EQ(out.elempack, t.out == 8 ? 8 : 1);
    for (float v : Unpacked(out, Storage::kFp16Arith).v)
      EXPECT_EQ(v, t.want);
  }
}

// The half pipeline's packings and routes (prepared on any build).
TEST_F(DeconvolutionArmHalfTest, HalfPipelineLayouts) {
  // cell is ep x op: 8 x 8 = 64 under half arithmetic, but 16 for storage alone, and also 16 for
  // 12 channels, which divide by 4 and not by 8. At packing 1 just the 4x4 stride 2 shape keeps
  // unflipped halves, so 3x3 stride 2 is flipped. Storage alone ignores the sgemm option. The -1
  // is not compared, as the matrix row leaves the loop first.
  struct Layout {
    Storage storage;
    int in, out, k, stride;
    bool sgemm;
    int cell;        // weight lanes per element, 0 for the unflipped copy
    bool gemm;
  } table[] = {
      {Storage::kFp16Arith, 8, 8, 3, 1, false, 64, false},
      {Storage::kFp16Storage, 8, 8, 3, 1, false, 16, false},
      {Storage::kFp16Arith, 12, 12, 3, 1, false, 16, false},
      {Storage::kFp16Arith, 6, 6, 3, 1, false, 1, false},
      {Storage::kFp16Arith, 3, 2, 4, 2, false, 0, false},
      {Storage::kFp16Arith, 3, 2, 4, 2, true, -1, true},
      {Storage::kFp16Arith, 3, 2, 3, 2, false, 1, false},
      {Storage::kFp16Storage, 3, 2, 4, 2, true, 1, false},
  };
  for (const Layout& l : table) {
    SCOPED_TRACE(std::string(StorageName(l.storage)) + " in " +
                 std::to_string(l.in) + " out " + std::to_string(l.out) +
                 " k " + std::to_string(l.k));
    const Deconv c{l.in, l.out, 0, l.k, l.k, 1, l.stride, l.stride,
                   0, 0, 0, true, 0, 4, 4};
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                             NamedWeights(l.out, l.in, l.k * l.k),
                             Ints(l.out, 3, -2, 2),
                             ArmOption(l.storage, true, l.sgemm), &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& p = Arm(layer)->weight_data_packed;
    EXPECT_EQ(Arm(layer)->gemm_layer != nullptr, l.gemm);
    // The bias is converted on each half route, the matrix one included, so this is checked before
    // that route is skipped.
    EXPECT_FALSE(Arm(layer)->bias_data_fp16.empty());
    if (l.gemm)
      continue;
    if (l.cell == 0) {
      // Unflipped halves, contiguous: output 0, input 1, position 0.
      EXPECT_EQ(p.dims, 1);
      // Element 16 is one full 4x4 kernel past the start, so the contiguous order is output, then
      // input, then position.
      EXPECT_EQ(float16_to_float32(p.ptr<const uint16_t>()[16]), 10.f);
    } else {
      EXPECT_EQ(p.dims, 3);
      EXPECT_EQ(p.elempack, l.cell);
      // Offset cell is the second kernel element of output 0 and input 0. After flipping it holds
      // original position maxk - 2, which is 7 for a 3x3 kernel and 14 for a 4x4 one.
      EXPECT_EQ(float16_to_float32(p.channel_ptr<const uint16_t>(0)[l.cell]),
                l.k * l.k - 2.f);  // flipped position 1, lane 0
    }
  }
  // Depthwise: P 8 under half arithmetic, 4 without.
  for (Storage s : {Storage::kFp16Arith, Storage::kFp16Storage}) {
    const Deconv c{8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4};
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconvDw), c,
                             Ints(72, 4, -2, 2), Ints(8, 5, -2, 2),
                             ArmOption(s, true, false), &ret);
    ASSERT_EQ(ret, 0);
    const auto* dw = dynamic_cast<DeconvolutionDepthWiseArm*>(layer.get());
    // Eight depthwise channels divide by 8 and by 4, so the arithmetic option alone decides
    // between them; the elemsize check then confirms two bytes a lane.
    EXPECT_EQ(dw->weight_data_packed.elempack, s == Storage::kFp16Arith ? 8 : 4);
    EXPECT_EQ(dw->weight_data_packed.elemsize,
              2u * dw->weight_data_packed.elempack);
    EXPECT_FALSE(dw->bias_data_fp16.empty());
  }
}

// Every allocation of a forward refused in turn: -100 until enough
// succeed, then the right result; AddressSanitizer sees any leak.
TEST(DeconvolutionArmTest, AllocationFailuresInForward) {
  // The rows differ in what they allocate: matrix scratch with a crop, a pack 1 scatter cropped
  // from 12 to 9 by its excess, bfloat16 gather, depthwise, and groups with inner layers.
  struct Case {
    Deconv c;
    Variant v;
  } cases[] = {
      {{8, 12, 0, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 5},
       {Storage::kFp32, true, true, 1}},
      {{8, 12, 0, 4, 4, 1, 2, 2, 0, -233, 9, true, 3, 5, 5},
       {Storage::kFp32, false, false, 1}},
      {{6, 8, 0, 3, 3, 1, 1, 1, 0, 1, 0, true, 1, 5, 5},
       {Storage::kBf16, true, false, 1}},
      {{8, 8, 8, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 5},
       {Storage::kFp32, true, false, 1}},
      {{8, 6, 2, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 5},
       {Storage::kFp32, true, true, 1}},
  };
  for (const Case& t : cases) {
    const Deconv& c = t.c;
    SCOPED_TRACE(Describe(c));
    const std::vector<float> weights = Ints(WeightCount(c), 11, -2, 2);
    const std::vector<float> bias = Ints(c.out, 12, -5, 5);
    Dense in;
    in.w = c.w;
    in.h = c.h;
    in.c = c.in;
    in.v = Ints(static_cast<size_t>(c.w) * c.h * c.in, 13, -3, 3);
    Dense want = PortableOutput(c, weights, bias, in);
    for (float& x : want.v)
      x = Stored(x, t.v.storage);
    const Option base = ArmOption(t.v.storage, t.v.packing, t.v.sgemm);
    int ret = 0;
    LayerPtr layer =
        Prepare(create_layer_by_index(c.group ? kDeconvDw : kDeconv), c,
                weights, bias, base, &ret);
    ASSERT_EQ(ret, 0);
    // Packed and cast with the ordinary allocators, so that the count below covers allocations
    // made by forward alone.
    const Tensor input = ArmInput(in, t.v.storage, base);
    bool done = false;
    // n is the number of allocations served before the allocator refuses, so the passes stop at
    // the first request, then the second, and so on until forward has enough. The bound of 40 ends
    // the loop should that not happen, and the check after it then fails.
    for (int n = 0; n < 40 && !done; n++) {
      testing::FailingAllocator allocator(n);
      Option opt = base;
      opt.blob_allocator = &allocator;
      opt.workspace_allocator = &allocator;
      // Declared after the allocator, so it is destroyed first and a result it holds is released
      // while its allocator still exists.
      Tensor out;
      const int status = layer->forward(input, out, opt);
      if (status == 0) {
        done = true;
        EXPECT_TRUE(testing::SameBits(want, Unpacked(out, t.v.storage)));
      } else {
        EXPECT_EQ(status, -100) << n << " allocations served";
      }
    }
    EXPECT_TRUE(done);
  }
}

// Pipeline allocations refused through the library's memory hooks, the
// n-th and every later one: -100 with the weights kept, then success.
int g_malloc_budget = -1;
// A budget of -1 means no limit. A positive one counts down with each request and then stays at 0,
// so once one allocation is refused the later ones are refused too, and code that carries on after
// a failure meets it again.
void* BudgetMalloc(size_t size) {
  if (g_malloc_budget == 0)
    return nullptr;
  if (g_malloc_budget > 0)
    g_malloc_budget--;
  return malloc(size);
}
// Blocks from BudgetMalloc come from malloc, so memory obtained before or after the hooks are
// swapped can be released by either free function.
void PlainFree(void* p) {
  free(p);
}

TEST(DeconvolutionArmTest, AllocationFailuresInPipeline) {
  struct Case {
    Deconv c;
    Storage storage;
    bool sgemm;
  } cases[] = {
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 4, 4, 4}, Storage::kFp32, true},
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 4}, Storage::kFp32, false},
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4}, Storage::kBf16, false},
      {{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 0, 4, 4},
       Storage::kFp16Storage, false},
      {{8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 4}, Storage::kFp16Storage,
       false},
      {{8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 4, 4}, Storage::kFp32, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(Describe(t.c) + " " + StorageName(t.storage));
    const Option opt = ArmOption(t.storage, true, t.sgemm);
    const std::vector<float> weights = Ints(WeightCount(t.c), 21, -2, 2);
    const std::vector<float> bias = Ints(t.c.out, 22, -5, 5);
    bool done = false;
    for (int n = 0; n < 200 && !done; n++) {
      // A new layer for each budget, because the retry below prepares the old one, and a prepared
      // layer returns 0 without allocating.
      LayerPtr layer(create_layer_by_index(t.c.group ? kDeconvDw : kDeconv));
      // Set before create_pipeline, which looks at it to choose the storage; without it a
      // processor lacking half support would quietly prepare single precision and the half rows
      // would test something else.
      layer->support_fp16_storage = t.storage == Storage::kFp16Storage;
      ASSERT_EQ(LoadParams(layer.get(), t.c), 0);
      const Tensor model[2] = {testing::ToTensor(weights),
                               testing::ToTensor(bias)};
      ModelBinFromTensorArray mb(model, 2);
      ASSERT_EQ(layer->load_model(mb), 0);
      // The hooks surround create_pipeline alone, so building the layer and its model tensors does
      // not use up the budget. The status is checked after they are restored, which keeps a
      // failing expectation from running short of memory.
      set_memory_hooks(BudgetMalloc, PlainFree);
      g_malloc_budget = n;
      const int status = layer->create_pipeline(opt);
      g_malloc_budget = -1;
      set_memory_hooks(malloc, free);
      if (status == 0) {
        done = true;
        break;
      }
      EXPECT_EQ(status, -100) << n;
      // The weights are still there: a later attempt succeeds.
      EXPECT_EQ(layer->create_pipeline(opt), 0) << n;
    }
    EXPECT_TRUE(done);
  }
}

// Inner layers still held at destruction are destroyed with the layer
// (LeakSanitizer checks).
TEST(DeconvolutionArmTest, DestructorDeletesInnerLayers) {
  const Deconv plain{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, true, 4, 4, 4};
  const Deconv grouped{8, 8, 2, 3, 3, 1, 2, 2, 0, 0, 0, true, 4, 4, 4};
  for (const Deconv& c : {plain, grouped}) {
    // A plain pointer, because the point is deletion with no destroy_pipeline call before it: the
    // destructor itself has to release the Gemm, activation and group layers checked below.
    Layer* layer = create_layer_by_index(c.group ? kDeconvDw : kDeconv);
    ASSERT_EQ(LoadParams(layer, c), 0);
    const Tensor model[2] = {testing::ToTensor(Ints(WeightCount(c), 1, -1, 1)),
                             testing::ToTensor(Ints(8, 2, -1, 1))};
    ModelBinFromTensorArray mb(model, 2);
    ASSERT_EQ(layer->load_model(mb), 0);
    ASSERT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, true)), 0);
    if (c.group) {
      EXPECT_EQ(
          dynamic_cast<DeconvolutionDepthWiseArm*>(layer)->group_deconvolutions
              .size(),
          2u);
    } else {
      EXPECT_NE(dynamic_cast<DeconvolutionArm*>(layer)->gemm_layer, nullptr);
      EXPECT_NE(dynamic_cast<DeconvolutionArm*>(layer)->activation_layer,
                nullptr);
    }
    delete layer;
  }
}

// A written network runs the layers packed through the extractor: the net
// packs the input by 4 and the result matches the generic classes.
TEST(DeconvolutionArmTest, RunsPackedInANetwork) {
  const Deconv deconv{8, 8, 0, 4, 4, 1, 2, 2, 0, 1, 0, true, 1, 6, 5};
  const Deconv dw{8, 8, 8, 3, 3, 1, 2, 2, 0, 0, 0, true, 1, 11, 9};
  const std::vector<float> w1 = Ints(WeightCount(deconv), 91, -2, 2);
  const std::vector<float> b1 = Ints(8, 92, -5, 5);
  const std::vector<float> w2 = Ints(WeightCount(dw), 93, -2, 2);
  const std::vector<float> b2 = Ints(8, 94, -5, 5);
  testing::ParamWriter param;
  param.AddLayer("Input", "in", {}, {"x"});
  // The keys are those of FillParams, written out by hand, and must agree with the two shapes
  // above: 8 x 8 x 4 x 4 = 1024 weights here and 8 x 3 x 3 = 72 for the depthwise layer.
  param.AddLayer("Deconvolution", "up", {"x"}, {"y"},
                 "0=8 1=4 3=2 4=1 5=1 6=1024 9=1");
  param.AddLayer("DeconvolutionDepthWise", "dw", {"y"}, {"out"},
                 "0=8 1=3 3=2 5=1 6=72 7=8 9=1");
  testing::WeightWriter image;
  // Weights come before bias, and layers follow their order in the parameter text, because the
  // model is read as one continuous run.
  image.AddFloat32(w1);
  image.AddRaw(b1);
  image.AddFloat32(w2);
  image.AddRaw(b2);
  Dense in;
  in.w = deconv.w;
  in.h = deconv.h;
  in.c = 8;
  in.v = Ints(static_cast<size_t>(in.w) * in.h * 8, 95, -3, 3);
  // The portable result of the first layer feeds the second, so the network is checked end to end,
  // including the packed blob handed from one layer to the other.
  const Dense want = PortableOutput(dw, w2, b2, PortableOutput(deconv, w1, b1, in));
  for (bool sgemm : {false, true}) {
    SCOPED_TRACE(sgemm ? "sgemm" : "direct");
    Net net;
    net.opt = ArmOption(Storage::kFp32, true, sgemm);
    // Held in a named string because the reader works from a pointer into it while the network
    // loads.
    const std::string text = param.Text();
    const unsigned char* tp =
        reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(tp, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    const std::string& bytes = image.Bytes();
    const unsigned char* wp =
        reinterpret_cast<const unsigned char*>(bytes.data());
    DataReaderFromMemory wr(wp, bytes.size());
    ASSERT_EQ(net.load_model(wr), 0);
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("x", testing::ToTensor(in, 3)), 0);
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 1), 0);
    // The 8 outputs divide by 4, and extraction hands the blob over as the last layer made it; an
    // elempack of 1 would mean that the layer ran unpacked or that something converted its output.
    EXPECT_EQ(out.elempack, 4);
    EXPECT_TRUE(testing::SameBits(want, Unpacked(out, Storage::kFp32)));
  }
}

TEST(DeconvolutionArmTest, ResolvedThreadCountIsRecorded) {
  CpuProfile profile(262144, 3);
  const Deconv c{8, 8, 0, 3, 3, 1, 2, 2, 0, 0, 0, false, 0, 4, 4};
  // A request of 2 is recorded as given, while 0 has to be replaced by the count it resolves to,
  // as the inner Gemm cuts its tiles for an actual number of threads.
  for (int threads : {0, 2}) {
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                             Ints(WeightCount(c), 1, -2, 2), {},
                             ArmOption(Storage::kFp32, true, true, threads),
                             &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(Arm(layer)->gemm_num_threads,
              threads ? threads : get_physical_big_cpu_count());
    // Zero is the mark for a layer off the matrix route, so a stored 0 would be misleading even if
    // it equalled the resolved count.
    EXPECT_GT(Arm(layer)->gemm_num_threads, 0);
  }
}

// Without half arithmetic the layers do not claim half storage, and a
// half-storage option prepares single precision.
TEST(DeconvolutionArmTest, NoHalfStorageWithoutHalfArithmetic) {
  // Declared before the override and therefore destroyed after it: the real setting comes back
  // first and detection then runs against it. In the other order the later tests would keep the
  // pretended processor.
  struct Redetect {
    ~Redetect() { redetect_cpu_for_testing(); }
  } redetect;
  ScopedSysctlOverride no_fp16("hw.optional.arm.FEAT_FP16", 0);
  // The override has no effect on features already detected, so detection has to run again before
  // a layer is created.
  redetect_cpu_for_testing();
  ASSERT_FALSE(cpu_support_arm_fp16());
  for (int index : {kDeconv, kDeconvDw}) {
    LayerPtr probe(create_layer_by_index(index));
    EXPECT_FALSE(probe->support_fp16_storage);
  }
  const Deconv c{8, 12, 0, 3, 3, 1, 2, 2, 0, 1, 0, true, 1, 5, 4};
  // Single precision has to go on working on such a processor, crop and activation included.
  CheckAgainstPortable(c, {Storage::kFp32, true, false, 1}, 77);
  int ret = 0;
  // Prepare is called without force_fp16, so the layer's own claim counts: the half-storage option
  // is passed over, no half bias is made and the weights take four bytes a lane.
  LayerPtr layer = Prepare(create_layer_by_index(kDeconv), c,
                           Ints(WeightCount(c), 78, -2, 2), Ints(12, 79, -3, 3),
                           ArmOption(Storage::kFp16Storage, true, false), &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_TRUE(Arm(layer)->bias_data_fp16.empty());
  EXPECT_EQ(Arm(layer)->weight_data_packed.elemsize,
            4u * Arm(layer)->weight_data_packed.elempack);
}

// Fields a model file may hold that imply no input channel: -100 from
// create_pipeline, nothing computed from the overflowing products.
TEST(DeconvolutionArmTest, ImpossibleFieldsAreRefused) {
  // The input count follows from the weight count divided by kernel size times outputs. 35 weights
  // against 3 x 3 x 4 = 36 give 0 channels, and so do 17 against 18 for one of two groups. 65536 x
  // 65536 is 2^32, which a 32-bit product would turn into 0, a division by zero; the next row
  // times 3 outputs passes 2^63 and overflows 64 bits as well.
  struct Bad {
    const char* name;
    int index, kw, kh, out, group, weight_count;
  } table[] = {
      {"kernel product above 2^31", kDeconv, 65536, 65536, 3, 0, 27},
      {"kernel product above 2^62", kDeconv, 2147483647, 2147483647, 3, 0, 27},
      {"fewer weights than one channel", kDeconv, 3, 3, 4, 0, 35},
      {"grouped kernel product above 2^31", kDeconvDw, 65536, 65536, 4, 2, 8},
      {"grouped, fewer weights than a group", kDeconvDw, 3, 3, 4, 2, 17},
  };
  for (const Bad& b : table) {
    SCOPED_TRACE(b.name);
    LayerPtr layer(create_layer_by_index(b.index));
    // Filled by hand because FillParams derives the weight count from the shape and could not
    // state one that contradicts it.
    ParamDict pd;
    pd.set_int(0, b.out);
    pd.set_int(1, b.kw);
    pd.set_int(11, b.kh);
    pd.set_int(6, b.weight_count);
    if (b.group)
      pd.set_int(7, b.group);
    ASSERT_EQ(layer->load_param(pd), 0);
    const Tensor model[1] = {
        testing::ToTensor(std::vector<float>(b.weight_count, 1.f))};
    ModelBinFromTensorArray mb(model, 1);
    // Loading succeeds, since the tensor has as many values as the field says; the contradiction
    // with the kernel is found when the pipeline works out the input count.
    ASSERT_EQ(layer->load_model(mb), 0);
    EXPECT_EQ(layer->create_pipeline(ArmOption(Storage::kFp32, true, false)),
              -100);
  }
}

}  // namespace
}  // namespace qvex
