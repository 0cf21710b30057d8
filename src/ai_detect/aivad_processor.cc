/*
 * These functions bind the shared holder templates to the voice activity filter type and its log
 * message. Unlike the keyword and music holders, Enable leaves its value as given.
 */
#include "src/ai_detect/aivad_processor.h"

#include "src/ai_detect/internal_detect_holder.h"

VekAivadProcessor* VekAivadProcessor_Create() {
  return ai_detect_internal::Create<VekAivadProcessor>();
}

void VekAivadProcessor_Free(VekAivadProcessor* holder) {
  ai_detect_internal::Free(holder);
}

void VekAivadProcessor_Reset(VekAivadProcessor* holder) {
  ai_detect_internal::Reset(holder);
}

void VekAivadProcessor_Enable(VekAivadProcessor* holder, int32_t enabled) {
  // A filter that reports back the value it was given runs for 1 alone: after Enable(holder, 2) it
  // would report 2 and Process would skip it.
  if (holder)
    ai_detect_internal::Enable(holder, enabled);
}

void VekAivadProcessor_SetModelFilePath(VekAivadProcessor* holder,
                                        const char* proto,
                                        const char* model) {
  // The order changes from proto, model to model, proto, as the filter expects.
  ai_detect_internal::SetModelFilePath(holder, model, proto);
}

void VekAivadProcessor_SetFilter(VekAivadProcessor* holder,
                                 AivadFilter* filter) {
  ai_detect_internal::SetFilter(holder, filter);
}

void VekAivadProcessor_Process(VekAivadProcessor* holder,
                               const int16_t* samples,
                               int rate,
                               int channels,
                               int samples_per_channel,
                               float* result) {
  // Rate, channel count and frame length are not checked on the way, so they must suit the filter
  // that is held.
  ai_detect_internal::Process(
      holder, samples, rate, channels, samples_per_channel, result,
      "aivad inference failed, check ai filter settings.");
}
