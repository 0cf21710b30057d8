// IAudioDecoder: turns one encoded packet, carried in an AudioFrame, into a
// frame of 16-bit PCM.
//
//   std::unique_ptr<nuvela::IAudioDecoder> decoder =
//       std::make_unique<nuvela::OpusDecoder2>();
//   std::shared_ptr<nuvela::AudioFrame> pcm = decoder->Decode(packet);
//   if (!pcm) ...;  // the packet could not be decoded
//
// Threading: a decoder is used by one thread at a time.
#ifndef AUDIO_ENGINE2_CODEC_AUDIO_DECODER_H_
#define AUDIO_ENGINE2_CODEC_AUDIO_DECODER_H_

#include <stdint.h>

#include <memory>

#include "audio/common/audio_frame.h"

namespace nuvela {

class IAudioDecoder {
 public:
  virtual ~IAudioDecoder() = default;

  // The PCM of the packet in |input| (its sample rate and channel count
  // tell the stream's format), or null when it cannot be decoded.
  virtual std::shared_ptr<AudioFrame> Decode(
      const std::shared_ptr<AudioFrame>& input) = 0;

  // The kind of decoder: 2 for Opus.
  virtual int32_t DecoderType() const = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_CODEC_AUDIO_DECODER_H_
