// AudioIOService: the hub of the audio engine (service id 5). Consumers
// never talk to the devices; they attach tracks. A capture consumer hands
// the writer face of a track as an output track and receives every
// processed 20 ms capture frame (16 kHz when the device runs at 16 kHz or
// less, else 48 kHz; at most two channels); a playout producer hands the
// reader face of a track as an input track, which the mixer reads one
// chunk (the I/O duration, 20 ms by default) at a time in the player's
// format. The recorder runs while an output track is attached, the player
// while an input track is.
//
//   std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
//   auto capture = nuvela::CreateAudioTrack(nuvela::kVoicePublish, "asr");
//   io->AddOutputTrack(capture->GetWriter());   // the recorder starts
//   capture->GetReader()->ReadFrame(20);          // processed capture
//   io->RemoveOutputTrack(capture->GetWriter());  // the recorder stops
//
// The devices come from the audio device service (id 4), which must be
// registered before the first track is attached; without it tracks stay
// attached but receive or give no audio.
//
// Threading: every operation may be called from any thread but the audio
// threads; the service's callbacks come from the device threads, the
// preprocessing thread and the mixer's cache thread.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/interceptor/audio_interceptor_filter.h"
#include "base/location.h"
#include "nuvela_base/core/service_registry.h"

namespace nuvela {

class AudioFilter;
class AudioPlayoutFilter;

// Figures of the state stores; a value is absent when never written.
struct AudioStateSnapshot {
  std::optional<int32_t> capture_level_before_filters;
  std::optional<int32_t> capture_level_after_filters;
  std::optional<int32_t> recorder_health;
  std::optional<int32_t> recorder_interruption;  // 2000 while interrupted
  std::optional<int32_t> player_health;
  std::optional<int32_t> playout_process_ms;
  std::optional<int16_t> playout_level;
};

class AudioIOService : public RegisteredService {
 public:
  // The positions AddPlayoutEffectFilter serves.
  static constexpr int32_t kPlayoutFilterPosition = 1;  // the echo reference
  static constexpr int32_t kPlayoutEffectPosition = 9;  // the whole mix

  ~AudioIOService() override = default;

  virtual std::shared_ptr<AudioIOService> GetSharedSelf() = 0;
  // Idempotent; the registry calls it once after making the service.
  virtual void Init() = 0;

  // Tracks.
  virtual void AddOutputTrack(std::shared_ptr<AudioTrackWriter> writer) = 0;
  virtual void RemoveOutputTrack(std::shared_ptr<AudioTrackWriter> writer) = 0;
  virtual int32_t GetOutputTrackCount() = 0;
  virtual void AddInputTrack(std::shared_ptr<AudioTrackReader> track) = 0;
  // The last one's removal stops the player. What a device request under
  // way took from the tracks meanwhile is played first: the call returns at
  // once, and the player stops (on "nuvela_main") once the device has asked
  // for that audio, or has asked for nothing for 6 s (it is taken for gone);
  // a track added before then keeps the player running.
  virtual void RemoveInputTrack(std::shared_ptr<AudioTrackReader> track) = 0;
  // Removes a track whose play was stopped: nothing of its audio reaches
  // the device once this returns. What it gave to what requests took and
  // have not handed the device yet is taken out (SilenceTakenPlayout); what
  // other tracks gave stays. The last track's removal then stops the player
  // unless other tracks' audio is still owed.
  virtual void DiscardInputTrack(std::shared_ptr<AudioTrackReader> track) = 0;
  // Takes what |track| gave out of what requests took from the tracks and
  // have not handed the device yet (a request under way takes it out before
  // it hands its audio); every other track's audio stays as it was mixed. For a stopped play
  // whose track its reader keeps silent meanwhile, until DiscardInputTrack.
  // Any thread: it takes a lock that nothing holds while waiting.
  virtual void SilenceTakenPlayout(std::shared_ptr<AudioTrackReader> track) = 0;
  // Tracks of |type| (an AudioTrackType), or all.
  virtual int32_t GetInputTrackCount(std::optional<int32_t> type) = 0;

  // Interceptors at the position of |config.id|; position 3 is not served.
  virtual void AddInterceptor(
      const base::Location& from_here,
      const AudioInterceptorConfig& config,
      std::weak_ptr<AudioInterceptorListener> listener) = 0;
  virtual void RemoveInterceptor(
      int32_t id,
      std::weak_ptr<AudioInterceptorListener> listener) = 0;

  // Filters.
  virtual void AddRecordFilter(int32_t position,
                               std::shared_ptr<AudioFilter> filter) = 0;
  virtual void RemoveRecordFilter(int32_t position,
                                  std::shared_ptr<AudioFilter> filter) = 0;
  virtual void AddPlayoutEffectFilter(
      int32_t position,
      std::shared_ptr<AudioPlayoutFilter> filter) = 0;
  virtual void RemovePlayoutEffectFilter(
      int32_t position,
      std::shared_ptr<AudioPlayoutFilter> filter) = 0;
  virtual void AddEarMonitoringFilter(
      int32_t position,
      std::shared_ptr<AudioFilter> filter) = 0;
  virtual void RemoveEarMonitoringFilter(
      int32_t position,
      std::shared_ptr<AudioFilter> filter) = 0;

  virtual AudioStateSnapshot GetAudioStateSnapshot() = 0;

  // Settings.
  virtual void SetAudioQuality(int32_t quality) = 0;
  virtual void SetCustom3AImplement(int64_t processor_creator,
                                    int64_t processor_destroyer,
                                    int64_t strategy_creator,
                                    int64_t strategy_destroyer) = 0;
  virtual void SetPlayoutVolume(int32_t volume) = 0;  // 0..150, 100 unity
  virtual int32_t GetPlayoutVolume() = 0;
  virtual void EnableMonitoring(bool enabled) = 0;
  virtual void SetMonitoringVolume(int32_t volume) = 0;
  // Playout produced but not yet handed to the player, ms; while a player
  // request is being served, what it took from the tracks as well.
  virtual int32_t GetPlayoutBufferedMs() = 0;
  // Playout bytes the player has been handed so far, and those taken from
  // the tracks by then (handed, or kept for the device's next request); the
  // latter is -1 while a request is under way, whose share is not known yet.
  // Once the handed count reaches a taken count, the device has had all the
  // audio the tracks gave until then.
  virtual int64_t GetPlayoutHandedBytes() = 0;
  virtual int64_t GetPlayoutTakenBytes() = 0;
  // Playout chunk duration (10 or 20 ms); 0 or less is ignored.
  virtual void SetIoDuration(int32_t ms) = 0;
  virtual void SetRecorder(
      std::shared_ptr<AudioRecorderCommonWrapper> recorder) = 0;
  virtual void SetPlayer(std::shared_ptr<AudioPlayerCommonWrapper> player) = 0;
  virtual void Enable3ASampling(bool enabled, const std::string& path) = 0;
  // An empty track restores the service's own echo reference.
  virtual void ReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track) = 0;
  virtual void Reset() = 0;
  virtual void SetMicToDspDelay(int32_t ms) = 0;

  // RegisteredService:
  void Initialize() override { Init(); }
};

// The service of id 5, made and initialised on first use.
std::shared_ptr<AudioIOService> GetAudioIOService();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_H_
