// IAudioDenoisePlayerListener: what the denoise player tells its owner (the
// public interfaces' adapters).
//
//   class Adapter : public IAudioDenoisePlayerListener { ... };
//   pipeline->SetListener(adapter);   // held weakly
//
// Threading: every call arrives on the platform's main dispatch queue, one
// at a time and in order.
#ifndef SDK_VOXCORE_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_LISTENER_H_
#define SDK_VOXCORE_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_LISTENER_H_

#include <stdint.h>

#include <string>

namespace nuvela {
namespace voxcore {
namespace player {

class IAudioDenoisePlayerListener {
 public:
  virtual ~IAudioDenoisePlayerListener() = default;
  // The source plays.
  virtual void OnStarted() = 0;
  // Where playback is and how long the source is, in ms.
  virtual void OnProgress(int64_t progress_ms, int64_t duration_ms) = 0;
  // Playback ended: 0 at the source's end, 1 stopped, 3 not startable,
  // 4 the source is missing or unreadable, 5 a network source failed,
  // 6 any other failure.
  virtual void OnCompleted(int32_t code, const std::string& message) = 0;
};

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_LISTENER_H_
