#include "src/ains/ains_processor_dccrn.h"

#include <stdlib.h>

#include "src/common/vek_log.h"

VekAinsProcessorDccrn* VekAinsProcessorDccrn_Create() {
  return static_cast<VekAinsProcessorDccrn*>(
      calloc(1, sizeof(VekAinsProcessorDccrn)));
}

void VekAinsProcessorDccrn_Free(VekAinsProcessorDccrn* holder) { free(holder); }

void VekAinsProcessorDccrn_Reset(VekAinsProcessorDccrn*) {}

void VekAinsProcessorDccrn_SetFilter(VekAinsProcessorDccrn*, AinsFilterDccrn*) {}

void VekAinsProcessorDccrn_SetMode(VekAinsProcessorDccrn*, int32_t) {}

void VekAinsProcessorDccrn_SetModelFilePath(VekAinsProcessorDccrn*, const char*,
                                            const char*) {}

void VekAinsProcessorDccrn_SetFarFieldThreshold(VekAinsProcessorDccrn*, float) {}

void VekAinsProcessorDccrn_SetWeakSuppress(VekAinsProcessorDccrn*, int32_t) {}

void VekAinsProcessorDccrn_GetInfo(VekAinsProcessorDccrn*, float*, int32_t*) {}

float VekAinsProcessorDccrn_GetValue1(VekAinsProcessorDccrn*) { return 0.0f; }

float VekAinsProcessorDccrn_GetValue2(VekAinsProcessorDccrn*) { return 0.0f; }

void VekAinsProcessorDccrn_Process(VekAinsProcessorDccrn*, const float*, float*,
                                   int32_t) {
  VEK_LOG(kVekLogInferenceFailed,
          "ains dccrn inference failed, check ai filter settings.");
}
