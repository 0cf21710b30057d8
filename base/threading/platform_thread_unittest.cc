#include "base/threading/platform_thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_type_tag.h"

namespace base {
namespace {

// Collects the lines logged while it lives, from any thread.
class ScopedLogCapture {
 public:
  ScopedLogCapture()
      : callback_(BindRepeating(&ScopedLogCapture::Record, Unretained(this))) {
    BaseLoggingSettings settings;
    settings.logging_dest = LOG_NONE;
    settings.log_callback = &callback_;
    InitBaseLogging(settings);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() { InitBaseLogging(BaseLoggingSettings()); }

  // Whether a line of |severity| containing |text| was logged.
  bool Contains(int severity, const std::string& text) {
    AutoLock hold(lock_);
    for (const auto& line : lines_) {
      if (line.second == severity &&
          line.first.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  void Record(const std::string& text, int severity) {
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
  EXPECT_NE(delegate.thread_id_, PlatformThread::CurrentId());
  // Every new thread starts tagged as having no specific type.
  EXPECT_EQ(delegate.type_tag_, 0xFFFFu);
}

TEST(PlatformThreadTest, NonJoinableThreadRunsDelegate) {
  FunctionDelegate delegate(BindOnce(&DoNothing));
  ASSERT_TRUE(
      PlatformThread::CreateNonJoinable(0, &delegate, ThreadPriority::NORMAL));
  delegate.done_.Wait();
  EXPECT_EQ(delegate.type_tag_, 0xFFFFu);
}

void RecordStackSize(size_t* stack_size) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
  pthread_attr_getstacksize(&attributes, stack_size);
  pthread_attr_destroy(&attributes);
}

TEST(PlatformThreadTest, StackSizeIsApplied) {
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
  PlatformThreadHandle handle(pthread_self());
  // No system can map a stack this large.
  const size_t kHugeStack = size_t{1} << 62;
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

std::string CurrentOsThreadName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

void SetNameAndRead(const std::string& name, std::string* os_name) {
  PlatformThread::SetName(name);
  *os_name = CurrentOsThreadName();
}

TEST(PlatformThreadTest, SetNameCutsLongNamesForTheOs) {
  const struct {
    std::string name;
    std::string os_name;
  } kCases[] = {
      {"", ""},
      {"worker", "worker"},
      {"exactly15_bytes", "exactly15_bytes"},
      {"sixteen_bytes_xx", "sixteen_bytes_x"},
      {std::string(64, 'n'), std::string(15, 'n')},
      {"NuvelaBase_LoggingThread", "NuvelaBase_Logg"},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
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

struct Scheduling {
  int policy = -1;
  int sched_priority = -1;
  int nice = -100;
};

Scheduling CurrentScheduling() {
  Scheduling result;
  sched_param param = {};
  pthread_getschedparam(pthread_self(), &result.policy, &param);
  result.sched_priority = param.sched_priority;
  result.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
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
  PlatformThread::Join(handle);
  return scheduling;
}

bool HasEffectiveCapSysNice() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0)
    return false;
  return data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE);
}

// Capabilities are per thread on Linux, so this affects the caller only.
void DropEffectiveCapSysNice() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST(PlatformThreadTest, TimeSharingPriorities) {
  const struct {
    ThreadPriority priority;
    int nice;
  } kCases[] = {
      {ThreadPriority::BACKGROUND, 10},
      {ThreadPriority::NORMAL, 0},
      {ThreadPriority::DISPLAY, 0},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(static_cast<int>(test_case.priority));
    const Scheduling scheduling = SchedulingOfNewThread(test_case.priority);
    EXPECT_EQ(scheduling.policy, SCHED_OTHER);
    EXPECT_EQ(scheduling.nice, test_case.nice);
  }
}

TEST(PlatformThreadTest, RealtimePriorityAppliesToCallingThreadOnly) {
  if (!HasEffectiveCapSysNice())
    GTEST_SKIP() << "needs CAP_SYS_NICE";
  const Scheduling creator_before = CurrentScheduling();
  const Scheduling realtime =
      SchedulingOfNewThread(ThreadPriority::REALTIME_AUDIO);
  EXPECT_EQ(realtime.policy, SCHED_RR);
  EXPECT_GT(realtime.sched_priority, 0);
  const Scheduling creator_after = CurrentScheduling();
  EXPECT_EQ(creator_after.policy, creator_before.policy);
  EXPECT_EQ(creator_after.sched_priority, creator_before.sched_priority);
}

void CreateNormalThreadFromRealtimeThread(Scheduling* inner) {
  PlatformThread::SetCurrentThreadPriority(ThreadPriority::REALTIME_AUDIO);
  *inner = SchedulingOfNewThread(ThreadPriority::NORMAL);
}

// POSIX threads inherit their creator's policy; a normal thread started by a
// real-time one must not stay real-time.
TEST(PlatformThreadTest, NormalThreadCreatedByRealtimeThreadIsTimeSharing) {
  if (!HasEffectiveCapSysNice())
    GTEST_SKIP() << "needs CAP_SYS_NICE";
  Scheduling inner;
  FunctionDelegate delegate(
      BindOnce(&CreateNormalThreadFromRealtimeThread, &inner));
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithPriority(0, &delegate, &handle,
                                                 ThreadPriority::NORMAL));
  PlatformThread::Join(handle);
  EXPECT_EQ(inner.policy, SCHED_OTHER);
}

void TryRealtimeWithoutPrivilege(Scheduling* scheduling) {
  DropEffectiveCapSysNice();
  PlatformThread::SetCurrentThreadPriority(ThreadPriority::REALTIME_AUDIO);
  *scheduling = CurrentScheduling();
}

TEST(PlatformThreadTest, RealtimeWithoutPrivilegeIsLoggedNotFatal) {
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &limit), 0);
  if (limit.rlim_cur != 0)
    GTEST_SKIP() << "RLIMIT_RTPRIO allows real-time scheduling";
  ScopedLogCapture log;
  Scheduling scheduling;
  FunctionDelegate delegate(
      BindOnce(&TryRealtimeWithoutPrivilege, &scheduling));
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithPriority(0, &delegate, &handle,
                                                 ThreadPriority::NORMAL));
  PlatformThread::Join(handle);
  EXPECT_EQ(scheduling.policy, SCHED_OTHER);
  EXPECT_TRUE(log.Contains(LOG_WARNING, "SCHED_RR"));
}

}  // namespace
}  // namespace base
