#include "nuvela_base/core/worker_thread.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop/message_pump.h"
#include "base/sequenced_task_runner.h"
#include "base/task/current_thread.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/simple_task_executor.h"
#include "base/threading/thread.h"
#include "base/threading/thread_type_tag.h"
#include "base/time/time.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/task_stats.h"

namespace nuvela {

// Forwards every post and query to the "default_tq" runner. It exists so the
// worker can count who holds its runner: the holder keeps one reference.
class WorkerTaskRunner : public base::SequencedTaskRunner {
 public:
  explicit WorkerTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> target)
      : target_(std::move(target)) {}

  bool PostDelayedTask(const base::Location& from_here,
                       base::OnceClosure task,
                       base::TimeDelta delay) override {
    return target_->PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return target_->RunsTasksInCurrentSequence();
  }
  bool PostNonNestableDelayedTask(const base::Location& from_here,
                                  base::OnceClosure task,
                                  base::TimeDelta delay) override {
    return target_->PostNonNestableDelayedTask(from_here, std::move(task),
                                               delay);
  }

 private:
  ~WorkerTaskRunner() override = default;

  const base::RefPtr<base::SingleThreadTaskRunner> target_;
};

namespace {

// The thread delegate of a worker: receives its sequence manager and queue
// ready-made, and publishes the worker's runner holder as the thread's
// current runner while the thread lives.
class WorkerThreadDelegate : public base::Thread::Delegate {
 public:
  WorkerThreadDelegate(
      std::unique_ptr<base::sequence_manager::SequenceManager> manager,
      base::RefPtr<base::sequence_manager::TaskQueue> queue,
      std::shared_ptr<TaskRunnerHolder> holder,
      base::MessagePumpType pump_type)
      : sequence_manager_(std::move(manager)),
        default_task_queue_(std::move(queue)),
        pump_type_(pump_type),
        holder_(std::move(holder)) {
    sequence_manager_->SetDefaultTaskRunner(default_task_queue_->task_runner());
  }
  WorkerThreadDelegate(const WorkerThreadDelegate&) = delete;
  WorkerThreadDelegate& operator=(const WorkerThreadDelegate&) = delete;

  // On the worker thread, as the thread ends.
  ~WorkerThreadDelegate() override {
    internal::SetCurrentRunnerHolder(nullptr);
    holder_.reset();
    task_executor_.reset();
  }

  base::RefPtr<base::SingleThreadTaskRunner> GetDefaultTaskRunner() override {
    return default_task_queue_->task_runner();
  }

  void StopAcceptingTasks() override {
    default_task_queue_->StopAcceptingTasks();
  }

  void BindToCurrentThread(base::TimerSlack timer_slack) override {
    std::unique_ptr<base::MessagePump> pump =
        base::MessagePump::Create(pump_type_);
    CHECK(pump) << "no message pump for this worker's pump type";
    sequence_manager_->BindToMessagePump(std::move(pump));
    sequence_manager_->SetTimerSlack(timer_slack);
    task_executor_ = std::make_unique<base::SimpleTaskExecutor>(
        sequence_manager_.get(), GetDefaultTaskRunner());
    internal::SetCurrentRunnerHolder(&holder_);
  }

 private:
  const std::unique_ptr<base::sequence_manager::SequenceManager>
      sequence_manager_;
  const base::RefPtr<base::sequence_manager::TaskQueue> default_task_queue_;
  const base::MessagePumpType pump_type_;
  std::unique_ptr<base::SimpleTaskExecutor> task_executor_;
  std::shared_ptr<TaskRunnerHolder> holder_;
};

// Threads slower than this to stop are logged.
constexpr int64_t kSlowStopMs = 100;

// Takes a stopped worker's thread onto the watchdog thread, where it is
// stopped, timed and destroyed.
void StopThreadOnWatchdog(std::weak_ptr<DispatchQueue> watchdog,
                          std::unique_ptr<base::Thread> thread) {
  std::shared_ptr<DispatchQueue> queue = watchdog.lock();
  if (!queue || !thread)
    return;  // |thread| is destroyed here, which stops it
  queue->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::unique_ptr<base::Thread> thread) {
                       const int64_t begin = base::TimeTicks::NowMilliseconds();
                       thread->Stop();
                       const int64_t cost =
                           base::TimeTicks::NowMilliseconds() - begin;
                       if (cost > kSlowStopMs)
                         LOG(WARNING) << "Thread stop cost " << cost << " ms";
                       thread.reset();
                     },
                     std::move(thread)));
}

}  // namespace

ThreadWatchdogConfig WorkerWatchdogConfig() {
  ThreadWatchdogConfig config;
  config.load_rate_threshold = 80;
  config.anr_threshold = 5000;
  config.avg_delay_threshold = 10;
  config.max_delay_threshold = 1000;
  config.avg_cost_threshold = 50;
  config.max_cost_threshold = 1000;
  return config;
}

WorkerThread::WorkerThread(const std::string& name,
                           std::shared_ptr<DispatchQueue> watchdog_queue,
                           const WorkerThreadOptions& options,
                           ThreadExceptionObserver* observer,
                           int32_t type,
                           const base::TickClock* clock,
                           ThreadWatchdog::CpuFigure cpu_figure)
    : name_(name),
      watchdog_queue_(std::move(watchdog_queue)),
      options_(options),
      type_(type),
      stats_(std::make_shared<TaskStats>(clock)),
      watchdog_(std::make_shared<ThreadWatchdog>(observer,
                                                 watchdog_queue_,
                                                 stats_,
                                                 WorkerWatchdogConfig(),
                                                 clock,
                                                 std::move(cpu_figure))) {}

WorkerThread::~WorkerThread() = default;

void WorkerThread::Start() {
  if (queue_)
    return;
  std::unique_ptr<base::sequence_manager::SequenceManager> manager =
      base::sequence_manager::CreateUnboundSequenceManager(
          base::sequence_manager::SequenceManagerSettings::Builder()
              .SetMessagePumpType(options_.message_pump_type)
              .Build());
  base::sequence_manager::TaskQueue::Spec spec("default_tq");
  spec.should_monitor_quiescence = false;
  spec.should_notify_observers = true;
  spec.stamp_immediate_tasks = false;
  base::RefPtr<base::sequence_manager::TaskQueue> task_queue =
      manager->CreateTaskQueue(spec);
  task_queue_ = task_queue.get();
  runner_holder_ = std::make_shared<TaskRunnerHolder>(
      base::MakeRefCounted<WorkerTaskRunner>(task_queue->task_runner()));

  base::Thread::Options thread_options;
  thread_options.priority = options_.priority;
  thread_options.message_pump_type = options_.message_pump_type;
  thread_options.delegate = std::make_unique<WorkerThreadDelegate>(
      std::move(manager), std::move(task_queue), runner_holder_,
      options_.message_pump_type);
  ThreadDeleter deleter = base::BindOnce(
      &StopThreadOnWatchdog, std::weak_ptr<DispatchQueue>(watchdog_queue_));
  queue_ = std::make_shared<DefaultDispatchQueue>(
      name_, std::move(deleter), std::move(thread_options), runner_holder_);

  // The init task is posted before the worker observes its queue.
  CountPost(1);
  if (!queue_->GetTaskRunner()->PostTask(
          FROM_HERE,
          base::BindOnce(
              [](std::shared_ptr<WorkerThread> self) { self->InitOnThread(); },
              shared_from_this())))
    CountPost(-1);
}

void WorkerThread::InitOnThread() {
  base::CurrentThread::SetTaskQueueOption(true);
  task_queue_->AddTaskObserver(this);
  task_queue_->SetObserver(this);
  // Tasks posted before the queue was observed were never counted up; one
  // posted meanwhile is counted twice, which errs on the side of keeping
  // the worker (the next recount corrects it).
  settled_.store(settled_.load() -
                 static_cast<int64_t>(task_queue_->GetNumberOfPendingTasks()));
  base::SetCurrentThreadTypeTag(static_cast<uint16_t>(type_));
}

void WorkerThread::CleanUpOnThread() {
  task_queue_->RemoveTaskObserver(this);
  task_queue_->SetObserver(nullptr);
}

void WorkerThread::Launch() {
  Start();
  watchdog_->SetQueue(queue_.get());
  watchdog_->Start();
}

void WorkerThread::Stop() {
  if (queue_) {
    // A refused post means the thread is already stopping.
    static_cast<void>(queue_->GetTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](std::shared_ptr<WorkerThread> self) { self->CleanUpOnThread(); },
            shared_from_this())));
  }
  queue_.reset();
  runner_holder_.reset();
  watchdog_->Stop();
}

int64_t WorkerThread::GetLoadRate() {
  return stats_->GetLoadRate();
}

void WorkerThread::CountPost(int64_t n) {
  static std::atomic<unsigned> next_stripe{0};
  thread_local const unsigned stripe = next_stripe.fetch_add(1) % kPostStripes;
  post_stripes_[stripe].posted.fetch_add(n);
}

int64_t WorkerThread::SumPosts() const {
  int64_t sum = 0;
  for (const PostStripe& stripe : post_stripes_)
    sum += stripe.posted.load();
  return sum;
}

void WorkerThread::RefreshPendingOnThread() {
  // The posts are summed before the recount: a task posted in between is
  // then counted twice (kept) rather than not at all (recycled with it).
  // A poster counts a task after queueing it, so a post already summed is
  // in the recount. This task's own OnTaskDidRun counts it down.
  const int64_t posted = SumPosts();
  const int64_t pending =
      static_cast<int64_t>(task_queue_->GetNumberOfPendingTasks()) + 1;
  settled_.store(posted - pending);
  refresh_posted_.store(false);
}

int32_t WorkerThread::GetPendingTaskCount() {
  const int32_t pending = static_cast<int32_t>(SumPosts() - settled_.load());
  // One recount at a time: callers that ask often would otherwise keep the
  // worker busy recounting, and the count would never settle.
  if (pending != 0 && queue_ && !refresh_posted_.exchange(true)) {
    if (!queue_->GetTaskRunner()->PostTask(
            FROM_HERE, base::BindOnce(
                           [](std::shared_ptr<WorkerThread> self) {
                             self->RefreshPendingOnThread();
                           },
                           shared_from_this())))
      refresh_posted_.store(false);
  }
  return pending;
}

int32_t WorkerThread::GetTaskRunnerRefCount() {
  if (!runner_holder_ || !runner_holder_->task_runner)
    return 0;
  return runner_holder_->task_runner->GetRefCount() - 1;
}

bool WorkerThread::CanRecycle() {
  if (!queue_)
    return true;
  if (GetPendingTaskCount() != 0)
    return false;
  if (queue_.use_count() != 1)
    return false;
  return GetTaskRunnerRefCount() == 0;
}

void WorkerThread::OnTaskWillRun(const base::PendingTask& task) {
  stats_->OnTaskWillRun(task);
}

void WorkerThread::OnTaskDidRun(const base::PendingTask& task) {
  // Counted down, not recounted: a recount takes in the incoming tasks
  // under the queue's lock, which a poster then waits for (a third of the
  // worker's throughput with several posters, and a slower hop for one).
  settled_.store(settled_.load() + 1);
  stats_->OnTaskDidRun(task);
}

void WorkerThread::OnTaskPosted(const base::Location&, base::TimeDelta) {
  CountPost(1);
}

void WorkerThread::OnNextWakeUpChanged(base::TimeTicks) {}

}  // namespace nuvela
