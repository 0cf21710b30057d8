// Log line filters: per call site, drop a line whose captured values did not
// change since the site's previous line, or that comes inside the site's
// throttle interval.
//
//   std::vector<std::shared_ptr<nuvela::LogFilterDescription>> d = {
//       nuvela::MakeValueDescription(uint64_t{5})};
//   auto* registry = nuvela::LogFilterRegistry::GetInstance();
//   registry->UpdateFilters("site", "", d);
//   registry->ShouldPrint("site", "");   // true: the site's first line
//   registry->UpdateFilters("site", "", d);
//   registry->ShouldPrint("site", "");   // false: 5 again
//
// A line passes when at least one of its site's filters lets it through.
// Sites live in a least-recently-used set (100 groups of 2000 sites); an
// evicted site starts afresh, so its next line prints.
//
// Threading: the registry may be used from any thread; its lock guards the
// caches only. Each site's filter set has a lock of its own, so lines of one
// site filtered on several threads at once update and ask it as one step.
// A forked child starts with an empty registry of its own (so each site
// prints its next line there): the parent's copy may have been taken in the
// middle of a change, under locks that no thread of the child holds.
#ifndef NUVELA_BASE_LOGGER_LOG_FILTER_H_
#define NUVELA_BASE_LOGGER_LOG_FILTER_H_

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/synchronization/lock.h"
#include "nuvela_base/core/frequency_limiter.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class LogFilter;

// What a line carries to describe how its site may be filtered.
class LogFilterDescription {
 public:
  virtual ~LogFilterDescription() = default;
  // The class name; filters ignore descriptions of another kind.
  virtual std::string_view Name() const = 0;
  // A new filter of the matching kind (not yet updated).
  virtual std::shared_ptr<LogFilter> CreateFilter() const = 0;
};

// One filter of a call site, updated with each line's description.
class LogFilter {
 public:
  virtual ~LogFilter() = default;
  virtual bool ShouldPrint() const = 0;
  virtual void Update(const LogFilterDescription& description) = 0;
};

inline constexpr char kValueRangeChangedFilterName[] =
    "ValueRangeChangedFilterDescription";
inline constexpr char kThrotterFilterName[] = "ThrotterFilterDescription";

// A captured value, optionally with range boundaries: with boundaries the
// site prints when the value moves into another range (with hysteresis of
// |margin| or |ratio| around a boundary), without them when the value
// changes. T is uint64_t (integers, sign- or zero-extended), int32_t or
// double.
template <typename T>
class ValueRangeChangedFilterDescription : public LogFilterDescription {
 public:
  explicit ValueRangeChangedFilterDescription(T value,
                                              std::set<T> boundaries = {},
                                              T margin = T(),
                                              float ratio = 0)
      : value_(value),
        boundaries_(std::move(boundaries)),
        margin_(margin),
        ratio_(ratio) {}

  std::string_view Name() const override {
    return kValueRangeChangedFilterName;
  }
  std::shared_ptr<LogFilter> CreateFilter() const override;

  T value() const { return value_; }
  // Lets one description serve line after line (filters copy what they
  // need in Update and keep no reference).
  void set_value(T value) { value_ = value; }
  const std::set<T>& boundaries() const { return boundaries_; }
  T margin() const { return margin_; }
  float ratio() const { return ratio_; }

 private:
  T value_;
  std::set<T> boundaries_;
  T margin_;
  float ratio_;
};

// Prints a site's first line, then when the value (or its range) changed.
template <typename T>
class ValueRangeChangedFilter : public LogFilter {
 public:
  bool ShouldPrint() const override;
  void Update(const LogFilterDescription& description) override;

 private:
  using Range = std::optional<typename std::set<T>::const_iterator>;

  bool LeftRange(const Range& range, T value) const;

  int32_t count_ = 0;
  T previous_value_ = T();
  T current_value_ = T();
  std::set<T> boundaries_;
  T margin_ = T();
  float ratio_ = 0;
  Range previous_range_;
  Range current_range_;
};

// Lets a site print at most once per |interval_ms| (strictly more than the
// interval must pass between two printed lines).
class ThrotterFilterDescription : public LogFilterDescription {
 public:
  explicit ThrotterFilterDescription(int32_t interval_ms,
                                     const base::TickClock* clock = nullptr)
      : interval_ms_(interval_ms), clock_(clock) {}

  std::string_view Name() const override { return kThrotterFilterName; }
  std::shared_ptr<LogFilter> CreateFilter() const override;

  int32_t interval_ms() const { return interval_ms_; }
  void set_interval_ms(int32_t interval_ms) { interval_ms_ = interval_ms; }
  const base::TickClock* clock() const { return clock_; }

 private:
  int32_t interval_ms_;
  const base::TickClock* clock_;  // not owned; null: the default clock
};

class ThrotterFilter : public LogFilter {
 public:
  bool ShouldPrint() const override { return last_decision_; }
  // The first description fixes the interval; later intervals are ignored.
  void Update(const LogFilterDescription& description) override;

 private:
  std::unique_ptr<FrequencyLimiter> limiter_;
  bool last_decision_ = false;
};

using LogFilterDescriptions =
    std::vector<std::shared_ptr<LogFilterDescription>>;

// The filters of one call site.
struct LogFilterSet {
  base::Lock lock;
  std::vector<std::shared_ptr<LogFilter>> filters;
};

// A least-recently-used map: lookups move their entry to the front; an
// insertion evicts from the back until there is room. Capacity 0 is
// unbounded.
template <typename K, typename V>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  V* Find(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  V* Insert(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    } else if (capacity_ != 0) {
      while (!order_.empty() && order_.size() >= capacity_) {
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    return &order_.front().second;
  }

  size_t size() const { return order_.size(); }

  void Clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<K, V>;
  size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

// The process-wide filter state of every call site.
class LogFilterRegistry {
 public:
  static constexpr size_t kGroupCapacity = 100;
  static constexpr size_t kSiteCapacity = 2000;

  static LogFilterRegistry* GetInstance();

  LogFilterRegistry() = default;
  LogFilterRegistry(const LogFilterRegistry&) = delete;
  LogFilterRegistry& operator=(const LogFilterRegistry&) = delete;

  // Updates the site's filters from |descriptions|; a different number of
  // descriptions than last time rebuilds them.
  void UpdateFilters(const std::string& site,
                     const std::string& group,
                     const LogFilterDescriptions& descriptions);
  // True when the site has no filters or at least one lets the line pass.
  bool ShouldPrint(const std::string& site, const std::string& group);

  // UpdateFilters then ShouldPrint as one step on the site's filter set.
  bool UpdateAndShouldPrint(const std::string& site,
                            const std::string& group,
                            const LogFilterDescriptions& descriptions);

  // Forgets every site, so each prints its next line: tests that look for a
  // line stay independent of the lines earlier tests in the process logged.
  void ForgetAllSitesForTesting();

 private:
  using SiteCache = LruCache<std::string, std::shared_ptr<LogFilterSet>>;

  std::shared_ptr<LogFilterSet> FindOrCreate(const std::string& site,
                                             const std::string& group);
  static void UpdateLocked(LogFilterSet* set,
                           const LogFilterDescriptions& descriptions);
  static bool ShouldPrintLocked(const LogFilterSet& set);

  base::Lock lock_;
  LruCache<std::string, std::unique_ptr<SiteCache>> groups_{kGroupCapacity};
};

// The description of a captured argument, as the entry points make them.
std::shared_ptr<LogFilterDescription> MakeValueDescription(uint64_t value);
std::shared_ptr<LogFilterDescription> MakeValueDescription(double value);

extern template class ValueRangeChangedFilterDescription<uint64_t>;
extern template class ValueRangeChangedFilterDescription<int32_t>;
extern template class ValueRangeChangedFilterDescription<double>;
extern template class ValueRangeChangedFilter<uint64_t>;
extern template class ValueRangeChangedFilter<int32_t>;
extern template class ValueRangeChangedFilter<double>;

}  // namespace nuvela

#endif  // NUVELA_BASE_LOGGER_LOG_FILTER_H_
