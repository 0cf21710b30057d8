/*
 * Builds a zeroed Core Audio buffer list with one record that points at a separately owned, zeroed
 * data block, and rebuilds both when more room is needed.
 */
#include "audio/engine2/audio_device2/ios/audio_buffer_list_holder.h"

namespace nuvela {

AudioBufferListHolder::AudioBufferListHolder(uint32_t capacity) {
  Build(capacity);
}

AudioBufferListHolder::~AudioBufferListHolder() = default;

void AudioBufferListHolder::Build(uint32_t capacity) {
  capacity_ = capacity;
  // 8 bytes of count (padded) and one 16-byte buffer record.
  storage_.reset(new uint8_t[sizeof(AudioBufferList)]());
  AudioBufferList* buffers = list();
  buffers->mNumberBuffers = 1;
  if (capacity == 0) {
    data_.reset();
    for (uint32_t i = 0; i < buffers->mNumberBuffers; ++i) {
      buffers->mBuffers[i].mDataByteSize = 0;
      buffers->mBuffers[i].mData = nullptr;
    }
    return;
  }
  data_.reset(new uint8_t[static_cast<size_t>(capacity) *
                          buffers->mNumberBuffers]());
  for (uint32_t i = 0; i < buffers->mNumberBuffers; ++i) {
    buffers->mBuffers[i].mDataByteSize = capacity;
    buffers->mBuffers[i].mData = data_.get() + static_cast<size_t>(i) * capacity;
  }
}

// Growing copies nothing: the old audio is dropped and pointers from an earlier list() become
// invalid. A request within the capacity leaves the memory and the owner's byte size as they are.
AudioBufferListHolder* AudioBufferListHolder::EnsureCapacity(uint32_t bytes) {
  if (capacity_ < bytes)
    Build(bytes);
  return this;
}

}  // namespace nuvela
