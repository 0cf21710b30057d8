// What the online synthesis engine hands to the realtime synthesis
// pipeline: decoded audio chunks and the answers to its calls.
//
// Listener contract: every call runs on "nuvela_main".
// OnOnlinePipelineInitializeCompleted comes once per Initialize (0 ready,
// 2 invalid credential, 3 wrong state); OnOnlineAudioChunk any number of
// times per request, in stream order; OnOnlineSynthesizeCompleted exactly
// once per accepted request, after its last chunk (0 done, 1 invalid or
// incomplete audio, 2 invalid parameter, 3 service refused, 4 bad
// signature, 5 network, 6 server or HTTP error). The engine holds the
// listener weakly: calls stop when it is gone.
#ifndef SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_LISTENER_H_
#define SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_LISTENER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace nuvela {
namespace voxcore {
namespace tts {

// A piece of synthesized audio.
struct OnlineAudioChunk {
  int64_t turn = 0;
  std::string text_id;
  // Empty and 0 from the online engine.
  std::string text_slice;
  double progress = 0;
  // Interleaved 16-bit samples.
  std::vector<int16_t> pcm;
  // 48000 from the online engine.
  int32_t sample_rate = 0;
  int32_t channels = 0;
};

class IOnlineTTSListener {
 public:
  virtual ~IOnlineTTSListener() = default;
  virtual void OnOnlinePipelineInitializeCompleted(int code) = 0;
  virtual void OnOnlineAudioChunk(OnlineAudioChunk chunk) = 0;
  virtual void OnOnlineSynthesizeCompleted(int64_t turn,
                                           int code,
                                           std::string message) = 0;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_LISTENER_H_
