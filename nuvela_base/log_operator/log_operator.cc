/*
 * Passes log records to a caller's sink while limiting how many get through. LogOperatorManager
 * moves each call to its task runner, if one is set, and picks the LogOperator for the key. That
 * operator applies the configured level and its line and byte budgets; batched records go through
 * a LatestValueThrottle, which delivers just the newest one per interval. Locks are released
 * before a sink runs.
 */
#include "nuvela_base/log_operator/log_operator.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/sequenced_task_runner.h"
#include "base/time/time.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/base_util.h"

namespace nuvela {

int32_t RequiredOperatorLevel(int32_t level) {
  switch (level) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 4;
    case 4:
      return 3;
    // Log drops a level outside 1 to 4, since 0 is never above the configured level.
    default:
      return 0;
  }
}

int32_t ConfiguredOperatorLevel(int32_t value, int32_t module_code) {
  int32_t digit = (module_code / 10000000) % 10;
  if (value == 0 || digit <= 0)
    return 0;
  // The module code's eighth decimal digit picks a 3-bit field: digit 1 uses bits 1 to 3, digit 2
  // bits 4 to 6. For module 20000000 and value 48, the shift is 4 and the result 3. Bit 0 stays
  // free for the switch that Log tests first.
  int32_t shift = 3 * digit - 2;
  return static_cast<int32_t>((static_cast<uint32_t>(value) >> shift) & 7u);
}

LatestValueThrottle::LatestValueThrottle(
    int32_t interval_ms,
    Sink sink,
    base::RefPtr<base::SequencedTaskRunner> runner)
    : interval_ms_(interval_ms), sink_(std::move(sink)), runner_(runner) {
  timer_.SetTaskRunner(runner_);
}

LatestValueThrottle::~LatestValueThrottle() = default;

void LatestValueThrottle::Push(const LogOperatorRecord& record) {
  base::AutoLock hold(lock_);
  latest_ = record;
  // A delivery is already pending and will pick up the value just stored: A, B and C pushed within
  // one interval give a single run with C.
  if (scheduled_)
    return;
  scheduled_ = true;
  // Arm is posted so that the timer starts on the runner's sequence. If the post is refused, the
  // flag is cleared so that a later Push tries again.
  if (!runner_->PostTask(FROM_HERE, base::BindOnce(&LatestValueThrottle::Arm,
                                                   weak_factory_.GetWeakPtr())))
    scheduled_ = false;
}

void LatestValueThrottle::Arm() {
  timer_.Start(FROM_HERE, base::TimeDelta::FromMilliseconds(interval_ms_),
               base::BindOnce(&LatestValueThrottle::Deliver,
                              weak_factory_.GetWeakPtr()));
}

void LatestValueThrottle::Deliver() {
  LogOperatorRecord record;
  {
    base::AutoLock hold(lock_);
    // Cleared under the same lock as the copy, so a Push arriving afterwards schedules a new
    // delivery and its value is not lost.
    scheduled_ = false;
    record = latest_;
  }
  sink_.Run(record);
}

LogOperator::LogOperator(base::RefPtr<base::SequencedTaskRunner> runner,
                         const base::TickClock* clock)
    : runner_(std::move(runner)), clock_(clock) {}

LogOperator::~LogOperator() = default;

namespace {
void RunSinkWithLevel(const LogOperatorSink& sink,
                      int32_t level,
                      const LogOperatorRecord& record) {
  sink.Run(level, record);
}
}  // namespace

void LogOperator::Log(int32_t level,
                      bool batch,
                      const LogOperatorRecord& record,
                      const LogOperatorSink& sink) {
  LogOperatorSink call;
  {
    base::AutoLock hold(lock_);
    int32_t value = GetConfigInt(
        BaseConfigKeys::GetInstance().online_log_report_enabled, 0);
    if (value & 1)
      return;
    // The record goes on only if its required level is above the configured one: level 1 needs 2,
    // so a field of 1 lets it through and a field of 2 drops it.
    if (RequiredOperatorLevel(level) <=
        ConfiguredOperatorLevel(value, record.module_code)) {
      return;
    }
    // Totals over the operator's life, which Log does not reset. Sizes are added after the check,
    // so one record can carry bytes_ past the limit.
    if (lines_ >= kMaxLines || bytes_ > kMaxBytes)
      return;
    if (batch && runner_) {
      if (!throttle_) {
        // The throttle keeps the sink and level of the call that created it.
        throttle_ = std::make_unique<LatestValueThrottle>(
            kIntervalMs, base::BindRepeating(&RunSinkWithLevel, sink, level),
            runner_);
      }
      throttle_->Push(record);
      return;
    }
    if (!limiter_)
      limiter_ = std::make_unique<FrequencyLimiter>(kIntervalMs, clock_);
    // A granted Allow() starts a new interval with fresh counters; in between, records pass until
    // the line or byte budget is used up.
    if (limiter_->Allow()) {
      interval_lines_ = 0;
      interval_bytes_ = 0;
    } else if (interval_lines_ >= kMaxIntervalLines) {
      return;
    }
    if (interval_bytes_ > kMaxIntervalBytes)
      return;
    int32_t size = static_cast<int32_t>(record.size());
    ++lines_;
    ++interval_lines_;
    bytes_ += size;
    interval_bytes_ += size;
    call = sink;
  }
  // The sink runs outside the lock: it may log or add records itself.
  if (!call.is_null())
    call.Run(level, LogOperatorRecord(record));
}

LogOperatorManager::LogOperatorManager(const base::TickClock* clock)
    : clock_(clock) {}

LogOperatorManager::~LogOperatorManager() = default;

void LogOperatorManager::SetTaskRunner(
    base::RefPtr<base::SequencedTaskRunner> runner) {
  base::AutoLock hold(lock_);
  // Operators that already exist keep the runner they were created with; one created without a
  // runner sends batched records down the unbatched path.
  runner_ = std::move(runner);
}

void LogOperatorManager::AddLog(const std::string& key,
                                int32_t level,
                                bool batch,
                                const LogOperatorRecord& record,
                                const LogOperatorSink& sink) {
  base::RefPtr<base::SequencedTaskRunner> runner;
  {
    base::AutoLock hold(lock_);
    runner = runner_;
  }
  // Unretained requires the manager to outlive the posted task, as the one from
  // GetLogOperatorManager does.
  if (runner && !runner->RunsTasksInCurrentSequence()) {
    // Only a stopped operator thread refuses: nothing would consume the
    // record any more.
    static_cast<void>(runner->PostTask(
        FROM_HERE,
        base::BindOnce(&LogOperatorManager::AddLog, base::Unretained(this), key,
                       level, batch, record, sink)));
    return;
  }
  std::shared_ptr<LogOperator> op;
  {
    base::AutoLock hold(lock_);
    // The shared_ptr is copied under the lock, so the operator stays alive during Log even if its
    // entry leaves the map.
    if (std::shared_ptr<LogOperator>* found = operators_.Find(key))
      op = *found;
    else
      op = *operators_.Insert(key,
                              std::make_shared<LogOperator>(runner_, clock_));
  }
  op->Log(level, batch, record, sink);
}

LogOperatorManager* GetLogOperatorManager() {
  // Deliberately not deleted, so tasks still queued at exit do not meet a destroyed manager.
  static LogOperatorManager* const manager = new LogOperatorManager();
  return manager;
}

}  // namespace nuvela
