// SequenceManager: the per-thread scheduler. It owns the task queues of one
// thread, picks the next task to run among them (immediate tasks in posting
// order, delayed tasks once due), and is driven by a thread controller that
// sleeps in the thread's message pump between tasks.
//
//   std::unique_ptr<SequenceManager> manager = CreateUnboundSequenceManager(
//       SequenceManagerSettings::Builder()
//           .SetMessagePumpType(MessagePumpType::IO)
//           .Build());
//   RefPtr<TaskQueue> queue =
//       manager->CreateTaskQueue(TaskQueue::Spec("default_tq"));
//   manager->SetDefaultTaskRunner(queue->task_runner());
//   // On the new thread:
//   manager->BindToMessagePump(MessagePump::Create(MessagePumpType::IO));
//   RunLoop().Run();
//
// Threading: created unbound on any thread, then bound once to the thread it
// serves; from then on every member runs on that thread and the manager is
// destroyed there. Task queues' runners post from any thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/message_loop/message_pump_type.h"
#include "base/message_loop/timer_slack.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/time/time.h"

namespace base {

class MessagePump;
class SequencedTaskRunner;
class SingleThreadTaskRunner;
class TaskObserver;
class TickClock;

namespace sequence_manager {

class TimeDomain;

namespace internal {
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

// How to build a manager.
struct SequenceManagerSettings {
  class Builder;

  // Which pump the owning thread makes (its factory decides).
  MessagePumpType message_pump_type = MessagePumpType::DEFAULT;
  // Samples the thread CPU time of 1% of the timed tasks.
  bool randomised_sampling_enabled = false;
  // The clock of delayed tasks; not owned, must outlive the manager.
  const TickClock* clock;
  // Posted tasks record their post time in queue_time.
  bool add_queue_time_to_tasks = false;
  // Lets delayed work starve immediate work of the same priority.
  bool anti_starvation_logic_disabled = false;

  // The defaults: DEFAULT pump, DefaultTickClock, every flag off.
  SequenceManagerSettings();
};

class SequenceManagerSettings::Builder {
 public:
  Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& SetMessagePumpType(MessagePumpType message_pump_type);

  // A copy of the settings built so far.
  SequenceManagerSettings Build() const;

 private:
  SequenceManagerSettings settings_;
};

// The manager's task-timing record.
struct TaskTimingSettings {
  // Share (0 to 1) of the timed tasks whose thread CPU time is read.
  double cpu_time_sampling_rate = 0;
};

// Hears the wall-clock start and end of every task run at nesting depth 0 by
// queues that notify observers. Called on the manager's thread.
class TaskDurationObserver {
 public:
  virtual ~TaskDurationObserver() = default;
  virtual void OnTaskStarted(TimeTicks start_time) = 0;
  virtual void OnTaskFinished(TimeTicks start_time, TimeTicks end_time) = 0;
};

// Hears the manager's thread enter and leave nested run loops.
class ManagerNestingObserver {
 public:
  virtual ~ManagerNestingObserver() = default;
  virtual void OnNestedLoopBegin() = 0;
  virtual void OnNestedLoopExit() = 0;
};

// While alive, holds back every queue less urgent (numerically greater) than
// its priority. Made by SequenceManager::CreatePriorityHold; destroy it on
// the manager's thread. It may outlive the manager.
class PriorityHold {
 public:
  PriorityHold(WeakPtr<internal::SequenceManagerImpl> sequence_manager,
               uint8_t priority);
  PriorityHold(const PriorityHold&) = delete;
  PriorityHold& operator=(const PriorityHold&) = delete;
  virtual ~PriorityHold();

  uint8_t priority() const { return priority_; }

 private:
  const WeakPtr<internal::SequenceManagerImpl> sequence_manager_;
  const uint8_t priority_;
};

class SequenceManager {
 public:
  SequenceManager() = default;
  SequenceManager(const SequenceManager&) = delete;
  SequenceManager& operator=(const SequenceManager&) = delete;
  virtual ~SequenceManager() = default;

  // Binds the manager to the calling thread, without a pump.
  virtual void BindToCurrentThread() = 0;

  // The runner that posted the task running now (innermost), or a null
  // reference outside any task.
  virtual const RefPtr<SequencedTaskRunner>& GetTaskRunnerForCurrentTask() = 0;

  // Binds the manager and its controller to the calling thread with |pump|.
  virtual void BindToMessagePump(std::unique_ptr<MessagePump> pump) = 0;

  // Told when nested run loops begin and end; null clears.
  virtual void SetNestingObserver(ManagerNestingObserver* observer) = 0;

  virtual void AddTaskDurationObserver(TaskDurationObserver* observer) = 0;
  virtual void RemoveTaskDurationObserver(TaskDurationObserver* observer) = 0;

  // Makes |time_domain| (not owned; must outlive its queues) usable by
  // queues. The real-time domain is registered at construction.
  virtual void RegisterTimeDomain(TimeDomain* time_domain) = 0;
  virtual void UnregisterTimeDomain(TimeDomain* time_domain) = 0;
  virtual TimeDomain* GetRealTimeDomain() const = 0;

  // The clock of delayed tasks and its current reading.
  virtual const TickClock* GetTickClock() const = 0;
  virtual TimeTicks NowTicks() const = 0;

  // Installs |task_runner| as the thread's current runner.
  virtual void SetDefaultTaskRunner(
      RefPtr<SingleThreadTaskRunner> task_runner) = 0;

  // Drops cancelled tasks from every queue and trims queue storage.
  virtual void ReclaimMemory() = 0;

  // True when no task of a quiescence-monitored queue started since the last
  // call; clears the record.
  virtual bool GetAndClearQuiescenceBit() = 0;

  // At most |work_batch_size| tasks run per pump callback.
  virtual void SetWorkBatchSize(int work_batch_size) = 0;

  virtual void SetTimerSlack(TimerSlack timer_slack) = 0;

  virtual const TaskTimingSettings& GetTaskTimingSettings() const = 0;

  // A new queue at normal priority.
  virtual RefPtr<TaskQueue> CreateTaskQueue(const TaskQueue::Spec& spec) = 0;

  // True when no queue has a task ready to run now.
  virtual bool IsIdle() = 0;

  // Sum of GetNumberOfPendingTasks over the registered queues.
  virtual size_t GetPendingTaskCount() const = 0;

  // Holds back queues less urgent than |priority| while the hold lives.
  virtual std::unique_ptr<PriorityHold> CreatePriorityHold(
      uint8_t priority) = 0;

  // Told before and after every task of queues that notify observers.
  // Adding one twice keeps one entry.
  virtual void AddTaskObserver(TaskObserver* task_observer) = 0;
  virtual void RemoveTaskObserver(TaskObserver* task_observer) = 0;

  // The queue implementation behind CreateTaskQueue, registered and owned by
  // the caller.
  virtual std::unique_ptr<internal::TaskQueueImpl> CreateTaskQueueImpl(
      const TaskQueue::Spec& spec) = 0;
};

// A manager whose thread controller drives a message pump; nothing is bound
// to a thread yet.
std::unique_ptr<SequenceManager> CreateUnboundSequenceManager(
    const SequenceManagerSettings& settings);

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
