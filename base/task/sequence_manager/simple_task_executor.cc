/*
 * Tracks the current executor of each thread in a thread-local slot and forwards posted work to
 * one runner. Nested executors form a chain: each saves the slot's old value when built and writes
 * it back when destroyed. Traits play no part in choosing a runner.
 */
#include "base/task/sequence_manager/simple_task_executor.h"

#include <utility>

#include "base/task/sequence_manager/sequence_manager.h"
#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

ThreadLocalStorage::Slot& CurrentExecutorSlot() {
  // Allocated on first use and never deleted, so no destructor runs for it at process exit.
  static ThreadLocalStorage::Slot* const slot = new ThreadLocalStorage::Slot();
  return *slot;
}

}  // namespace

TaskExecutor* GetTaskExecutorForCurrentThread() {
  return static_cast<TaskExecutor*>(CurrentExecutorSlot().Get());
}

SimpleTaskExecutor::SimpleTaskExecutor(
    sequence_manager::SequenceManager* sequence_manager,
    RefPtr<SingleThreadTaskRunner> task_runner)
    : sequence_manager_(sequence_manager),
      task_runner_(std::move(task_runner)),
      sequenced_task_runner_(task_runner_),
      previous_task_executor_(GetTaskExecutorForCurrentThread()) {
  // Must follow the initialiser that saves the previous executor; otherwise this object would
  // record itself.
  CurrentExecutorSlot().Set(this);
}

SimpleTaskExecutor::~SimpleTaskExecutor() {
  // Destroying an outer executor before an inner one would let the inner one reinstall a dangling
  // pointer.
  CurrentExecutorSlot().Set(previous_task_executor_);
}

bool SimpleTaskExecutor::PostTask(const Location& from_here,
                                  const TaskTraits& /*traits*/,
                                  OnceClosure task,
                                  TimeDelta delay) {
  return task_runner_->PostDelayedTask(from_here, std::move(task), delay);
}

RefPtr<TaskRunner> SimpleTaskExecutor::CreateTaskRunner(
    const TaskTraits& /*traits*/) {
  return task_runner_;
}

RefPtr<SequencedTaskRunner> SimpleTaskExecutor::CreateSequencedTaskRunner(
    const TaskTraits& /*traits*/) {
  return task_runner_;
}

RefPtr<SingleThreadTaskRunner> SimpleTaskExecutor::CreateSingleThreadTaskRunner(
    const TaskTraits& /*traits*/) {
  return task_runner_;
}

const RefPtr<SequencedTaskRunner>&
SimpleTaskExecutor::GetContinuationTaskRunner() {
  if (sequence_manager_)
    return sequence_manager_->GetTaskRunnerForCurrentTask();
  // A member of this exact type is needed because a reference is returned; converting task_runner_
  // here would bind it to a temporary.
  return sequenced_task_runner_;
}

}  // namespace base
