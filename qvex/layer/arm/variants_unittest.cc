// Differential harness: each optimised class against its generic class with
// the same parameters, over a table of shapes, packs and options. Data that
// the conversion carries exactly must come out bit-identical; where the
// optimised class rounds differently by design (half precision inside
// vector blocks), the difference is bounded per precision.
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/cast_arm.h"
#include "qvex/layer/arm/packing_arm.h"
#include "qvex/layer/cast.h"
#include "qvex/layer/packing.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

struct Shape {
  int dims, w, h, d, c;
};

// Shapes around the vector tile of 4 lanes and the 16-scalar block: one
// tile, several, one below and above, odd widths.
const Shape kShapes[] = {
    {1, 16, 1, 1, 1}, {1, 19, 1, 1, 1}, {2, 3, 8, 1, 1}, {2, 4, 16, 1, 1},
    {3, 1, 1, 1, 8},  {3, 5, 3, 1, 8},  {3, 4, 4, 1, 16}, {3, 7, 1, 1, 24},
    {4, 3, 2, 2, 8},  {3, 19, 1, 1, 8},
};

Tensor MakeTensor(const Shape& s, size_t lane, int pack, uint32_t seed) {
  Tensor t;
  const size_t elemsize = lane * pack;
  const int outer = (s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c) / pack;
  if (s.dims == 1)
    t.create_1d_packed(outer, elemsize, pack, nullptr);
  else if (s.dims == 2)
    t.create_2d_packed(s.w, outer, elemsize, pack, nullptr);
  else if (s.dims == 3)
    t.create_3d_packed(s.w, s.h, outer, elemsize, pack, nullptr);
  else
    t.create_4d_packed(s.w, s.h, s.d, outer, elemsize, pack, nullptr);
  std::mt19937 rng(seed);
  // Integer-valued floats (exact in every format used here) as bytes.
  unsigned char* p = t.ptr<unsigned char>();
  const size_t bytes = t.total() * t.elemsize;
  for (size_t i = 0; i + lane <= bytes; i += lane) {
    const float v = static_cast<float>(static_cast<int>(rng() % 255) - 127);
    if (lane == 4)
      memcpy(p + i, &v, 4);
    else if (lane == 2) {
      const uint16_t h = float32_to_float16(v);
      memcpy(p + i, &h, 2);
    } else {
      p[i] = static_cast<unsigned char>(static_cast<int>(v));
    }
  }
  return t;
}

// Compares the meaningful elements (channel padding excluded).
::testing::AssertionResult SameElements(const Tensor& a, const Tensor& b) {
  if (a.dims != b.dims || a.w != b.w || a.h != b.h || a.d != b.d || a.c != b.c ||
      a.elemsize != b.elemsize || a.elempack != b.elempack)
    return ::testing::AssertionFailure()
           << "shape (" << a.dims << "," << a.w << "," << a.h << "," << a.c << ","
           << a.elempack << ") vs (" << b.dims << "," << b.w << "," << b.h << ","
           << b.c << "," << b.elempack << ")";
  const size_t bytes = static_cast<size_t>(a.w) * a.h * a.d * a.elemsize;
  for (int q = 0; q < a.c; q++) {
    const unsigned char* pa = a.channel_ptr<const unsigned char>(q);
    const unsigned char* pb = b.channel_ptr<const unsigned char>(q);
    for (size_t i = 0; i < bytes; i++)
      if (pa[i] != pb[i])
        return ::testing::AssertionFailure() << "channel " << q << " byte " << i;
  }
  return ::testing::AssertionSuccess();
}

TEST(PackingVariantsTest, OptimisedMatchesGenericBitForBit) {
  struct Pair {
    size_t lane;
    int from, to;
  } pairs[] = {{4, 1, 4}, {4, 4, 1}, {2, 1, 4}, {2, 4, 1}, {2, 1, 8},
               {2, 8, 1}, {2, 4, 8}, {2, 8, 4}, {1, 1, 8}, {1, 8, 1}};
  for (const auto& pair : pairs) {
    for (const Shape& s : kShapes) {
      const int outer = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
      if (outer % pair.from != 0)
        continue;
      SCOPED_TRACE(::testing::Message() << "lane " << pair.lane << " " << pair.from
                                      << "->" << pair.to << " dims " << s.dims
                                      << " w " << s.w << " h " << s.h << " c " << s.c);
      const Tensor in = MakeTensor(s, pair.lane, pair.from, 7);
      ParamDict pd;
      pd.set_int(0, pair.to);
      Packing generic;
      PackingArm optimised;
      generic.load_param(pd);
      optimised.load_param(pd);
      Option opt;
      opt.use_bf16_storage = true;  // takes the 16-bit path on every CPU
      Tensor expect, got;
      ASSERT_EQ(generic.forward(in, expect, opt), 0);
      ASSERT_EQ(optimised.forward(in, got, opt), 0);
      EXPECT_TRUE(SameElements(expect, got));
    }
  }
}

TEST(CastVariantsTest, OptimisedMatchesGeneric) {
  struct Pair {
    int from, to;
    size_t lane;
  } pairs[] = {{1, 2, 4}, {2, 1, 2}, {3, 1, 1}, {1, 4, 4}, {4, 1, 2}};
  for (const auto& pair : pairs) {
    for (const Shape& s : kShapes) {
      for (int pack : {1, 4}) {
        const int outer = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
        if (outer % pack != 0)
          continue;
        SCOPED_TRACE(::testing::Message() << pair.from << "->" << pair.to << " dims "
                                        << s.dims << " w " << s.w << " c " << s.c
                                        << " pack " << pack);
        const Tensor in = MakeTensor(s, pair.lane, pack, 11);
        ParamDict pd;
        pd.set_int(0, pair.from);
        pd.set_int(1, pair.to);
        Cast generic;
        CastArm optimised;
        generic.load_param(pd);
        optimised.load_param(pd);
        Tensor expect, got;
        ASSERT_EQ(generic.forward(in, expect, Option()), 0);
        ASSERT_EQ(optimised.forward(in, got, Option()), 0);
        // Integer values up to 127 are exact in half, bfloat16 and float.
        EXPECT_TRUE(SameElements(expect, got));
      }
    }
  }
}

TEST(CastVariantsTest, HalfRoundingInsideBlocksAndTowardZeroInTheTail) {
  // 19 scalars: one block of 16, then a tail of 3.
  Tensor in;
  in.create_1d(19, 4u, nullptr);
  for (int i = 0; i < 19; i++)
    in.ptr<float>()[i] = 1.000732421875f;  // 1 + 2^-11 + 2^-12
  in.ptr<float>()[0] = 65520.f;
  in.ptr<float>()[18] = 65520.f;
  ParamDict pd;
  pd.set_int(0, 1);
  pd.set_int(1, 2);
  CastArm cast;
  cast.load_param(pd);
  Tensor out;
  ASSERT_EQ(cast.forward(in, out, Option()), 0);
  const uint16_t* h = out.ptr<uint16_t>();
  EXPECT_EQ(h[0], 0x7C00);   // block: rounds to infinity
  EXPECT_EQ(h[1], 0x3C01);   // block: 1 + 2^-10
  EXPECT_EQ(h[16], 0x3C00);  // tail: toward zero
  EXPECT_EQ(h[18], 0x7BFF);  // tail: 65504
  // Against a double reference: within half an ulp in blocks, one ulp in
  // the tail.
  for (int i = 1; i < 18; i++) {
    const double err = float16_to_float32(h[i]) - 1.000732421875;
    EXPECT_LE(err < 0 ? -err : err, 1.0 / 1024) << i;
  }
}

TEST(CastVariantsTest, Bfloat16RoundsOnlyWithTheFeature) {
  Tensor in;
  in.create_1d(5, 4u, nullptr);
  uint32_t bits = 0x3F808001;  // just above the tie 1 + 2^-8
  for (int i = 0; i < 5; i++)
    memcpy(in.ptr<float>() + i, &bits, 4);
  ParamDict pd;
  pd.set_int(0, 1);
  pd.set_int(1, 4);
  CastArm cast;
  cast.load_param(pd);
  Tensor out;
  ASSERT_EQ(cast.forward(in, out, Option()), 0);
  const uint16_t expect = cpu_support_arm_bf16() ? 0x3F81 : 0x3F80;
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(out.ptr<uint16_t>()[i], expect) << i;
  EXPECT_EQ(float32_to_bfloat16_rounded(1.f + 1.f / 256), 0x3F80);  // tie to even
}

}  // namespace
}  // namespace qvex
