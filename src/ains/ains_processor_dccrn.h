// VekAinsProcessorDccrn: the holder through which the post-filter runs its
// AI noise filter (DCCRN) on each frame's error power spectrum.
//
//   VekAinsProcessorDccrn* dccrn = VekAinsProcessorDccrn_Create();
//   VekAinsProcessorDccrn_SetMode(dccrn, 1);
//   VekAinsProcessorDccrn_Process(dccrn, power, gains, 257);
//   VekAinsProcessorDccrn_Free(dccrn);
//
// The holder owns its filter: SetFilter deletes the one it replaces (null
// and the filter already held change nothing) and Free deletes the last.
// Process runs the filter only while it reports itself enabled (exactly 1);
// otherwise it logs "ains dccrn inference failed, check ai filter settings."
// at level 12 and leaves the gains as the caller preset them. The getters
// answer 0 and GetInfo leaves its outputs untouched without a filter.
//
// Spectra are K powers in the FFT wrapper's scale. One holder per
// post-filter, on its processing thread; nothing allocates after Create.
#ifndef SRC_AINS_AINS_PROCESSOR_DCCRN_H_
#define SRC_AINS_AINS_PROCESSOR_DCCRN_H_

#include <stdint.h>

class AinsFilterDccrn;  // src/ains/ains_filter.h

struct VekAinsProcessorDccrn {
  AinsFilterDccrn* filter;  // owned; null while empty
};

// Null when out of memory.
VekAinsProcessorDccrn* VekAinsProcessorDccrn_Create();
void VekAinsProcessorDccrn_Free(VekAinsProcessorDccrn* holder);
void VekAinsProcessorDccrn_Reset(VekAinsProcessorDccrn* holder);
void VekAinsProcessorDccrn_SetFilter(VekAinsProcessorDccrn* holder,
                                     AinsFilterDccrn* filter);
// The held filter's enable switch.
void VekAinsProcessorDccrn_SetMode(VekAinsProcessorDccrn* holder, int32_t mode);
// The held filter's model files, far-field threshold and weak suppression.
void VekAinsProcessorDccrn_SetModelFilePath(VekAinsProcessorDccrn* holder,
                                            const char* model,
                                            const char* proto);
void VekAinsProcessorDccrn_SetFarFieldThreshold(VekAinsProcessorDccrn* holder,
                                                float threshold);
void VekAinsProcessorDccrn_SetWeakSuppress(VekAinsProcessorDccrn* holder,
                                           int32_t on);
// The held filter's own settings, written over |farfield_threshold| and
// |weak_suppress|; untouched without a filter.
void VekAinsProcessorDccrn_GetInfo(VekAinsProcessorDccrn* holder,
                                   float* farfield_threshold,
                                   int32_t* weak_suppress);
// The held filter's noise and speech levels; 0 without a filter.
float VekAinsProcessorDccrn_GetValue1(VekAinsProcessorDccrn* holder);
float VekAinsProcessorDccrn_GetValue2(VekAinsProcessorDccrn* holder);
// Gains for the |count| bins of |power| when a ready filter is held;
// otherwise logs and writes nothing.
void VekAinsProcessorDccrn_Process(VekAinsProcessorDccrn* holder,
                                   const float* power, float* gains,
                                   int32_t count);

#endif  // SRC_AINS_AINS_PROCESSOR_DCCRN_H_
