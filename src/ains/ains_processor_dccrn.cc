/*
 * Puts a null-tolerant layer of plain functions in front of one AinsFilterDccrn. Calls check the
 * holder and its filter and then pass straight through; no value is cached, so the getters show
 * what the filter itself reports. A setting on an empty holder goes nowhere, so SetFilter has to
 * come before the settings, and mode 1 before Process.
 */
#include "src/ains/ains_processor_dccrn.h"

#include <stdlib.h>

#include "src/ains/ains_filter.h"
#include "src/common/vek_log.h"

VekAinsProcessorDccrn* VekAinsProcessorDccrn_Create() {
  return static_cast<VekAinsProcessorDccrn*>(
      calloc(1, sizeof(VekAinsProcessorDccrn)));
}

void VekAinsProcessorDccrn_Free(VekAinsProcessorDccrn* holder) {
  if (!holder)
    return;
  // The filter goes first because its pointer lives in the memory freed next; deleting null does
  // nothing for a holder that was never filled.
  delete holder->filter;
  free(holder);
}

void VekAinsProcessorDccrn_Reset(VekAinsProcessorDccrn* holder) {
  if (holder && holder->filter)
    holder->filter->Reset();
}

void VekAinsProcessorDccrn_SetFilter(VekAinsProcessorDccrn* holder,
                                     AinsFilterDccrn* filter) {
  // The null test also means that a filled holder cannot be emptied this way, only refilled or
  // freed.
  if (!holder || !filter || filter == holder->filter)
    return;
  delete holder->filter;
  holder->filter = filter;
}

void VekAinsProcessorDccrn_SetMode(VekAinsProcessorDccrn* holder,
                                   int32_t mode) {
  if (holder && holder->filter)
    holder->filter->SetEnable(mode);
}

void VekAinsProcessorDccrn_SetModelFilePath(VekAinsProcessorDccrn* holder,
                                            const char* model,
                                            const char* proto) {
  if (holder && holder->filter)
    holder->filter->SetModelFilePath(model, proto);
}

void VekAinsProcessorDccrn_SetFarFieldThreshold(VekAinsProcessorDccrn* holder,
                                                float threshold) {
  if (holder && holder->filter)
    holder->filter->SetFarFieldThreshold(threshold);
}

void VekAinsProcessorDccrn_SetWeakSuppress(VekAinsProcessorDccrn* holder,
                                           int32_t on) {
  if (holder && holder->filter)
    holder->filter->SetWeakSuppress(on);
}

void VekAinsProcessorDccrn_GetInfo(VekAinsProcessorDccrn* holder,
                                   float* farfield_threshold,
                                   int32_t* weak_suppress) {
  if (!holder || !holder->filter)
    return;
  // Either output may be null when the caller wants just the other one.
  if (farfield_threshold)
    *farfield_threshold = holder->filter->GetFarFieldThreshold();
  if (weak_suppress)
    *weak_suppress = holder->filter->GetWeakSuppress();
}

float VekAinsProcessorDccrn_GetValue1(VekAinsProcessorDccrn* holder) {
  return holder && holder->filter ? holder->filter->GetNoiseLevel() : 0.0f;
}

float VekAinsProcessorDccrn_GetValue2(VekAinsProcessorDccrn* holder) {
  return holder && holder->filter ? holder->filter->GetSpeechLevel() : 0.0f;
}

void VekAinsProcessorDccrn_Process(VekAinsProcessorDccrn* holder,
                                   const float* power,
                                   float* gains,
                                   int32_t count) {
  if (holder && holder->filter && holder->filter->GetEnable() == 1) {
    // The return code is dropped, so a caller sees a failed run only through the gains, which
    // AinsFilterDccrnImpl presets to 1 for up to 257 bins before it can fail.
    holder->filter->Process(power, gains, count);
    return;
  }
  VEK_LOG_INFERENCE_FAILED("ains dccrn inference failed, check ai filter settings.");
}
