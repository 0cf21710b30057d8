// VekAiecProcessor: the holder through which the post-filter runs an AI
// echo filter on each frame's spectra.
//
//   VekAiecProcessor* aiec = VekAiecProcessor_Create();
//   VekAiecProcessor_SetMode(aiec, 1);
//   VekAiecProcessor_Process(aiec, &d, &x, &e, &y, 257, gains, &probability);
//   VekAiecProcessor_Free(aiec);
//
// The holder owns its filter: SetFilter deletes the one it replaces (null
// and the filter already held change nothing) and Free deletes the last.
// Process runs the filter only while it reports itself enabled (exactly 1);
// otherwise it logs "aiec inference failed, check ai filter settings." at
// level 12 and leaves the outputs as the caller preset them.
//
// Spectra are split complex, K bins in the FFT wrapper's scale. One holder
// per post-filter, on its processing thread; nothing allocates after Create.
#ifndef SRC_AIEC_AIEC_PROCESSOR_H_
#define SRC_AIEC_AIEC_PROCESSOR_H_

#include <stdint.h>

#include "src/common/vek_fft.h"

class AiecFilter;  // src/aiec/aiec_filter.h

struct VekAiecProcessor {
  AiecFilter* filter;  // owned; null while empty
};

// Null when out of memory.
VekAiecProcessor* VekAiecProcessor_Create();
void VekAiecProcessor_Free(VekAiecProcessor* holder);
void VekAiecProcessor_Reset(VekAiecProcessor* holder);
void VekAiecProcessor_SetFilter(VekAiecProcessor* holder, AiecFilter* filter);
// The held filter's enable switch.
void VekAiecProcessor_SetMode(VekAiecProcessor* holder, int32_t mode);
// The held filter's variant flag.
void VekAiecProcessor_SetParams(VekAiecProcessor* holder, int32_t flag);
// The held filter's model files.
void VekAiecProcessor_SetModelFilePath(VekAiecProcessor* holder,
                                       const char* model, const char* proto);
// Gains per bin into |gains| and the echo probability into |probability|
// when a ready filter is held; otherwise logs and writes nothing.
void VekAiecProcessor_Process(VekAiecProcessor* holder,
                              const VekComplexBuffer* near,
                              const VekComplexBuffer* far,
                              const VekComplexBuffer* error,
                              const VekComplexBuffer* echo, int32_t bins,
                              float* gains, float* probability);

#endif  // SRC_AIEC_AIEC_PROCESSOR_H_
