// The int8 form of ConvolutionDepthWise: scales held once per group,
// weights quantized per group at load, inputs quantized with their group's
// scale, integer sums dequantized, int8 outputs rounded away from zero and
// never -128, and the refusals around them; on the portable class (the
// registry gives the arm one, whose int8 path has tests of its own).
#include <math.h>
#include <stdint.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/convolution_depthwise.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"

namespace qvex {
namespace {

using testing::BuildGenericLayer;
using testing::CountingAllocator;
using testing::LayerParams;
using testing::LayerPtr;
using testing::PlainOption;

constexpr int kDepthWise = 42;

// Nearest, ties away from zero, within -127..127, written apart from the
// runtime's own rounding (|v| a single-precision product, widened).
int8_t ToInt8(double v) {
  // lround takes halves away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
  long r = lround(v);
  if (r > 127)
    r = 127;
  // The lower bound mirrors the upper one, so -128 cannot come out although int8_t could hold it.
  if (r < -127)
    r = -127;
  return static_cast<int8_t>(r);
}

// A height of 0 selects a one-dimensional tensor of w elements, the form of stored weights.
// Otherwise |v| holds the channels back to back, and each is written through its own channel
// pointer, because channels in a tensor may lie further apart than w * h elements.
Tensor Int8Tensor(const std::vector<int8_t>& v, int w, int h, int c) {
  Tensor t;
  if (h == 0) {
    t.create_1d(w, 1u, nullptr);
    for (int i = 0; i < w; i++)
      t.ptr<int8_t>()[i] = v[i];
    return t;
  }
  t.create_3d(w, h, c, 1u, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      t.channel_ptr<int8_t>(q)[i] = v[q * w * h + i];
  return t;
}

// The cast is unchecked, so it may only be given layers that were built with kDepthWise.
ConvolutionDepthWise* AsDepthWise(const LayerPtr& layer) {
  return static_cast<ConvolutionDepthWise*>(layer.get());
}

// All cases have two groups, so a scale that the file holds once must be found twice after
// loading.
TEST(ConvolutionDepthWiseInt8Test, ScalesAreHeldOncePerGroup) {
  struct Case {
    int term;
    std::vector<std::vector<float>> scales;  // as the file holds them
    int expected;
    std::vector<float> weight, input, output;  // after loading
  } cases[] = {
      {1, {{0.5f, 2.f}, {4.f}}, 0, {0.5f, 2.f}, {4.f, 4.f}, {}},
      {2, {{3.f}, {4.f}}, 0, {3.f, 3.f}, {4.f, 4.f}, {}},
      {101, {{0.5f, 2.f}, {4.f}, {8.f}}, 0, {0.5f, 2.f}, {4.f, 4.f}, {8.f, 8.f}},
      {102, {{3.f}, {4.f}, {8.f}}, 0, {3.f, 3.f}, {4.f, 4.f}, {8.f, 8.f}},
      {1, {{0.5f}, {4.f}}, -100, {}, {}, {}},  // one weight scale for two groups
      {3, {{3.f}, {4.f}}, -100, {}, {}, {}},
      {100, {{3.f}, {4.f}}, -100, {}, {}, {}},
      {-1, {{3.f}, {4.f}}, -100, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    LayerParams p;
    // An unsupported scale term still passes load_param. Each case expects status 0 there, and the
    // refusal comes from load_model, which also sees how many scales there are.
    p.ints = {{0, 2}, {1, 1}, {7, 2}, {8, c.term}};
    std::vector<Tensor> blobs = {testing::ToTensor({1.f, -1.f})};
    for (const auto& s : c.scales)
      blobs.push_back(testing::ToTensor(s));
    int param_status = -1, model_status = -1;
    LayerPtr layer = BuildGenericLayer(kDepthWise, p, blobs, &param_status, &model_status);
    ASSERT_TRUE(layer);
    ASSERT_EQ(param_status, 0);
    EXPECT_TRUE(layer->support_int8_storage);
    EXPECT_EQ(model_status, c.expected);
    // A refused model has no loaded scales to compare.
    if (c.expected != 0)
      continue;
    const ConvolutionDepthWise* dw = AsDepthWise(layer);
    // Copying all t.w values makes the comparison cover the number of scales as well as their
    // values.
    auto values = [](const Tensor& t) {
      return std::vector<float>(t.ptr<const float>(), t.ptr<const float>() + t.w);
    };
    EXPECT_EQ(values(dw->weight_data_int8_scales), c.weight);
    EXPECT_EQ(values(dw->bottom_blob_int8_scales), c.input);
    if (c.term > 100) {
      EXPECT_EQ(values(dw->top_blob_int8_scales), c.output);
    }
  }
}

// The weights are picked for their rounding: with scale 10, 0.05 becomes 0.5 and rounds to 1,
// -0.25 becomes -2.5 and rounds to -3, and 0.349 gives 3. With scale 100, -1.3 and 2 reach -130
// and 200 and are held at -127 and 127.
TEST(ConvolutionDepthWiseInt8Test, FloatWeightsAreQuantizedPerGroupAtLoad) {
  // Two groups of three weights with scales 10 and 100.
  const std::vector<float> weights = {0.05f, -0.25f, 0.349f, 0.05f, -1.3f, 2.f};
  LayerParams p;
  p.ints = {{0, 2}, {1, 3}, {11, 1}, {7, 2}, {8, 1}};
  LayerPtr layer = BuildGenericLayer(kDepthWise, p,
                              {testing::ToTensor(weights), testing::ToTensor({10.f, 100.f}),
                               testing::ToTensor({1.f})});
  ASSERT_TRUE(layer);
  // An element size of 1 shows that loading replaced the floats, and the six weights split into
  // three for each group.
  const Tensor& q = AsDepthWise(layer)->weight_data;
  ASSERT_EQ(q.elemsize, 1u);
  ASSERT_EQ(q.w, 6);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(q.ptr<const int8_t>()[i], ToInt8(weights[i] * (i < 3 ? 10.f : 100.f))) << i;

  // Weights stored as int8 are kept as they are.
  const Tensor stored = Int8Tensor({5, -7}, 2, 0, 0);
  LayerParams p1;
  p1.ints = {{0, 2}, {1, 1}, {7, 2}, {8, 2}};
  LayerPtr kept = BuildGenericLayer(kDepthWise, p1,
                             {stored, testing::ToTensor({1.f}), testing::ToTensor({1.f})});
  ASSERT_TRUE(kept);
  // Comparing addresses rather than values shows that loading neither requantized nor copied the
  // stored weights.
  EXPECT_EQ(AsDepthWise(kept)->weight_data.data, stored.data);
}

// One layer shape with its quantization. |weight_scales| holds one value per group for terms 1 and
// 101 and a single shared one for term 2; |int8_input| chooses between feeding int8 values
// directly and letting the layer quantize floats.
struct Int8Case {
  const char* name;
  int c, outputs, group;
  int kw, kh, stride, pad;
  int term;
  std::vector<float> weight_scales;
  bool int8_input;
  int activation;
};

// Each output element is computed again with plain loops over the quantized input and the layer's
// own quantized weights, so a difference points at the summing, the padding, the dequantizing or
// the activation.
TEST(ConvolutionDepthWiseInt8Test, IntegerSumsMatchAReference) {
  const Int8Case cases[] = {
      {"depthwise 3x3", 3, 3, 3, 3, 3, 1, 1, 1, {40.f, 60.f, 90.f}, false, 0},
      {"grouped 2 of 4 into 6", 4, 6, 2, 2, 3, 2, 0, 1, {50.f, 70.f}, false, 1},
      {"int8 input, one weight scale", 2, 2, 2, 3, 3, 1, 1, 2, {64.f}, true, 0},
      {"int8 output", 2, 4, 2, 3, 2, 1, 1, 101, {50.f, 30.f}, false, 2},
      {"zero weight scale: bias through the activation", 2, 2, 2, 3, 3, 1, 1, 1,
       {0.f, 80.f}, false, 2},
  };
  for (const Int8Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Channels and outputs per group, and positions per kernel: the second case has 4 / 2 = 2
    // inputs and 6 / 2 = 3 outputs a group and 2 * 3 = 6 positions.
    const int cg = t.c / t.group, og = t.outputs / t.group, maxk = t.kw * t.kh;
    const std::vector<float> weights = testing::RandomValues(t.outputs * cg * maxk, 101);
    const std::vector<float> bias = testing::RandomValues(t.outputs, 102);
    LayerParams p;
    p.ints = {{0, t.outputs}, {1, t.kw}, {11, t.kh}, {3, t.stride}, {4, t.pad},
              {5, 1}, {7, t.group}, {8, t.term}, {9, t.activation}};
    p.floats = {{18, 2.7f}};  // an int8 border holds 2
    if (t.activation == 2)
      p.arrays = {{10, {0.125f}}};
    std::vector<Tensor> blobs = {testing::ToTensor(weights), testing::ToTensor(bias),
                                 testing::ToTensor(t.weight_scales), testing::ToTensor({1.f})};
    // Only the terms above 100 carry an output scale, as the last blob.
    if (t.term > 100)
      blobs.push_back(testing::ToTensor({0.5f}));
    int model_status = -1;
    LayerPtr layer = BuildGenericLayer(kDepthWise, p, blobs, nullptr, &model_status);
    ASSERT_TRUE(layer);
    ASSERT_EQ(model_status, 0);
    // Loading spreads the single input scale of the model over the groups. Overwriting it gives
    // three groups the scales 20, 35 and 50, so using another group's scale changes the result.
    ConvolutionDepthWise* dw = AsDepthWise(layer);
    // A scale of its own for each group's input.
    for (int g = 0; g < t.group; g++)
      dw->bottom_blob_int8_scales.ptr<float>()[g] = 20.f + 15.f * g;

    const int w = 5, h = 4;
    std::vector<int8_t> qin(static_cast<size_t>(t.c) * w * h);
    Tensor in;
    if (t.int8_input) {
      // The pattern runs through -127..127 and never gives -128: index 0 gives -127, index 1 gives
      // -90, and index 7 wraps to 259 % 255 = 4, which gives -123.
      for (size_t i = 0; i < qin.size(); i++)
        qin[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 255) - 127);
      in = Int8Tensor(qin, w, h, t.c);
    } else {
      // The expected int8 input is made from the same floats, where q / cg is the group whose
      // scale applies to channel q.
      const testing::Dense f = testing::RandomDense(w, h, 1, t.c, 103);
      in = testing::ToTensor(f, 3);
      for (int q = 0; q < t.c; q++)
        for (int i = 0; i < w * h; i++)
          qin[q * w * h + i] =
              ToInt8(f.v[q * w * h + i] * dw->bottom_blob_int8_scales.ptr<float>()[q / cg]);
    }
    Tensor out;
    ASSERT_EQ(testing::RunLayer(*layer, {in}, out, PlainOption()), 0);
    // For the first case (5 + 2 - 3) / 1 + 1 = 5 columns and (4 + 2 - 3) / 1 + 1 = 4 rows; for the
    // second, 2 columns and 1 row.
    const int outw = (w + 2 * t.pad - t.kw) / t.stride + 1;
    const int outh = (h + 2 * t.pad - t.kh) / t.stride + 1;
    ASSERT_EQ(out.w, outw);
    ASSERT_EQ(out.h, outh);
    ASSERT_EQ(out.c, t.outputs);
    ASSERT_EQ(out.elemsize, t.term > 100 ? 1u : 4u);
    const Tensor& qw = dw->weight_data;
    for (int o = 0; o < t.outputs; o++) {
      const int g = o / og;
      const float ws = dw->weight_data_int8_scales.ptr<float>()[g];
      const float bs = dw->bottom_blob_int8_scales.ptr<float>()[g];
      for (int y = 0; y < outh; y++)
        for (int x = 0; x < outw; x++) {
          int32_t isum = 0;
          for (int l = 0; l < cg; l++)
            for (int ky = 0; ky < t.kh; ky++)
              for (int kx = 0; kx < t.kw; kx++) {
                // The position in the unpadded input. Outside it the window reads the border
                // value, which takes part in the sum like any other input.
                const int iy = y * t.stride + ky - t.pad, ix = x * t.stride + kx - t.pad;
                const int v = iy < 0 || iy >= h || ix < 0 || ix >= w
                                  ? 2
                                  : qin[((g * cg + l) * h + iy) * w + ix];
                // Weights lie by output, then input channel of the group, then kernel position, so
                // the output index o needs no separate group offset.
                isum += v * qw.ptr<const int8_t>()[(o * cg + l) * maxk + ky * t.kw + kx];
              }
          // Float outputs are compared exactly, so the reference multiplies by a reciprocal
          // instead of dividing, which could differ in the last bit. A zero weight scale skips the
          // reciprocal and leaves only the bias.
          float v = ws == 0.f ? 0.f : static_cast<float>(isum) * (1.f / (ws * bs));
          v = v + bias[o];
          if (t.activation == 1)
            v = v > 0.f ? v : 0.f;
          else if (t.activation == 2)
            v = v > 0.f ? v : v * 0.125f;
          const size_t at = static_cast<size_t>(y) * outw + x;
          if (t.term > 100) {
            // The output scale applies after bias and activation.
            EXPECT_EQ(out.channel_ptr<int8_t>(o)[at], ToInt8(v * 0.5f))
                << o << " " << y << " " << x;
          } else {
            EXPECT_EQ(out.channel_ptr<float>(o)[at], v) << o << " " << y << " " << x;
          }
        }
    }
  }
}

TEST(ConvolutionDepthWiseInt8Test, Int8OutputRoundsAwayFromZeroNeverToMinus128) {
  // One channel a group, 1x1 kernel, weight 1, input 1, all scales 1: the
  // value is 1 + bias.
  const std::vector<float> bias = {125.5f, -127.5f, -128.5f, 0.4f};
  LayerParams p;
  // Term 102 shares one weight scale among the four groups, so three single-value blobs follow the
  // bias.
  p.ints = {{0, 4}, {1, 1}, {5, 1}, {7, 4}, {8, 102}};
  LayerPtr layer = BuildGenericLayer(kDepthWise, p,
                              {Int8Tensor({1, 1, 1, 1}, 4, 0, 0), testing::ToTensor(bias),
                               testing::ToTensor({1.f}), testing::ToTensor({1.f}),
                               testing::ToTensor({1.f})});
  ASSERT_TRUE(layer);
  Tensor out;
  ASSERT_EQ(testing::RunLayer(*layer, {Int8Tensor({1, 1, 1, 1}, 1, 1, 4)}, out, PlainOption()), 0);
  // The sums are 126.5, -126.5, -127.5 and 1.4. The first two round away from zero, the third
  // rounds to -128 and is held at -127, and the last rounds down to 1.
  const int8_t expected[4] = {127, -127, -127, 1};
  for (int q = 0; q < 4; q++)
    EXPECT_EQ(out.channel_ptr<int8_t>(q)[0], expected[q]) << q;
}

TEST(ConvolutionDepthWiseInt8Test, ZeroWeightScaleGivesTheBiasThroughTheActivation) {
  // Stored int8 weights of 5 under a weight scale of 0: no division by it.
  LayerParams p;
  p.ints = {{0, 2}, {1, 1}, {5, 1}, {7, 2}, {8, 2}, {9, 2}};
  p.arrays = {{10, {0.5f}}};
  // Weight 5 and input 3 would add a product of 15 if the integer sum were used, far from the
  // expected values.
  LayerPtr layer = BuildGenericLayer(kDepthWise, p,
                              {Int8Tensor({5, 5}, 2, 0, 0), testing::ToTensor({0.25f, -0.5f}),
                               testing::ToTensor({0.f}), testing::ToTensor({1.f})});
  ASSERT_TRUE(layer);
  Tensor out;
  ASSERT_EQ(testing::RunLayer(*layer, {Int8Tensor({3, 3}, 1, 1, 2)}, out, PlainOption()), 0);
  EXPECT_EQ(out.channel_ptr<float>(0)[0], 0.25f);
  EXPECT_EQ(out.channel_ptr<float>(1)[0], -0.25f);  // leaky ReLU, slope 0.5
}

TEST(ConvolutionDepthWiseInt8Test, RefusalsAndFailedAllocations) {
  LayerParams p;
  // Two input channels a group and a 3x3 kernel make 4 * 2 * 9 = 72 weights; term 101 adds an
  // output scale and makes the output int8.
  p.ints = {{0, 4}, {1, 3}, {4, 1}, {5, 1}, {7, 2}, {8, 101}};
  LayerPtr layer = BuildGenericLayer(kDepthWise, p,
                              {testing::ToTensor(testing::RandomValues(4 * 2 * 9, 111)),
                               testing::ToTensor(testing::RandomValues(4, 112)),
                               testing::ToTensor({30.f, 40.f}), testing::ToTensor({25.f}),
                               testing::ToTensor({2.f})});
  ASSERT_TRUE(layer);
  const Tensor in = testing::ToTensor(testing::RandomDense(4, 4, 1, 4, 113), 3);
  Option no_int8 = PlainOption();
  no_int8.use_int8_inference = false;
  Tensor out;
  EXPECT_EQ(testing::RunLayer(*layer, {in}, out, no_int8), -100);  // int8 weights are no floats
  EXPECT_TRUE(out.empty());
  // Channels that the groups do not divide.
  EXPECT_EQ(testing::RunLayer(*layer, {testing::ToTensor(testing::RandomDense(4, 4, 1, 3, 114), 3)},
                              out, PlainOption()),
            -100);
  // Each round lets one more allocation succeed than the round before, so every allocation of the
  // forward pass is the failing one once. The loop ends with the first run in which nothing was
  // refused.
  for (int served = 0;; served++) {
    // The bound turns a layer that never gets through into a failure instead of an endless loop.
    ASSERT_LT(served, 16);
    // Declared outside the inner block, so the output tensor is destroyed while the allocator it
    // drew from still exists.
    testing::FailingAllocator failing(served);
    {
      Option opt = PlainOption();
      // One allocator serves outputs and scratch memory, so the count covers both kinds in the
      // order they are requested.
      opt.blob_allocator = &failing;
      opt.workspace_allocator = &failing;
      Tensor o;
      const int status = testing::RunLayer(*layer, {in}, o, opt);
      if (failing.requests() <= served) {  // nothing refused
        EXPECT_EQ(status, 0);
        EXPECT_EQ(o.elemsize, 1u);
        break;
      }
      EXPECT_EQ(status, -100) << "after " << served << " allocations";
      EXPECT_TRUE(o.empty());
    }
  }
}

}  // namespace
}  // namespace qvex
