// What the three detector holders share; a template over the holder record.
#ifndef SRC_AI_DETECT_INTERNAL_DETECT_HOLDER_H_
#define SRC_AI_DETECT_INTERNAL_DETECT_HOLDER_H_

#include <stdlib.h>

#include "src/ai_detect/ai_detect_filter.h"
#include "src/common/vek_log.h"

namespace ai_detect_internal {

template <typename Holder>
Holder* Create() {
  // No constructor runs, so Holder must stay a plain record; the zeroed memory gives a null filter
  // and a disabled state. It has to be released with free, not delete.
  return static_cast<Holder*>(calloc(1, sizeof(Holder)));
}

template <typename Holder>
void Free(Holder* holder) {
  if (!holder)
    return;
  // The filter goes first, as its pointer is lost with the record. Its virtual destructor makes
  // deleting through the base type valid.
  delete holder->filter;
  free(holder);
}

template <typename Holder>
void Reset(Holder* holder) {
  if (holder && holder->filter)
    holder->filter->Reset();
}

template <typename Holder, typename Filter>
void SetFilter(Holder* holder, Filter* filter) {
  // Without the equality test, setting the held filter again would delete it and keep a dangling
  // pointer.
  if (!holder || !filter || filter == holder->filter)
    return;
  delete holder->filter;
  holder->filter = filter;
}

template <typename Holder>
void Enable(Holder* holder, int32_t value) {
  // The value reaches only the filter held now. SetFilter does not pass it on to a later one, so
  // enable after setting.
  holder->enabled = value;
  if (holder->filter)
    holder->filter->SetEnable(value);
}

template <typename Holder>
void SetModelFilePath(Holder* holder, const char* model, const char* proto) {
  if (holder && holder->filter)
    holder->filter->SetModelFilePath(model, proto);
}

template <typename Holder>
void Process(Holder* holder,
             const int16_t* samples,
             int rate,
             int channels,
             int samples_per_channel,
             float* result,
             const char* message) {
  // The filter's own answer decides, not holder->enabled.
  if (holder && holder->filter && holder->filter->GetEnable() == 1) {
    holder->filter->Process(samples, rate, channels, samples_per_channel,
                            result);
    return;
  }
  VEK_LOG_INFERENCE_FAILED(message);
}

}  // namespace ai_detect_internal

#endif  // SRC_AI_DETECT_INTERNAL_DETECT_HOLDER_H_
