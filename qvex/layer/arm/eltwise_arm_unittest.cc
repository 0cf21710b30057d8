// EltwiseArm against Eltwise over ranks, packs and input counts (bit for
// bit in single precision), and the bfloat16 rounding rules.
#include "qvex/layer/arm/eltwise_arm.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/elementwise_testing.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/forced_fp16.h"

namespace qvex {
namespace {

using elementwise_testing::Bf16Truncate;
using elementwise_testing::Bits;
using elementwise_testing::FailingAllocator;
using elementwise_testing::FromBf16;
using elementwise_testing::Packed;
using elementwise_testing::Random;
using elementwise_testing::SameFloat;
using elementwise_testing::ToBf16;
using elementwise_testing::Unpacked;

// A tensor shape: the rank in dims, then the extents. Extents that the rank does not use are 1, so
// w * h * d can be multiplied without looking at dims.
struct Dims {
  int dims, w, h, d, c;
};

// The outer extent decides which packs a shape is tested with. 19 does not divide by 4, so the
// first shape runs unpacked only; the others have outer extents of 4, 8 or 12 and run with both
// packs.
const Dims kShapes[] = {
    {1, 19, 1, 1, 1}, {1, 8, 1, 1, 1},  {2, 3, 8, 1, 1}, {2, 7, 4, 1, 1},
    {3, 5, 3, 1, 8},  {3, 1, 1, 1, 12}, {3, 7, 1, 1, 4}, {4, 3, 2, 2, 8},
    {4, 1, 3, 3, 4},
};

// The extent that packing groups into lanes: w in 1-D, h in 2-D, c in 3-D and 4-D.
int Outer(const Dims& s) { return s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c; }

Tensor Coefficients(const std::vector<float>& k) {
  Tensor t;
  t.create_1d(static_cast<int>(k.size()), 4u, nullptr);
  for (size_t i = 0; i < k.size(); i++)
    t.ptr<float>()[i] = k[i];
  return t;
}

template <typename L>
void Load(L& layer, int op, const std::vector<float>& k) {
  // Parameter 0 is the operation and parameter 1 the weights. The helper returns void because
  // ASSERT_EQ needs that, and a failure there leaves this helper without ending the calling test.
  ParamDict pd;
  pd.set_int(0, op);
  if (!k.empty())
    pd.set_array(1, Coefficients(k));
  ASSERT_EQ(layer.load_param(pd), 0);
}

// One operation with its weights. An empty k leaves parameter 1 unset, so the layer keeps its own
// default. The four weights in kOps also serve the runs with two and three inputs.
struct OpCase {
  int op;
  std::vector<float> k;
};

const OpCase kOps[] = {
    {Eltwise::kProduct, {}},
    {Eltwise::kSum, {}},
    {Eltwise::kSum, {0.5f, -2.f, 1.25f, 3.f}},
    {Eltwise::kMax, {}},
};

TEST(EltwiseArmTest, EqualsGenericBitForBit) {
  for (const Dims& s : kShapes) {
    for (int pack : {1, 4}) {
      if (Outer(s) % pack)
        continue;
      for (bool bf16 : {false, true}) {
        for (int inputs : {2, 3, 4}) {
          SCOPED_TRACE(::testing::Message()
                       << s.dims << "-D (" << s.w << "," << s.h << "," << s.d << ","
                       << s.c << ") pack " << pack << (bf16 ? " bf16" : "")
                       << " inputs " << inputs);
          std::vector<Tensor> plain, packed;
          for (int i = 0; i < inputs; i++) {
            // The seed differs per input, so the inputs are not copies of one another, and the
            // values repeat from run to run.
            Tensor t = Random(s.dims, s.w, s.h, s.d, s.c, -3.f, 3.f, 40 + i);
            // The round trip drops the bits bfloat16 cannot hold. Without it the generic layer
            // would start from more exact values than the packed layer and the bitwise comparison
            // would fail.
            if (bf16)
              t = FromBf16(ToBf16(t));
            plain.push_back(t);
            packed.push_back(bf16 ? ToBf16(Packed(t, pack)) : Packed(t, pack));
          }
          for (const OpCase& c : kOps) {
            SCOPED_TRACE(::testing::Message() << "op " << c.op << " weights "
                                              << c.k.size());
            Eltwise generic;
            EltwiseArm arm;
            Load(generic, c.op, c.k);
            Load(arm, c.op, c.k);
            Option opt;
            opt.use_bf16_storage = bf16;
            // Half storage is switched off so that 16-bit inputs can only mean bfloat16 here.
            opt.use_fp16_storage = false;
            std::vector<Tensor> want(1), got(1);
            // The reference runs on unpacked floats with default options, whatever the pack and
            // storage under test.
            ASSERT_EQ(generic.forward(plain, want, Option()), 0);
            ASSERT_EQ(arm.forward(packed, got, opt), 0);
            ASSERT_EQ(got[0].elempack, packed[0].elempack);
            ASSERT_EQ(got[0].elemsize, packed[0].elemsize);
            const Tensor flat = Unpacked(bf16 ? FromBf16(got[0]) : got[0]);
            // bfloat16 keeps the running result in single precision
            // between inputs and truncates once: the generic fold
            // truncated.
            const size_t n = static_cast<size_t>(s.w) * s.h * s.d;
            for (int q = 0; q < want[0].c; q++)
              for (size_t i = 0; i < n; i++) {
                float w = want[0].channel_ptr<float>(q)[i];
                if (bf16)
                  w = Bf16Truncate(w);
                ASSERT_TRUE(SameFloat(flat.channel_ptr<float>(q)[i], w))
                    << q << " " << i;
              }
          }
        }
      }
    }
  }
}

// In units of 2^-7, the bfloat16 step at 1, a0 is 1 + 1 step and a1 and a2 are 0.75 step each. The
// full sum is 1 + 2.5 steps and truncates to 1 + 2. Truncating after each addition gives 1 + 1.75,
// cut to 1 + 1, and then 1 + 1.75 again, cut to 1 + 1.
TEST(EltwiseArmTest, BFloat16TruncatesOnceAfterTheLastInput) {
  // Values whose single-precision partial sums have low bits set.
  const float a0 = 1.0078125f, a1 = 0.00390625f * 1.5f, a2 = 0.00390625f * 1.5f;
  std::vector<Tensor> in;
  for (float v : {a0, a1, a2}) {
    // Five values are one more than a group of four, so code working in fours has a remainder to
    // handle too.
    Tensor t = elementwise_testing::Empty(1, 5, 1, 1, 1);
    for (int i = 0; i < 5; i++)
      t.ptr<float>()[i] = v;
    in.push_back(ToBf16(t));
  }
  EltwiseArm sum;
  Load(sum, Eltwise::kSum, {});
  Option opt;
  opt.use_bf16_storage = true;
  opt.use_fp16_storage = false;
  std::vector<Tensor> out(1);
  ASSERT_EQ(sum.forward(in, out, opt), 0);
  const float three = Bf16Truncate((a0 + a1) + a2);
  // Guards the constants: if both ways of rounding gave the same value, the loop below would prove
  // nothing.
  ASSERT_NE(three, Bf16Truncate(Bf16Truncate(a0 + a1) + a2));
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(FromBf16(out[0]).ptr<float>()[i], three) << i;
  }
  std::vector<Tensor> two = {in[0], in[1]};
  ASSERT_EQ(sum.forward(two, out, opt), 0);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(FromBf16(out[0]).ptr<float>()[i], Bf16Truncate(a0 + a1)) << i;
  }

  // The workspace of three inputs comes from the workspace allocator.
  FailingAllocator failing;
  opt.workspace_allocator = &failing;
  EXPECT_EQ(sum.forward(in, out, opt), -100);
  // Two inputs need no running result between steps, so the failing workspace allocator must not
  // matter.
  EXPECT_EQ(sum.forward(two, out, opt), 0);
}

// Positive and negative zero compare equal, so the zeros are checked by their bits: the result
// must be +0 whichever input holds it. NaN must win from either side. A plain a > b ? a : b would
// give -0 in lane 0 and 1 in lane 2.
TEST(EltwiseArmTest, MaxOfZerosAndNaNInLanes) {
  Tensor a = elementwise_testing::Empty(1, 4, 1, 1, 1);
  Tensor b = elementwise_testing::Empty(1, 4, 1, 1, 1);
  const float av[4] = {0.f, -0.f, NAN, 1.f}, bv[4] = {-0.f, 0.f, 1.f, NAN};
  for (int i = 0; i < 4; i++) {
    a.ptr<float>()[i] = av[i];
    b.ptr<float>()[i] = bv[i];
  }
  EltwiseArm max;
  Load(max, Eltwise::kMax, {});
  std::vector<Tensor> out(1);
  ASSERT_EQ(max.forward({a, b}, out, Option()), 0);
  EXPECT_EQ(Bits(out[0].ptr<float>()[0]), 0u);
  EXPECT_EQ(Bits(out[0].ptr<float>()[1]), 0u);
  EXPECT_TRUE(isnan(out[0].ptr<float>()[2]));
  EXPECT_TRUE(isnan(out[0].ptr<float>()[3]));
}

// Half precision: the processor is made to report half arithmetic.
class EltwiseArmHalfTest : public ForcedFp16Test {};

// The half nearest to |v| (ties to even), widened.
float NearestHalf(double v) {
  const double a = fabs(v);
  // 65504 is the largest finite half and the next step would be 65536. 65520 lies midway, and the
  // tie goes to infinity.
  if (a >= 65520.0)
    return static_cast<float>(copysign(INFINITY, v));
  int e;
  frexp(a, &e);
  // frexp gives a = m * 2^e with m in [0.5, 1), and a half has 11 significant bits, so the step is
  // 2^(e - 11). For 1.0, e is 1 and the step 2^-10. Below the normal range the step stays at
  // 2^-24. nearbyint resolves ties to even in the default rounding mode.
  const double ulp = ldexp(1.0, std::max(e - 11, -24));
  return static_cast<float>(copysign(nearbyint(a / ulp) * ulp, v));
}

// The callers pass values a half holds exactly, so the rounding of the cast plays no part in the
// results.
Tensor HalfOf(const std::vector<float>& v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<float>()[i] = v[i];
  Tensor h;
  cast_float32_to_float16(t, h, Option());
  return h;
}

float ValueAt(const Tensor& half, int i) {
  Tensor f;
  cast_float16_to_float32(half, f, Option());
  return f.ptr<float>()[i];
}

TEST_F(EltwiseArmHalfTest, RoundingPerPath) {
  // Exact halves whose sums and products need more than 11 bits.
  // a0 = 1 + 2 ulp, a1 = ulp / 8, a2 = ulp / 2 (ulp = 2^-10 at 1): the sum
  // rounded once is 1 + 3 ulp, rounded per step the tie goes to 1 + 2 ulp.
  const float a0 = 1.001953125f, a1 = 0x1p-13f, a2 = 0x1p-11f;
  std::vector<Tensor> in;
  // Six elements make one group of four and two left over, so vector and single-value rounding are
  // both compared with the same expected value.
  for (float v : {a0, a1, a2})
    in.push_back(HalfOf(std::vector<float>(6, v)));
  std::vector<Tensor> two(in.begin(), in.begin() + 2);
  // arithmetic sets use_fp16_arithmetic, three selects all inputs or the first two, and want is
  // expected in every element. With two weighted inputs the weights and the first product are
  // rounded to half before the second product is added unrounded. With three, the weights stay in
  // single precision and the rounding comes once at the end.
  struct Case {
    const char* what;
    bool arithmetic;
    int op;
    std::vector<float> k;
    bool three;
    float want;
  } cases[] = {
      {"storage sum of two", false, Eltwise::kSum, {}, false, NearestHalf(a0 + a1)},
      {"storage product of two", false, Eltwise::kProduct, {}, false,
       NearestHalf(static_cast<double>(a0) * a1)},
      {"storage sum of three", false, Eltwise::kSum, {}, true,
       NearestHalf((a0 + a1) + a2)},
      {"storage product of three", false, Eltwise::kProduct, {}, true,
       NearestHalf((a0 * a1) * a2)},
      {"arithmetic sum of three", true, Eltwise::kSum, {}, true,
       NearestHalf(NearestHalf(a0 + a1) + a2)},
      {"arithmetic max of three", true, Eltwise::kMax, {}, true, a0},
      {"storage weighted two", false, Eltwise::kSum, {0.1f, 3.f}, false,
       NearestHalf(static_cast<double>(NearestHalf(3.f)) * a1 +
                   NearestHalf(static_cast<double>(NearestHalf(0.1f)) * a0))},
      {"storage weighted three", false, Eltwise::kSum, {0.1f, 3.f, -1.f}, true,
       NearestHalf(fmaf(-1.f, a2, fmaf(3.f, a1, 0.1f * a0)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EltwiseArm layer;
    Load(layer, c.op, c.k);
    ASSERT_TRUE(layer.support_fp16_storage);
    Option opt;
    opt.use_fp16_storage = true;
    opt.use_fp16_arithmetic = c.arithmetic;
    std::vector<Tensor> out(1);
    ASSERT_EQ(layer.forward(c.three ? in : two, out, opt), 0);
    ASSERT_EQ(out[0].elemsize, 2u);
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(ValueAt(out[0], i), c.want) << i;
  }
  // The two three-input sums differ: the storage path rounds once.
  EXPECT_NE(NearestHalf((a0 + a1) + a2), NearestHalf(NearestHalf(a0 + a1) + a2));
}

TEST_F(EltwiseArmHalfTest, WorkspaceOfThreeInputs) {
  const Tensor h = HalfOf(std::vector<float>(9, 0.5f));
  const std::vector<Tensor> three = {h, h, h};
  FailingAllocator failing;
  // With half arithmetic off both operations need the workspace for three inputs and must report
  // -100.
  for (int op : {Eltwise::kSum, Eltwise::kMax}) {
    EltwiseArm layer;
    Load(layer, op, {});
    Option opt;
    opt.use_fp16_storage = true;
    opt.use_fp16_arithmetic = false;
    opt.workspace_allocator = &failing;
    std::vector<Tensor> out(1);
    EXPECT_EQ(layer.forward(three, out, opt), -100) << op;
    opt.use_fp16_arithmetic = true;
    // Half arithmetic sums in the output; max takes the storage path.
    EXPECT_EQ(layer.forward(three, out, opt), op == Eltwise::kSum ? 0 : -100) << op;
  }
}

}  // namespace
}  // namespace qvex
