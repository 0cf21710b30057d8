// StatusCenter: the process-wide store of operational statistics that the
// key-metrics reporter collects. A statistic is addressed by a numeric status
// key; the first value raised for a key after the last collection picks its
// aggregator (a counter, a sum, a histogram or a bucketed figure), which folds
// in every later value for that key, whatever kind those values carry.
//
//   nuvela::SetStatusInt(11015, 1);    // a recorder start was attempted
//   nuvela::SetStatusFlag(37007);      // raised any number of times: 1
//   nuvela::StatusReport report =
//       nuvela::StatusCenter::GetInstance()->CollectStatus(tag.sequence());
//   // report.counts == {{11015, 1}, {37007, 1}}; the centre is now empty
//
// Values are kept globally or per stream (one reporting object, named by the
// sequence number of its InstanceTag). Collecting a stream takes its values
// and every global value; nothing is persisted.
//
// Threading: every function may be called from any thread. The global map
// and the stream map each have their own lock, never held together.
#ifndef NUVELA_BASE_STATISTICS_STATUS_CENTER_H_
#define NUVELA_BASE_STATISTICS_STATUS_CENTER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/synchronization/lock.h"
#include "nuvela_base/core/base_util.h"

namespace nuvela {

// Aggregator kinds; the entry points of this system build only kCounter and
// kSum.
enum StatusKind : int32_t {
  kStatusHistogram = 1,
  kStatusCounter = 2,
  kStatusSum = 3,
  kStatusMeanBucket = 4,
  kStatusMaxBucket = 5,
  kStatusMinBucket = 6,
  kStatusRmsBucket = 7,
  kStatusSumBucket = 8,
};

// One value handed to the store.
struct StatusValue {
  int32_t kind = 0;
  bool option = false;  // given to the aggregator once, when it is made
  int32_t value = 0;
  int32_t step = 0;  // bucket width of the bucketed kinds
};

// (point, count) pairs of a distribution.
using StatusDistribution = std::vector<std::pair<int32_t, uint32_t>>;

// A count when |distribution| is empty, else a distribution.
struct StatusResult {
  int32_t value = 0;
  StatusDistribution distribution;
};

// Folds the values of one key. Not thread-safe: used under its map's lock.
class StatusAggregator {
 public:
  virtual ~StatusAggregator() = default;
  virtual void Update(int32_t value, int32_t step) = 0;
  virtual void SetOption(bool option) = 0;
  virtual StatusResult GetResult() const = 0;
};

// The aggregator of |kind|, or null for a kind outside 1 to 8.
std::unique_ptr<StatusAggregator> CreateStatusAggregator(int32_t kind);

// The upper bucket edge of |x| with width |step| (forced to at least 1):
// step, 2 step, ..., 10 step; everything at or above 9 step is 10 step.
int32_t StatusBucket(int32_t x, int32_t step);

struct StatusReport {
  std::map<uint64_t, int32_t> counts;
  std::map<uint64_t, StatusDistribution> distributions;
};

// The statistics of one SDK version, keyed by 32-bit status identifier.
struct StatusGroup {
  std::map<uint32_t, int32_t> counts;
  std::map<uint32_t, StatusDistribution> distributions;
};

// Distributions longer than this keep only their most frequent points.
inline constexpr size_t kMaxDistributionPoints = 20;

class StatusCenter {
 public:
  // The singleton, made on first use and never destroyed.
  static StatusCenter* GetInstance();

  StatusCenter();
  StatusCenter(const StatusCenter&) = delete;
  StatusCenter& operator=(const StatusCenter&) = delete;
  virtual ~StatusCenter();

  // Folds |value| into the global statistic |key|.
  virtual void SetStatus(uint64_t key, const StatusValue& value);
  // Folds |value| into statistic |key| of |stream|.
  virtual void SetStreamStatus(int32_t stream,
                               uint64_t key,
                               const StatusValue& value);
  // Takes, and empties, every global value and those of |stream|. A stream
  // count overwrites a global count of the same key; a global distribution
  // is kept over a stream one.
  virtual StatusReport CollectStatus(int32_t stream);
  // Drops the values of |stream|.
  virtual void RemoveStream(int32_t stream);

 private:
  using AggregatorMap = std::map<uint64_t, std::unique_ptr<StatusAggregator>>;

  base::Lock global_lock_;
  AggregatorMap global_;
  base::Lock stream_lock_;
  std::map<int32_t, AggregatorMap> streams_;
};

// Adds |value| to the global sum |key| (callers pass 1 to count occurrences).
void SetStatusInt(uint64_t key, int32_t value);
// Raises the global flag |key|: its value is 1 however often it is raised.
void SetStatusFlag(uint64_t key);

}  // namespace nuvela

#endif  // NUVELA_BASE_STATISTICS_STATUS_CENTER_H_
