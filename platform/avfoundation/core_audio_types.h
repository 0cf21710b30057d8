// CoreAudio's buffer list for the Linux build of the device layer: the
// same layout as the platform's (a count, then per buffer the channel
// count, the byte size and the data pointer). Only the types; nothing
// allocates here. Not to be included together with
// platform/av_foundation/av_foundation.h, which declares the same types for
// the music decoder.
#ifndef PLATFORM_AVFOUNDATION_CORE_AUDIO_TYPES_H_
#define PLATFORM_AVFOUNDATION_CORE_AUDIO_TYPES_H_

#include <stdint.h>

typedef struct {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
} AudioBuffer;

typedef struct {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

#endif  // PLATFORM_AVFOUNDATION_CORE_AUDIO_TYPES_H_
