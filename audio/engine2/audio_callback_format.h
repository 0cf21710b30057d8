// AudioCallbackFormat: the format in which a listener wants audio (rate,
// channels, samples per channel per call), its validity rules and text
// form. AudioFrameQueue: a byte-exact first-in-first-out store of PCM
// frames. AudioCallbackReframer: converts frames of any size and format to
// a target format and cuts them into frames of exactly the target's length.
//
//   nuvela::AudioCallbackReframer reframer({16000, 1, 160});
//   reframer.Push(frame_48k_stereo_480);   // 10 ms in
//   reframer.AvailableFrames();            // 1
//   auto out = reframer.Pop();             // 320 bytes of 16 kHz mono
//
// A queue holds at most 1920000 bytes (10 s of 48 kHz stereo); what does
// not fit is dropped. Timestamps of popped frames run forward: a frame
// stamped up to 100 ms before its predecessor gets the predecessor's + 1.
//
// Threading: not locked; the owner serialises the calls.
#ifndef AUDIO_ENGINE2_AUDIO_CALLBACK_FORMAT_H_
#define AUDIO_ENGINE2_AUDIO_CALLBACK_FORMAT_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "audio/common/audio_frame.h"
#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

class PcmFormatConverter;

class AudioCallbackFormat {
 public:
  AudioCallbackFormat() = default;
  AudioCallbackFormat(int32_t sample_rate, int32_t channels, int32_t num_samples)
      : sample_rate_(sample_rate),
        channels_(channels),
        num_samples_(num_samples) {}

  int32_t sample_rate() const { return sample_rate_; }
  int32_t channels() const { return channels_; }
  int32_t num_samples() const { return num_samples_; }

  // channels x num_samples x 2.
  int32_t BytesPerCall() const { return channels_ * num_samples_ * 2; }
  // "[sample_rate:48000 channels:2 num_samples:480]".
  std::string ToString() const;

  // 8000, 16000, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000.
  static bool IsValidSampleRate(int32_t rate);
  // 1 or 2.
  static bool IsValidChannels(int32_t channels);
  // min(8k, 256) <= samples <= max(1536k, 8192), and at least 1.
  static bool IsValidNumSamples(int32_t samples, int32_t k);

 private:
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t num_samples_ = 0;
};

bool operator==(const AudioCallbackFormat& a, const AudioCallbackFormat& b);
bool operator!=(const AudioCallbackFormat& a, const AudioCallbackFormat& b);
// Orders formats (rate, channels, samples) for use as map keys.
bool operator<(const AudioCallbackFormat& a, const AudioCallbackFormat& b);

class AudioFrameQueue {
 public:
  static constexpr int32_t kMaxBytes = 1920000;

  AudioFrameQueue() = default;
  AudioFrameQueue(const AudioFrameQueue&) = delete;
  AudioFrameQueue& operator=(const AudioFrameQueue&) = delete;

  // Stores a copy; returns the bytes stored, 0 for an empty frame, one
  // without rate or channels, or one that would pass the limit.
  int32_t Push(const AudioFrame& frame);
  // Exactly |n| bytes as a frame of the queue's format, or null.
  AudioFrameOwner Pop(int32_t n);
  // Drops the frames; the format and the last timestamp stay.
  void Clear();

  int32_t total_bytes() const { return total_bytes_; }
  float total_duration_ms() const { return total_duration_ms_; }

 private:
  float DurationMs(int32_t bytes) const;

  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t codec_ = kAudioCodecPcm;
  int32_t front_remaining_ = 0;
  SharedByteBuffer scratch_;
  float total_duration_ms_ = 0;
  int32_t total_bytes_ = 0;
  std::deque<AudioFrameOwner> frames_;
  uint32_t last_timestamp_ = 0;
};

class AudioCallbackReframer {
 public:
  explicit AudioCallbackReframer(const AudioCallbackFormat& target);
  AudioCallbackReframer(const AudioCallbackReframer&) = delete;
  AudioCallbackReframer& operator=(const AudioCallbackReframer&) = delete;
  ~AudioCallbackReframer();

  // A PCM frame of any size and format; others are ignored. A new rate or
  // channel count drops the unfinished input chunk.
  void Push(const AudioFrame& frame);
  // Complete frames held.
  int32_t AvailableFrames() const;
  // A frame of the target's BytesPerCall, or null.
  AudioFrameOwner Pop();

  // Input samples per channel converted at once for a rate: a multiple of
  // rate / gcd(rate, target rate), so each chunk gives whole output samples.
  int32_t ChunkSize(int32_t rate, int32_t samples) const;

 private:
  void Convert(const AudioFrame& piece);

  AudioFrame scratch_;
  std::unique_ptr<PcmFormatConverter> converter_;
  AudioFrameQueue output_;
  const AudioCallbackFormat target_;
  AudioFrameQueue input_;
  AudioCallbackFormat last_input_;
  int32_t chunk_ = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_CALLBACK_FORMAT_H_
