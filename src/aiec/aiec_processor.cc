#include "src/aiec/aiec_processor.h"

#include <stdlib.h>

#include "src/common/vek_log.h"

VekAiecProcessor* VekAiecProcessor_Create() {
  return static_cast<VekAiecProcessor*>(calloc(1, sizeof(VekAiecProcessor)));
}

void VekAiecProcessor_Free(VekAiecProcessor* holder) { free(holder); }

void VekAiecProcessor_Reset(VekAiecProcessor*) {}

void VekAiecProcessor_SetFilter(VekAiecProcessor*, AiecFilter*) {}

void VekAiecProcessor_SetMode(VekAiecProcessor*, int32_t) {}

void VekAiecProcessor_SetParams(VekAiecProcessor*, int32_t) {}

void VekAiecProcessor_SetModelFilePath(VekAiecProcessor*, const char*,
                                       const char*) {}

void VekAiecProcessor_Process(VekAiecProcessor*, const VekComplexBuffer*,
                              const VekComplexBuffer*, const VekComplexBuffer*,
                              const VekComplexBuffer*, int32_t, float*, float*) {
  VEK_LOG(kVekLogInferenceFailed,
          "aiec inference failed, check ai filter settings.");
}
