// VekAivadProcessor: the holder through which the enhancement handle runs
// the AI voice activity detector on its frames.
//
//   VekAivadProcessor* holder = VekAivadProcessor_Create();
//   VekAivadProcessor_Enable(holder, 1);
//   VekAivadProcessor_Process(holder, pcm, 16000, 1, 320, &probability);
//   VekAivadProcessor_Free(holder);
//
// Stand-in: this build has no such AI filter, so the holder stays empty.
// SetFilter keeps nothing (no object of the filter interface can be made
// yet), the settings are only stored, and Process leaves its output as the
// caller preset it, which is what the real holder does while it holds no
// ready filter. Callers use the real holder's calls unchanged.
//
// Samples are interleaved 16-bit PCM. One holder per handle, on its
// processing thread; nothing allocates after Create.
#ifndef SRC_AI_DETECT_AIVAD_PROCESSOR_H_
#define SRC_AI_DETECT_AIVAD_PROCESSOR_H_

#include <stdint.h>

class AivadFilter;  // The filter interface; none exists in this build.

struct VekAivadProcessor {
  AivadFilter* filter;  // always null here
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
