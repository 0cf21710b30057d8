/*
 * Moves audio from a source reader to a sink writer when the sink asks for data, denoising it in
 * place if enabled. A request pulls 20 ms frames until enough is written or the source runs dry.
 */
#include "sdk/voxcore/denoise_player/denoise_frame_processor.h"

#include <utility>

namespace nuvela {
namespace voxcore {
namespace player {
namespace {

constexpr int32_t kFrameMs = 20;

}  // namespace

void DenoiseFrameProcessor::SetDenoiserType(int32_t type) {
  strategy_ = type == 1 ? 1 : 0;
}

void DenoiseFrameProcessor::SetSource(
    std::shared_ptr<AudioTrackReader> source) {
  source_ = std::move(source);
}

void DenoiseFrameProcessor::SetSink(std::shared_ptr<AudioTrackWriter> sink) {
  sink_ = std::move(sink);
  // The sink gets a weak reference, so the processor must be owned by a shared_ptr for requests to
  // reach it.
  if (sink_)
    sink_->SetDataProvider(weak_from_this());
}

void DenoiseFrameProcessor::OnDataRequested(const std::string& /*track_id*/,
                                            int32_t ms) {
  if (!source_ || !sink_)
    return;
  int64_t produced_ms = 0;
  for (;;) {
    std::shared_ptr<AudioFrame> frame = source_->ReadFrame(kFrameMs);
    if (!frame)
      return;
    const int32_t rate = frame->sample_rate();
    const int32_t channels = frame->channels();
    const uint64_t bytes = frame->size();
    // Samples are 16 bit: 3840 bytes in stereo are 960 per channel.
    const uint64_t samples_per_channel =
        (bytes >= 2 && channels >= 1) ? bytes / 2 / channels : 0;
    if (strategy_ != 0) {
      // The strategy is set again only when the format changes.
      if (!configured_ || rate != configured_sample_rate_ ||
          channels != configured_channels_) {
        // A denoiser without an engine passes samples unchanged, so the
        // result needs no check.
        denoiser_.SetStrategy(strategy_, rate, channels);
        configured_ = true;
        configured_sample_rate_ = rate;
        configured_channels_ = channels;
      }
      if (samples_per_channel >= 1) {
        denoiser_.Process(frame->MutableData(), rate, channels,
                          samples_per_channel);
      }
    }
    sink_->WriteFrame(frame);
    // A frame without length would never advance |produced_ms|, so the loop ends here.
    if (rate < 1 || samples_per_channel < 1)
      return;
    // 960 samples at 48000 Hz add 20 ms.
    produced_ms += static_cast<int64_t>(samples_per_channel * 1000 /
                                        static_cast<uint64_t>(rate));
    if (produced_ms >= ms)
      return;
  }
}

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela
