// VekAinsProcessor: the holder through which an echo and noise core runs one
// of its AI noise filters over a frame's bands or a 32 kHz frame.
//
//   VekAinsProcessor* ains = VekAinsProcessor_Create();
//   VekAinsProcessor_SetMode(ains, 1);
//   VekAinsProcessor_Process(ains, bands, 960, 320);   // in place
//   VekAinsProcessor_Free(ains);
//
// The holder owns its filter: SetFilter deletes the one it replaces (null
// and the filter already held change nothing) and Free deletes the last.
// Process runs the filter's low-band step only while it reports itself
// enabled (exactly 1), otherwise it logs "ains inference failed, check ai
// filter settings." at level 12; Process32khz leaves the enable check to the
// filter and logs the line only when the holder is empty. The music
// probability and weak-suppression settings reach the filter's far-field
// threshold and adaptive-mode operations.
//
// Samples are 16-bit PCM, mono. One holder per filter and core, on the
// core's processing thread; nothing allocates after Create.
#ifndef SRC_AINS_AINS_PROCESSOR_H_
#define SRC_AINS_AINS_PROCESSOR_H_

#include <stdint.h>

class AinsFilter;  // src/ains/ains_filter.h

struct VekAinsProcessor {
  AinsFilter* filter;  // owned; null while empty
};

// Null when out of memory.
VekAinsProcessor* VekAinsProcessor_Create();
void VekAinsProcessor_Free(VekAinsProcessor* holder);
void VekAinsProcessor_Reset(VekAinsProcessor* holder);
void VekAinsProcessor_SetFilter(VekAinsProcessor* holder, AinsFilter* filter);
// The held filter's enable switch.
void VekAinsProcessor_SetMode(VekAinsProcessor* holder, int32_t mode);
// The held filter's model files.
void VekAinsProcessor_SetModelFilePath(VekAinsProcessor* holder,
                                       const char* model, const char* proto);
// The noise level the filter works against, in dBFS.
void VekAinsProcessor_SetNoiseLevel(VekAinsProcessor* holder, float db);
// Frames the held filter still buffers; 0 without a filter.
int32_t VekAinsProcessor_GetBufferedFrameCount(VekAinsProcessor* holder);
// The held filter's music probability and weak-suppression settings.
void VekAinsProcessor_SetMusicProbability(VekAinsProcessor* holder, float p);
void VekAinsProcessor_SetWeakSuppress(VekAinsProcessor* holder, int32_t on);
// |length| samples in bands of |band_length| (16 kHz each), in place.
void VekAinsProcessor_Process(VekAinsProcessor* holder, int16_t* samples,
                              int32_t length, int32_t band_length);
// A 32 kHz frame of |length| samples, in place.
void VekAinsProcessor_Process32khz(VekAinsProcessor* holder, int16_t* samples,
                                   int32_t length);

#endif  // SRC_AINS_AINS_PROCESSOR_H_
