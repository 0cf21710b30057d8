// The description a periodic audio log line attaches to a figure so that
// the line is written only when the figure moves into another range: the
// logging pipeline keeps a ValueRangeChangedFilter per log site and asks it.
//
//   LogStream line(__FILE__, __LINE__, __func__, 0);
//   line << "Read frame from sync-buffer cost: " << cost_ms;
//   line.AddArgument(nuvela::MakeValueRangeDescription(cost_ms, {5, 10, 20}));
//   // written the first time, then whenever cost_ms crosses 5, 10 or 20 ms
//
// Without boundaries a line is written when the value changes. The audio
// engine uses no tolerance around the boundaries.
#ifndef AUDIO_COMMON_VALUE_RANGE_LOG_FILTER_H_
#define AUDIO_COMMON_VALUE_RANGE_LOG_FILTER_H_

#include <stdint.h>

#include <memory>
#include <set>

#include "nuvela_base/logger/log_filter.h"

namespace nuvela {

inline std::shared_ptr<LogFilterDescription> MakeValueRangeDescription(
    int32_t value,
    std::set<int32_t> boundaries = {}) {
  return std::make_shared<ValueRangeChangedFilterDescription<int32_t>>(
      value, std::move(boundaries));
}

}  // namespace nuvela

#endif  // AUDIO_COMMON_VALUE_RANGE_LOG_FILTER_H_
