#include "sdk/voxcore/tts/internal/tts_play_queue.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace nuvela {
namespace voxcore {
namespace tts {

bool TTSPlayQueue::Push(SynthesizeAudioFrame frame) {
  if (frame.pcm.empty() || frame.sample_rate <= 0 ||
      frame.channel_count <= 0 || frame.bit_width <= 0 ||
      frame.bit_width % 8 != 0) {
    return false;
  }
  auto shared = std::make_shared<const SynthesizeAudioFrame>(std::move(frame));
  std::shared_ptr<const SynthesizeAudioFrame> retired;
  {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.push_back(std::move(shared));
    retired = std::move(retired_);
  }
  return true;
}

TTSPlayQueue::Pull TTSPlayQueue::ReadAudio(int ms, std::vector<uint8_t>* pcm) {
  Pull pull;
  std::lock_guard<std::mutex> hold(lock_);
  if (frames_.empty()) {
    pcm->clear();
    pull.draining = draining_;
    return pull;
  }
  const SynthesizeAudioFrame& frame = *frames_.front();
  if (offset_ == 0)
    pull.started = frames_.front();
  const int64_t frame_bytes =
      static_cast<int64_t>(frame.channel_count) * (frame.bit_width / 8);
  const size_t left = frame.pcm.size() - offset_;
  size_t n = left;
  int64_t wanted = 0;
  // A product too large for 64 bits asks for more than any frame holds.
  if (!__builtin_mul_overflow(static_cast<int64_t>(std::max(ms, 0)),
                              static_cast<int64_t>(frame.sample_rate),
                              &wanted) &&
      !__builtin_mul_overflow(wanted, frame_bytes, &wanted)) {
    wanted /= 1000;
    wanted = std::max(wanted - wanted % frame_bytes, frame_bytes);
    n = std::min(static_cast<size_t>(wanted), left);
  }
  pcm->resize(n);
  memcpy(pcm->data(), frame.pcm.data() + offset_, n);
  pull.bytes = n;
  pull.sample_rate = frame.sample_rate;
  pull.channels = frame.channel_count;
  offset_ += n;
  if (offset_ == frame.pcm.size()) {
    // Freed by the next Push or Reset, not on the puller's thread (unless
    // another frame is used up before either comes).
    retired_ = std::move(frames_.front());
    frames_.pop_front();
    offset_ = 0;
  }
  return pull;
}

void TTSPlayQueue::SetDraining() {
  std::lock_guard<std::mutex> hold(lock_);
  draining_ = true;
}

bool TTSPlayQueue::TakeDraining() {
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(draining_, false);
}

void TTSPlayQueue::Reset() {
  std::deque<std::shared_ptr<const SynthesizeAudioFrame>> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(frames_);
    dropped.push_back(std::move(retired_));
    offset_ = 0;
    draining_ = false;
  }
}

size_t TTSPlayQueue::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_.size();
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
