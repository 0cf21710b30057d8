// PcmFormatConverter: converts frames of interleaved 16-bit PCM between
// sample rates and channel counts; recognition turns every chunk into
// 16 kHz mono with one.
//
//   std::unique_ptr<nuvela::PcmFormatConverter> converter =
//       nuvela::CreatePcmFormatConverter();
//   converter->SetFormat(48000, 2, 16000, 1);
//   converter->Convert(in, &out);   // 3840 B of 20 ms -> about 640 B
//
// Three or more input channels are first averaged into each output channel.
// Stereo becomes mono as (L + R) / 2; when the first two seconds show the
// channels in anti-phase (correlation below -0.8 in most frames) as
// (L - R) / 2 instead, until the format changes. Rates change through the
// SpeexDSP resampler of ResampleCoreEx, whose filter state carries from
// frame to frame while the format stays. Input and output must be
// different frames. A format with a rate or channel count <= 0, or a
// non-PCM input, gives an empty output (one limited warning); trailing
// bytes short of a whole sample frame are ignored.
//
// Threading: one converter per user; one thread at a time.
#ifndef AUDIO_ENGINE2_IO_SERVICE_PCM_FORMAT_CONVERTER_H_
#define AUDIO_ENGINE2_IO_SERVICE_PCM_FORMAT_CONVERTER_H_

#include <stdint.h>

#include <memory>

#include "audio/common/audio_frame.h"

namespace nuvela {

class PcmFormatConverter {
 public:
  virtual ~PcmFormatConverter() = default;
  // A change of any value drops the resampler and the anti-phase decision.
  virtual void SetFormat(int32_t in_rate,
                         int32_t in_channels,
                         int32_t out_rate,
                         int32_t out_channels) = 0;
  // Writes |input| converted into |output|, which then carries the input's
  // timestamp and the output format. At equal rates, channel pairs other
  // than 1<->2 (after averaging 3+ channels) leave the output data as it
  // was.
  virtual void Convert(const AudioFrame& input, AudioFrame* output) = 0;
  // Whether stereo becomes mono as (L - R) / 2 (anti-phase channels), as
  // the last Convert did and the next does until the decision changes.
  virtual bool StereoAsDifference() const = 0;
};

std::unique_ptr<PcmFormatConverter> CreatePcmFormatConverter();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_PCM_FORMAT_CONVERTER_H_
