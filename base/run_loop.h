// RunLoop: runs the calling thread's tasks until asked to quit.
//
//   base::RunLoop run_loop;
//   runner->PostTask(FROM_HERE, base::BindOnce(&Work, run_loop.QuitClosure()));
//   run_loop.Run();  // returns once Work ran the quit closure
//
//   base::RunLoop().RunUntilIdle();  // runs what is ready, then returns
//
// The work is done by the thread's RunLoop::Delegate (the thread controller
// of the sequence manager), which must be bound to the thread, and the thread
// must have a ThreadTaskRunnerHandle. A RunLoop run inside a task of another
// is nested: nesting observers hear of it, and it runs application tasks only
// when its type is kNestableTasksAllowed.
//
// Threading: a RunLoop is created, run and destroyed on one thread. Quit,
// QuitWhenIdle and the quit closures may be used on any thread; from another
// thread they post to the loop's thread and do nothing once the loop is gone.
#ifndef BASE_RUN_LOOP_H_
#define BASE_RUN_LOOP_H_

#include <stdint.h>

#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/single_thread_task_runner.h"
#include "base/time/time.h"

namespace base {

class RunLoop {
 public:
  enum class Type : int32_t {
    // A nested run serves only system work (the pump), no application tasks.
    kDefault = 0,
    // A nested run serves application tasks too.
    kNestableTasksAllowed = 1,
  };

  // Told when a run loop starts or ends inside another on its thread.
  class NestingObserver {
   public:
    virtual void OnNestedLoopBegin() = 0;
    virtual void OnNestedLoopExit() = 0;

   protected:
    virtual ~NestingObserver() = default;
  };

  // Does the work of the run loops of one thread. Implemented by the thread
  // controller, which binds itself to its thread.
  class Delegate {
   public:
    Delegate();
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;
    // Unbinds from the thread when bound. On the bound thread.
    virtual ~Delegate();

    // Runs work until Quit. |application_tasks_allowed| is false for a
    // nested run of a kDefault loop; |timeout| is always TimeDelta::Max().
    virtual void Run(bool application_tasks_allowed, TimeDelta timeout) = 0;
    // Makes the innermost Run return.
    virtual void Quit() = 0;
    // Makes sure the delegate looks for work soon (a nested loop starts).
    virtual void EnsureWorkScheduled() = 0;

   protected:
    // Makes this the calling thread's delegate; once per thread.
    void BindToCurrentThread();
    // Whether the innermost running loop was asked to quit when idle.
    bool ShouldQuitWhenIdle();

   private:
    friend class RunLoop;

    // Observers in insertion order. A removal during a notification leaves a
    // null that later entries keep their places around; nulls are dropped
    // when the outermost notification ends. Observers added during a
    // notification are notified by it.
    class NestingObserverList {
     public:
      NestingObserverList();
      NestingObserverList(const NestingObserverList&) = delete;
      NestingObserverList& operator=(const NestingObserverList&) = delete;
      ~NestingObserverList();

      void Add(NestingObserver* observer);
      void Remove(NestingObserver* observer);
      void NotifyBegin();
      void NotifyExit();

     private:
      void Notify(void (NestingObserver::*method)());

      std::vector<NestingObserver*> observers_;
      int active_iterations_ = 0;
    };

    std::vector<RunLoop*> active_run_loops_;  // innermost last
    NestingObserverList nesting_observers_;
    bool bound_ = false;
  };

  // A run loop for the calling thread, which must have a bound Delegate and
  // a ThreadTaskRunnerHandle.
  explicit RunLoop(Type type = Type::kDefault);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs until Quit, or until idle after QuitWhenIdle. Once per RunLoop;
  // returns at once when Quit was called before.
  void Run();
  // Runs the work that is ready now and returns when there is none.
  void RunUntilIdle();

  // Ends Run once the current task is done (or makes a later Run return at
  // once). Any thread.
  void Quit();
  // Ends Run when the thread next finds no work. Any thread.
  void QuitWhenIdle();

  // Closures that call Quit / QuitWhenIdle from any thread; they do nothing
  // once the RunLoop is destroyed.
  RepeatingClosure QuitClosure();
  RepeatingClosure QuitWhenIdleClosure();

  // Whether Run is active.
  bool running() const { return running_; }

  // Registers |observer| with the calling thread's delegate (once).
  static void AddNestingObserverOnCurrentThread(NestingObserver* observer);
  // Unregisters |observer|; safe during a notification.
  static void RemoveNestingObserverOnCurrentThread(NestingObserver* observer);

 private:
  bool BeforeRun();
  void AfterRun();
  bool RunsOnOriginThread() const;

  Delegate* const delegate_;
  const Type type_;
  bool running_ = false;
  bool quit_when_idle_received_ = false;
  bool quit_called_ = false;
  bool run_called_ = false;
  const RefPtr<SingleThreadTaskRunner> origin_task_runner_;
  WeakPtrFactory<RunLoop> weak_factory_{this};
  // Made on the loop's thread so that other threads only copy it.
  const WeakPtr<RunLoop> weak_self_;
};

}  // namespace base

#endif  // BASE_RUN_LOOP_H_
