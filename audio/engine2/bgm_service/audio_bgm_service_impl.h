// AudioBgmServiceImpl: the background-music service (audio_bgm_service.h).
// It keeps one AudioBgmSource per id and the settings made for ids without
// one, owns the process's PCM cache of fully decoded files (10 entries) and
// the optional loudness equaliser, and turns its sources' events into
// notifications.
//
//   auto service = AudioBgmServiceImpl::Create();   // then Init()
//   service->Start(7, params);
//
// The equaliser exists while the DSP in use is the filter's (2), bit 0 of
// "Nuvela.Audio.common.bgm.volume.equalize.mode" and bit 5 of
// "Nuvela.Audio.common.smart.3a.strategy.flag" are set; this is decided
// each time a source is made.
//
// Threading: as the interface; the event-sink calls arrive on
// "nuvela_main", posted by the sources.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_IMPL_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_IMPL_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "audio/engine2/bgm_service/audio_bgm_event_sink.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"
#include "audio/engine2/bgm_service/audio_bgm_service.h"
#include "audio/engine2/bgm_service/audio_bgm_source.h"
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"

namespace nuvela {

class AudioBgmServiceImpl
    : public AudioBgmService,
      public AudioBgmEventSink,
      public std::enable_shared_from_this<AudioBgmServiceImpl> {
 public:
  // Most sources at once, and the PCM cache's size.
  static constexpr size_t kMaxSources = 12;
  static constexpr int32_t kPcmCacheCapacity = 10;

  struct Settings {
    // Handed to every source.
    AudioBgmSource::Settings source;
    // Whether the loudness equaliser should run (default: the DSP in use
    // and the configuration keys above).
    std::function<bool()> equalize_enabled;
  };

  static std::shared_ptr<AudioBgmServiceImpl> Create(
      Settings settings = Settings());

  AudioBgmServiceImpl(const AudioBgmServiceImpl&) = delete;
  AudioBgmServiceImpl& operator=(const AudioBgmServiceImpl&) = delete;
  ~AudioBgmServiceImpl() override;

  // RegisteredService.
  void Initialize() override { Init(); }

  // AudioBgmService.
  std::shared_ptr<AudioBgmService> GetShared() override;
  void Init() override;
  void Preload(int64_t id, const AudioBgmParams& params) override;
  void Start(int64_t id, const AudioBgmParams& params) override;
  void Stop(int64_t id) override;
  void Pause(int64_t id) override;
  void Resume(int64_t id) override;
  void Seek(int64_t id, int64_t position_ms, int64_t request_time_ms) override;
  void SetPitch(int64_t id, float pitch) override;
  void SetSpeedRate(int64_t id, float rate) override;
  void SetScratchSpeedRate(int64_t id, float rate) override;
  void SetActiveChannel(int64_t id, int32_t mode) override;
  void SetPlayoutVolume(int64_t id, int32_t volume) override;
  void SetPublishVolume(int64_t id, int32_t volume) override;
  void SetAllVolume(int32_t volume) override;
  void SetTrackIndex(int64_t id, int32_t index) override;
  void SetProgressInterval(int32_t ms) override;
  int32_t GetTrackCount(int64_t id) override;
  int64_t GetDurationMs(int64_t id) override;
  int64_t GetPositionMs(int64_t id) override;
  std::string GetMusicInfo(int64_t id, int64_t what) override;
  void SetPlayoutTrack(int64_t id,
                       std::shared_ptr<AudioTrackWriter> track) override;
  void SetPublishTrack(int64_t id,
                       std::shared_ptr<AudioTrackWriter> track) override;
  void Destroy(int64_t id) override;

  // AudioBgmEventSink.
  void OnPlayStart(const AudioBgmStartInfo& info) override;
  void OnPlayProgress(int64_t id, int64_t progress_ms,
                      int64_t duration_ms) override;
  void OnPlayEnd(int64_t id, int32_t code, const std::string& message,
                 AudioBgmPlayStats stats) override;
  void OnLoopRemain(int64_t id, int64_t remaining) override;
  void OnPreloadProgress(int64_t id, int32_t percent) override;
  void OnPreloadError(int64_t id, int32_t code,
                      const std::string& message) override;

  // For tests and status: the id's source, or null.
  std::shared_ptr<AudioBgmSource> GetSource(int64_t id);
  // The id's pending settings, or null.
  std::shared_ptr<BgmSourceParams> GetPendingParams(int64_t id);
  size_t source_count() const { return sources_.size(); }
  const std::shared_ptr<AudioBgmPcmCache>& pcm_cache() const {
    return cache_;
  }
  // Null while volume equalisation is off.
  const std::shared_ptr<AudioBgmVolumeEqualizer>& equalizer() const {
    return equalizer_;
  }
  int32_t global_volume() const { return global_volume_; }

 private:
  explicit AudioBgmServiceImpl(Settings settings);

  std::shared_ptr<AudioBgmSource> GetOrCreateSource(
      int64_t id, const AudioBgmParams& params);
  std::shared_ptr<BgmSourceParams> PendingParams(int64_t id);
  void UpdateEqualizer();
  void OnClearRequested(uint64_t value);

  const Settings settings_;
  bool initialized_ = false;
  std::map<int64_t, std::shared_ptr<AudioBgmSource>> sources_;
  std::map<int64_t, std::shared_ptr<BgmSourceParams>> pending_;
  std::shared_ptr<AudioBgmPcmCache> cache_;
  std::shared_ptr<AudioBgmVolumeEqualizer> equalizer_;
  int32_t global_volume_ = 60;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_IMPL_H_
