// The echo scenes' own arithmetic, which the scene tests' thresholds rely on.
#include "src/aecns/test/echo_scene.h"

#include <math.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The echo is the far end played through the room response: the direct sum
// at samples spread over the scene, across a silence, and at its very end.
TEST(EchoSceneTest, EchoIsTheFarEndThroughTheRoomResponse) {
  if (!EspeakAvailable())
    GTEST_SKIP() << "espeak-ng is not installed";
  EchoSceneSettings settings;
  settings.rate = 48000;
  settings.seed = 5;
  settings.far_speech = false;
  settings.decay_ms = 150;
  settings.segments = {{kFarOnly, 0.5}, {kSilence, 0.3}, {kDoubleTalk, 0.5}};
  const EchoScene scene = MakeEchoScene(settings);
  ASSERT_FALSE(scene.empty());
  const std::vector<float> h = RoomResponse(settings.rate, settings.echo_delay_ms,
                                            settings.decay_ms, settings.echo_gain_db,
                                            settings.seed);
  ASSERT_EQ(scene.echo.size(), scene.far.size());
  const size_t n = scene.far.size();
  std::vector<size_t> at;
  for (size_t i = 0; i < n; i += 997)
    at.push_back(i);
  at.push_back(n - 1);
  double peak = 0.0;
  for (size_t i : at) {
    double expected = 0.0;
    for (size_t j = 0; j < h.size() && j <= i; ++j)
      expected += static_cast<double>(h[j]) * scene.far[i - j];
    peak = std::max(peak, fabs(expected));
    EXPECT_NEAR(scene.echo[i], expected, 0.01) << "sample " << i;
  }
  EXPECT_GT(peak, 100.0);  // the echo is there to be checked
}

}  // namespace
