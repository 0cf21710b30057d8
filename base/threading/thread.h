// Thread: a named thread that runs tasks. It owns a sequence manager with one
// task queue, "default_tq", whose runner is the thread's default task runner,
// and runs a RunLoop until it is stopped.
//
//   base::Thread thread("decoder", /*type_tag=*/103);
//   thread.Start();
//   thread.GetTaskRunner()->PostTask(FROM_HERE, base::BindOnce(&Decode));
//   thread.Stop();  // runs what is queued, then joins
//
// A post that the thread's runner accepted runs: once the run loop ends, the
// queue refuses new posts (PostTask returns false) and the thread runs the
// immediate and due tasks it accepted before that, then cleans up. Delayed
// tasks not yet due when the thread ends are destroyed unrun.
//
// The OS sees at most the first 15 bytes of the name; the Thread keeps all of
// it. Inside its tasks the thread carries its type tag
// (base/threading/thread_type_tag.h), 0xFFFF when built without one.
//
// Threading: Start, StartWithOptions and Stop are called by the owner and
// serialize on the thread lock. StopSoon, GetTaskRunner, GetThreadId and
// IsRunning may be called from any thread, including the thread itself. A
// joinable Thread may be destroyed once stopped (destruction stops it; a
// subclass that overrides Init, Run or CleanUp must call Stop in its own
// destructor); a non-joinable one must outlive its thread.
#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_type.h"
#include "base/message_loop/timer_slack.h"
#include "base/single_thread_task_runner.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"

namespace base {

class RunLoop;

class Thread : public PlatformThread::Delegate {
 public:
  // Makes the thread's task machinery and binds it on the new thread.
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // The thread's default runner. Any thread, from construction on.
    virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;

    // On the new thread, before any task runs: binds the machinery to the
    // thread (after which the thread has a ThreadTaskRunnerHandle and a
    // bound RunLoop::Delegate).
    virtual void BindToCurrentThread(TimerSlack timer_slack) = 0;

    // On the thread, once its run loop ended: the default runner refuses
    // posts from now on, and the tasks accepted so far stay queued to run.
    virtual void StopAcceptingTasks() = 0;
  };

  // Makes the pump of a thread started with a factory; runs on the new
  // thread.
  using MessagePumpFactory = OnceCallback<std::unique_ptr<MessagePump>()>;

  struct Options {
    Options();
    Options(Options&& other);
    Options& operator=(Options&& other);
    ~Options();

    // The pump the thread runs; ignored when a factory or a delegate is
    // given.
    MessagePumpType message_pump_type = MessagePumpType::DEFAULT;
    // Replaces the thread's sequence manager; the thread takes it.
    std::unique_ptr<Delegate> delegate;
    // How late the run-loop pumps may fire delayed wake-ups.
    TimerSlack timer_slack = TIMER_SLACK_NONE;
    // Makes the pump (type CUSTOM) when set.
    MessagePumpFactory message_pump_factory;
    // Bytes of stack; 0 is the platform default.
    size_t stack_size = 0;
    ThreadPriority priority = ThreadPriority::NORMAL;
    // A non-joinable thread cannot be joined: Stop only asks it to quit.
    bool joinable = true;
  };

  // A thread named |name| with the type tag 0xFFFF, not started.
  explicit Thread(const std::string& name);
  // A thread named |name| that tags itself with |type_tag|, not started.
  Thread(const std::string& name, uint16_t type_tag);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops the thread (see Stop).
  ~Thread() override;

  // StartWithOptions with the default options.
  bool Start();
  // Creates the task machinery and the OS thread. False when the OS thread
  // cannot be created; the Thread then stays unstarted.
  bool StartWithOptions(Options options);

  // Blocks until the thread runs its run loop (after Init).
  void WaitUntilThreadStarted();

  // Asks the thread to quit once it has run its queued work; returns at
  // once. Only the first call after a start posts the quit task.
  void StopSoon();
  // StopSoon, then waits for a joinable thread to end. Does nothing for a
  // thread that was never started.
  void Stop();

  // The default runner, or null before start and after the thread ended.
  RefPtr<SingleThreadTaskRunner> GetTaskRunner();

  // The OS id of the thread; blocks until the started thread reported it.
  PlatformThreadId GetThreadId();

  // Whether the thread is inside its run loop.
  bool IsRunning();

  // The full name.
  const std::string& thread_name() const { return name_; }

 protected:
  // On the thread, before the run loop runs.
  virtual void Init() {}
  // Runs |run_loop| until it quits.
  virtual void Run(RunLoop* run_loop);
  // On the thread, after the run loop quit.
  virtual void CleanUp() {}

  // PlatformThread::Delegate:
  void ThreadMain() override;

 private:
  // Posted by StopSoon; runs on the thread.
  void QuitWhenIdleTask();

  bool joinable_ = true;
  // Set by the first StopSoon after a start.
  std::atomic<bool> stopping_{false};
  // Guards |running_| and the pointer |delegate_|, which the thread drops
  // when it ends while other threads may read it.
  Lock running_lock_;
  bool running_ = false;
  PlatformThreadHandle thread_;
  Lock thread_lock_;  // serializes start and stop
  PlatformThreadId id_ = 0;
  WaitableEvent id_event_;
  std::unique_ptr<Delegate> delegate_;
  RunLoop* run_loop_ = nullptr;  // the thread's, while it runs
  TimerSlack timer_slack_ = TIMER_SLACK_NONE;
  const std::string name_;
  const uint16_t type_tag_;
  WaitableEvent start_event_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
