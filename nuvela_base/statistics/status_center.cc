/*
 * Folds status samples into one aggregator per key and hands out the totals as a report. Samples
 * go either to a global map or to the map of one stream, each behind its own lock, and the two
 * locks are never held together. Fold creates the aggregator at a key's first sample and feeds it
 * from then on. CollectStatus harvests the global map and one stream and empties both, so a sample
 * is reported at most once. The InstanceTag methods use the tag's sequence() as the stream.
 */
#include "nuvela_base/statistics/status_center.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "nuvela_base/core/base_util.h"

namespace nuvela {

namespace {

int32_t BucketStep(int32_t step) {
  return step < 2 ? 1 : step;
}

int32_t RoundHalfUp(double d) {
  const double rounded = std::floor(d + 0.5);
  // Converting a double beyond the int32_t range is undefined, so it is capped first: the RMS of
  // INT32_MIN alone is 2147483648 and becomes 2147483647. In range, 2.5 gives 3.
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

// |value| without the undefined negation of INT32_MIN.
int64_t Abs64(int32_t value) {
  return value < 0 ? -static_cast<int64_t>(value) : value;
}

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::min<int64_t>(std::max<int64_t>(value, INT32_MIN), INT32_MAX));
}

// Counts samples by magnitude, so 5 and -5 share an entry. The samples 5, -5, 7 give {5: 2, 7: 1};
// with the option set each count stays at 1 and just marks that the magnitude occurred.
class HistogramAggregator : public StatusAggregator {
 public:
  void Update(int32_t value, int32_t) override {
    uint32_t& count = counts_[ClampToInt32(Abs64(value))];
    count = option_ ? 1 : count + 1;
  }
  void SetOption(bool option) override { option_ = option; }
  StatusResult GetResult() const override {
    StatusResult result;
    result.distribution.assign(counts_.begin(), counts_.end());
    return result;
  }

 private:
  std::map<int32_t, uint32_t> counts_;
  bool option_ = true;
};

class CounterAggregator : public StatusAggregator {
 public:
  // The sample's value is ignored. With the option set this is a flag that stays at 1 however
  // often it is raised.
  void Update(int32_t, int32_t) override { count_ = option_ ? 1 : count_ + 1; }
  void SetOption(bool option) override { option_ = option; }
  // The empty distribution is what makes Harvest report this as a plain count.
  StatusResult GetResult() const override { return {count_, {}}; }

 private:
  int32_t count_ = 0;
  bool option_ = false;
};

class SumAggregator : public StatusAggregator {
 public:
  // Wraps like the 32-bit sum it reports, without signed overflow.
  void Update(int32_t value, int32_t) override {
    sum_ = static_cast<int32_t>(static_cast<uint32_t>(sum_) +
                                static_cast<uint32_t>(value));
  }
  void SetOption(bool) override {}
  StatusResult GetResult() const override { return {sum_, {}}; }

 private:
  int32_t sum_ = 0;
};

// Base of the kinds that report one bucketed figure.
class BucketAggregator : public StatusAggregator {
 public:
  void SetOption(bool) override {}
  StatusResult GetResult() const override {
    StatusResult result;
    // One pair with count 1. The bucket width is the one taken from the latest sample.
    result.distribution.emplace_back(StatusBucket(Figure(), step_), 1u);
    return result;
  }

 protected:
  virtual int32_t Figure() const = 0;
  int32_t step_ = 1;
};

class MeanBucketAggregator : public BucketAggregator {
 public:
  void Update(int32_t value, int32_t step) override {
    // Running mean: at mean 4 after two samples, a value of 10 gives (4 * 2 + 10) / 3 = 6.
    mean_ = (mean_ * samples_ + value) / (samples_ + 1);
    ++samples_;
    step_ = BucketStep(step);
  }

 private:
  // The sign is dropped after averaging, so 10 and -10 report 0, not 10.
  int32_t Figure() const override { return RoundHalfUp(std::fabs(mean_)); }
  double mean_ = 0;
  int64_t samples_ = 0;
};

class MaxBucketAggregator : public BucketAggregator {
 public:
  void Update(int32_t value, int32_t step) override {
    maximum_ = std::max(maximum_, value);
    step_ = std::max(step, 1);
  }

 private:
  int32_t Figure() const override { return maximum_; }
  // Starts at 0, so samples below zero leave the figure at 0.
  int32_t maximum_ = 0;
};

class MinBucketAggregator : public BucketAggregator {
 public:
  void Update(int32_t value, int32_t step) override {
    minimum_ = std::min(minimum_, value);
    step_ = BucketStep(step);
  }

 private:
  int32_t Figure() const override { return minimum_; }
  // Any first sample replaces this. Fold updates an aggregator as soon as it creates it, so the
  // starting value is not reported.
  int32_t minimum_ = std::numeric_limits<int32_t>::max();
};

class RmsBucketAggregator : public BucketAggregator {
 public:
  void Update(int32_t value, int32_t step) override {
    const double magnitude = static_cast<double>(Abs64(value));
    // Keeps the mean of the squares; the root is taken when the figure is read. Samples 3 and 4
    // give 12.5, whose root 3.54 rounds to 4.
    mean_squares_ =
        (mean_squares_ * samples_ + magnitude * magnitude) / (samples_ + 1);
    ++samples_;
    step_ = BucketStep(step);
  }

 private:
  int32_t Figure() const override {
    return RoundHalfUp(std::sqrt(mean_squares_));
  }
  double mean_squares_ = 0;
  int64_t samples_ = 0;
};

class SumBucketAggregator : public BucketAggregator {
 public:
  void Update(int32_t value, int32_t step) override {
    // Unsigned arithmetic makes an overflowing sum wrap instead of being undefined.
    sum_ = static_cast<int32_t>(static_cast<uint32_t>(sum_) +
                                static_cast<uint32_t>(value));
    step_ = BucketStep(step);
  }

 private:
  int32_t Figure() const override { return sum_; }
  int32_t sum_ = 0;
};

// The caller holds the lock that guards the map. A key's first sample fixes its kind and option;
// those of later samples are ignored until the key has been collected.
void Fold(std::map<uint64_t, std::unique_ptr<StatusAggregator>>* map,
          uint64_t key,
          const StatusValue& value) {
  auto it = map->find(key);
  if (it == map->end()) {
    std::unique_ptr<StatusAggregator> aggregator =
        CreateStatusAggregator(value.kind);
    // An unknown kind drops the sample and adds no entry for the key.
    if (!aggregator)
      return;
    // Set before the first Update, which already depends on it.
    aggregator->SetOption(value.option);
    it = map->emplace(key, std::move(aggregator)).first;
  }
  it->second->Update(value.value, value.step);
}

void Harvest(const std::map<uint64_t, std::unique_ptr<StatusAggregator>>& map,
             StatusReport* report) {
  for (const auto& entry : map) {
    StatusResult result = entry.second->GetResult();
    // Histogram and bucket kinds have at least one pair after a sample, so an empty distribution
    // marks a counter or a sum.
    if (result.distribution.empty())
      report->counts[entry.first] = result.value;
    else
      report->distributions.emplace(entry.first,
                                    std::move(result.distribution));
  }
}

}  // namespace

std::unique_ptr<StatusAggregator> CreateStatusAggregator(int32_t kind) {
  switch (kind) {
    case kStatusHistogram:
      return std::make_unique<HistogramAggregator>();
    case kStatusCounter:
      return std::make_unique<CounterAggregator>();
    case kStatusSum:
      return std::make_unique<SumAggregator>();
    case kStatusMeanBucket:
      return std::make_unique<MeanBucketAggregator>();
    case kStatusMaxBucket:
      return std::make_unique<MaxBucketAggregator>();
    case kStatusMinBucket:
      return std::make_unique<MinBucketAggregator>();
    case kStatusRmsBucket:
      return std::make_unique<RmsBucketAggregator>();
    case kStatusSumBucket:
      return std::make_unique<SumBucketAggregator>();
    default:
      return nullptr;
  }
}

int32_t StatusBucket(int32_t x, int32_t step) {
  // Widened to 64 bits because 10 * s can exceed int32_t; the result is clamped.
  const int64_t s = std::max(step, 1);
  const int64_t b = x / s;
  // A bucket is named by its upper end, and the tenth takes everything beyond. With step 10, 0 to
  // 9 give 10, 25 gives 30, and 95 and 1000 both give 100. Division truncates toward zero, so -7
  // also gives 10.
  return ClampToInt32(b < 9 ? s * (b + 1) : 10 * s);
}

StatusCenter* StatusCenter::GetInstance() {
  // Never deleted, so code that runs during static destruction can still report.
  static StatusCenter* const instance = new StatusCenter();
  return instance;
}

StatusCenter::StatusCenter() = default;
StatusCenter::~StatusCenter() = default;

void StatusCenter::SetStatus(uint64_t key, const StatusValue& value) {
  base::AutoLock lock(global_lock_);
  Fold(&global_, key, value);
}

void StatusCenter::SetStreamStatus(int32_t stream,
                                   uint64_t key,
                                   const StatusValue& value) {
  base::AutoLock lock(stream_lock_);
  // Indexing creates the stream's map at its first sample, so streams need no registration.
  Fold(&streams_[stream], key, value);
}

// Global samples go to whichever stream is collected first after they arrive. A stream without
// samples yields just the global part.
StatusReport StatusCenter::CollectStatus(int32_t stream) {
  StatusReport report;
  {
    base::AutoLock lock(global_lock_);
    Harvest(global_, &report);
    // Cleared under the same lock as the harvest, so no sample can arrive in between and be lost.
    global_.clear();
  }
  {
    base::AutoLock lock(stream_lock_);
    auto it = streams_.find(stream);
    if (it != streams_.end()) {
      Harvest(it->second, &report);
      streams_.erase(it);
    }
  }
  for (auto& entry : report.distributions) {
    StatusDistribution& points = entry.second;
    if (points.size() <= kMaxDistributionPoints)
      continue;
    // Keeps the most frequent points. The sort is stable, so equal counts keep their order, which
    // for a histogram is ascending magnitude. A distribution within the limit is not reordered.
    std::stable_sort(
        points.begin(), points.end(),
        [](const auto& a, const auto& b) { return a.second > b.second; });
    points.resize(kMaxDistributionPoints);
  }
  return report;
}

void StatusCenter::RemoveStream(int32_t stream) {
  // Declared before the lock and so destroyed after it is released: the aggregators are freed
  // without holding up other threads. Their samples are dropped unreported.
  std::map<uint64_t, std::unique_ptr<StatusAggregator>> doomed;
  base::AutoLock lock(stream_lock_);
  auto it = streams_.find(stream);
  if (it == streams_.end())
    return;
  doomed.swap(it->second);
  streams_.erase(it);
}

void SetStatusInt(uint64_t key, int32_t value) {
  // A sum, so repeated calls add up: 3 and then 4 report 7.
  StatusCenter::GetInstance()->SetStatus(key, {kStatusSum, false, value, 0});
}

void SetStatusFlag(uint64_t key) {
  // The option is true, so any number of calls reports 1.
  StatusCenter::GetInstance()->SetStatus(key, {kStatusCounter, true, 0, 0});
}

void InstanceTag::SetStatusInt(uint64_t key, int32_t value) const {
  StatusCenter::GetInstance()->SetStreamStatus(sequence(), key,
                                               {kStatusSum, false, value, 0});
}

void InstanceTag::SetStatusFlag(uint64_t key) const {
  StatusCenter::GetInstance()->SetStreamStatus(sequence(), key,
                                               {kStatusCounter, true, 0, 0});
}

StatusReportByVersion InstanceTag::CollectStatusReport() const {
  // This empties what it collects, so a second call returns just what has arrived since.
  StatusReport report = StatusCenter::GetInstance()->CollectStatus(sequence());
  StatusReportByVersion grouped;
  // With nothing to report the result has no version group at all, rather than an empty one.
  if (report.counts.empty() && report.distributions.empty())
    return grouped;
  StatusGroup& group = grouped[GetSdkVersionInt()];
  // Keys are reported by their low 32 bits.
  for (const auto& entry : report.counts)
    group.counts[static_cast<uint32_t>(entry.first)] = entry.second;
  for (auto& entry : report.distributions)
    group.distributions[static_cast<uint32_t>(entry.first)] =
        std::move(entry.second);
  return grouped;
}

}  // namespace nuvela
