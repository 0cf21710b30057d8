// VekAiMusicDetectProcessor: the holder through which the enhancement handle
// runs the AI music detector on its frames.
//
//   VekAiMusicDetectProcessor* holder = VekAiMusicDetectProcessor_Create();
//   VekAiMusicDetectProcessor_Enable(holder, 1);
//   VekAiMusicDetectProcessor_Process(holder, pcm, 16000, 1, 320,
//   &probability); VekAiMusicDetectProcessor_Free(holder);
//
// The holder owns its filter: SetFilter deletes the one it replaces (null
// and the filter already held change nothing) and Free deletes the last.
// Enable passes 1 for any non-zero value, else 0, to the filter. Process runs
// the filter only while it reports itself enabled (exactly 1); otherwise it
// logs "music detect inference failed, check ai filter settings." at level 12
// and leaves the result as the caller preset it.
//
// Samples are interleaved 16-bit PCM. One holder per handle, on its
// processing thread; nothing allocates after Create.
#ifndef SRC_AI_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_
#define SRC_AI_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_

#include <stdint.h>

#include "src/ai_detect/ai_detect_filter.h"

struct VekAiMusicDetectProcessor {
  MusicDetectFilter* filter;  // owned; null while empty
  int32_t enabled;
};

// Null when out of memory.
VekAiMusicDetectProcessor* VekAiMusicDetectProcessor_Create();
void VekAiMusicDetectProcessor_Free(VekAiMusicDetectProcessor* holder);
void VekAiMusicDetectProcessor_Reset(VekAiMusicDetectProcessor* holder);
void VekAiMusicDetectProcessor_Enable(VekAiMusicDetectProcessor* holder,
                                      int32_t enabled);
void VekAiMusicDetectProcessor_SetModelFilePath(
    VekAiMusicDetectProcessor* holder,
    const char* proto,
    const char* model);
void VekAiMusicDetectProcessor_SetFilter(VekAiMusicDetectProcessor* holder,
                                         MusicDetectFilter* filter);
// Writes a music probability to |probability| when a ready filter is held;
// otherwise leaves it untouched.
void VekAiMusicDetectProcessor_Process(VekAiMusicDetectProcessor* holder,
                                       const int16_t* samples,
                                       int rate,
                                       int channels,
                                       int samples_per_channel,
                                       float* probability);

#endif  // SRC_AI_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_
