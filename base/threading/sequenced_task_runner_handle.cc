/*
 * Keeps one handle pointer per thread in a shared thread-local slot: construction fills it,
 * destruction empties it, and the static lookups read it back for the calling thread.
 */
#include "base/threading/sequenced_task_runner_handle.h"

#include <utility>

#include "base/logging.h"
#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

ThreadLocalStorage::Slot& SequencedHandleSlot() {
  // Never deleted, so the slot is still usable during static destruction at exit.
  static auto* slot = new ThreadLocalStorage::Slot();
  return *slot;
}

SequencedTaskRunnerHandle* CurrentSequencedHandle() {
  return static_cast<SequencedTaskRunnerHandle*>(SequencedHandleSlot().Get());
}

}  // namespace

SequencedTaskRunnerHandle::SequencedTaskRunnerHandle(
    RefPtr<SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)) {
  CHECK(task_runner_) << "SequencedTaskRunnerHandle needs a task runner";
  CHECK(!IsSet()) << "this thread already has a SequencedTaskRunnerHandle";
  SequencedHandleSlot().Set(this);
}

SequencedTaskRunnerHandle::~SequencedTaskRunnerHandle() {
  CHECK(CurrentSequencedHandle() == this)
      << "SequencedTaskRunnerHandle destroyed off its thread or out of order";
  SequencedHandleSlot().Set(nullptr);
}

// static
bool SequencedTaskRunnerHandle::IsSet() {
  return CurrentSequencedHandle() != nullptr;
}

// static
const RefPtr<SequencedTaskRunner>& SequencedTaskRunnerHandle::Get() {
  SequencedTaskRunnerHandle* handle = CurrentSequencedHandle();
  CHECK(handle) << "no SequencedTaskRunnerHandle on this thread";
  // Refers to the handle's own member, so the reference dangles once the handle is destroyed; copy
  // it to keep the runner.
  return handle->task_runner_;
}

}  // namespace base
