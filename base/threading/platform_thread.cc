#include "base/threading/platform_thread.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <memory>

#include "base/logging.h"
#include "base/mac/mach_logging.h"
#include "base/threading/thread_type_tag.h"
#include "platform/foundation/ns_thread.h"
#include "platform/mach/mach_time.h"
#include "platform/mach/thread_policy.h"
#include "platform/pthread/pthread_np.h"

namespace base {

namespace {

// NSThread priorities of the non-real-time priorities.
constexpr double kBackgroundThreadPriority = 0.0;
constexpr double kNormalThreadPriority = 0.5;
// The thread dictionary key that records the priority last applied.
constexpr char kThreadPriorityKey[] = "CrThreadPriorityKey";
// The importance of a REALTIME_AUDIO thread among the task's threads.
constexpr integer_t kRealtimeAudioImportance = 63;
// The time-constraint policy of REALTIME_AUDIO threads: 128 frames at
// 44.1 kHz, of which the thread may compute for three quarters.
// Kept in whole microseconds so that the conversion below is exact.
constexpr uint64_t kRealtimeAudioPeriodUs = 2900;
constexpr uint64_t kRealtimeAudioComputationUs = 2175;
constexpr uint64_t kRealtimeAudioConstraintUs = 2465;

// Handed to the new thread, which frees it.
struct ThreadStartRecord {
  PlatformThread::Delegate* delegate;
  ThreadPriority priority;
  void (*set_type_tag)(uint16_t type);
};

void* ThreadFunc(void* arg) {
  std::unique_ptr<ThreadStartRecord> record(
      static_cast<ThreadStartRecord*>(arg));
  record->set_type_tag(kUnspecifiedThreadType);
  PlatformThread::SetCurrentThreadPriority(record->priority);
  PlatformThread::Delegate* delegate = record->delegate;
  record.reset();
  delegate->ThreadMain();
  return nullptr;
}

bool CreateThread(size_t stack_size,
                  bool joinable,
                  PlatformThread::Delegate* delegate,
                  PlatformThreadHandle* thread_handle,
                  ThreadPriority priority) {
  PlatformThread::InitThreading();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (!joinable)
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0)
    pthread_attr_setstacksize(&attributes, stack_size);

  auto* record =
      new ThreadStartRecord{delegate, priority, &SetCurrentThreadTypeTag};
  pthread_t handle = 0;
  const int error = pthread_create(&handle, &attributes, &ThreadFunc, record);
  const bool success = error == 0;
  if (!success) {
    handle = 0;
    errno = error;
    PLOG(ERROR) << "pthread_create";
    delete record;
  }
  if (thread_handle)
    *thread_handle = PlatformThreadHandle(handle);
  pthread_attr_destroy(&attributes);
  return success;
}

// What the thread InitThreading detaches runs: on Apple systems it sends
// `class` to NSObject, which does nothing but start the object runtime's
// thread support; nothing more is needed here.
void TouchNSObjectClass(void*, void*) {}

// Mach absolute-time units in |microseconds|, truncated to 32 bits. Integer
// arithmetic: in doubles 2.175 ms would come out one unit short.
uint32_t MicrosecondsToAbsoluteTime(uint64_t microseconds) {
  mach_timebase_info_data_t timebase = {1, 1};
  mach_timebase_info(&timebase);
  return static_cast<uint32_t>(microseconds * 1000 * timebase.denom /
                               timebase.numer);
}

// Each step needs the one before; a refused step leaves the thread with
// what it had (a real-time policy may need privileges the process lacks).
void SetRealtimeAudioPolicy() {
  const thread_act_t thread = pthread_mach_thread_np(pthread_self());
  thread_extended_policy_data_t extended = {0};
  kern_return_t result = thread_policy_set(
      thread, THREAD_EXTENDED_POLICY,
      reinterpret_cast<thread_policy_t>(&extended),
      THREAD_EXTENDED_POLICY_COUNT);
  if (result != KERN_SUCCESS) {
    MACH_LOG(WARNING, result) << "real-time priority unavailable: "
                                 "thread_policy_set extended";
    return;
  }
  thread_precedence_policy_data_t precedence = {kRealtimeAudioImportance};
  result = thread_policy_set(thread, THREAD_PRECEDENCE_POLICY,
                             reinterpret_cast<thread_policy_t>(&precedence),
                             THREAD_PRECEDENCE_POLICY_COUNT);
  if (result != KERN_SUCCESS) {
    MACH_LOG(WARNING, result) << "thread_policy_set precedence";
    return;
  }
  thread_time_constraint_policy_data_t time_constraint = {
      MicrosecondsToAbsoluteTime(kRealtimeAudioPeriodUs),
      MicrosecondsToAbsoluteTime(kRealtimeAudioComputationUs),
      MicrosecondsToAbsoluteTime(kRealtimeAudioConstraintUs), 0};
  result = thread_policy_set(
      thread, THREAD_TIME_CONSTRAINT_POLICY,
      reinterpret_cast<thread_policy_t>(&time_constraint),
      THREAD_TIME_CONSTRAINT_POLICY_COUNT);
  MACH_LOG_IF(WARNING, result != KERN_SUCCESS, result)
      << "thread_policy_set time constraint";
}

}  // namespace

// static
PlatformThreadId PlatformThread::CurrentId() {
  return pthread_mach_thread_np(pthread_self());
}

// static
void PlatformThread::InitThreading() {
  // The object runtime locks only once a second NSThread has existed.
  static std::atomic<bool> multi_threaded{false};
  if (multi_threaded.load(std::memory_order_acquire))
    return;
  if (!NSThread::isMultiThreaded())
    NSThread::detachNewThreadSelector(&TouchNSObjectClass, nullptr, nullptr);
  multi_threaded.store(true, std::memory_order_release);
}

// static
bool PlatformThread::CreateWithPriority(size_t stack_size,
                                        Delegate* delegate,
                                        PlatformThreadHandle* thread_handle,
                                        ThreadPriority priority) {
  return CreateThread(stack_size, true, delegate, thread_handle, priority);
}

// static
bool PlatformThread::CreateNonJoinable(size_t stack_size,
                                       Delegate* delegate,
                                       ThreadPriority priority) {
  return CreateThread(stack_size, false, delegate, nullptr, priority);
}

// static
void PlatformThread::Join(PlatformThreadHandle thread_handle) {
  CHECK(!thread_handle.is_null()) << "joining a null thread";
  const int error = pthread_join(thread_handle.platform_handle(), nullptr);
  CHECK_EQ(error, 0) << "pthread_join";
}

// static
void PlatformThread::SetName(const std::string& name) {
  const std::string os_name = name.substr(0, kMaxOsThreadNameLength);
  const int error = pthread_setname_np(os_name.c_str());
  if (error) {
    errno = error;
    PLOG(WARNING) << "pthread_setname_np";
  }
}

// static
void PlatformThread::SetCurrentThreadPriority(ThreadPriority priority) {
  NSThread* thread = NSThread::currentThread();
  switch (priority) {
    case ThreadPriority::BACKGROUND:
      thread->setThreadPriority(kBackgroundThreadPriority);
      break;
    case ThreadPriority::NORMAL:
    case ThreadPriority::DISPLAY:
      thread->setThreadPriority(kNormalThreadPriority);
      break;
    case ThreadPriority::REALTIME_AUDIO:
      SetRealtimeAudioPolicy();
      break;
    default:
      NOTREACHED() << "unknown thread priority " << static_cast<int>(priority);
      return;
  }
  thread->threadDictionary()[kThreadPriorityKey] =
      static_cast<long long>(priority);
}

}  // namespace base
