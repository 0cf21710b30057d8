/*
 * Drives software ear monitoring from both ends: Capture plays the microphone side, Request plays
 * the device asking for playout, and the returned samples show what was mixed in. Signals are
 * constant, so each expected output is a simple sum of the voice and playout levels. Captured
 * audio is buffered only once monitoring is enabled and a first request has primed it, which is
 * why the tests enable, prime, capture and request in that order. Two tests at the end put capture
 * and playout on threads of their own and check that neither blocks.
 */
#include "audio/engine2/io_service/ear_monitoring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/blocking_wait_counter.h"
#include "audio/common/test/fake_audio_clock.h"
#include "audio/common/test/test_signals.h"
#include "audio/engine2/io_service/test/fake_audio_filter.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace {

using test::FakeAudioFilter;
using test::FilterJournal;

// Keeps the number of frames and the first sample of the latest one; with constant signals that
// one sample tells the level of the whole frame. The fields are atomic because the callback runs
// during a playout request, which some tests make from another thread.
class FrameRecorder : public EarMonitoringObserver {
 public:
  void OnEarMonitoringFrame(AudioFrame* frame) override {
    ++frames;
    first_sample = frame->data()[0];
  }
  std::atomic<int> frames{0};
  std::atomic<int16_t> first_sample{0};
};

// Returns once an empty task has run on the main queue, so that work posted there earlier, such as
// a config change notice, has been handled.
void FlushMain() {
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

std::vector<int16_t> Constant(int32_t rate,
                              int32_t channels,
                              int32_t ms,
                              int16_t value) {
  // Multiplying by ms before dividing keeps rates that are no multiple of 1000 exact: 44100 * 20 /
  // 1000 gives 882 samples per channel, while dividing first would give 880.
  return std::vector<int16_t>(static_cast<size_t>(rate) * ms / 1000 * channels,
                              value);
}

class EarMonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log filter registry is shared by the whole process. Without this reset, the tests that
    // count log lines could depend on which tests ran before them.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    observer_ = std::make_shared<FrameRecorder>();
    EarMonitoring::Settings settings;
    // With the fake clock, run lengths and log intervals pass by AdvanceMs alone, so no test has
    // to sleep through them.
    settings.clock = &clock_;
    ear_ = EarMonitoring::Create(observer_, settings);
  }
  void TearDown() override {
    // The config outlives the test, so a value set by one test would decide the capture point in
    // the next one. The flush runs while ear_ still exists, because the fixture's members are
    // destroyed after TearDown.
    ResetConfig(AudioConfigKeys::GetInstance()
                    .enable_software_ear_monitoring_include_effects,
                kMemory);
    FlushMain();
  }

  // A request of |ms| at the format over a constant playout signal; returns
  // what the device would play.
  std::vector<int16_t> Request(int32_t rate,
                               int32_t channels,
                               int32_t ms,
                               int16_t playout_value = 0) {
    std::vector<int16_t> out = Constant(rate, channels, ms, playout_value);
    // Sizes are passed in bytes and a sample has two, hence the factor. The buffer is both input
    // and output: the voice is added to the playout signal already in it.
    ear_->OnPlayoutRequest(rate, channels, out.size() * 2, out.data());
    return out;
  }
  // The first request primes; the next one sets the playout format (the
  // buffer is still empty then).
  void Prime(int32_t rate, int32_t channels) {
    Request(rate, channels, 20);
    Request(rate, channels, 20);
  }
  void Capture(int32_t rate, int32_t channels, int32_t ms, int16_t value) {
    std::vector<int16_t> pcm = Constant(rate, channels, ms, value);
    ear_->OnCaptureData(rate, channels, pcm.size() * 2, pcm.data());
  }

  // Declared before ear_, which holds a plain pointer to it, so that it is destroyed after the
  // fixture lets go of ear_.
  test::FakeAudioClock clock_;
  std::shared_ptr<FrameRecorder> observer_;
  std::shared_ptr<EarMonitoring> ear_;
};

TEST_F(EarMonitoringTest, FirstRequestPrimesThenCaptureIsMixedIn) {
  ear_->SetEnabled(true);
  Capture(48000, 2, 20, 1000);  // before priming: not buffered
  EXPECT_EQ(0u, ear_->buffered_bytes());
  EXPECT_EQ(Constant(48000, 2, 20, 7), Request(48000, 2, 20, 7));
  EXPECT_EQ(0, observer_->frames);

  Capture(48000, 2, 20, 1000);
  // 20 ms at 48 kHz are 960 sample frames of 2 channels and 2 bytes: 3840 bytes.
  EXPECT_EQ(3840u, ear_->buffered_bytes());
  EXPECT_EQ(Constant(48000, 2, 20, 1007), Request(48000, 2, 20, 7));
  EXPECT_EQ(1, observer_->frames);
  EXPECT_EQ(0u, ear_->buffered_bytes());

  // Too little buffered: nothing is mixed, nothing is taken.
  Capture(48000, 2, 10, 1000);
  // The request needs 3840 bytes and 10 ms hold 1920. The playout signal stays at 7 and the voice
  // remains buffered for a later request.
  EXPECT_EQ(Constant(48000, 2, 20, 7), Request(48000, 2, 20, 7));
  EXPECT_EQ(1920u, ear_->buffered_bytes());
}

// Sums outside the 16-bit range must clip and not wrap: 5000 + 30000 = 35000 becomes 32767, and -2
// - 32767 = -32769, just one too low, becomes -32768. Each request takes the whole 20 ms captured
// before it, so no case leaks into the next.
TEST_F(EarMonitoringTest, MixSaturates) {
  struct Case {
    int16_t voice, playout, expected;
  } cases[] = {
      {5000, 30000, 32767},
      {-5000, -30000, -32768},
      {-2, -32767, -32768},
      {100, -100, 0},
  };
  ear_->SetEnabled(true);
  Prime(16000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.voice << " + " << c.playout);
    Capture(16000, 1, 20, c.voice);
    EXPECT_EQ(Constant(16000, 1, 20, c.expected),
              Request(16000, 1, 20, c.playout));
  }
}

TEST_F(EarMonitoringTest, CaptureIsConvertedToThePlayoutFormat) {
  ear_->SetEnabled(true);
  Prime(44100, 2);
  Capture(48000, 2, 20, 2000);
  // 20 ms of 44.1 kHz stereo is 3528 bytes; the resampler may hold a few
  // samples back.
  EXPECT_NEAR(3528, static_cast<int>(ear_->buffered_bytes()), 64);
  // A stereo sample frame has 4 bytes; a remainder would shift left and right, or the two bytes of
  // a sample, for all later reads.
  EXPECT_EQ(0u, ear_->buffered_bytes() % 4);

  // A capture format change empties the buffer first.
  Capture(16000, 1, 20, 2000);
  // The 640 bytes of 16 kHz mono grow to the same 3528 in the playout format. Had the earlier
  // audio stayed, the buffer would hold about 7056.
  EXPECT_NEAR(3528, static_cast<int>(ear_->buffered_bytes()), 64);
}

TEST_F(EarMonitoringTest, PartialSampleFramesAreNotBuffered) {
  ear_->SetEnabled(true);
  Request(48000, 2, 20);
  // 3843 bytes are 960 stereo frames and 3 bytes over; the odd bytes are dropped and not kept for
  // the next call.
  std::vector<uint8_t> pcm(3843, 1);
  ear_->OnCaptureData(48000, 2, pcm.size(), pcm.data());
  EXPECT_EQ(3840u, ear_->buffered_bytes());
  // Three inputs that must add nothing: less than one sample frame, zero channels, and a null
  // pointer.
  ear_->OnCaptureData(48000, 2, 3, pcm.data());
  ear_->OnCaptureData(48000, 0, 400, pcm.data());
  ear_->OnCaptureData(48000, 2, 400, nullptr);
  EXPECT_EQ(3840u, ear_->buffered_bytes());
}

TEST_F(EarMonitoringTest, OverfullBufferIsClearedAndPrimedAgain) {
  test::LogCapture log;
  ear_->SetEnabled(true);
  Prime(16000, 1);
  Capture(16000, 1, 250, 300);
  // The buffer is checked when playout asks, not when capture adds. The request that finds 250 ms
  // gets no voice, just its own silence.
  EXPECT_EQ(Constant(16000, 1, 20, 0), Request(16000, 1, 20));
  EXPECT_EQ(1, log.Count("ear monitoring buffer cache too much. clear it. "
                         "buffer size:250 ms."));
  EXPECT_EQ(0u, ear_->buffered_bytes());
  // Unprimed again: this capture is dropped, the next request primes.
  Capture(16000, 1, 20, 300);
  EXPECT_EQ(0u, ear_->buffered_bytes());
  Request(16000, 1, 20);
  Capture(16000, 1, 20, 300);
  EXPECT_EQ(Constant(16000, 1, 20, 300), Request(16000, 1, 20));
}

// 200 ms buffered is still served; from 201 ms the buffer is cleared.
TEST_F(EarMonitoringTest, OverfullFromTwoHundredAndOneMilliseconds) {
  struct Case {
    int32_t buffered_ms;
    bool cleared;
  };
  ear_->SetEnabled(true);
  for (Case c : {Case{200, false}, Case{201, true}}) {
    SCOPED_TRACE(c.buffered_ms);
    // The 200 ms case leaves 180 ms behind, 180 * 32 = 5760 bytes, which would push the 201 ms
    // case far past the limit by itself.
    ear_->Clear();
    Prime(16000, 1);
    Capture(16000, 1, c.buffered_ms, 300);
    EXPECT_EQ(Constant(16000, 1, 20, c.cleared ? 0 : 300),
              Request(16000, 1, 20));
    // 16 kHz mono: 32 bytes per ms.
    EXPECT_EQ(c.cleared ? 0u : static_cast<uint32_t>(c.buffered_ms - 20) * 32,
              ear_->buffered_bytes());
  }
}

// A request for a partial sample frame leaves the buffer aligned: later
// requests still read whole samples.
TEST_F(EarMonitoringTest, PartialSampleRequestsTakeWholeSamples) {
  ear_->SetEnabled(true);
  Prime(48000, 2);
  Capture(48000, 2, 20, 300);
  std::vector<int16_t> odd(4, 1);
  // Of these 7 bytes the first 4 are a whole stereo frame and become 1 + 300 = 301. The last 3 are
  // neither mixed nor taken, so 3840 - 4 = 3836 bytes remain.
  ear_->OnPlayoutRequest(48000, 2, 7, odd.data());  // one frame and 3 bytes
  EXPECT_EQ((std::vector<int16_t>{301, 301, 1, 1}), odd);
  EXPECT_EQ(3836u, ear_->buffered_bytes());
  std::vector<int16_t> tiny(2, 1);
  ear_->OnPlayoutRequest(48000, 2, 3, tiny.data());  // no whole frame
  EXPECT_EQ((std::vector<int16_t>{1, 1}), tiny);
  // Had either odd request taken a partial frame, the following reads would combine bytes of
  // neighbouring samples and the sum would not be 300 + 7.
  EXPECT_EQ(Constant(48000, 2, 10, 307), Request(48000, 2, 10, 7));
}

TEST_F(EarMonitoringTest, RequestsOutsideOneTo25600BytesMixNothing) {
  ear_->SetEnabled(true);
  Request(48000, 2, 20);
  Capture(16000, 1, 400, 100);  // about 25600 bytes at 48 kHz stereo
  // 12801 samples are 25602 bytes, the first whole number of samples above the limit.
  std::vector<int16_t> big(12801, 5);
  ear_->OnPlayoutRequest(48000, 2, big.size() * 2, big.data());
  EXPECT_EQ(std::vector<int16_t>(12801, 5), big);
  std::vector<int16_t> none(4, 5);
  // A zero size, a zero rate and a null buffer are refused as well; the observer count below shows
  // that no frame was built for them.
  ear_->OnPlayoutRequest(48000, 2, 0, none.data());
  ear_->OnPlayoutRequest(0, 2, 8, none.data());
  ear_->OnPlayoutRequest(48000, 2, 8, nullptr);
  EXPECT_EQ(std::vector<int16_t>(4, 5), none);
  EXPECT_EQ(0, observer_->frames);
}

TEST_F(EarMonitoringTest, PlayoutFormatChangeEmptiesTheBuffer) {
  ear_->SetEnabled(true);
  Request(48000, 2, 20);
  Capture(48000, 2, 40, 100);
  // The 40 ms were stored as 48 kHz stereo and cannot be read as 16 kHz mono. The playout signal
  // is silent, so a leftover sample would show as a nonzero value.
  EXPECT_EQ(Constant(16000, 1, 20, 0), Request(16000, 1, 20));
  EXPECT_EQ(0u, ear_->buffered_bytes());
}

TEST_F(EarMonitoringTest, VolumeAppliesAfterTheObserver) {
  ear_->SetEnabled(true);
  ear_->SetVolume(0);
  Prime(16000, 1);
  Capture(16000, 1, 20, 4000);
  EXPECT_EQ(Constant(16000, 1, 20, 9), Request(16000, 1, 20, 9));
  // At volume 0 the device hears just the 9 of the playout signal, yet the observer got the voice
  // at its full 4000. Volume 100 leaves the level unchanged: 4000 + 9 = 4009.
  EXPECT_EQ(4000, observer_->first_sample);
  ear_->SetVolume(100);
  Capture(16000, 1, 20, 4000);
  EXPECT_EQ(Constant(16000, 1, 20, 4009), Request(16000, 1, 20, 9));
}

// In these cases rates up to 16000 are filtered at 16000 and higher ones at 48000, so 8000 goes up
// to 16000 and 22050 up to 48000. The channel count is kept.
TEST_F(EarMonitoringTest, FiltersRunAtSixteenOrFortyEightKilohertz) {
  struct Case {
    int32_t rate, channels;
    int32_t filter_rate, filter_channels;
  } cases[] = {
      {16000, 1, 16000, 1}, {22050, 1, 48000, 1}, {48000, 2, 48000, 2},
      {8000, 2, 16000, 2},  {44100, 2, 48000, 2},
  };
  FilterJournal journal;
  auto late = std::make_shared<FakeAudioFilter>("late", &journal);
  auto early = std::make_shared<FakeAudioFilter>("early", &journal);
  // Added in reverse on purpose: the number decides the order, so the filter at 2 runs before the
  // one at 5.
  ear_->AddFilter(5, late);
  ear_->AddFilter(2, early);
  ear_->SetEnabled(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x " << c.channels);
    journal.Clear();
    ear_->Clear();
    Prime(c.rate, c.channels);
    Capture(c.rate, c.channels, 20, 1000);
    std::vector<int16_t> out = Request(c.rate, c.channels, 20);
    EXPECT_EQ((std::vector<std::string>{"early.Process", "late.Process"}),
              journal.Calls());
    EXPECT_EQ(c.filter_rate, late->last_processed().sample_rate);
    EXPECT_EQ(c.filter_channels, late->last_processed().channels);
    // Back in the playout format, near the monitored level.
    EXPECT_NEAR(1000, out[out.size() / 2], 100);
  }

  // An unconverted frame is processed in place: exact.
  early->set_delta(50);
  // The last case left the playout format at 44.1 kHz stereo. This request switches it to 16 kHz
  // mono, so that the next capture needs no conversion.
  Request(16000, 1, 20);
  Capture(16000, 1, 20, 1000);
  EXPECT_EQ(Constant(16000, 1, 20, 1050), Request(16000, 1, 20));

  ear_->RemoveFilter(2, late);  // not the filter held there
  ear_->RemoveFilter(2, early);
  Capture(16000, 1, 20, 1000);
  // The level falls from 1050 to 1000, so the filter that added 50 is gone after the call that
  // names both its number and the filter itself.
  EXPECT_EQ(Constant(16000, 1, 20, 1000), Request(16000, 1, 20));
}

TEST_F(EarMonitoringTest, IncludeEffectsKeyPicksTheCapturePoint) {
  FilterJournal journal;
  ear_->AddFilter(1, std::make_shared<FakeAudioFilter>("f", &journal));
  ear_->SetEnabled(true);  // reads the key (0) and watches it
  SetConfigValue(AudioConfigKeys::GetInstance()
                     .enable_software_ear_monitoring_include_effects,
                 1, kMemory, std::nullopt);
  // The new value reaches ear_ through the main queue; capturing before the flush could still use
  // the old one.
  FlushMain();

  Prime(16000, 1);
  Capture(16000, 1, 20, 500);  // raw capture: ignored now
  EXPECT_EQ(0u, ear_->buffered_bytes());
  AudioFrame processed = test::PcmFrame(16000, 1, Constant(16000, 1, 20, 600));
  ear_->OnCaptureProcessed(processed);
  EXPECT_EQ(Constant(16000, 1, 20, 600), Request(16000, 1, 20));
  EXPECT_TRUE(journal.Calls().empty());  // effects are in already

  // Back to 0: processed frames are ignored, raw capture counts.
  SetConfigValue(AudioConfigKeys::GetInstance()
                     .enable_software_ear_monitoring_include_effects,
                 0, kMemory, std::nullopt);
  FlushMain();
  ear_->OnCaptureProcessed(processed);
  EXPECT_EQ(0u, ear_->buffered_bytes());
  Capture(16000, 1, 20, 500);
  EXPECT_EQ(Constant(16000, 1, 20, 500), Request(16000, 1, 20));
  // The journal was not cleared in between, so the single call also proves that the processed
  // frames never went through the filter.
  EXPECT_EQ(1u, journal.Calls().size());
}

TEST_F(EarMonitoringTest, RunLengthSetsItsStatus) {
  struct Case {
    int64_t seconds;
    uint64_t key;
  } cases[] = {{10, 11082}, {30, 11082}, {31, 11083}, {40, 11083}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    test::LogCapture log;
    // Collecting also takes out what was counted so far, so the report after the run holds this
    // case alone.
    StatusCenter::GetInstance()->CollectStatus(0);
    ear_->SetEnabled(true);
    clock_.AdvanceMs(c.seconds * 1000);
    ear_->SetEnabled(false);
    StatusReport report = StatusCenter::GetInstance()->CollectStatus(0);
    EXPECT_EQ(1u, report.counts.count(c.key));
    // The keys exclude each other: 30 seconds still count under 11082, 31 seconds under 11083.
    EXPECT_EQ(0u, report.counts.count(c.key == 11082 ? 11083 : 11082));
    EXPECT_EQ(1, log.Count("EarMonitoring duration seconds:" +
                           std::to_string(c.seconds)));
  }
  // Disabling what was never enabled reports nothing.
  StatusCenter::GetInstance()->CollectStatus(0);
  // The loop has already switched monitoring off, so there is no run left to measure here.
  ear_->SetEnabled(false);
  EXPECT_TRUE(StatusCenter::GetInstance()->CollectStatus(0).counts.empty());
}

TEST_F(EarMonitoringTest, DisabledMonitoringTakesNothing) {
  Request(48000, 2, 20);
  Capture(48000, 2, 20, 100);
  EXPECT_EQ(0u, ear_->buffered_bytes());
  ear_->SetEnabled(true);
  Request(48000, 2, 20);
  Capture(48000, 2, 20, 100);
  ear_->SetEnabled(false);
  // Disabling empties the buffer at once and does not wait for the next request.
  EXPECT_EQ(0u, ear_->buffered_bytes());
  EXPECT_EQ(Constant(48000, 2, 20, 0), Request(48000, 2, 20));
}

TEST_F(EarMonitoringTest, BufferStatisticsAreLoggedEveryFiveSeconds) {
  test::LogCapture log;
  ear_->SetEnabled(true);
  Prime(16000, 1);
  Capture(16000, 1, 60, 1);
  Request(16000, 1, 10);  // 50 ms left: logged at once
  Request(16000, 1, 10);  // 40 ms
  clock_.AdvanceMs(5001);
  // 5001 ms is just past the interval, so this request logs. Its window holds the 40 and 30 ms
  // samples, average 35; the 50 belonged to the line logged before and no longer counts.
  Request(16000, 1, 10);  // 30 ms
  EXPECT_EQ(1, log.Count("ear monitoring buffer size: [min:50ms, max:50ms, "
                         "average:50ms]"));
  EXPECT_EQ(1, log.Count("ear monitoring buffer size: [min:30ms, max:40ms, "
                         "average:35ms]"));
}

// Waits (real time, bounded) for another thread.
bool WaitUntil(const std::function<bool()>& done) {
  // The limit turns a blocked thread into a false result instead of a hung test, so the caller can
  // still release what it holds. The steady clock is not moved by changes of the system time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(EarMonitoringTest, CaptureNeverWaitsForThePlayoutSide) {
  // A filter holds the playout side in the middle of a request.
  FilterJournal journal;
  auto slow = std::make_shared<FakeAudioFilter>("slow", &journal);
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool held = false;
  bool open = false;
  // Runs inside the playout request. It reports that it is held, then waits for the gate; wait
  // releases gate_mutex, so the test thread can lock it meanwhile. The gate stays open afterwards,
  // so the last request passes straight through.
  slow->set_on_process([&](AudioFrame*) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    held = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return open; });
  });
  ear_->AddFilter(1, slow);
  ear_->SetEnabled(true);
  Prime(48000, 2);
  Capture(48000, 2, 20, 1000);
  std::thread playout([&] { Request(48000, 2, 20); });
  {
    // Capture must start while playout is inside the filter; without this wait it could finish
    // first and prove nothing.
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_changed.wait(lock, [&] { return held; });
  }

  // The capture thread buffers meanwhile, without waiting.
  std::atomic<bool> captured{false};
  int64_t waits = -1;
  std::thread capture([&] {
    Capture(48000, 2, 10, 500);
    // The count belongs to the calling thread, so it is read here and not after the join. It is
    // written before captured is set, and the test reads it after joining.
    waits = BlockingWaitsOnThisThread();
    captured = true;
  });
  // Joining here would hang if capture did wait for playout, since the gate opens further down.
  const bool captured_while_held = WaitUntil([&] { return captured.load(); });
  EXPECT_TRUE(captured_while_held);
  if (captured_while_held) {
    // Playout took its 3840 bytes before the filter ran, so just the new 10 ms are in the buffer:
    // 1920 bytes.
    EXPECT_EQ(1920u, ear_->buffered_bytes());
  }
  {
    // The gate opens whether or not the check above passed, otherwise the join of the playout
    // thread would never return.
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
    gate_changed.notify_all();
  }
  playout.join();
  capture.join();
  EXPECT_EQ(0, waits);
  EXPECT_EQ(Constant(48000, 2, 10, 500), Request(48000, 2, 10));
}

TEST_F(EarMonitoringTest, CaptureAndPlayoutThreadsRaceControl) {
  ear_->SetEnabled(true);
  std::atomic<bool> done{false};
  std::atomic<int64_t> capture_waits{-1};
  std::atomic<int64_t> playout_waits{-1};
  std::thread capture([&] {
    std::vector<int16_t> pcm = Constant(48000, 2, 10, 10);
    while (!done) {
      ear_->OnCaptureData(48000, 2, pcm.size() * 2, pcm.data());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    capture_waits = BlockingWaitsOnThisThread();
  });
  std::thread playout([&] {
    std::vector<int16_t> out(960);
    while (!done) {
      ear_->OnPlayoutRequest(48000, 2, out.size() * 2, out.data());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    playout_waits = BlockingWaitsOnThisThread();
  });
  FilterJournal journal;
  // Changes filters, volume, capture point and the on/off state while both audio threads run.
  // Numbers 0 to 3 are reused in turn, and volumes run up to 149, beyond the 100 that keeps the
  // level.
  for (int i = 0; i < 300; ++i) {
    auto filter = std::make_shared<FakeAudioFilter>("f", &journal);
    ear_->AddFilter(i % 4, filter);
    ear_->SetVolume(i % 150);
    ear_->OnConfigChanged(AudioConfigKeys::GetInstance()
                              .enable_software_ear_monitoring_include_effects);
    // Acts at every twentieth pass: multiples of 40 enable, the ones between disable. The last
    // switch, at 280, enables, so the audio path is active at the end.
    if (i % 20 == 0)
      ear_->SetEnabled(i % 40 == 0);
    ear_->RemoveFilter(i % 4, filter);
    if (i % 30 == 0)
      ear_->Clear();
  }
  done = true;
  capture.join();
  playout.join();
  // How much is left depends on timing, so only the upper bound can be checked.
  EXPECT_LE(ear_->buffered_bytes(), EarMonitoring::kBufferBytes);
  // Control calls came and went throughout; neither audio thread waited.
  EXPECT_EQ(0, capture_waits.load());
  EXPECT_EQ(0, playout_waits.load());
}

}  // namespace
}  // namespace nuvela
