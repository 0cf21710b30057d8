/*
 * Checks when audio I/O figures are summed, averaged and published. The first group shares a
 * fixture that installs a timer on a manual queue as the audio state timer, feeds
 * AudioIoStatistics or DeviceHealthMonitor and reads the global capture and playout states. The
 * later health tests step a fake clock and call OnTimer() by hand, so the test itself sets the
 * elapsed time. The last test compares the status printer's report text word for word.
 */
#include "audio/engine2/audio_device2/audio_io_statistics.h"

#include "audio/common/test/fake_audio_clock.h"

#include "audio/engine2/audio_device2/device_health_monitor.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace {

class AudioIoStatisticsTest : public ::testing::Test {
 protected:
  // The members exist before this body runs and are destroyed after the destructor body, so the
  // global pointer refers to timer_ only while it is alive.
  AudioIoStatisticsTest() { SetAudioStateTimerForTesting(&timer_); }
  ~AudioIoStatisticsTest() override { SetAudioStateTimerForTesting(nullptr); }

  // Runs the timer's 500 ms ticks up to the next end of a 2 s window.
  void EndWindow() {
    queue_->RunUntilIdle();  // the timer's start task, when pending
    const int64_t start = timer_.tick_count();
    int runs = 0;
    // At least one new tick is needed, so a call made exactly at a window end runs a whole further
    // window: from tick 5 the loop stops at 8, from tick 8 at 12.
    while (timer_.tick_count() == start || timer_.tick_count() % 4 != 0) {
      ASSERT_TRUE(queue_->RunNext());
      // Turns a timer that no longer ticks into a failure instead of an endless loop. A failed
      // ASSERT leaves only EndWindow(); the calling test goes on.
      ASSERT_LT(++runs, 100);
    }
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  StatusCenterDataProcessingTimer timer_{queue_};
};

TEST_F(AudioIoStatisticsTest, ProcessTimeIsPublishedPerTwoSecondsOfAudio) {
  AudioIoStatistics stats;
  // 99 requests of 20 ms: 1980 ms of audio, nothing published yet.
  for (int i = 0; i < 99; ++i)
    stats.AccumulateProcessTime(i % 2, 20.0f);
  EXPECT_EQ(-1, GetAudioPlayoutState()->playout_process_count.Get(-1));
  stats.AccumulateProcessTime(3, 20.0f);
  // i % 2 gave 1 for the 49 odd values of i below 99. The hundredth request adds 3 and completes
  // 100 * 20 = 2000 ms, which publishes 52.
  EXPECT_EQ(49 + 3, GetAudioPlayoutState()->playout_process_count.Get(-1));
  // The next period starts from zero.
  for (int i = 0; i < 100; ++i)
    stats.AccumulateProcessTime(1, 20.0f);
  EXPECT_EQ(100, GetAudioPlayoutState()->playout_process_count.Get(-1));
}

TEST_F(AudioIoStatisticsTest, IoMillisecondsPerDirectionRestartWithMonitoring) {
  AudioIoStatistics stats;
  stats.StartMonitoring(AudioIoStatistics::kCapture);
  stats.OnIoData(AudioIoStatistics::kCapture, 20);
  stats.OnIoData(AudioIoStatistics::kCapture, 20);
  stats.OnIoData(AudioIoStatistics::kProcessedCapture, 20);
  // Counted although playout was never started: the sums do not depend on monitoring.
  stats.OnIoData(AudioIoStatistics::kPlayout, 10);
  stats.OnIoData(7, 10);  // no such direction
  EXPECT_TRUE(stats.IsMonitoring(AudioIoStatistics::kCapture));
  EXPECT_FALSE(stats.IsMonitoring(AudioIoStatistics::kPlayout));
  EXPECT_EQ(40, stats.GetIoMs(AudioIoStatistics::kCapture));
  EXPECT_EQ(20, stats.GetIoMs(AudioIoStatistics::kProcessedCapture));
  EXPECT_EQ(10, stats.GetIoMs(AudioIoStatistics::kPlayout));
  stats.StopMonitoring(AudioIoStatistics::kCapture);
  EXPECT_FALSE(stats.IsMonitoring(AudioIoStatistics::kCapture));
  // A new start of capture clears both the kCapture and the kProcessedCapture sum, while playout
  // keeps its 10 ms.
  stats.StartMonitoring(AudioIoStatistics::kCapture);
  EXPECT_EQ(0, stats.GetIoMs(AudioIoStatistics::kCapture));
  EXPECT_EQ(0, stats.GetIoMs(AudioIoStatistics::kProcessedCapture));
  EXPECT_EQ(10, stats.GetIoMs(AudioIoStatistics::kPlayout));
}

TEST_F(AudioIoStatisticsTest, DeviceInfoKeptPerSource) {
  AudioIoStatistics stats;
  AudioDeviceProperties recorder;
  recorder.source = kAudioSourceRecorder;
  recorder.sample_rate = 16000;
  AudioDeviceProperties player;
  player.source = kAudioSourcePlayer;
  player.sample_rate = 48000;
  stats.UpdateDeviceInfo(recorder);
  stats.UpdateDeviceInfo(player);
  EXPECT_EQ(16000, stats.GetDeviceInfo(kAudioSourceRecorder).sample_rate);
  EXPECT_EQ(48000, stats.GetDeviceInfo(kAudioSourcePlayer).sample_rate);
}

TEST_F(AudioIoStatisticsTest, HealthGoesToEachDirectionsValue) {
  DeviceHealthMonitor monitor;
  monitor.ReportHealth(DeviceHealthMonitor::kRecorder, 70);
  monitor.ReportHealth(DeviceHealthMonitor::kLoopback, 30);
  monitor.ReportHealth(DeviceHealthMonitor::kPlayer, 80);
  // Two player reports in one window are published as their mean, (80 + 60) / 2 = 70.
  monitor.ReportHealth(DeviceHealthMonitor::kPlayer, 60);
  monitor.ReportHealth(9, 1);  // ignored
  std::shared_ptr<AudioCaptureState> capture = GetAudioCaptureState();
  EXPECT_EQ(70, capture->recorder_health.Get(-1));
  EXPECT_EQ(30, capture->loopback_health.Get(-1));
  // The recorder and loopback values can be read at once, the player value only after the 2 s
  // window has ended.
  EXPECT_EQ(-1, GetAudioPlayoutState()->player_health.Get(-1));
  EndWindow();
  EXPECT_EQ(70, GetAudioPlayoutState()->player_health.Get(-1));
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

// Health is audio ms per elapsed ms on the 2000 scale; no audio at all is
// published as 0 once the 5 s grace after the start is over.
TEST(DeviceHealthMonitorTest, HealthFollowsTheAudioRate) {
  // The audio per second is blocks_per_second * 20 ms: 50 blocks give 1000 ms, hence 2000 on the
  // scale, and 25 give 500 ms, hence 1000.
  struct Case {
    const char* what;
    int blocks_per_second;  // of 20 ms
    int expected;
  } cases[] = {{"real time", 50, 2000}, {"half rate", 25, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeAudioClock clock;
    StatusCenterDataProcessingTimer timer(
        std::make_shared<test::ManualDispatchQueue>());
    auto monitor = std::make_shared<DeviceHealthMonitor>(
        DeviceHealthMonitor::kRecorder, &clock, &timer);
    monitor->Start();
    for (int second = 0; second < 6; ++second) {
      for (int b = 0; b < c.blocks_per_second; ++b) {
        monitor->OnIoData(20);
        clock.AdvanceMs(1000 / c.blocks_per_second);
      }
      // Ticks at 2, 4 and 6 s, so the last one falls after the 5 s grace.
      if (second % 2 == 1)
        monitor->OnTimer();
    }
    // The tolerance is 2 percent: 40 around 2000 and 20 around 1000.
    EXPECT_NEAR(c.expected, monitor->health(), c.expected / 50);
    monitor->Stop();
    EXPECT_EQ(2000, monitor->health());
  }
}

TEST(DeviceHealthMonitorTest, NoAudioReadsZeroAfterTheGrace) {
  test::FakeAudioClock clock;
  StatusCenterDataProcessingTimer timer(
      std::make_shared<test::ManualDispatchQueue>());
  auto monitor = std::make_shared<DeviceHealthMonitor>(
      DeviceHealthMonitor::kPlayer, &clock, &timer);
  monitor->Start();
  clock.AdvanceMs(4000);
  monitor->OnTimer();
  EXPECT_EQ(2000, monitor->health());  // nothing published yet
  clock.AdvanceMs(2000);
  monitor->OnTimer();
  EXPECT_EQ(0, monitor->health());
  monitor->Stop();
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

TEST(IoWorkingStatusPrinterTest, PrintsOnChangeOverTenPercent) {
  auto printer =
      std::make_shared<IoWorkingStatusPrinter>(IoWorkingStatusPrinter::kCapture);
  printer->Start();
  // 100 callbacks of 10 ms give the 1000 ms, the count of 100 and the 10 ms average in the line
  // expected below.
  for (int i = 0; i < 100; ++i)
    printer->OnIoData(10);
  // Right after a start the properties count as changed.
  EXPECT_TRUE(printer->ShouldPrint(1000, 100));
  AudioDeviceProperties p;
  p.source = kAudioSourceRecorder;
  p.volume_type = kVolumeTypeVoip;
  p.sample_rate = 48000;
  p.channels = 1;
  printer->SetDeviceInfo(p);
  EXPECT_EQ(
      "Recordervolume type: kVoip, sample rate: 48000 ,channels: 1 Within "
      "40000 ms, 0 produced 1000 ms data, callback count is 100, average io "
      "duration is 10 ms.",
      printer->ReportLine(40000));
  printer->Stop();
  EXPECT_EQ("IOType::UN_DEF(7)", IoWorkingStatusPrinter::TypeName(7));
}

}  // namespace
}  // namespace nuvela
