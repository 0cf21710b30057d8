// The fused multiply-adds of neon.h round once, as the arm64 instruction
// does, on every build: each lane against fmaf over random triples. Its
// float-to-unsigned conversion follows the arm64 rules.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>

#include "gtest/gtest.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

uint32_t FmaBits(float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  return u;
}

TEST(NeonFmaTest, EveryFormRoundsOnce) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-4.f, 4.f);
  for (int n = 0; n < 2000; n++) {
    float a[4], b[4], c[4], out[4];
    for (int k = 0; k < 4; k++) {
      a[k] = dist(rng);
      b[k] = dist(rng);
      c[k] = dist(rng);
    }
    const float32x4_t va = vld1q_f32(a), vb = vld1q_f32(b), vc = vld1q_f32(c);
    vst1q_f32(out, vfmaq_f32(va, vb, vc));
    for (int k = 0; k < 4; k++)
      ASSERT_EQ(FmaBits(out[k]), FmaBits(fmaf(b[k], c[k], a[k]))) << n << " lane " << k;
    vst1q_f32(out, vfmaq_laneq_f32(va, vb, vc, 2));
    for (int k = 0; k < 4; k++)
      ASSERT_EQ(FmaBits(out[k]), FmaBits(fmaf(b[k], c[2], a[k]))) << n << " lane " << k;
    vst1q_f32(out, vfmaq_lane_f32(va, vb, vget_low_f32(vc), 1));
    for (int k = 0; k < 4; k++)
      ASSERT_EQ(FmaBits(out[k]), FmaBits(fmaf(b[k], c[1], a[k]))) << n << " lane " << k;
    vst1q_f32(out, vfmaq_n_f32(va, vb, c[3]));
    for (int k = 0; k < 4; k++)
      ASSERT_EQ(FmaBits(out[k]), FmaBits(fmaf(b[k], c[3], a[k]))) << n << " lane " << k;
  }
}

}  // namespace
}  // namespace qvex

namespace qvex {
namespace {

// FCVTZU on every build: truncation, 0 for NaN and below 1, saturation at
// 2^32, and the upper half of the range kept.
TEST(NeonConversionTest, FloatToUnsignedFollowsTheArmRules) {
  struct Case {
    float in;
    uint32_t out;
  };
  const Case cases[] = {
      {NAN, 0u},
      {-INFINITY, 0u},
      {-1.f, 0u},
      {-0.75f, 0u},
      {0.99f, 0u},
      {1.5f, 1u},
      {2147483520.f, 2147483520u},
      {2147483648.f, 2147483648u},
      {2999999744.f, 2999999744u},
      {4294967040.f, 4294967040u},
      {4294967296.f, 0xffffffffu},
      {1e20f, 0xffffffffu},
      {INFINITY, 0xffffffffu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The value in each lane position, the others distinct.
    for (int lane = 0; lane < 4; lane++) {
      float in[4] = {3.f, 7.f, 11.f, 13.f};
      in[lane] = c.in;
      uint32_t out[4];
      vst1q_u32(out, vcvtq_u32_f32(vld1q_f32(in)));
      EXPECT_EQ(out[lane], c.out) << "lane " << lane;
      EXPECT_EQ(out[(lane + 1) % 4], static_cast<uint32_t>(in[(lane + 1) % 4]));
    }
  }
}

}  // namespace
}  // namespace qvex
