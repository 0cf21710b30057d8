// AudioDenoisePlayerPipeline: plays one local file or http(s) URL through
// noise suppression. The background-music service (id 6) decodes the
// source into a raw playout track; a DenoiseFrameProcessor feeds a second,
// denoised track from it, which the audio I/O service (id 5) plays. The
// service's start, progress and end events become the listener's
// OnStarted, OnProgress and OnCompleted.
//
//   auto pipeline = AudioDenoisePlayerPipeline::Create();
//   pipeline->SetListener(listener);            // weak
//   pipeline->Start({"/music/a.mp3", 1});       // OnStarted, OnProgress ...
//   pipeline->SetVolume(150);                   // 0..200
//   pipeline->SeekTo(3000);
//   pipeline->Stop();                           // OnCompleted(1, "")
//
// Completion codes: 0 the end (the service's message; sent once the device
// has been handed the last sample), 1 Stop, 3 the start
// failed ("audio bgm service unavailable", "no audio output device" when no
// device service is installed, "create playout track failed"),
// 4 the source is missing or unreadable (a local path), 5 a network source
// failed, 6 any other failure, among them an end the device did not take
// within a second (it plays if the device asks again). Stop, a replacing
// Start and the destruction drop all of the play's audio the device has
// not been handed, as the end keeps it. A second Start replaces the playback
// silently: one OnStarted for the new source, no OnCompleted for the old.
//
// Threading: every operation may be called from any thread. Start, Stop,
// Pause, Resume, SetVolume and SeekTo post to "nuvela_main" (in call
// order; each post keeps the pipeline alive until it ran); GetDuration and
// CallExperimentalAPI answer at once. Listener calls arrive on the main
// dispatch queue and are dropped once the pipeline or the listener has
// gone.
#ifndef SDK_VOXCORE_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_PIPELINE_H_
#define SDK_VOXCORE_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_PIPELINE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/engine2/bgm_service/audio_bgm_event_sink.h"
#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "sdk/voxcore/denoise_player/audio_denoise_player_listener.h"

namespace nuvela {

class AudioBgmService;
class AudioIOService;
class AudioTrack;
class AudioTrackReader;
class CallbackExecutor;

namespace voxcore {
namespace player {

class DenoiseFrameProcessor;

struct AudioDenoisePlayerParams {
  // A local path or an http(s) URL.
  std::string source;
  // 1 suppresses noise; any other value plays the source unchanged.
  int32_t denoiser_type = 1;
};

class AudioDenoisePlayerPipeline
    : public std::enable_shared_from_this<AudioDenoisePlayerPipeline> {
 public:
  enum State : int32_t {
    kIdle = 0,
    kStarting = 1,  // tracks made, playback requested
    kPlaying = 2,
    kPaused = 3,
  };

  struct Settings {
    // The services, looked up afresh at each use; null when missing
    // (default: the registry's, made on first use).
    std::function<std::shared_ptr<AudioBgmService>()> bgm_service;
    std::function<std::shared_ptr<AudioIOService>()> io_service;
    // The duration in ms of a path as a decoder opens it, or -1 (default:
    // the background-music service's probe).
    std::function<int64_t(const std::string&)> probe_duration;
    // Monotonic ms (default: steady clock).
    std::function<int64_t()> now_ms;
  };

  static std::shared_ptr<AudioDenoisePlayerPipeline> Create(
      Settings settings = Settings());

  AudioDenoisePlayerPipeline(const AudioDenoisePlayerPipeline&) = delete;
  AudioDenoisePlayerPipeline& operator=(const AudioDenoisePlayerPipeline&) =
      delete;
  ~AudioDenoisePlayerPipeline();

  void SetListener(std::weak_ptr<IAudioDenoisePlayerListener> listener);
  void Start(const AudioDenoisePlayerParams& params);
  void Stop();
  void Pause();
  void Resume();
  // Clamped to 0..200; kept for the next start.
  void SetVolume(int32_t volume);
  void SeekTo(int64_t position_ms);
  // The known duration in ms, -1 when unknown (a stream without a length,
  // a source that failed); between a start and its playback's start or
  // completion, the source's as a decoder opens it (blocking meanwhile).
  int64_t GetDuration();
  // No operation is accepted: always "".
  std::string CallExperimentalAPI(const std::string& json);

  int32_t state() const { return state_.load(); }
  int32_t volume() const { return volume_.load(); }
  // The id of the current playback at the background-music service.
  int64_t bgm_id() const { return bgm_id_.load(); }

 private:
  explicit AudioDenoisePlayerPipeline(Settings settings);

  void Post(base::OnceCallback<void(AudioDenoisePlayerPipeline*)> task);
  void DoStart(const AudioDenoisePlayerParams& params, uint64_t play);
  // |play|: the latest play the Stop silenced.
  void DoStop(uint64_t play);
  void DoPause();
  void DoResume();
  void DoSetVolume(int32_t volume);
  void DoSeekTo(int64_t position_ms);
  bool CreateTracks(const std::shared_ptr<AudioBgmService>& bgm,
                    uint64_t play);
  // How a play's tracks leave the audio I/O service: a stopped or replaced
  // play is heard no more; one that ended keeps what the device owes.
  enum Ending { kDiscard, kKeepOwed };
  void ReleaseTracks(Ending ending);
  void RegisterBgmObservers();
  void UnregisterBgmObservers();
  void Cleanup(Ending ending);
  int32_t MapBgmErrorCode(int32_t code);

  void OnBgmPlayStarted(const AudioBgmStartInfo& info);
  void OnBgmProgress(const AudioBgmProgressArgs& args);
  void OnBgmPlayEnded(const AudioBgmPlayEndArgs& args);
  // Completes the play |id| once the device has been handed its last audio
  // (the player's handed count reached |mark|, the taken count once the
  // tracks were empty; -1 until then), or at |deadline_ms| with code 6.
  void FinishAfterDrain(int64_t id, int32_t code, const std::string& message,
                        int64_t deadline_ms, int64_t mark);

  // The latest start's duration is known (or will never be): GetDuration
  // answers it without opening the source.
  void SettleDuration();
  void NotifyStarted();
  void NotifyProgress(int64_t progress_ms, int64_t duration_ms);
  void NotifyCompleted(int32_t code, const std::string& message);
  void Notify(std::function<void(IAudioDenoisePlayerListener*)> call);

  const Settings settings_;
  // Written on "nuvela_main" only; atomic for the getters.
  std::atomic<int64_t> bgm_id_{0};
  std::mutex listener_mutex_;
  std::weak_ptr<IAudioDenoisePlayerListener> listener_;
  std::atomic<int32_t> state_{kIdle};
  std::atomic<int64_t> duration_{-1};
  std::atomic<int32_t> volume_{100};

  // Silences stopped plays for the device at the Stop call, before its task
  // runs: plays are numbered by their Start call, and the reader the mixer
  // reads of play n hands nothing once |silenced_through| >= n. Shared with
  // those readers, which may outlive the pipeline in a request under way.
  struct PlayGate {
    std::atomic<uint64_t> silenced_through{0};
  };
  const std::shared_ptr<PlayGate> gate_ = std::make_shared<PlayGate>();
  // The latest play a Start call numbered.
  std::atomic<uint64_t> last_play_{0};
  // The reader of the play whose track the I/O service mixes; null once its
  // track left, whether discarded or ended (what an ended play left the
  // device owing is not a stopped play's, and a Stop after the end keeps
  // it). Written on "nuvela_main", read by Stop on any thread.
  std::mutex mixed_mutex_;
  std::shared_ptr<AudioTrackReader> mixed_reader_;

  // "nuvela_main" only.
  AudioDenoisePlayerParams params_;
  // The latest play a DoStop has ended.
  uint64_t stopped_play_ = 0;
  std::shared_ptr<AudioTrack> raw_track_;
  std::shared_ptr<AudioTrack> denoised_track_;
  // What the I/O service mixes of |denoised_track_|, behind the gate.
  std::shared_ptr<AudioTrackReader> denoised_reader_;
  std::shared_ptr<DenoiseFrameProcessor> frame_processor_;
  bool observers_registered_ = false;

  // The source of the latest Start, which GetDuration probes until that
  // start's playback knows its duration; set on the caller's thread so
  // that a GetDuration right after Start sees it.
  std::mutex source_mutex_;
  std::string source_;
  // Starts called whose DoStart has not run yet.
  int32_t pending_starts_ = 0;
  // The latest DoStart's playback has started or completed.
  bool duration_settled_ = false;

  base::RefPtr<CallbackExecutor> callback_executor_;
};

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_DENOISE_PLAYER_AUDIO_DENOISE_PLAYER_PIPELINE_H_
