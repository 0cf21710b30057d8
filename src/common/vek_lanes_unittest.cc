/*
 * Checks the four-lane truncation against truncf, bit for bit, over signed zeros, fractions,
 * denormals, values around 2^23, infinities and NaNs.
 */
#include "src/common/vek_lanes.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>

#include "gtest/gtest.h"

namespace {

// Bits are compared because == would take -0 for 0 and would never match a NaN.
uint32_t Bits(float x) {
  uint32_t b;
  memcpy(&b, &x, sizeof(b));
  return b;
}

float FromBits(uint32_t b) {
  float x;
  memcpy(&x, &b, sizeof(x));
  return x;
}

// Every lane must carry truncf's bits, signed zeros and NaN payloads
// included, whatever the other lanes hold.
TEST(VekLanesTest, TruncateQuadGivesTruncfBits) {
  const float inf = std::numeric_limits<float>::infinity();
  const float cases[] = {0.0f,        -0.0f,        0.5f,         -0.5f,
                         0.99999994f, -0.99999994f, 1.0f,         -1.0f,
                         1.5f,        -2.5f,        123.75f,      -65535.9f,
                         8388607.5f,  -8388607.5f,  8388608.0f,   -8388608.0f,
                         8388609.0f,  2147483648.0f, -2147483904.0f, 3.0e38f,
                         -3.0e38f,    inf,          -inf,         1.0e-45f,
                         -1.0e-45f,   1.17549435e-38f, FromBits(0x7fc00001u),
                         FromBits(0xffa00000u)};
  const int count = sizeof(cases) / sizeof(cases[0]);
  // Lanes are filled 7 entries apart, so the first pass holds entries 0, 7, 14 and 21: 0, -1, 2^23
  // and infinity. Over all passes each case visits each lane.
  for (int first = 0; first < count; ++first) {
    float in[4], out[4];
    for (int lane = 0; lane < 4; ++lane)
      in[lane] = cases[(first + lane * 7) % count];
    VekStoreQuad(out, VekTruncateQuad(VekLoadQuad(in)));
    for (int lane = 0; lane < 4; ++lane) {
      const float want = truncf(in[lane]);
      // A NaN is held to the input's bits, because truncf may quiet a signalling NaN and so change
      // them.
      if (isnan(want))
        EXPECT_EQ(Bits(in[lane]), Bits(out[lane])) << "lane " << lane;
      else
        EXPECT_EQ(Bits(want), Bits(out[lane])) << in[lane] << " lane " << lane;
    }
  }
}

}  // namespace
