// InnerProductArm: the prepared weight layouts, output shapes and packs of
// every path, and a differential sweep against the generic InnerProduct:
// bit for bit on integer-valued data (fp32, int8) where the activation is
// exact, within stated bounds otherwise (bf16 and half storage against a
// double reference over the storage-rounded operands).
#include "qvex/layer/arm/inner_product_arm.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/cpu_testing.h"
#include "qvex/half.h"
#include "qvex/layer/arm/inner_product_half_kernels.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace {

using testing::ConfigureLayer;
using testing::Floats;
using testing::Floats1d;
using testing::LayerPtr;
using testing::Scalars;

// Integer-valued and position-coded; |n| values in -11..11.
std::vector<float> Coded(int n, int seed) {
  std::vector<float> v(n);
  // The i / 5 term keeps the pattern from repeating every 23 elements, so a value read from the
  // wrong place tends to change a sum. With seed 2, element 0 is 26 % 23 - 11 = -8 and element 5
  // is 62 % 23 - 11 = 5.
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 7 + seed * 13 + i / 5) % 23 - 11);
  return v;
}

std::vector<float> ActivationParams(int type) {
  switch (type) {
    case 2: return {0.25f};
    case 3: return {-40.f, 60.f};
    case 6: return {0.125f, 0.5f};
    default: return {};
  }
}

// The layer gets the total weight count under id 2, not the input size, and has to derive the
// latter from it: a count of 40 with 8 outputs means 5 inputs.
std::unique_ptr<ParamDict> Params(int num_output, int bias, int num_input,
                                  int act, int int8) {
  auto pd = std::make_unique<ParamDict>();
  pd->set_int(0, num_output);
  pd->set_int(1, bias);
  pd->set_int(2, num_input * num_output);
  pd->set_int(8, int8);
  pd->set_int(9, act);
  const std::vector<float> p = ActivationParams(act);
  if (!p.empty())
    pd->set_array(10, Floats1d(p));
  return pd;
}

// fp32 (or int8 when |int8|) only, packing as asked.
Option PlainOption(bool packing, bool int8) {
  Option opt;
  opt.use_packing_layout = packing;
  opt.use_int8_inference = int8;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  return opt;
}

struct Model {
  int num_input, num_output, bias, act, int8;
  std::vector<Tensor> weights() const {
    std::vector<Tensor> w = {Floats1d(Coded(num_input * num_output, 2))};
    if (bias)
      w.push_back(Floats1d(Coded(num_output, 3)));
    if (int8) {
      std::vector<float> scales(num_output);
      // The scales run 1, 1.5, 2, 1, 0, 2, 1 and so on. A zero scale marks an output whose
      // dequantization factor must come out as 0 instead of a division by zero, which
      // PreparedLayouts checks.
      for (int o = 0; o < num_output; o++)
        scales[o] = o % 5 == 4 ? 0.f : 1.f + 0.5f * (o % 3);  // some zero
      w.push_back(Floats1d(scales));
      w.push_back(Floats1d({2.f}));
    }
    return w;
  }
};

LayerPtr MakeArm(const Model& m, const Option& opt, int* ret) {
  return ConfigureLayer(new InnerProductArm,
                        *Params(m.num_output, m.bias, m.num_input, m.act, m.int8),
                        m.weights(), opt, ret);
}

LayerPtr MakeGeneric(const Model& m, int* ret) {
  return ConfigureLayer(new InnerProduct,
                        *Params(m.num_output, m.bias, m.num_input, m.act, m.int8),
                        m.weights(), PlainOption(false, m.int8 != 0), ret);
}

// Input shapes: dims with extents; batch rows are h of a 2-D input.
struct Shape {
  int dims, w, h, c;
};

// The conversion runs with a default Option, not the test's, so its allocations do not count
// against an allocator that the test installs for the layer. Pack 1 hands back the input as it is.
Tensor Packed(const Tensor& t, int pack) {
  if (pack == 1)
    return t;
  Tensor out;
  convert_packing(t, out, pack, Option());
  return out;
}

// The size check comes first because the loop indexes both vectors by the size of `want`. A failed
// ASSERT here leaves only this helper, and the calling test goes on. The inexact bound is absolute
// up to magnitude 1 and relative above it: 1.5e-4 for a wanted 0.5, 6e-4 for a wanted 4.
void ExpectMatch(const std::vector<float>& want, const std::vector<float>& got,
                 bool exact) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); i++) {
    if (exact)
      ASSERT_EQ(want[i], got[i]) << "index " << i;
    else  // the vector sigmoid's bound, 2^-14 relative, with a margin
      ASSERT_NEAR(want[i], got[i], 1.5e-4f * std::max(1.f, fabsf(want[i])))
          << "index " << i;
  }
}

// Every num_input and num_output of 1..17 and 64 as a vector, packed and
// not, activation by position; fp32 and int8.
TEST(InnerProductArmTest, VectorFormMatchesGenericOverSizes) {
  std::vector<int> sizes;
  for (int n = 1; n <= 17; n++)
    sizes.push_back(n);
  sizes.push_back(64);
  int seq = 0;
  for (int int8 : {0, 1})
    for (int num_input : sizes)
      for (int num_output : sizes) {
        // The activation takes the counter before the increment and the bias choice takes it
        // after. A row of 18 output sizes moves the activation by 18 % 7 = 4, so an output size
        // meets all seven types over the inputs. 18 is a multiple of 3, so the bias is absent
        // exactly for outputs 3, 6, 9, 12, 15 and 64. Adding or removing a size changes both
        // patterns.
        const int act = seq++ % 7;
        const Model m = {num_input, num_output, seq % 3 != 0, act, int8};
        for (bool packing : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "in " << num_input << " out " << num_output << " act "
                       << act << " int8 " << int8 << " packing " << packing);
          int ret = 0;
          const Option opt = PlainOption(packing, int8);
          auto arm = MakeArm(m, opt, &ret);
          ASSERT_EQ(ret, 0);
          auto generic = MakeGeneric(m, &ret);
          ASSERT_EQ(ret, 0);
          const Tensor x = Floats1d(Coded(num_input, 5));
          Tensor want, got;
          ASSERT_EQ(generic->forward(x, want, opt), 0);
          ASSERT_EQ(arm->forward(x, got, opt), 0);
          // With packing on, the expected pack comes from the output count, with different
          // divisors: fp32 groups by 4 and int8 by 8. 12 outputs give 3 elements of 4 in fp32 but
          // 12 scalars in int8; 64 give 16 of 4 or 8 of 8.
          const int p = packing ? (int8 ? (num_output % 8 == 0 ? 8 : 1)
                                        : (num_output % 4 == 0 ? 4 : 1))
                                : 1;
          ASSERT_EQ(got.dims, 1);
          ASSERT_EQ(got.elempack, p);
          ASSERT_EQ(got.w, num_output / p);
          ExpectMatch(Scalars(want), Scalars(got), act <= 3);
        }
      }
}

// Batch rows packed by 1, 4 and 8, and multi-dimensional inputs that are
// flattened, packed and not.
TEST(InnerProductArmTest, ShapesAndPacksMatchGeneric) {
  const Shape shapes[] = {
      {2, 9, 8, 1},  {2, 16, 4, 1}, {2, 5, 3, 1},  {2, 3, 16, 1},
      {3, 3, 2, 8},  {3, 1, 1, 16}, {2, 6, 8, 1},  {3, 5, 1, 4},
  };
  for (const Shape& s : shapes)
    for (int pack : {1, 4, 8})
      for (int int8 : {0, 1})
        for (int num_output : {4, 6, 8, 16})
          for (int act : {0, 3, 4}) {
            const bool rows = s.dims == 2;
            // The packed axis is the outermost one, rows for a batch and channels for a 3-D input.
            // Packs that do not divide it are skipped: 3 rows run with pack 1 alone, 4 with 1 and
            // 4, 8 and 16 with all three.
            const int outer = s.dims == 2 ? s.h : s.c;
            if (outer % pack != 0)
              continue;
            const int num_input = rows ? s.w : s.w * s.h * s.c;
            SCOPED_TRACE(::testing::Message()
                         << "dims " << s.dims << " " << s.w << "x" << s.h << "x"
                         << s.c << " pack " << pack << " int8 " << int8
                         << " out " << num_output << " act " << act);
            const Model m = {num_input, num_output, 1, act, int8};
            const Option opt = PlainOption(true, int8);
            int ret = 0;
            auto arm = MakeArm(m, opt, &ret);
            ASSERT_EQ(ret, 0);
            auto generic = MakeGeneric(m, &ret);
            ASSERT_EQ(ret, 0);
            const Tensor x = Floats(s.dims, s.w, s.h, 1, s.c,
                                    Coded(s.w * s.h * s.c, 7));
            const Tensor xp = Packed(x, pack);
            ASSERT_EQ(xp.elempack, pack);
            Tensor want, got;
            ASSERT_EQ(generic->forward(x, want, opt), 0);
            ASSERT_EQ(arm->forward(xp, got, opt), 0);
            if (rows) {
              ASSERT_EQ(got.dims, 2);
              ASSERT_EQ(got.w, num_output);
              // fp32 keeps packs 1 and 4 but splits 8: eight rows in one packed row come out as
              // two packed rows of 4. int8 ignores the input's pack and goes by the row count, so
              // 8 unpacked rows also come out packed by 4, and 3 rows stay unpacked.
              const int out_pack =
                  int8 ? (s.h % 4 == 0 ? 4 : 1) : (pack == 8 ? 4 : pack);
              ASSERT_EQ(got.elempack, out_pack);
              ASSERT_EQ(got.h * got.elempack, s.h);
            } else {
              ASSERT_EQ(got.dims, 1);
            }
            ExpectMatch(Scalars(want), Scalars(got), act <= 3);
          }
}

// Batches large enough to span several of the matrix multiplication's
// tiles (8 rows and 12 columns to a block, K split by the level-2 cache)
// and their remainders, rows packed by 1 and 4, with and without bias and
// packing: bit for bit against the generic layer on integer-valued data,
// and the multiplication is tiled (its packed tiles come from the workspace
// allocator, which the row-at-a-time kernels never asked).
TEST(InnerProductArmTest, LargeBatchesRunTiledAndMatchGeneric) {
  // 9 rows and 5 outputs leave one row over a block and less than a block of columns; 36 x 70
  // leaves 4 rows and 10 columns; 12 x 1 has a single input. The longest sum, over 1100 inputs, is
  // at most 1100 x 121 + 11 = 133111, far below 2^24, so every partial sum is an exact float in
  // any order of addition. Larger sizes must keep to that limit for the exact comparison to hold.
  struct Case {
    int rows, num_input, num_output;
  } const cases[] = {
      {8, 12, 12},  {9, 13, 5},   {36, 300, 70}, {64, 513, 20},
      {100, 256, 256}, {4, 1100, 36}, {12, 1, 7},
  };
  for (const Case& c : cases)
    for (int pack : {1, 4})
      for (int bias : {0, 1})
        for (bool packing : {true, false}) {
          if (c.rows % pack != 0 || (pack == 4 && !packing))
            continue;
          const int act = (c.rows + bias) % 4;  // 0 to 3: exact
          SCOPED_TRACE(::testing::Message()
                       << c.rows << " x " << c.num_input << " -> "
                       << c.num_output << " pack " << pack << " bias " << bias
                       << " packing " << packing << " act " << act);
          const Model m = {c.num_input, c.num_output, bias, act, 0};
          const Option opt = PlainOption(packing, false);
          int ret = 0;
          auto arm = MakeArm(m, opt, &ret);
          ASSERT_EQ(ret, 0);
          auto generic = MakeGeneric(m, &ret);
          ASSERT_EQ(ret, 0);
          const Tensor x =
              Floats(2, c.num_input, c.rows, 1, 1, Coded(c.num_input * c.rows, 4));
          // The limit of 2^20 successful requests is far beyond what a forward needs, so the
          // allocator serves as a counter. It is set in a separate Option after the preparation,
          // and the generic layer runs with the plain one, so the count comes from the Arm layer's
          // forward() alone.
          testing::FailingAllocator workspace(1 << 20);
          Option arm_opt = opt;
          arm_opt.workspace_allocator = &workspace;
          Tensor want, got;
          ASSERT_EQ(generic->forward(x, want, opt), 0);
          ASSERT_EQ(arm->forward(Packed(x, pack), got, arm_opt), 0);
          EXPECT_GT(workspace.requests(), 0);
          ASSERT_EQ(got.dims, 2);
          ASSERT_EQ(got.w, c.num_output);
          ASSERT_EQ(got.elempack, pack);
          ASSERT_EQ(got.h * pack, c.rows);
          ExpectMatch(Scalars(want), Scalars(got), true);
        }
}

TEST(InnerProductArmTest, PreparedLayouts) {
  // Weights interleave by 4 (fp32, bf16, fp16) or 8 (int8) when packing is on and the output count
  // is divisible by that number; otherwise n is 1. So 12 outputs interleave in bf16 but stay plain
  // in int8, and 8 fp32 outputs stay plain with packing off.
  struct Case {
    int num_output;
    bool packing, int8, bf16, fp16;
    int n;        // outputs interleaved
    size_t lane;  // bytes per weight
  } cases[] = {
      {6, true, false, false, false, 1, 4},  {8, true, false, false, false, 4, 4},
      {8, false, false, false, false, 1, 4}, {6, true, true, false, false, 1, 1},
      {12, true, true, false, false, 1, 1},  {16, true, true, false, false, 8, 1},
      {6, true, false, true, false, 1, 2},   {12, true, false, true, false, 4, 2},
      {6, true, false, false, true, 1, 2},   {16, true, false, false, true, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "out " << c.num_output << " int8 " << c.int8
                                      << " bf16 " << c.bf16 << " fp16 " << c.fp16);
    Option opt = PlainOption(c.packing, c.int8);
    opt.use_bf16_storage = c.bf16;
    opt.use_fp16_storage = c.fp16;
    const int num_input = 5;
    int ret = 0;
    LayerPtr layer = MakeArm({num_input, c.num_output, 1, 0, c.int8}, opt, &ret);
    ASSERT_EQ(ret, 0);
    auto* arm = static_cast<InnerProductArm*>(layer.get());
    // The preparation releases the loaded weights once the packed copy exists, which is why a
    // second create_pipeline() has nothing to work on and fails.
    EXPECT_TRUE(arm->weight_data.empty());
    const Tensor& w = arm->weight_data_packed;
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.elempack, c.n);
    EXPECT_EQ(w.elemsize, c.lane * c.n);
    EXPECT_EQ(static_cast<size_t>(w.w) * w.h * w.elempack,
              static_cast<size_t>(num_input) * c.num_output);
    // Weight (output o, input i) sits at group o / n, input i, lane o % n.
    const std::vector<float> src = Coded(num_input * c.num_output, 2);
    for (int o = 0; o < c.num_output; o++)
      for (int i = 0; i < num_input; i++) {
        // With 5 inputs and n = 4, output 6 and input 2 give (1 * 5 + 2) * 4 + 2 = 30, while the
        // source index is 6 * 5 + 2 = 32. With n = 1 both indices agree.
        const size_t at = (static_cast<size_t>(o / c.n) * num_input + i) * c.n + o % c.n;
        const float v = src[o * num_input + i];
        if (c.lane == 4) {
          EXPECT_EQ(w.ptr<const float>()[at], v);
        } else if (c.lane == 2) {
          EXPECT_EQ(c.bf16 ? bfloat16_to_float32(w.ptr<const uint16_t>()[at])
                           : float16_to_float32(w.ptr<const uint16_t>()[at]),
                    v);
        } else if (arm->dequant_scales.ptr<const float>()[o] != 0.f) {
          // Quantized weights round halves away from zero: 5 with scale 1.5 is 7.5 and is stored
          // as 8. The largest magnitude is 11 x 2 = 22, so nothing saturates.
          EXPECT_EQ(w.ptr<const int8_t>()[at],
                    static_cast<int8_t>(lroundf(v * (1.f + 0.5f * (o % 3)))));
        }
      }
    if (c.int8)
      for (int o = 0; o < c.num_output; o++) {
        // The factor undoes the weight scale and the input scale of 2 together: output 1 has 1 /
        // (1.5 * 2) = 1/3. Output 4 has scale 0 and keeps 0 instead of infinity.
        const float scale = o % 5 == 4 ? 0.f : 1.f + 0.5f * (o % 3);
        EXPECT_EQ(arm->dequant_scales.ptr<const float>()[o],
                  scale == 0.f ? 0.f : 1.f / (scale * 2.f));
      }
    // Destruction must be repeatable: the second call finds the work already done and still
    // returns 0.
    EXPECT_EQ(layer->destroy_pipeline(opt), 0);
    EXPECT_EQ(layer->destroy_pipeline(opt), 0);
    EXPECT_EQ(arm->flatten_layer, nullptr);
  }
}

// Half weights: runs of 4 inputs round to nearest, the tail truncates;
// bfloat16 weights truncate.
TEST(InnerProductArmTest, WeightConversionsRoundAsStored) {
  // Halves just above 1 are 1/1024 = 4/4096 apart, so this value rounds to 1 + 1/1024 (0x3C01) and
  // truncates to 1 (0x3C00); the two conversions can be told apart.
  const float up = 1.f + 3.f / 4096.f;  // 0.75 of a half ulp above 1
  const int num_input = 6, num_output = 4;
  Option opt = PlainOption(true, false);
  opt.use_fp16_storage = true;
  InnerProductArm* arm = new InnerProductArm;
  int ret = 0;
  LayerPtr layer = ConfigureLayer(
      arm, *Params(num_output, 0, num_input, 0, 0),
      {Floats1d(std::vector<float>(num_input * num_output, up))}, opt, &ret);
  ASSERT_EQ(ret, 0);
  const uint16_t* w = arm->weight_data_packed.ptr<const uint16_t>();
  // Four outputs interleave by 4, so w[i * 4 + k] belongs to input i, and the six inputs split
  // into one run of 4 and a tail of 2.
  for (int i = 0; i < num_input; i++)
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(w[i * 4 + k], i < 4 ? 0x3C01 : 0x3C00) << i;

  opt = PlainOption(true, false);
  opt.use_bf16_storage = true;
  // A bf16 step at 1 is 1/128, so the extra 1/512 is dropped and both signs move toward zero. With
  // one input, the weight of output k is at b[k]. The last value shows that negative zero keeps
  // its sign bit.
  InnerProductArm* bf = new InnerProductArm;
  LayerPtr bf_layer = ConfigureLayer(
      bf, *Params(4, 0, 1, 0, 0),
      {Floats1d({1.f + 1.f / 512.f, -(1.f + 1.f / 512.f), 2.f, -0.f})}, opt, &ret);
  ASSERT_EQ(ret, 0);
  const uint16_t* b = bf->weight_data_packed.ptr<const uint16_t>();
  EXPECT_EQ(b[0], 0x3F80);
  EXPECT_EQ(b[1], 0xBF80);
  EXPECT_EQ(b[2], 0x4000);
  EXPECT_EQ(b[3], 0x8000);
}

// bfloat16 in and out: sums in single precision, truncated after the
// activation; against double over the bf16 operands.
TEST(InnerProductArmTest, Bfloat16AgainstDoubleReference) {
  // rows 0 stands for a 1-D input, counted as one row in h. Three rows stay unpacked and four are
  // packed by 4; outputs 4 and 8 take interleaved weights, 1 and 7 plain ones.
  for (int num_output : {1, 4, 7, 8})
    for (int rows : {0, 3, 4}) {
      SCOPED_TRACE(::testing::Message() << "out " << num_output << " rows " << rows);
      const int num_input = 13;
      Option opt = PlainOption(true, false);
      opt.use_bf16_storage = true;
      std::vector<float> w = Coded(num_input * num_output, 4);
      for (size_t i = 0; i < w.size(); i++)
        w[i] = w[i] * 0.37f + 0.01f * i;  // not bf16-exact
      const std::vector<float> b = Coded(num_output, 3);
      int ret = 0;
      LayerPtr layer = ConfigureLayer(new InnerProductArm,
                                      *Params(num_output, 1, num_input, 1, 0),
                                      {Floats1d(w), Floats1d(b)}, opt, &ret);
      ASSERT_EQ(ret, 0);
      const int h = rows ? rows : 1;
      const std::vector<float> xv = Coded(num_input * h, 6);
      const Tensor xf = rows ? Floats(2, num_input, rows, 1, 1, xv) : Floats1d(xv);
      Tensor x, out, outf;
      // The inputs are integers up to 11 in magnitude and survive the cast unchanged, so the
      // reference can use xv directly; the weights do not, hence their round trip through bf16
      // there.
      cast_float32_to_bfloat16(xf, x, opt);
      const Tensor xp = rows == 4 ? Packed(x, 4) : x;
      ASSERT_EQ(layer->forward(xp, out, opt), 0);
      ASSERT_EQ(out.elembits(), 16);
      cast_bfloat16_to_float32(out, outf, opt);
      const std::vector<float> got = Scalars(outf);
      ASSERT_EQ(got.size(), static_cast<size_t>(num_output * h));
      for (int j = 0; j < h; j++)
        for (int o = 0; o < num_output; o++) {
          double sum = b[o];
          for (int i = 0; i < num_input; i++)
            sum += static_cast<double>(xv[j * num_input + i]) *
                   bfloat16_to_float32(float32_to_bfloat16(w[o * num_input + i]));
          sum = sum > 0 ? sum : 0;
          // bf16 keeps 7 fraction bits, so neighbouring values differ by at most 1/128 of their
          // size. If the layer's float sum falls on the other side of a step than the double one,
          // the results differ by one step, which the tolerance admits.
          const float stored = bfloat16_to_float32(float32_to_bfloat16(static_cast<float>(sum)));
          // Truncation of a sum that may differ in its last float bits.
          EXPECT_NEAR(got[j * num_output + o], stored, fabs(sum) / 128 + 1e-6)
              << j << "," << o;
          // Truncation cannot increase the magnitude, so this bound catches a rounding to nearest
          // that the wider one above would let through.
          EXPECT_LE(fabs(got[j * num_output + o]), fabs(sum) * (1 + 1e-6) + 1e-6);
        }
    }
  // A sum of 1.00390625 (half a bf16 unit above 1) is stored as 1.
  Option opt = PlainOption(false, false);
  opt.use_bf16_storage = true;
  int ret = 0;
  LayerPtr one = ConfigureLayer(new InnerProductArm, *Params(1, 1, 1, 0, 0),
                                {Floats1d({1.f}), Floats1d({0.00390625f})}, opt, &ret);
  ASSERT_EQ(ret, 0);
  Tensor x, out;
  cast_float32_to_bfloat16(Floats1d({1.f}), x, opt);
  ASSERT_EQ(one->forward(x, out, opt), 0);
  EXPECT_EQ(out.ptr<const uint16_t>()[0], 0x3F80);
}

// Half storage: on a processor without half arithmetic, float in and out
// with half weights; with it (the detection forced), half in and out.
TEST(InnerProductArmTest, HalfStorageAgainstDoubleReference) {
  for (int fp16_cpu : {0, 1}) {
    // The overrides replace what detection reads: half arithmetic as the loop asks, and the
    // widening multiply-add off, so that its kernels are not chosen even where the processor has
    // them. They take effect at the redetection below, which must precede the preparation.
    ScopedSysctlOverride feature("hw.optional.arm.FEAT_FP16", fp16_cpu);
    ScopedSysctlOverride fhm("hw.optional.arm.FEAT_FHM", 0);
    ScopedSysctlOverride family("hw.cpufamily", 0);
    redetect_cpu_for_testing();
    ASSERT_EQ(cpu_support_arm_fp16(), fp16_cpu);
    for (int num_output : {3, 12, 16})
      for (int rows : {0, 2, 8}) {
        SCOPED_TRACE(::testing::Message() << "fp16 cpu " << fp16_cpu << " out "
                                          << num_output << " rows " << rows);
        const int num_input = 11;
        Option opt = PlainOption(true, false);
        opt.use_fp16_storage = true;
        std::vector<float> w = Coded(num_input * num_output, 8);
        for (size_t i = 0; i < w.size(); i++)
          w[i] *= 0.125f;  // half-exact
        const std::vector<float> b = Coded(num_output, 9);
        int ret = 0;
        LayerPtr layer = ConfigureLayer(new InnerProductArm,
                                        *Params(num_output, 1, num_input, 4, 0),
                                        {Floats1d(w), Floats1d(b)}, opt, &ret);
        ASSERT_EQ(ret, 0);
        const int h = rows ? rows : 1;
        const std::vector<float> xv = Coded(num_input * h, 10);
        const Tensor xf = rows ? Floats(2, num_input, rows, 1, 1, xv) : Floats1d(xv);
        Tensor x = xf;
        if (fp16_cpu)
          cast_float32_to_float16(xf, x, opt);
        const Tensor xp = rows == 8 ? Packed(x, 4) : x;
        Tensor out, outf;
        ASSERT_EQ(layer->forward(xp, out, opt), 0);
        ASSERT_EQ(out.elembits(), fp16_cpu ? 16 : 32);
        if (!rows) {
          EXPECT_EQ(out.elempack, num_output % 4 == 0 ? 4 : 1);
        }
        outf = out;
        if (fp16_cpu)
          cast_float16_to_float32(out, outf, opt);
        const std::vector<float> got = Scalars(outf);
        ASSERT_EQ(got.size(), static_cast<size_t>(num_output * h));
        for (int j = 0; j < h; j++)
          for (int o = 0; o < num_output; o++) {
            double sum = b[o];
            for (int i = 0; i < num_input; i++)
              sum += static_cast<double>(xv[j * num_input + i]) * w[o * num_input + i];
            // The 6e-8 in the bound is about the smallest half subnormal, 2^-24, and covers
            // sigmoids too small for a relative bound.
            const double want = 1 / (1 + exp(-sum));
            // Half output: 2^-11 relative; single: the vector sigmoid's bound.
            EXPECT_NEAR(got[j * num_output + o], want, fp16_cpu ? want / 1024 + 6e-8 : 1e-4)
                << j << "," << o;
          }
      }
  }
  // The scoped overrides ended with the loop body, so this redetection gives later tests the
  // processor's real features.
  redetect_cpu_for_testing();
}

// Half input and output with half-precision sums (arm64 processors with
// half arithmetic): on small multiples of 1/8 every sum is exact in half,
// so the result equals the double reference bit for bit.
TEST(InnerProductArmTest, HalfArithmeticSumsExactly) {
  if (!inner_product_half_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  for (int num_output : {1, 8, 12, 16, 6})
    for (int rows : {0, 3, 4, 8})
      for (int ep : {1, 4, 8}) {
        if ((rows == 0 && ep != 1) || (rows && rows % ep != 0))
          continue;
        SCOPED_TRACE(::testing::Message() << "out " << num_output << " rows "
                                          << rows << " ep " << ep);
        const int num_input = 11;
        Option opt = PlainOption(true, false);
        opt.use_fp16_storage = true;
        opt.use_fp16_arithmetic = true;
        std::vector<float> w(num_input * num_output), b(num_output);
        // The casts to int come before the subtraction because i is unsigned: 0 - 3 would wrap.
        // Weights span -0.375 to 0.375 and inputs -3 to 3, so 11 products plus a bias of at most 1
        // stay within 13.375, where half represents multiples of 1/8 exactly.
        for (size_t i = 0; i < w.size(); i++)
          w[i] = static_cast<float>(static_cast<int>(i * 5 % 7) - 3) * 0.125f;
        for (int o = 0; o < num_output; o++)
          b[o] = static_cast<float>(o % 5 - 2) * 0.5f;
        int ret = 0;
        LayerPtr layer = ConfigureLayer(new InnerProductArm,
                                        *Params(num_output, 1, num_input, 3, 0),
                                        {Floats1d(w), Floats1d(b)}, opt, &ret);
        ASSERT_EQ(ret, 0);
        const int h = rows ? rows : 1;
        std::vector<float> xv(num_input * h);
        for (size_t i = 0; i < xv.size(); i++)
          xv[i] = static_cast<float>(static_cast<int>(i * 3 % 7) - 3);
        const Tensor xf = rows ? Floats(2, num_input, rows, 1, 1, xv) : Floats1d(xv);
        Tensor x, out, outf;
        cast_float32_to_float16(xf, x, opt);
        const Tensor xp = Packed(x, ep);
        ASSERT_EQ(xp.elempack, ep);
        ASSERT_EQ(layer->forward(xp, out, opt), 0);
        ASSERT_EQ(out.elembits(), 16);
        if (!rows) {
          EXPECT_EQ(out.elempack, num_output % 8 == 0 ? 8 : num_output % 4 == 0 ? 4 : 1);
        } else {
          // Batch rows keep their pack here, 8 included, unlike the fp32 path that returns 8 as 4.
          EXPECT_EQ(out.elempack, ep);
        }
        cast_float16_to_float32(out, outf, opt);
        const std::vector<float> got = Scalars(outf);
        ASSERT_EQ(got.size(), static_cast<size_t>(num_output * h));
        for (int j = 0; j < h; j++)
          for (int o = 0; o < num_output; o++) {
            double sum = b[o];
            for (int i = 0; i < num_input; i++)
              sum += static_cast<double>(xv[j * num_input + i]) * w[o * num_input + i];
            sum = sum < -40 ? -40 : sum > 60 ? 60 : sum;  // the clip's bounds
            EXPECT_EQ(got[j * num_output + o], sum) << j << "," << o;
          }
      }
}

// The sigmoid of a sum of -12: the vector form clamps the exponent's input
// at 10.7421875 (about 2.2e-5); a single output overflows exp(12) in half
// and gives 0.
TEST(InnerProductArmTest, HalfArithmeticSigmoidOfLargeNegativeSum) {
  if (!inner_product_half_kernels() || !cpu_support_arm_fp16())
    GTEST_SKIP() << "no half-precision arithmetic";
  // Eight outputs take the vector activation and one takes the scalar one. Two inputs of 2 with
  // weights of -3 sum to -12 in both.
  for (int num_output : {8, 1}) {
    SCOPED_TRACE(num_output);
    Option opt = PlainOption(true, false);
    opt.use_fp16_storage = true;
    opt.use_fp16_arithmetic = true;
    int ret = 0;
    LayerPtr layer = ConfigureLayer(
        new InnerProductArm, *Params(num_output, 0, 2, 4, 0),
        {Floats1d(std::vector<float>(2 * num_output, -3.f))}, opt, &ret);
    ASSERT_EQ(ret, 0);
    Tensor x, out, outf;
    cast_float32_to_float16(Floats1d({2.f, 2.f}), x, opt);
    ASSERT_EQ(layer->forward(x, out, opt), 0);
    cast_float16_to_float32(out, outf, opt);
    for (float v : Scalars(outf)) {
      if (num_output == 1) {
        // exp(12) is about 162755 while half ends at 65504, so the quotient is 1 / (1 + infinity).
        EXPECT_EQ(v, 0.f);
      } else {
        EXPECT_NEAR(v, 2.2e-5f, 0.3e-5f);
      }
    }
  }
}

// The widening multiply-add kernels give the widen-then-multiply results on
// exact data.
TEST(InnerProductArmTest, WideningMultiplyAddMatchesWidenThenMultiply) {
  // Real support is required, not just an override: the run with the feature forced on executes
  // those instructions.
  if (!inner_product_half_kernels() || !cpu_support_arm_fhm())
    GTEST_SKIP() << "no half-precision widening multiply-add";
  for (int num_output : {4, 7, 16})
    for (int rows : {0, 4, 5}) {
      SCOPED_TRACE(::testing::Message() << "out " << num_output << " rows " << rows);
      const int num_input = 13;
      Option opt = PlainOption(true, false);
      opt.use_fp16_storage = true;
      std::vector<float> w = Coded(num_input * num_output, 11);
      const std::vector<float> b = Coded(num_output, 12);
      const int h = rows ? rows : 1;
      const std::vector<float> xv = Coded(num_input * h, 13);
      const Tensor xf = rows ? Floats(2, num_input, rows, 1, 1, xv) : Floats1d(xv);
      Tensor x;
      cast_float32_to_float16(xf, x, opt);
      const Tensor xp = rows == 4 ? Packed(x, 4) : x;
      std::vector<float> results[2];
      // The layer is prepared and run while the override is in force, so both steps see the same
      // features. The results are indexed by the flag: results[1] comes from the widening kernels.
      for (int fhm : {1, 0}) {
        ScopedSysctlOverride feature("hw.optional.arm.FEAT_FHM", fhm);
        redetect_cpu_for_testing();
        int ret = 0;
        LayerPtr layer = ConfigureLayer(new InnerProductArm,
                                        *Params(num_output, 1, num_input, 0, 0),
                                        {Floats1d(w), Floats1d(b)}, opt, &ret);
        ASSERT_EQ(ret, 0);
        Tensor out, outf;
        ASSERT_EQ(layer->forward(xp, out, opt), 0);
        cast_float16_to_float32(out, outf, opt);
        results[fhm] = Scalars(outf);
      }
      redetect_cpu_for_testing();
      EXPECT_EQ(results[0], results[1]);
      ASSERT_EQ(results[1].size(), static_cast<size_t>(num_output * h));
      for (int j = 0; j < h; j++)
        for (int o = 0; o < num_output; o++) {
          double sum = b[o];
          for (int i = 0; i < num_input; i++)
            sum += static_cast<double>(xv[j * num_input + i]) * w[o * num_input + i];
          // No sum exceeds 13 x 121 + 11 = 1584 in magnitude, and half holds every integer up to
          // 2048, so bit equality holds however the kernels order their additions.
          EXPECT_EQ(results[1][j * num_output + o],
                    float16_to_float32(float32_to_float16(static_cast<float>(sum))));
        }
    }
}

TEST(InnerProductArmTest, RefusalsAndAllocationFailures) {
  int ret = 0;
  // int8 weights from the file reaching a float path, or without scales.
  const std::vector<int8_t> q(12, 3);
  // The twelve int8 weights arrive without the int8 parameter and without scales, so neither
  // setting of use_int8_inference gives a usable path and the preparation must fail.
  for (bool int8 : {false, true}) {
    ConfigureLayer(new InnerProductArm, *Params(4, 0, 3, 0, 0),
                   {testing::Int8s1d(q)}, PlainOption(true, int8), &ret);
    EXPECT_EQ(ret, -1) << int8;
  }
  const Model m = {6, 4, 1, 0, 0};
  const Option opt = PlainOption(true, false);
  LayerPtr layer = MakeArm(m, opt, &ret);
  ASSERT_EQ(ret, 0);
  // A second preparation has no weights left.
  EXPECT_EQ(layer->create_pipeline(opt), -1);
  Tensor out;
  // The 24 weights over 4 outputs fix the input size at 6; one value fewer or more is refused.
  EXPECT_EQ(layer->forward(Floats1d(Coded(5, 1)), out, opt), -1);
  EXPECT_EQ(layer->forward(Floats1d(Coded(7, 1)), out, opt), -1);
  // Switches unlike the preparation's: another precision, or packing off
  // for weights interleaved by 4.
  Option fp16 = opt;
  // The packed weights keep the element type and interleaving chosen at preparation, and forward()
  // must report -1 rather than read them as something else.
  fp16.use_fp16_storage = true;
  EXPECT_EQ(layer->forward(Floats1d(Coded(6, 1)), out, fp16), -1);
  Option unpacked = opt;
  unpacked.use_packing_layout = false;
  EXPECT_EQ(layer->forward(Floats1d(Coded(6, 1)), out, unpacked), -1);
  // `succeeding` is the number of requests granted before the allocator fails. With 0 the first
  // one fails for a vector, a batch and a 3-D input; with 1 the 3-D input gets its flattened copy
  // and fails at the output, so both error returns of that route are reached.
  for (int succeeding : {0, 1}) {
    SCOPED_TRACE(succeeding);
    testing::FailingAllocator failing(succeeding);
    Option failing_opt = opt;
    failing_opt.blob_allocator = &failing;
    failing_opt.workspace_allocator = &failing;
    if (succeeding == 0) {
      EXPECT_EQ(layer->forward(Floats1d(Coded(6, 1)), out, failing_opt), -100);
      EXPECT_EQ(layer->forward(Floats(2, 6, 3, 1, 1, Coded(18, 1)), out, failing_opt),
                -100);
    }
    // The flattened copy of a 3-D input, then the output.
    EXPECT_EQ(layer->forward(Floats(3, 3, 1, 1, 2, Coded(6, 1)), out, failing_opt),
              -100);
  }
}

// Refuses blocks of 4 KiB and more: the prepared weights below, never the
// test's small tensors.
void* SmallBlocksOnly(size_t size) {
  // The smallest prepared weights, 8192 int8 values, take 8192 bytes and the fp32 ones 32768, so
  // the limit refuses them, while the 64 floats of the bias or the scales take 256 bytes and pass.
  // Blocks come from malloc, so free remains the matching hook.
  return size >= 4096 ? nullptr : malloc(size);
}

// Every tensor the preparation makes is checked: a failed one gives -100,
// not a layer that later reads nothing.
TEST(InnerProductArmTest, PreparationReportsTensorsItCannotMake) {
  struct Case {
    const char* name;
    bool int8, bf16, fp16, packing;
  } cases[] = {
      {"fp32 packed", false, false, false, true},
      {"int8", true, false, false, true},
      {"bf16", false, true, false, true},
      {"fp16 packed", false, false, true, true},
      {"fp16 plain", false, false, true, false},
  };
  const int num_input = 128, num_output = 64;  // 8192 weights
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Option opt = PlainOption(c.packing, c.int8);
    opt.use_bf16_storage = c.bf16;
    opt.use_fp16_storage = c.fp16;
    const Model m = {num_input, num_output, 1, 0, c.int8};
    // The loading steps are written out instead of using MakeArm(), because the memory hook may
    // cover create_pipeline() alone: the 32768 bytes of float weights have to load first.
    auto layer = std::make_unique<InnerProductArm>();
    ASSERT_EQ(layer->load_param(*Params(num_output, 1, num_input, 0, c.int8)), 0);
    const std::vector<Tensor> weights = m.weights();
    ModelBinFromTensorArray mb(weights.data(), weights.size());
    ASSERT_EQ(layer->load_model(mb), 0);
    set_memory_hooks(SmallBlocksOnly, free);
    const int ret = layer->create_pipeline(opt);
    set_memory_hooks(malloc, free);
    EXPECT_EQ(ret, -100);
    EXPECT_TRUE(layer->weight_data_packed.empty());
    Tensor out;
    // After a failed preparation forward() has to report the absent weights as an error, and
    // destroy_pipeline() is still called on the half-prepared layer.
    EXPECT_EQ(layer->forward(Floats1d(Coded(num_input, 1)), out, opt), -1);
    layer->destroy_pipeline(opt);
  }
}

}  // namespace
}  // namespace qvex
