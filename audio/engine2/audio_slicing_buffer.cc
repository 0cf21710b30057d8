/*
 * Keeps one run of PCM bytes that Push extends at the back and Cut takes from the front, moving
 * the rest down so the next read starts at offset 0. The format comes from the pushed frames and
 * sets both the byte limit and the ms-to-bytes sums. Before the first accepted frame, and again
 * after Reset, there is no format: the duration is 0 and Cut gives null.
 */
#include "audio/engine2/audio_slicing_buffer.h"

#include <string.h>

#include "audio/common/audio_log_tags.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

int32_t AudioSlicingBuffer::DurationMs() const {
  if (sample_rate_ == 0 || channels_ == 0)
    return 0;
  // Bytes / channels / 2 gives sample frames: 3840 / 2 / 2 = 960, and 960 * 1000 / 48000 = 20 ms.
  // The cast drops any fraction.
  return static_cast<int32_t>(
      static_cast<float>((static_cast<int64_t>(bytes_.Size()) / channels_) >>
                         1) *
      1000.0f / static_cast<float>(sample_rate_));
}

void AudioSlicingBuffer::Push(const std::shared_ptr<AudioFrame>& frame) {
  if (!frame || frame->DurationMs() == 0 || frame->sample_rate() <= 0 ||
      frame->channels() <= 0) {
    return;
  }
  if (frame->sample_rate() != sample_rate_ || frame->channels() != channels_) {
    bytes_.Clear();
    sample_rate_ = frame->sample_rate();
    channels_ = frame->channels();
    // 1/25 s is 40 ms: 2 * (48000 / 25) * 2 = 7680 bytes for 48 kHz stereo.
    capacity_ = int64_t{channels_} * (sample_rate_ / 25) * 2;
  }
  const uint64_t old = bytes_.Size();
  bytes_.SetSize(old + frame->size());
  memcpy(bytes_.MutableData() + old, frame->data(), frame->size());
  const int64_t size = static_cast<int64_t>(bytes_.Size());
  if (size > capacity_) {
    const size_t excess = static_cast<size_t>(size - capacity_);
    uint8_t* data = bytes_.MutableData();
    // Keeps the newest bytes. The two ranges can overlap, so this needs memmove.
    memmove(data, data + excess, static_cast<size_t>(capacity_));
    bytes_.SetSize(static_cast<uint64_t>(capacity_));
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                   "Slicing buffer is full, need shrink(bytes) %zu", excess);
  }
}

std::shared_ptr<AudioFrame> AudioSlicingBuffer::Cut(int32_t ms) {
  if (sample_rate_ == 0 || channels_ == 0 || ms <= 0)
    return nullptr;
  const uint64_t n =
      uint64_t(channels_) * (int64_t{sample_rate_} * ms / 1000) * 2;
  // n is 0 when |ms| is shorter than one sample frame; that gives null, not an empty frame.
  if (bytes_.Size() < n || n == 0)
    return nullptr;
  auto frame = std::make_shared<AudioFrame>(0, sample_rate_, channels_);
  frame->SetData(bytes_.Data(), n);
  const uint64_t rest = bytes_.Size() - n;
  uint8_t* data = bytes_.MutableData();
  memmove(data, data + n, rest);
  bytes_.SetSize(rest);
  return frame;
}

void AudioSlicingBuffer::Reset() {
  bytes_.Clear();
  sample_rate_ = 0;
  channels_ = 0;
  capacity_ = 0;
}

}  // namespace nuvela
