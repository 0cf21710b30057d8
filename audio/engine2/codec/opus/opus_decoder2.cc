/*
 * Decodes Opus packets through libopus, one per call, and keeps the libopus state between calls
 * because Opus decodes a packet with the help of those before it. Decode turns away empty input,
 * rebuilds the state when the packet's format differs from the cached rate and channels, decodes
 * into a reused buffer and copies the samples into a new PCM frame. State, format and buffer are
 * dropped together, so the buffer's size fits the format in use.
 */
#include "audio/engine2/codec/opus/opus_decoder2.h"

#include <opus/opus.h>
#include <string.h>

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kErrorSeverity = 2;

// A stated duration at or below this is no duration.
constexpr double kNoDurationMs = 0.00001;

}  // namespace

OpusDecoder2::OpusDecoder2() = default;

OpusDecoder2::~OpusDecoder2() {
  FreeDecoder();
}

// Emptying the buffer matters: Decode sizes it only when it is empty, so a buffer left over from
// mono would be too small for stereo.
void OpusDecoder2::FreeDecoder() {
  if (decoder_state_)
    opus_decoder_destroy(decoder_state_);
  decoder_state_ = nullptr;
  sample_rate_ = 0;
  channels_ = 0;
  output_buffer_.clear();
  output_buffer_.shrink_to_fit();
}

std::shared_ptr<AudioFrame> OpusDecoder2::Decode(
    const std::shared_ptr<AudioFrame>& input) {
  if (!input || !input->data() || input->size() == 0)
    return nullptr;
  // After a failed creation the state is null, so the next packet tries again even if its format
  // is the same.
  if (!decoder_state_ || input->sample_rate() != sample_rate_ ||
      input->channels() != channels_) {
    FreeDecoder();
    int error = OPUS_OK;
    decoder_state_ =
        opus_decoder_create(input->sample_rate(), input->channels(), &error);
    if (!decoder_state_ || error != OPUS_OK) {
      LogPrint(kErrorSeverity, __FILE__, __LINE__,
               "create OpusDecoder2 failed %s", opus_strerror(error));
      if (decoder_state_)
        opus_decoder_destroy(decoder_state_);
      decoder_state_ = nullptr;
      return nullptr;
    }
    opus_decoder_ctl(decoder_state_, OPUS_RESET_STATE);
    sample_rate_ = input->sample_rate();
    channels_ = input->channels();
  }
  // Samples per channel the buffer holds: the longest packet, so that the
  // capacity handed to opus_decode is the buffer's own.
  const int32_t capacity = sample_rate_ / 1000 * kOpusMaxPacketMs;
  // At 48000 Hz the capacity is 48 * 120 = 5760 samples per channel, so stereo needs 11520 values.
  if (output_buffer_.empty())
    output_buffer_.resize(static_cast<size_t>(capacity) * channels_);

  if (input->size() > static_cast<uint64_t>(INT32_MAX)) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "OpusDecoder2 decode failed %s", opus_strerror(OPUS_BAD_ARG));
    return nullptr;
  }
  const int samples = opus_decode(
      decoder_state_, reinterpret_cast<const unsigned char*>(input->data()),
      static_cast<opus_int32>(input->size()), output_buffer_.data(), capacity,
      0);
  // Zero is the value of OPUS_OK, whose text would read as success, so an empty result is logged
  // as an internal error.
  if (samples <= 0) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "OpusDecoder2 decode failed %s",
             opus_strerror(samples < 0 ? samples : OPUS_INTERNAL_ERROR));
    return nullptr;
  }
  const int32_t bytes = samples * channels_ * 2;
  int32_t expected = -1;
  // A PCM frame's DurationMs measures its own bytes, not a stated length.
  const double duration_ms =
      input->codec() == kAudioCodecPcm ? 0.0 : input->DurationMs();
  if (duration_ms > kNoDurationMs) {
    // The cast cuts to whole samples before the channels are multiplied in: 20 ms at 48000 Hz is
    // 960 samples, 1920 bytes in mono.
    expected = channels_ *
               static_cast<int32_t>(duration_ms * sample_rate_ / 1000) * 2;
  }
  const bool fits = static_cast<size_t>(samples) * channels_ <=
                    output_buffer_.size();
  // An expected length of -1 means no duration was stated. A mismatch gives null although the
  // libopus state has already moved past this packet.
  if ((expected >= 0 && bytes != expected) || !fits) {
    LogPrint(kErrorSeverity, __FILE__, __LINE__,
             "invalid decode len: %d, expect: %d", bytes, expected);
    return nullptr;
  }
  last_result_ = samples;
  auto output = MakeSharedAudioFrame();
  output->CopyInfo(*input);
  output->set_codec(kAudioCodecPcm);
  output->SetData(output_buffer_.data(), static_cast<uint64_t>(bytes));
  // Silence is made after decoding, so the libopus state still follows the stream and the frame
  // has the packet's true length.
  if (input->level() == 0)
    memset(output->MutableData(), 0, static_cast<size_t>(bytes));
  return output;
}

}  // namespace nuvela
