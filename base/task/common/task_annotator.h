// TaskAnnotator: runs queued tasks and links each posted task to the task that
// posted it.
//
//   base::TaskAnnotator annotator;
//   annotator.WillQueueTask("SequenceManager PostTask", &pending);  // at post
//   ...
//   annotator.RunTask("SequenceManager RunTask", &pending);          // later
//
// WillQueueTask copies the posting context of the task running on the calling
// thread (if any) into the new task: its ipc_hash, and its posting site
// followed by its own first three backtrace entries. RunTask runs the closure
// with that context kept on the stack (so it shows up in crash dumps) and
// writes a warning for tasks that took more than one second:
//   "posted_from: @foo.cc:12 RunTask took(ms): 1500"
//
// Threading: the annotator holds no state; the task being run is tracked per
// thread.
#ifndef BASE_TASK_COMMON_TASK_ANNOTATOR_H_
#define BASE_TASK_COMMON_TASK_ANNOTATOR_H_

#include "base/pending_task.h"

namespace base {

class TickClock;

class TaskAnnotator {
 public:
  TaskAnnotator();
  TaskAnnotator(const TaskAnnotator&) = delete;
  TaskAnnotator& operator=(const TaskAnnotator&) = delete;
  ~TaskAnnotator();

  // Called when |pending_task| is queued; fills its backtrace and ipc_hash
  // from the task running on this thread. |trace_event_name| is unused.
  void WillQueueTask(const char* trace_event_name, PendingTask* pending_task);

  // Runs (consumes) |pending_task|'s closure and reports it when slow.
  // |trace_event_name| is unused.
  void RunTask(const char* trace_event_name, PendingTask* pending_task);

  // The task RunTask is running on this thread, or null.
  static const PendingTask* CurrentTaskForThread();

  // Tells RunTask that the task running on this thread lasts as long as a
  // service does by design (a connection's event loop): it is not reported
  // as slow. Nothing outside a task.
  static void MarkCurrentTaskLongRunning();

  // Makes RunTask time tasks with |clock| instead of TimeTicks::Now; null
  // restores the real clock. Tests only; not thread-safe against RunTask.
  static void SetTickClockForTesting(const TickClock* clock);
};

}  // namespace base

#endif  // BASE_TASK_COMMON_TASK_ANNOTATOR_H_
