/*
 * Decides per call site whether a log line is printed, from the values or the interval the line
 * carries. The registry finds or creates the site's filter set under its own lock, releases that,
 * then updates or asks the set under the set's lock. Filters match descriptions by position: an
 * equal count updates them in place, another count rebuilds them. Asking changes no filter, so the
 * update for a line has to come before the question.
 */
#include "nuvela_base/logger/log_filter.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>

namespace nuvela {

namespace {

constexpr double kDoubleTolerance = 0.000000001;

// Integer limits are computed in float, as the hysteresis is coarse anyway;
// a limit outside the type's range is clamped rather than converted (which
// would be undefined for a negative value and an unsigned type).
template <typename T>
T FromLimit(float limit) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(limit))
    return T();
  if (limit <= static_cast<float>(std::numeric_limits<T>::lowest()))
    return std::numeric_limits<T>::lowest();
  // The equality matters: the largest int32_t, 2147483647, becomes 2147483648 as a float, and a
  // limit of that size no longer fits the type.
  if (limit >= static_cast<float>(std::numeric_limits<T>::max()))
    return std::numeric_limits<T>::max();
  return static_cast<T>(limit);
}

// The value that must be exceeded to leave the range under boundary b. The wider allowance wins: b
// = 100, margin 5 and ratio 0.25 give max(105, 125) = 125. For a negative b a positive ratio would
// lower the limit, so the margin decides.
template <typename T>
T UpperLimit(T b, T margin, float ratio) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::max(b + margin, b * (1 + static_cast<double>(ratio)));
  } else {
    float fb = static_cast<float>(b);
    return FromLimit<T>(
        std::max(fb + static_cast<float>(margin), fb * (1 + ratio)));
  }
}

// Mirrors UpperLimit for the boundary below a range. With uint64_t, p = 5 and margin 10 give -5,
// which is clamped to 0.
template <typename T>
T LowerLimit(T p, T margin, float ratio) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::min(p - margin, p * (1 - static_cast<double>(ratio)));
  } else {
    float fp = static_cast<float>(p);
    return FromLimit<T>(
        std::min(fp - static_cast<float>(margin), fp * (1 - ratio)));
  }
}

}  // namespace

template <typename T>
std::shared_ptr<LogFilter> ValueRangeChangedFilterDescription<T>::CreateFilter()
    const {
  return std::make_shared<ValueRangeChangedFilter<T>>();
}

// A range is held as the boundary at its top, with end() for values above the last one. Given
// boundaries 10 and 20, margin 2 and ratio 0, the value 15 lies under 20; it leaves upwards only
// above 22 and downwards at 8 or less, so 21 or 9 changes nothing.
template <typename T>
bool ValueRangeChangedFilter<T>::LeftRange(const Range& range, T value) const {
  if (!range)
    return true;
  auto it = *range;
  if (it != boundaries_.end() && value > UpperLimit(*it, margin_, ratio_))
    return true;
  if (it != boundaries_.begin() &&
      value <= LowerLimit(*std::prev(it), margin_, ratio_)) {
    return true;
  }
  return false;
}

template <typename T>
void ValueRangeChangedFilter<T>::Update(const LogFilterDescription& d) {
  if (d.Name() != kValueRangeChangedFilterName)
    return;
  // The name says which template the description is; a description of
  // another value type is ignored like one of another kind.
  auto* description =
      dynamic_cast<const ValueRangeChangedFilterDescription<T>*>(&d);
  if (!description)
    return;
  if (boundaries_.size() == description->boundaries().size()) {
    ++count_;
  } else {
    // Assigning the set invalidates iterators into it, so both ranges must be dropped here. A
    // count of 1 makes ShouldPrint let this line through, like a site's first.
    boundaries_ = description->boundaries();
    previous_range_.reset();
    current_range_.reset();
    count_ = 1;
  }
  previous_value_ = current_value_;
  current_value_ = description->value();
  margin_ = description->margin();
  ratio_ = description->ratio();
  if (boundaries_.empty())
    return;
  // Copied before the test for a move: if the value stays in its range, the two remain equal and
  // the line is held back.
  previous_range_ = current_range_;
  if (LeftRange(current_range_, current_value_)) {
    // Lowering the probe keeps a double that lies just above a boundary in the range ending there:
    // 10.0000000005 still finds boundary 10.
    T probe = current_value_;
    if constexpr (std::is_floating_point_v<T>)
      probe -= kDoubleTolerance;
    current_range_ = boundaries_.lower_bound(probe);
  }
}

template <typename T>
bool ValueRangeChangedFilter<T>::ShouldPrint() const {
  if (count_ == 1)
    return true;
  if (!boundaries_.empty())
    return previous_range_ != current_range_;
  if constexpr (std::is_floating_point_v<T>)
    return std::fabs(current_value_ - previous_value_) > kDoubleTolerance;
  else
    return current_value_ != previous_value_;
}

std::shared_ptr<LogFilter> ThrotterFilterDescription::CreateFilter() const {
  return std::make_shared<ThrotterFilter>();
}

void ThrotterFilter::Update(const LogFilterDescription& d) {
  if (d.Name() != kThrotterFilterName)
    return;
  const auto& description = static_cast<const ThrotterFilterDescription&>(d);
  if (!limiter_) {
    limiter_ = std::make_unique<FrequencyLimiter>(description.interval_ms(),
                                                  description.clock());
  }
  // Asked once per update and stored, so that repeated ShouldPrint calls give the same answer.
  last_decision_ = limiter_->Allow();
}

namespace {

// Created on first use without a lock of its own (a forked child must never
// find one taken), and forgotten in a forked child.
std::atomic<LogFilterRegistry*> g_registry{nullptr};

// The parent's registry may have been in the middle of a change, under a
// lock that no thread of the child will ever release: it is left as it is
// (its memory is the parent's too), and the child's first line creates a
// registry of its own. Registered at load, before any thread can use one.
void ForgetRegistryInChild() {
  g_registry.store(nullptr, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_registry_fork_handler =
    pthread_atfork(nullptr, nullptr, &ForgetRegistryInChild);

}  // namespace

LogFilterRegistry* LogFilterRegistry::GetInstance() {
  LogFilterRegistry* registry = g_registry.load(std::memory_order_acquire);
  if (registry)
    return registry;
  // Several threads may get here, each with a fresh registry. One exchange succeeds; a loser finds
  // the winner's pointer in |registry| and deletes its own.
  auto* fresh = new LogFilterRegistry();
  if (g_registry.compare_exchange_strong(registry, fresh,
                                         std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;
  return registry;
}

void LogFilterRegistry::ForgetAllSitesForTesting() {
  base::AutoLock hold(lock_);
  groups_.Clear();
}

std::shared_ptr<LogFilterSet> LogFilterRegistry::FindOrCreate(
    const std::string& site,
    const std::string& group) {
  base::AutoLock hold(lock_);
  std::unique_ptr<SiteCache>* sites = groups_.Find(group);
  if (sites && *sites) {
    if (std::shared_ptr<LogFilterSet>* set = (*sites)->Find(site))
      return *set;
  } else {
    sites = groups_.Insert(group, std::make_unique<SiteCache>(kSiteCapacity));
  }
  // Reached for a new group and for a known group without this site. Shared ownership keeps the
  // set alive for its caller if another thread evicts the site meanwhile.
  auto set = std::make_shared<LogFilterSet>();
  (*sites)->Insert(site, set);
  return set;
}

void LogFilterRegistry::UpdateLocked(LogFilterSet* set,
                                     const LogFilterDescriptions& d) {
  if (set->filters.size() == d.size()) {
    for (size_t i = 0; i < d.size(); ++i)
      set->filters[i]->Update(*d[i]);
    return;
  }
  set->filters.clear();
  // Each new filter sees its description at once, so a value filter counts this line as its first.
  // An empty |d| leaves no filters, and the site then prints.
  for (const auto& description : d) {
    std::shared_ptr<LogFilter> filter = description->CreateFilter();
    filter->Update(*description);
    set->filters.push_back(std::move(filter));
  }
}

bool LogFilterRegistry::ShouldPrintLocked(const LogFilterSet& set) {
  if (set.filters.empty())
    return true;
  for (const auto& filter : set.filters) {
    if (filter->ShouldPrint())
      return true;
  }
  return false;
}

void LogFilterRegistry::UpdateFilters(const std::string& site,
                                      const std::string& group,
                                      const LogFilterDescriptions& d) {
  std::shared_ptr<LogFilterSet> set = FindOrCreate(site, group);
  base::AutoLock hold(set->lock);
  UpdateLocked(set.get(), d);
}

bool LogFilterRegistry::ShouldPrint(const std::string& site,
                                    const std::string& group) {
  // If the site was evicted after its update, this creates an empty set, which lets the line
  // through.
  std::shared_ptr<LogFilterSet> set = FindOrCreate(site, group);
  base::AutoLock hold(set->lock);
  return ShouldPrintLocked(*set);
}

bool LogFilterRegistry::UpdateAndShouldPrint(const std::string& site,
                                             const std::string& group,
                                             const LogFilterDescriptions& d) {
  std::shared_ptr<LogFilterSet> set = FindOrCreate(site, group);
  base::AutoLock hold(set->lock);
  UpdateLocked(set.get(), d);
  return ShouldPrintLocked(*set);
}

std::shared_ptr<LogFilterDescription> MakeValueDescription(uint64_t value) {
  return std::make_shared<ValueRangeChangedFilterDescription<uint64_t>>(value);
}

std::shared_ptr<LogFilterDescription> MakeValueDescription(double value) {
  return std::make_shared<ValueRangeChangedFilterDescription<double>>(value);
}

// The templates' larger member functions are defined in this file, so another value type needs its
// own instantiations here, or its users fail to link.
template class ValueRangeChangedFilterDescription<uint64_t>;
template class ValueRangeChangedFilterDescription<int32_t>;
template class ValueRangeChangedFilterDescription<double>;
template class ValueRangeChangedFilter<uint64_t>;
template class ValueRangeChangedFilter<int32_t>;
template class ValueRangeChangedFilter<double>;

}  // namespace nuvela
