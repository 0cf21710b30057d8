#include "src/ai_detect/ai_kws_processor.h"

#include <stdlib.h>

VekAiKwsProcessor* VekAiKwsProcessor_Create() {
  return static_cast<VekAiKwsProcessor*>(calloc(1, sizeof(VekAiKwsProcessor)));
}

void VekAiKwsProcessor_Free(VekAiKwsProcessor* holder) {
  free(holder);
}

void VekAiKwsProcessor_Reset(VekAiKwsProcessor*) {}

void VekAiKwsProcessor_Enable(VekAiKwsProcessor* holder, int32_t enabled) {
  if (holder)
    holder->enabled = enabled;
}

void VekAiKwsProcessor_SetModelFilePath(VekAiKwsProcessor*,
                                        const char*,
                                        const char*) {}

void VekAiKwsProcessor_SetFilter(VekAiKwsProcessor*, KwsFilter*) {}

void VekAiKwsProcessor_Process(VekAiKwsProcessor*,
                               const int16_t*,
                               int,
                               int,
                               int,
                               int32_t*) {}
