/*
 * Plays a pushed PCM stream at a variable rate, ramping smoothly when the rate changes. PushFrame
 * queues input in a ring; PullFrame either copies from it directly at a steady rate of magnitude 1
 * or lets RunRamp step through a work block that RefillLocked loads from the ring. position_ is
 * the fractional read position within that block and carries over between ramped pulls. Input is
 * read forwards whatever the rate's sign; a sign change makes the speed pass through zero. Methods
 * ending in Locked, InputBytes and RunRamp run under mutex_.
 */
#include "audio/effects_processing/audio_scratch_effector_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kLogWarning = 1;
// 280 ms of 48 kHz stereo. A 20 ms pull at rate 12 needs 12 * 3840 = 46080 bytes plus slack, which
// fits.
constexpr uint32_t kInputRingBytes = 53760;
constexpr int64_t kWorkBytes = 3840;
constexpr double kMinScratchRate = -12.0;
constexpr double kMaxScratchRate = 12.0;
// Slack of input a ramp may read beyond its estimate: whole sample frames,
// at most this many.
constexpr int kMaxExtraReads = 3;
// Bytes of slack the ring must hold beyond a ramp's estimate, and beyond
// the two estimates of a turn.
constexpr int64_t kRampSlackBytes = 6;
constexpr int64_t kTurnSlackBytes = 12;
constexpr int32_t kMaxScratchChannels = 16;

}  // namespace

AudioScratchEffectorImpl::AudioScratchEffectorImpl() = default;
AudioScratchEffectorImpl::~AudioScratchEffectorImpl() = default;

void AudioScratchEffectorImpl::ResetStreamLocked() {
  // The next push then takes its frame's format and creates the buffers again. The rates are left
  // alone, so a format change in mid-stream keeps the current rate.
  initialised_ = false;
  ring_.Reset();
  work_ = PooledByteArray();
  work_samples_ = 0;
  last_left_ = 0;
  last_right_ = 0;
  position_ = 0;
  frame_start_position_ = 0;
  extra_reads_ = 0;
}

void AudioScratchEffectorImpl::SetEnabled(int32_t enabled) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Setting the same value again must not disturb a running stream, as everything below discards
  // queued input.
  if (enabled == enabled_)
    return;
  enabled_ = enabled;
  rate_ = 1.0;
  previous_rate_ = 1.0;
  ResetStreamLocked();
}

int32_t AudioScratchEffectorImpl::IsEnabled() {
  std::lock_guard<std::mutex> hold(mutex_);
  return enabled_;
}

void AudioScratchEffectorImpl::SetRate(float rate) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!enabled_)
    return;
  // The next successful pull ramps from the old rate to the new one, then makes both equal, so a
  // change is spread over one frame.
  previous_rate_ = rate_;
  rate_ = std::clamp(static_cast<double>(rate), kMinScratchRate, kMaxScratchRate);
}

void AudioScratchEffectorImpl::PushFrame(const AudioFrame& frame) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (initialised_ &&
      (frame.sample_rate() != rate_hz_ || frame.channels() != channels_)) {
    ResetStreamLocked();
  }
  if (frame.sample_rate() <= 0 || frame.channels() <= 0 ||
      frame.channels() > kMaxScratchChannels)
    return;
  if (!initialised_) {
    rate_hz_ = frame.sample_rate();
    channels_ = frame.channels();
    ring_.Create(kInputRingBytes);
    work_.Reserve(kWorkBytes);
    initialised_ = true;
  }
  const int64_t size = static_cast<int64_t>(frame.size());
  if (size <= 0 || !frame.data())
    return;
  // When the ring is full the part that does not fit is dropped and logged; a negative result
  // counts as nothing written.
  const int64_t written = ring_.Get()->Write(frame.data(), size);
  if (written < size) {
    LogPrint(kLogWarning, __FILE__, __LINE__, "Drop frame. data size: %zu",
             static_cast<size_t>(size - std::max<int64_t>(written, 0)));
  }
}

int64_t AudioScratchEffectorImpl::InputBytes(double from,
                                             double to,
                                             int64_t frames) const {
  // Sums the speeds that RunRamp will step through, an arithmetic series. From 1 to 2 over 960
  // frames is 960 + 959 / 2 = 1439.5, cut to 1439 frames, or 5756 bytes in stereo. The fraction
  // already consumed of the current frame is added first, and the absolute value covers negative
  // rates.
  const double fraction = position_ - std::floor(position_);
  const double span =
      std::fabs(from * frames + (to - from) * (frames - 1) / 2.0);
  return static_cast<int64_t>(fraction + span) * channels_ * 2;
}

bool AudioScratchEffectorImpl::RefillLocked(int64_t* budget) {
  const int64_t frame_bytes = channels_ * 2;
  // Rounded down to whole sample frames, so channels never shift: with 7 channels a block is 274 *
  // 14 = 3836 bytes.
  int64_t want = std::min(kWorkBytes, *budget) / frame_bytes * frame_bytes;
  // The budget is an estimate, so a ramp may need slightly more. Up to kMaxExtraReads single
  // frames are allowed per pull, since PullFrame resets the counter.
  if (want < frame_bytes) {
    if (extra_reads_ >= kMaxExtraReads)
      return false;
    ++extra_reads_;
    want = frame_bytes;
  }
  const int64_t old_frames = work_samples_ / channels_;
  work_.Resize(static_cast<uint64_t>(want));
  const int64_t got = ring_.Get()->Read(work_.data(), want) / frame_bytes *
                      frame_bytes;
  if (got <= 0) {
    work_samples_ = 0;
    return false;
  }
  *budget = std::max<int64_t>(0, *budget - got);
  work_samples_ = got / 2;
  // The new block replaces the old one, so the position is moved to its start: 960.5 after a block
  // of 960 frames becomes 0.5.
  position_ -= static_cast<double>(old_frames);
  return true;
}

void AudioScratchEffectorImpl::RunRamp(double from,
                                       double to,
                                       int64_t frames,
                                       int16_t* out,
                                       int64_t* budget) {
  // From 1 to 2 over 960 frames adds 1/960 per output frame. The last frame is stepped at just
  // under 2; the following pull starts at 2 itself.
  const double increment = frames > 0 ? (to - from) / frames : 0;
  double speed = from;
  for (int64_t k = 0; k < frames; ++k) {
    // Takes the input frame at or before the position without interpolation, so 3.7 reads frame 3.
    int64_t index = static_cast<int64_t>(std::floor(position_));
    // A loop, because a fast step can pass over a whole small block and need another.
    while (index >= work_samples_ / channels_) {
      if (!RefillLocked(budget)) {
        // When input runs out the rest of the output becomes silence, so the caller still gets a
        // full frame.
        std::fill(out + k * channels_, out + frames * channels_, 0);
        return;
      }
      index = static_cast<int64_t>(std::floor(position_));
    }
    if (index < 0)
      index = 0;
    const int16_t* in =
        reinterpret_cast<const int16_t*>(work_.data()) + index * channels_;
    std::memcpy(out + k * channels_, in, static_cast<size_t>(channels_) * 2);
    last_left_ = in[0];
    last_right_ = channels_ > 1 ? in[1] : in[0];
    position_ += speed;
    speed += increment;
  }
}

std::shared_ptr<AudioFrame> AudioScratchEffectorImpl::PullFrame20ms() {
  return PullFrame(20);
}

std::shared_ptr<AudioFrame> AudioScratchEffectorImpl::PullFrame(int32_t ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!enabled_ || !initialised_ || ms <= 0)
    return nullptr;
  const int64_t frames = static_cast<int64_t>(ms) * rate_hz_ / 1000;
  const int64_t size = channels_ * frames * 2;
  if (frames <= 0)
    return nullptr;
  const double r = rate_;
  // After Restart the first frame begins at the target rate, with no ramp from the rate before it.
  const double r0 = restart_ ? r : previous_rate_;
  const int64_t available = ring_.Get()->AvailableToRead();
  auto frame = std::make_shared<AudioFrame>(static_cast<uint64_t>(size),
                                            rate_hz_, channels_);
  frame->SetSize(static_cast<uint64_t>(size));
  int16_t* out = frame->MutableData();
  frame_start_position_ = position_;
  extra_reads_ = 0;
  if (r0 * r < 0) {
    // The rate changes sign, so the frame slows to a stop in its first half and speeds up again in
    // the second. Both estimates use the full frame count although each ramp covers about half, so
    // the budget exceeds the real need.
    int64_t budget =
        InputBytes(r0, 0, frames) + InputBytes(0, r, frames) + kTurnSlackBytes;
    // Nothing has been read yet, and previous_rate_ and restart_ are unchanged, so a later pull
    // retries the same ramp.
    if (available < budget)
      return nullptr;
    const int64_t half = frames / 2;
    RunRamp(std::fabs(r0), 0.0, half, out, &budget);
    const int64_t at = static_cast<int64_t>(std::ceil(position_));
    if (at >= 0 && at < work_samples_ / channels_) {
      const int16_t* in =
          reinterpret_cast<const int16_t*>(work_.data()) + at * channels_;
      last_left_ = in[0];
      last_right_ = channels_ > 1 ? in[1] : in[0];
    }
    RunRamp(0.0, std::fabs(r), frames - half, out + half * channels_, &budget);
  } else if (r != r0 || std::fabs(r) != 1.0) {
    // Also handles a steady rate other than 1 or -1. At rate 0 the position stands still and one
    // input frame is repeated.
    int64_t budget = InputBytes(r0, r, frames) + kRampSlackBytes;
    if (available < budget)
      return nullptr;
    RunRamp(std::fabs(r0), std::fabs(r), frames, out, &budget);
  } else {
    if (available < size)
      return nullptr;
    ring_.Get()->Read(out, size);
    // The copy bypassed the work block, so it is marked empty and the next ramp loads from where
    // the copy ended.
    work_samples_ = 0;
    position_ = 0;
    last_left_ = out[(frames - 1) * channels_];
    last_right_ = channels_ > 1 ? out[(frames - 1) * channels_ + 1]
                                : last_left_;
  }
  restart_ = false;
  // The ramp is complete, so the next pull runs at a steady rate unless SetRate is called.
  previous_rate_ = r;
  return frame;
}

void AudioScratchEffectorImpl::Restart() {
  std::lock_guard<std::mutex> hold(mutex_);
  restart_ = true;
  // The ring does not exist until a push has created it. Format, rate and enabled state are kept,
  // so pushes can go on at once.
  if (ring_.Get())
    ring_.Get()->Clear();
  work_.Resize(0);
  work_samples_ = 0;
  last_left_ = 0;
  last_right_ = 0;
  position_ = 0;
  frame_start_position_ = 0;
}

void AudioScratchEffectorImpl::Disable() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Unlike SetEnabled(0), this clears the stream and rates even if the effector is already off.
  enabled_ = 0;
  rate_ = 1.0;
  previous_rate_ = 1.0;
  ResetStreamLocked();
}

}  // namespace nuvela
