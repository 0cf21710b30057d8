/*
 * Keeps frames in a deque and marks progress with indices, so that a pull copies bytes and moves
 * counters but removes nothing. Frames before read_ are used up, and offset_ counts the bytes
 * taken from the one at read_. TakeBegun and Reset hand out begun frames and drop the queue's
 * references, letting go of them after the lock is released.
 */
#include "sdk/voxcore/tts/internal/tts_play_queue.h"

#include <string.h>

#include <algorithm>
#include <iterator>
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
  // The frame is allocated before the lock, so a pull does not wait for that.
  auto shared = std::make_shared<const SynthesizeAudioFrame>(std::move(frame));
  std::lock_guard<std::mutex> hold(lock_);
  frames_.push_back(std::move(shared));
  return true;
}

TTSPlayQueue::Pull TTSPlayQueue::ReadAudio(int ms, std::vector<uint8_t>* pcm) {
  Pull pull;
  std::lock_guard<std::mutex> hold(lock_);
  if (read_ == frames_.size()) {
    pcm->clear();
    pull.draining = draining_;
    return pull;
  }
  const SynthesizeAudioFrame& frame = *frames_[read_];
  pull.began = offset_ == 0;
  const int64_t frame_bytes =
      static_cast<int64_t>(frame.channel_count) * (frame.bit_width / 8);
  // At least 1: Push refuses empty frames, and a finished one has already moved read_ on.
  const size_t left = frame.pcm.size() - offset_;
  size_t n = left;
  int64_t wanted = 0;
  // A product too large for 64 bits asks for more than any frame holds.
  if (!__builtin_mul_overflow(static_cast<int64_t>(std::max(ms, 0)),
                              static_cast<int64_t>(frame.sample_rate),
                              &wanted) &&
      !__builtin_mul_overflow(wanted, frame_bytes, &wanted)) {
    // 10 ms of 11025 Hz 16-bit stereo come to 441 bytes, cut to 440 to keep 4-byte sample frames
    // whole. With ms at 0 or below one sample frame is still asked for, so each pull advances.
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
    // Stays until TakeBegun or Reset: nothing is freed on this thread.
    ++read_;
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

void TTSPlayQueue::TakeBegunLocked(Frames* begun) {
  // The frame at read_ counts as begun only once bytes of it were pulled. With handed_out_ 1,
  // read_ 2 and offset_ 640, frames 1 and 2 go out and handed_out_ becomes 3.
  const size_t begun_end = read_ + (offset_ > 0 ? 1 : 0);
  for (size_t i = handed_out_; i < begun_end; ++i)
    begun->push_back(frames_[i]);
  handed_out_ = begun_end;
}

void TTSPlayQueue::TakeBegun(Frames* begun) {
  // Declared outside the locked block, so the frames it takes over are released after the unlock.
  Frames used_up;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Has to precede the erase, which shifts the indices; it also leaves handed_out_ no smaller
    // than read_, so the subtraction below cannot wrap.
    TakeBegunLocked(begun);
    const auto end = frames_.begin() + static_cast<std::ptrdiff_t>(read_);
    used_up.assign(std::make_move_iterator(frames_.begin()),
                   std::make_move_iterator(end));
    frames_.erase(frames_.begin(), end);
    handed_out_ -= read_;
    read_ = 0;
  }
}

void TTSPlayQueue::Reset(Frames* begun) {
  // Outlives the lock for the same reason as used_up in TakeBegun.
  std::deque<std::shared_ptr<const SynthesizeAudioFrame>> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (begun)
      TakeBegunLocked(begun);
    dropped.swap(frames_);
    read_ = 0;
    offset_ = 0;
    handed_out_ = 0;
    draining_ = false;
  }
}

int64_t TTSPlayQueue::QueuedMs() const {
  std::lock_guard<std::mutex> hold(lock_);
  int64_t ms = 0;
  for (size_t i = read_; i < frames_.size(); ++i) {
    const SynthesizeAudioFrame& frame = *frames_[i];
    // Push took only frames with a positive rate, channel count and width.
    const int64_t bytes_per_second = static_cast<int64_t>(frame.sample_rate) *
                                     frame.channel_count *
                                     (frame.bit_width / 8);
    const int64_t left = static_cast<int64_t>(frame.pcm.size()) -
                         static_cast<int64_t>(i == read_ ? offset_ : 0);
    // 1360 bytes left at 32000 bytes per second are 42.5 ms and count as 42.
    ms += left * 1000 / bytes_per_second;
  }
  return ms;
}

size_t TTSPlayQueue::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_.size() - read_;
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
