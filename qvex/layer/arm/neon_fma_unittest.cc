// The fused multiply-adds of neon.h round once, as the arm64 instruction
// does, on every build: each lane against fmaf over random triples.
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
