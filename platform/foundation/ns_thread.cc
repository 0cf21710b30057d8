/*
 * Keeps one thread-local object for each thread, starts detached POSIX threads, and turns
 * priorities into Linux nice values. Detaching hands a heap record to the new thread and raises a
 * process-wide flag once creation has succeeded. Setting a priority first puts the thread under
 * the time-sharing policy, then adjusts its nice value, and stores the priority only after both
 * steps worked.
 */
#include "platform/foundation/ns_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "platform/mach/thread_policy.h"
#include "platform/pthread/pthread_np.h"

namespace {

constexpr double kNormalPriority = 0.5;
constexpr double kPriorityPerNiceStep = 0.05;
constexpr int kMinNice = -20;
constexpr int kMaxNice = 19;

std::atomic<bool> g_multi_threaded{false};

// A higher priority means a lower nice value: 0.25 gives (0.5 - 0.25) / 0.05 = 5, while 0.49 gives
// 0.2 and rounds to 0.
int NiceFor(double priority) {
  const int nice = static_cast<int>(
      std::lround((kNormalPriority - priority) / kPriorityPerNiceStep));
  return nice < kMinNice ? kMinNice : nice > kMaxNice ? kMaxNice : nice;
}

struct DetachedStart {
  NSThread::Selector selector;
  void* target;
  void* argument;
};

void* RunDetached(void* start_record) {
  // The new thread owns the record; freeing it first means a selector that ends the thread itself
  // leaks nothing.
  const DetachedStart start = *static_cast<DetachedStart*>(start_record);
  delete static_cast<DetachedStart*>(start_record);
  start.selector(start.target, start.argument);
  return nullptr;
}

}  // namespace

// A friend of NSThread, so that a thread_local can use its private constructor and destructor.
struct NSThreadHolder {
  NSThread thread;
};

// static
NSThread* NSThread::currentThread() {
  thread_local NSThreadHolder holder;
  return &holder.thread;
}

// static
bool NSThread::isMultiThreaded() {
  return g_multi_threaded.load(std::memory_order_acquire);
}

// static
void NSThread::detachNewThreadSelector(Selector selector,
                                       void* target,
                                       void* argument) {
  auto* start = new DetachedStart{selector, target, argument};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, &RunDetached, start) == 0)
    g_multi_threaded.store(true, std::memory_order_release);
  else
    delete start;
  pthread_attr_destroy(&attributes);
}

// The system calls act on the calling thread but the result is stored in this object, so call it
// on currentThread().
bool NSThread::setThreadPriority(double priority) {
  if (std::isnan(priority))
    return false;
  priority = priority < 0.0 ? 0.0 : priority > 1.0 ? 1.0 : priority;
  // The time-sharing policy also drops a real-time one inherited from the
  // creator, as a new Mach thread never has one.
  thread_extended_policy_data_t time_sharing = {1};
  if (thread_policy_set(pthread_mach_thread_np(pthread_self()),
                        THREAD_EXTENDED_POLICY,
                        reinterpret_cast<thread_policy_t>(&time_sharing),
                        THREAD_EXTENDED_POLICY_COUNT) != KERN_SUCCESS) {
    return false;
  }
  const id_t tid = static_cast<id_t>(gettid());
  const int nice = NiceFor(priority);
  // getpriority can return -1 as a valid nice value, so only errno tells a failure apart.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || current != nice) {
    if (setpriority(PRIO_PROCESS, tid, nice) != 0)
      return false;
  }
  priority_ = priority;
  return true;
}
