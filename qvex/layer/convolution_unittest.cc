// Convolution (generic): kernel sizes, strides, dilations, padding modes
// and the fused activations against a convolution in double written here;
// the fully connected shortcut, int8 outputs, dynamic weights and refusals.
#include "qvex/layer/convolution.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace {

using testing::CreateLayer;
using testing::Floats;
using testing::Floats1d;
using testing::Scalars;

// Single precision wherever the processor offers half: the results are held
// to a double reference, and a half-precision pipeline refuses float input.
Option FloatOption() {
  Option opt;
  opt.use_fp16_storage = false;
  opt.use_fp16_packed = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  return opt;
}

constexpr int kConvolution = 6;
constexpr int kInnerProduct = 15;

// Gives whole numbers from -9 to 9 only, so products and sums are exact in single precision. 5 and
// 19 share no factor, so 19 consecutive elements hold 19 different values. With seed 1 the row
// starts 2, 7, -7: (0 + 11) % 19 - 9 = 2, then 16 - 9, then 21 % 19 - 9.
std::vector<float> Coded(int n, int seed) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 5 + seed * 11) % 19 - 9);
  return v;
}

// Filled by position in the tests, so the field order must stay as it is. A padding mode has to be
// written into all four pads: the reference looks at pad_left alone, while the layer is given each
// of them.
struct Geometry {
  int w, h, inch, outch, kw, kh, dw, dh, sw, sh;
  int pad_left, pad_right, pad_top, pad_bottom;  // -233 / -234: modes
  float pad_value;
  // bias is 0 or 1. act is 0 for none, 1 for a floor at zero, 2 for a slope below zero, 3 for a
  // range, 4 for the logistic function.
  int bias, act;
};

std::unique_ptr<ParamDict> ConvParams(const Geometry& g) {
  auto owned = std::make_unique<ParamDict>();
  ParamDict& pd = *owned;
  pd.set_int(0, g.outch);
  pd.set_int(1, g.kw);
  pd.set_int(11, g.kh);
  pd.set_int(2, g.dw);
  pd.set_int(12, g.dh);
  pd.set_int(3, g.sw);
  pd.set_int(13, g.sh);
  pd.set_int(4, g.pad_left);
  pd.set_int(15, g.pad_right);
  pd.set_int(14, g.pad_top);
  pd.set_int(16, g.pad_bottom);
  pd.set_float(18, g.pad_value);
  pd.set_int(5, g.bias);
  // The weight count follows from the geometry; 3 outputs, 2 inputs and a 3 x 3 kernel give 54. A
  // test that wants a mismatch overwrites this id afterwards.
  pd.set_int(6, g.outch * g.inch * g.kw * g.kh);
  pd.set_int(9, g.act);
  // The slope 0.5 and the range -15 to 25 are repeated as literals in Reference, so both places
  // must change together.
  if (g.act == 2)
    pd.set_array(10, Floats1d({0.5f}));
  if (g.act == 3)
    pd.set_array(10, Floats1d({-15.f, 25.f}));
  return owned;
}

// The four paddings a geometry asks for, the modes resolved here.
void Pads(const Geometry& g, int* top, int* bottom, int* left, int* right) {
  *top = g.pad_top, *bottom = g.pad_bottom, *left = g.pad_left, *right = g.pad_right;
  // Explicit amounts are already stored above and stay as they are; only a mode replaces them, on
  // both axes at once.
  if (g.pad_left == -233 || g.pad_left == -234) {
    // Width 6, kernel 3, stride 2 needs 2 - 5 % 2 = 1 column. Mode -234 puts it on the left (1 - 1
    // / 2 = 1), and -233 would put it on the right. The max keeps a stride larger than the kernel
    // extent from giving a negative pad.
    const int wpad = std::max(0, g.dw * (g.kw - 1) - (g.w - 1) % g.sw);
    const int hpad = std::max(0, g.dh * (g.kh - 1) - (g.h - 1) % g.sh);
    const bool before = g.pad_left == -234;
    *left = before ? wpad - wpad / 2 : wpad / 2;
    *right = wpad - *left;
    *top = before ? hpad - hpad / 2 : hpad / 2;
    *bottom = hpad - *top;
  }
}

// out[p][y][x] in double, reading pad_value outside the input.
std::vector<double> Reference(const Geometry& g, const std::vector<float>& in,
                              const std::vector<float>& weights,
                              const std::vector<float>& bias, int* outw,
                              int* outh) {
  int top, bottom, left, right;
  Pads(g, &top, &bottom, &left, &right);
  // Only the padded extents are computed, no bordered copy is made. Width 5 with one column on
  // each side is 7, and a kernel of 3 at stride 1 then fits 7 - 3 + 1 = 5 times.
  const int pw = g.w + left + right, ph = g.h + top + bottom;
  *outw = (pw - (g.dw * (g.kw - 1) + 1)) / g.sw + 1;
  *outh = (ph - (g.dh * (g.kh - 1) + 1)) / g.sh + 1;
  std::vector<double> out;
  for (int p = 0; p < g.outch; p++)
    for (int y = 0; y < *outh; y++)
      for (int x = 0; x < *outw; x++) {
        double sum = g.bias ? bias[p] : 0;
        for (int q = 0; q < g.inch; q++)
          for (int ky = 0; ky < g.kh; ky++)
            for (int kx = 0; kx < g.kw; kx++) {
              // Subtracting the start pad turns a padded position into one of the unpadded input.
              // It is negative inside the top or left border, and at least h or w inside the
              // bottom or right one.
              const int iy = y * g.sh + ky * g.dh - top;
              const int ix = x * g.sw + kx * g.dw - left;
              const double v = (iy < 0 || iy >= g.h || ix < 0 || ix >= g.w)
                                   ? g.pad_value
                                   : in[(q * g.h + iy) * g.w + ix];
              // Weights run output channel, input channel, kernel row, kernel column, the order in
              // which the layer takes its flat weight blob.
              sum += v * weights[((p * g.inch + q) * g.kh + ky) * g.kw + kx];
            }
        // Applied once to the finished sum, bias included. With act 0 no branch is taken and the
        // sum stays as it is.
        if (g.act == 1)
          sum = sum > 0 ? sum : 0;
        else if (g.act == 2)
          sum = sum > 0 ? sum : sum * 0.5;
        else if (g.act == 3)
          sum = sum < -15 ? -15 : sum > 25 ? 25 : sum;
        else if (g.act == 4)
          sum = 1 / (1 + exp(-sum));
        // Pushed channel by channel, then row by row, so the tests can compare by plain index with
        // the scalars of the layer's output.
        out.push_back(sum);
      }
  return out;
}

TEST(ConvolutionTest, MatchesDoubleReference) {
  // The 10 x 9 case mixes everything: across, 3 * 1 - 9 % 3 = 3 columns of padding (1 left, 2
  // right) make 13, and (13 - 4) / 3 + 1 = 4 outputs; down, 2 * 2 - 8 % 2 = 4 rows make 13, and
  // (13 - 5) / 2 + 1 = 5.
  const Geometry cases[] = {
      {5, 4, 2, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0.f, 1, 0},
      {5, 4, 2, 3, 3, 3, 1, 1, 1, 1, -233, -233, -233, -233, 2.f, 1, 1},
      {6, 6, 1, 2, 3, 3, 1, 1, 2, 2, -234, -234, -234, -234, -1.f, 0, 0},
      {7, 7, 3, 2, 3, 3, 1, 1, 2, 2, 0, 0, 0, 0, 0.f, 1, 2},
      {9, 8, 2, 2, 3, 3, 2, 2, 1, 1, 1, 2, 0, 3, 0.5f, 1, 3},
      {8, 5, 2, 1, 5, 1, 1, 1, 1, 1, 2, 2, 0, 0, 0.f, 1, 4},
      {6, 7, 3, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0.f, 1, 0},
      {10, 9, 1, 3, 2, 3, 3, 2, 3, 2, -233, -233, -233, -233, 1.f, 0, 1},
      {4, 4, 2, 5, 4, 4, 1, 1, 1, 1, 0, 0, 0, 0, 0.f, 1, 0},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(::testing::Message()
                 << g.w << "x" << g.h << "x" << g.inch << " k " << g.kw << "x"
                 << g.kh << " d " << g.dw << "," << g.dh << " s " << g.sw << ","
                 << g.sh << " pad " << g.pad_left << " act " << g.act);
    const std::vector<float> in = Coded(g.w * g.h * g.inch, 1);
    const std::vector<float> weights = Coded(g.outch * g.inch * g.kw * g.kh, 2);
    const std::vector<float> bias = Coded(g.outch, 3);
    Option opt = FloatOption();
    int ret = 0;
    // The bias blob is handed over even when the geometry has bias 0; Reference leaves it out
    // then, so a layer that added it would miss the expected values.
    auto layer = CreateLayer(kConvolution, *ConvParams(g),
                             {Floats1d(weights), Floats1d(bias)}, opt, &ret);
    ASSERT_EQ(ret, 0);
    Tensor out;
    ASSERT_EQ(layer->forward(Floats(3, g.w, g.h, 1, g.inch, in), out, opt), 0);
    int outw = 0, outh = 0;
    const std::vector<double> want = Reference(g, in, weights, bias, &outw, &outh);
    ASSERT_EQ(out.dims, 3);
    ASSERT_EQ(out.w, outw);
    ASSERT_EQ(out.h, outh);
    // The output may come back packed, several channels to one element, so only the product of c
    // and elempack is fixed.
    ASSERT_EQ(out.c * out.elempack, g.outch);
    const std::vector<float> got = Scalars(out);
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is relative for values above 1 in magnitude and absolute below, so results
    // near zero do not demand impossible precision.
    for (size_t i = 0; i < want.size(); i++)
      EXPECT_NEAR(want[i], got[i], 1e-6 * std::max(1.0, fabs(want[i]))) << i;
  }
}

TEST(ConvolutionTest, PaddingDefaultsAndModes) {
  // The ids list only what a case sets; the expected pads show how the rest are filled in. Id 4
  // alone sets all four sides, and with 14 at 3 the bottom becomes 3 too while the right still
  // follows the left.
  struct Case {
    std::vector<std::pair<int, int>> ids;
    int w, h, kernel, stride;
    int top, bottom, left, right;
  } cases[] = {
      {{{4, 2}}, 3, 3, 3, 1, 2, 2, 2, 2},
      {{{4, 1}, {14, 3}}, 3, 3, 3, 1, 3, 3, 1, 1},
      {{{4, 1}, {15, 0}, {14, 2}, {16, 0}}, 3, 3, 3, 1, 2, 0, 1, 0},
      {{{4, -233}}, 4, 4, 3, 1, 1, 1, 1, 1},
      // Total 3 wide (k 4), 1 high (k 2): -233 puts the extra one after...
      {{{4, -233}, {11, 2}}, 4, 4, 4, 1, 0, 1, 1, 2},
      // ...-234 before.
      {{{4, -234}, {11, 2}}, 4, 4, 4, 1, 1, 0, 2, 1},
      // Stride 2 on width 5: (5 - 1) % 2 = 0, total 2.
      {{{4, -233}, {3, 2}}, 5, 5, 3, 2, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "w " << c.w << " pad " << c.ids[0].second);
    Convolution conv;
    ParamDict pd;
    pd.set_int(0, 1);
    pd.set_int(1, c.kernel);
    pd.set_int(3, c.stride);
    pd.set_int(6, c.kernel * c.kernel);
    pd.set_float(18, 9.f);
    // Set last, so that an id listed in a case, such as 3 for the stride, replaces the value given
    // above.
    for (const auto& id : c.ids)
      pd.set_int(id.first, id.second);
    ASSERT_EQ(conv.load_param(pd), 0);
    const Tensor in = Floats(3, c.w, c.h, 1, 1, std::vector<float>(c.w * c.h, 1.f));
    Tensor bordered;
    conv.make_padding(in, bordered, Option());
    // The sizes alone cannot tell the modes apart: kernel 4 on width 4 gives 7 for both -233 and
    // -234. The checks on single elements below show on which side the odd column went.
    ASSERT_EQ(bordered.w, c.w + c.left + c.right);
    ASSERT_EQ(bordered.h, c.h + c.top + c.bottom);
    const float* p = bordered.ptr<const float>();
    // The first input value sits after the top rows and left columns.
    EXPECT_EQ(p[c.top * bordered.w + c.left], 1.f);
    // Without a left border the element before would belong to the previous row, or lie before the
    // buffer in the first one.
    if (c.left > 0) {
      EXPECT_EQ(p[c.top * bordered.w + c.left - 1], 9.f);
    }
    if (c.top > 0) {
      EXPECT_EQ(p[(c.top - 1) * bordered.w + c.left], 9.f);
    }
    EXPECT_EQ(p[(c.top + c.h - 1) * bordered.w + c.left + c.w - 1], 1.f);
  }
  // -233 on an input that already fits: the input itself, no copy.
  Convolution conv;
  ParamDict pd;
  // Kernel 1 gives a total of 1 * (1 - 1) - 3 % 1 = 0 on both axes, so there is nothing to add.
  pd.set_int(1, 1);
  pd.set_int(4, -233);
  ASSERT_EQ(conv.load_param(pd), 0);
  const Tensor in = Floats(3, 4, 4, 1, 1, Coded(16, 1));
  Tensor bordered;
  conv.make_padding(in, bordered, Option());
  EXPECT_EQ(bordered.data, in.data);
}

TEST(ConvolutionTest, OneDimensionalInputIsTheInnerProduct) {
  const int num_input = 10, num_output = 6;
  const std::vector<float> w = Coded(num_input * num_output, 4);
  const std::vector<float> b = Coded(num_output, 5);
  const std::vector<float> x = Coded(num_input, 6);
  Option opt = FloatOption();
  // The same 60 weights are described twice: as a 1 x 1 convolution from 10 channels to 6, and as
  // an inner product, whose ids for bias term and weight count are 1 and 2 instead of 5 and 6.
  ParamDict conv_pd;
  conv_pd.set_int(0, num_output);
  conv_pd.set_int(1, 1);
  conv_pd.set_int(5, 1);
  conv_pd.set_int(6, num_input * num_output);
  conv_pd.set_int(9, 1);
  ParamDict ip_pd;
  ip_pd.set_int(0, num_output);
  ip_pd.set_int(1, 1);
  ip_pd.set_int(2, num_input * num_output);
  ip_pd.set_int(9, 1);
  int ret = 0;
  auto conv = CreateLayer(kConvolution, conv_pd, {Floats1d(w), Floats1d(b)}, opt, &ret);
  ASSERT_EQ(ret, 0);
  auto ip = CreateLayer(kInnerProduct, ip_pd, {Floats1d(w), Floats1d(b)}, opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor a, e;
  ASSERT_EQ(conv->forward(Floats1d(x), a, opt), 0);
  ASSERT_EQ(ip->forward(Floats1d(x), e, opt), 0);
  EXPECT_EQ(a.dims, 1);
  // Compared exactly, not within a tolerance: the convolution must give the very values of the
  // inner product.
  EXPECT_EQ(Scalars(a), Scalars(e));
  // The inner layer's failure is passed on.
  testing::FailingAllocator failing;
  Option failing_opt = FloatOption();
  failing_opt.blob_allocator = &failing;
  EXPECT_EQ(conv->forward(Floats1d(x), a, failing_opt), -100);
}

TEST(ConvolutionTest, Int8OutputIsClampedAndZeroScaleGivesBias) {
  const int w = 4, h = 3, inch = 2, outch = 3;
  const std::vector<float> weights = Coded(outch * inch * 9, 7);
  const std::vector<float> bias = {0.5f, -1.f, 2.f};
  // One scale per output channel. The zero in the middle turns that channel's quantized weights to
  // 0, so its result is the bias -1 alone, or -1 * 4 = -4 as int8.
  const std::vector<float> wscale = {3.f, 0.f, 1.5f};
  const float xscale = 2.f, yscale = 4.f;
  const std::vector<float> x = Coded(w * h * inch, 8);
  // Term 1 returns floats, 4 bytes each; term 101 adds an output scale as a fifth blob and returns
  // int8.
  for (int term : {1, 101}) {
    SCOPED_TRACE(term);
    ParamDict pd;
    pd.set_int(0, outch);
    pd.set_int(1, 3);
    pd.set_int(4, 1);
    pd.set_int(5, 1);
    pd.set_int(6, outch * inch * 9);
    pd.set_int(8, term);
    Option opt = FloatOption();
    opt.use_int8_inference = true;
    int ret = 0;
    std::vector<Tensor> blobs = {Floats1d(weights), Floats1d(bias), Floats1d(wscale),
                                 Floats1d({xscale})};
    if (term > 100)
      blobs.push_back(Floats1d({yscale}));
    auto layer = CreateLayer(kConvolution, pd, blobs, opt, &ret);
    ASSERT_EQ(ret, 0);
    Tensor out;
    ASSERT_EQ(layer->forward(Floats(3, w, h, 1, inch, x), out, opt), 0);
    ASSERT_EQ(out.elemsize, term > 100 ? 1u : 4u);
    ASSERT_EQ(out.w, w);
    ASSERT_EQ(out.h, h);
    for (int p = 0; p < outch; p++)
      for (int y = 0; y < h; y++)
        for (int xx = 0; xx < w; xx++) {
          long sum = 0;
          for (int q = 0; q < inch; q++)
            for (int ky = 0; ky < 3; ky++)
              for (int kx = 0; kx < 3; kx++) {
                const int iy = y + ky - 1, ix = xx + kx - 1;
                // The pad value is left at its default of 0, so border positions add nothing to
                // the sum and can be skipped.
                if (iy < 0 || iy >= h || ix < 0 || ix >= w)
                  continue;
                // Each factor is rounded to a whole number before multiplying, halves away from
                // zero: a weight of 9 at scale 1.5 is 13.5 and becomes 14. The largest factor is 9
                // * 3 = 27, so no input or weight reaches the int8 limits.
                sum += lround(x[(q * h + iy) * w + ix] * xscale) *
                       lround(weights[((p * inch + q) * 3 + ky) * 3 + kx] * wscale[p]);
              }
          // The sum carries both scales, so dividing by their product (3 * 2 = 6 for channel 0)
          // brings it back to real units. The test for zero avoids a division by zero.
          double v = wscale[p] == 0 ? 0 : sum / (static_cast<double>(wscale[p]) * xscale);
          v += bias[p];
          const size_t at = static_cast<size_t>(y) * w + xx;
          if (term > 100) {
            double r = round(v * yscale);
            // The range is symmetric: -128 is not a valid result.
            r = r > 127 ? 127 : r < -127 ? -127 : r;
            EXPECT_EQ(out.channel_ptr<int8_t>(p)[at], static_cast<int8_t>(r)) << p << " " << at;
          } else {
            EXPECT_NEAR(out.channel_ptr<float>(p)[at], v, 1e-4 * std::max(1.0, fabs(v)));
          }
        }
  }
}

TEST(ConvolutionTest, DynamicWeightsTakeTwoOrThreeInputs) {
  const int w = 5, h = 5, inch = 2, outch = 3;
  const std::vector<float> weights = Coded(outch * inch * 9, 9);
  const std::vector<float> bias = Coded(outch, 10);
  const std::vector<float> x = Coded(w * h * inch, 11);
  for (int bias_term : {0, 1}) {
    SCOPED_TRACE(bias_term);
    ParamDict pd;
    // Id 19 makes the weights an input of forward. Neither the output count nor the kernel size is
    // set here, so both have to come from the shape of the weight blob, 3 x 3 x 2 x 3.
    pd.set_int(19, 1);
    pd.set_int(5, bias_term);
    pd.set_int(4, -233);
    Option opt = FloatOption();
    int ret = 0;
    // load_model reads nothing: an empty weight array is enough.
    auto layer = CreateLayer(kConvolution, pd, {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_FALSE(layer->one_blob_only);
    std::vector<Tensor> in = {Floats(3, w, h, 1, inch, x),
                              Floats(4, 3, 3, inch, outch, weights)};
    if (bias_term)
      in.push_back(Floats1d(bias));
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer->forward(in, out, opt), 0);
    const Geometry g = {w, h, inch, outch, 3, 3, 1, 1, 1, 1, -233, -233, -233, -233,
                        0.f, bias_term, 0};
    int outw = 0, outh = 0;
    const std::vector<double> want = Reference(g, x, weights, bias, &outw, &outh);
    ASSERT_EQ(out[0].w, outw);
    ASSERT_EQ(out[0].c, outch);
    const std::vector<float> got = Scalars(out[0]);
    ASSERT_EQ(got.size(), want.size());
    // Exact equality holds because everything is a whole number: at most 18 products of 81 plus a
    // bias of 9, or 1467, far below where floats lose integers.
    for (size_t i = 0; i < want.size(); i++)
      EXPECT_EQ(want[i], got[i]) << i;
    // One input too few.
    in.pop_back();
    EXPECT_EQ(layer->forward(in, out, opt), -1);
  }
}

TEST(ConvolutionTest, RefusesBadModelsAndInputs) {
  Option opt = FloatOption();
  int ret = 0;
  Geometry g = {4, 4, 2, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0.f, 0, 0};
  // Zero stride, zero kernel, a negative padding that is no mode.
  for (auto id : {std::make_pair(3, 0), std::make_pair(1, 0), std::make_pair(4, -1),
                  std::make_pair(12, -2)}) {
    // Built anew for each pair so that just one value is wrong at a time. The last pair, 12 and
    // -2, is a negative vertical dilation.
    auto pd = ConvParams(g);
    pd->set_int(id.first, id.second);
    Convolution conv;
    EXPECT_EQ(conv.load_param(*pd), -1) << id.first;
  }
  // Weight count not a multiple of outputs x kernel area.
  auto odd = ConvParams(g);
  // 35 is not a multiple of 2 outputs x 9 kernel positions = 18. The blob also holds 35 values, so
  // the count itself is what gets refused.
  odd->set_int(6, 35);
  CreateLayer(kConvolution, *odd, {Floats1d(Coded(35, 1))}, opt, &ret);
  EXPECT_EQ(ret, -1);

  // This layer is valid, 36 = 2 x 2 x 9, and serves the three forward calls below, each failing
  // for its own reason.
  auto layer = CreateLayer(kConvolution, *ConvParams(g),
                           {Floats1d(Coded(36, 1))}, opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor out;
  // Three input channels against weights for two.
  EXPECT_EQ(layer->forward(Floats(3, 4, 4, 1, 3, Coded(48, 1)), out, opt), -1);
  // Smaller than the kernel.
  EXPECT_EQ(layer->forward(Floats(3, 2, 4, 1, 2, Coded(16, 1)), out, opt), -100);
  testing::FailingAllocator failing;
  Option failing_opt = FloatOption();
  failing_opt.blob_allocator = &failing;
  EXPECT_EQ(layer->forward(Floats(3, 4, 4, 1, 2, Coded(32, 1)), out, failing_opt), -100);
  // An input scale vector the quantization refuses (2 scales for 3
  // channels): reported, never the float input read as int8.
  const Geometry g3 = {4, 4, 3, 2, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0.f, 0, 0};
  // With bias 0 the blobs are the weights, one scale per output (2) and the input scales; the
  // second pair of ones is the vector that does not fit 3 channels.
  auto q8 = ConvParams(g3);
  q8->set_int(8, 1);
  auto int8_layer = CreateLayer(kConvolution, *q8,
                                {Floats1d(Coded(54, 1)), Floats1d({1.f, 1.f}),
                                 Floats1d({1.f, 1.f})}, opt, &ret);
  ASSERT_EQ(ret, 0);
  // Creation succeeds with int8 inference off; the option is turned on for forward only, where the
  // scales are put to use.
  Option int8_opt = FloatOption();
  int8_opt.use_int8_inference = true;
  EXPECT_EQ(int8_layer->forward(Floats(3, 4, 4, 1, 3, Coded(48, 1)), out, int8_opt),
            -100);
  // int8 scales that are not there.
  auto q = ConvParams(g);
  q->set_int(8, 1);
  // The weights and their scales are given but no input scale, so loading ends with -100, unlike
  // the -1 for a bad weight count.
  CreateLayer(kConvolution, *q, {Floats1d(Coded(36, 1)), Floats1d({1.f, 1.f})}, opt, &ret);
  EXPECT_EQ(ret, -100);
}

}  // namespace
}  // namespace qvex
