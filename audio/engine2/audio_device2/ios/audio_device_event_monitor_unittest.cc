/*
 * Checks the monitor from the outside: the tests post notifications to the local center or change
 * the shared audio session, then compare the text log of the resulting listener calls. The fixture
 * tests use a manual queue, where posted work waits until Drain or RunNext runs it, so order and
 * time can be checked exactly. The last two tests use the real device runner and wait for it.
 * Start's own reports have to be drained, cleared or skipped before the events under test are
 * compared.
 */
#include "audio/engine2/audio_device2/ios/audio_device_event_monitor.h"

#include <atomic>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/test/ios_session_fixture.h"
#include "base/bind.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "platform/uikit/ui_application.h"

namespace nuvela {
namespace {

// Writes each listener call as one line, the event's name followed by its arguments, so that a
// test can compare both content and order with a list of strings.
class EventLog : public AudioDeviceEventListener {
 public:
  explicit EventLog(DispatchQueue* queue) : queue_(queue) {}
  void OnInterruptionBegin(uint32_t reason) override {
    Add("begin " + std::to_string(reason));
  }
  void OnInterruptionEnd(bool resume) override {
    Add("end " + std::to_string(resume));
  }
  void OnRouteChange(uint32_t reason, int32_t pi, int32_t ci, int32_t po,
                     int32_t co) override {
    // The numbers are the reason, previous and current input, then previous and current output.
    Add("route " + std::to_string(reason) + " " + std::to_string(pi) + " " +
        std::to_string(ci) + " " + std::to_string(po) + " " +
        std::to_string(co));
  }
  void OnMediaServicesWereLost() override { Add("lost"); }
  void OnMediaServicesWereReset() override { Add("reset"); }
  void OnSystemVolumeChanged(int32_t volume) override {
    Add("volume " + std::to_string(volume));
  }
  void OnOtherAudioPlayingChanged(bool playing) override {
    Add("other " + std::to_string(playing));
  }
  void OnSystemVolumeTypeChanged(bool voip) override {
    Add("type " + std::to_string(voip));
  }
  void OnApplicationBecomeActive() override { Add("active"); }
  void OnApplicationWillResignActive() override { Add("resign"); }
  void OnTelephoneCallStatusChanged(bool on_call) override {
    Add("call " + std::to_string(on_call));
  }
  // Marks calls that arrive outside the queue, so every expected line without the prefix also
  // proves that the event came through the device queue.
  void Add(const std::string& event) {
    if (!queue_->IsCurrentThread())
      events.push_back("off-runner " + event);
    else
      events.push_back(event);
  }
  std::vector<std::string> events;

 private:
  // Borrowed: the queue must outlive the log.
  DispatchQueue* queue_;
};

// The termination test relies on the handler having run by the time this returns.
void Post(const char* name, const CFDictionary* info) {
  CFNotificationCenterPostNotification(CFNotificationCenterGetLocalCenter(),
                                       name, nullptr, info, true);
}

// Member order matters: the monitor and the log are both built from queue_, so it has to come
// first.
class EventMonitorTest : public test::IosSessionTest {
 protected:
  EventMonitorTest() {
    // A second entry for the same listener would show every event twice in the lists the tests
    // expect.
    monitor_->AddListener(events_);
    monitor_->AddListener(events_);  // kept once
  }
  // Runs the queued tasks until none is left or the clock has moved from its start, then takes the
  // events out of the log. Swapping leaves the log empty, so each call returns only what happened
  // since the one before.
  std::vector<std::string> Drain() {
    int guard = 0;
    while (queue_->pending() && queue_->now_us() == start_us_ &&
           queue_->RunNext())
      EXPECT_LT(++guard, 1000);
    std::vector<std::string> out;
    out.swap(events_->events);
    return out;
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<AudioDeviceEventMonitor> monitor_ =
      AudioDeviceEventMonitor::Create(queue_);
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>(queue_.get());
  int64_t start_us_ = 0;
};

// Each row is a system version and a notification's contents, with the events and the interruption
// flag they must lead to.
TEST_F(EventMonitorTest, InterruptionTable) {
  struct InterruptionCase {
    const char* os;
    CFDictionary info;
    std::vector<std::string> expected;
    bool interrupted;
  };
  // The first two rows carry the same contents, so only the system version decides between the
  // suspended value 1 and the reason 3. On 9.3 neither is read. Type 5 must produce no event,
  // while a text or missing type reads as 0 and gives "end 0".
  const InterruptionCase cases[] = {
      {"12.0",
       {{AVAudioSessionInterruptionTypeKey, CFNumber(1)},
        {AVAudioSessionInterruptionWasSuspendedKey, CFNumber(1)},
        {AVAudioSessionInterruptionReasonKey, CFNumber(3)}},
       {"begin 1"}, true},
      {"15.0",
       {{AVAudioSessionInterruptionTypeKey, CFNumber(1)},
        {AVAudioSessionInterruptionWasSuspendedKey, CFNumber(1)},
        {AVAudioSessionInterruptionReasonKey, CFNumber(3)}},
       {"begin 3"}, true},
      {"9.3",
       {{AVAudioSessionInterruptionTypeKey, CFNumber(1)},
        {AVAudioSessionInterruptionWasSuspendedKey, CFNumber(1)}},
       {"begin 0"}, true},
      {"15.0",
       {{AVAudioSessionInterruptionTypeKey, CFNumber(0)},
        {AVAudioSessionInterruptionOptionKey, CFNumber(1)}},
       {"end 1"}, false},
      {"15.0", {{AVAudioSessionInterruptionTypeKey, CFNumber(5)}}, {}, false},
      {"15.0", {{AVAudioSessionInterruptionTypeKey, CFText("x")}}, {"end 0"},
       false},
      {"15.0", {}, {"end 0"}, false},
  };
  for (const InterruptionCase& c : cases) {
    SCOPED_TRACE(c.os);
    UseDevice("iPhone14,2", c.os);
    // Called again for every row. Registration must still happen once, or the single expected
    // event would come twice; the reports of Start itself are thrown away by Drain.
    monitor_->Start();
    Drain();
    Post(AVAudioSessionInterruptionNotification, &c.info);
    // Drain has to come before the flag is checked, because the posted task is what changes it.
    EXPECT_EQ(c.expected, Drain());
    EXPECT_EQ(c.interrupted, monitor_->IsInterrupted());
    // Keeps a begin in one row from showing through in a later row that expects no change.
    monitor_->ClearInterrupted();
  }
  // No user info at all reads as an end without resume.
  Post(AVAudioSessionInterruptionNotification, nullptr);
  EXPECT_EQ(std::vector<std::string>{"end 0"}, Drain());
}

TEST_F(EventMonitorTest, StartReportsRouteOtherAudioAndVolume) {
  session()->SetOutputVolume(0.505f);
  session()->SetOtherAudioPlaying(true);
  monitor_->Start();
  // Start calls the listeners on its own caller, here the test thread, hence the prefix on all
  // three lines. No previous route reads as -1, the built-in microphone and speaker as 0, and
  // 0.505 is cut to 50.
  EXPECT_EQ((std::vector<std::string>{"off-runner other 1",
                                      "off-runner route 0 -1 0 -1 0",
                                      "off-runner volume 50"}),
            events_->events);
  EXPECT_EQ(
      ", PreviousRoute=, CurrentRoute=<AVAudioSessionRouteDescription: inputs "
      "= (MicrophoneBuiltIn); outputs = (Speaker)>",
      RouteChangeLogText("", session()->currentRoute()));
  EXPECT_EQ(", PreviousRoute=x", RouteChangeLogText("x", nullptr));
}

TEST_F(EventMonitorTest, PollReportsOnlyChangesEveryTwoSeconds) {
  session()->SetOutputVolume(0.37f);
  monitor_->Start();
  // Removes Start's reports; the monitor still remembers 37 as the last volume.
  events_->events.clear();
  monitor_->StartPolling();
  monitor_->StartPolling();  // once
  queue_->RunNext();         // the timer's start
  ASSERT_TRUE(queue_->RunNext());
  EXPECT_EQ(2000000, queue_->now_us());
  EXPECT_TRUE(events_->events.empty());  // 37 again: nothing
  session()->SetOutputVolume(0.8f);
  session()->SetOtherAudioPlaying(true);
  // The second tick, at four seconds, finds both values changed and reports the volume first, the
  // order of the checks in the poll.
  ASSERT_TRUE(queue_->RunNext());
  EXPECT_EQ(4000000, queue_->now_us());
  EXPECT_EQ((std::vector<std::string>{"volume 80", "other 1"}), events_->events);
  monitor_->StopPolling();
  // After the stop the queue must run dry within a few tasks; a timer that kept rescheduling
  // itself would reach the guard.
  int guard = 0;
  while (queue_->RunNext())
    ASSERT_LT(++guard, 5);
}

TEST_F(EventMonitorTest, RouteChangeCarriesPreviousAndCurrentRoutes) {
  monitor_->Start();
  Drain();
  auto previous = std::make_shared<AVAudioSessionRouteDescription>();
  // Headset microphone and headphones both read as route 2, and the session's current route is
  // built-in, 0. With reason 2 this gives "route 2 2 0 2 0".
  previous->inputs = {MakeAudioSessionPort(AVAudioSessionPortHeadsetMic)};
  previous->outputs = {MakeAudioSessionPort(AVAudioSessionPortHeadphones)};
  CFDictionary info{{AVAudioSessionRouteChangeReasonKey, CFNumber(2)}};
  info[AVAudioSessionRouteChangePreviousRouteKey].object = previous;
  Post(AVAudioSessionRouteChangeNotification, &info);
  EXPECT_EQ(std::vector<std::string>{"route 2 2 0 2 0"}, Drain());
  // Missing keys: reason 0, no previous route.
  Post(AVAudioSessionRouteChangeNotification, nullptr);
  EXPECT_EQ(std::vector<std::string>{"route 0 -1 0 -1 0"}, Drain());
}

// Drains once after all the posts, so the expected list also checks that events keep their order
// of arrival, calls included.
TEST_F(EventMonitorTest, OtherNotificationsAndCalls) {
  monitor_->Start();
  Drain();
  CFDictionary voip{{kAudioSessionSystemVolumeTypeKey, CFNumber(1)}};
  Post(AVAudioSessionMediaServicesWereLostNotification, nullptr);
  Post(AVAudioSessionMediaServicesWereResetNotification, nullptr);
  Post(UIApplicationDidBecomeActiveNotification, nullptr);
  Post(UIApplicationWillResignActiveNotification, nullptr);
  Post(kAudioSessionSystemVolumeTypeChangedNotification, &voip);
  CTCallCenterAnnounce(CTCallStateIncoming);
  CTCallCenterAnnounce(CTCallStateDisconnected);
  EXPECT_FALSE(monitor_->IsAppTerminating());
  Post(UIApplicationWillTerminateNotification, nullptr);
  // True before anything is drained, since termination does not go through the queue. It also adds
  // no line to the expected list.
  EXPECT_TRUE(monitor_->IsAppTerminating());
  EXPECT_EQ((std::vector<std::string>{"lost", "reset", "active", "resign",
                                      "type 1", "call 1", "call 0"}),
            Drain());
}

TEST_F(EventMonitorTest, GoneListenersAreSkipped) {
  monitor_->Start();
  Drain();
  auto other = std::make_shared<EventLog>(queue_.get());
  monitor_->AddListener(other);
  // Leaves an expired entry in the monitor's list; the remaining listener must still get the event
  // exactly once.
  other.reset();
  Post(AVAudioSessionMediaServicesWereLostNotification, nullptr);
  EXPECT_EQ(std::vector<std::string>{"lost"}, Drain());
}

TEST(EventMonitorRunnerTest, ResumeIfInterruptedEndsOnTheDeviceRunner) {
  std::shared_ptr<DispatchQueue> runner = GetDispatchQueue(100, -1, {});
  auto monitor = AudioDeviceEventMonitor::Create(runner);
  auto events = std::make_shared<EventLog>(runner.get());
  monitor->AddListener(events);
  monitor->Start();
  monitor->ResumeIfInterrupted();  // not interrupted: nothing
  CFDictionary began{{AVAudioSessionInterruptionTypeKey, CFNumber(1)}};
  Post(AVAudioSessionInterruptionNotification, &began);
  // The runner works in posting order, so once this empty task has finished, the begin posted
  // before it has been handled too.
  test::RunAndWait(runner.get(), base::BindOnce([] {}));
  ASSERT_TRUE(monitor->IsInterrupted());
  monitor->ResumeIfInterrupted();
  // Checked before waiting for the runner: the call clears the flag itself.
  EXPECT_FALSE(monitor->IsInterrupted());
  test::RunAndWait(runner.get(), base::BindOnce([] {}));
  // Only the last two events count, as Start's reports come before them. The begin carried no
  // reason, so it reads 0; the end comes from the monitor's own notification, which asks for a
  // resume.
  std::vector<std::string> tail(events->events.end() - 2, events->events.end());
  EXPECT_EQ((std::vector<std::string>{"begin 0", "end 1"}), tail);
}

TEST(EventMonitorRunnerTest, PollRunsEveryTwoSecondsOnTheRunner) {
  std::shared_ptr<DispatchQueue> runner = GetDispatchQueue(100, -1, {});
  auto monitor = AudioDeviceEventMonitor::Create(runner);
  // Signals at 90 only, so Start's report of volume 20 does not end the wait.
  struct VolumeWaiter : AudioDeviceEventListener {
    void OnSystemVolumeChanged(int32_t volume) override {
      if (volume == 90)
        heard.Signal();
    }
    base::WaitableEvent heard{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
  };
  auto waiter = std::make_shared<VolumeWaiter>();
  monitor->AddListener(waiter);
  AVAudioSession::sharedInstance()->SetOutputVolume(0.2f);
  // Waits until Start has recorded volume 20 and the timer is started; the change to 0.9
  // afterwards can then be noticed by the poll alone.
  test::RunAndWait(runner.get(), base::BindOnce(
                                     [](AudioDeviceEventMonitor* monitor) {
                                       monitor->Start();
                                       monitor->StartPolling();
                                     },
                                     monitor.get()));
  const base::TimeTicks start = base::TimeTicks::Now();
  AVAudioSession::sharedInstance()->SetOutputVolume(0.9f);
  waiter->heard.Wait();
  // The bound is below the two second period because the timer was started before |start| was
  // taken, so part of the first period may already have passed.
  EXPECT_GE((base::TimeTicks::Now() - start).InMilliseconds(), 1500);
  test::RunAndWait(runner.get(),
                   base::BindOnce(&AudioDeviceEventMonitor::StopPolling,
                                  monitor));
  // The session is shared by the whole process, so the changed volume must not reach later tests.
  AVAudioSession::sharedInstance()->ResetForTesting();
}

}  // namespace
}  // namespace nuvela
