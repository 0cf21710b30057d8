/*
 * The entry points pass the holder on to the shared templates in ai_detect_internal, which own and
 * call the filter. Enable and Process add a step of their own here, because this detector takes a
 * strict 0 or 1 and reports an integer. SetModelFilePath reaches only the filter held at that
 * moment, so SetFilter has to come first.
 */
#include "src/ai_detect/ai_kws_processor.h"

#include "src/ai_detect/internal_detect_holder.h"

VekAiKwsProcessor* VekAiKwsProcessor_Create() {
  return ai_detect_internal::Create<VekAiKwsProcessor>();
}

void VekAiKwsProcessor_Free(VekAiKwsProcessor* holder) {
  ai_detect_internal::Free(holder);
}

void VekAiKwsProcessor_Reset(VekAiKwsProcessor* holder) {
  ai_detect_internal::Reset(holder);
}

// The null check is needed here because the shared Enable dereferences the holder at once.
void VekAiKwsProcessor_Enable(VekAiKwsProcessor* holder, int32_t enabled) {
  if (holder)
    ai_detect_internal::Enable(holder, enabled ? 1 : 0);
}

void VekAiKwsProcessor_SetModelFilePath(VekAiKwsProcessor* holder,
                                        const char* proto,
                                        const char* model) {
  ai_detect_internal::SetModelFilePath(holder, model, proto);
}

void VekAiKwsProcessor_SetFilter(VekAiKwsProcessor* holder, KwsFilter* filter) {
  ai_detect_internal::SetFilter(holder, filter);
}

void VekAiKwsProcessor_Process(VekAiKwsProcessor* holder,
                               const int16_t* samples,
                               int rate,
                               int channels,
                               int samples_per_channel,
                               int32_t* result) {
  // The library keeps the keyword result as a count of detections.
  float value = result ? static_cast<float>(*result) : 0.0f;
  // The filter writes to a local float, so it runs even when the caller passes a null result. If
  // it is skipped, a preset of 3 goes to 3.0 and back to 3; if it writes 0.9, the cast truncates
  // that to 0.
  ai_detect_internal::Process(
      holder, samples, rate, channels, samples_per_channel, &value,
      "kws inference failed, check kws filter settings.");
  if (result)
    *result = static_cast<int32_t>(value);
}
