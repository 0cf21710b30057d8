// Log operators: forward selected log records to a consumer (an online log
// report, for instance) within per-operator quotas and the reporting level
// that the configuration sets per module.
//
//   nuvela::GetLogOperatorManager()->AddLog(
//       "asr", /*level=*/1, /*batch=*/false,
//       {0, 12345678, "connect failed", "code 7"},
//       base::BindRepeating(&Upload));   // Upload(1, record), if allowed
//
// An operator forwards at most 50 records or 10240 bytes in its life, at
// most 5 records and 1024 bytes per 5-second interval; batch records go
// through a throttle that delivers the newest record at most every 5 s.
// The configuration value "Nuvela.engine.enable.online.log.report" (bit 0
// switches forwarding off; 3 bits per module digit give its level) decides
// which levels pass.
//
// Threading: AddLog from any thread; it moves itself onto the manager's
// runner once one is set. Sinks run on that runner (or on the caller's
// thread before), outside every lock of this file.
#ifndef NUVELA_BASE_LOG_OPERATOR_LOG_OPERATOR_H_
#define NUVELA_BASE_LOG_OPERATOR_LOG_OPERATOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/timer/timer.h"
#include "nuvela_base/core/frequency_limiter.h"
#include "nuvela_base/logger/log_filter.h"

namespace base {
class SequencedTaskRunner;
class TickClock;
}  // namespace base

namespace nuvela {

struct LogOperatorRecord {
  int32_t passthrough = 0;
  int32_t module_code = 0;
  std::string first;
  std::string second;

  size_t size() const { return first.size() + second.size(); }
};

// Receives (level, record).
using LogOperatorSink =
    base::RepeatingCallback<void(int32_t, const LogOperatorRecord&)>;

// The level a record of |level| needs: 1 → 2, 2 → 1, 3 → 4, 4 → 3, else 0.
int32_t RequiredOperatorLevel(int32_t level);
// The level the configuration |value| sets for |module_code|.
int32_t ConfiguredOperatorLevel(int32_t value, int32_t module_code);

// Delivers the newest pushed record at most once per interval, on |runner|.
class LatestValueThrottle {
 public:
  using Sink = base::RepeatingCallback<void(const LogOperatorRecord&)>;

  LatestValueThrottle(int32_t interval_ms,
                      Sink sink,
                      base::RefPtr<base::SequencedTaskRunner> runner);
  LatestValueThrottle(const LatestValueThrottle&) = delete;
  LatestValueThrottle& operator=(const LatestValueThrottle&) = delete;
  // Must be destroyed on the runner's sequence (the timer lives there).
  ~LatestValueThrottle();

  void Push(const LogOperatorRecord& record);

 private:
  void Arm();
  void Deliver();

  const int32_t interval_ms_;
  const Sink sink_;
  const base::RefPtr<base::SequencedTaskRunner> runner_;
  base::Lock lock_;
  base::OneShotTimer timer_;
  LogOperatorRecord latest_;
  bool scheduled_ = false;
  base::WeakPtrFactory<LatestValueThrottle> weak_factory_{this};
};

class LogOperator {
 public:
  static constexpr int32_t kMaxLines = 50;
  static constexpr int32_t kMaxBytes = 10239;
  static constexpr int32_t kIntervalMs = 5000;
  static constexpr int32_t kMaxIntervalLines = 5;
  static constexpr int32_t kMaxIntervalBytes = 1023;

  LogOperator(base::RefPtr<base::SequencedTaskRunner> runner,
              const base::TickClock* clock);
  LogOperator(const LogOperator&) = delete;
  LogOperator& operator=(const LogOperator&) = delete;
  ~LogOperator();

  void Log(int32_t level,
           bool batch,
           const LogOperatorRecord& record,
           const LogOperatorSink& sink);

 private:
  base::Lock lock_;
  int32_t lines_ = 0;
  int32_t bytes_ = 0;
  int32_t interval_lines_ = 0;
  int32_t interval_bytes_ = 0;
  std::unique_ptr<FrequencyLimiter> limiter_;
  std::unique_ptr<LatestValueThrottle> throttle_;
  const base::RefPtr<base::SequencedTaskRunner> runner_;
  const base::TickClock* const clock_;
};

class LogOperatorManager {
 public:
  static constexpr size_t kCapacity = 2000;

  // |clock| (not owned) paces the operators' intervals; null: default.
  explicit LogOperatorManager(const base::TickClock* clock = nullptr);
  LogOperatorManager(const LogOperatorManager&) = delete;
  LogOperatorManager& operator=(const LogOperatorManager&) = delete;
  virtual ~LogOperatorManager();

  virtual void AddLog(const std::string& key,
                      int32_t level,
                      bool batch,
                      const LogOperatorRecord& record,
                      const LogOperatorSink& sink);
  virtual void SetTaskRunner(base::RefPtr<base::SequencedTaskRunner> runner);

 private:
  base::Lock lock_;
  LruCache<std::string, std::shared_ptr<LogOperator>> operators_{kCapacity};
  base::RefPtr<base::SequencedTaskRunner> runner_;
  const base::TickClock* const clock_;
};

LogOperatorManager* GetLogOperatorManager();

}  // namespace nuvela

#endif  // NUVELA_BASE_LOG_OPERATOR_LOG_OPERATOR_H_
