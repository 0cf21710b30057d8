// InnerProduct (generic): row and vector modes, channel padding, int8 sums,
// the fused activations, and refused inputs, each against a reference in
// double computed here.
#include "qvex/layer/inner_product.h"

#include <math.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/int8.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace {

using testing::ConfigureLayer;
using testing::Floats;
using testing::Floats1d;
using testing::Scalars;

// Integer-valued, position-coded: distinct values, sums stay exact.
std::vector<float> Coded(int n, int seed) {
  // Values run from -11 to 11 and repeat after 23 entries, because 7 and 23 share no factor. Seed
  // 1 starts 2, 9, -7, so swapped or shifted elements change the sums.
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 7 + seed * 13) % 23 - 11);
  return v;
}

// Reference activations written independently of the layer: 1 ReLU, 2 leaky ReLU with slope p[0],
// 3 clip to p[0]..p[1], 4 sigmoid, 5 Mish, 6 hard swish, anything else identity.
double Activate(int type, const std::vector<float>& p, double x) {
  switch (type) {
    case 1: return x > 0 ? x : 0;
    case 2: return x > 0 ? x : x * p[0];
    case 3: return x < p[0] ? p[0] : x > p[1] ? p[1] : x;
    case 4: return 1 / (1 + exp(-x));
    case 5: return x * tanh(log(exp(x) + 1));
    case 6:
      // With the parameters 0.2 and 0.5 the bounds are -2.5 and 2.5; between them x = 1 gives 1 *
      // (0.2 + 0.5) = 0.7.
      if (x < -p[1] / p[0]) return 0;
      if (x > (1 - p[1]) / p[0]) return x;
      return x * (p[0] * x + p[1]);
    default: return x;
  }
}

// The lengths match what Activate reads for each type; types without parameters get an empty list.
std::vector<float> ParamsFor(int type) {
  switch (type) {
    case 2: return {0.25f};
    case 3: return {-20.f, 30.f};
    case 6: return {0.2f, 0.5f};
    default: return {};
  }
}

std::unique_ptr<ParamDict> Params(int num_output, int bias, int size, int act,
                                  int int8 = 0) {
  auto pd = std::make_unique<ParamDict>();
  pd->set_int(0, num_output);
  pd->set_int(1, bias);
  pd->set_int(2, size);
  pd->set_int(8, int8);
  pd->set_int(9, act);
  // Key 10 is left unset for types without parameters, so load_param falls back to its empty
  // tensor.
  const std::vector<float> p = ParamsFor(act);
  if (!p.empty())
    pd->set_array(10, Floats1d(p));
  return pd;
}

// The tolerance is relative for large values and never below 1e-5: an expected 200 allows 0.002,
// an expected 0.1 still allows 0.00001.
void ExpectClose(double want, float got, const char* what, size_t i) {
  const double tol = 1e-5 * (fabs(want) > 1 ? fabs(want) : 1);
  EXPECT_NEAR(want, got, tol) << what << " " << i;
}

TEST(InnerProductTest, MatchesDoubleReferenceInEveryMode) {
  // The cases cover one to four dimensions, bias on and off, and activation types 0 to 6. Two of
  // the 2-D cases are not batches: 6 x 4 and 1 x 5 inputs whose width differs from num_input are
  // flattened to 24 and 5 scalars.
  struct Case {
    int dims, w, h, c, num_output, bias, act;
    bool rows;  // a 2-D batch of rows
  } cases[] = {
      {1, 5, 1, 1, 3, 1, 0, false},  {1, 17, 1, 1, 8, 0, 1, false},
      {2, 6, 3, 1, 4, 1, 2, true},   {2, 6, 4, 1, 3, 1, 0, false},
      {3, 3, 1, 3, 5, 1, 3, false},  {3, 2, 2, 4, 2, 0, 4, false},
      {2, 1, 5, 1, 7, 1, 5, true},   {1, 9, 1, 1, 6, 1, 6, false},
      {4, 2, 2, 1, 2, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << c.dims << " w " << c.w
                                      << " h " << c.h << " c " << c.c
                                      << " act " << c.act);
    // A batch has num_input equal to its width; otherwise every scalar counts. Depth is 2 for the
    // 4-D case only, which gives 2 * 2 * 2 = 8 inputs.
    const int num_input = c.rows ? c.w : c.w * c.h * c.c * (c.dims == 4 ? 2 : 1);
    const int d = c.dims == 4 ? 2 : 1;
    const std::vector<float> x = Coded(c.w * c.h * d * c.c, 1);
    const std::vector<float> w = Coded(num_input * c.num_output, 2);
    const std::vector<float> b = Coded(c.num_output, 3);
    int ret = 0;
    Option opt;
    auto layer = ConfigureLayer(new InnerProduct,
                             *Params(c.num_output, c.bias, num_input * c.num_output, c.act),
                             {Floats1d(w), Floats1d(b)}, opt, &ret);
    ASSERT_EQ(ret, 0);
    Tensor out;
    ASSERT_EQ(layer->forward(Floats(c.dims, c.w, c.h, d, c.c, x), out, opt), 0);
    // A flattened input behaves as a single row, so one reference loop serves both modes: j stays
    // 0 and i runs over the whole input.
    const int rows = c.rows ? c.h : 1;
    ASSERT_EQ(out.dims, c.rows ? 2 : 1);
    ASSERT_EQ(out.w, c.num_output);
    ASSERT_EQ(out.h, rows);
    const std::vector<float> got = Scalars(out);
    for (int j = 0; j < rows; j++)
      for (int p = 0; p < c.num_output; p++) {
        // Accumulated in double from the same row-major weights, w[p * num_input + i], that the
        // layer is given.
        double sum = c.bias ? b[p] : 0;
        for (int i = 0; i < num_input; i++)
          sum += static_cast<double>(x[j * num_input + i]) * w[p * num_input + i];
        ExpectClose(Activate(c.act, ParamsFor(c.act), sum),
                    got[j * c.num_output + p], "output", j * c.num_output + p);
      }
  }
}

// Integer sums of the quantized values, scaled back; float weights are
// quantized at load time with their per-output scale.
TEST(InnerProductTest, Int8SumsDequantizedWithBias) {
  // Expected values are rebuilt from the quantization rule: multiply by the scale, round, sum as
  // integers, divide by both scales. For output 0 the integer sum is -166, so the result is -166 /
  // 6 + 1.5, about -26.17, which ReLU turns into 0.
  const int num_input = 6, num_output = 4;
  // Odd weights at scale 0.5 land on halves, such as -9 giving -4.5, so the rounding of ties away
  // from zero done by lround is tested too.
  const std::vector<float> w = Coded(num_input * num_output, 4);
  const std::vector<float> b = {1.5f, -2.f, 0.5f, 3.f};
  // Output 2 has a zero weight scale: bias (through ReLU) only.
  const std::vector<float> wscale = {2.f, 0.5f, 0.f, 4.f};
  const float xscale = 3.f;
  const std::vector<float> x = {1.1f, -2.2f, 0.4f, 5.f, -0.7f, 2.f};
  for (int act : {0, 1}) {
    SCOPED_TRACE(act);
    int ret = 0;
    Option opt;
    opt.use_int8_inference = true;
    auto layer = ConfigureLayer(
        new InnerProduct, *Params(num_output, 1, num_input * num_output, act, 1),
        {Floats1d(w), Floats1d(b), Floats1d(wscale), Floats1d({xscale})}, opt,
        &ret);
    ASSERT_EQ(ret, 0);
    // The same six values go in as a vector and as a 2-D batch of one row, so both int8 loops must
    // agree with one reference.
    for (bool rows : {false, true}) {
      Tensor in = rows ? Floats(2, num_input, 1, 1, 1, x) : Floats1d(x);
      Tensor out;
      ASSERT_EQ(layer->forward(in, out, opt), 0);
      // The int8 path still returns 4-byte floats.
      ASSERT_EQ(out.elemsize, 4u);
      const std::vector<float> got = Scalars(out);
      ASSERT_EQ(got.size(), 4u);
      for (int p = 0; p < num_output; p++) {
        int32_t sum = 0;
        for (int i = 0; i < num_input; i++) {
          // The largest scaled input is 5 * 3 = 15, so no clamp is needed here. The weight clamp
          // below mirrors the int8 range, though weights reach at most 44 in this data.
          const long xi = lround(x[i] * xscale);
          const long wi = lround(w[p * num_input + i] * wscale[p]);
          sum += static_cast<int32_t>(xi * (wi > 127 ? 127 : wi < -127 ? -127 : wi));
        }
        // The zero scale is handled apart, as in the layer, because dividing by it would give no
        // finite value.
        double v = wscale[p] == 0 ? 0 : sum / (static_cast<double>(wscale[p]) * xscale);
        v += b[p];
        if (act == 1 && v < 0)
          v = 0;
        ExpectClose(v, got[p], rows ? "row" : "vector", p);
      }
      EXPECT_EQ(got[2], 0.5f);  // zero weight scale: the bias alone
    }
  }
}

// Goes through the refusals in the order a model meets them: parameters, weight counts, absent
// blobs, input shapes, allocation, and last the int8 preconditions. -1 marks an unusable argument,
// -100 a tensor that came back empty.
TEST(InnerProductTest, RefusesBadModelsAndInputs) {
  Option opt;
  int ret = 0;
  // Clip reads two parameters.
  auto clip = Params(2, 0, 4, 3);
  // Replaces the two clip limits from Params with a single value. load_param is then called
  // directly, since the refusal needs no weights.
  clip->set_array(10, Floats1d({1.f}));
  InnerProduct short_params;
  EXPECT_EQ(short_params.load_param(*clip), -1);
  // 5 weights do not make rows of 2 outputs.
  ConfigureLayer(new InnerProduct, *Params(2, 0, 5, 0), {Floats1d(Coded(5, 1))}, opt, &ret);
  EXPECT_EQ(ret, -1);
  // Zero outputs must be refused before the remainder test, which would otherwise divide by zero.
  ConfigureLayer(new InnerProduct, *Params(0, 0, 4, 0), {Floats1d(Coded(4, 1))}, opt, &ret);
  EXPECT_EQ(ret, -1);
  // Missing bias and missing scales.
  ConfigureLayer(new InnerProduct, *Params(2, 1, 4, 0), {Floats1d(Coded(4, 1))}, opt, &ret);
  EXPECT_EQ(ret, -100);
  // With no bias requested, the second blob is taken as the weight scales, which leaves nothing
  // for the input scale.
  ConfigureLayer(new InnerProduct, *Params(2, 0, 4, 0, 1), {Floats1d(Coded(4, 1)),
              Floats1d({1.f, 1.f})}, opt, &ret);  // no input scale
  EXPECT_EQ(ret, -100);

  auto layer = ConfigureLayer(new InnerProduct, *Params(2, 0, 6, 0), {Floats1d(Coded(6, 1))},
                           opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor out;
  // Vector mode needs exactly num_input (3) scalars.
  EXPECT_EQ(layer->forward(Floats1d({1, 2}), out, opt), -1);
  // Two channels of width 2 hold 4 scalars, one more than num_input, so too many is refused just
  // like too few.
  EXPECT_EQ(layer->forward(Floats(3, 2, 1, 1, 2, {1, 2, 3, 4}), out, opt), -1);
  testing::FailingAllocator failing;
  Option failing_opt;
  failing_opt.blob_allocator = &failing;
  // The vector and batch modes create their outputs separately, so each allocation failure is
  // checked.
  EXPECT_EQ(layer->forward(Floats1d({1, 2, 3}), out, failing_opt), -100);
  EXPECT_EQ(layer->forward(Floats(2, 3, 2, 1, 1, Coded(6, 1)), out, failing_opt), -100);

  // int8 weights from the file without int8 inference, or without scales.
  std::vector<int8_t> q = {1, 2, 3, 4, 5, 6};
  // Loading succeeds because int8 weights without scales are only judged in forward. The first
  // call below fails for lack of int8 inference, the second for lack of scales.
  auto int8_layer = ConfigureLayer(new InnerProduct, *Params(2, 0, 6, 0),
                                {testing::Int8s1d(q)}, opt, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(int8_layer->forward(Floats1d({1, 2, 3}), out, opt), -1);
  Option int8_opt;
  int8_opt.use_int8_inference = true;
  EXPECT_EQ(int8_layer->forward(Floats1d({1, 2, 3}), out, int8_opt), -1);

  // An input scale vector the quantization refuses (2 scales for 3
  // inputs): reported, never the float input read as int8.
  auto quantizing = ConfigureLayer(
      new InnerProduct, *Params(2, 0, 6, 0, 1),
      {Floats1d(Coded(6, 1)), Floats1d({1.f, 1.f}), Floats1d({1.f, 1.f})},
      opt, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(quantizing->forward(Floats1d({1, 2, 3}), out, int8_opt), -100);
  int8_opt.workspace_allocator = &failing;
  EXPECT_EQ(quantizing->forward(Floats1d({1, 2, 3}), out, int8_opt), -100);
}

}  // namespace
}  // namespace qvex
