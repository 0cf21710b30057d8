#include "sdk/voxcore/denoise/zr_denoise_processor.h"

#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace voxcore {
namespace {

TEST(ZRDenoiseProcessorTest, StrategyDecidesWhetherAnEngineIsMade) {
  struct Case {
    int32_t strategy, rate, channels;
    bool made;
  };
  const Case cases[] = {
      {0, 16000, 1, false}, {1, 16000, 1, true},  {2, 48000, 2, true},
      {3, 16000, 1, true},  {4, 16000, 1, false}, {-1, 16000, 1, false},
      {3, 0, 1, false},     {3, 16000, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.strategy << " " << c.rate << " " << c.channels);
    test::LogCapture log;
    ZRDenoiseProcessor denoise;
    EXPECT_EQ(c.made, denoise.SetStrategy(c.strategy, c.rate, c.channels));
    EXPECT_EQ(c.made, denoise.has_engine());
    EXPECT_EQ(1, log.Count("[voxcore-denoise]SetStrategy: strategy=" +
                           std::to_string(c.strategy) +
                           " sr=" + std::to_string(c.rate) +
                           " ch=" + std::to_string(c.channels)));
  }
}

TEST(ZRDenoiseProcessorTest, PassesMonoThroughAndMixesStereo) {
  ZRDenoiseProcessor denoise;
  std::vector<int16_t> mono = {1, -2, 32767, -32768};
  std::vector<int16_t> original = mono;
  ASSERT_TRUE(denoise.SetStrategy(3, 16000, 1));
  denoise.Process(mono.data(), 16000, 1, mono.size());
  EXPECT_EQ(original, mono);

  std::vector<int16_t> stereo = {100, 300, 32767, 32767, -32768, -32768, 5, -6};
  ASSERT_TRUE(denoise.SetStrategy(3, 16000, 2));
  denoise.Process(stereo.data(), 16000, 2, 4);
  EXPECT_EQ(
      (std::vector<int16_t>{200, 200, 32767, 32767, -32768, -32768, 0, 0}),
      stereo);

  // Without an engine nothing changes.
  std::vector<int16_t> untouched = {100, 300};
  ASSERT_FALSE(denoise.SetStrategy(0, 16000, 2));
  denoise.Process(untouched.data(), 16000, 2, 1);
  EXPECT_EQ((std::vector<int16_t>{100, 300}), untouched);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
