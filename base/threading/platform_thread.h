// PlatformThread: POSIX threads with a delegate, a name and a priority.
//
//   class Worker : public base::PlatformThread::Delegate {
//     void ThreadMain() override { ... }  // on the new thread
//   };
//   Worker worker;
//   base::PlatformThreadHandle handle;
//   if (base::PlatformThread::CreateWithPriority(0, &worker, &handle,
//                                                base::ThreadPriority::NORMAL))
//     base::PlatformThread::Join(handle);
//
//   base::PlatformThreadId id = base::PlatformThread::CurrentId();
//
// Every new thread starts with the thread-type tag 0xFFFF
// (base/threading/thread_type_tag.h) and the requested priority, then runs
// its delegate's ThreadMain. Every function here may be called on any thread;
// SetName and SetCurrentThreadPriority act on the calling thread.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace base {

// The operating system's id of a thread, as printed in log lines (unsigned).
using PlatformThreadId = uint32_t;

// A joinable POSIX thread, or null.
class PlatformThreadHandle {
 public:
  PlatformThreadHandle() = default;
  explicit PlatformThreadHandle(pthread_t handle) : handle_(handle) {}

  // True when no thread is referenced.
  bool is_null() const { return !handle_; }
  // The POSIX thread.
  pthread_t platform_handle() const { return handle_; }

 private:
  pthread_t handle_ = 0;
};

// Scheduling priority of a thread. BACKGROUND is NSThread priority 0.0,
// NORMAL and DISPLAY 0.5; REALTIME_AUDIO turns time sharing off and sets the
// Mach time-constraint policy of an audio render thread (2.9 ms period).
// When the system refuses a real-time step, the thread keeps its previous
// scheduling and a warning is logged.
enum class ThreadPriority : int32_t {
  BACKGROUND = 0,
  NORMAL = 1,
  DISPLAY = 2,
  REALTIME_AUDIO = 3,
};

// Static helpers for threads; never instantiated.
class PlatformThread {
 public:
  // What a new thread runs. Must outlive the thread's ThreadMain.
  class Delegate {
   public:
    // The new thread's whole work; the thread ends when it returns.
    virtual void ThreadMain() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  // The longest name the OS keeps for a thread, without the terminating
  // null. Longer names are cut for the OS only.
  static constexpr size_t kMaxOsThreadNameLength = 63;

  PlatformThread() = delete;
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  // The OS id of the calling thread (its Mach thread port), unique among
  // the live threads of the process.
  static PlatformThreadId CurrentId();

  // Starts a joinable thread running |delegate| with |stack_size| bytes of
  // stack (0: the platform default). On success stores the thread in
  // |thread_handle| and returns true; on failure logs the error, leaves
  // |thread_handle| null, sets errno and returns false.
  static bool CreateWithPriority(size_t stack_size,
                                 Delegate* delegate,
                                 PlatformThreadHandle* thread_handle,
                                 ThreadPriority priority);

  // As CreateWithPriority, for a detached thread that cannot be joined.
  static bool CreateNonJoinable(size_t stack_size,
                                Delegate* delegate,
                                ThreadPriority priority);

  // Waits for a joinable thread that was not joined before to end.
  static void Join(PlatformThreadHandle thread_handle);

  // Gives the calling thread |name| in the OS, cut to kMaxOsThreadNameLength
  // bytes.
  static void SetName(const std::string& name);

  // Applies |priority| to the calling thread and records it in the thread's
  // NSThread dictionary under "CrThreadPriorityKey".
  static void SetCurrentThreadPriority(ThreadPriority priority);

  // Makes the platform's object runtime lock for several threads; done once
  // per process, before the first thread is created.
  static void InitThreading();
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
