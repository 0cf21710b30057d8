/*
 * Implements the frame that carries a PCM or encoded payload with its side buffers and descriptive
 * fields. Moving and cloning treat the buffers themselves and leave the plain fields to CopyInfo,
 * so a new plain field must be added there to survive either. Sample counts and PCM durations are
 * worked out from the payload size on request, while level and voice probability are stored
 * figures that Mute resets.
 */
#include "audio/common/audio_frame.h"

#include <string.h>

namespace nuvela {

const char* MusicDetectResultToString(int32_t result) {
  switch (result) {
    case kUndetermined:
      return "kUndetermined";
    case kMusic:
      return "kMusic";
    case kOther:
      return "kOther";
  }
  return "MusicDetectResult Invalid";
}

AudioFrame::AudioFrame() = default;

AudioFrame::AudioFrame(uint64_t capacity) {
  data_.EnsureCapacity(capacity);
}

AudioFrame::AudioFrame(uint64_t capacity,
                       int32_t sample_rate,
                       int32_t channels,
                       int32_t codec)
    : codec_(codec), sample_rate_(sample_rate), channels_(channels) {
  data_.EnsureCapacity(capacity);
}

AudioFrame::AudioFrame(AudioFrame&& other) noexcept
    : data_(std::move(other.data_)),
      side_data_(std::move(other.side_data_)),
      extra_data_(std::move(other.extra_data_)),
      extensions_(std::move(other.extensions_)) {
  other.extensions_.clear();
  CopyInfo(other);
}

AudioFrame::~AudioFrame() = default;

AudioFrame AudioFrame::Clone() const {
  AudioFrame copy;
  copy.CopyInfo(*this);
  copy.extra_data_ = extra_data_;
  copy.side_data_ = side_data_;
  copy.extensions_ = extensions_;
  // SetData copies the bytes, whereas the assignments above share storage. Only Size() bytes go
  // over, not spare capacity.
  copy.data_.SetData(data_.Data(), data_.Size());
  return copy;
}

void AudioFrame::CopyInfo(const AudioFrame& other) {
  if (&other == this)
    return;
  sample_rate_ = other.sample_rate_;
  channels_ = other.channels_;
  codec_ = other.codec_;
  reserved_ = other.reserved_;
  duration_ms_ = other.duration_ms_;
  timestamp_ = other.timestamp_;
  capture_timestamp_ = other.capture_timestamp_;
  level_ = other.level_;
  muted_ = other.muted_;
  voice_probability_ = other.voice_probability_;
  music_detect_result_ = other.music_detect_result_;
  reserved_flag_ = other.reserved_flag_;
  reserved_flag2_ = other.reserved_flag2_;
}

const int16_t* AudioFrame::data() const {
  return reinterpret_cast<const int16_t*>(data_.Data());
}

int16_t* AudioFrame::MutableData() {
  return reinterpret_cast<int16_t*>(data_.MutableData());
}

void AudioFrame::SetData(const void* bytes, uint64_t length) {
  data_.SetData(bytes, length);
}

void AudioFrame::SetSize(uint64_t n) {
  data_.SetSize(n);
}

void AudioFrame::EnsureCapacity(uint64_t n) {
  data_.EnsureCapacity(n);
}

// Extra data, format, timestamps and the mute flag stay as they are.
void AudioFrame::Clear() {
  data_.Clear();
  side_data_.Clear();
  extensions_.clear();
}

float AudioFrame::DurationMs() const {
  // The byte count of an encoded packet does not give its playing time, so the stored figure is
  // used.
  if (codec_ != kAudioCodecPcm)
    return duration_ms_;
  if (channels_ == 0)
    return 0;
  // 1764 bytes of 44100 Hz stereo: 1764 / 2 = 882 bytes per channel, 882 >> 1 = 441 samples, 441 *
  // 1000 / 44100 = 10 ms.
  int32_t per_channel = static_cast<int32_t>(data_.Size()) / channels_;
  return static_cast<float>(per_channel >> 1) * 1000.0f /
         static_cast<float>(sample_rate_);
}

int32_t AudioFrame::SamplesPerChannel() const {
  if (channels_ == 0)
    return 0;
  return (static_cast<int32_t>(data_.Size()) / channels_) >> 1;
}

void AudioFrame::Mute() {
  if (muted_)
    return;
  // MutableData leaves shared storage before the write, so memset cannot silence another frame.
  // Without storage it returns null and only the fields below change.
  if (uint8_t* bytes = data_.MutableData())
    memset(bytes, 0, data_.Size());
  muted_ = true;
  level_ = 0;
  voice_probability_ = -1;
}

float AudioFrame::IsVoice(bool* is_voice) const {
  // The limit lies just under 0.7, so a probability of 0.7f counts as voice, while the -1 set by
  // Mute does not.
  if (is_voice)
    *is_voice = voice_probability_ > 0.69999f;
  return voice_probability_;
}

void AudioFrame::SetSideData(const void* bytes, uint64_t length) {
  side_data_.SetData(bytes, length);
}

std::shared_ptr<AudioFrame> MakeSharedAudioFrame() {
  return std::make_shared<AudioFrame>();
}

AudioFrameOwner NewAudioFrame() {
  return std::make_unique<AudioFrame>();
}

}  // namespace nuvela
