// VekAiKwsProcessor: the holder through which the enhancement handle runs
// the AI keyword spotter on its frames.
//
//   VekAiKwsProcessor* holder = VekAiKwsProcessor_Create();
//   VekAiKwsProcessor_Enable(holder, 1);
//   VekAiKwsProcessor_Process(holder, pcm, 16000, 1, 320, &result);
//   VekAiKwsProcessor_Free(holder);
//
// Stand-in: this build has no such AI filter, so the holder stays empty.
// SetFilter keeps nothing (no object of the filter interface can be made
// yet), the settings are only stored, and Process leaves its output as the
// caller preset it, which is what the real holder does while it holds no
// ready filter. Callers use the real holder's calls unchanged.
//
// Samples are interleaved 16-bit PCM. One holder per handle, on its
// processing thread; nothing allocates after Create.
#ifndef SRC_AI_DETECT_AI_KWS_PROCESSOR_H_
#define SRC_AI_DETECT_AI_KWS_PROCESSOR_H_

#include <stdint.h>

class KwsFilter;  // The filter interface; none exists in this build.

struct VekAiKwsProcessor {
  KwsFilter* filter;  // always null here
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
