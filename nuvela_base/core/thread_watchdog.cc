/*
 * Samples one worker's TaskStats on a repeating timer and turns threshold crossings into observer
 * calls. Start and Stop only hand tasks to the watchdog queue, so the timer is created, fired and
 * destroyed there. Each tick first updates two counters that decide whether reporting is allowed,
 * then passes six checks through Report, which remembers the last reported state of each. The
 * queue has to be set before Start, because every report carries it.
 */
#include "nuvela_base/core/thread_watchdog.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"
#include "base/timer/timer.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/task_stats.h"
#include "nuvela_base/system/system_info.h"

namespace nuvela {

namespace {

// A tick later than this after the previous one means the watchdog thread
// itself was held up.
constexpr int64_t kLateTickMs = 3999;
// Device CPU share (percent) above which reports are held back.
constexpr int32_t kHighCpuPercent = 94;
// The first tick has no predecessor and counts as 0, so the fourth tick is the earliest that can
// report.
constexpr int32_t kOnTimeTicksToNotify = 3;
constexpr int32_t kCalmCpuTicksToNotify = 2;

}  // namespace

ThreadWatchdog::ThreadWatchdog(ThreadExceptionObserver* observer,
                               std::shared_ptr<DispatchQueue> watchdog_queue,
                               std::shared_ptr<TaskStats> stats,
                               const ThreadWatchdogConfig& config,
                               const base::TickClock* clock,
                               CpuFigure cpu_figure)
    : observer_(observer),
      config_(config),
      watchdog_queue_(std::move(watchdog_queue)),
      stats_(std::move(stats)),
      clock_(clock ? clock : base::DefaultTickClock::GetInstance()),
      cpu_figure_(cpu_figure ? std::move(cpu_figure) : CpuFigure([] {
        return SystemInfo::GetCpuUsage().device;
      })) {}

ThreadWatchdog::~ThreadWatchdog() = default;

// The task holds a strong reference, so the watchdog lives at least until it has run. The object
// must therefore already be owned by a shared_ptr. Without a queue, nothing starts.
void ThreadWatchdog::Start() {
  if (!watchdog_queue_)
    return;
  watchdog_queue_->RunOrPostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::shared_ptr<ThreadWatchdog> self) { self->StartOnQueue(); },
          shared_from_this()));
}

void ThreadWatchdog::StartOnQueue() {
  if (!timer_)
    timer_ = std::make_unique<base::BaseRepeatingTimer>();
  // The timer belongs to this object, so a strong reference in its callback would form a cycle and
  // the watchdog would never be destroyed.
  std::weak_ptr<ThreadWatchdog> weak = weak_from_this();
  timer_->Start(FROM_HERE, kWatchdogInterval,
                base::BindRepeating(
                    [](const std::weak_ptr<ThreadWatchdog>& weak) {
                      if (std::shared_ptr<ThreadWatchdog> self = weak.lock())
                        self->OnTick();
                    },
                    weak));
}

// The strong reference keeps the watchdog alive until its timer has been destroyed on the watchdog
// queue. Stopping one that was never started does nothing. Counters and reported states survive
// for a later Start.
void ThreadWatchdog::Stop() {
  if (!watchdog_queue_)
    return;
  watchdog_queue_->RunOrPostTask(FROM_HERE,
                                 base::BindOnce(
                                     [](std::shared_ptr<ThreadWatchdog> self) {
                                       if (self->timer_) {
                                         self->timer_->Stop();
                                         self->timer_.reset();
                                       }
                                     },
                                     shared_from_this()));
}

void ThreadWatchdog::OnTick() {
  // Microseconds to milliseconds, the unit of the thresholds.
  const int64_t now = clock_->NowTicks().ToInternalValue() / 1000;
  // A gap of 3999 ms still counts as on time, 4000 ms starts the count again. Both counters stop
  // at their limit, so they cannot overflow.
  if (last_tick_ == 0 || now - last_tick_ > kLateTickMs)
    on_time_ticks_ = 0;
  else if (on_time_ticks_ < kOnTimeTicksToNotify)
    ++on_time_ticks_;
  last_tick_ = now;

  // The fraction is cut off: a share of 0.949 gives 94 and counts as calm, 0.96 gives 96 and
  // resets the count.
  const int32_t cpu = static_cast<int32_t>(cpu_figure_() * 100);
  if (cpu > kHighCpuPercent)
    calm_cpu_ticks_ = 0;
  else if (calm_cpu_ticks_ < kCalmCpuTicksToNotify)
    ++calm_cpu_ticks_;

  const bool notify = on_time_ticks_ >= kOnTimeTicksToNotify &&
                      calm_cpu_ticks_ >= kCalmCpuTicksToNotify;
  if (notify != can_notify_) {
    can_notify_ = notify;
    LOG(INFO) << "can_notify_exception:" << notify
              << ", system_hangs:" << (on_time_ticks_ < kOnTimeTicksToNotify)
              << ", high_cpu:" << (calm_cpu_ticks_ < kCalmCpuTicksToNotify);
  }

  const int64_t rate = stats_->GetLoadRate();
  Report(kLoad, kExceptionLoadRate, rate >= config_.load_rate_threshold,
         {static_cast<uint32_t>(rate), base::Location()});

  const std::vector<TaskRecord> running = stats_->GetRunningTasks();
  // Only the newest record is examined, and an end of 0 marks it as unfinished. At the default
  // threshold, a task running for 5000 ms is not yet hung, one running for 5001 ms is.
  const bool hung = !running.empty() && running.back().end == 0 &&
                    now - running.back().start > config_.anr_threshold;
  Report(kAnr, kExceptionAnr, hung,
         {0, running.empty() ? base::Location() : running.back().posted_from});

  const TaskPeriodStats s = stats_->GetWatchdogSnapshot();
  // Integer division rounds down: 45 ms over 4 tasks gives 11, which reaches the default threshold
  // of 10. Without tasks the average is 0.
  const int64_t avg_delay = s.task_count ? s.total_delay / s.task_count : 0;
  Report(kAvgDelay, kExceptionAvgTaskDelay,
         avg_delay >= config_.avg_delay_threshold,
         {static_cast<uint32_t>(avg_delay), base::Location()});
  Report(kMaxDelay, kExceptionMaxTaskDelay,
         static_cast<int32_t>(s.max_delay) >= config_.max_delay_threshold,
         {s.max_delay, s.max_delay_location});
  const int64_t avg_cost = s.task_count ? s.busy / s.task_count : 0;
  Report(kAvgCost, kExceptionAvgTaskCost,
         avg_cost >= config_.avg_cost_threshold,
         {static_cast<uint32_t>(avg_cost), base::Location()});
  Report(kMaxCost, kExceptionMaxTaskCost,
         static_cast<int32_t>(s.max_cost) >= config_.max_cost_threshold,
         {s.max_cost, s.max_cost_location});
}

// Reports changes, not states: with a threshold of 80, loads of 85, 90 and 70 give one occurrence,
// silence, then one recovery.
void ThreadWatchdog::Report(Check check,
                            int32_t kind,
                            bool exceeded,
                            ExceptionInfo info) {
  if (exceeded == exceeded_[check] || !can_notify_)
    return;
  // Updated only when a report really goes out. A crossing that comes and goes while reports are
  // held back therefore leaves no trace.
  exceeded_[check] = exceeded;
  if (exceeded)
    observer_->OnExceptionOccurs(kind, queue_, info);
  else
    observer_->OnExceptionRecovered(kind, queue_);
}

}  // namespace nuvela
