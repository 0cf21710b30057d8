#include "nuvela_base/core/dispatch_queue.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_local_storage.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/threading/thread_type_tag.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/system/system_info.h"

namespace nuvela {

namespace {

base::ThreadLocalStorage::Slot& CurrentRunnerSlot() {
  static base::ThreadLocalStorage::Slot* const slot =
      new base::ThreadLocalStorage::Slot();
  return *slot;
}

// Stops and destroys a queue's thread on a detached thread of its own, so
// that a queue can be destroyed on its own thread without joining itself.
class ThreadStopper : public base::PlatformThread::Delegate {
 public:
  explicit ThreadStopper(std::unique_ptr<base::Thread> thread)
      : thread_(std::move(thread)) {}

  void ThreadMain() override {
    base::SetCurrentThreadTypeTag(base::kUnspecifiedThreadType);
    thread_->Stop();
    thread_.reset();
    delete this;
  }

  // Used when no stopper thread can be made.
  std::unique_ptr<base::Thread> TakeThread() { return std::move(thread_); }

 private:
  std::unique_ptr<base::Thread> thread_;
};

void StopOnStopperThread(std::unique_ptr<base::Thread> thread) {
  auto* stopper = new ThreadStopper(std::move(thread));
  if (base::PlatformThread::CreateNonJoinable(0, stopper,
                                              base::ThreadPriority::NORMAL)) {
    return;
  }
  thread = stopper->TakeThread();
  delete stopper;
  LOG(ERROR) << "Create stopper thread failed for \"" << thread->thread_name()
             << "\"";
  base::RefPtr<base::SingleThreadTaskRunner> runner = thread->GetTaskRunner();
  if (runner && runner->RunsTasksInCurrentSequence()) {
    // A thread cannot join itself: let it quit, and leave its object, which
    // its own run loop still uses, to the process.
    thread->StopSoon();
    (void)thread.release();
    return;
  }
  thread.reset();  // stops and joins here
}

}  // namespace

DefaultDispatchQueue::DefaultDispatchQueue(
    const std::string& name,
    ThreadDeleter thread_deleter,
    base::Thread::Options options,
    std::shared_ptr<TaskRunnerHolder> runner_holder)
    : thread_(std::make_unique<base::Thread>(name)),
      runner_holder_(std::move(runner_holder)),
      thread_deleter_(std::move(thread_deleter)) {
  if (!thread_->StartWithOptions(std::move(options))) {
    LOG(ERROR) << "Create thread failed. app total thread size:"
               << SystemInfo::GetThreadCount()
               << ", sys total memory:" << SystemInfo::GetTotalMemoryMB()
               << "MB, sys memory usage:" << SystemInfo::GetUsedMemoryMB()
               << "MB, app memory usage:" << SystemInfo::GetAppMemoryMB()
               << "MB";
  }
  task_runner_ = thread_->GetTaskRunner();
}

DefaultDispatchQueue::~DefaultDispatchQueue() {
  if (thread_deleter_) {
    std::move(thread_deleter_).RunOnce(std::move(thread_));
    thread_.reset();  // when the deleter did not take it: stops it here
  } else {
    StopOnStopperThread(std::move(thread_));
  }
  runner_holder_.reset();
  task_runner_ = nullptr;
}

void DefaultDispatchQueue::RunOrPostTask(const base::Location& from_here,
                                         base::OnceClosure task) {
  if (task_runner_ && task_runner_->RunsTasksInCurrentSequence()) {
    std::move(task).RunOnce();
    return;
  }
  PostTask(from_here, std::move(task));
}

void DefaultDispatchQueue::PostTask(const base::Location& from_here,
                                    base::OnceClosure task) {
  // A queue whose thread has stopped drops what is posted to it.
  if (task_runner_)
    static_cast<void>(task_runner_->PostTask(from_here, std::move(task)));
}

void DefaultDispatchQueue::PostDelayedTask(const base::Location& from_here,
                                           base::OnceClosure task,
                                           base::TimeDelta delay) {
  // A queue whose thread has stopped drops what is posted to it.
  if (task_runner_) {
    static_cast<void>(
        task_runner_->PostDelayedTask(from_here, std::move(task), delay));
  }
}

bool DefaultDispatchQueue::IsCurrentThread() {
  return task_runner_ && task_runner_->RunsTasksInCurrentSequence();
}

base::RefPtr<base::TaskRunner> DefaultDispatchQueue::GetTaskRunner() {
  if (runner_holder_)
    return runner_holder_->task_runner;
  return task_runner_;
}

std::shared_ptr<DispatchQueue> GetMainDispatchQueue() {
  return GetDispatchQueue(kMainThreadType, -1, DispatchQueueOptions());
}

std::shared_ptr<DispatchQueue> GetLowPriorityDispatchQueue() {
  return GetDispatchQueue(kLowPriorityThreadType, -1, DispatchQueueOptions());
}

namespace {

// The queue of "nuvela_main", looked up in the thread manager once: the
// posting helpers run on every hop of the voice services, and the lookup
// takes the manager's lock. The pointer stays valid for the process: the
// process-wide manager is never destroyed and never recycles the worker of
// type 0. No handle is kept, so the worker counts as held only by those who
// hold GetMainDispatchQueue() (the manager's reuse rule).
DispatchQueue* MainQueue() {
  static DispatchQueue* const queue = GetMainDispatchQueue().get();
  return queue;
}

}  // namespace

void PostToMain(const base::Location& from_here, base::OnceClosure task) {
  MainQueue()->RunOrPostTask(from_here, std::move(task));
}

void PostTaskToMain(const base::Location& from_here, base::OnceClosure task) {
  MainQueue()->PostTask(from_here, std::move(task));
}

void PostDelayedTaskToMain(const base::Location& from_here,
                           base::OnceClosure task,
                           base::TimeDelta delay) {
  MainQueue()->PostDelayedTask(from_here, std::move(task), delay);
}

base::RefPtr<base::TaskRunner> GetMainTaskRunner() {
  return MainQueue()->GetTaskRunner();
}

base::RefPtr<base::TaskRunner> GetCurrentTaskRunner() {
  auto* holder = static_cast<const std::shared_ptr<TaskRunnerHolder>*>(
      CurrentRunnerSlot().Get());
  if (holder && *holder)
    return (*holder)->task_runner;
  return base::ThreadTaskRunnerHandle::Get();
}

bool HasCurrentTaskRunner() {
  return CurrentRunnerSlot().Get() != nullptr ||
         base::ThreadTaskRunnerHandle::IsSet();
}

namespace internal {

void SetCurrentRunnerHolder(const std::shared_ptr<TaskRunnerHolder>* holder) {
  CurrentRunnerSlot().Set(
      const_cast<std::shared_ptr<TaskRunnerHolder>*>(holder));
}

}  // namespace internal

}  // namespace nuvela
