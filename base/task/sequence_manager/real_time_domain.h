// RealTimeDomain: the time domain that follows the sequence manager's tick
// clock. The manager creates one, registers it and gives it to every queue
// whose spec names no time domain.
//
//   RealTimeDomain* domain = ...;       // manager->GetRealTimeDomain()
//   domain->Now();                      // the manager's clock
//   domain->GetName();                  // "RealTimeDomain"
//
// Threading: as TimeDomain; Now may be called from any thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_REAL_TIME_DOMAIN_H_
#define BASE_TASK_SEQUENCE_MANAGER_REAL_TIME_DOMAIN_H_

#include "base/task/sequence_manager/time_domain.h"

namespace base {

class TickClock;

namespace sequence_manager {
namespace internal {

class RealTimeDomain : public TimeDomain {
 public:
  RealTimeDomain();
  RealTimeDomain(const RealTimeDomain&) = delete;
  RealTimeDomain& operator=(const RealTimeDomain&) = delete;
  ~RealTimeDomain() override;

  // TimeDomain:
  LazyNow CreateLazyNow() const override;
  TimeTicks Now() const override;
  std::optional<TimeDelta> DelayTillNextTask(LazyNow* lazy_now) override;
  bool MaybeFastForwardToNextTask(bool quit_when_idle_requested) override;
  const char* GetName() const override;

 protected:
  void OnRegisterWithSequenceManager(
      SequenceManagerImpl* sequence_manager) override;

 private:
  const TickClock* tick_clock_ = nullptr;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_REAL_TIME_DOMAIN_H_
