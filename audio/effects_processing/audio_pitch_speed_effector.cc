/*
 * Feeds 16-bit PCM through a SoundTouch engine, which works on floats, and converts the result
 * back. On the streaming path PushFrame puts samples into the engine, DrainLocked moves finished
 * output into the ring, and PullFrame takes whole frames from it. ProcessInPlace bypasses the ring
 * and writes the engine's output back into the caller's frame. Both paths share one engine, built
 * on demand for the format of the incoming frame. Methods ending in Locked expect the caller to
 * hold mutex_, which is not recursive.
 */
#include "audio/effects_processing/audio_pitch_speed_effector.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/effects_processing/soundtouch_samples.h"

namespace nuvela {
namespace {

// Pitch and speed differences up to this size count as unchanged, so a speed of 1.000001 does not
// start an engine.
constexpr float kEpsilon = 0.00001f;
// Five scratch blocks of 3840 bytes, or 100 ms of 48 kHz stereo.
constexpr uint32_t kOutputRingBytes = 19200;
constexpr uint32_t kScratchBytes = 3840;
constexpr float kMinPitch = -1.0f;
constexpr float kMaxPitch = 1.0f;
constexpr float kMinSpeed = 0.25f;
constexpr float kMaxSpeed = 2.0f;
constexpr int32_t kMaxRate = 384000;
constexpr int32_t kMaxChannels = 16;
// The engine's settings: sequence, seek window and overlap in ms.
constexpr int kSequenceMs = 40;
constexpr int kSeekWindowMs = 16;
constexpr int kOverlapMs = 8;

}  // namespace

AudioPitchSpeedEffector::AudioPitchSpeedEffector() : scratch_(kScratchBytes) {}

AudioPitchSpeedEffector::~AudioPitchSpeedEffector() = default;

void AudioPitchSpeedEffector::SetPitch(float octaves) {
  std::lock_guard<std::mutex> hold(mutex_);
  pitch_ = std::clamp(octaves, kMinPitch, kMaxPitch);
  // Without an engine the value is only stored; EnsureEngineLocked applies it when it builds one.
  if (engine_)
    engine_->setPitchOctaves(pitch_);
}

bool AudioPitchSpeedEffector::HasPitchChange() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::fabs(pitch_) > kEpsilon;
}

void AudioPitchSpeedEffector::SetSpeed(float speed) {
  std::lock_guard<std::mutex> hold(mutex_);
  speed_ = std::clamp(speed, kMinSpeed, kMaxSpeed);
  if (engine_)
    engine_->setTempo(speed_);
}

bool AudioPitchSpeedEffector::HasSpeedChange() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::fabs(1.0f - speed_) > kEpsilon;
}

bool AudioPitchSpeedEffector::IsActive() {
  std::lock_guard<std::mutex> hold(mutex_);
  // An existing engine counts as active even at neutral settings, since it may still hold delayed
  // samples.
  return engine_ || std::fabs(pitch_) > kEpsilon ||
         std::fabs(1.0f - speed_) > kEpsilon;
}

bool AudioPitchSpeedEffector::EnsureEngineLocked(int32_t rate,
                                                 int32_t channels) {
  if (rate <= 0 || rate > kMaxRate || channels <= 0 || channels > kMaxChannels)
    return false;
  if (engine_ && rate == engine_rate_ && channels == engine_channels_)
    return true;
  // A format change discards what the old engine and the ring still hold, because bytes of two
  // formats must not mix in one ring.
  ClearLocked();
  engine_ = std::make_unique<soundtouch::SoundTouch>();
  ring_.Create(kOutputRingBytes);
  engine_->setSampleRate(static_cast<unsigned>(rate));
  engine_->setChannels(static_cast<unsigned>(channels));
  bytes_per_frame_ = channels * 2;
  engine_rate_ = rate;
  engine_channels_ = channels;
  // A new engine starts with neutral settings, so the stored pitch and speed are applied again
  // here. This is how they survive Clear and a format change.
  engine_->setPitchOctaves(pitch_);
  engine_->setTempo(speed_);
  engine_->setSetting(SETTING_SEQUENCE_MS, kSequenceMs);
  engine_->setSetting(SETTING_SEEKWINDOW_MS, kSeekWindowMs);
  engine_->setSetting(SETTING_OVERLAP_MS, kOverlapMs);
  engine_->setSetting(SETTING_USE_QUICKSEEK, 1);
  return true;
}

void AudioPitchSpeedEffector::ProcessInPlace(AudioFrame* frame) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!frame || std::fabs(1.0f - speed_) > kEpsilon)
    return;
  // Once an engine exists, frames keep passing through it even at pitch 0, so its delayed samples
  // come out in order instead of being skipped.
  if (!engine_ && std::fabs(pitch_) <= kEpsilon)
    return;
  if (!EnsureEngineLocked(frame->sample_rate(), frame->channels()))
    return;
  const int32_t frames = frame->SamplesPerChannel();
  int16_t* samples = frame->MutableData();
  if (frames <= 0 || !samples)
    return;
  const size_t values = static_cast<size_t>(frames) * engine_channels_;
  floats_.resize(values);
  Int16ToSoundTouch(samples, values, floats_.data());
  // putSamples copies its input and counts sample frames, not values, so floats_ can be reused for
  // the output straight after.
  engine_->putSamples(floats_.data(), static_cast<unsigned>(frames));
  const unsigned got =
      engine_->receiveSamples(floats_.data(), static_cast<unsigned>(frames));
  const size_t got_values = static_cast<size_t>(got) * engine_channels_;
  // A shortfall is placed at the front: if 960 stereo frames go in and 700 come out, values is
  // 1920, got_values 1400 and missing 520, so the output starts at samples + 520 after zeros.
  const size_t missing = values - got_values;
  SoundTouchToInt16(floats_.data(), got_values, samples + missing);
  std::fill(samples, samples + missing, 0);
}

int64_t AudioPitchSpeedEffector::BufferedBytes() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Counts only the ring; samples still inside the engine are not included.
  return ring_.Get() ? ring_.Get()->AvailableToRead() : 0;
}

void AudioPitchSpeedEffector::PushFrame(const AudioFrame& frame) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!EnsureEngineLocked(frame.sample_rate(), frame.channels()))
    return;
  // PullFrame reads the stream's format from scratch_, so it is set before any output is drained.
  scratch_.set_sample_rate(frame.sample_rate());
  scratch_.set_channels(frame.channels());
  const int32_t frames = frame.SamplesPerChannel();
  if (frames > 0 && frame.data()) {
    const size_t values = static_cast<size_t>(frames) * engine_channels_;
    floats_.resize(values);
    Int16ToSoundTouch(frame.data(), values, floats_.data());
    engine_->putSamples(floats_.data(), static_cast<unsigned>(frames));
  }
  // Runs even for an empty frame, so output left in the engine can move on when the ring has room.
  DrainLocked();
}

void AudioPitchSpeedEffector::DrainLocked() {
  // Sample frames per scratch block: 3840 / 4 = 960 for stereo, 3840 / 32 = 120 for 16 channels.
  const unsigned most = kScratchBytes / static_cast<unsigned>(bytes_per_frame_);
  floats_.resize(static_cast<size_t>(most) * engine_channels_);
  scratch_.SetSize(kScratchBytes);
  for (;;) {
    // Only what the ring can take leaves the engine: the rest waits there
    // rather than being received and lost.
    const unsigned ask = std::min<unsigned>(
        most, ring_.Get()->AvailableToWrite() /
                  static_cast<unsigned>(bytes_per_frame_));
    if (ask == 0)
      break;
    const unsigned got = engine_->receiveSamples(floats_.data(), ask);
    const int64_t bytes = static_cast<int64_t>(got) * bytes_per_frame_;
    int16_t* out = scratch_.MutableData();
    SoundTouchToInt16(floats_.data(), static_cast<size_t>(got) * engine_channels_,
                      out);
    const int64_t written = bytes > 0 ? ring_.Get()->Write(out, bytes) : 0;
    // A full answer may mean that more is waiting, so the loop asks again. A short one means the
    // engine has nothing more ready.
    if (got < ask || written < bytes)
      break;
  }
}

std::shared_ptr<AudioFrame> AudioPitchSpeedEffector::PullFrame20ms() {
  return PullFrame(20);
}

std::shared_ptr<AudioFrame> AudioPitchSpeedEffector::PullFrame(int32_t ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!engine_ || ms <= 0)
    return nullptr;
  // Pulling frees ring space, so output that did not fit earlier is fetched before the size check.
  DrainLocked();
  // The sample count is cut to whole frames before it is scaled to bytes: 44100 Hz stereo for 1 ms
  // gives 44 frames, or 176 bytes.
  const int64_t size = static_cast<int64_t>(scratch_.sample_rate()) * ms / 1000 *
                       scratch_.channels() * 2;
  if (size <= 0 || ring_.Get()->AvailableToRead() < size)
    return nullptr;
  auto frame = std::make_shared<AudioFrame>(static_cast<uint64_t>(size),
                                            scratch_.sample_rate(),
                                            scratch_.channels());
  frame->SetSize(static_cast<uint64_t>(size));
  ring_.Get()->Read(frame->MutableData(), size);
  return frame;
}

void AudioPitchSpeedEffector::Flush() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Flushed samples stay in the engine until the next push or pull drains them into the ring.
  if (engine_)
    engine_->flush();
}

void AudioPitchSpeedEffector::ClearLocked() {
  engine_.reset();
  if (ring_.Get())
    ring_.Get()->Clear();
  engine_rate_ = 0;
  engine_channels_ = 0;
}

void AudioPitchSpeedEffector::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  ClearLocked();
}

void AudioPitchSpeedEffector::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  ClearLocked();
  pitch_ = 0.0f;
  speed_ = 1.0f;
}

}  // namespace nuvela
