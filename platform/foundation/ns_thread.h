// Foundation's NSThread, reduced to what the base library asks of it: the
// current thread's priority and dictionary, and whether the process has gone
// multi-threaded.
//
//   NSThread* thread = NSThread::currentThread();
//   thread->setThreadPriority(0.0);               // true; nice 10 here
//   thread->threadDictionary()["CrThreadPriorityKey"] = 0;
//   if (!NSThread::isMultiThreaded())
//     NSThread::detachNewThreadSelector(&Noop, nullptr, nullptr);
//
// How the stand-in differs from Foundation. Priorities 0.0 to 1.0 map to Linux
// nice values, 0.5 to nice 0 and each 0.05 below it to one step nicer (0.0 is
// nice 10); above 0.5 needs CAP_SYS_NICE, and a refused change leaves the
// priority as it was and returns false. Setting a priority returns a thread
// that inherited a real-time policy from its creator to time sharing (Mach
// threads never inherit one). The dictionary holds integers (NSNumber) only.
// A selector is a function of (target, argument); the detached thread is a
// plain detached POSIX thread. The current-thread object and its dictionary
// live until the thread ends. Only isMultiThreaded and
// detachNewThreadSelector touch process-wide state (one atomic flag); no call
// takes a lock.
#ifndef PLATFORM_FOUNDATION_NS_THREAD_H_
#define PLATFORM_FOUNDATION_NS_THREAD_H_

#include <map>
#include <string>

// A thread's dictionary: key to NSNumber (an integer).
using NSMutableDictionary = std::map<std::string, long long>;

class NSThread {
 public:
  // What a detached thread runs.
  using Selector = void (*)(void* target, void* argument);

  // The calling thread's object.
  static NSThread* currentThread();

  // True once a thread was detached through detachNewThreadSelector.
  static bool isMultiThreaded();

  // Starts a detached thread that runs |selector| (|target|, |argument|).
  static void detachNewThreadSelector(Selector selector,
                                      void* target,
                                      void* argument);

  NSThread(const NSThread&) = delete;
  NSThread& operator=(const NSThread&) = delete;

  // The priority last set, 0.5 by default.
  double threadPriority() const { return priority_; }
  // Sets the priority, 0.0 (lowest) to 1.0; false when the OS refuses it.
  bool setThreadPriority(double priority);

  NSMutableDictionary& threadDictionary() { return dictionary_; }

 private:
  friend struct NSThreadHolder;
  NSThread() = default;
  ~NSThread() = default;

  double priority_ = 0.5;
  NSMutableDictionary dictionary_;
};

#endif  // PLATFORM_FOUNDATION_NS_THREAD_H_
