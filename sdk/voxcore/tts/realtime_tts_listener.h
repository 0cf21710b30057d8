// The synthesis pipeline's listener face and its audio record, shared by
// the pipeline, its play queue and the public C and Objective-C interfaces.
#ifndef SDK_VOXCORE_TTS_REALTIME_TTS_LISTENER_H_
#define SDK_VOXCORE_TTS_REALTIME_TTS_LISTENER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace nuvela {
namespace voxcore {

// One chunk of synthesized audio, copied by value.
struct SynthesizeAudioFrame {
  std::vector<uint8_t> pcm;  // interleaved signed 16-bit samples
  int32_t sample_rate = 16000;  // Hz
  int32_t channel_count = 1;
  int32_t bit_width = 16;
  std::string text_id;     // the application's id of the text spoken
  std::string text_slice;  // the piece of that text spoken; may be empty
  double progress = 0;     // the engine's progress value for the slice
};

// Held weakly by the pipeline: a listener that is gone is not called. Calls
// arrive on the main dispatch queue. OnStarted once a start has an engine
// ready; OnPlaybackProgress when a frame begins to play (audio output modes
// 0 and 2); OnSynthesizedAudioFrame per frame handed to the application
// (modes 1 and 2; the frame lives during the call); OnCompleted exactly once
// per accepted start.
class IRealtimeTTSListener {
 public:
  virtual ~IRealtimeTTSListener() = default;

  virtual void OnStarted() = 0;
  virtual void OnPlaybackProgress(const std::string& text_id,
                                  const std::string& text_slice) = 0;
  virtual void OnSynthesizedAudioFrame(const SynthesizeAudioFrame& frame) = 0;
  virtual void OnCompleted(int32_t code, const std::string& message) = 0;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_REALTIME_TTS_LISTENER_H_
