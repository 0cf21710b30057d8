/*
 * Drives the monitor by hand with frame writes, frame reads and a fake clock, then checks its
 * counters, health score, state and log text. A write adds to the cached time, a read with a null
 * frame counts as hunger, and a write beyond the maximum cache counts as overflow. Time moves only
 * through AdvanceMs, so delays and report intervals are exact and no test sleeps.
 */
#include "audio/engine2/audio_track_health_monitor.h"

#include "audio/common/test/fake_audio_clock.h"
#include "audio/common/test/test_signals.h"
#include "audio/engine2/audio_track.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

// 16000 Hz mono for 20 ms is 320 samples; the tests rely on each frame counting as 20 ms of cache.
std::shared_ptr<AudioFrame> Frame20Ms() {
  return std::make_shared<AudioFrame>(
      test::SineFrame(16000, 1, 20, 440, 1000));
}

class HealthMonitorTest : public testing::Test {
 protected:
  test::FakeAudioClock clock_;
};

TEST_F(HealthMonitorTest, HungerReads) {
  AudioTrackHealthMonitor monitor(kExternalPlayout, "t", &clock_);
  // A null frame stands for a read that found nothing: its 20 ms count both as work and as hunger.
  monitor.OnFrameRead(nullptr, 20);
  EXPECT_EQ(20, monitor.total_work_ms());
  EXPECT_EQ(20, monitor.total_hunger_ms());
  EXPECT_EQ(-1, monitor.health());
  EXPECT_EQ(AudioTrackHealthMonitor::kHunger, monitor.state());
  // The second miss in a row extends the same run to 20 + 20 = 40 ms and lowers health by one
  // more.
  monitor.OnFrameRead(nullptr, 20);
  EXPECT_EQ(40, monitor.max_hunger_ms());
  EXPECT_EQ(-2, monitor.health());
  // A successful read returns to normal; a later hunger run starts afresh.
  monitor.OnFrameWritten(Frame20Ms());
  EXPECT_EQ(AudioTrackHealthMonitor::kNormal, monitor.state());
  EXPECT_EQ(0, monitor.health());
  // The new run is 20 ms long, so the maximum stays at 40 while the total grows to 40 + 20 = 60.
  monitor.OnFrameRead(nullptr, 20);
  EXPECT_EQ(40, monitor.max_hunger_ms());
  EXPECT_EQ(60, monitor.total_hunger_ms());
}

TEST_F(HealthMonitorTest, OverflowBeyondMaximumCache) {
  AudioTrackHealthMonitor monitor(kExternalPlayout, "t", &clock_);
  monitor.SetMaxCacheMs(100);
  // Six frames are 120 ms against a maximum of 100: the cache stops at 100 and the last 20 ms are
  // overflow.
  for (int i = 0; i < 6; ++i)
    monitor.OnFrameWritten(Frame20Ms());
  EXPECT_EQ(100, monitor.cache_ms());
  EXPECT_EQ(20, monitor.total_overflow_ms());
  EXPECT_EQ(20, monitor.max_overflow_ms());
  EXPECT_EQ(1, monitor.health());
  EXPECT_EQ(AudioTrackHealthMonitor::kOverflow, monitor.state());
  // Nothing was read in between, so the overflow run goes on from 20 to 40 ms.
  monitor.OnFrameWritten(Frame20Ms());
  EXPECT_EQ(40, monitor.max_overflow_ms());
  EXPECT_EQ(2, monitor.health());
}

TEST_F(HealthMonitorTest, ReadDelayThreshold) {
  // The pairs sit on both sides of the limit, which is the minimum cache plus 60 ms: 59 passes and
  // 60 counts with no minimum, 159 passes and 160 counts with a minimum of 100.
  struct Case {
    int32_t min_cache;
    int64_t wait_ms;
    int32_t abnormal;
  } cases[] = {{0, 59, 0}, {0, 60, 1}, {100, 159, 0}, {100, 160, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_cache << " " << c.wait_ms);
    AudioTrackHealthMonitor monitor(kVoicePublish, "t", &clock_);
    monitor.SetMinCacheMs(c.min_cache);
    auto frame = Frame20Ms();
    // The same frame object is written and later read, so the clock advance between the two is the
    // delay measured.
    monitor.OnFrameWritten(frame);
    clock_.AdvanceMs(c.wait_ms);
    monitor.OnFrameRead(frame, 20);
    EXPECT_EQ(c.abnormal, monitor.abnormal_read_delays());
    EXPECT_EQ(c.wait_ms, monitor.max_read_delay_ms());
    EXPECT_EQ(0, monitor.cache_ms());
  }
}

TEST_F(HealthMonitorTest, ReportsAtMostEveryTenSecondsAndAtDestruction) {
  test::LogCapture log;
  {
    AudioTrackHealthMonitor monitor(kBgmSourcePlayout, "bgm", &clock_);
    // The loop covers 100 x 20 = 2000 ms, too short for a second report. The one report comes from
    // the first read, which is why its totals stand at 20.
    for (int i = 0; i < 100; ++i) {
      monitor.OnFrameRead(nullptr, 20);
      clock_.AdvanceMs(20);
    }
    EXPECT_EQ(1, log.Count("AudioTrack(BgmSourcePlayout) track id(bgm)"));
    EXPECT_EQ(1, log.Count("track health:-1, total work duration(ms):20, "
                           "total hunger duration(ms):20, max hunger "
                           "duration(ms):20, total overflow duration(ms):0, "
                           "max overflow duration(ms):0, max cache "
                           "size(ms):2000, max frame read delay(ms):0, "
                           "current cache size(ms):0, abnormal frame read "
                           "delay counts:0"));
    // With the 2000 ms already passed this makes 10001 ms since the first report, just over the
    // interval.
    clock_.AdvanceMs(10000 - 2000 + 1);
    monitor.OnFrameRead(nullptr, 20);
    EXPECT_EQ(2, log.Count("AudioTrack(BgmSourcePlayout) track id(bgm)"));
  }
  EXPECT_EQ(3, log.Count("AudioTrack(BgmSourcePlayout) track id(bgm)"));
  // A track that was always healthy still reports once when destroyed.
  { AudioTrackHealthMonitor healthy(kVoicePublish, "ok", &clock_); }
  EXPECT_EQ(1, log.Count("AudioTrack(VoicePublish) track id(ok) track "
                         "health:0"));
}

TEST_F(HealthMonitorTest, ResetKeepsTotals) {
  AudioTrackHealthMonitor monitor(kVoicePublish, "t", &clock_);
  monitor.OnFrameWritten(Frame20Ms());
  // The null read leaves hunger in both the state and the totals, so Reset can be seen to clear
  // the one and keep the other.
  monitor.OnFrameRead(nullptr, 20);
  monitor.Reset();
  EXPECT_EQ(0, monitor.cache_ms());
  EXPECT_EQ(AudioTrackHealthMonitor::kNormal, monitor.state());
  EXPECT_EQ(20, monitor.total_hunger_ms());
  // The pending list is gone: a read finds no delay to measure.
  clock_.AdvanceMs(500);
  monitor.OnFrameRead(Frame20Ms(), 20);
  EXPECT_EQ(0, monitor.abnormal_read_delays());
}

}  // namespace
}  // namespace nuvela
