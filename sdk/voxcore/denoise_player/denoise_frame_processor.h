// DenoiseFrameProcessor: the data provider of the denoise player's denoised
// playout track. When a read of that track wants audio, it moves 20 ms
// frames from the raw track (where the background-music service decodes
// the source) into the denoised track, through noise suppression.
//
//   auto processor = std::make_shared<DenoiseFrameProcessor>();
//   processor->SetDenoiserType(1);                  // 1 suppresses noise
//   processor->SetSource(raw_track->GetReader());
//   processor->SetSink(denoised_track->GetWriter());  // becomes its provider
//   // each read of the denoised track now pulls: 40 ms asked, two frames
//
// A request moves frames until it has produced the milliseconds asked (at
// least one frame, also for 0), stopping early when the raw track runs dry
// or a frame's duration cannot be told. Frames are denoised in place and
// always passed on; the denoiser is set up on the first frame and again
// only when the frame format changes.
//
// Threading: the set-up calls run on "nuvela_main" before the denoised
// track is attached; OnDataRequested then runs on the thread that reads the
// denoised track (the playout path), one call at a time. It takes no lock
// and allocates nothing of its own.
#ifndef SDK_VOXCORE_DENOISE_PLAYER_DENOISE_FRAME_PROCESSOR_H_
#define SDK_VOXCORE_DENOISE_PLAYER_DENOISE_FRAME_PROCESSOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_track.h"
#include "sdk/voxcore/denoise/zr_denoise_processor.h"

namespace nuvela {
namespace voxcore {
namespace player {

class DenoiseFrameProcessor
    : public AudioTrackDataProvider,
      public std::enable_shared_from_this<DenoiseFrameProcessor> {
 public:
  DenoiseFrameProcessor() = default;
  DenoiseFrameProcessor(const DenoiseFrameProcessor&) = delete;
  DenoiseFrameProcessor& operator=(const DenoiseFrameProcessor&) = delete;
  ~DenoiseFrameProcessor() override = default;

  // 1 suppresses noise; any other type passes frames unchanged.
  void SetDenoiserType(int32_t type);
  void SetSource(std::shared_ptr<AudioTrackReader> source);
  // Also makes this processor the sink's data provider (held weakly). The
  // processor must be owned by a shared pointer by then.
  void SetSink(std::shared_ptr<AudioTrackWriter> sink);

  // Moves frames for |ms| milliseconds of the sink's read; |track_id| is
  // not used.
  void OnDataRequested(const std::string& track_id, int32_t ms) override;

 private:
  std::shared_ptr<AudioTrackReader> source_;
  std::shared_ptr<AudioTrackWriter> sink_;
  ZRDenoiseProcessor denoiser_;
  int32_t strategy_ = 0;
  // The format the denoiser was last set up for.
  bool configured_ = false;
  int32_t configured_sample_rate_ = 0;
  int32_t configured_channels_ = 0;
};

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_DENOISE_PLAYER_DENOISE_FRAME_PROCESSOR_H_
