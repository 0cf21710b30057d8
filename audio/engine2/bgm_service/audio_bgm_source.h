// AudioBgmSource: plays one id of the background-music service. It loads a
// file or stream through a data provider (decoding, or a file decoded
// earlier from the PCM cache), runs the play state machine, and when its
// playout track asks for audio on the real-time audio thread, hands it
// 48 kHz stereo PCM after the optional scratch and pitch/speed effects,
// channel selection and loudness equalisation. Start, progress, loop, end
// and preload events go to the service's event sink.
//
//   auto source = AudioBgmSource::Create(7, sink, nullptr, cache, params);
//   source->SetPlayoutTrack(raw_track->GetWriter());  // type 4 only
//   source->Start(params);        // OnPlayStart(7, 0) once loaded
//   // each read of the track: OnDataRequested -> a frame written into it
//   // every 300 ms: OnPlayProgress; at the range's end: OnPlayEnd(7, 0)
//   source->Stop();
//   source->Destroy();            // the service, before letting go
//
// States: kStopped (initial), kReady (preloaded, or stopped with
// "NonClean"), kPlaying, kPaused. Load states: 0 none, 1 loading, 2 loaded,
// 3 failed. Positions and durations in ms of the file.
//
// Threading: every operation, the provider's callbacks and every event run
// on "nuvela_main"; OnDataRequested runs on the audio thread, which posts
// everything touching the sink or the logs to "nuvela_main". The track
// pointers and the effectors' making share the source's one mutex; state,
// volumes, rates and statistics are atomics. The last owner may let go on
// any thread: the source is then deleted on "nuvela_main".
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SOURCE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SOURCE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider.h"
#include "audio/engine2/bgm_service/audio_bgm_event_sink.h"
#include "audio/engine2/bgm_service/audio_bgm_params.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"
#include "base/callback.h"

namespace nuvela {

class AudioPitchSpeedEffector;
class AudioScratchEffectorImpl;
class PcmFormatConverter;

enum BgmSourceState : int32_t {
  kBgmReady = 0,
  kBgmPlaying = 1,
  kBgmPaused = 2,
  kBgmStopped = 3,
};
// "kReady", "kPlaying", "kPaused", "kStopped"; "" for other values.
const char* BgmSourceStateName(int32_t state);

enum BgmLoadState : int32_t {
  kBgmLoadNone = 0,
  kBgmLoading = 1,
  kBgmLoaded = 2,
  kBgmLoadFailed = 3,
};

// The process-wide progress interval of every source, in ms (300 at
// start; the service clamps what it stores to 100..1000).
int32_t GetBgmProgressIntervalMs();
void SetBgmProgressIntervalMs(int32_t ms);

// Maps a provider's raw load code for |path| to a background-music error
// code (0 stays 0).
int32_t MapBgmLoadCode(int32_t raw_code, const std::string& path);

class AudioBgmSource : public AudioTrackDataProvider,
                       public AudioBgmDataProviderListener,
                       public std::enable_shared_from_this<AudioBgmSource> {
 public:
  struct Settings {
    // Makes the decoding provider of an id (default: the decode provider
    // with its own defaults).
    std::function<std::shared_ptr<AudioBgmDataProvider>(int64_t id)>
        make_decode_provider;
    // Monotonic clock in µs (default: steady clock).
    std::function<int64_t()> now_us;
    // Longest file the PCM cache takes, in s (default: the configuration
    // key, 31).
    std::function<int32_t()> memory_cache_seconds;
  };

  // The source, owned by a pointer whose last release deletes it on
  // "nuvela_main". |equalizer| may be null; so may |cache| (no caching).
  static std::shared_ptr<AudioBgmSource> Create(
      int64_t id,
      std::weak_ptr<AudioBgmEventSink> sink,
      std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
      std::shared_ptr<AudioBgmPcmCache> cache,
      const AudioBgmParams& params,
      Settings settings = Settings());

  AudioBgmSource(const AudioBgmSource&) = delete;
  AudioBgmSource& operator=(const AudioBgmSource&) = delete;
  ~AudioBgmSource() override;

  void Preload(const AudioBgmParams& params);
  void Start(const AudioBgmParams& params);
  void Stop();
  void Pause();
  void Resume();
  // |position_ms| >= 0; |request_time_ms| the monotonic ms of the request
  // (0 for none).
  void Seek(int64_t position_ms, int64_t request_time_ms);

  void SetPitch(float pitch);
  // Clamped to 0.5..2.0.
  void SetSpeedRate(float rate);
  void SetScratchSpeedRate(float rate);
  void SetActiveChannel(int32_t mode);
  void SetPlayoutVolume(int32_t volume);
  void SetPublishVolume(int32_t volume);
  // Takes every value of |params| (the speed rate unclamped) and both of
  // its tracks.
  void SetBgmSourceParams(const std::shared_ptr<BgmSourceParams>& params);
  // A track of another type than kBgmSourcePlayout is ignored; null
  // removes the track.
  void SetPlayoutTrack(std::shared_ptr<AudioTrackWriter> track);
  // A track of another type than kBgmSourcePublish is ignored.
  void SetPublishTrack(std::shared_ptr<AudioTrackWriter> track);
  void SetTrackIndex(int32_t index);
  // Keeps a fully decoded short file in the PCM cache, then lets go of the
  // provider's resources and both tracks.
  void Destroy();

  int32_t GetTrackCount();
  int64_t GetDurationMs();
  int64_t GetPositionMs();
  std::string GetMusicInfo(int64_t what);

  int64_t id() const { return id_; }
  int32_t state() const { return state_.load(); }
  int32_t load_state() const { return load_state_.load(); }
  bool uses_cached_pcm() const { return cached_pcm_; }
  int32_t playout_volume() const { return playout_volume_.load(); }
  int32_t publish_volume() const { return publish_volume_.load(); }
  float pitch() const { return pitch_.load(); }
  float speed_rate() const { return speed_rate_.load(); }
  float scratch_speed_rate() const { return scratch_speed_rate_.load(); }
  int32_t active_channel() const { return active_channel_.load(); }
  const AudioBgmParams& params() const { return params_; }
  // Whether the effectors have been made (they stay until destruction).
  bool has_pitch_speed_effector();
  bool has_scratch_effector();

  // AudioTrackDataProvider, on the audio thread.
  void OnDataRequested(const std::string& track_id, int32_t ms) override;

  // AudioBgmDataProviderListener, on "nuvela_main".
  void OnDecodeProgress(const std::string& path, int64_t decoded_ms,
                        int64_t start_ms, int64_t end_ms) override;
  void OnProviderError(const std::string& path, int32_t code,
                       const std::string& message) override;

 private:
  AudioBgmSource(int64_t id, std::weak_ptr<AudioBgmEventSink> sink,
                 std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
                 std::shared_ptr<AudioBgmPcmCache> cache,
                 const AudioBgmParams& params, Settings settings);

  void Load(const AudioBgmParams& params, AudioBgmOpenCallback done);
  void LoadAndPlay(const AudioBgmParams& params);
  void OnStartLoaded(int64_t request, const std::string& path, int32_t code,
                     const std::string& message);
  void OnPreloadLoaded(uint64_t generation, const std::string& path,
                       int32_t code, const std::string& message);
  void ReportPlayStart(int32_t code, const std::string& message);
  void ReportPreloadError(int32_t code, const std::string& message);
  void ReportPlayEnd(int32_t code, const std::string& message);
  // Seeks regardless of the state (the play's own seeks).
  void SeekProvider(int64_t position_ms, int64_t request_time_ms);
  void InternalStop();
  void CheckRetryWarning();
  void OnProgressDue(int64_t progress_ms, int64_t duration_ms);
  void OnComplete(int64_t progress_ms, int64_t duration_ms);
  void LogStatus(const char* label);
  void SetStatusKeys(int32_t code, bool at_start);

  // Audio thread.
  std::shared_ptr<AudioFrame> ReadFrame(int32_t ms);
  std::shared_ptr<AudioFrame> ReadFromProvider(int32_t ms);
  void SelectChannel(AudioFrame* frame);
  void WriteToTrack(const std::shared_ptr<AudioTrackWriter>& track,
                    std::shared_ptr<AudioFrame> frame, int32_t volume);
  void CheckProgressAndEnd();
  void PostToSelf(base::OnceCallback<void(AudioBgmSource*)> task);

  // Posts |call| with the sink to "nuvela_main"; dropped once the sink has
  // gone.
  void PostToSink(std::function<void(AudioBgmEventSink*)> call);

  const int64_t id_;
  const std::weak_ptr<AudioBgmEventSink> sink_;
  const std::shared_ptr<AudioBgmVolumeEqualizer> equalizer_;
  const std::shared_ptr<AudioBgmPcmCache> cache_;
  const Settings settings_;
  const std::string path_;
  char prefix_[48] = {0};

  // "nuvela_main" only.
  AudioBgmParams params_;
  std::shared_ptr<AudioBgmDataProvider> provider_;
  int64_t start_requests_ = 0;
  std::string last_load_message_;
  int32_t decoder_code_ = 0;
  // Completions of a preload older than this generation are dropped.
  uint64_t preload_generation_ = 0;
  bool preload_called_ = false;
  bool cached_pcm_ = false;
  // Set by Destroy: loads still under way complete into nothing.
  bool destroyed_ = false;
  int32_t preload_progress_ = -1;
  int64_t last_reported_progress_ = -1;

  // Shared with the audio thread.
  std::atomic<int32_t> load_state_{kBgmLoadNone};
  std::atomic<int32_t> state_{kBgmStopped};
  std::atomic<int32_t> playout_volume_{60};
  std::atomic<int32_t> publish_volume_{60};
  std::atomic<bool> data_mute_{true};
  std::atomic<float> scratch_speed_rate_{1.0f};
  std::atomic<float> pitch_{0.0f};
  std::atomic<float> speed_rate_{1.0f};
  std::atomic<int32_t> active_channel_{kBgmChannelDefault};
  std::atomic<bool> active_{false};
  std::atomic<bool> precise_{false};
  std::atomic<int64_t> load_start_ms_{0};
  std::atomic<int32_t> load_time_ms_{0};
  std::atomic<int64_t> played_ms_{0};
  std::atomic<int64_t> block_ms_{0};
  // When the provider first reported the end during this play; -1: not yet.
  std::atomic<int64_t> end_seen_us_{-1};

  // The last progress check; -1 before the play's first.
  std::atomic<int64_t> last_progress_check_us_{-1};

  // Audio thread only.
  std::unique_ptr<PcmFormatConverter> mix_converter_;

  std::mutex mutex_;  // guards the four pointers below
  std::shared_ptr<AudioTrackWriter> playout_track_;
  std::shared_ptr<AudioTrackWriter> publish_track_;
  // Made on the audio thread, read there without the lock (the only
  // writer); other threads copy them under it.
  std::shared_ptr<AudioScratchEffectorImpl> scratch_effector_;
  std::shared_ptr<AudioPitchSpeedEffector> pitch_speed_effector_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SOURCE_H_
