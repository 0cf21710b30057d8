/*
 * Keeps the calling thread's ThreadTaskRunnerHandle in a thread-local slot that the constructor
 * fills, the destructor clears and the static getters read without a lock.
 */
#include "base/threading/thread_task_runner_handle.h"

#include <utility>

#include "base/logging.h"
#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

ThreadLocalStorage::Slot& ThreadHandleSlot() {
  // Allocated once and never deleted, so the slot has no destructor to run at process exit.
  static auto* slot = new ThreadLocalStorage::Slot();
  return *slot;
}

ThreadTaskRunnerHandle* CurrentThreadHandle() {
  return static_cast<ThreadTaskRunnerHandle*>(ThreadHandleSlot().Get());
}

}  // namespace

ThreadTaskRunnerHandle::ThreadTaskRunnerHandle(
    RefPtr<SingleThreadTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      sequenced_task_runner_handle_(task_runner_) {
  // The members are already built here, so a second SequencedTaskRunnerHandle on this thread stops
  // the process before this check is reached.
  CHECK(!IsSet()) << "this thread already has a ThreadTaskRunnerHandle";
  ThreadHandleSlot().Set(this);
}

ThreadTaskRunnerHandle::~ThreadTaskRunnerHandle() {
  CHECK(CurrentThreadHandle() == this)
      << "ThreadTaskRunnerHandle destroyed off its thread or out of order";
  ThreadHandleSlot().Set(nullptr);
}

// static
bool ThreadTaskRunnerHandle::IsSet() {
  return CurrentThreadHandle() != nullptr;
}

// static
const RefPtr<SingleThreadTaskRunner>& ThreadTaskRunnerHandle::Get() {
  ThreadTaskRunnerHandle* handle = CurrentThreadHandle();
  CHECK(handle) << "no ThreadTaskRunnerHandle on this thread";
  return handle->task_runner_;
}

}  // namespace base
