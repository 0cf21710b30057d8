// FrequencyLimitedCallback: passes a stream of values to a target at most
// about once per interval, on one dispatch queue. The first value of a
// burst goes out at once (leading edge, when on); the latest value of the
// burst follows when the interval has passed, unless the first was the
// only one.
//
//   FrequencyLimitedCallback progress(300, base::BindRepeating(&Report),
//                                     decode_queue, /*leading_edge=*/true);
//   progress.Run(20);    // Report(20) now (posted when not on the queue)
//   progress.Run(40);
//   progress.Run(60);    // 300 ms after the first: Report(60)
//   progress.Clear();    // forget what is pending
//
// Intervals are in ms of the queue's clock (virtual on a test queue).
//
// Threading: Run and Clear may be called from any thread; the target runs
// on the queue, never under this object's lock. Destroying the object
// drops what is pending; destroy it on the queue's thread for the
// guarantee that the target does not run afterwards.
#ifndef NUVELA_BASE_CORE_FREQUENCY_LIMITED_CALLBACK_H_
#define NUVELA_BASE_CORE_FREQUENCY_LIMITED_CALLBACK_H_

#include <stdint.h>

#include <memory>
#include <mutex>

#include "base/callback.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {

class FrequencyLimitedCallback {
 public:
  using Target = base::RepeatingCallback<void(int64_t value)>;

  FrequencyLimitedCallback(int32_t interval_ms,
                           Target target,
                           std::shared_ptr<DispatchQueue> queue,
                           bool leading_edge);
  FrequencyLimitedCallback(const FrequencyLimitedCallback&) = delete;
  FrequencyLimitedCallback& operator=(const FrequencyLimitedCallback&) = delete;
  ~FrequencyLimitedCallback();

  // Offers |value|; see above for when the target sees it.
  void Run(int64_t value);
  // Drops the pending delivery: the next Run starts a new burst.
  void Clear();

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_FREQUENCY_LIMITED_CALLBACK_H_
