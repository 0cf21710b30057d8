/*
 * Drives the wrapper against a scripted audio unit engine and checks what it did from four sides:
 * the journal of platform calls, the listeners' events, the PCM at either end, and the number of
 * live units. Wrapper calls mostly go through the device queue and are waited for, so results can
 * be read straight afterwards. The engine runs stepped, so the audio callbacks come as a test
 * advances its time. Since the journal and the playout tap gather entries until taken, tests drain
 * them before the step they want to examine.
 */
#include "audio/engine2/audio_device2/ios/audio_unit_wrapper2.h"

#include <math.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audio/common/audio_notifications.h"
#include "audio/common/test/fake_audio_clock.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"

namespace nuvela {
namespace {

// Plays both roles the wrapper needs, data sink and event listener. The sink side only touches
// atomics, because it is called from the audio thread while the test thread reads the counts. The
// listener side appends to a list shared by player and recorder, so the order of reports between
// the two can be checked.
class Endpoint : public AudioUnitDataSink, public AudioUnitEventListener {
 public:
  Endpoint(std::string name, std::vector<std::string>* events,
           std::mutex* mutex)
      : name_(std::move(name)), events_(events), mutex_(mutex) {}
  void OnPlayData(int32_t, int32_t, int32_t length, void* buffer) override {
    int16_t* s = static_cast<int16_t*>(buffer);
    // The length is in bytes and a sample takes two, hence the halving. The constant nonzero value
    // lets a test tell sink data from silence.
    for (int32_t i = 0; i < length / 2; ++i)
      s[i] = 1234;
    ++played;
  }
  void OnCaptureData(int32_t rate, int32_t channels, void*,
                     int32_t length) override {
    ++captured;
    // Packs rate and channel count into one atomic so that they are read as a pair: 48000 Hz mono
    // gives 480001, stereo 480002.
    capture_format = rate * 10 + channels;
    capture_bytes = length;
  }
  void OnError(int32_t code, const AudioApiResult& result,
               const std::string&, const AudioDeviceProperties&) override {
    // Keeps the text of the result and drops the separate message argument, so expected strings in
    // the tests are the result's own text.
    Add("error " + std::to_string(code) + " " + result.message);
  }
  void OnInterrupted() override { Add("interrupted"); }
  void OnResumed() override { Add("resumed"); }

  std::atomic<int> played{0};
  std::atomic<int> captured{0};
  std::atomic<int32_t> capture_format{0};
  std::atomic<int32_t> capture_bytes{0};

 private:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(*mutex_);
    events_->push_back(name_ + " " + what);
  }
  const std::string name_;
  std::vector<std::string>* events_;
  std::mutex* mutex_;
};

class AudioUnitWrapper2Test : public test::IosSessionTest {
 protected:
  // The engine is reset and configured before the wrapper exists, and the journal is emptied last,
  // so each test starts with a journal free of setup calls.
  AudioUnitWrapper2Test() {
    NuvelaAudioUnitResetForTesting();
    NuvelaAudioUnitEngineConfig config;
    config.stepped = true;
    config.playout = playout_;
    NuvelaAudioUnitConfigure(config);
    OnDevice([this] { wrapper_ = AudioUnitWrapper2::Create(queue_); });
    NuvelaAudioUnitTakeJournal();
  }
  // The wrapper goes first, on its own queue, while the engine is still configured; only then is
  // the engine reset.
  ~AudioUnitWrapper2Test() override {
    OnDevice([this] { wrapper_.reset(); });
    NuvelaAudioUnitResetForTesting();
  }
  // Blocks until the task has run on the device queue. That is why callers may capture locals by
  // reference and read the results right after. An empty task serves as a fence for work queued
  // earlier.
  template <class F>
  void OnDevice(F f) {
    test::RunAndWait(queue_.get(), base::BindOnce([](F g) { g(); }, f));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

  // The same runner the wrapper uses by default (thread type 100), so handlers that hop to the
  // device runner stay in order with the tasks of the test.
  std::shared_ptr<DispatchQueue> queue_ = GetDispatchQueue(100, -1, {});
  std::shared_ptr<NuvelaAudioUnitPlayout> playout_ =
      std::make_shared<NuvelaAudioUnitPlayout>();
  std::shared_ptr<AudioUnitWrapper2> wrapper_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  // Both endpoints hold raw pointers to the list and mutex declared above them. Members are
  // destroyed in reverse order, so the endpoints go before what they point to.
  std::shared_ptr<Endpoint> player_ =
      std::make_shared<Endpoint>("player", &events_, &mutex_);
  std::shared_ptr<Endpoint> recorder_ =
      std::make_shared<Endpoint>("recorder", &events_, &mutex_);
};

// The properties are set before the start because the volume type decides which unit is created.
// The journal is compared as a whole, so an extra, missing or reordered platform call fails the
// test. The VoIP case has one more property, set just before initialization.
TEST_F(AudioUnitWrapper2Test, VolumeTypeChoosesTheUnitAndPropertiesComeInOrder) {
  struct Case {
    int32_t volume_type;
    const char* unit;
    int32_t channels;
  } cases[] = {{kVolumeTypeVoip, "AudioComponentInstanceNew vpio", 1},
               {kVolumeTypeMedia, "AudioComponentInstanceNew rioc", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    AudioApiResult result;
    OnDevice([&] {
      AudioDeviceProperties p;
      p.volume_type = c.volume_type;
      wrapper_->SetDeviceProperties(p);
      result = wrapper_->StartRecord(recorder_, recorder_);
    });
    EXPECT_EQ(0, result.code) << result.message;
    const std::vector<std::string> journal = NuvelaAudioUnitTakeJournal();
    std::vector<std::string> expected = {
        c.unit,
        "AudioUnitSetProperty 2003 1 1 4",
        "AudioUnitSetProperty 2003 2 0 4",
        "AudioUnitSetProperty 23 1 0 16",
        "AudioUnitSetProperty 2005 0 1 16",
        "AudioUnitSetProperty 8 2 1 40",
        "AudioUnitSetProperty 8 1 0 40"};
    if (c.volume_type == kVolumeTypeVoip)
      expected.push_back("AudioUnitSetProperty 2104 1 0 4");
    expected.push_back("AudioUnitInitialize");
    expected.push_back("AudioOutputUnitStart");
    EXPECT_EQ(expected, journal);
    // One callback per I/O buffer of the session's duration (the VoIP
    // session asks for a longer one).
    const int buffer_ms =
        static_cast<int>(lround(session()->IOBufferDuration() * 1000));
    NuvelaAudioUnitAdvanceMs(4 * buffer_ms);
    EXPECT_EQ(4, recorder_->captured.load());
    EXPECT_EQ(480000 + c.channels, recorder_->capture_format.load());
    // 48 frames per millisecond, two bytes per sample: a 10 ms stereo buffer would be 48 * 10 * 2
    // * 2 = 1920 bytes.
    EXPECT_EQ(48 * buffer_ms * c.channels * 2, recorder_->capture_bytes.load());
    // Each case ends with no unit alive, an empty journal and a zero count, so the second case
    // cannot pass on leftovers of the first.
    OnDevice([&] { wrapper_->StopRecord(); });
    NuvelaAudioUnitTakeJournal();
    recorder_->captured = 0;
    EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
  }
}

TEST_F(AudioUnitWrapper2Test, InitializeFailingTwiceGetsThreeAttempts) {
  // Two failures use up exactly the two retries (kInitializeRetries), so the third attempt is the
  // last one allowed and must succeed.
  NuvelaAudioUnitFaults()->initialize_failures = 2;
  AudioApiResult result;
  // Measured on the real clock: the two retries together must wait at least 200 ms, so this test
  // really takes that long.
  const base::TimeTicks began = base::TimeTicks::Now();
  OnDevice([&] { result = wrapper_->StartPlayout(player_, player_); });
  EXPECT_GE((base::TimeTicks::Now() - began).InMilliseconds(), 200);
  EXPECT_EQ(0, result.code);
  int attempts = 0;
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test; each match adds 1.
  for (const std::string& line : NuvelaAudioUnitTakeJournal())
    attempts += line.rfind("AudioUnitInitialize", 0) == 0;
  EXPECT_EQ(3, attempts);
  EXPECT_TRUE(wrapper_->IsPlaying());
}

// A failed start returns its text and the session description, leaves no
// unit behind and ends the session configuration it began.
TEST_F(AudioUnitWrapper2Test, FailedStartDisposesAndRestoresTheSession) {
  struct Case {
    const char* what;
    int32_t new_status;
    int32_t start_failures;
    const char* text;
  } cases[] = {
      {"instance", -66, 0, "AudioComponentInstanceNew failed with system error:-66. ,"},
      {"start", 0, 1, "start audio unit failed with system error:1852794999. ,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NuvelaAudioUnitFaults()->new_instance_status = c.new_status;
    NuvelaAudioUnitFaults()->start_failures = c.start_failures;
    AudioApiResult result;
    std::string description;
    bool configured = true;
    // The description and the configured flag are read in the same task as the failed start, so no
    // other device task can change the session between the failure and the reading.
    OnDevice([&] {
      result = wrapper_->StartPlayout(player_, player_);
      description = AudioSessionManager::GetInstance()->GetSessionDescription();
      configured = AudioSessionManager::GetInstance()->configured();
    });
    EXPECT_NE(0, result.code);
    EXPECT_EQ(std::string(c.text) + description, result.message);
    EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
    EXPECT_FALSE(configured);
    EXPECT_FALSE(session()->isActive());
    OnDevice([&] { wrapper_->StopPlayout(); });
    NuvelaAudioUnitFaults()->new_instance_status = 0;
  }
}

TEST_F(AudioUnitWrapper2Test, RecordDuringPlayoutUsesBothBusesAndPlayoutOffGivesZeros) {
  OnDevice([&] { wrapper_->StartPlayout(player_, player_); });
  // 10 ms at 48000 Hz is 480 frames, in stereo 960 samples, the size expected of the tap.
  NuvelaAudioUnitAdvanceMs(10);
  std::vector<int16_t> tap = playout_->TakeTap();
  ASSERT_EQ(960u, tap.size());
  EXPECT_EQ(1234, tap[0]);
  // Drops the calls of the playout start, so the first entry below is the first thing StartRecord
  // does: stop the running unit before rebuilding it.
  NuvelaAudioUnitTakeJournal();
  OnDevice([&] { wrapper_->StartRecord(recorder_, recorder_); });
  const std::vector<std::string> journal = NuvelaAudioUnitTakeJournal();
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ("AudioOutputUnitStop", journal[0]);
  EXPECT_NE(journal.end(), std::find(journal.begin(), journal.end(),
                                     "AudioUnitSetProperty 2003 1 1 4"));
  OnDevice([&] { wrapper_->StopPlayout(); });
  EXPECT_TRUE(wrapper_->IsRecording());
  // Throws away samples played while the player was still on; otherwise its 1234 values would fail
  // the zero check.
  playout_->TakeTap();
  NuvelaAudioUnitAdvanceMs(30);
  tap = playout_->TakeTap();
  ASSERT_FALSE(tap.empty());
  for (int16_t s : tap)
    ASSERT_EQ(0, s);
  EXPECT_GT(recorder_->captured.load(), 0);
  OnDevice([&] { wrapper_->StopRecord(); });
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
}

// Reason 1 is reported to both listeners but leaves the unit running; reason 0 is reported the
// same way and also disposes of the unit. Two calls therefore give four events, recorder before
// player each time.
TEST_F(AudioUnitWrapper2Test, InterruptionReasonZeroStopsAndTellsRecorderFirst) {
  OnDevice([&] {
    wrapper_->StartPlayout(player_, player_);
    wrapper_->StartRecord(recorder_, recorder_);
    wrapper_->OnInterruptionBegin(1);
  });
  EXPECT_EQ(AudioUnitWrapper2::kStarted, wrapper_->unit_state());
  OnDevice([&] { wrapper_->OnInterruptionBegin(0); });
  EXPECT_EQ(AudioUnitWrapper2::kNoUnit, wrapper_->unit_state());
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
  EXPECT_EQ((std::vector<std::string>{"recorder interrupted",
                                      "player interrupted",
                                      "recorder interrupted",
                                      "player interrupted"}),
            Events());
  test::LogCapture log;
  // The resume happens inside this call, without a timer, so the state can be checked as soon as
  // the task returns.
  OnDevice([&] { wrapper_->OnInterruptionEnd(true); });
  EXPECT_EQ(AudioUnitWrapper2::kStarted, wrapper_->unit_state());
  EXPECT_EQ(1, log.Count(
                   "Resume audio unit successfully on interruption end. Code=0"));
  OnDevice([&] {
    wrapper_->OnMediaServicesWereLost();
  });
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
  OnDevice([&] { wrapper_->OnMediaServicesWereReset(); });
  EXPECT_EQ(1, NuvelaAudioUnitLiveCount());
  OnDevice([&] {
    wrapper_->StopRecord();
    wrapper_->StopPlayout();
  });
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
}

// Collects restart notifications. The text is stored before the event is signaled, so a test that
// wakes from the wait finds it in the list.
class RestartObserver {
 public:
  void OnRestarted(const AudioDeviceRestartedArgs& args) {
    std::lock_guard<std::mutex> hold(mutex);
    texts.push_back(args.reason.ToString());
    done.Signal();
  }
  std::mutex mutex;
  std::vector<std::string> texts;
  base::WaitableEvent done{base::WaitableEvent::ResetPolicy::MANUAL,
                          base::WaitableEvent::InitialState::NOT_SIGNALED};
};

TEST_F(AudioUnitWrapper2Test, AbnormalRecorderIsReportedAndRestarted) {
  auto observer = std::make_shared<RestartObserver>();
  AddAudioNotificationObserver(kAudioDeviceRestarted, observer,
                               &RestartObserver::OnRestarted);
  OnDevice([&] { wrapper_->StartRecord(recorder_, recorder_); });
  NuvelaAudioUnitTakeJournal();
  const AudioDeviceProperties props = wrapper_->GetDeviceProperties();
  // Called from the test thread, not through the device queue, as a watchdog report would arrive
  // from elsewhere. The restart is therefore waited for through the observer.
  wrapper_->OnAudioIoAbnormal(props, 1);
  observer->done.Wait();
  // The notification may be sent before the restarting task has ended; this fence lets that task
  // finish before events and journal are read.
  OnDevice([] {});
  EXPECT_EQ((std::vector<std::string>{
                "recorder error -5 may be a problem with the audio capture device"}),
            Events());
  {
    std::lock_guard<std::mutex> hold(observer->mutex);
    EXPECT_EQ((std::vector<std::string>{"AudioDevice:recorder device restarted."}),
              observer->texts);
  }
  const std::vector<std::string> journal = NuvelaAudioUnitTakeJournal();
  // A dispose followed by a start as the last call shows that the unit was replaced, not merely
  // started again.
  EXPECT_NE(journal.end(),
            std::find(journal.begin(), journal.end(), "AudioComponentInstanceDispose"));
  EXPECT_EQ("AudioOutputUnitStart", journal.back());
  // Without restart permission nothing happens.
  wrapper_->OnAudioIoAbnormal(props, 0);
  OnDevice([] {});
  EXPECT_EQ(1u, Events().size());
  OnDevice([&] { wrapper_->StopRecord(); });
}

// A category change is reported (-26) only when more than 3000 ms have
// passed since the last start, and then at most once per 2000 ms; other
// route changes never. Time moves on a test clock.
TEST_F(AudioUnitWrapper2Test, CategoryChangeIsQuietAfterStartAndLimited) {
  // The wrapper keeps a plain pointer to this local clock, so it must be destroyed before the test
  // body returns; the last task does that instead of leaving it to the fixture.
  test::FakeAudioClock clock;
  OnDevice([&] {
    wrapper_ = AudioUnitWrapper2::Create(queue_, &clock);
    wrapper_->StartPlayout(player_, player_);
    wrapper_->StartRecord(recorder_, recorder_);
  });
  const std::string reported =
      "recorder error -26 Audio session category has been changed.";
  struct Step {
    int64_t advance_ms;
    uint32_t reason;
    size_t reports;  // in all, after the step
  } steps[] = {
      {0, 3, 0},     // right at the start
      {3000, 3, 0},  // 3000 ms after it: still quiet
      {1, 1, 0},     // a new device is no category change
      {0, 3, 1},     // 3001 ms
      {2000, 3, 1},  // 2000 ms after the last report
      {1, 3, 2},     // 2001 ms
      {500, 3, 2},   // 500 ms after it
  };
  for (const Step& step : steps) {
    clock.AdvanceMs(step.advance_ms);
    OnDevice([&] { wrapper_->OnRouteChange(step.reason, 0, 0, 0, 0); });
    const std::vector<std::string> events = Events();
    // Comparing both the total and the matching count also rules out any other event, such as an
    // error sent to the player.
    EXPECT_EQ(step.reports, events.size());
    EXPECT_EQ(step.reports, static_cast<size_t>(std::count(
                                events.begin(), events.end(), reported)));
  }
  // Recording off restarts the unit for playout alone: a new quiet
  // period, and the player hears of the change.
  OnDevice([&] { wrapper_->StopRecord(); });
  // 2500 ms after the restart but 3000 ms after the last report, so the report limit would let
  // this one through; only the new quiet period holds it back. Another 501 ms makes 3001 and ends
  // it.
  clock.AdvanceMs(2500);
  OnDevice([&] { wrapper_->OnRouteChange(3, 0, 0, 0, 0); });
  EXPECT_EQ(2u, Events().size());
  clock.AdvanceMs(501);
  OnDevice([&] { wrapper_->OnRouteChange(3, 0, 0, 0, 0); });
  EXPECT_EQ("player error -26 Audio session category has been changed.",
            Events().back());
  OnDevice([&] {
    wrapper_->StopPlayout();
    wrapper_.reset();
  });
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

// Render requests of 0, 1 and 8192 frames: the play sink fills what it is
// given; without a sink (or with playout off) the buffer is silence, never
// what the platform left in it.
TEST_F(AudioUnitWrapper2Test, RenderBuffersOfAnySizeAreFilledOrSilenced) {
  OnDevice([&] { wrapper_->StartPlayout(player_, player_); });
  for (uint32_t frames : {0u, 1u, 8192u}) {
    SCOPED_TRACE(frames);
    // One guard sample follows the buffer to catch an overrun. It also keeps the vector nonempty,
    // and its data pointer usable, when zero frames are requested.
    std::vector<int16_t> pcm(frames * 2 + 1, 0x5A5A);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    // Two channels of two bytes make four bytes per frame, so 8192 frames give 32768 bytes.
    list.mBuffers[0] = {2, frames * 4, pcm.data()};
    EXPECT_EQ(noErr, AudioUnitWrapper2::RenderCallback(
                         wrapper_.get(), nullptr, nullptr, 0, frames, &list));
    for (uint32_t i = 0; i < frames * 2; ++i)
      ASSERT_EQ(1234, pcm[i]);
    EXPECT_EQ(0x5A5A, pcm[frames * 2]);  // nothing written past the end
  }
  // Drops the fixture's reference while playout stays on in the wrapper, which was given the sink
  // as a weak pointer. The pattern put in the next buffer proves that the zeros are written by the
  // callback.
  player_.reset();  // the sink is gone: silence
  std::vector<int16_t> pcm(960, 0x5A5A);
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, 1920, pcm.data()};
  AudioUnitWrapper2::RenderCallback(wrapper_.get(), nullptr, nullptr, 0, 480,
                                    &list);
  for (int16_t s : pcm)
    ASSERT_EQ(0, s);
  OnDevice([&] { wrapper_->StopPlayout(); });
}

}  // namespace
}  // namespace nuvela
