// AudioIOServiceImpl: the audio I/O service over the device recorder and
// player of the audio device service. The capture road runs on the
// recorder's thread (20 ms splitter, raw level, raw-capture interceptors,
// the preprocessor's capture track), the playout road on the player's
// thread (chunks of the I/O duration from the mixer, playout volume,
// mix interceptors and effect filter, echo reference, ear monitoring).
//
//   auto io = nuvela::AudioIOServiceImpl::Create();   // or GetAudioIOService
//   io->Init();
//   io->AddInputTrack(player_track->GetReader());      // the player starts
//
// Threading: see AudioIOService. OnCaptureData holds the recorder mutex for
// its whole run, OnPlayData the player mutex; device swaps, device stops
// and the playout effect filter take the same mutexes, so a callback never
// meets a half-swapped device. Capture tracks, recorder starts and stops and
// recorder swaps are decided together by the capture attachment
// (capture_attachment.h). Fields read on the audio threads and written
// elsewhere are atomic.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_IMPL_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/common/audio_notifications.h"
#include "audio/common/audio_state.h"
#include "audio/common/audio_util.h"
#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_device2/audio_io_statistics.h"
#include "audio/engine2/frame_splitter.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "audio/engine2/io_service/capture_attachment.h"
#include "audio/engine2/io_service/ear_monitoring.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "audio/engine2/io_service/preprocessor/audio_filter.h"
#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"
#include "audio/engine2/io_service/remote_audio_mixer.h"
#include "audio/engine2/io_service/taken_playout.h"
#include "audio/engine2/io_service/volume_processor.h"
#include "base/time/time.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class DispatchQueue;
class PresentationTimestamp;

class AudioIOServiceImpl : public AudioIOService,
                           public AudioRecorderDataSink,
                           public AudioPlayerDataSource,
                           public RemoteAudioMixerObserver,
                           public AudioPreprocessorObserver,
                           public EarMonitoringObserver,
                           public AudioPlayoutStateHolder,
                           public AudioCaptureStateHolder {
 public:
  // What tests replace; null members are the process-wide ones.
  struct Settings {
    // Times of the device-duration lines, the splitter and the mixer.
    const base::TickClock* clock = nullptr;
    // Capture timestamps and the splitter's stamps.
    PresentationTimestamp* timestamps = nullptr;
    // Where the started/stopped closures and the delay report run
    // ("nuvela_main").
    std::shared_ptr<DispatchQueue> main_queue;
  };

  // Delay report: first after 5 s, then every 10 s.
  static constexpr int64_t kFirstDelayReportSeconds = 5;
  static constexpr int64_t kDelayReportSeconds = 10;

  static std::shared_ptr<AudioIOServiceImpl> Create(const Settings& settings);
  static std::shared_ptr<AudioIOServiceImpl> Create() {
    return Create(Settings());
  }

  AudioIOServiceImpl(const AudioIOServiceImpl&) = delete;
  AudioIOServiceImpl& operator=(const AudioIOServiceImpl&) = delete;
  ~AudioIOServiceImpl() override;

  // AudioIOService:
  std::shared_ptr<AudioIOService> GetSharedSelf() override;
  void Init() override;
  void AddOutputTrack(std::shared_ptr<AudioTrackWriter> writer) override;
  void RemoveOutputTrack(std::shared_ptr<AudioTrackWriter> writer) override;
  int32_t GetOutputTrackCount() override;
  void AddInputTrack(std::shared_ptr<AudioTrackReader> track) override;
  void RemoveInputTrack(std::shared_ptr<AudioTrackReader> track) override;
  void DiscardInputTrack(std::shared_ptr<AudioTrackReader> track) override;
  void SilenceTakenPlayout(std::shared_ptr<AudioTrackReader> track) override;
  int32_t GetInputTrackCount(std::optional<int32_t> type) override;
  void AddInterceptor(const base::Location& from_here,
                      const AudioInterceptorConfig& config,
                      std::weak_ptr<AudioInterceptorListener> listener) override;
  void RemoveInterceptor(
      int32_t id,
      std::weak_ptr<AudioInterceptorListener> listener) override;
  void AddRecordFilter(int32_t position,
                       std::shared_ptr<AudioFilter> filter) override;
  void RemoveRecordFilter(int32_t position,
                          std::shared_ptr<AudioFilter> filter) override;
  void AddPlayoutEffectFilter(
      int32_t position,
      std::shared_ptr<AudioPlayoutFilter> filter) override;
  void RemovePlayoutEffectFilter(
      int32_t position,
      std::shared_ptr<AudioPlayoutFilter> filter) override;
  void AddEarMonitoringFilter(
      int32_t position,
      std::shared_ptr<AudioFilter> filter) override;
  void RemoveEarMonitoringFilter(
      int32_t position,
      std::shared_ptr<AudioFilter> filter) override;
  AudioStateSnapshot GetAudioStateSnapshot() override;
  void SetAudioQuality(int32_t quality) override;
  void SetCustom3AImplement(int64_t processor_creator,
                            int64_t processor_destroyer,
                            int64_t strategy_creator,
                            int64_t strategy_destroyer) override;
  void SetPlayoutVolume(int32_t volume) override;
  int32_t GetPlayoutVolume() override;
  void EnableMonitoring(bool enabled) override;
  void SetMonitoringVolume(int32_t volume) override;
  int32_t GetPlayoutBufferedMs() override;
  int64_t GetPlayoutHandedBytes() override;
  int64_t GetPlayoutTakenBytes() override;
  void SetIoDuration(int32_t ms) override;
  void SetRecorder(
      std::shared_ptr<AudioRecorderCommonWrapper> recorder) override;
  void SetPlayer(std::shared_ptr<AudioPlayerCommonWrapper> player) override;
  void Enable3ASampling(bool enabled, const std::string& path) override;
  void ReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track) override;
  void Reset() override;
  void SetMicToDspDelay(int32_t ms) override;

  // AudioRecorderDataSink (the recorder's thread):
  void OnCaptureData(int32_t sample_rate,
                     int32_t channels,
                     const void* data,
                     int32_t length,
                     uint32_t timestamp,
                     const AudioRecorderCommonWrapper* recorder) override;
  // AudioPlayerDataSource (the player's thread):
  void OnPlayData(int32_t sample_rate,
                  int32_t channels,
                  void* destination,
                  int32_t length,
                  const AudioPlayerCommonWrapper* player,
                  bool async_read) override;
  // RemoteAudioMixerObserver:
  void OnRemoteStreamBeforeVolume(AudioFrame* frame,
                                  const std::string& stream_id) override;
  void OnRemoteStreamAfterVolume(AudioFrame* frame,
                                 const std::string& stream_id) override;
  void OnSingleBgmPlayout(AudioFrame* frame,
                          const std::string& stream_id) override;
  // AudioPreprocessorObserver (the preprocessing thread):
  void OnCaptureAfter3A(AudioFrame* frame) override;
  void OnCaptureProcessed(AudioFrame* frame) override;
  // EarMonitoringObserver (the player's thread):
  void OnEarMonitoringFrame(AudioFrame* frame) override;

  // The device events (device threads), the recorder's and the player's.
  void OnRecorderError(int32_t first, int32_t second);
  void OnRecorderInterrupted();
  void OnRecorderResumed();
  void OnRecorderStarted(const AudioDeviceProperties& properties);
  void OnRecorderStopped();
  void OnPlayerError(int32_t first, int32_t second);
  void OnPlayerInterrupted();
  void OnPlayerResumed();
  void OnPlayerStarted(const AudioDeviceProperties& properties);
  void OnPlayerStopped();
  // The device layer's notifications 25 and 11.
  void OnDevicePropertiesChanged(const AudioDevicePropertiesChangedArgs& args);
  void OnRouteChanged(const AudioRouteChangedArgs& args);

  // Introspection for tests.
  bool recorder_running() const { return recorder_running_.load(); }
  int32_t route() const { return route_.load(); }
  int32_t io_duration_ms() const { return io_duration_ms_.load(); }
  bool DelayReportActiveForTesting();
  // Delay reports that ran (each logs one or two lines, which the log
  // pipeline drops while their figures stay in their ranges).
  int32_t delay_reports_for_testing() const { return delay_reports_.load(); }
  std::shared_ptr<AudioPreprocessor2> preprocessor() { return preprocessor_; }
  std::shared_ptr<EarMonitoring> ear_monitoring() { return ear_monitoring_; }
  AudioIoStatistics* statistics() { return statistics_.get(); }

 private:
  class RecorderEvents;
  class PlayerEvents;
  class CaptureRoad;
  struct PendingInterceptor {
    std::weak_ptr<AudioInterceptorListener> listener;
    AudioInterceptorConfig config;
    base::Location location;
  };

  explicit AudioIOServiceImpl(const Settings& settings);

  template <class Face>
  std::weak_ptr<Face> WeakFace(Face* face) {
    return std::weak_ptr<Face>(
        std::shared_ptr<Face>(weak_self_.lock(), face));
  }

  void EnsureDevices();
  // The first capture track came / the last went (the capture attachment's
  // lock held).
  void StartCapture();
  void StopCapture();
  void StartRecorder();
  void StartPlayer();
  void StopRecorder();
  void StopPlayer();
  void ResetCaptureState();
  void ResetPlayoutState();
  void UpdateEarMonitoring();
  void PostToMainQueue(base::OnceClosure task);
  // Whether the chunk holds audio the mixer took from the tracks.
  bool ProduceChunk(int32_t sample_rate,
                    int32_t channels,
                    size_t bytes,
                    int16_t* destination,
                    bool async_read);
  // RemoveInputTrack, and with |discard| DiscardInputTrack.
  void RemoveInputTrackAndSettle(std::shared_ptr<AudioTrackReader> track,
                                 bool discard);
  // The last track has left the mixer: drops what the carry holds of it
  // and says whether the player may stop now. False when a request took from
  // the tracks as they went (or is under way): the device is to play that
  // first, and its request that does settles the stop (SettleDeferredStop).
  bool SettleCarryOfRemovedTracks(uint64_t requests_before,
                                  bool serving_before);
  // The player mutex held: the shares of the tracks silenced since the last
  // call leave what requests took (the carry, and the request's own before
  // it is handed, |kept| bytes from the carry's start). True when a share
  // left.
  bool RemoveSilencedShares(size_t kept);
  // The player mutex held: nothing is carried.
  void ClearCarry();
  // On "nuvela_main", while the stop |generation| waits for the device: a
  // device that has asked for nothing for kDeviceGoneMs is not coming back
  // for what it is owed, and the player stops without it.
  void CheckDeviceGone(uint64_t generation);
  void PostDeviceGoneCheck(uint64_t generation, base::TimeDelta delay);
  base::TimeTicks Now() const;
  // At the end of a request (the player mutex held): a stop left to the
  // device is settled once the device has played what was taken.
  void SettleDeferredStop();
  // On "nuvela_main": the settled stop |generation| reaches the player,
  // unless a track came since.
  void FinishDeferredStop(uint64_t generation);
  // Turns |frame| mono where the loudspeaker's echo canceller wants it;
  // how it did.
  TakenPlayout::Mono ForceMonoPlayout(AudioFrame* frame);
  AudioInterceptorFilter* Interceptor(int32_t id);

  // Delay report, on "nuvela_main".
  void StartDelayReport();
  void StopDelayReportIfIdle();
  void ScheduleDelayReport(int64_t delay_seconds);
  void DoPrintProcessTimeTask(uint64_t generation);

  const Settings settings_;
  std::weak_ptr<AudioIOServiceImpl> weak_self_;
  bool initialized_ = false;
  std::atomic<bool> custom_3a_{false};
  std::shared_ptr<AudioPreprocessor2> preprocessor_;
  std::unique_ptr<VolumeProcessor> playout_volume_;

  std::mutex recorder_mutex_;
  std::mutex player_mutex_;
  std::shared_ptr<AudioRecorderCommonWrapper> recorder_;
  // Written under both the player mutex and this; read under either, so
  // that starting, stopping and the delay report do not wait for a request
  // the device thread is held in.
  std::mutex player_pointer_mutex_;
  std::shared_ptr<AudioPlayerCommonWrapper> player_;
  const AudioRecorderCommonWrapper* current_recorder_ = nullptr;
  const AudioPlayerCommonWrapper* current_player_ = nullptr;
  std::shared_ptr<FrameSplitter> splitter_;
  std::unique_ptr<AudioFrame> carry_frame_;
  std::atomic<int32_t> io_duration_ms_{20};
  std::atomic<int32_t> carry_ms_{0};
  // A player request is being served: the tracks are read, the carry not
  // yet counted again.
  std::atomic<bool> serving_playout_{false};
  // Player requests begun, so that a track's removal tells whether one took
  // from it meanwhile.
  std::atomic<uint64_t> playout_requests_{0};
  // Under the player mutex: bytes handed to the player, and whether what the
  // carry holds came from the tracks.
  uint64_t played_bytes_ = 0;
  bool carry_from_tracks_ = false;
  // The stop the last track's removal left to the device. Taken inside the
  // player mutex, never the other way round, and never held while waiting:
  // the removal does not wait for a request the device thread is held in.
  std::mutex stop_mutex_;
  std::atomic<bool> stop_deferred_{false};  // written under |stop_mutex_|
  // Under |stop_mutex_|: whether what the device owes is known yet (a
  // request under way at the removal tells at its end), the bytes played by
  // then, and the deferral's number, which a track added since moves on.
  bool stop_owed_known_ = false;
  uint64_t stop_owed_bytes_ = 0;
  uint64_t stop_generation_ = 0;
  // Under the player mutex: what the carry (and a request under way) holds
  // of each track, so that a stopped track's share leaves it alone.
  TakenPlayout taken_;
  // Tracks silenced (DiscardInputTrack, SilenceTakenPlayout) whose shares
  // have not left what was taken yet, and their count, moved on by each;
  // under |silenced_mutex_|, which is never held while waiting.
  std::mutex silenced_mutex_;
  TakenPlayout::Tracks silenced_;
  std::atomic<uint64_t> silenced_count_{0};
  // Under the player mutex: the count whose tracks' shares have left, and
  // the list taken to remove them.
  uint64_t removed_count_ = 0;
  TakenPlayout::Tracks removing_;
  // Published at the end of each request: bytes handed to the player, and
  // those plus what the carry keeps of the tracks' audio.
  std::atomic<int64_t> handed_bytes_{0};
  std::atomic<int64_t> taken_bytes_{0};
  // When the last request ended, in TimeTicks microseconds.
  std::atomic<int64_t> last_request_end_us_{0};
  std::atomic<bool> log_first_capture_{false};
  std::shared_ptr<AudioIoStatistics> statistics_;
  // By position; null where not served.
  std::shared_ptr<AudioInterceptorFilter> interceptors_[9];
  std::mutex interceptor_mutex_;
  std::map<std::string, std::shared_ptr<AudioInterceptorFilter>> per_stream_;
  std::vector<PendingInterceptor> pending_per_stream_;
  std::shared_ptr<AudioPlayoutFilter> playout_effect_filter_;
  std::shared_ptr<RemoteAudioMixer> mixer_;
  std::shared_ptr<EarMonitoring> ear_monitoring_;
  std::shared_ptr<AudioFrame> playout_mix_frame_;
  AudioLevelMeter capture_meter_;
  AudioLevelMeter playout_meter_;
  std::unique_ptr<PcmFormatConverter> mono_converter_;
  AudioFrame mono_scratch_;
  std::vector<int16_t> left_scratch_;   // recorder thread
  std::vector<int16_t> right_scratch_;  // recorder thread
  std::atomic<int32_t> route_{kAudioRouteUnknown};
  std::atomic<bool> recorder_running_{false};
  std::atomic<bool> monitoring_enabled_{false};
  std::atomic<int32_t> delay_reports_{0};

  std::mutex control_mutex_;  // the fields below
  bool volume_type_queried_ = false;
  uint64_t report_generation_ = 0;
  bool report_pending_ = false;
  base::TimeTicks recorder_start_time_;
  base::TimeTicks player_start_time_;

  std::shared_ptr<RecorderEvents> recorder_events_;
  std::shared_ptr<PlayerEvents> player_events_;
  // Declared last: the attachment calls into the road, the road into the
  // fields above.
  const std::unique_ptr<CaptureRoad> capture_road_;
  CaptureAttachment capture_attachment_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_IMPL_H_
