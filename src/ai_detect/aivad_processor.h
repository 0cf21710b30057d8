// VekAivadProcessor: the holder through which the enhancement handle runs
// the AI voice activity detector on its frames.
//
//   VekAivadProcessor* holder = VekAivadProcessor_Create();
//   VekAivadProcessor_Enable(holder, 1);
//   VekAivadProcessor_Process(holder, pcm, 16000, 1, 320, &probability);
//   VekAivadProcessor_Free(holder);
//
// The holder owns its filter: SetFilter deletes the one it replaces (null
// and the filter already held change nothing) and Free deletes the last.
// Enable passes the value unchanged to the filter. Process runs
// the filter only while it reports itself enabled (exactly 1); otherwise it
// logs "aivad inference failed, check ai filter settings." at level 12 and
// leaves the result as the caller preset it.
//
// Samples are interleaved 16-bit PCM. One holder per handle, on its
// processing thread; nothing allocates after Create.
#ifndef SRC_AI_DETECT_AIVAD_PROCESSOR_H_
#define SRC_AI_DETECT_AIVAD_PROCESSOR_H_

#include <stdint.h>

#include "src/ai_detect/ai_detect_filter.h"

struct VekAivadProcessor {
  AivadFilter* filter;  // owned; null while empty
  int32_t enabled;
};

// Null when out of memory.
VekAivadProcessor* VekAivadProcessor_Create();
void VekAivadProcessor_Free(VekAivadProcessor* holder);
void VekAivadProcessor_Reset(VekAivadProcessor* holder);
void VekAivadProcessor_Enable(VekAivadProcessor* holder, int32_t enabled);
void VekAivadProcessor_SetModelFilePath(VekAivadProcessor* holder,
                                        const char* proto,
                                        const char* model);
void VekAivadProcessor_SetFilter(VekAivadProcessor* holder,
                                 AivadFilter* filter);
// Writes a voice probability to |probability| when a ready filter is held;
// otherwise leaves it untouched.
void VekAivadProcessor_Process(VekAivadProcessor* holder,
                               const int16_t* samples,
                               int rate,
                               int channels,
                               int samples_per_channel,
                               float* probability);

#endif  // SRC_AI_DETECT_AIVAD_PROCESSOR_H_
