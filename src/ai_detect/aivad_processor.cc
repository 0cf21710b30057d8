#include "src/ai_detect/aivad_processor.h"

#include <stdlib.h>

VekAivadProcessor* VekAivadProcessor_Create() {
  return static_cast<VekAivadProcessor*>(calloc(1, sizeof(VekAivadProcessor)));
}

void VekAivadProcessor_Free(VekAivadProcessor* holder) {
  free(holder);
}

void VekAivadProcessor_Reset(VekAivadProcessor*) {}

void VekAivadProcessor_Enable(VekAivadProcessor* holder, int32_t enabled) {
  if (holder)
    holder->enabled = enabled;
}

void VekAivadProcessor_SetModelFilePath(VekAivadProcessor*,
                                        const char*,
                                        const char*) {}

void VekAivadProcessor_SetFilter(VekAivadProcessor*, AivadFilter*) {}

void VekAivadProcessor_Process(VekAivadProcessor*,
                               const int16_t*,
                               int,
                               int,
                               int,
                               float*) {}
