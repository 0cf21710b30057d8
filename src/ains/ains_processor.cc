/*
 * Forwards the core's calls to one AI noise filter through its virtual methods, with the filter
 * pointer as the only state. Nothing is remembered on the filter's behalf, so settings made while
 * the holder is empty are lost: SetFilter comes first, then the model files and the mode, then the
 * frames. Status codes from the filter's setters are dropped.
 */
#include "src/ains/ains_processor.h"

#include <stdlib.h>

#include "src/ains/ains_filter.h"
#include "src/common/vek_log.h"

namespace {
void LogInferenceFailed() {
  VEK_LOG_INFERENCE_FAILED("ains inference failed, check ai filter settings.");
}
}  // namespace

VekAinsProcessor* VekAinsProcessor_Create() {
  // calloc leaves the filter pointer null and runs no constructor, so the struct has to stay plain
  // data and is released with free, not delete.
  return static_cast<VekAinsProcessor*>(calloc(1, sizeof(VekAinsProcessor)));
}

void VekAinsProcessor_Free(VekAinsProcessor* holder) {
  if (!holder)
    return;
  delete holder->filter;
  free(holder);
}

void VekAinsProcessor_Reset(VekAinsProcessor* holder) {
  if (holder && holder->filter)
    holder->filter->Reset();
}

void VekAinsProcessor_SetFilter(VekAinsProcessor* holder, AinsFilter* filter) {
  // Comparing with the held pointer matters: the delete below would otherwise leave the holder
  // pointing at a destroyed filter.
  if (!holder || !filter || filter == holder->filter)
    return;
  delete holder->filter;
  holder->filter = filter;
}

void VekAinsProcessor_SetMode(VekAinsProcessor* holder, int32_t mode) {
  if (holder && holder->filter)
    holder->filter->SetEnable(mode);
}

void VekAinsProcessor_SetModelFilePath(VekAinsProcessor* holder,
                                       const char* model,
                                       const char* proto) {
  if (holder && holder->filter)
    holder->filter->SetModelFilePath(model, proto);
}

void VekAinsProcessor_SetNoiseLevel(VekAinsProcessor* holder, float db) {
  if (holder && holder->filter)
    holder->filter->SetNoiseLevel(db);
}

int32_t VekAinsProcessor_GetBufferedFrameCount(VekAinsProcessor* holder) {
  return holder && holder->filter ? holder->filter->GetBufferedFrameCount() : 0;
}

void VekAinsProcessor_SetMusicProbability(VekAinsProcessor* holder, float p) {
  if (holder && holder->filter)
    holder->filter->SetFarFieldThreshold(p);
}

void VekAinsProcessor_SetWeakSuppress(VekAinsProcessor* holder, int32_t on) {
  if (holder && holder->filter)
    holder->filter->SetAdaptiveMode(on);
}

void VekAinsProcessor_Process(VekAinsProcessor* holder,
                              int16_t* samples,
                              int32_t length,
                              int32_t band_length) {
  // Asked anew for every frame, so SetMode takes effect on the next call. A mode of 2 is forwarded
  // to the filter but fails this comparison.
  if (holder && holder->filter && holder->filter->GetEnable() == 1)
    holder->filter->lowband_process(samples, length, band_length);
  else
    LogInferenceFailed();
}

// The filter checks its own enable flag here.
void VekAinsProcessor_Process32khz(VekAinsProcessor* holder,
                                   int16_t* samples,
                                   int32_t length) {
  if (holder && holder->filter)
    holder->filter->Process32khz(samples, length);
  else
    LogInferenceFailed();
}
