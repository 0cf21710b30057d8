// AudioDenoisePlayerWrapper: the object ZRAudioDenoisePlayerCreate hands
// out. It owns one AudioDenoisePlayerPipeline, copies the public records
// into the pipeline's (a null string becomes "", a non-zero denoiser type
// becomes 1) and forwards; the application's listener is reached through an
// AudioDenoisePlayerListenerAdapter, the pipeline's (weak) listener.
//
//   IZRAudioDenoisePlayer* player = new AudioDenoisePlayerWrapper();
//   player->SetListener(&listener);
//   player->Start(&params);
//   delete player;   // listener detached, then the pipeline stopped
//
// Threading: every operation may be called on any thread; listener calls
// come on the main dispatch queue. Once SetListener or the destructor has
// returned, the old listener is not called any more: a call running on the
// main queue is waited for (unless it is the caller itself).
#ifndef SDK_VOXCORE_C_INTERFACE_AUDIO_DENOISE_PLAYER_WRAPPER_H_
#define SDK_VOXCORE_C_INTERFACE_AUDIO_DENOISE_PLAYER_WRAPPER_H_

#include <memory>
#include <mutex>
#include <string>

#include "sdk/voxcore/denoise_player/audio_denoise_player_listener.h"
#include "sdk/voxcore/include/zr_audio_denoise_player.h"

namespace nuvela {
namespace voxcore {
namespace player {

class AudioDenoisePlayerPipeline;

// Passes the pipeline's calls to the application's listener.
class AudioDenoisePlayerListenerAdapter : public IAudioDenoisePlayerListener {
 public:
  AudioDenoisePlayerListenerAdapter() = default;
  AudioDenoisePlayerListenerAdapter(const AudioDenoisePlayerListenerAdapter&) =
      delete;
  AudioDenoisePlayerListenerAdapter& operator=(
      const AudioDenoisePlayerListenerAdapter&) = delete;

  void SetListener(IZRAudioDenoisePlayerListener* listener);

  void OnStarted() override;
  void OnProgress(int64_t progress_ms, int64_t duration_ms) override;
  void OnCompleted(int32_t code, const std::string& message) override;

 private:
  // Held across each call, so that replacing the listener waits for a call
  // to the old one; recursive, so that a listener may replace itself.
  std::recursive_mutex mutex_;
  IZRAudioDenoisePlayerListener* listener_ = nullptr;
};

class AudioDenoisePlayerWrapper : public IZRAudioDenoisePlayer {
 public:
  AudioDenoisePlayerWrapper();
  ~AudioDenoisePlayerWrapper() override;
  AudioDenoisePlayerWrapper(const AudioDenoisePlayerWrapper&) = delete;
  AudioDenoisePlayerWrapper& operator=(const AudioDenoisePlayerWrapper&) =
      delete;

  void SetListener(IZRAudioDenoisePlayerListener* listener) override;
  void Start(const ZRAudioDenoisePlayerStartParams* params) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void SetVolume(int32_t volume) override;
  void SeekTo(uint64_t milliseconds) override;
  int64_t GetDuration() override;
  const char* CallExperimentalAPI(const char* json) override;

 private:
  const std::shared_ptr<AudioDenoisePlayerListenerAdapter> adapter_;
  std::shared_ptr<AudioDenoisePlayerPipeline> pipeline_;
  std::mutex mutex_;  // guards experimental_result_
  std::string experimental_result_;
};

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_C_INTERFACE_AUDIO_DENOISE_PLAYER_WRAPPER_H_
