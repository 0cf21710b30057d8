/*
 * Implements the counted handle through which code owns a queue, while the queue's state and work
 * live in the implementation object it wraps. Calls are forwarded while that object is present and
 * fall back to a default or do nothing once it is gone. Shutdown takes the object out and has the
 * manager unregister it at once, whereas dropping the last reference passes it to the manager to
 * run dry.
 */
#include "base/task/sequence_manager/task_queue.h"

#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base {
namespace sequence_manager {

namespace {

RefPtr<internal::AssociatedThreadId> AssociatedThreadOf(
    const internal::TaskQueueImpl* impl) {
  if (impl)
    return impl->associated_thread();
  return MakeRefCounted<internal::AssociatedThreadId>();
}

RefPtr<SingleThreadTaskRunner> DefaultTaskRunnerOf(
    const internal::TaskQueueImpl* impl) {
  if (impl)
    return impl->CreateTaskRunner(0);
  return MakeRefCounted<internal::NullTaskRunner>();
}

}  // namespace

// Members are initialized in declaration order, so |impl_| must stay declared ahead of the thread
// record, runner and name that are read from it.
TaskQueue::TaskQueue(std::unique_ptr<internal::TaskQueueImpl> impl,
                     WeakPtr<internal::SequenceManagerImpl> sequence_manager)
    : impl_(std::move(impl)),
      sequence_manager_(std::move(sequence_manager)),
      associated_thread_(AssociatedThreadOf(impl_.get())),
      default_task_runner_(DefaultTaskRunnerOf(impl_.get())),
      name_(impl_ ? impl_->GetName() : "") {}

TaskQueue::~TaskQueue() {
  AutoLock lock(impl_lock_);
  if (!impl_ || impl_->IsUnregistered())
    return;
  // A registered queue is released on its own thread: drain it there.
  DCHECK(associated_thread_->thread_id() == 0 ||
         associated_thread_->IsBoundToCurrentThread());
  // The observer may go away along with the handle, so it is detached before the manager runs the
  // remaining tasks.
  impl_->SetObserver(nullptr);
  if (internal::SequenceManagerImpl* manager = sequence_manager_.get())
    manager->ShutdownTaskQueueGracefully(std::move(impl_));
}

std::unique_ptr<internal::TaskQueueImpl> TaskQueue::TakeTaskQueueImpl() {
  // The lock covers just the move. The caller unregisters and destroys the object without holding
  // it.
  AutoLock lock(impl_lock_);
  return std::move(impl_);
}

void TaskQueue::ShutdownTaskQueue() {
  // Emptying the handle first makes a nested or repeated call, for example from the destructor of
  // a pending task, return at the null check.
  std::unique_ptr<internal::TaskQueueImpl> impl = TakeTaskQueueImpl();
  if (!impl)
    return;
  if (internal::SequenceManagerImpl* manager = sequence_manager_.get()) {
    manager->UnregisterTaskQueueImpl(std::move(impl));
    return;
  }
  // The manager is gone and has already unregistered the queue.
  impl.reset();
}

const char* TaskQueue::GetName() const {
  return name_;
}

void TaskQueue::StopAcceptingTasks() {
  if (impl_)
    impl_->StopAcceptingTasks();
}

size_t TaskQueue::GetNumberOfPendingTasks() const {
  if (!impl_)
    return 0;
  return impl_->GetNumberOfPendingTasks();
}

void TaskQueue::AddTaskObserver(TaskObserver* task_observer) {
  if (impl_)
    impl_->AddTaskObserver(task_observer);
}

void TaskQueue::RemoveTaskObserver(TaskObserver* task_observer) {
  if (impl_)
    impl_->RemoveTaskObserver(task_observer);
}

void TaskQueue::SetObserver(QueueObserver* observer) {
  if (impl_)
    impl_->SetObserver(observer);
}

}  // namespace sequence_manager
}  // namespace base
