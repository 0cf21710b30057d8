// AudioBufferListHolder: owns the growable one-buffer AudioBufferList into
// which the AudioUnit wrapper renders captured audio.
//
//   AudioBufferListHolder holder(3840);
//   holder.EnsureCapacity(7680)->list();   // the block grew; data moved
//   holder.EnsureCapacity(1920);           // no change: never shrinks
//
// The owner sets each buffer's channel count and byte size before each use;
// the holder does not restore them. Threading: one thread at a time (the
// real-time input callback); EnsureCapacity allocates only when the size
// grows.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_BUFFER_LIST_HOLDER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_BUFFER_LIST_HOLDER_H_

#include <stdint.h>

#include <memory>

#include "platform/avfoundation/core_audio_types.h"

namespace nuvela {

class AudioBufferListHolder {
 public:
  // |capacity| bytes per buffer; 0 gives null data pointers.
  explicit AudioBufferListHolder(uint32_t capacity);
  AudioBufferListHolder(const AudioBufferListHolder&) = delete;
  AudioBufferListHolder& operator=(const AudioBufferListHolder&) = delete;
  virtual ~AudioBufferListHolder();

  AudioBufferListHolder* EnsureCapacity(uint32_t bytes);
  AudioBufferList* list() {
    return reinterpret_cast<AudioBufferList*>(storage_.get());
  }
  uint32_t capacity() const { return capacity_; }

 private:
  void Build(uint32_t capacity);

  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<uint8_t[]> data_;
  uint32_t capacity_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_IOS_AUDIO_BUFFER_LIST_HOLDER_H_
