// AudioSlicingBuffer: cuts reads of any duration (e.g. 10 ms) from a
// track's 20 ms frames. Holds at most 40 ms; the oldest bytes beyond that
// are dropped.
//
//   AudioSlicingBuffer slicer;
//   slicer.Push(frame_20ms);            // 48 kHz stereo, 3840 bytes
//   auto half = slicer.Cut(10);         // the first 1920 bytes
//
// Threading: not locked; its track's lock guards it.
#ifndef AUDIO_ENGINE2_AUDIO_SLICING_BUFFER_H_
#define AUDIO_ENGINE2_AUDIO_SLICING_BUFFER_H_

#include <stdint.h>

#include <memory>

#include "audio/common/audio_frame.h"
#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

class AudioSlicingBuffer {
 public:
  AudioSlicingBuffer() = default;
  AudioSlicingBuffer(const AudioSlicingBuffer&) = delete;
  AudioSlicingBuffer& operator=(const AudioSlicingBuffer&) = delete;

  // Whole ms held; 0 without a format.
  int32_t DurationMs() const;
  // Appends a frame's bytes; a new format drops what was held.
  void Push(const std::shared_ptr<AudioFrame>& frame);
  // The first |ms| of audio as a new frame, or null when less is held.
  std::shared_ptr<AudioFrame> Cut(int32_t ms);
  // Forgets bytes and format.
  void Reset();

  bool empty() const { return bytes_.Size() == 0; }

 private:
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int64_t capacity_ = 0;
  SharedByteBuffer bytes_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_SLICING_BUFFER_H_
