/*
 * Keeps a stack of the running loops of each thread and hands the actual work to the thread's
 * delegate, found through a thread-local slot. Run pushes the loop in BeforeRun, blocks in the
 * delegate's Run and pops the loop in AfterRun. Quit requests are first brought to the loop's own
 * thread, so the flags and the stack are touched there without locks. A quit of an outer loop is
 * remembered in its flag and passed to the delegate once that loop is innermost again.
 */
#include "base/run_loop.h"

#include <algorithm>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/thread_local_storage.h"
#include "base/threading/thread_task_runner_handle.h"

namespace base {

namespace {

// The slot is allocated once and never deleted, so no destructor at process exit takes it from
// threads that still run.
ThreadLocalStorage::Slot& DelegateSlot() {
  static auto* const slot = new ThreadLocalStorage::Slot;
  return *slot;
}

RunLoop::Delegate* CurrentDelegate() {
  return static_cast<RunLoop::Delegate*>(DelegateSlot().Get());
}

// Runs |quit| with |run_loop| on the loop's thread, now or through a task.
void QuitOnOriginThread(RefPtr<SingleThreadTaskRunner> origin_task_runner,
                        WeakPtr<RunLoop> run_loop,
                        void (RunLoop::*quit)()) {
  // The weak pointer is resolved only on the loop's thread, where the loop is also destroyed, so
  // the loop cannot vanish between the check and the call.
  if (origin_task_runner->RunsTasksInCurrentSequence()) {
    if (RunLoop* loop = run_loop.get())
      (loop->*quit)();
    return;
  }
  // Refused only once the loop's thread has stopped running tasks: there
  // is nothing left to quit.
  const bool posted = origin_task_runner->PostTask(
      FROM_HERE, BindOnce(quit, std::move(run_loop)));
  (void)posted;
}

}  // namespace

RunLoop::Delegate::NestingObserverList::NestingObserverList() = default;
RunLoop::Delegate::NestingObserverList::~NestingObserverList() = default;

void RunLoop::Delegate::NestingObserverList::Add(NestingObserver* observer) {
  DCHECK(observer);
  if (std::find(observers_.begin(), observers_.end(), observer) !=
      observers_.end()) {
    return;
  }
  observers_.push_back(observer);
}

void RunLoop::Delegate::NestingObserverList::Remove(NestingObserver* observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it == observers_.end())
    return;
  // Erasing here would shift later entries under Notify's index: with a, b, c and a removing
  // itself at index 0, b would move to 0 and the next step would read c.
  if (active_iterations_ > 0)
    *it = nullptr;
  else
    observers_.erase(it);
}

void RunLoop::Delegate::NestingObserverList::Notify(
    void (NestingObserver::*method)()) {
  // A counter, not a flag, since an observer may start another nested loop and so re-enter Notify.
  ++active_iterations_;
  // Indexed, as observers may be added (appended) during the loop.
  for (size_t i = 0; i < observers_.size(); ++i) {
    if (NestingObserver* observer = observers_[i])
      (observer->*method)();
  }
  if (--active_iterations_ == 0) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), nullptr),
                     observers_.end());
  }
}

void RunLoop::Delegate::NestingObserverList::NotifyBegin() {
  Notify(&NestingObserver::OnNestedLoopBegin);
}

void RunLoop::Delegate::NestingObserverList::NotifyExit() {
  Notify(&NestingObserver::OnNestedLoopExit);
}

RunLoop::Delegate::Delegate() = default;

RunLoop::Delegate::~Delegate() {
  DCHECK(active_run_loops_.empty());
  // Only the bound thread's slot may point at this delegate.
  if (bound_ && CurrentDelegate() == this)
    DelegateSlot().Set(nullptr);
}

void RunLoop::Delegate::BindToCurrentThread() {
  CHECK(!bound_) << "RunLoop::Delegate bound twice";
  CHECK(!CurrentDelegate()) << "this thread already has a RunLoop::Delegate";
  DelegateSlot().Set(this);
  bound_ = true;
}

// Looks at the innermost loop only; a request made to an outer loop counts once the loops inside
// it are popped.
bool RunLoop::Delegate::ShouldQuitWhenIdle() {
  return !active_run_loops_.empty() &&
         active_run_loops_.back()->quit_when_idle_received_;
}

// weak_factory_ is declared before weak_self_, so it already exists when GetWeakPtr is called
// here.
RunLoop::RunLoop(Type type)
    : delegate_(CurrentDelegate()),
      type_(type),
      origin_task_runner_(ThreadTaskRunnerHandle::Get()),
      weak_self_(weak_factory_.GetWeakPtr()) {
  CHECK(delegate_) << "RunLoop needs a RunLoop::Delegate bound to the thread";
}

RunLoop::~RunLoop() {
  DCHECK(!running_);
}

void RunLoop::Run() {
  // When this fails the loop was never pushed, so AfterRun must not pop.
  if (!BeforeRun())
    return;
  // A nested kDefault loop serves only the pump: application tasks would
  // run inside the task that started it.
  const bool application_tasks_allowed =
      delegate_->active_run_loops_.size() == 1 ||
      type_ == Type::kNestableTasksAllowed;
  delegate_->Run(application_tasks_allowed, TimeDelta::Max());
  AfterRun();
}

void RunLoop::RunUntilIdle() {
  // Set before Run, so the delegate's first idle check already sees it.
  quit_when_idle_received_ = true;
  Run();
}

void RunLoop::Quit() {
  if (!RunsOnOriginThread()) {
    QuitOnOriginThread(origin_task_runner_, weak_self_, &RunLoop::Quit);
    return;
  }
  // Recorded even when the loop is not running, for BeforeRun and AfterRun to find. The test of
  // running_ below comes first because the stack may be empty, and back() needs an entry.
  quit_called_ = true;
  // An outer loop quits when the loops inside it have ended (AfterRun).
  if (running_ && delegate_->active_run_loops_.back() == this)
    delegate_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!RunsOnOriginThread()) {
    QuitOnOriginThread(origin_task_runner_, weak_self_, &RunLoop::QuitWhenIdle);
    return;
  }
  // No call to the delegate is needed: it asks ShouldQuitWhenIdle itself.
  quit_when_idle_received_ = true;
}

// The closure holds a reference to the task runner but only a weak pointer to the loop, so it may
// outlive the loop.
RepeatingClosure RunLoop::QuitClosure() {
  return BindRepeating(&QuitOnOriginThread, origin_task_runner_, weak_self_,
                       &RunLoop::Quit);
}

RepeatingClosure RunLoop::QuitWhenIdleClosure() {
  return BindRepeating(&QuitOnOriginThread, origin_task_runner_, weak_self_,
                       &RunLoop::QuitWhenIdle);
}

// static
void RunLoop::AddNestingObserverOnCurrentThread(NestingObserver* observer) {
  Delegate* delegate = CurrentDelegate();
  CHECK(delegate) << "no RunLoop::Delegate on this thread";
  delegate->nesting_observers_.Add(observer);
}

// static
void RunLoop::RemoveNestingObserverOnCurrentThread(NestingObserver* observer) {
  Delegate* delegate = CurrentDelegate();
  CHECK(delegate) << "no RunLoop::Delegate on this thread";
  delegate->nesting_observers_.Remove(observer);
}

bool RunLoop::BeforeRun() {
  DCHECK(RunsOnOriginThread());
  DCHECK(!run_called_) << "a RunLoop runs once";
  // Set before the early return, so a Run cut short by an earlier Quit still uses up the loop.
  run_called_ = true;
  if (quit_called_)
    return false;
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    delegate_->nesting_observers_.NotifyBegin();
    if (type_ == Type::kNestableTasksAllowed)
      delegate_->EnsureWorkScheduled();
  }
  running_ = true;
  return true;
}

void RunLoop::AfterRun() {
  running_ = false;
  DCHECK(delegate_->active_run_loops_.back() == this);
  // Popped before the observers are told, so the enclosing loop is already the innermost one, and
  // the Quit below reaches its Run.
  delegate_->active_run_loops_.pop_back();
  if (delegate_->active_run_loops_.empty())
    return;
  delegate_->nesting_observers_.NotifyExit();
  // Quit() of the enclosing loop while this one ran takes effect now.
  if (delegate_->active_run_loops_.back()->quit_called_)
    delegate_->Quit();
}

bool RunLoop::RunsOnOriginThread() const {
  return origin_task_runner_->RunsTasksInCurrentSequence();
}

}  // namespace base
