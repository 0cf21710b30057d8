// OpusDecoder2: an IAudioDecoder over libopus that decodes one Opus packet
// per call into interleaved 16-bit PCM.
//
//   nuvela::OpusDecoder2 decoder;
//   auto packet = nuvela::MakeSharedAudioFrame();
//   packet->set_sample_rate(48000);   // the rate to decode at
//   packet->set_channels(2);
//   packet->set_codec(kAudioCodecOpus);
//   packet->SetData(bytes, length);
//   packet->set_level(1);             // level 0 asks for silence
//   std::shared_ptr<nuvela::AudioFrame> pcm = decoder.Decode(packet);
//   // pcm->SamplesPerChannel() == 960 for a 20 ms packet; codec 99
//
// The libopus decoder is made on the first packet and again whenever the
// packet's sample rate or channel count changes (rates 8000, 12000, 16000,
// 24000 or 48000 Hz; 1 or 2 channels). Its output buffer holds 120 ms per
// channel, the longest packet Opus knows, and the decode call is given
// exactly that capacity, so every valid packet decodes whole and nothing
// is written past the buffer. When the input frame states a duration, the
// decoded length must match it. No forward error correction.
//
// Threading: one thread at a time; no locks.
#ifndef AUDIO_ENGINE2_CODEC_OPUS_OPUS_DECODER2_H_
#define AUDIO_ENGINE2_CODEC_OPUS_OPUS_DECODER2_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "audio/engine2/codec/audio_decoder.h"

struct OpusDecoder;

namespace nuvela {

// The codec value of Opus packets in an AudioFrame.
inline constexpr int32_t kAudioCodecOpus = 11;
// The longest Opus packet, in ms.
inline constexpr int32_t kOpusMaxPacketMs = 120;

class OpusDecoder2 : public IAudioDecoder {
 public:
  OpusDecoder2();
  OpusDecoder2(const OpusDecoder2&) = delete;
  OpusDecoder2& operator=(const OpusDecoder2&) = delete;
  ~OpusDecoder2() override;

  // A frame with |input|'s properties, codec 99 and the decoded samples
  // (zeroes when |input|'s level is 0); null for an empty input, a format
  // libopus refuses, an undecodable packet, or a length other than the
  // input's stated duration. Failures are logged.
  std::shared_ptr<AudioFrame> Decode(
      const std::shared_ptr<AudioFrame>& input) override;
  int32_t DecoderType() const override { return 2; }

  // Samples per channel of the last successful decode, 0 before.
  int32_t last_result() const { return last_result_; }

 private:
  void FreeDecoder();

  OpusDecoder* decoder_state_ = nullptr;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  int32_t last_result_ = 0;
  std::vector<int16_t> output_buffer_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_CODEC_OPUS_OPUS_DECODER2_H_
