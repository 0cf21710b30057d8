// SimpleThread: a thread that runs one virtual Run.
//
//   class Decoder : public base::SimpleThread {
//    public:
//     Decoder() : SimpleThread("decoder") {}
//     void Run() override { ... }  // on the new thread
//   };
//   Decoder decoder;
//   decoder.Start();  // returns once the thread runs
//   decoder.Join();
//
// Start, StartAsync and Join are called by the owner, on one thread at a time.
// The object must outlive the thread's Run; destruction does not join.
#ifndef BASE_THREADING_SIMPLE_THREAD_H_
#define BASE_THREADING_SIMPLE_THREAD_H_

#include <stddef.h>

#include <string>

#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"

namespace base {

class SimpleThread : public PlatformThread::Delegate {
 public:
  struct Options {
    // Bytes of stack; 0 is the platform default.
    size_t stack_size = 0;
    ThreadPriority priority = ThreadPriority::NORMAL;
    // A non-joinable thread is detached and cannot be joined.
    bool joinable = true;
  };

  // A thread named |name| (the OS sees at most the first 15 bytes), not
  // started.
  explicit SimpleThread(const std::string& name);
  SimpleThread(const std::string& name, const Options& options);
  SimpleThread(const SimpleThread&) = delete;
  SimpleThread& operator=(const SimpleThread&) = delete;
  // A started joinable thread must have been joined.
  ~SimpleThread() override;

  // Starts the thread and waits until it runs. False (and nothing started)
  // when the OS cannot create the thread.
  bool Start();
  // Starts the thread without waiting. False when it cannot be created.
  bool StartAsync();
  // Waits for Run to return. Joinable threads only, once.
  void Join();

  // The thread's work.
  virtual void Run() = 0;
  // Hooks: on the starting thread before creation, on the new thread before
  // Run, on the joining thread before the join.
  virtual void BeforeStart() {}
  virtual void BeforeRun() {}
  virtual void BeforeJoin() {}

  // The full name given at construction.
  const std::string& name() const { return name_; }
  // The OS id of the thread; valid once Start returned.
  PlatformThreadId tid() const { return tid_; }
  bool HasBeenStarted() const { return start_called_; }
  bool HasBeenJoined() const { return joined_; }

  // PlatformThread::Delegate:
  void ThreadMain() override;

 private:
  const std::string name_;
  const Options options_;
  PlatformThreadHandle thread_;
  WaitableEvent event_;
  PlatformThreadId tid_ = 0;
  bool joined_ = false;
  bool start_called_ = false;
};

}  // namespace base

#endif  // BASE_THREADING_SIMPLE_THREAD_H_
