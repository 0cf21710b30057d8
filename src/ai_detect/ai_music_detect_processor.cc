/*
 * These functions bind the shared holder templates to the music filter type and its log message.
 * Reset, the model paths and audio frames go straight to the held filter, so one must have been
 * set before they have any effect.
 */
#include "src/ai_detect/ai_music_detect_processor.h"

#include "src/ai_detect/internal_detect_holder.h"

VekAiMusicDetectProcessor* VekAiMusicDetectProcessor_Create() {
  return ai_detect_internal::Create<VekAiMusicDetectProcessor>();
}

void VekAiMusicDetectProcessor_Free(VekAiMusicDetectProcessor* holder) {
  ai_detect_internal::Free(holder);
}

void VekAiMusicDetectProcessor_Reset(VekAiMusicDetectProcessor* holder) {
  ai_detect_internal::Reset(holder);
}

// Any non-zero value becomes 1 because Process later accepts no other enable state from the
// filter: passing 5 on could leave it skipped.
void VekAiMusicDetectProcessor_Enable(VekAiMusicDetectProcessor* holder,
                                      int32_t enabled) {
  if (holder)
    ai_detect_internal::Enable(holder, enabled ? 1 : 0);
}

void VekAiMusicDetectProcessor_SetModelFilePath(
    VekAiMusicDetectProcessor* holder,
    const char* proto,
    const char* model) {
  // The paths swap places here: this interface takes proto first, the filter takes model first.
  // Both are plain strings, so the compiler would not notice a mix-up.
  ai_detect_internal::SetModelFilePath(holder, model, proto);
}

void VekAiMusicDetectProcessor_SetFilter(VekAiMusicDetectProcessor* holder,
                                         MusicDetectFilter* filter) {
  ai_detect_internal::SetFilter(holder, filter);
}

void VekAiMusicDetectProcessor_Process(VekAiMusicDetectProcessor* holder,
                                       const int16_t* samples,
                                       int rate,
                                       int channels,
                                       int samples_per_channel,
                                       float* result) {
  // The result pointer goes directly to the filter, so what it writes reaches the caller without
  // clamping or conversion.
  ai_detect_internal::Process(
      holder, samples, rate, channels, samples_per_channel, result,
      "music detect inference failed, check ai filter settings.");
}
