/*
 * Drives the watchdog on a fake clock and hand-run queues, so seconds of audio pass without
 * waiting. The fixture feeds buffers through OnIoData, steps the timer by calling OnTimer and then
 * runs the report queue, so the listener has its reports by the time a test looks. Tests vary the
 * data rate, the background flag, the restart switch, the peak level and the kind of device. Start
 * has to come before the data.
 */
#include "audio/engine2/audio_device2/ios/audio_io_watchdog.h"

#include <atomic>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/test/fake_audio_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace {

// Settings takes a plain function pointer that cannot capture the fixture, so the flag is global
// and the fixture clears it before and after each test.
std::atomic<bool> g_background{false};
bool InBackground() {
  return g_background.load();
}

class Listener : public AudioIoWatchdogListener {
 public:
  void OnAudioIoAbnormal(const AudioDeviceProperties& properties,
                         int32_t restart) override {
    abnormal.push_back(restart);
    last = properties;
  }
  void OnAudioIoEnergyConstant(const AudioDeviceProperties&,
                               int32_t value) override {
    energy.push_back(value);
  }
  std::vector<int32_t> abnormal;
  std::vector<int32_t> energy;
  AudioDeviceProperties last;
};

class AudioIoWatchdogTest : public ::testing::Test {
 protected:
  AudioIoWatchdogTest() {
    g_background = false;
    AudioIoWatchdog::Settings settings;
    settings.clock = &clock_;
    settings.report_queue = reports_;
    settings.timer_queue = timer_queue_;
    settings.in_background = &InBackground;
    watchdog_ = AudioIoWatchdog::Create(listener_, settings);
  }
  // Leaves the foreground state behind for whatever test comes next.
  ~AudioIoWatchdogTest() override { g_background = false; }

  AudioDeviceProperties Props(int32_t source) {
    AudioDeviceProperties p;
    p.source = source;
    p.sample_rate = 48000;
    p.channels = 2;
    p.device.name = "mic";
    p.device.id = "1";
    return p;
  }
  // |seconds| of 10 ms stereo 48 kHz buffers at |percent| of real time,
  // the timer ticking once per second.
  void Run(int seconds, int percent, int16_t level = 0) {
    // 960 samples are 480 stereo frames, which is 10 ms at 48 kHz and 1920 bytes. One hundred
    // calls therefore make one second of real time, and |percent| is simply the number of calls
    // per second.
    std::vector<int16_t> block(960, level);
    for (int s = 0; s < seconds; ++s) {
      for (int i = 0; i < percent; ++i)
        watchdog_->OnIoData(block.data(), 1920, 48000, 2);
      // The clock moves before the tick, so the timer sees a full second gone by.
      clock_.AdvanceMs(1000);
      watchdog_->OnTimer();
      reports_->RunUntilIdle();
    }
  }

  test::FakeAudioClock clock_;
  std::shared_ptr<test::ManualDispatchQueue> reports_ =
      std::make_shared<test::ManualDispatchQueue>();
  // Nothing here runs this queue; the ticks come from Run.
  std::shared_ptr<test::ManualDispatchQueue> timer_queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  // The watchdog holds its listener weakly, so the fixture has to keep it alive.
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  // Declared last and so destroyed first, while the clock it points to still exists.
  std::shared_ptr<AudioIoWatchdog> watchdog_;
};

// The first window after a start is skipped; then three abnormal windows
// (6 s) make one report, with a restart allowed (more than 5 s since start).
TEST_F(AudioIoWatchdogTest, RecorderAtThreeQuartersIsReportedAfterThreeWindows) {
  watchdog_->Start(Props(kAudioSourceRecorder));
  Run(7, 75);
  EXPECT_TRUE(listener_->abnormal.empty());
  Run(1, 75);
  ASSERT_EQ(1u, listener_->abnormal.size());
  EXPECT_EQ(1, listener_->abnormal[0]);
  EXPECT_EQ("mic", listener_->last.device.name);
  // The history starts again; a second report within 5 s of the first
  // restart carries restart 0... but comes only 6 s later: allowed again.
  Run(6, 75);
  ASSERT_EQ(2u, listener_->abnormal.size());
  EXPECT_EQ(1, listener_->abnormal[1]);
}

TEST_F(AudioIoWatchdogTest, HealthyRatesAreNeverReported) {
  for (int percent : {100, 85, 115}) {
    SCOPED_TRACE(percent);
    watchdog_->Start(Props(kAudioSourcePlayer));
    // Twelve seconds leave five full windows after the skipped one, more than the three in a row
    // that a report needs.
    Run(12, percent);
    watchdog_->Stop();
    EXPECT_TRUE(listener_->abnormal.empty());
  }
}

TEST_F(AudioIoWatchdogTest, NoDataIsLoggedAndAbnormal) {
  test::LogCapture log;
  watchdog_->Start(Props(kAudioSourcePlayer));
  // At 0 percent OnIoData is not called at all, so the timer alone has to notice the silence.
  Run(8, 0);
  EXPECT_GE(log.Count("no audio data, type is Player"), 3);
  EXPECT_EQ(1u, listener_->abnormal.size());
}

TEST_F(AudioIoWatchdogTest, BackgroundSuppressesTheReport) {
  watchdog_->Start(Props(kAudioSourceRecorder));
  g_background = true;
  Run(12, 50);
  EXPECT_TRUE(listener_->abnormal.empty());
}

// With the restart switch at an even value the report still comes, with
// restart 0.
TEST_F(AudioIoWatchdogTest, RestartSwitchOffGivesReportWithoutRestart) {
  const std::string key =
      AudioConfigKeys::GetInstance().restart_unhealthy_device_enabled;
  // The switch is the lowest bit of the value, and 2 has that bit clear.
  SetConfigValue(key, 2, kMemory, std::nullopt);
  watchdog_->Start(Props(kAudioSourceRecorder));
  Run(8, 50);
  // Reset before the ASSERT, which leaves the test on failure and would let the setting leak into
  // later tests.
  ResetConfig(key, kMemory);
  ASSERT_EQ(1u, listener_->abnormal.size());
  EXPECT_EQ(0, listener_->abnormal[0]);
}

TEST_F(AudioIoWatchdogTest, FrozenPeakIsReportedOncePerTwoMinutes) {
  struct Case {
    int16_t level;
    size_t reports;
  } cases[] = {{3000, 1}, {20, 0}};
  // Level 3000 lies above kEnergyFloor (21) and 20 just below it, so the second case is as frozen
  // as the first but counts as silence.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto listener = std::make_shared<Listener>();
    AudioIoWatchdog::Settings settings;
    settings.clock = &clock_;
    settings.report_queue = reports_;
    settings.timer_queue = timer_queue_;
    settings.in_background = &InBackground;
    auto watchdog = AudioIoWatchdog::Create(listener, settings);
    watchdog->Start(Props(kAudioSourceRecorder));
    std::vector<int16_t> block(960, c.level);
    // After the first buffer come 1000 equal peaks, twice kEqualPeakCount. The clock stands still
    // meanwhile, so the two-minute interval holds the reports to one.
    for (int i = 0; i < 1001; ++i)
      watchdog->OnIoData(block.data(), 1920, 48000, 2);
    reports_->RunUntilIdle();
    EXPECT_EQ(c.reports, listener->energy.size());
  }
}

TEST_F(AudioIoWatchdogTest, AppRecorderAndCustomIoAreNotWatched) {
  watchdog_->Start(Props(kAudioSourceAppRecorder));
  EXPECT_FALSE(watchdog_->started());
  AudioDeviceProperties custom = Props(kAudioSourceRecorder);
  custom.device.device_type = kAudioDeviceCustomIo;
  watchdog_->Start(custom);
  EXPECT_FALSE(watchdog_->started());
}

}  // namespace
}  // namespace nuvela
