// TaskSource: the face a sequence manager shows its thread controller, and
// RunningTaskRecord, the record of the task being run.
//
//   // One step of the controller's loop, on the manager's thread:
//   if (RunningTaskRecord* record = source->SelectNextTask()) {
//     annotator.RunTask("SequenceManager RunTask", &record->task);
//     source->DidRunTask();        // the record is destroyed here
//   }
//   TimeDelta sleep = source->DelayTillNextTask(&lazy_now);
//
// Threading: every call happens on the manager's bound thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_SOURCE_H_

#include <stdint.h>

#include <utility>

#include "base/task/sequence_manager/tasks.h"
#include "base/time/time.h"

namespace base {
namespace sequence_manager {

class LazyNow;

namespace internal {

class TaskQueueImpl;

// Wall and thread time of one task, kept only when someone asked for it.
struct TaskRunTiming {
  enum class State : int32_t {
    kNotStarted = 0,
    kRunning = 1,
    kFinished = 2,
  };

  State state = State::kNotStarted;
  // Whether start_time/end_time are recorded.
  bool has_wall_time = false;
  // Whether the thread CPU times are recorded.
  bool has_thread_time = false;
  TimeTicks start_time;
  TimeTicks end_time;
  TimeTicks start_thread_time;
  TimeTicks end_thread_time;
};

// A task taken out of its queue to run, with where it came from.
struct RunningTaskRecord {
  RunningTaskRecord(Task task,
                    TaskQueueImpl* task_queue,
                    const char* task_queue_name,
                    TaskRunTiming task_timing)
      : task(std::move(task)),
        task_queue(task_queue),
        task_queue_name(task_queue_name),
        task_timing(task_timing) {}
  RunningTaskRecord(const RunningTaskRecord&) = delete;
  RunningTaskRecord& operator=(const RunningTaskRecord&) = delete;

  Task task;
  TaskQueueImpl* task_queue;
  const char* task_queue_name;
  TaskRunTiming task_timing;
};

class TaskSource {
 public:
  virtual ~TaskSource() = default;

  // The next task to run, or null when none may run now. The record stays
  // valid until the matching DidRunTask.
  virtual RunningTaskRecord* SelectNextTask() = 0;

  // The task of the last SelectNextTask has run (its closure was consumed).
  virtual void DidRunTask() = 0;

  // How long the thread may sleep: zero when a task is ready,
  // TimeDelta::Max() when nothing is scheduled.
  virtual TimeDelta DelayTillNextTask(LazyNow* lazy_now) = 0;

  // True when a pending wake-up asked for high resolution.
  virtual bool HasPendingHighResolutionTasks() = 0;

  // The pump has nothing to do; true when new work became ready (the pump
  // should look again instead of sleeping).
  virtual bool OnSystemIdle() = 0;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_SOURCE_H_
