// VekAiMusicDetectProcessor: the holder through which the enhancement handle
// runs the AI music detector on its frames.
//
//   VekAiMusicDetectProcessor* holder = VekAiMusicDetectProcessor_Create();
//   VekAiMusicDetectProcessor_Enable(holder, 1);
//   VekAiMusicDetectProcessor_Process(holder, pcm, 16000, 1, 320,
//   &probability); VekAiMusicDetectProcessor_Free(holder);
//
// Stand-in: this build has no such AI filter, so the holder stays empty.
// SetFilter keeps nothing (no object of the filter interface can be made
// yet), the settings are only stored, and Process leaves its output as the
// caller preset it, which is what the real holder does while it holds no
// ready filter. Callers use the real holder's calls unchanged.
//
// Samples are interleaved 16-bit PCM. One holder per handle, on its
// processing thread; nothing allocates after Create.
#ifndef SRC_AI_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_
#define SRC_AI_DETECT_AI_MUSIC_DETECT_PROCESSOR_H_

#include <stdint.h>

class MusicDetectFilter;  // The filter interface; none exists in this build.

struct VekAiMusicDetectProcessor {
  MusicDetectFilter* filter;  // always null here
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
