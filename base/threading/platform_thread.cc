#include "base/threading/platform_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

#include "base/logging.h"
#include "base/threading/thread_type_tag.h"

namespace base {

namespace {

// Linux niceness of the non-real-time priorities.
constexpr int kBackgroundNice = 10;
constexpr int kNormalNice = 0;
// SCHED_RR priority of REALTIME_AUDIO threads: above ordinary real-time
// helpers, far below the kernel's own threads.
constexpr int kRealtimeAudioSchedPriority = 8;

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

// Returns the calling thread to the ordinary time-sharing policy (a thread
// inherits its creator's policy, which may be real-time).
void UseTimeSharingScheduling() {
  int policy = SCHED_OTHER;
  sched_param param = {};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 &&
      policy == SCHED_OTHER) {
    return;
  }
  param.sched_priority = 0;
  const int error = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  if (error) {
    errno = error;
    PLOG(WARNING) << "pthread_setschedparam SCHED_OTHER";
  }
}

void SetCurrentThreadNice(int nice_value) {
  const id_t tid = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && current == nice_value)
    return;
  if (setpriority(PRIO_PROCESS, tid, nice_value) != 0)
    PLOG(WARNING) << "setpriority " << nice_value;
}

}  // namespace

// static
PlatformThreadId PlatformThread::CurrentId() {
  return static_cast<PlatformThreadId>(gettid());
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
  const int error = pthread_setname_np(pthread_self(), os_name.c_str());
  if (error) {
    errno = error;
    PLOG(WARNING) << "pthread_setname_np";
  }
}

// static
void PlatformThread::SetCurrentThreadPriority(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::BACKGROUND:
      UseTimeSharingScheduling();
      SetCurrentThreadNice(kBackgroundNice);
      return;
    case ThreadPriority::NORMAL:
    case ThreadPriority::DISPLAY:
      UseTimeSharingScheduling();
      SetCurrentThreadNice(kNormalNice);
      return;
    case ThreadPriority::REALTIME_AUDIO: {
      sched_param param = {};
      param.sched_priority = kRealtimeAudioSchedPriority;
      const int error = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
      if (error) {
        // Real-time scheduling needs privileges an application may lack; the
        // thread then keeps running with ordinary scheduling.
        errno = error;
        PLOG(WARNING) << "real-time priority unavailable: "
                         "pthread_setschedparam SCHED_RR";
      }
      return;
    }
  }
  NOTREACHED() << "unknown thread priority " << static_cast<int>(priority);
}

}  // namespace base
