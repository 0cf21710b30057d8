#include "audio/engine2/io_service/audio_timestamp_correction_tool.h"

#include "audio/common/audio_config_keys.h"
#include "audio/common/test/fake_audio_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

constexpr int32_t kChunk = 3840;  // 20 ms of 48 kHz stereo

class TimestampCorrectionTest : public testing::Test {
 protected:
  uint32_t now() { return clock_.timestamps()->Now(); }

  test::FakeAudioClock clock_;
};

TEST_F(TimestampCorrectionTest, OnTimeChunksFollowTheDataLength) {
  AudioTimestampCorrectionTool tool(1, clock_.timestamps(), &clock_);
  tool.SetFormat(48000, 2, kChunk);
  const uint32_t start = now();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(start + 20u * i, tool.GetTimestamp(kChunk));
    clock_.AdvanceMs(20);
  }
}

TEST_F(TimestampCorrectionTest, LagBeyondThresholdJumpsToTheClock) {
  AudioTimestampCorrectionTool tool(1, clock_.timestamps(), &clock_);
  EXPECT_EQ(100u, tool.threshold_ms());
  tool.SetFormat(48000, 2, kChunk);
  const uint32_t start = now();
  EXPECT_EQ(start, tool.GetTimestamp(kChunk));
  // 100 ms late is within the threshold: the derived time stays.
  clock_.AdvanceMs(120);
  EXPECT_EQ(start + 20, tool.GetTimestamp(kChunk));
  // 150 ms late: jump to the clock; the next chunk one chunk later.
  clock_.AdvanceMs(170 - 120 + 130);
  const uint32_t late = now();
  EXPECT_EQ(late, tool.GetTimestamp(kChunk));
  clock_.AdvanceMs(20);
  EXPECT_EQ(late + 20, tool.GetTimestamp(kChunk));
}

TEST_F(TimestampCorrectionTest, AheadOfTheClockIsPulledBack) {
  test::LogCapture log;
  // The logging pipeline drops a line whose figures repeat its site's last
  // line: a threshold no other test uses keeps this line's figures new.
  const std::string& key =
      AudioConfigKeys::GetInstance().timestamp_correction_threshold_ms;
  static int run = 0;
  const int32_t threshold = 1000 + run++;
  SetConfigValue(key, threshold, kMemory, std::nullopt);
  AudioTimestampCorrectionTool tool(1, clock_.timestamps(), &clock_);
  ResetConfig(key, kMemory);
  tool.SetFormat(48000, 2, kChunk);
  const uint32_t start = now();
  EXPECT_EQ(start, tool.GetTimestamp(kChunk));
  // Chunks arrive back to back with no time passing: each derived time is
  // ahead, stamped 10 ms earlier, and the count loses 10 ms.
  EXPECT_EQ(start + 20 - 10, tool.GetTimestamp(kChunk));
  EXPECT_EQ(start + 30 - 10, tool.GetTimestamp(kChunk));
  EXPECT_EQ(start + 40 - 10, tool.GetTimestamp(kChunk));
  EXPECT_EQ(1, log.Count("timestamp by data length slow down count: 1, "
                         "max timestamp offset: " +
                         std::to_string(threshold)));
  int lines = log.Count("slow down count");
  clock_.AdvanceMs(4000);
  for (int i = 0; i < 100; ++i)
    tool.GetTimestamp(kChunk);
  EXPECT_EQ(lines, log.Count("slow down count"));
}

TEST_F(TimestampCorrectionTest, ModesAndFormatChanges) {
  AudioTimestampCorrectionTool clock_only(0, clock_.timestamps(), &clock_);
  AudioTimestampCorrectionTool length_only(2, clock_.timestamps(), &clock_);
  clock_only.SetFormat(16000, 1, 640);
  length_only.SetFormat(16000, 1, 640);
  const uint32_t start = now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(now(), clock_only.GetTimestamp(640));
    EXPECT_EQ(start + 20u * i, length_only.GetTimestamp(640));
    clock_.AdvanceMs(500);  // far behind: only mode 1 would correct
  }
  // The same format keeps the count; a new one sets a new base.
  length_only.SetFormat(16000, 1, 640);
  EXPECT_EQ(start + 400, length_only.GetTimestamp(640));
  length_only.SetFormat(8000, 1, 320);
  EXPECT_EQ(now(), length_only.GetTimestamp(320));
  clock_.AdvanceMs(7);
  length_only.Reset();
  EXPECT_EQ(now(), length_only.GetTimestamp(320));
}

TEST_F(TimestampCorrectionTest, ThresholdFromConfiguration) {
  const std::string& key =
      AudioConfigKeys::GetInstance().timestamp_correction_threshold_ms;
  SetConfigValue(key, 40, kMemory, std::nullopt);
  AudioTimestampCorrectionTool tool(1, clock_.timestamps(), &clock_);
  ResetConfig(key, kMemory);
  EXPECT_EQ(40u, tool.threshold_ms());
  tool.SetFormat(16000, 1, 640);
  tool.GetTimestamp(640);
  clock_.AdvanceMs(65);  // 45 ms late
  EXPECT_EQ(now(), tool.GetTimestamp(640));
}

TEST_F(TimestampCorrectionTest, InvalidFormatFallsBackToTheClock) {
  struct Case {
    int32_t rate;
    int32_t channels;
  } cases[] = {{0, 1}, {16000, 0}, {-8000, 1}, {16000, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels);
    AudioTimestampCorrectionTool tool(1, clock_.timestamps(), &clock_);
    tool.SetFormat(c.rate, c.channels, 640);
    EXPECT_EQ(now(), tool.GetTimestamp(640));
    clock_.AdvanceMs(3);
    EXPECT_EQ(now(), tool.GetTimestamp(640));
  }
}

}  // namespace
}  // namespace nuvela
