/*
 * Checks how threads are started, sized, named and scheduled by letting a new thread examine
 * itself and hand its findings back. A test typically binds a recording function to a local
 * variable, wraps it in a FunctionDelegate and starts a thread, whose ThreadMain notes its id and
 * type tag, runs the function and signals. Joining the thread, or waiting for the signal when it
 * is detached, has to come before the results are read and the locals go away. ScopedLogCapture
 * and ScopedRealtimeRefused change logging and real-time behaviour for a scope and reset it in
 * their destructors.
 */
#include "base/threading/platform_thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_type_tag.h"
#include "platform/foundation/ns_thread.h"
#include "platform/mach/mach_time.h"
#include "platform/mach/thread_policy.h"
#include "platform/pthread/pthread_np.h"

namespace base {
namespace {

// Collects the lines logged while it lives, from any thread.
class ScopedLogCapture {
 public:
  // The callback holds an unretained pointer to this object, so the object must outlive the
  // logging it captures. A copy would carry a callback that still records into the original, hence
  // the deleted copy operations.
  ScopedLogCapture()
      : callback_(BindRepeating(&ScopedLogCapture::Record, Unretained(this))) {
    BaseLoggingSettings settings;
    settings.logging_dest = LOG_NONE;
    settings.log_callback = &callback_;
    InitBaseLogging(settings);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  // Replaces the settings that point at callback_ before the members are destroyed. It installs
  // default settings; those in force before the capture are not brought back.
  ~ScopedLogCapture() { InitBaseLogging(BaseLoggingSettings()); }

  // Whether a line of |severity| containing |text| was logged.
  bool Contains(int severity, const std::string& text) {
    AutoLock hold(lock_);
    for (const auto& line : lines_) {
      // The severity must match exactly: a warning with the right text does not satisfy a search
      // for LOG_ERROR.
      if (line.second == severity &&
          line.first.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  void Record(const std::string& text, int severity) {
    // Runs on whichever thread logs, for example a new thread whose real-time request is refused,
    // so lines_ needs the lock.
    AutoLock hold(lock_);
    lines_.emplace_back(text, severity);
  }

  LogCallback callback_;
  Lock lock_;
  std::vector<std::pair<std::string, int>> lines_;
};

// Runs a closure on the new thread and records what the thread saw.
class FunctionDelegate : public PlatformThread::Delegate {
 public:
  explicit FunctionDelegate(OnceCallback<void()> work)
      : work_(std::move(work)),
        done_(WaitableEvent::ResetPolicy::MANUAL,
              WaitableEvent::InitialState::NOT_SIGNALED) {}

  // The id and tag are taken before the work and the signal comes last, so a thread that has
  // waited on done_ finds all the results written.
  void ThreadMain() override {
    thread_id_ = PlatformThread::CurrentId();
    type_tag_ = GetCurrentThreadTypeTag();
    work_.RunOnce();
    done_.Signal();
  }

  OnceCallback<void()> work_;
  PlatformThreadId thread_id_ = 0;
  uint32_t type_tag_ = 0;
  WaitableEvent done_;
};

void DoNothing() {}

TEST(PlatformThreadTest, JoinableThreadRunsDelegate) {
  FunctionDelegate delegate(BindOnce(&DoNothing));
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithPriority(0, &delegate, &handle,
                                                 ThreadPriority::NORMAL));
  EXPECT_FALSE(handle.is_null());
  PlatformThread::Join(handle);
  EXPECT_TRUE(delegate.done_.IsSignaled());
  EXPECT_NE(delegate.thread_id_, 0u);
  // The creating thread is still alive, so its id cannot have been reused for the new thread and
  // the two must differ.
  EXPECT_NE(delegate.thread_id_, PlatformThread::CurrentId());
  // Every new thread starts tagged as having no specific type.
  EXPECT_EQ(delegate.type_tag_, 0xFFFFu);
}

TEST(PlatformThreadTest, NonJoinableThreadRunsDelegate) {
  FunctionDelegate delegate(BindOnce(&DoNothing));
  ASSERT_TRUE(
      PlatformThread::CreateNonJoinable(0, &delegate, ThreadPriority::NORMAL));
  // There is no handle to join, so this wait keeps the delegate on this stack in place until
  // ThreadMain has stored its results.
  delegate.done_.Wait();
  EXPECT_EQ(delegate.type_tag_, 0xFFFFu);
}

void RecordStackSize(size_t* stack_size) {
  *stack_size = pthread_get_stacksize_np(pthread_self());
}

TEST(PlatformThreadTest, StackSizeIsApplied) {
  // This is 4,259,840 bytes, a multiple of both 4 KB and 16 KB pages; pthread_attr_setstacksize
  // may refuse a size that is not a whole number of pages. The check below is "at least", since
  // the system may provide more.
  constexpr size_t kStackSize = 4 * 1024 * 1024 + 64 * 1024;
  size_t stack_size = 0;
  FunctionDelegate delegate(BindOnce(&RecordStackSize, &stack_size));
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithPriority(kStackSize, &delegate, &handle,
                                                 ThreadPriority::NORMAL));
  PlatformThread::Join(handle);
  EXPECT_GE(stack_size, kStackSize);
}

TEST(PlatformThreadTest, CreationFailureIsLoggedAndReported) {
  ScopedLogCapture log;
  FunctionDelegate delegate(BindOnce(&DoNothing));
  // Starts out non-null, so the is_null() check below shows that the failed call overwrote the
  // handle rather than left it alone.
  PlatformThreadHandle handle(pthread_self());
  // No system can map a stack this large.
  const size_t kHugeStack = size_t{1} << 62;
  // Cleared first, so that a nonzero value afterwards was set during the call and is not left over
  // from earlier work.
  errno = 0;
  EXPECT_FALSE(PlatformThread::CreateWithPriority(
      kHugeStack, &delegate, &handle, ThreadPriority::NORMAL));
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(handle.is_null());
  EXPECT_TRUE(log.Contains(LOG_ERROR, "pthread_create"));
  EXPECT_TRUE(log.Contains(LOG_ERROR, "platform_thread.cc"));
  EXPECT_FALSE(PlatformThread::CreateNonJoinable(kHugeStack, &delegate,
                                                 ThreadPriority::NORMAL));
}

// Setting and reading both happen on the new thread, because SetName acts on its caller; the test
// thread keeps its own name.
void SetNameAndRead(const std::string& name, std::string* os_name) {
  PlatformThread::SetName(name);
  *os_name = pthread_testing::CurrentThreadName();
}

// The cases sit around the 63-byte limit: 63 characters pass whole, while 64 and 200 both come
// back as the first 63.
TEST(PlatformThreadTest, SetNameCutsLongNamesForTheOs) {
  const struct {
    std::string name;
    std::string os_name;
  } kCases[] = {
      {"", ""},
      {"worker", "worker"},
      {"NuvelaBase_LoggingThread", "NuvelaBase_LoggingThread"},
      {std::string(63, 'n'), std::string(63, 'n')},
      {std::string(64, 'n'), std::string(63, 'n')},
      {std::string(200, 'x'), std::string(63, 'x')},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    // Starts as a value that no case expects, so a match shows that the new thread really wrote
    // the name.
    std::string os_name = "unset";
    FunctionDelegate delegate(
        BindOnce(&SetNameAndRead, test_case.name, &os_name));
    PlatformThreadHandle handle;
    ASSERT_TRUE(PlatformThread::CreateWithPriority(0, &delegate, &handle,
                                                   ThreadPriority::NORMAL));
    PlatformThread::Join(handle);
    EXPECT_EQ(os_name, test_case.os_name);
  }
}

// What the platform reports about the calling thread's scheduling.
struct Scheduling {
  // The -1 defaults lie outside the real values: NSThread priorities run from 0.0 to 1.0 and
  // ThreadPriority from 0 to 3. A recorded_priority still at -1 means the thread dictionary had no
  // entry.
  double thread_priority = -1;
  long long recorded_priority = -1;
  bool timeshare = true;
  integer_t importance = -1;
  bool has_time_constraint = false;
  thread_time_constraint_policy_data_t time_constraint = {};
};

Scheduling CurrentScheduling() {
  Scheduling result;
  NSThread* thread = NSThread::currentThread();
  result.thread_priority = thread->threadPriority();
  auto recorded = thread->threadDictionary().find("CrThreadPriorityKey");
  if (recorded != thread->threadDictionary().end())
    result.recorded_priority = recorded->second;

  const thread_act_t self = pthread_mach_thread_np(pthread_self());
  thread_extended_policy_data_t extended = {};
  // Both count and get_default are read and written by thread_policy_get, so they are set again
  // before each query. On input, count is the room in the buffer, and a false get_default asks for
  // the thread's current policy; a true left by an earlier query would fetch the defaults instead.
  mach_msg_type_number_t count = THREAD_EXTENDED_POLICY_COUNT;
  boolean_t get_default = false;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_EQ(thread_policy_get(self, THREAD_EXTENDED_POLICY,
                              reinterpret_cast<thread_policy_t>(&extended),
                              &count, &get_default),
            KERN_SUCCESS);
  result.timeshare = extended.timeshare;
  thread_precedence_policy_data_t precedence = {};
  count = THREAD_PRECEDENCE_POLICY_COUNT;
  get_default = false;
  EXPECT_EQ(thread_policy_get(self, THREAD_PRECEDENCE_POLICY,
                              reinterpret_cast<thread_policy_t>(&precedence),
                              &count, &get_default),
            KERN_SUCCESS);
  result.importance = precedence.importance;
  count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
  get_default = false;
  EXPECT_EQ(thread_policy_get(
                self, THREAD_TIME_CONSTRAINT_POLICY,
                reinterpret_cast<thread_policy_t>(&result.time_constraint),
                &count, &get_default),
            KERN_SUCCESS);
  // The kernel sets get_default to true when it had no current setting to report and filled in
  // defaults, so false here means that the thread has a time constraint of its own.
  result.has_time_constraint = !get_default;
  return result;
}

void RecordScheduling(Scheduling* scheduling) {
  *scheduling = CurrentScheduling();
}

Scheduling SchedulingOfNewThread(ThreadPriority priority) {
  Scheduling scheduling;
  FunctionDelegate delegate(BindOnce(&RecordScheduling, &scheduling));
  PlatformThreadHandle handle;
  EXPECT_TRUE(
      PlatformThread::CreateWithPriority(0, &delegate, &handle, priority));
  // The new thread writes into the local scheduling, so it must have ended before the value is
  // returned.
  PlatformThread::Join(handle);
  return scheduling;
}

// |microseconds| in Mach absolute-time units, in integers only.
uint32_t AbsoluteTime(uint64_t microseconds) {
  mach_timebase_info_data_t timebase = {};
  EXPECT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  // Multiplying before dividing keeps the precision: with a timebase of 125/3, 2900 µs is
  // 2,900,000 * 3 / 125 = 69,600 units, and with 1/1 it is 2,900,000. The result must fit in 32
  // bits.
  return static_cast<uint32_t>(microseconds * 1000 * timebase.denom /
                               timebase.numer);
}

TEST(PlatformThreadTest, TimeSharingPriorities) {
  const struct {
    ThreadPriority priority;
    double thread_priority;
  } kCases[] = {
      {ThreadPriority::BACKGROUND, 0.0},
      {ThreadPriority::NORMAL, 0.5},
      {ThreadPriority::DISPLAY, 0.5},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(static_cast<int>(test_case.priority));
    const Scheduling scheduling = SchedulingOfNewThread(test_case.priority);
    // Exact comparison of doubles works here because 0.0 and 0.5 have exact binary forms.
    EXPECT_EQ(scheduling.thread_priority, test_case.thread_priority);
    // NORMAL and DISPLAY both map to 0.5, so the recorded value is what tells them apart in this
    // test.
    EXPECT_EQ(scheduling.recorded_priority,
              static_cast<long long>(test_case.priority));
    EXPECT_TRUE(scheduling.timeshare);
    EXPECT_FALSE(scheduling.has_time_constraint);
  }
}

TEST(PlatformThreadTest, RealtimePriorityAppliesToCallingThreadOnly) {
  // Read before the real-time thread exists and compared at the end, so a policy applied to the
  // creator instead of the new thread would show up as a difference.
  const Scheduling creator_before = CurrentScheduling();
  const Scheduling realtime =
      SchedulingOfNewThread(ThreadPriority::REALTIME_AUDIO);
  // Turning time sharing off is the first real-time step. If it was refused, the later steps were
  // skipped and the values below cannot hold.
  if (realtime.timeshare)
    GTEST_SKIP() << "the system refuses real-time scheduling here";
  EXPECT_EQ(realtime.importance, 63);
  ASSERT_TRUE(realtime.has_time_constraint);
  EXPECT_EQ(realtime.time_constraint.period, AbsoluteTime(2900));
  EXPECT_EQ(realtime.time_constraint.computation, AbsoluteTime(2175));
  EXPECT_EQ(realtime.time_constraint.constraint, AbsoluteTime(2465));
  EXPECT_FALSE(realtime.time_constraint.preemptible);
  EXPECT_EQ(realtime.recorded_priority, 3);
  const Scheduling creator_after = CurrentScheduling();
  EXPECT_EQ(creator_after.timeshare, creator_before.timeshare);
  EXPECT_EQ(creator_after.has_time_constraint,
            creator_before.has_time_constraint);
  EXPECT_EQ(creator_after.importance, creator_before.importance);
}

void CreateNormalThreadFromRealtimeThread(Scheduling* inner) {
  // The outer thread changes its own policy first, so the inner thread is created by a real-time
  // thread and would show any scheduling it inherited. Where the system refuses real-time, the
  // test's expectations still hold, so it needs no skip.
  PlatformThread::SetCurrentThreadPriority(ThreadPriority::REALTIME_AUDIO);
  *inner = SchedulingOfNewThread(ThreadPriority::NORMAL);
}

TEST(PlatformThreadTest, NormalThreadCreatedByRealtimeThreadIsTimeSharing) {
  Scheduling inner;
  FunctionDelegate delegate(
      BindOnce(&CreateNormalThreadFromRealtimeThread, &inner));
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithPriority(0, &delegate, &handle,
                                                 ThreadPriority::NORMAL));
  PlatformThread::Join(handle);
  EXPECT_TRUE(inner.timeshare);
  EXPECT_FALSE(inner.has_time_constraint);
  EXPECT_EQ(inner.thread_priority, 0.5);
}

// Undoes thread_policy_testing::SetRealtimeRefused(true).
class ScopedRealtimeRefused {
 public:
  ScopedRealtimeRefused() { thread_policy_testing::SetRealtimeRefused(true); }
  ScopedRealtimeRefused(const ScopedRealtimeRefused&) = delete;
  ScopedRealtimeRefused& operator=(const ScopedRealtimeRefused&) = delete;
  ~ScopedRealtimeRefused() { thread_policy_testing::SetRealtimeRefused(false); }
};

TEST(PlatformThreadTest, RefusedRealtimeIsLoggedNotFatal) {
  ScopedLogCapture log;
  Scheduling scheduling;
  {
    // The refusal has to cover the new thread's whole life, as that thread requests the policy
    // itself; SchedulingOfNewThread joins it before this scope ends.
    ScopedRealtimeRefused refused;
    scheduling = SchedulingOfNewThread(ThreadPriority::REALTIME_AUDIO);
  }
  EXPECT_TRUE(scheduling.timeshare);
  EXPECT_FALSE(scheduling.has_time_constraint);
  // A refused first step skips the later ones.
  EXPECT_EQ(scheduling.importance, 0);
  // Both texts come from the single warning for the extended policy, whose message joins them with
  // a colon.
  EXPECT_TRUE(log.Contains(LOG_WARNING, "real-time priority unavailable"));
  EXPECT_TRUE(log.Contains(LOG_WARNING, "thread_policy_set extended"));
}

void RecordMultiThreaded(bool* multi_threaded) {
  *multi_threaded = NSThread::isMultiThreaded();
}

// 0 when the first thread of a fresh process already finds the object
// runtime multi-threaded.
int FirstThreadSeesMultiThreadedRuntime() {
  // Each failure has its own code, which becomes the exit status of the death test: 2 when the
  // runtime was multi-threaded before the check began, 3 when the thread could not be created, and
  // 1 when it ran but found the runtime still single-threaded.
  if (NSThread::isMultiThreaded())
    return 2;
  bool multi_threaded = false;
  FunctionDelegate delegate(BindOnce(&RecordMultiThreaded, &multi_threaded));
  PlatformThreadHandle handle;
  if (!PlatformThread::CreateWithPriority(0, &delegate, &handle,
                                          ThreadPriority::NORMAL)) {
    return 3;
  }
  PlatformThread::Join(handle);
  return multi_threaded ? 0 : 1;
}

// Needs a process in which no thread was made yet.
TEST(PlatformThreadDeathTest, FirstThreadFindsRuntimeMultiThreaded) {
  // The "threadsafe" style starts the test binary afresh for the child instead of only forking. A
  // forked child would inherit the state left by threads of earlier tests, and the function would
  // return 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check runs in the child process, and exit() carries its result back as the status compared
  // with 0.
  EXPECT_EXIT(exit(FirstThreadSeesMultiThreadedRuntime()),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
