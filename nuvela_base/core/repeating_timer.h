// RepeatingTimer: runs a closure again and again at a fixed interval on a
// DispatchQueue — the heartbeats and pacing timers of the voice services,
// all on "nuvela_main". Distinct from base::BaseRepeatingTimer, which lives
// on one sequence: Start and Stop here may be called from any thread.
//
//   std::shared_ptr<nuvela::RepeatingTimer> heartbeat =
//       nuvela::MakeRepeatingTimer(nuvela::GetMainDispatchQueue());
//   heartbeat->Start(FROM_HERE, 500000 /* µs */,
//                    base::BindRepeating(&Session::Beat, weak_session));
//   heartbeat->Stop();    // the pending tick ends the chain when due
//
// Each tick posts the next one before running the closure, so intervals are
// measured from the start of each run: a closure that takes 300 ms under a
// 500 ms interval still runs every 500 ms. Dropping the last reference ends
// the timer too: the pending tick holds only a weak reference.
//
// Threading: only the running flag is shared between threads; the rest is
// written and read on the queue. A Start from another thread right after
// Stop may let one tick of the old chain run the old closure once more.
#ifndef NUVELA_BASE_CORE_REPEATING_TIMER_H_
#define NUVELA_BASE_CORE_REPEATING_TIMER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/callback.h"
#include "base/location.h"

namespace nuvela {

class DispatchQueue;

class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
 public:
  explicit RepeatingTimer(std::shared_ptr<DispatchQueue> queue);
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Runs |closure| every |interval_us| µs until Stop. Ignored while running
  // (the closure is then dropped with the call); an interval ≤ 0 arms
  // nothing but still counts as running until Stop.
  void Start(const base::Location& from_here,
             int64_t interval_us,
             base::RepeatingClosure closure);

  // The next tick neither runs nor re-arms.
  void Stop();

  bool IsRunning() const { return running_.load(); }

 private:
  void StartOnQueue(const base::Location& from_here,
                    int64_t interval_us,
                    base::RepeatingClosure closure);
  void OnTick(int32_t generation);
  void PostTick(int32_t generation);

  base::Location location_;
  int64_t interval_us_ = 0;
  int32_t generation_ = 0;
  std::atomic<bool> running_{false};
  base::RepeatingClosure closure_;
  const std::shared_ptr<DispatchQueue> queue_;
};

// A new, stopped timer on |queue|.
std::shared_ptr<RepeatingTimer> MakeRepeatingTimer(
    std::shared_ptr<DispatchQueue> queue);

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_REPEATING_TIMER_H_
