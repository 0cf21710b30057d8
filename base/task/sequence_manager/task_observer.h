// TaskObserver: hears of every task a sequence manager, or one of its task
// queues, runs.
//
//   class Meter : public base::TaskObserver {
//     void OnTaskWillRun(const base::PendingTask& task) override { ... }
//     void OnTaskDidRun(const base::PendingTask& task) override { ... }
//   };
//   queue->AddTaskObserver(&meter);
//
// Threading: called on the thread that runs the task, right before and right
// after it runs. |task| lives for the call; its closure is already consumed
// in OnTaskDidRun.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVER_H_

namespace base {

struct PendingTask;

class TaskObserver {
 public:
  // |task| is about to run.
  virtual void OnTaskWillRun(const PendingTask& task) = 0;
  // |task| has run.
  virtual void OnTaskDidRun(const PendingTask& task) = 0;

 protected:
  virtual ~TaskObserver() = default;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVER_H_
