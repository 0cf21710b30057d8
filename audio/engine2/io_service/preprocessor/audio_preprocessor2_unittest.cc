/*
 * Checks the preprocessor from outside: a test writes constant-valued frames through the public
 * entry points and reads what fake filters, track writers and a shared call journal recorded.
 * Posted settings, capture passes and playout passes share one processing queue, so a wait task
 * placed behind them is enough to make the results readable without sleeping. Time comes from a
 * fake clock that moves only when a test or a filter callback advances it. Notifications and
 * config changes also cross the main queue, so tests that depend on them wait on that queue too.
 * The backlog fixture adds a large capture delay to hold audio in the track, and the last test
 * drops the lockstep and lets a second thread write during changes.
 */
#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_notifications.h"
#include "audio/common/test/fake_audio_clock.h"
#include "audio/common/test/test_signals.h"
#include "audio/engine2/audio_device2/audio_dump.h"
#include "audio/engine2/io_service/test/fake_audio_filter.h"
#include "audio/engine2/io_service/test/fake_audio_track.h"
#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/log_filter.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace {

using test::FakeAudioFilter;
using test::FakePlayoutFilter;
using test::FilterJournal;
using test::RecordingTrackWriter;

// Journals the observer calls; may turn frames into stereo after 3A.
class JournalObserver : public AudioPreprocessorObserver {
 public:
  explicit JournalObserver(FilterJournal* journal) : journal_(journal) {}
  // The mono samples are copied out before SetData, which then takes a size in bytes: 320 mono
  // samples become 640 interleaved ones, or 1280 bytes. The channel count is set as well, since
  // otherwise the same bytes would still be described as mono.
  void OnCaptureAfter3A(AudioFrame* frame) override {
    journal_->Add("observer.OnCaptureAfter3A");
    if (upmix_ && frame->channels() == 1) {
      std::vector<int16_t> mono = test::Samples(*frame);
      std::vector<int16_t> stereo;
      for (int16_t s : mono) {
        stereo.push_back(s);
        stereo.push_back(s);
      }
      frame->SetData(stereo.data(), stereo.size() * 2);
      frame->set_channels(2);
    }
  }
  void OnCaptureProcessed(AudioFrame* /*frame*/) override {
    journal_->Add("observer.OnCaptureProcessed");
  }
  void set_upmix(bool upmix) { upmix_ = upmix; }

 private:
  FilterJournal* const journal_;
  // Atomic because a test sets it on its own thread while the processing thread reads it.
  std::atomic<bool> upmix_{false};
};

// Keeps the name of each dump point reported. The lock is needed because dumps arrive during a
// pass on the processing thread and the counts are read on the test thread.
class DumpPoints : public AudioDumpObserver {
 public:
  void OnAudioDump(const char* point) override {
    std::lock_guard<std::mutex> lock(mutex_);
    points_.push_back(point);
  }
  int Count(const std::string& point) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(points_.begin(), points_.end(), point));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> points_;
};

class TextObserver {
 public:
  void OnText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  }
  // Returns a copy taken under the lock, so the caller can examine it while further texts arrive.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Builds a frame in which every sample equals |value|. The division comes before the channel
// factor, so a fractional count is cut per channel and the channels stay complete: 22050 Hz, 20
// ms, stereo gives 441 * 2 = 882 samples.
std::shared_ptr<AudioFrame> Frame(int32_t rate,
                                  int32_t channels,
                                  int16_t value,
                                  int32_t ms = 20) {
  std::vector<int16_t> samples(static_cast<size_t>(rate) * ms / 1000 * channels,
                               value);
  return std::make_shared<AudioFrame>(test::PcmFrame(rate, channels, samples));
}

// The queue the preprocessor picks when Settings::queue is null. The fixture leaves it null, and
// waiting here works only because both sides use this same queue.
std::shared_ptr<DispatchQueue> ProcessingQueue() {
  return GetDispatchQueue(kAudioPreprocessThreadType, -1, {});
}

void FlushMain() {
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

class AudioPreprocessor2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh log sites: a line an earlier test, or run, printed with the
    // same values would be dropped.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    StatusCenter::GetInstance()->CollectStatus(0);
    // The preprocessor keeps only a weak reference, so this member is what keeps the observer
    // alive; a test that resets it makes the observer disappear.
    observer_ = std::make_shared<JournalObserver>(&journal_);
    AudioPreprocessor2::Settings settings;
    settings.clock = &clock_;
    settings.timestamps = clock_.timestamps();
    pre_ = AudioPreprocessor2::Create(observer_, settings);
    pre_->Init();
    Flush();
  }
  // Waits first, so that queued passes finish while the filters, clock and journal still exist.
  // The keys are reset after the preprocessor is released, so the change has no listener here, and
  // the values don't carry over into the next test.
  void TearDown() override {
    Flush();
    pre_.reset();
    ResetConfig(AudioConfigKeys::GetInstance().dsp_version, kMemory);
    ResetConfig(
        AudioConfigKeys::GetInstance().restart_unhealthy_device_enabled,
        kMemory);
  }

  // Returns once a task placed at the end of the processing queue has run, hence after everything
  // posted before the call. A task posted by a running pass may land behind the wait task, but it
  // is still ahead of whatever the test posts after Flush returns.
  void Flush() {
    test::RunAndWait(ProcessingQueue().get(), base::BindOnce([] {}));
  }
  // Adding is only posted, with no wait: a later Capture puts its pass behind it in the queue, so
  // the filter is in place for that pass.
  std::shared_ptr<FakeAudioFilter> AddFilter(int32_t position,
                                             const std::string& name) {
    auto filter = std::make_shared<FakeAudioFilter>(name, &journal_);
    pre_->AddRecordFilter(position, filter);
    return filter;
  }
  // Takes effect before it returns, unlike the filter calls, so GetOutputTrackCount can be checked
  // right after it without a Flush.
  std::shared_ptr<RecordingTrackWriter> AddOutput(const std::string& id) {
    auto writer = std::make_shared<RecordingTrackWriter>(id);
    pre_->AddCaptureTrack(writer);
    return writer;
  }
  // Waits after each frame, so passes never pile up. Tests that count passes, overflow or
  // processing time rely on this one pass per frame.
  void Capture(std::shared_ptr<AudioFrame> frame) {
    pre_->ProcessCaptureFrame(std::move(frame));
    Flush();
  }

  // The clock and the journal are declared before the preprocessor because it and the fakes hold
  // raw pointers to them; members are destroyed in reverse order, so these two go last.
  test::FakeAudioClock clock_;
  FilterJournal journal_;
  std::shared_ptr<JournalObserver> observer_;
  std::shared_ptr<AudioPreprocessor2> pre_;
};

// One preprocessor serves all the cases, and each case differs in input format from the one
// before, so the conversion must also follow a format change in mid-stream.
TEST_F(AudioPreprocessor2Test, NormalizesCaptureFormatBeforeTheFilters) {
  struct Case {
    int32_t rate, channels;
    int32_t want_rate, want_channels;
  } cases[] = {
      {44100, 2, 48000, 2}, {8000, 1, 16000, 1},  {48000, 4, 48000, 2},
      {16000, 1, 16000, 1}, {32000, 1, 48000, 1}, {48000, 2, 48000, 2},
      {22050, 2, 48000, 2},
  };
  auto filter = AddFilter(1, "dsp");
  auto output = AddOutput("asr");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x " << c.channels);
    output->Clear();
    // A few frames so that the resampler's delay is behind us.
    for (int i = 0; i < 3; ++i)
      Capture(Frame(c.rate, c.channels, 3000));
    FakeAudioFilter::Observed seen = filter->last_processed();
    EXPECT_EQ(c.want_rate, seen.sample_rate);
    EXPECT_EQ(c.want_channels, seen.channels);
    // Bytes in 20 ms of 16-bit samples: 48000 / 50 * 2 channels * 2 bytes = 3840, and for 16000 Hz
    // mono 320 * 1 * 2 = 640.
    EXPECT_EQ(uint64_t(c.want_rate / 50 * c.want_channels * 2), seen.size);
    std::vector<std::shared_ptr<AudioFrame>> frames = output->frames();
    // One output frame for each input frame, even while the resampler is still filling.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(c.want_rate, frames.back()->sample_rate());
    EXPECT_EQ(c.want_channels, frames.back()->channels());
    // A constant signal stays near its value through any conversion.
    std::vector<int16_t> samples = test::Samples(*frames.back());
    EXPECT_NEAR(3000, samples[samples.size() / 2], 150);
  }
}

// Filters are added from position 8 down to 0 but expected in ascending order, which shows that
// the position decides and not the order of insertion.
TEST_F(AudioPreprocessor2Test, StagesRunInOrderOnTheProcessingThread) {
  for (int32_t position : {8, 7, 6, 5, 4, 3, 1, 0})
    AddFilter(position, "f" + std::to_string(position));
  AddOutput("asr");
  journal_.Clear();
  Capture(Frame(48000, 1, 100));

  std::vector<std::string> expected;
  // Both preparation calls are made for one filter before the next filter gets either, and they
  // cover the effects as well, ahead of the first Process.
  for (int32_t p : {0, 1, 3, 4, 5, 6, 7, 8}) {
    expected.push_back("f" + std::to_string(p) + ".OnBeforeProcess");
    expected.push_back("f" + std::to_string(p) + ".UpdateDeviceStatus");
  }
  for (int32_t p : {0, 1, 3, 4})
    expected.push_back("f" + std::to_string(p) + ".Process");
  expected.push_back("observer.OnCaptureAfter3A");
  // The effects don't run in ascending order: 8 comes between 5 and 6.
  for (int32_t p : {5, 8, 6, 7})
    expected.push_back("f" + std::to_string(p) + ".Process");
  expected.push_back("observer.OnCaptureProcessed");
  EXPECT_EQ(expected, journal_.Calls());

  // The task writes into a local variable of the test, which works because RunAndWait returns only
  // after the task has run. A journal set holding just this id means that no filter or observer
  // call came from another thread.
  base::PlatformThreadId processing_thread = 0;
  test::RunAndWait(ProcessingQueue().get(),
                   base::BindOnce(
                       [](base::PlatformThreadId* id) {
                         *id = base::PlatformThread::CurrentId();
                       },
                       &processing_thread));
  EXPECT_EQ(std::set<base::PlatformThreadId>{processing_thread},
            journal_.Threads());
}

// The filter at 1 runs before the observer's upmix and the one at 6 after it, so within one pass
// they see different formats: 320 mono samples, then 320 * 2 channels * 2 bytes = 1280 bytes.
TEST_F(AudioPreprocessor2Test, EffectsSeeTheObserversStereoFrame) {
  auto dsp = AddFilter(1, "dsp");
  auto effect = AddFilter(6, "effect");
  AddOutput("asr");
  observer_->set_upmix(true);
  Capture(Frame(16000, 1, 10));
  EXPECT_EQ(1, dsp->last_processed().channels);
  EXPECT_EQ(2, effect->last_processed().channels);
  EXPECT_EQ(1280u, effect->last_processed().size);
}

TEST_F(AudioPreprocessor2Test, LaterOutputTracksGetCopiesOfTheirOwn) {
  AddFilter(1, "dsp")->set_delta(5);
  auto first = AddOutput("first");
  auto second = AddOutput("second");
  auto third = AddOutput("third");
  // Adding a held writer again must leave the count at 3; a second entry would also deliver the
  // frame to |first| twice.
  pre_->AddCaptureTrack(first);  // held once
  EXPECT_EQ(3, pre_->GetOutputTrackCount());
  Capture(Frame(16000, 1, 1000));

  ASSERT_EQ(1u, first->frames().size());
  ASSERT_EQ(1u, second->frames().size());
  ASSERT_EQ(1u, third->frames().size());
  std::shared_ptr<AudioFrame> a = first->frames()[0];
  std::shared_ptr<AudioFrame> b = second->frames()[0];
  std::shared_ptr<AudioFrame> c = third->frames()[0];
  EXPECT_EQ(test::Samples(*a), test::Samples(*b));
  EXPECT_EQ(test::Samples(*a), test::Samples(*c));
  EXPECT_EQ(1005, a->data()[0]);
  EXPECT_NE(b.get(), c.get());
  // A consumer changing its frame changes nobody else's.
  a->MutableData()[0] = -1;
  // |a| is changed at index 0 and |b| at index 1, so the checks on |c| at both indices would
  // reveal storage shared with either of them.
  b->MutableData()[1] = -2;
  EXPECT_EQ(1005, b->data()[0]);
  EXPECT_EQ(1005, c->data()[0]);
  EXPECT_EQ(1005, c->data()[1]);

  pre_->RemoveCaptureTrack(second);
  // Removing a writer that is no longer held changes nothing: the count goes from 3 to 2 once.
  pre_->RemoveCaptureTrack(second);
  EXPECT_EQ(2, pre_->GetOutputTrackCount());
}

// With nobody to deliver to, a pass still takes the frame out of the capture track but skips the
// filters' Process. If the frame stayed there, the first consumer would receive the old 100
// instead of 200.
TEST_F(AudioPreprocessor2Test, WithoutOutputTracksFramesAreDropped) {
  auto dsp = AddFilter(1, "dsp");
  journal_.Clear();
  Capture(Frame(16000, 1, 100));
  EXPECT_TRUE(journal_.Calls("Process").empty());
  // The dropped frame does not linger for the first consumer.
  auto output = AddOutput("asr");
  Capture(Frame(16000, 1, 200));
  ASSERT_EQ(1u, output->frames().size());
  EXPECT_EQ(200, output->frames()[0]->data()[0]);
}

TEST_F(AudioPreprocessor2Test, LevelsBeforeAndAfterProcessingReachTheState) {
  AddFilter(1, "dsp")->set_delta(500);
  auto output = AddOutput("asr");
  // Anti-phase stereo: its mono down-mix is silent.
  std::vector<int16_t> samples;
  for (int i = 0; i < 960; ++i) {
    samples.push_back(1000);
    samples.push_back(-1000);
  }
  Capture(std::make_shared<AudioFrame>(test::PcmFrame(48000, 2, samples)));
  std::shared_ptr<AudioCaptureState> state = GetAudioCaptureState();
  // Index 0 is the level before the 3A stage, where 1000 and -1000 average to 0. Index 1 is the
  // level after it: the left channel's 1000 + 500 = 1500, which an average with the negative right
  // channel could not reach.
  EXPECT_EQ(0, state->processed_capture_level[0].Get(-1));
  EXPECT_EQ(1500, state->processed_capture_level[1].Get(-1));

  pre_->Reset();
  Flush();
  // -1 is the fallback handed to Get, so reading it back means that Reset left no level behind.
  EXPECT_EQ(-1, state->processed_capture_level[0].Get(-1));
  EXPECT_EQ(-1, state->processed_capture_level[1].Get(-1));
}

TEST_F(AudioPreprocessor2Test, EffectsDumpOnlyWithAnEffectFilter) {
  DumpPoints dumps;
  SetAudioDumpObserverForTesting(&dumps);
  AddFilter(1, "dsp");
  AddOutput("asr");
  Capture(Frame(16000, 1, 1));
  EXPECT_EQ(1, dumps.Count("audio_before_dsp_processed"));
  EXPECT_EQ(1, dumps.Count("audio_dsp_processed"));
  EXPECT_EQ(0, dumps.Count("audio_effects_processed"));
  AddFilter(8, "changer");
  Capture(Frame(16000, 1, 1));
  EXPECT_EQ(1, dumps.Count("audio_effects_processed"));
  // Unregistered before |dumps| leaves the scope, because the registration holds a plain pointer
  // to it. Capture has already waited, so no pass of this test is still dumping.
  SetAudioDumpObserverForTesting(nullptr);
}

TEST_F(AudioPreprocessor2Test, FiltersAreReplacedAndRemovedOnlyWhenHeld) {
  test::LogCapture log;
  auto first = AddFilter(1, "first");
  auto second = AddFilter(1, "second");  // replaces the first
  auto stranger = std::make_shared<FakeAudioFilter>("stranger", &journal_);
  AddOutput("asr");
  journal_.Clear();
  Capture(Frame(16000, 1, 1));
  EXPECT_TRUE(journal_.Calls("first.").empty());
  EXPECT_EQ(1u, journal_.Calls("second.Process").size());

  // Each call gets one half right: first the held position with another filter, then the held
  // filter at another position. Neither may remove anything.
  pre_->RemoveRecordFilter(1, stranger);
  pre_->RemoveRecordFilter(2, second);
  Flush();
  EXPECT_EQ(0, log.Count("Remove record filter"));
  pre_->RemoveRecordFilter(1, second);
  Flush();
  EXPECT_EQ(1, log.Count("Remove record filter position: 1"));
  journal_.Clear();
  Capture(Frame(16000, 1, 1));
  EXPECT_TRUE(journal_.Calls().size() == 2u);  // only the observer
}

TEST_F(AudioPreprocessor2Test, AFilterMayRemoveItselfMidStream) {
  auto quitter = AddFilter(1, "quitter");
  auto effect = AddFilter(5, "effect");
  std::weak_ptr<FakeAudioFilter> weak = quitter;
  // Removal is posted, so the filter map doesn't change while the current pass is walking it. The
  // callback holds a weak pointer because the filter owns the callback, and a strong one would
  // keep the filter alive through itself.
  quitter->set_on_process([this, weak](AudioFrame*) {
    pre_->RemoveRecordFilter(1, weak.lock());
  });
  auto output = AddOutput("asr");
  for (int i = 0; i < 3; ++i)
    Capture(Frame(16000, 1, 1));
  // The removal posted in the first pass is queued ahead of the second frame, so the filter
  // processes one frame of three while the effect and the output get all of them.
  EXPECT_EQ(1u, journal_.Calls("quitter.Process").size());
  EXPECT_EQ(3u, journal_.Calls("effect.Process").size());
  EXPECT_EQ(3u, output->frames().size());
}

// No frame is captured here: a change of device or setting is handed to the filters at once and
// doesn't wait for the next pass.
TEST_F(AudioPreprocessor2Test, DeviceStatusFollowsDevicesAndSettings) {
  auto dsp = AddFilter(1, "dsp");
  AudioDeviceProperties mic;
  mic.source = kAudioSourceRecorder;
  mic.device.id = std::string(250, 'm');
  mic.device.device_type = 3;
  mic.last_value = 1;
  pre_->OnDeviceStarted(mic);
  AudioDeviceProperties speaker;
  speaker.source = kAudioSourcePlayer;
  speaker.device.device_type = 5;
  speaker.last_value = 2;
  pre_->OnDeviceStarted(speaker);
  pre_->SetIoDuration(10);
  pre_->SetVolumeType(kVolumeTypeVoip);
  pre_->SetHasBgmPlayout(true);
  pre_->SetRoute(kAudioRouteWiredHeadset);
  Flush();
  AudioDeviceStatus status = dsp->last_status();
  EXPECT_TRUE(status.is_capturing);
  EXPECT_TRUE(status.is_playing);
  // The 250-character id arrives cut to 199 characters.
  EXPECT_EQ(std::string(199, 'm'), status.capture_device_id);
  EXPECT_EQ(3, status.capture_device_type);
  EXPECT_EQ(1, status.capture_api_type);
  EXPECT_EQ(5, status.playout_device_type);
  EXPECT_EQ(2, status.playout_api_type);
  // Follows the I/O duration: on at 10 ms, off again once it is set to 20 ms below.
  EXPECT_TRUE(status.is_chorus_mode_enabled);
  EXPECT_TRUE(status.is_VOIP_mode);
  EXPECT_TRUE(status.is_bgm_playing);
  EXPECT_EQ(kAudioRouteWiredHeadset, status.play_route);

  pre_->OnDeviceStopped(kAudioSourcePlayer);
  pre_->SetIoDuration(20);
  pre_->SetVolumeType(kVolumeTypeMedia);
  pre_->OnDeviceStopped(kAudioSourceRecorder);
  Flush();
  status = dsp->last_status();
  EXPECT_FALSE(status.is_playing);
  EXPECT_FALSE(status.is_capturing);
  EXPECT_FALSE(status.is_chorus_mode_enabled);
  EXPECT_FALSE(status.is_VOIP_mode);
}

TEST_F(AudioPreprocessor2Test, DspVersionIsPublishedAndFollowsItsKey) {
  std::shared_ptr<AudioCaptureState> state = GetAudioCaptureState();
  StatusCenter::GetInstance()->CollectStatus(0);
  // Called directly with the key unset, which publishes the default choice. The values of
  // dsp_in_use pair with the status flags: 2 with kFilterDspStatus, 1 with kClassicDspStatus, 0
  // with kCustom3AStatus.
  pre_->OnConfigChanged(AudioConfigKeys::GetInstance().dsp_version);
  Flush();
  EXPECT_EQ(2, state->dsp_in_use.Get(-1));
  StatusReport report = StatusCenter::GetInstance()->CollectStatus(0);
  EXPECT_EQ(1u, report.counts.count(AudioPreprocessor2::kFilterDspStatus));

  // A change of the key reaches the preprocessor through the config centre.
  SetConfigValue(AudioConfigKeys::GetInstance().dsp_version, 1, kMemory,
                 std::nullopt);
  // The order of the two waits matters: the change notice passes through the main queue first, and
  // only then does OnConfigChanged post work to the processing queue.
  FlushMain();
  Flush();
  EXPECT_EQ(1, state->dsp_in_use.Get(-1));
  report = StatusCenter::GetInstance()->CollectStatus(0);
  EXPECT_EQ(1u, report.counts.count(AudioPreprocessor2::kClassicDspStatus));

  pre_->SetCustom3AImplement(0x1234, 0x5678, 0, 0);
  AudioDeviceProperties mic;
  pre_->OnDeviceStarted(mic);
  Flush();
  // The key still says 1, so a custom 3A implementation takes precedence over the configured
  // version.
  EXPECT_EQ(0, state->dsp_in_use.Get(-1));
  report = StatusCenter::GetInstance()->CollectStatus(0);
  EXPECT_EQ(1u, report.counts.count(AudioPreprocessor2::kCustom3AStatus));
}

TEST_F(AudioPreprocessor2Test, EchoReferenceReachesPlayoutFiltersUnlessReplaced) {
  auto aec = std::make_shared<FakePlayoutFilter>("aec", &journal_);
  auto late = std::make_shared<FakePlayoutFilter>("late", &journal_);
  pre_->AddPlayoutFilter(3, late);
  pre_->AddPlayoutFilter(1, aec);
  // Two 10 ms chunks make one 20 ms reference frame.
  pre_->ProcessPlayoutFrame(Frame(48000, 2, 7, 10));
  pre_->ProcessPlayoutFrame(Frame(48000, 2, 7, 10));
  Flush();
  EXPECT_EQ((std::vector<std::string>{"aec.OnPlayoutFrame",
                                      "late.OnPlayoutFrame"}),
            journal_.Calls());
  // 10 ms of 48000 Hz stereo is 960 samples. The first chunk alone triggers no call; the two
  // together give a single frame of 1920 samples.
  EXPECT_EQ(std::vector<int16_t>(1920, 7), aec->samples());

  std::shared_ptr<AudioTrack> external =
      CreateAudioTrack(kAecReference, "external", clock_.timestamps(), &clock_);
  pre_->ReplaceAecReferenceTrack(external);
  // The replacement is posted while ProcessPlayoutFrame acts on the calling thread, so without
  // this wait the next chunk could still go into the old track.
  Flush();
  pre_->ProcessPlayoutFrame(Frame(48000, 2, 9));
  Flush();
  EXPECT_EQ(1, aec->frames());  // the service's chunks are ignored
  external->GetWriter()->WriteFrame(Frame(48000, 2, 11));
  Flush();
  ASSERT_EQ(2, aec->frames());
  EXPECT_EQ(11, aec->samples().back());

  pre_->ReplaceAecReferenceTrack(nullptr);
  Flush();
  // After the switch back the external track is no longer listened to: of this frame and the next
  // only the one with 15 arrives, making three frames and not four.
  external->GetWriter()->WriteFrame(Frame(48000, 2, 13));
  pre_->ProcessPlayoutFrame(Frame(48000, 2, 15));
  Flush();
  ASSERT_EQ(3, aec->frames());
  EXPECT_EQ(15, aec->samples().back());

  pre_->RemovePlayoutFilter(1, aec);
  pre_->ProcessPlayoutFrame(Frame(48000, 2, 17));
  Flush();
  EXPECT_EQ(3, aec->frames());
  EXPECT_EQ(4, late->frames());
}

// The filter moves the clock by 3 ms inside each pass, so each frame measures exactly 3 ms. The
// average is published only when a window of 100 frames is full: 0 after 99 frames, then 300 / 100
// = 3.
TEST_F(AudioPreprocessor2Test, ProcessingTimeAveragesOverAHundredFrames) {
  AddFilter(1, "dsp")->set_on_process(
      [this](AudioFrame*) { clock_.AdvanceMs(3); });
  AddOutput("asr");
  for (int i = 0; i < 99; ++i)
    Capture(Frame(16000, 1, 1));
  EXPECT_EQ(0, pre_->GetAverageProcessTimeMs());
  Capture(Frame(16000, 1, 1));
  EXPECT_EQ(3, pre_->GetAverageProcessTimeMs());
}

// The backlog has to exceed the delay: three frames make exactly 60 ms and nothing is processed.
// The fourth makes 80 ms, so one frame is taken and 60 ms stay behind.
TEST_F(AudioPreprocessor2Test, MicToDspDelayHoldsProcessingBack) {
  auto output = AddOutput("asr");
  pre_->SetMicToDspDelay(60);
  Flush();
  for (int i = 1; i <= 3; ++i)
    Capture(Frame(16000, 1, static_cast<int16_t>(i)));
  EXPECT_TRUE(output->frames().empty());
  Capture(Frame(16000, 1, 4));
  ASSERT_EQ(1u, output->frames().size());
  EXPECT_EQ(1, output->frames()[0]->data()[0]);  // oldest first
}

// Fills the capture track past 1800 ms with no consumer reading it.
class PreprocessorBacklogTest : public AudioPreprocessor2Test {
 protected:
  void SetUp() override {
    AudioPreprocessor2Test::SetUp();
    text_observer_ = std::make_shared<TextObserver>();
    AddAudioNotificationObserver(kAudioPowerSaveSummary, text_observer_,
                                 &TextObserver::OnText);
    // The track keeps 1900 ms, so every pass from the 91st frame on sees a
    // backlog above 1800 ms.
    pre_->SetMicToDspDelay(1900);
    Flush();
  }
  void TearDown() override {
    NotificationCenter::RemoveObserver(kAudioNotificationDomain,
                                       kAudioPowerSaveSummary, "",
                                       text_observer_);
    AudioPreprocessor2Test::TearDown();
  }
  void CaptureFrames(int n) {
    for (int i = 0; i < n; ++i)
      Capture(Frame(16000, 1, 1));
  }
  // Reset runs on the processing queue and its report is delivered through the main queue, hence
  // the two waits in this order. The result holds all texts since SetUp, not just those from this
  // reset.
  std::vector<std::string> ResetAndCollect() {
    pre_->Reset();
    Flush();
    FlushMain();
    return text_observer_->texts();
  }

  std::shared_ptr<TextObserver> text_observer_;
};

TEST_F(PreprocessorBacklogTest, OverflowBelowFiveSecondsIsNotReported) {
  test::LogCapture log;
  // Frame 90 brings the backlog to 1800 ms, which is not yet above the limit; frame 91 makes 1820
  // ms and is the first to count 20 ms.
  CaptureFrames(90 + 249);  // 249 passes over 1800 ms: 4980 ms
  EXPECT_TRUE(ResetAndCollect().empty());
  EXPECT_EQ(0, log.Count("TotalOverflowDuration"));
}

TEST_F(PreprocessorBacklogTest, OverflowOfFiveSecondsIsReported) {
  // 250 * 20 ms = 5000 ms: the reporting limit itself is already reported.
  CaptureFrames(90 + 250);
  std::vector<std::string> texts = ResetAndCollect();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("TotalOverflowDuration:5000", texts[0]);
  // Reset starts the count again.
  CaptureFrames(1);
  // Still just the earlier text: the single new pass can add at most 20 ms. Had the old count
  // survived the reset, a second report would follow.
  EXPECT_EQ(1u, ResetAndCollect().size());
}

TEST_F(PreprocessorBacklogTest, PowerSaveDecisionsReachTheFilters) {
  SetConfigValue(
      AudioConfigKeys::GetInstance().restart_unhealthy_device_enabled, 2,
      kMemory, std::nullopt);
  std::shared_ptr<AudioCaptureState> state = GetAudioCaptureState();
  state->aec_level.Set(120);
  state->ans_level.Set(120);
  auto dsp = AddFilter(1, "dsp");
  auto howling = AddFilter(4, "howling");
  auto beauty = AddFilter(7, "beauty");
  CaptureFrames(100);  // the controller exists, the backlog is there
  EXPECT_TRUE(dsp->power_save_calls().empty());

  // Past the 20 s grace period, one feature per 5 s.
  clock_.AdvanceMs(21000);
  CaptureFrames(1);
  clock_.AdvanceMs(5000);
  CaptureFrames(1);
  using Calls = std::vector<std::pair<PowerSaveFeature, bool>>;
  // The flag true means switched off. Each decision sends a filter the state of all its features,
  // not just the change, so the howling filter hears the same value twice.
  EXPECT_EQ((Calls{{kHowlingProcess, true}, {kHowlingProcess, true}}),
            howling->power_save_calls());
  EXPECT_EQ((Calls{{kVoiceBeauty, false}, {kVoiceBeauty, false}}),
            beauty->power_save_calls());
  Calls dsp_calls = dsp->power_save_calls();
  // Two decisions of four features each. The first switches off only kHowlingProcess, so the first
  // four are all false; the second adds kDspAiec, which turns true at the start of the second
  // four.
  ASSERT_EQ(8u, dsp_calls.size());
  EXPECT_EQ((Calls{{kDspAiec, false},
                   {kDspAins, false},
                   {kMusicDetect, false},
                   {kSceneDetect, false}}),
            Calls(dsp_calls.begin(), dsp_calls.begin() + 4));
  EXPECT_EQ((Calls{{kDspAiec, true},
                   {kDspAins, false},
                   {kMusicDetect, false},
                   {kSceneDetect, false}}),
            Calls(dsp_calls.begin() + 4, dsp_calls.end()));

  std::vector<std::string> texts = ResetAndCollect();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find(
                    "All power save features:kHowlingProcess|kDspAiec|"));
  // Nothing stays switched off after the reset.
  EXPECT_EQ((std::pair<PowerSaveFeature, bool>{kHowlingProcess, false}),
            howling->power_save_calls().back());
  // The reset sends the DSP filter one more group of four, with kDspAiec first, so its entry is
  // the fourth from the end.
  EXPECT_EQ((std::pair<PowerSaveFeature, bool>{kDspAiec, false}),
            dsp->power_save_calls()[dsp->power_save_calls().size() - 4]);
  // The capture state is obtained through a free function and not owned by the fixture, so the
  // levels set here are cleared to keep them from influencing later tests.
  state->aec_level.Reset();
  state->ans_level.Reset();
}

TEST_F(AudioPreprocessor2Test, MissingObserverSkipsOnlyItsCalls) {
  AddFilter(1, "dsp")->set_delta(3);
  auto output = AddOutput("asr");
  // Drops the last strong reference, so the preprocessor's weak one expires. The frame must still
  // pass the filter and reach the output: 1 + 3 = 4.
  observer_.reset();
  journal_.Clear();
  Capture(Frame(16000, 1, 1));
  EXPECT_EQ(1u, journal_.Calls("dsp.Process").size());
  EXPECT_TRUE(journal_.Calls("observer").empty());
  ASSERT_EQ(1u, output->frames().size());
  EXPECT_EQ(4, output->frames()[0]->data()[0]);
}

TEST_F(AudioPreprocessor2Test, FiltersAndTracksChangeWhileAudioFlows) {
  auto output = AddOutput("asr");
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  // This thread stands in for both the capture and the playout thread, while the test thread
  // changes filters, tracks and settings. At 44100 Hz each frame also goes through the resampler.
  std::thread capture([&] {
    while (!done) {
      pre_->ProcessCaptureFrame(Frame(44100, 2, 100));
      pre_->ProcessPlayoutFrame(Frame(48000, 2, 100));
      ++written;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Runs at least 200 rounds and goes on until 30 frames have been written, so that changes and
  // audio overlap even if the other thread starts late.
  for (int i = 0; i < 200 || written < 30; ++i) {
    auto filter = std::make_shared<FakeAudioFilter>("f", &journal_);
    auto playout = std::make_shared<FakePlayoutFilter>("p", &journal_);
    auto extra = std::make_shared<RecordingTrackWriter>("extra");
    pre_->AddRecordFilter(i % 9, filter);
    pre_->AddPlayoutFilter(1, playout);
    pre_->AddCaptureTrack(extra);
    pre_->SetRoute(i % 3);
    pre_->GetAverageProcessTimeMs();
    // Add and remove are posted from the same thread and keep their order, so the removal finds
    // its filter. i % 9 walks through positions 0 to 8 and so touches the 3A stage and the
    // effects.
    pre_->RemoveRecordFilter(i % 9, filter);
    pre_->RemovePlayoutFilter(1, playout);
    pre_->RemoveCaptureTrack(extra);
    if (i % 50 == 0)
      pre_->Reset();
  }
  done = true;
  // Joined before the Flush, so that no frame is written after the wait and the last pass is
  // finished when the results are read.
  capture.join();
  Flush();
  EXPECT_FALSE(output->frames().empty());
  // Each round removes its extra writer again, leaving just the one that was held throughout.
  EXPECT_EQ(1, pre_->GetOutputTrackCount());
}

}  // namespace
}  // namespace nuvela
