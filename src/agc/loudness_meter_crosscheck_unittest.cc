// The meter against libebur128's integrated loudness on steady sines. The
// meter's fourth-order filter has single-precision coefficients, which move
// the high-pass corner: below about 300 Hz it reads up to 0.2 LU low, so
// the low sines get their own bound.
#include <ebur128.h>

#include <math.h>

#include <vector>

#include <gtest/gtest.h>

#include "src/agc/loudness_meter.h"

namespace {

TEST(LoudnessMeterCrossCheckTest, SteadySinesAgreeWithLibebur128) {
  struct Case {
    double hz, peak;
    int channels;
    double tolerance;
  };
  const Case cases[] = {{300, 0.5, 1, 0.1},   {440, 0.1, 1, 0.1},   {1000, 0.1, 1, 0.1},
                        {1000, 0.9, 2, 0.1},  {3000, 0.05, 1, 0.1}, {6000, 0.3, 2, 0.1},
                        {10000, 0.2, 1, 0.1}, {500, 0.01, 2, 0.1},  {100, 0.5, 1, 0.25},
                        {200, 0.3, 2, 0.15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz, peak " << c.peak << ", " << c.channels << " ch");
    const int frames = 48000 * 8;
    std::vector<int16_t> x(frames * c.channels);
    for (int i = 0; i < frames; ++i)
      for (int ch = 0; ch < c.channels; ++ch)
        x[i * c.channels + ch] = static_cast<int16_t>(lround(c.peak * 32767 * sin(2 * M_PI * c.hz * i / 48000.0)));
    ebur128_state* st = ebur128_init(c.channels, 48000, EBUR128_MODE_I);
    ASSERT_NE(nullptr, st);
    ASSERT_EQ(EBUR128_SUCCESS, ebur128_add_frames_short(st, x.data(), frames));
    double reference = 0;
    ASSERT_EQ(EBUR128_SUCCESS, ebur128_loudness_global(st, &reference));
    ebur128_destroy(&st);

    VekLoudnessMeter* meter = VekLoudnessMeter_Create();
    ASSERT_NE(nullptr, meter);
    ASSERT_EQ(0, VekLoudnessMeter_AddFrames(meter, x.data(), c.channels, frames));
    float integrated = 0;
    ASSERT_EQ(0, VekLoudnessMeter_Integrated(meter, &integrated));
    EXPECT_NEAR(reference, integrated, c.tolerance);
    VekLoudnessMeter_Free(meter);
  }
}

}  // namespace
