// AudioFrame: the value in which audio travels through the engine: a
// payload of interleaved signed 16-bit little-endian PCM (codec 99) or one
// encoded packet, with side data, format, level, mute flag, timestamps and
// voice and music figures.
//
//   auto frame = nuvela::MakeSharedAudioFrame();
//   frame->set_sample_rate(48000);
//   frame->set_channels(2);
//   frame->SetData(pcm, 3840);      // 20 ms of 48 kHz stereo
//   frame->SamplesPerChannel();     // 960
//   frame->DurationMs();            // 20.0
//   nuvela::AudioFrame copy = frame->Clone();  // private PCM, shared side data
//
// The payload is a copy-on-write SharedByteBuffer: frames may share bytes,
// and a writer (Mute, SetSize growing) takes a private copy first, so a
// frame never changes bytes another frame sees. Sizes are in bytes; rates in
// Hz; timestamps are presentation timestamps in ms.
//
// Threading: a frame is used by one thread at a time; frames sharing
// storage may live on different threads.
#ifndef AUDIO_COMMON_AUDIO_FRAME_H_
#define AUDIO_COMMON_AUDIO_FRAME_H_

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

// The codec value of 16-bit PCM payloads.
inline constexpr int32_t kAudioCodecPcm = 99;

// Result of music detection on a captured frame.
enum MusicDetectResult : int32_t {
  kUndetermined = 0,
  kMusic = 1,
  kOther = 2,
};

// "kUndetermined", "kMusic", "kOther"; "MusicDetectResult Invalid" else.
const char* MusicDetectResultToString(int32_t result);

class AudioFrame {
 public:
  using Extension = std::pair<int64_t, SharedByteBuffer>;

  // An empty PCM frame: no storage, rate and channels 0.
  AudioFrame();
  // An empty PCM frame with room for |capacity| bytes.
  explicit AudioFrame(uint64_t capacity);
  AudioFrame(uint64_t capacity,
             int32_t sample_rate,
             int32_t channels,
             int32_t codec = kAudioCodecPcm);
  // Takes the buffers and extensions (leaving |other|'s empty) and copies
  // every other field.
  AudioFrame(AudioFrame&& other) noexcept;
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;
  AudioFrame& operator=(AudioFrame&&) = delete;
  ~AudioFrame();

  // A frame with every field of CopyInfo, a private copy of the visible
  // payload, side and extra data sharing this frame's storage, and the
  // extensions copied element by element (buffers shared).
  AudioFrame Clone() const;

  // Copies every non-buffer field of |other|; nothing when |other| is this.
  void CopyInfo(const AudioFrame& other);

  // The first visible payload byte as 16-bit samples; null without storage.
  // Does not unshare: write through MutableData.
  const int16_t* data() const;
  // Writable payload (unshares first); null without storage.
  int16_t* MutableData();
  uint64_t size() const { return data_.Size(); }
  // Replaces the payload with a copy of |length| bytes.
  void SetData(const void* bytes, uint64_t length);
  // Sets the visible byte count, keeping the contents; grows and unshares
  // when needed.
  void SetSize(uint64_t n);
  void EnsureCapacity(uint64_t n);
  // Empties the payload and the side data and drops the extensions.
  void Clear();
  const SharedByteBuffer& buffer() const { return data_; }

  int32_t sample_rate() const { return sample_rate_; }
  void set_sample_rate(int32_t rate) { sample_rate_ = rate; }
  int32_t channels() const { return channels_; }
  void set_channels(int32_t channels) { channels_ = channels; }
  int32_t codec() const { return codec_; }
  void set_codec(int32_t codec) { codec_ = codec; }
  uint32_t timestamp() const { return timestamp_; }
  void set_timestamp(uint32_t ts) { timestamp_ = ts; }
  uint32_t capture_timestamp() const { return capture_timestamp_; }
  void set_capture_timestamp(uint32_t ts) { capture_timestamp_ = ts; }
  int32_t music_detect_result() const { return music_detect_result_; }
  void set_music_detect_result(int32_t r) { music_detect_result_ = r; }
  // Encoded frames only: the duration DurationMs reports.
  void set_duration_ms(float ms) { duration_ms_ = ms; }

  // PCM: whole samples per channel of the payload, as ms; the stored
  // duration for other codecs. 0 with 0 channels.
  float DurationMs() const;
  // (size / channels) / 2; 0 with 0 channels.
  int32_t SamplesPerChannel() const;

  // Peak magnitude 0..32767 as last measured; 0 while muted.
  int16_t level() const { return muted_ ? 0 : level_; }
  void set_level(int16_t level) { level_ = level; }
  // Zeroes this frame's PCM (never another frame's), sets level 0 and the
  // voice probability -1. A second call does nothing.
  void Mute();
  bool muted() const { return muted_; }

  float voice_probability() const { return voice_probability_; }
  void set_voice_probability(float p) { voice_probability_ = p; }
  // Stores in |*is_voice| whether the probability exceeds 0.69999 (|is_voice|
  // may be null) and returns the probability.
  float IsVoice(bool* is_voice) const;

  const SharedByteBuffer& side_data() const { return side_data_; }
  uint64_t side_data_size() const { return side_data_.Size(); }
  // A private copy of |length| bytes.
  void SetSideData(const void* bytes, uint64_t length);
  // Shares |buffer|'s storage.
  void set_side_data(const SharedByteBuffer& buffer) { side_data_ = buffer; }
  void set_extra_data(const SharedByteBuffer& buffer) { extra_data_ = buffer; }
  // A buffer sharing the extra data's storage.
  SharedByteBuffer extra_data() const { return extra_data_; }

  std::vector<Extension>& extensions() { return extensions_; }
  const std::vector<Extension>& extensions() const { return extensions_; }

 private:
  // Declaration order makes destruction release the extensions first, then
  // extra, side and payload.
  SharedByteBuffer data_;
  SharedByteBuffer side_data_;
  SharedByteBuffer extra_data_;
  std::vector<Extension> extensions_;
  bool reserved_flag_ = false;
  bool muted_ = false;
  int32_t codec_ = kAudioCodecPcm;
  int32_t reserved_ = 0;
  int16_t level_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  float duration_ms_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t capture_timestamp_ = 0;
  float voice_probability_ = -1;
  int32_t music_detect_result_ = kUndetermined;
  bool reserved_flag2_ = false;
};

using AudioFrameOwner = std::unique_ptr<AudioFrame>;

// A shared empty PCM frame.
std::shared_ptr<AudioFrame> MakeSharedAudioFrame();
// An owned empty PCM frame, for queues.
AudioFrameOwner NewAudioFrame();

}  // namespace nuvela

#endif  // AUDIO_COMMON_AUDIO_FRAME_H_
