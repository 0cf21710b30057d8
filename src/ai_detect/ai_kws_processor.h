// VekAiKwsProcessor: the holder through which the enhancement handle runs
// the AI keyword spotter on its frames.
//
//   VekAiKwsProcessor* holder = VekAiKwsProcessor_Create();
//   VekAiKwsProcessor_Enable(holder, 1);
//   VekAiKwsProcessor_Process(holder, pcm, 16000, 1, 320, &result);
//   VekAiKwsProcessor_Free(holder);
//
// The holder owns its filter: SetFilter deletes the one it replaces (null
// and the filter already held change nothing) and Free deletes the last.
// Enable passes 1 for any non-zero value, else 0, to the filter. Process runs
// the filter only while it reports itself enabled (exactly 1); otherwise it
// logs "kws inference failed, check kws filter settings." at level 12 and
// leaves the result as the caller preset it.
//
// Samples are interleaved 16-bit PCM. One holder per handle, on its
// processing thread; nothing allocates after Create.
#ifndef SRC_AI_DETECT_AI_KWS_PROCESSOR_H_
#define SRC_AI_DETECT_AI_KWS_PROCESSOR_H_

#include <stdint.h>

#include "src/ai_detect/ai_detect_filter.h"

struct VekAiKwsProcessor {
  KwsFilter* filter;  // owned; null while empty
  int32_t enabled;
};

// Null when out of memory.
VekAiKwsProcessor* VekAiKwsProcessor_Create();
void VekAiKwsProcessor_Free(VekAiKwsProcessor* holder);
void VekAiKwsProcessor_Reset(VekAiKwsProcessor* holder);
void VekAiKwsProcessor_Enable(VekAiKwsProcessor* holder, int32_t enabled);
void VekAiKwsProcessor_SetModelFilePath(VekAiKwsProcessor* holder,
                                        const char* proto,
                                        const char* model);
void VekAiKwsProcessor_SetFilter(VekAiKwsProcessor* holder, KwsFilter* filter);
// Writes a keyword result to |result| when a ready filter is held; otherwise
// leaves it untouched.
void VekAiKwsProcessor_Process(VekAiKwsProcessor* holder,
                               const int16_t* samples,
                               int rate,
                               int channels,
                               int samples_per_channel,
                               int32_t* result);

#endif  // SRC_AI_DETECT_AI_KWS_PROCESSOR_H_
