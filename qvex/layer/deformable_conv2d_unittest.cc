// DeformableConv2D: its order of sums against a twin written from the
// sampling rule, zero offsets against an ordinary convolution of the
// zero-bordered input, the sampling edges, the mask, and the refusals.
#include <math.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"

namespace qvex {
namespace {

using testing::BuildLayer;
using testing::Dense;
using testing::LayerParams;
using testing::LayerPtr;
using testing::PlainOption;

constexpr int kDeformable = 93;

// The cases fill this by position, so the order of the fields matters: each pair is horizontal
// first, and the pads run left, right, top, bottom.
struct Geometry {
  int kw, kh, dw, dh, sw, sh, pl, pr, pt, pb;
  int outputs;
  bool bias;
  int activation;
};

// Writes each geometry value out under its parameter number, so the layer's fallbacks between
// parameters play no part in tests that use this helper.
LayerParams ParamsOf(const Geometry& g, int channels) {
  LayerParams p;
  p.ints = {{0, g.outputs}, {1, g.kw}, {11, g.kh}, {2, g.dw}, {12, g.dh},
            {3, g.sw}, {13, g.sh}, {4, g.pl}, {15, g.pr}, {14, g.pt},
            {16, g.pb}, {5, g.bias ? 1 : 0}, {6, g.outputs * channels * g.kw * g.kh},
            {9, g.activation}};
  // Only type 2 is given a parameter array here. Its value has to equal the one in Twin, or the
  // two results would differ.
  if (g.activation == 2)
    p.arrays = {{10, {0.2f}}};
  return p;
}

// The sampling rule read straight: a value of channel |c| at (y, x),
// bilinear, 0 outside.
float Sample(const Dense& in, int c, float y, float x) {
  // Written as a negation so that a NaN coordinate also yields 0, as it does in the layer.
  if (!(y > -1.f && x > -1.f && y < in.h && x < in.w))
    return 0.f;
  const int y0 = static_cast<int>(floorf(y)), x0 = static_cast<int>(floorf(x));
  const float ly = y - y0, lx = x - x0, hy = 1.f - ly, hx = 1.f - lx;
  // Checks both bounds for each corner separately, where the layer derives four flags from the
  // position.
  auto at = [&](int yy, int xx) {
    return yy >= 0 && yy < in.h && xx >= 0 && xx < in.w ? in.at(c, 0, yy, xx) : 0.f;
  };
  // The additions follow the layer's order: the two upper corners together, then lower left, then
  // lower right. Another order could round differently and fail the bitwise comparison.
  float s = hy * hx * at(y0, x0) + hy * lx * at(y0, x0 + 1);
  s = s + ly * hx * at(y0 + 1, x0);
  s = s + ly * lx * at(y0 + 1, x0 + 1);
  return s;
}

// Computes the expected output, taking its size from |offset| instead of deriving it. The nesting
// of outputs, kernel rows, kernel columns and input channels repeats the layer's, because float
// sums depend on the order of their terms.
Dense Twin(const Dense& in, const Dense& offset, const Dense* mask,
           const std::vector<float>& weights, const std::vector<float>& bias,
           const Geometry& g) {
  Dense out;
  out.w = offset.w;
  out.h = offset.h;
  out.c = g.outputs;
  out.v.resize(static_cast<size_t>(out.w) * out.h * out.c);
  const int maxk = g.kw * g.kh;
  for (int i = 0; i < out.h; i++)
    for (int j = 0; j < out.w; j++)
      for (int o = 0; o < g.outputs; o++) {
        float sum = g.bias ? bias[o] : 0.f;
        for (int ky = 0; ky < g.kh; ky++)
          for (int kx = 0; kx < g.kw; kx++) {
            const int k = ky * g.kw + kx;
            const float m = mask ? mask->at(k, 0, i, j) : 1.f;
            // The integer part is completed first and converted once, then added to the offset,
            // which gives the same rounding as in the layer.
            const float y = offset.at(2 * k, 0, i, j) +
                            static_cast<float>(i * g.sh - g.pt + ky * g.dh);
            const float x = offset.at(2 * k + 1, 0, i, j) +
                            static_cast<float>(j * g.sw - g.pl + kx * g.dw);
            // The weight index is the layer's layout in one expression: with 2 input channels and
            // maxk 9, output 1, channel 1, position 4 is (1 * 2 + 1) * 9 + 4 = 31.
            for (int c = 0; c < in.c; c++)
              sum = sum + (m * Sample(in, c, y, x)) * weights[(o * in.c + c) * maxk + k];
          }
        const float params[1] = {0.2f};
        out.at(o, 0, i, j) = apply_fused_activation(g.activation, params, sum);
      }
  return out;
}

// Has no guard for an empty result, so the geometries passed to it must leave at least one output
// pixel. Width 6 with pads 1 and 1, kernel 3 and stride 1 gives (6 + 2 - 2 - 1) / 1 + 1 = 6.
int OutSize(int n, int ps, int pe, int k, int d, int s) {
  return (n + ps + pe - d * (k - 1) - 1) / s + 1;
}

TEST(DeformableConv2DTest, SumsInOrderWithOffsetsAndMask) {
  // On the 6x5 input these give outputs of 6x5, 3x5 and 3x1. The later two use unequal values per
  // axis, so swapped axes would show. The negative pads in the last case crop: with pl = -1 the
  // first undeformed sample is at column 1.
  const Geometry cases[] = {
      {3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, true, 0},
      {2, 3, 2, 1, 2, 1, 0, 1, 2, 0, 3, true, 2},
      {3, 2, 1, 2, 1, 2, -1, 0, 0, -1, 1, false, 1},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(::testing::Message() << "kernel " << g.kw << "x" << g.kh);
    const int w = 6, h = 5, c = 2, maxk = g.kw * g.kh;
    const int outw = OutSize(w, g.pl, g.pr, g.kw, g.dw, g.sw);
    const int outh = OutSize(h, g.pt, g.pb, g.kh, g.dh, g.sh);
    const std::vector<float> weights = testing::RandomValues(g.outputs * c * maxk, 121);
    const std::vector<float> bias = testing::RandomValues(g.outputs, 122);
    std::vector<Tensor> blobs = {testing::ToTensor(weights)};
    // The layer loads a second blob only when bias_term is set, so the list has to match g.bias.
    if (g.bias)
      blobs.push_back(testing::ToTensor(bias));
    int status = -1;
    LayerPtr layer = BuildLayer(kDeformable, ParamsOf(g, c), blobs, nullptr, &status);
    ASSERT_TRUE(layer);
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(layer->one_blob_only);
    const Dense in = testing::RandomDense(w, h, 1, c, 123);
    Dense offset = testing::RandomDense(outw, outh, 1, 2 * maxk, 124);
    for (float& v : offset.v)
      v *= 2.5f;  // reach past the edges too
    Dense mask = testing::RandomDense(outw, outh, 1, maxk, 125);
    // The same layer and offsets run without and with a mask, so a difference between the two runs
    // can come only from the mask.
    for (bool with_mask : {false, true}) {
      SCOPED_TRACE(with_mask);
      std::vector<Tensor> inputs = {testing::ToTensor(in, 3), testing::ToTensor(offset, 3)};
      if (with_mask)
        inputs.push_back(testing::ToTensor(mask, 3));
      Tensor out;
      ASSERT_EQ(testing::RunLayer(*layer, inputs, out, PlainOption()), 0);
      EXPECT_TRUE(testing::SameBits(Twin(in, offset, with_mask ? &mask : nullptr, weights, bias, g),
                                    testing::FromTensor(out)));
    }
    // A fourth input turns the mask off again.
    std::vector<Tensor> four = {testing::ToTensor(in, 3), testing::ToTensor(offset, 3),
                                testing::ToTensor(mask, 3), testing::ToTensor(mask, 3)};
    Tensor out;
    ASSERT_EQ(testing::RunLayer(*layer, four, out, PlainOption()), 0);
    EXPECT_TRUE(testing::SameBits(Twin(in, offset, nullptr, weights, bias, g),
                                  testing::FromTensor(out)));
  }
}

// Checks the layer against a reference that does not share the sampling code in Twin. Zero offsets
// make both fractions 0, so the upper left corner gets weight 1 and each sample is a plain pixel
// or a border zero.
TEST(DeformableConv2DTest, ZeroOffsetsAreAnOrdinaryConvolution) {
  // Unequal values across the axes and sides give a 4x5 output: (7 + 3 - 2 - 1) / 2 + 1 = 4
  // columns and (6 + 1 - 2 - 1) / 1 + 1 = 5 rows.
  const Geometry g = {3, 2, 1, 2, 2, 1, 1, 2, 1, 0, 3, true, 0};
  const int w = 7, h = 6, c = 3, maxk = g.kw * g.kh;
  const std::vector<float> weights = testing::RandomValues(g.outputs * c * maxk, 131);
  const std::vector<float> bias = testing::RandomValues(g.outputs, 132);
  LayerPtr layer = BuildLayer(kDeformable, ParamsOf(g, c),
                              {testing::ToTensor(weights), testing::ToTensor(bias)});
  ASSERT_TRUE(layer);
  const Dense in = testing::RandomDense(w, h, 1, c, 133);
  const int outw = OutSize(w, g.pl, g.pr, g.kw, g.dw, g.sw);
  const int outh = OutSize(h, g.pt, g.pb, g.kh, g.dh, g.sh);
  Dense offset;
  offset.w = outw;
  offset.h = outh;
  offset.c = 2 * maxk;
  offset.v.assign(static_cast<size_t>(outw) * outh * 2 * maxk, 0.f);
  Tensor out;
  ASSERT_EQ(testing::RunLayer(*layer, {testing::ToTensor(in, 3), testing::ToTensor(offset, 3)},
                              out, PlainOption()),
            0);
  // Index 0 of these arrays is the horizontal axis and index 1 the vertical one.
  testing::RefGeometry rg;
  rg.kernel[0] = g.kw;
  rg.kernel[1] = g.kh;
  rg.dilation[0] = g.dw;
  rg.dilation[1] = g.dh;
  rg.stride[0] = g.sw;
  rg.stride[1] = g.sh;
  rg.pad_start[0] = g.pl;
  rg.pad_end[0] = g.pr;
  rg.pad_start[1] = g.pt;
  rg.pad_end[1] = g.pb;
  rg.outputs = g.outputs;
  // The reference is computed in double while the layer sums floats, so this allows a tolerance
  // where the Twin test demands equal bits.
  EXPECT_TRUE(testing::Near(testing::ReferenceConvolution<double>(in, weights, bias, rg),
                            testing::FromTensor(out), 1e-5));
}

TEST(DeformableConv2DTest, SamplesAtTheEdges) {
  // 1x1 kernel, weight 1, one channel of 3 rows x 4 columns: each output
  // pixel samples the input at its own position plus the offsets.
  LayerParams p;
  // The kernel height is left out and falls back to the width, 1. Strides fall back to 1 and pads
  // to 0, so the output is 4x3 like the input.
  p.ints = {{0, 1}, {1, 1}};
  LayerPtr layer = BuildLayer(kDeformable, p, {testing::ToTensor({1.f})});
  ASSERT_TRUE(layer);
  Dense in;
  in.w = 4;
  in.h = 3;
  // Each row is ten times the one above, so a wrong result hints at which pixels were read.
  in.v = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 300, 400};
  // Two of the cases traced: at y = -0.5 in column 1, half of row 0's value 2 gives 1. At y = 0.5,
  // x = 0.25 the weights are 0.375, 0.125, 0.375 and 0.125, giving 0.375 + 0.25 + 3.75 + 2.5 =
  // 6.875.
  struct Case {
    const char* name;
    int i, j;      // output pixel
    float dy, dx;  // its offsets
    float expected;
  } cases[] = {
      {"y at -1 reads nothing", 0, 1, -1.f, 0.f, 0.f},
      {"y at h reads nothing", 2, 1, 1.f, 0.f, 0.f},
      {"y at -0.5 blends row 0 by half", 0, 1, -0.5f, 0.f, 1.f},
      {"x at w - 0.5 reads column w - 1 by half", 1, 3, 0.f, 0.5f, 20.f},
      {"between four values", 0, 0, 0.5f, 0.25f, 0.75f * 0.5f * 1 + 0.25f * 0.5f * 2 +
                                                     0.75f * 0.5f * 10 + 0.25f * 0.5f * 20},
      {"x at -1 reads nothing", 1, 0, 0.f, -1.f, 0.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dense offset;
    offset.w = 4;
    offset.h = 3;
    offset.c = 2;
    offset.v.assign(24, 0.f);
    // Channel 0 moves the sample vertically and channel 1 horizontally. Just this one pixel is
    // displaced, and it is the one compared.
    offset.at(0, 0, c.i, c.j) = c.dy;
    offset.at(1, 0, c.i, c.j) = c.dx;
    Tensor out;
    ASSERT_EQ(testing::RunLayer(*layer, {testing::ToTensor(in, 3), testing::ToTensor(offset, 3)},
                                out, PlainOption()),
              0);
    EXPECT_FLOAT_EQ(testing::FromTensor(out).at(0, 0, c.i, c.j), c.expected);
  }
}

TEST(DeformableConv2DTest, ShapesItRefuses) {
  LayerParams p;
  p.ints = {{0, 2}, {1, 3}, {3, 2}};
  // 36 weights are 2 outputs * 2 channels * 9 kernel positions, which fixes the channel count this
  // layer can serve at 2. With 3 channels it would need 54.
  LayerPtr layer = BuildLayer(kDeformable, p, {testing::ToTensor(testing::RandomValues(36, 141))});
  ASSERT_TRUE(layer);
  // 5x5 of 2 channels, kernel 3, stride 2: 2x2 outputs, 18 offset channels.
  const Tensor in = testing::ToTensor(testing::RandomDense(5, 5, 1, 2, 142), 3);
  auto zeros = [](int w, int h, int c) {
    Dense d;
    d.w = w;
    d.h = h;
    d.c = c;
    d.v.assign(static_cast<size_t>(w) * h * c, 0.f);
    return testing::ToTensor(d, 3);
  };
  // An empty mask means that the layer is run with two inputs.
  struct Case {
    const char* name;
    Tensor data, offset, mask;
    int expected;
  } cases[] = {
      {"fits", in, zeros(2, 2, 18), zeros(2, 2, 9), 0},
      {"one offset channel short", in, zeros(2, 2, 17), Tensor(), -100},
      {"offsets of another size", in, zeros(3, 2, 18), Tensor(), -100},
      {"mask one channel short", in, zeros(2, 2, 18), zeros(2, 2, 8), -100},
      {"three channels: weights too short", testing::ToTensor(testing::RandomDense(5, 5, 1, 3, 143), 3),
       zeros(2, 2, 18), Tensor(), -100},
      // height 2 is one row short of the kernel: (2 - 3) / 2 + 1 = 1 row
      {"stride 2 truncates toward zero", testing::ToTensor(testing::RandomDense(5, 2, 1, 2, 144), 3),
       zeros(2, 1, 18), Tensor(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Tensor> inputs = {c.data, c.offset};
    if (!c.mask.empty())
      inputs.push_back(c.mask);
    Tensor out;
    EXPECT_EQ(testing::RunLayer(*layer, inputs, out, PlainOption()), c.expected);
    // A refusal must also leave the output unallocated, which holds because forward finishes its
    // shape checks before creating it.
    EXPECT_EQ(out.empty(), c.expected != 0);
  }
  // With stride 1 the short input has no output row.
  LayerParams p1;
  p1.ints = {{0, 2}, {1, 3}};
  LayerPtr stride1 = BuildLayer(kDeformable, p1, {testing::ToTensor(testing::RandomValues(36, 145))});
  Tensor out;
  // Here outh is (2 - 3) / 1 + 1 = 0. That is refused before the size of the offsets is compared,
  // so their 3x1 shape does not affect the result.
  EXPECT_EQ(testing::RunLayer(*stride1,
                              {testing::ToTensor(testing::RandomDense(5, 2, 1, 2, 146), 3),
                               zeros(3, 1, 18)},
                              out, PlainOption()),
            -100);
}

}  // namespace
}  // namespace qvex
