#include "audio/engine2/audio_device2/audio_io_statistics.h"

#include "audio/engine2/audio_device2/device_health_monitor.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace {

class AudioIoStatisticsTest : public ::testing::Test {
 protected:
  AudioIoStatisticsTest() { SetAudioStateTimerForTesting(&timer_); }
  ~AudioIoStatisticsTest() override { SetAudioStateTimerForTesting(nullptr); }

  // Runs the timer's 500 ms ticks up to the next end of a 2 s window.
  void EndWindow() {
    queue_->RunUntilIdle();  // the timer's start task, when pending
    const int64_t start = timer_.tick_count();
    int runs = 0;
    while (timer_.tick_count() == start || timer_.tick_count() % 4 != 0) {
      ASSERT_TRUE(queue_->RunNext());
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
  stats.OnIoData(AudioIoStatistics::kPlayout, 10);
  stats.OnIoData(7, 10);  // no such direction
  EXPECT_TRUE(stats.IsMonitoring(AudioIoStatistics::kCapture));
  EXPECT_FALSE(stats.IsMonitoring(AudioIoStatistics::kPlayout));
  EXPECT_EQ(40, stats.GetIoMs(AudioIoStatistics::kCapture));
  EXPECT_EQ(20, stats.GetIoMs(AudioIoStatistics::kProcessedCapture));
  EXPECT_EQ(10, stats.GetIoMs(AudioIoStatistics::kPlayout));
  stats.StopMonitoring(AudioIoStatistics::kCapture);
  EXPECT_FALSE(stats.IsMonitoring(AudioIoStatistics::kCapture));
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
  monitor.ReportHealth(DeviceHealthMonitor::kPlayer, 60);
  monitor.ReportHealth(9, 1);  // ignored
  std::shared_ptr<AudioCaptureState> capture = GetAudioCaptureState();
  EXPECT_EQ(70, capture->recorder_health.Get(-1));
  EXPECT_EQ(30, capture->loopback_health.Get(-1));
  EXPECT_EQ(-1, GetAudioPlayoutState()->player_health.Get(-1));
  EndWindow();
  EXPECT_EQ(70, GetAudioPlayoutState()->player_health.Get(-1));
}

}  // namespace
}  // namespace nuvela
