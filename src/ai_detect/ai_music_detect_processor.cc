#include "src/ai_detect/ai_music_detect_processor.h"

#include <stdlib.h>

VekAiMusicDetectProcessor* VekAiMusicDetectProcessor_Create() {
  return static_cast<VekAiMusicDetectProcessor*>(
      calloc(1, sizeof(VekAiMusicDetectProcessor)));
}

void VekAiMusicDetectProcessor_Free(VekAiMusicDetectProcessor* holder) {
  free(holder);
}

void VekAiMusicDetectProcessor_Reset(VekAiMusicDetectProcessor*) {}

void VekAiMusicDetectProcessor_Enable(VekAiMusicDetectProcessor* holder,
                                      int32_t enabled) {
  if (holder)
    holder->enabled = enabled;
}

void VekAiMusicDetectProcessor_SetModelFilePath(VekAiMusicDetectProcessor*,
                                                const char*,
                                                const char*) {}

void VekAiMusicDetectProcessor_SetFilter(VekAiMusicDetectProcessor*,
                                         MusicDetectFilter*) {}

void VekAiMusicDetectProcessor_Process(VekAiMusicDetectProcessor*,
                                       const int16_t*,
                                       int,
                                       int,
                                       int,
                                       float*) {}
