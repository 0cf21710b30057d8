// AudioBgmService: plays audio files and remote streams, each under a
// caller-chosen 64-bit id, into the playout tracks the caller hands it
// (service id 6 of the ServiceRegistry). Events come back as notifications
// of domain 1 under the id in decimal (audio_bgm_event_sink.h).
//
//   std::shared_ptr<AudioBgmService> bgm = GetAudioBgmService();
//   bgm->SetPlayoutTrack(7, raw_track->GetWriter());   // type 4 only
//   bgm->SetPlayoutVolume(7, 100);
//   AudioBgmParams params;
//   params.path = "/music/a.mp3";
//   bgm->Start(7, params);   // event 0 "7" {7, 0}, then 1 every 300 ms,
//                            // then 3 {7, 0} at the end
//   bgm->Destroy(7);
//
// A setter for an id without a source keeps its value until the id's source
// is made. Operations on ids without a source do nothing; the getters then
// give -1 (track count), 0 (duration, position) or "".
//
// Threading: every operation runs on "nuvela_main" (callers post there);
// the service takes no lock. GetDurationByPath runs on any thread and
// blocks while the decoder opens.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_event_sink.h"
#include "audio/engine2/bgm_service/audio_bgm_params.h"
#include "nuvela_base/core/service_registry.h"

namespace nuvela {

class AudioBgmService : public RegisteredService {
 public:
  ~AudioBgmService() override = default;

  virtual std::shared_ptr<AudioBgmService> GetShared() = 0;
  // Idempotent; the registry calls it once after making the service.
  virtual void Init() = 0;

  // Decodes ahead without playing; refused with event 5 (-4003) while two
  // sources keep whole files for replay.
  virtual void Preload(int64_t id, const AudioBgmParams& params) = 0;
  // Refused with event 0 (-4009) when 12 sources exist and the path is not
  // in the PCM cache.
  virtual void Start(int64_t id, const AudioBgmParams& params) = 0;
  virtual void Stop(int64_t id) = 0;
  virtual void Pause(int64_t id) = 0;
  virtual void Resume(int64_t id) = 0;
  // A negative position seeks to 0. |request_time_ms|, the monotonic ms of
  // the request, has a source playing at the file's pace start later by the
  // time since (up to 60 ms), where it would be had the seek taken none;
  // with 0 it starts at the position.
  virtual void Seek(int64_t id, int64_t position_ms,
                    int64_t request_time_ms) = 0;
  virtual void SetPitch(int64_t id, float pitch) = 0;
  // Clamped to 0.5..2.0 on a live source, stored as given before.
  virtual void SetSpeedRate(int64_t id, float rate) = 0;
  virtual void SetScratchSpeedRate(int64_t id, float rate) = 0;
  virtual void SetActiveChannel(int64_t id, int32_t mode) = 0;
  // 0..200, 100 unity.
  virtual void SetPlayoutVolume(int64_t id, int32_t volume) = 0;
  virtual void SetPublishVolume(int64_t id, int32_t volume) = 0;
  // Every source and pending setting, and every later one.
  virtual void SetAllVolume(int32_t volume) = 0;
  virtual void SetTrackIndex(int64_t id, int32_t index) = 0;
  // Clamped to 100..1000 ms; applies to every source.
  virtual void SetProgressInterval(int32_t ms) = 0;
  virtual int32_t GetTrackCount(int64_t id) = 0;
  // kBgmDurationUnknown (-1) for a stream without a length.
  virtual int64_t GetDurationMs(int64_t id) = 0;
  virtual int64_t GetPositionMs(int64_t id) = 0;
  virtual std::string GetMusicInfo(int64_t id, int64_t what) = 0;
  // Null removes the track (and keeps no setting for an id without one);
  // a track of another type than kBgmSourcePlayout is refused with a
  // warning.
  virtual void SetPlayoutTrack(int64_t id,
                               std::shared_ptr<AudioTrackWriter> track) = 0;
  // The same for kBgmSourcePublish.
  virtual void SetPublishTrack(int64_t id,
                               std::shared_ptr<AudioTrackWriter> track) = 0;
  // Stops the id's source and lets it go, with the id's pending settings.
  virtual void Destroy(int64_t id) = 0;

  // The duration of |path| in ms as a music decoder opens it, or -1 (also
  // for a stream without a length).
  static int64_t GetDurationByPath(const std::string& path);
};

// The registered service, made, initialised and registered under id 6 on
// first use; null only when it cannot be made.
std::shared_ptr<AudioBgmService> GetAudioBgmService();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_SERVICE_H_
