/*
 * Links queued tasks to the task that posted them, and runs tasks while timing them. The two
 * halves meet in a thread-local slot: RunTask points it at the task it runs, and WillQueueTask,
 * called from inside that task's closure, reads it to find the parent. RunTask saves and restores
 * the slot and the long-running mark around the closure, so runs can nest on one thread.
 */
#include "base/task/common/task_annotator.h"

#include <stdint.h>

#include <atomic>
#include <limits>

#include "base/logging.h"
#include "base/threading/thread_local_storage.h"
#include "base/time/tick_clock.h"

namespace base {

namespace {

// Words around the task's posting context on the stack, so a crash dump shows
// where the task running at the time of the crash came from.
constexpr uint64_t kStackRecordBeginMarker = 0xC001C0DED017D00DULL;
constexpr uint64_t kStackRecordEndMarker = 0x00D00D1D1D178119ULL;

// Slow tasks are reported above this duration.
constexpr TimeDelta kSlowTaskThreshold = TimeDelta::FromMicroseconds(1000000);

// Whether the task running on this thread said it runs for good.
thread_local bool g_current_task_long_running = false;

// Null selects the real clock. The pointer is not owned, so the clock must stay alive until it is
// replaced.
std::atomic<const TickClock*> g_tick_clock_for_testing{nullptr};

// The slot is allocated once and not deleted, so threads that still run tasks during process exit
// can use it.
ThreadLocalStorage::Slot& CurrentTaskSlot() {
  static auto* slot = new ThreadLocalStorage::Slot();
  return *slot;
}

TimeTicks Now() {
  const TickClock* clock =
      g_tick_clock_for_testing.load(std::memory_order_acquire);
  return clock ? clock->NowTicks() : TimeTicks::Now();
}

// Keeps |object| in memory: the compiler must assume it is read.
inline void KeepOnStack(const void* object) {
  asm volatile("" : : "r"(object) : "memory");
}

}  // namespace

TaskAnnotator::TaskAnnotator() = default;

TaskAnnotator::~TaskAnnotator() = default;

void TaskAnnotator::WillQueueTask(const char* /*trace_event_name*/,
                                  PendingTask* pending_task) {
  // A first entry that is set marks the task as already stamped; its ipc_hash is then left alone
  // too.
  if (pending_task->task_backtrace[0])
    return;
  const PendingTask* parent = CurrentTaskForThread();
  if (!parent)
    return;

  pending_task->ipc_hash = parent->ipc_hash;
  pending_task->task_backtrace[0] = parent->posted_from.program_counter();
  for (size_t i = 1; i < PendingTask::kTaskBacktraceLength; ++i)
    pending_task->task_backtrace[i] = parent->task_backtrace[i - 1];
  // A parent posted from A with backtrace {B, C, D, E} gives the child {A, B, C, D}: E is dropped,
  // so the flag is set. It then passes on to all later descendants stamped here.
  pending_task->task_backtrace_overflow =
      parent->task_backtrace_overflow ||
      parent->task_backtrace[PendingTask::kTaskBacktraceLength - 1] != nullptr;
}

void TaskAnnotator::RunTask(const char* /*trace_event_name*/,
                            PendingTask* pending_task) {
  const TimeTicks start = Now();

  // The four backtrace entries are written out by hand, so this array has to follow any change of
  // kTaskBacktraceLength.
  uint64_t stack_record[8] = {
      kStackRecordBeginMarker,
      reinterpret_cast<uintptr_t>(pending_task->posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(pending_task->task_backtrace[0]),
      reinterpret_cast<uintptr_t>(pending_task->task_backtrace[1]),
      reinterpret_cast<uintptr_t>(pending_task->task_backtrace[2]),
      reinterpret_cast<uintptr_t>(pending_task->task_backtrace[3]),
      pending_task->ipc_hash,
      kStackRecordEndMarker,
  };
  KeepOnStack(stack_record);

  ThreadLocalStorage::Slot& slot = CurrentTaskSlot();
  void* const previous_task = slot.Get();
  const bool previous_long_running = g_current_task_long_running;
  g_current_task_long_running = false;
  slot.Set(pending_task);
  // The closure must not destroy |pending_task|, whose posting site is read again for the report
  // below.
  pending_task->task.RunOnce();
  slot.Set(previous_task);
  // Read before the next line puts back the mark of the enclosing task.
  const bool long_running = g_current_task_long_running;
  g_current_task_long_running = previous_long_running;

  // This second use keeps the record alive across the closure; after the first one alone, the
  // compiler could reuse its stack space.
  KeepOnStack(stack_record);

  const TimeDelta elapsed = Now() - start;
  // Exactly one second is not reported. The time of nested tasks counts towards the outer task.
  if (elapsed > kSlowTaskThreshold && !long_running) {
    const int64_t elapsed_ms = elapsed.is_max()
                                   ? std::numeric_limits<int64_t>::max()
                                   : elapsed.InMilliseconds();
    LOG(WARNING) << "posted_from: " << pending_task->posted_from.ToString()
                 << " RunTask took(ms): " << elapsed_ms;
  }
}

// static
const PendingTask* TaskAnnotator::CurrentTaskForThread() {
  return static_cast<const PendingTask*>(CurrentTaskSlot().Get());
}

// static
void TaskAnnotator::MarkCurrentTaskLongRunning() {
  if (CurrentTaskSlot().Get())
    g_current_task_long_running = true;
}

// static
void TaskAnnotator::SetTickClockForTesting(const TickClock* clock) {
  g_tick_clock_for_testing.store(clock, std::memory_order_release);
}

}  // namespace base
