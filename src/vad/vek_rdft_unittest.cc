#include "src/vad/vek_rdft.h"

#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(VekRdftTest, ImpulseHasAFlatSpectrum) {
  intptr_t ip[256] = {0};
  float w[256];
  float a[512] = {1.0f};
  VekRdft_Transform(512, 1, a, ip, w);
  EXPECT_FLOAT_EQ(a[0], 1.0f);
  EXPECT_FLOAT_EQ(a[1], 1.0f);
  for (int k = 1; k < 256; ++k) {
    EXPECT_NEAR(a[2 * k], 1.0f, 1e-6f) << k;
    EXPECT_NEAR(a[2 * k + 1], 0.0f, 1e-6f) << k;
  }
}

TEST(VekRdftTest, OnesGiveOnlyTheDcTerm) {
  intptr_t ip[256] = {0};
  float w[256];
  float a[512];
  for (float& v : a)
    v = 1.0f;
  VekRdft_Transform(512, 1, a, ip, w);
  EXPECT_NEAR(a[0], 512.0f, 1e-3f);
  for (int k = 1; k < 512; ++k)
    EXPECT_NEAR(a[k], 0.0f, 1e-3f) << k;
}

TEST(VekRdftTest, SineSignOfTheImaginaryPart) {
  // sin(2 pi 3 j / 64) gives I[3] = +32 with the positive-sine convention.
  intptr_t ip[16] = {0};
  float w[32];
  float a[64];
  for (int j = 0; j < 64; ++j)
    a[j] = static_cast<float>(sin(2.0 * M_PI * 3.0 * j / 64.0));
  VekRdft_Transform(64, 1, a, ip, w);
  EXPECT_NEAR(a[7], 32.0f, 1e-4f);
  EXPECT_NEAR(a[6], 0.0f, 1e-4f);
}

TEST(VekRdftTest, ShortInputsTransformAsTheFullTransformDoes) {
  // Lengths whose first stages are copies, and others that take the full
  // transform; values must match exactly (a zero's sign aside).
  struct Case {
    int n;
    int length;
  };
  const Case cases[] = {{16, 1},   {16, 2},   {64, 3},   {64, 8},
                        {128, 16}, {256, 9},  {512, 1},  {512, 17},
                        {512, 32}, {512, 33}, {512, 64}, {512, 200},
                        {1024, 17}, {1024, 128}, {8, 3}};
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) /
           (1 << 22);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " length " << c.length);
    std::vector<float> full(c.n, 0.0f);
    for (int k = 0; k < c.length; ++k)
      full[k] = next();
    full[0] = 1.0f;
    std::vector<float> short_input = full;
    std::vector<intptr_t> ip_full(2 + 64, 0), ip_short(2 + 64, 0);
    std::vector<float> w_full(c.n / 2), w_short(c.n / 2);
    VekRdft_Transform(c.n, 1, full.data(), ip_full.data(), w_full.data());
    VekRdft_ForwardShort(c.n, c.length, short_input.data(), ip_short.data(),
                         w_short.data());
    for (int k = 0; k < c.n; ++k)
      ASSERT_EQ(short_input[k], full[k]) << k;
    // The tables it builds are the full transform's.
    EXPECT_EQ(ip_short[0], ip_full[0]);
    EXPECT_EQ(ip_short[1], ip_full[1]);
    for (int k = 0; k < c.n / 2; ++k)
      ASSERT_EQ(w_short[k], w_full[k]) << k;
  }
}

TEST(VekRdftTest, TablesAreBuiltOnceAndRebuiltIdentically) {
  intptr_t ip[256] = {0};
  float w[256] = {0};
  float zeros[512] = {0};
  VekRdft_Transform(512, 1, zeros, ip, w);
  EXPECT_EQ(ip[0], 128);  // twiddle entries n / 4
  EXPECT_EQ(ip[1], 128);  // cosine entries n / 4
  // The cosine table: c[0] = cos(pi / 4), c[j] = 0.5 cos(pi j / 256).
  const float* c = w + 128;
  EXPECT_NEAR(c[0], cos(M_PI / 4), 1e-7);
  EXPECT_NEAR(c[64], 0.5 * cos(M_PI / 4), 1e-7);
  EXPECT_NEAR(c[10], 0.5 * cos(M_PI / 4 * 10 / 64), 1e-7);
  EXPECT_NEAR(c[128 - 10], 0.5 * sin(M_PI / 4 * 10 / 64), 1e-7);
  // The twiddles are the first quadrant of e^(i 2 pi q / 256), q < 64, in
  // bit-reversed order: q = 1 (binary 000001) sits at 32 (100000).
  EXPECT_FLOAT_EQ(w[0], 1.0f);
  EXPECT_FLOAT_EQ(w[1], 0.0f);
  EXPECT_NEAR(w[64], cos(2 * M_PI / 256), 1e-7);
  EXPECT_NEAR(w[65], sin(2 * M_PI / 256), 1e-7);

  intptr_t ip_first[256];
  float w_first[256];
  memcpy(ip_first, ip, sizeof(ip));
  memcpy(w_first, w, sizeof(w));
  // A second call builds nothing: a table scribbled over stays scribbled.
  w[200] = 42.0f;
  VekRdft_Transform(512, 1, zeros, ip, w);
  EXPECT_EQ(w[200], 42.0f);
  // Zeroing the work area forces a rebuild with identical values.
  memset(ip, 0, sizeof(ip));
  memset(w, 0, sizeof(w));
  VekRdft_Transform(512, 1, zeros, ip, w);
  EXPECT_EQ(memcmp(w, w_first, sizeof(w)), 0);
  EXPECT_EQ(ip[0], ip_first[0]);
  EXPECT_EQ(ip[1], ip_first[1]);
}

TEST(VekRdftTest, BitReverseIsTheBitReversalPermutation) {
  for (int n : {8, 16, 32, 64, 128, 256, 512}) {
    SCOPED_TRACE(n);
    const int points = n / 2;
    int bits = 0;
    while ((1 << bits) < points)
      ++bits;
    std::vector<float> a(n);
    for (int i = 0; i < n; ++i)
      a[i] = static_cast<float>(i);
    intptr_t ip[64] = {0};
    VekRdft_BitReverse(n, ip, a.data());
    for (int k = 0; k < points; ++k) {
      int r = 0;
      for (int b = 0; b < bits; ++b)
        r |= ((k >> b) & 1) << (bits - 1 - b);
      EXPECT_EQ(a[2 * k], 2.0f * r) << k;
      EXPECT_EQ(a[2 * k + 1], 2.0f * r + 1) << k;
    }
  }
}

}  // namespace
