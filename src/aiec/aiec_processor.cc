/*
 * Passes each call on to the one filter the holder currently owns. Nothing is remembered while the
 * holder is empty: a mode, flag or model path set before SetFilter is dropped, and a replacement
 * filter does not inherit those given to its predecessor. Callers therefore install the filter
 * first and configure it afterwards.
 */
#include "src/aiec/aiec_processor.h"

#include <stdlib.h>

#include "src/aiec/aiec_filter.h"
#include "src/common/vek_log.h"

VekAiecProcessor* VekAiecProcessor_Create() {
  // The zeroed block is already a valid empty holder with a null filter. It has to be released
  // with free, while the filter inside takes delete.
  return static_cast<VekAiecProcessor*>(calloc(1, sizeof(VekAiecProcessor)));
}

void VekAiecProcessor_Free(VekAiecProcessor* holder) {
  if (!holder)
    return;
  delete holder->filter;
  free(holder);
}

void VekAiecProcessor_Reset(VekAiecProcessor* holder) {
  if (holder && holder->filter)
    holder->filter->Reset();
}

void VekAiecProcessor_SetFilter(VekAiecProcessor* holder, AiecFilter* filter) {
  // Installing the held filter again must stop here, or the delete below would leave the holder
  // pointing at a destroyed object.
  if (!holder || !filter || filter == holder->filter)
    return;
  delete holder->filter;
  holder->filter = filter;
}

void VekAiecProcessor_SetMode(VekAiecProcessor* holder, int32_t mode) {
  if (holder && holder->filter)
    holder->filter->SetEnable(mode);
}

void VekAiecProcessor_SetParams(VekAiecProcessor* holder, int32_t flag) {
  if (holder && holder->filter)
    holder->filter->SetVariantFlag(flag);
}

void VekAiecProcessor_SetModelFilePath(VekAiecProcessor* holder,
                                       const char* model,
                                       const char* proto) {
  if (holder && holder->filter)
    holder->filter->SetModelFilePath(model, proto);
}

void VekAiecProcessor_Process(VekAiecProcessor* holder,
                              const VekComplexBuffer* near,
                              const VekComplexBuffer* far,
                              const VekComplexBuffer* error,
                              const VekComplexBuffer* echo,
                              int32_t bins,
                              float* gains,
                              float* probability) {
  // The spectrum pointers are dereferenced only on this branch.
  if (holder && holder->filter && holder->filter->GetEnable() == 1) {
    holder->filter->Process(*near, *far, *error, *echo, bins, gains,
                            probability);
    return;
  }
  VEK_LOG_INFERENCE_FAILED("aiec inference failed, check ai filter settings.");
}
