#include "src/ains/ains_processor.h"

#include <stdlib.h>

#include "src/common/vek_log.h"

namespace {
void LogInferenceFailed() {
  VEK_LOG(kVekLogInferenceFailed,
          "ains inference failed, check ai filter settings.");
}
}  // namespace

VekAinsProcessor* VekAinsProcessor_Create() {
  return static_cast<VekAinsProcessor*>(calloc(1, sizeof(VekAinsProcessor)));
}

void VekAinsProcessor_Free(VekAinsProcessor* holder) { free(holder); }

void VekAinsProcessor_Reset(VekAinsProcessor*) {}

void VekAinsProcessor_SetFilter(VekAinsProcessor*, AinsFilter*) {}

void VekAinsProcessor_SetMode(VekAinsProcessor*, int32_t) {}

void VekAinsProcessor_SetModelFilePath(VekAinsProcessor*, const char*,
                                       const char*) {}

void VekAinsProcessor_SetNoiseLevel(VekAinsProcessor*, float) {}

int32_t VekAinsProcessor_GetBufferedFrameCount(VekAinsProcessor*) { return 0; }

void VekAinsProcessor_SetMusicProbability(VekAinsProcessor*, float) {}

void VekAinsProcessor_SetWeakSuppress(VekAinsProcessor*, int32_t) {}

void VekAinsProcessor_Process(VekAinsProcessor*, int16_t*, int32_t, int32_t) {
  LogInferenceFailed();
}

void VekAinsProcessor_Process32khz(VekAinsProcessor*, int16_t*, int32_t) {
  LogInferenceFailed();
}
