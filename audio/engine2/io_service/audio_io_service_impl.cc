/*
 * Connects the audio devices with the tracks. Capture is pushed: the recorder's buffers are cut
 * into 20 ms frames and passed to the preprocessor, which calls back after its stages so that
 * interceptors and ear monitoring see the frames. Playout is pulled: a device request mixes whole
 * chunks from the input tracks and keeps the surplus in a carry for the next one. The first input
 * track starts the player; when the last leaves, the player stops at once or after the carry has
 * been played. Init must run before tracks and settings arrive, since it makes the objects they
 * are forwarded to.
 */
#include "audio/engine2/io_service/audio_io_service_impl.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/value_range_log_filter.h"
#include "audio/engine2/audio_device2/audio_dump.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/presentation_timestamp.h"
#include "nuvela_base/logger/log_stream.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

// Length of the frames the splitter cuts, 960 samples per channel at 48 kHz. It is fixed:
// SetIoDuration changes the playout chunk and the preprocessor's setting, not this.
constexpr int32_t kCaptureFrameMs = 20;
// A playout device that has asked for nothing this long is taken for gone:
// the I/O watchdog judges a device broken after three 2 s windows without
// real-time audio. What the tracks' removal left it owing is dropped then,
// so that the player stops.
constexpr int64_t kDeviceGoneMs = 6000;
// Used when the configuration holds no dsp_version. ForceMonoPlayout asks for version 2, so the
// default lets it act.
constexpr int32_t kDefaultDspVersion = 2;
// The recorder-interruption figure of the snapshot.
constexpr int32_t kInterruptedIndicator = 2000;

// A macro and not a function, so that __FILE__ and __LINE__ name the place that logs.
#define IO_LOG(level, ...) \
  LogPrintTagged(level, __FILE__, __LINE__, &kAudioIoLogTag, __VA_ARGS__)

int32_t WholeMs(const AudioFrame& frame) {
  return static_cast<int32_t>(frame.DurationMs());
}

}  // namespace

// The recorder's and the player's event listeners share operation names,
// so each is a small object forwarding to the service.
class AudioIOServiceImpl::RecorderEvents : public AudioRecorderEventListener {
 public:
  // Weak, because the service owns this object: a strong pointer back would be a cycle, and
  // neither would ever be destroyed.
  explicit RecorderEvents(std::weak_ptr<AudioIOServiceImpl> service)
      : service_(std::move(service)) {}
  // Locking keeps the service alive for the length of the call. An event that comes after the
  // service's end is dropped; the other events follow the same pattern.
  void OnError(int32_t first, int32_t second) override {
    if (auto s = service_.lock())
      s->OnRecorderError(first, second);
  }
  void OnInterrupted() override {
    if (auto s = service_.lock())
      s->OnRecorderInterrupted();
  }
  void OnResumedFromInterruption() override {
    if (auto s = service_.lock())
      s->OnRecorderResumed();
  }
  void OnStarted(const AudioDeviceProperties& properties) override {
    if (auto s = service_.lock())
      s->OnRecorderStarted(properties);
  }
  void OnStopped() override {
    if (auto s = service_.lock())
      s->OnRecorderStopped();
  }

 private:
  const std::weak_ptr<AudioIOServiceImpl> service_;
};

// Holds the service weakly for the same reason as RecorderEvents.
class AudioIOServiceImpl::PlayerEvents : public AudioPlayerEventListener {
 public:
  explicit PlayerEvents(std::weak_ptr<AudioIOServiceImpl> service)
      : service_(std::move(service)) {}
  void OnError(int32_t first, int32_t second) override {
    if (auto s = service_.lock())
      s->OnPlayerError(first, second);
  }
  void OnInterrupted() override {
    if (auto s = service_.lock())
      s->OnPlayerInterrupted();
  }
  void OnResumedFromInterruption() override {
    if (auto s = service_.lock())
      s->OnPlayerResumed();
  }
  void OnStarted(const AudioDeviceProperties& properties) override {
    if (auto s = service_.lock())
      s->OnPlayerStarted(properties);
  }
  void OnStopped() override {
    if (auto s = service_.lock())
      s->OnPlayerStopped();
  }

 private:
  const std::weak_ptr<AudioIOServiceImpl> service_;
};

// Registers the factory only when the first lookup finds nothing, so an implementation registered
// earlier is used in place of this one. The second lookup then goes through the registry like any
// other.
std::shared_ptr<AudioIOService> GetAudioIOService() {
  std::shared_ptr<AudioIOService> service;
  if (ServiceRegistry::GetService(kAudioIoServiceId, &service))
    return service;
  ServiceRegistry::GetInstance()->RegisterFactory(
      kAudioIoServiceId, [] { return AudioIOServiceImpl::Create(); });
  ServiceRegistry::GetService(kAudioIoServiceId, &service);
  return service;
}

// The capture attachment's side of the service: the preprocessor's capture
// tracks and the recorder, called with the attachment lock held.
class AudioIOServiceImpl::CaptureRoad : public CaptureAttachment::Road {
 public:
  // Only stores the pointer: the road is made in the service's constructor, before Init has
  // created the preprocessor. The service owns the road, so a raw pointer is enough.
  explicit CaptureRoad(AudioIOServiceImpl* service) : service_(service) {}

  int32_t CaptureTrackCount() override {
    return service_->preprocessor_->GetOutputTrackCount();
  }
  void AttachCaptureTrack(
      const std::shared_ptr<AudioTrackWriter>& track) override {
    service_->preprocessor_->AddCaptureTrack(track);
  }
  void DetachCaptureTrack(
      const std::shared_ptr<AudioTrackWriter>& track) override {
    service_->preprocessor_->RemoveCaptureTrack(track);
    IO_LOG(0, "%sremove output track [%s], instance: %p", "",
           track->GetId().c_str(), static_cast<void*>(track.get()));
  }
  // The device is started and stopped inside the attachment lock, so that its state cannot drift
  // from the track list while tracks come and go on several threads.
  void StartCapture() override { service_->StartCapture(); }
  void StopCapture() override { service_->StopCapture(); }

 private:
  AudioIOServiceImpl* const service_;
};

// The one way to a usable instance: the weak self pointer and the two listeners need an existing
// shared_ptr, which the constructor does not have yet. They must be in place before Init registers
// observers and before EnsureDevices hands the listeners out.
std::shared_ptr<AudioIOServiceImpl> AudioIOServiceImpl::Create(
    const Settings& settings) {
  std::shared_ptr<AudioIOServiceImpl> service(new AudioIOServiceImpl(settings));
  service->weak_self_ = service;
  service->recorder_events_ = std::make_shared<RecorderEvents>(service);
  service->player_events_ = std::make_shared<PlayerEvents>(service);
  return service;
}

// The attachment is given the road's raw pointer here, so capture_road_ has to be declared before
// capture_attachment_: members are initialised in the order of declaration, not of this list.
AudioIOServiceImpl::AudioIOServiceImpl(const Settings& settings)
    : settings_(settings),
      capture_road_(std::make_unique<CaptureRoad>(this)),
      capture_attachment_(capture_road_.get()) {}

// Defined in this file because CaptureRoad is complete here, which the unique_ptr holding it needs
// for deletion.
AudioIOServiceImpl::~AudioIOServiceImpl() = default;

std::shared_ptr<AudioIOService> AudioIOServiceImpl::GetSharedSelf() {
  return weak_self_.lock();
}

// A second call returns at once. The clock, timestamps and queue of the settings are optional
// throughout: where one is null, the system-wide counterpart is used.
void AudioIOServiceImpl::Init() {
  if (initialized_)
    return;
  playout_volume_ = CreateVolumeProcessor();
  splitter_ = CreateFrameSplitter(kCaptureFrameMs, settings_.timestamps,
                                  settings_.clock);
  statistics_ = std::make_shared<AudioIoStatistics>();
  AudioPreprocessor2::Settings preprocessor_settings;
  preprocessor_settings.clock = settings_.clock;
  preprocessor_settings.timestamps = settings_.timestamps;
  preprocessor_ = AudioPreprocessor2::Create(
      WeakFace<AudioPreprocessorObserver>(this), preprocessor_settings);
  preprocessor_->Init();
  EarMonitoring::Settings ear_settings;
  ear_settings.clock = settings_.clock;
  ear_monitoring_ =
      EarMonitoring::Create(WeakFace<EarMonitoringObserver>(this), ear_settings);
  RemoteAudioMixer::Settings mixer_settings;
  mixer_settings.clock = settings_.clock;
  mixer_ = RemoteAudioMixer::Create(WeakFace<RemoteAudioMixerObserver>(this),
                                    mixer_settings);
  // One filter for each fixed point of the two paths. The point after a remote stream's volume is
  // left out, because it has a filter per stream, made in AddInputTrack and kept in per_stream_.
  for (int32_t id :
       {kInterceptor_RawCapture, kInterceptor_After3A, kInterceptor_AfterEffect,
        kInterceptor_PlayoutMixAll,
        kInterceptor_RemoteSingleStreamBeforeVolumeAdjust,
        kInterceptor_EarMonitoring, kInterceptor_SingleBgmPlayout}) {
    interceptors_[id] =
        std::make_shared<AudioInterceptorFilter>(id, settings_.clock);
  }
  // Registered last: both handlers use the preprocessor and ear monitoring, which must exist by
  // the time a notification arrives.
  std::shared_ptr<AudioIOServiceImpl> self = weak_self_.lock();
  AddAudioNotificationObserver(kAudioDevicePropertiesChanged, self,
                               &AudioIOServiceImpl::OnDevicePropertiesChanged);
  AddAudioNotificationObserver(kAudioRouteChanged, self,
                               &AudioIOServiceImpl::OnRouteChanged);
  initialized_ = true;
}

// Tracks --------------------------------------------------------------------

void AudioIOServiceImpl::AddOutputTrack(
    std::shared_ptr<AudioTrackWriter> writer) {
  if (!writer)
    return;
  // The attachment decides whether the recorder has to run and comes back through CaptureRoad, to
  // StartCapture for instance.
  capture_attachment_.Attach(writer);
  IO_LOG(0, "%sadd output track [%s], instance: %p", "",
         writer->GetId().c_str(), static_cast<void*>(writer.get()));
}

void AudioIOServiceImpl::RemoveOutputTrack(
    std::shared_ptr<AudioTrackWriter> writer) {
  if (!writer)
    return;
  capture_attachment_.Detach(writer);
}

// Runs when the capture attachment wants the recorder on. The devices are made first, as
// StartRecorder does nothing without a recorder.
void AudioIOServiceImpl::StartCapture() {
  EnsureDevices();
  statistics_->StartMonitoring(AudioIoStatistics::kCapture);
  StartRecorder();
  bool query = false;
  {
    // Test and set under one lock, so that a single start asks for the volume type, and the device
    // service is called with the lock released. Later changes arrive through
    // OnDevicePropertiesChanged.
    std::lock_guard<std::mutex> guard(control_mutex_);
    query = !volume_type_queried_;
    volume_type_queried_ = true;
  }
  std::shared_ptr<AudioDeviceService> devices;
  if (query && ServiceRegistry::GetService(kAudioDeviceServiceId, &devices)) {
    preprocessor_->SetVolumeType(
        devices->GetCurrentDeviceStatus(kAudioSourceRecorder).volume_type);
  }
  StartDelayReport();
}

// The levels are reset here and again in OnRecorderStopped, because a capture callback that is
// still running until the stop can set them once more.
void AudioIOServiceImpl::StopCapture() {
  statistics_->StopMonitoring(AudioIoStatistics::kCapture);
  ResetCaptureState();
  StopRecorder();
  StopDelayReportIfIdle();
  IO_LOG(0, "%sstop microphone.", "");
}

int32_t AudioIOServiceImpl::GetOutputTrackCount() {
  return preprocessor_->GetOutputTrackCount();
}

// Puts the track into the mixer, takes back a pending stop and starts the player if this is the
// first track. The counts read before the add are compared with those after it, so that the
// notification and the start happen on a real change and not on every call.
void AudioIOServiceImpl::AddInputTrack(std::shared_ptr<AudioTrackReader> track) {
  if (!track)
    return;
  const std::string id = track->GetId();
  const int32_t count = mixer_->GetTrackCount();
  // The stream's filter has to be in the map before the mixer can deliver its frames, or the first
  // of them would pass the listeners by. Listeners added before the stream existed are replayed
  // from the pending list. A track whose id is known already shares the filter there is.
  if (track->GetType() == kRemoteAudioJitterBuffer) {
    std::lock_guard<std::mutex> guard(interceptor_mutex_);
    if (per_stream_.find(id) == per_stream_.end()) {
      auto filter = std::make_shared<AudioInterceptorFilter>(
          kInterceptor_RemoteSingleStreamAfterVolumeAdjust, settings_.clock);
      for (const PendingInterceptor& p : pending_per_stream_)
        filter->AddInterceptor(p.location, p.config, p.listener);
      per_stream_[id] = std::move(filter);
    }
  }
  const int32_t remote_count =
      mixer_->GetTrackCountOfType(kRemoteAudioJitterBuffer);
  mixer_->AddTrack(track);
  {
    // A stop the last track's removal left to the device is off: the player
    // plays on, what it owes and then this track.
    std::lock_guard<std::mutex> stop(stop_mutex_);
    // A new generation makes the posted stop and the posted device check return without effect,
    // even if one of them is about to run.
    ++stop_generation_;
    stop_deferred_ = false;
  }
  const int32_t bgm_count = mixer_->GetTrackCountOfType(kBgmSourcePlayout);
  std::shared_ptr<AudioPlayoutState> state = AudioPlayoutStateHolder::Get();
  state->playout_track_count.Set(mixer_->GetTrackCount());
  state->bgm_track_count.Set(bgm_count);
  const int32_t new_remote_count =
      mixer_->GetTrackCountOfType(kRemoteAudioJitterBuffer);
  if (new_remote_count != remote_count) {
    PostAudioNotification(
        kAudioRemoteTrackCountChanged,
        AudioTrackCountChangedArgs{static_cast<uint32_t>(remote_count),
                                   static_cast<uint32_t>(new_remote_count)});
  }
  if (bgm_count > 0)
    preprocessor_->SetHasBgmPlayout(true);
  // Only the step from no track to some starts the player. If the last removal's stop was still
  // deferred, the player is running already, and Start is simply called on it again.
  if (count == 0 && mixer_->GetTrackCount() > 0) {
    EnsureDevices();
    statistics_->StartMonitoring(AudioIoStatistics::kPlayout);
    StartPlayer();
    StartDelayReport();
  }
  IO_LOG(0, "%sadd input track, id is [%s], instance: %p", "", id.c_str(),
         static_cast<void*>(track.get()));
}

// Removes the track and also takes out what was mixed from it but not yet handed to the device.
// RemoveInputTrack lets that rest be heard.
void AudioIOServiceImpl::DiscardInputTrack(
    std::shared_ptr<AudioTrackReader> track) {
  if (!track)
    return;
  RemoveInputTrackAndSettle(std::move(track), /*discard=*/true);
}

void AudioIOServiceImpl::SilenceTakenPlayout(
    std::shared_ptr<AudioTrackReader> track) {
  if (!track)
    return;
  // A request takes the list before it hands its audio, under the player
  // mutex; a removal that finds no request under way takes it too.
  std::lock_guard<std::mutex> lock(silenced_mutex_);
  // The push comes before the count, both under the lock. RemoveSilencedShares compares the count
  // without the lock, and once it sees the new value it finds the track in the list.
  silenced_.push_back(track);
  silenced_count_.fetch_add(1);
}

// Audio already taken from the track still plays: if it was the last track, the player's stop may
// wait for it.
void AudioIOServiceImpl::RemoveInputTrack(
    std::shared_ptr<AudioTrackReader> track) {
  if (!track)
    return;
  RemoveInputTrackAndSettle(std::move(track), /*discard=*/false);
}

// Common part of both removals. It notes the state before the track goes, takes the track out of
// the mixer and then judges from the difference what must stop. The order is essential: counts and
// the request marks are read before RemoveTrack, silencing comes after it.
void AudioIOServiceImpl::RemoveInputTrackAndSettle(
    std::shared_ptr<AudioTrackReader> track,
    bool discard) {
  const std::string id = track->GetId();
  const int32_t count = mixer_->GetTrackCount();
  const int32_t remote_count =
      mixer_->GetTrackCountOfType(kRemoteAudioJitterBuffer);
  // Read before the track leaves the mixer: a request under way then, or
  // begun since, may have taken from it. The count first, so that a request
  // begun before it is seen under way unless it had ended.
  const uint64_t requests_before = playout_requests_.load();
  const bool serving_before = serving_playout_.load();
  mixer_->RemoveTrack(track);
  // After the track left the mixer: a request begun since cannot hold its
  // audio, one begun before takes its share out before it hands its audio.
  if (discard)
    SilenceTakenPlayout(track);
  {
    // A frame being intercepted at this moment is not disturbed: OnRemoteStreamAfterVolume holds
    // its own shared pointer to the filter.
    std::lock_guard<std::mutex> guard(interceptor_mutex_);
    per_stream_.erase(id);
  }
  const int32_t new_count = mixer_->GetTrackCount();
  std::shared_ptr<AudioPlayoutState> state = AudioPlayoutStateHolder::Get();
  state->playout_track_count.Set(new_count);
  const int32_t new_remote_count =
      mixer_->GetTrackCountOfType(kRemoteAudioJitterBuffer);
  if (new_remote_count != remote_count) {
    PostAudioNotification(
        kAudioRemoteTrackCountChanged,
        AudioTrackCountChangedArgs{static_cast<uint32_t>(remote_count),
                                   static_cast<uint32_t>(new_remote_count)});
  }
  // Only the removal that empties the mixer gets here; removing an unknown track from an empty
  // mixer leaves the player alone. A false answer from the settling means the stop is left to
  // SettleDeferredStop or CheckDeviceGone.
  if (count > 0 && new_count == 0) {
    statistics_->StopMonitoring(AudioIoStatistics::kPlayout);
    ResetPlayoutState();
    if (SettleCarryOfRemovedTracks(requests_before, serving_before))
      StopPlayer();
  }
  if (new_remote_count == 0)
    StopDelayReportIfIdle();
  const int32_t bgm_count = mixer_->GetTrackCountOfType(kBgmSourcePlayout);
  if (bgm_count == 0)
    preprocessor_->SetHasBgmPlayout(false);
  state->bgm_track_count.Set(bgm_count);
  IO_LOG(0, "%sremove input track, id is [%s], instance: %p", "", id.c_str(),
         static_cast<void*>(track.get()));
}

// Decides what becomes of the carry once no track is left. True means the carry is gone and the
// caller may stop the player now; false means a stop was deferred until the device has played what
// is owed. Where both are held, player_mutex_ is locked before stop_mutex_, here as in OnPlayData,
// CheckDeviceGone and OnPlayerStopped; the other order could deadlock.
bool AudioIOServiceImpl::SettleCarryOfRemovedTracks(uint64_t requests_before,
                                                    bool serving_before) {
  // The player mutex is held for a whole request, and the device thread can
  // be held up inside one for seconds: the removal does not wait for it. A
  // request holding it now is under way, and so has taken from the tracks.
  std::unique_lock<std::mutex> player(player_mutex_, std::try_to_lock);
  std::lock_guard<std::mutex> stop(stop_mutex_);
  ++stop_generation_;
  stop_deferred_ = false;
  // Holding the player mutex means that no request is running, so the carry and its shares may be
  // changed here.
  if (player.owns_lock()) {
    // If the discarded tracks' shares were the last in the carry, what is left is no longer track
    // audio and nothing is owed for it.
    if (RemoveSilencedShares(carry_frame_ ? carry_frame_->size() : 0) &&
        !taken_.HoldsShares()) {
      carry_from_tracks_ = false;
    }
    // A request ran across the removal if one was being served before it or the count has moved
    // since. Without one, the carry is dropped instead of being played out.
    const bool taken =
        serving_before || playout_requests_.load() != requests_before;
    if (!taken || !carry_frame_ || !carry_from_tracks_ ||
        carry_frame_->size() == 0) {
      // What is left over is the removed tracks' audio: the player's stop
      // may reach the device after the next track started, and keeps the
      // carry then, so it goes here.
      ClearCarry();
      return true;
    }
    // The debt is an absolute position in the bytes played: with 100000 played and 1920 in the
    // carry, the stop is due once 101920 have been handed over.
    stop_owed_known_ = true;
    stop_owed_bytes_ = played_bytes_ + carry_frame_->size();
  } else {
    // The running request has not yet settled its carry, so the amount cannot be known here.
    // SettleDeferredStop works it out at the end of that request.
    stop_owed_known_ = false;
  }
  // What a request took from the tracks as they went is the end of their
  // audio, handed on in part already: the device plays the rest before the
  // player stops, whenever it asks next, unless it is gone.
  stop_deferred_ = true;
  // Covers a device that does not ask again: without this check the deferred stop would wait
  // forever for a request.
  PostDeviceGoneCheck(stop_generation_,
                      base::TimeDelta::FromMilliseconds(kDeviceGoneMs));
  return false;
}

// Takes the audio of silenced tracks out of the first kept bytes of the carry and tells whether
// something was removed. The caller holds player_mutex_, which guards the carry, taken_, removing_
// and removed_count_.
bool AudioIOServiceImpl::RemoveSilencedShares(size_t kept) {
  // The usual case, with nothing silenced since the last call, costs one atomic read and no lock,
  // as this runs in every served request.
  if (silenced_count_.load() == removed_count_)
    return false;
  {
    std::lock_guard<std::mutex> lock(silenced_mutex_);
    // Read again under the lock so that the count matches the list being taken: a track silenced
    // since the first read is in both.
    removed_count_ = silenced_count_.load();
    // The emptied list's storage goes back: nothing is allocated here.
    removing_.swap(silenced_);
  }
  // A silenced track gives nothing from then on (its reader is silent, or
  // it left the mixer), so once its shares are out nothing of it is taken.
  bool removed = false;
  // Without a carry there is nothing to clean, and the list is just dropped. The minimum keeps the
  // removal inside the frame.
  if (carry_frame_ && kept > 0) {
    removed = taken_.Remove(removing_, carry_frame_->MutableData(),
                            std::min(kept, carry_frame_->size()));
  }
  removing_.clear();
  return removed;
}

// Drops the carry together with everything that describes it. The records in taken_ refer to bytes
// of that frame and would be meaningless without it. Callers hold player_mutex_.
void AudioIOServiceImpl::ClearCarry() {
  carry_frame_.reset();
  carry_ms_ = 0;
  carry_from_tracks_ = false;
  taken_.Clear();
}

// The injected clock if there is one, else the system's tick clock.
base::TimeTicks AudioIOServiceImpl::Now() const {
  return settings_.clock ? settings_.clock->NowTicks() : base::TimeTicks::Now();
}

// The task holds the service weakly, so a pending check does not prolong its life, and carries the
// generation it was posted for, by which CheckDeviceGone knows whether it still applies.
void AudioIOServiceImpl::PostDeviceGoneCheck(uint64_t generation,
                                             base::TimeDelta delay) {
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<AudioIOServiceImpl> weak, uint64_t generation) {
        if (std::shared_ptr<AudioIOServiceImpl> self = weak.lock())
          self->CheckDeviceGone(generation);
      },
      weak_self_, generation);
  if (settings_.main_queue)
    settings_.main_queue->PostDelayedTask(FROM_HERE, std::move(task), delay);
  else
    PostDelayedTaskToMain(FROM_HERE, std::move(task), delay);
}

// Ends a deferred stop when the device has been silent for the full 6 s. Until then it posts
// itself again for the time still missing: a last request 2000 ms ago gives a new check in 4000
// ms.
void AudioIOServiceImpl::CheckDeviceGone(uint64_t generation) {
  const base::TimeDelta gone = base::TimeDelta::FromMilliseconds(kDeviceGoneMs);
  {
    // A request under way holds the player mutex: stopping the player would
    // wait for it, and its end settles the stop anyway.
    std::unique_lock<std::mutex> player(player_mutex_, std::try_to_lock);
    std::lock_guard<std::mutex> stop(stop_mutex_);
    // A newer track, removal or player stop has raised the generation, or the debt has been
    // settled meanwhile: this check is out of date.
    if (generation != stop_generation_ || !stop_deferred_.load())
      return;
    if (player.owns_lock()) {
      const base::TimeDelta silent =
          Now() - base::TimeTicks::FromInternalValue(
                      last_request_end_us_.load());
      if (silent < gone) {
        PostDeviceGoneCheck(generation, gone - silent);
        return;
      }
      IO_LOG(1, "%splayout device silent %lld ms: its owed audio is dropped.",
             "", static_cast<long long>(silent.InMilliseconds()));
      ClearCarry();
      // Also invalidates a check that may still be posted for the old generation.
      ++stop_generation_;
      stop_deferred_ = false;
    } else {
      // A request is under way, so the device is alive; look again after a full period.
      PostDeviceGoneCheck(generation, gone);
      return;
    }
  }
  // Both locks are released by now: Stop waits for the device's callback, which needs
  // player_mutex_. The count is asked again because a track may have come in between.
  if (mixer_->GetTrackCount() == 0)
    StopPlayer();
}

// Called at the end of a request, with player_mutex_ held, to see whether the owed audio is out.
// Say 1920 bytes were owed and requests take 1024: the first leaves 896 open, the second passes
// the mark and the stop is posted. A track that has come since ends the matter without a stop.
void AudioIOServiceImpl::SettleDeferredStop() {
  std::lock_guard<std::mutex> stop(stop_mutex_);
  if (!stop_deferred_ || mixer_->GetTrackCount() > 0)
    return;
  if (!stop_owed_known_) {
    // The request under way at the removal has ended: what it left in the
    // carry of the tracks' audio is owed.
    if (carry_frame_ && carry_from_tracks_ && carry_frame_->size() > 0) {
      stop_owed_known_ = true;
      stop_owed_bytes_ = played_bytes_ + carry_frame_->size();
      return;
    }
  } else if (played_bytes_ < stop_owed_bytes_) {
    return;
  }
  // What the carry still holds is silence made after the tracks' end, so nothing audible is lost.
  ClearCarry();
  stop_deferred_ = false;
  // Stopping waits for the device's callback, this one: it is posted.
  PostToMainQueue(base::BindOnce(
      [](std::weak_ptr<AudioIOServiceImpl> weak, uint64_t generation) {
        if (std::shared_ptr<AudioIOServiceImpl> self = weak.lock())
          self->FinishDeferredStop(generation);
      },
      weak_self_, stop_generation_));
}

// The posted end of a deferred stop. The generation is checked under the lock, but the player is
// stopped after its release, since Stop waits for a callback that may want stop_mutex_.
void AudioIOServiceImpl::FinishDeferredStop(uint64_t generation) {
  {
    std::lock_guard<std::mutex> stop(stop_mutex_);
    if (generation != stop_generation_)
      return;  // a track came since, or another removal deferred anew
  }
  if (mixer_->GetTrackCount() == 0)
    StopPlayer();
}

int32_t AudioIOServiceImpl::GetInputTrackCount(std::optional<int32_t> type) {
  return type ? mixer_->GetTrackCountOfType(*type) : mixer_->GetTrackCount();
}

// Devices -------------------------------------------------------------------

void AudioIOServiceImpl::EnsureDevices() {
  // Makes whichever device is missing, regardless of which direction asked. Without a device
  // service nothing is made, and StartRecorder and StartPlayer then return without effect.
  std::shared_ptr<AudioDeviceService> devices;
  if (!ServiceRegistry::GetService(kAudioDeviceServiceId, &devices))
    return;
  std::shared_ptr<AudioRecorderCommonWrapper> new_recorder;
  {
    std::lock_guard<std::mutex> guard(recorder_mutex_);
    if (!recorder_) {
      recorder_ = devices->CreateRecorder();
      // The raw pointer identifies whose callbacks are accepted: OnCaptureData drops buffers from
      // another recorder.
      current_recorder_ = recorder_.get();
      new_recorder = recorder_;
    }
  }
  // Non-null only in the call that created the recorder, so sink and listener are set once, and
  // outside recorder_mutex_, which the data callback needs.
  if (new_recorder) {
    new_recorder->SetDataSink(WeakFace<AudioRecorderDataSink>(this));
    new_recorder->SetEventListener(recorder_events_);
  }
  std::shared_ptr<AudioPlayerCommonWrapper> new_player;
  bool has_player;
  {
    // Asked under the short pointer mutex first: player_mutex_ is held for whole requests, and a
    // call made while the player runs would have to wait for one.
    std::lock_guard<std::mutex> guard(player_pointer_mutex_);
    has_player = player_ != nullptr;
  }
  if (!has_player) {
    // No request runs before there is a player: the player mutex is free.
    std::lock_guard<std::mutex> guard(player_mutex_);
    // player_ is written with both mutexes held, so holding either of them is enough to read it.
    std::lock_guard<std::mutex> pointer(player_pointer_mutex_);
    if (!player_) {
      player_ = devices->CreatePlayer();
      current_player_ = player_.get();
      new_player = player_;
    }
  }
  if (new_player) {
    new_player->SetDataSource(WeakFace<AudioPlayerDataSource>(this));
    new_player->SetEventListener(player_events_);
  }
}

// Devices are started and stopped outside their mutex: a stop waits for the
// device's running callback, which holds that mutex.
void AudioIOServiceImpl::StartRecorder() {
  std::shared_ptr<AudioRecorderCommonWrapper> recorder;
  {
    // The shared pointer is copied under the lock and used after it, so the recorder stays alive
    // even if SetRecorder replaces it meanwhile.
    std::lock_guard<std::mutex> guard(recorder_mutex_);
    recorder = recorder_;
  }
  if (!recorder)
    return;
  recorder->Start();
  // Start time for the duration that StopRecorder logs.
  std::lock_guard<std::mutex> guard(control_mutex_);
  recorder_start_time_ = settings_.clock ? settings_.clock->NowTicks()
                                         : base::TimeTicks::Now();
}

// Takes the pointer mutex and not player_mutex_, so that a request under way does not hold up the
// start.
void AudioIOServiceImpl::StartPlayer() {
  std::shared_ptr<AudioPlayerCommonWrapper> player;
  {
    std::lock_guard<std::mutex> guard(player_pointer_mutex_);
    player = player_;
  }
  if (!player)
    return;
  player->Start();
  std::lock_guard<std::mutex> guard(control_mutex_);
  player_start_time_ = settings_.clock ? settings_.clock->NowTicks()
                                       : base::TimeTicks::Now();
}

// The recorder is stopped outside recorder_mutex_, because the callback that Stop waits for takes
// it. What follows only logs how long the recorder ran.
void AudioIOServiceImpl::StopRecorder() {
  std::shared_ptr<AudioRecorderCommonWrapper> recorder;
  {
    std::lock_guard<std::mutex> guard(recorder_mutex_);
    recorder = recorder_;
  }
  if (!recorder)
    return;
  recorder->Stop();
  const base::TimeTicks now =
      settings_.clock ? settings_.clock->NowTicks() : base::TimeTicks::Now();
  int64_t ms;
  {
    std::lock_guard<std::mutex> guard(control_mutex_);
    ms = (now - recorder_start_time_).InMilliseconds();
  }
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag,
                 "%sstop recorder, duration time: %lld", "",
                 static_cast<long long>(ms));
}

// Must not be called with player_mutex_ held: Stop waits for the running request, which holds that
// mutex to its end. The pointer mutex suffices for fetching the player.
void AudioIOServiceImpl::StopPlayer() {
  std::shared_ptr<AudioPlayerCommonWrapper> player;
  {
    std::lock_guard<std::mutex> guard(player_pointer_mutex_);
    player = player_;
  }
  if (!player)
    return;
  player->Stop();
  const base::TimeTicks now =
      settings_.clock ? settings_.clock->NowTicks() : base::TimeTicks::Now();
  int64_t ms;
  {
    std::lock_guard<std::mutex> guard(control_mutex_);
    ms = (now - player_start_time_).InMilliseconds();
  }
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag,
                 "%sstop player, duration time: %lld", "",
                 static_cast<long long>(ms));
}

// Swaps the recorder and carries the running state over. Null is refused, so the current recorder
// stays.
void AudioIOServiceImpl::SetRecorder(
    std::shared_ptr<AudioRecorderCommonWrapper> recorder) {
  if (!recorder) {
    IO_LOG(1, "%sset empty recorder!", "");
    return;
  }
  // The old recorder's state and the new one's start are one decision with
  // the tracks coming and going.
  capture_attachment_.ReplaceRecorder([&] {
    std::shared_ptr<AudioRecorderCommonWrapper> old;
    {
      std::lock_guard<std::mutex> guard(recorder_mutex_);
      if (recorder == recorder_)
        return;
      // Switched before the old recorder is stopped: from here on its remaining buffers are
      // dropped in OnCaptureData and do not mix with the new one's.
      current_recorder_ = recorder.get();
      old = recorder_;
    }
    IO_LOG(0, "%sset new recorder: %lx", "",
           static_cast<unsigned long>(
               reinterpret_cast<uintptr_t>(recorder.get())));
    // recorder_ is still the old one at this point, and that is what StopRecorder stops. It must
    // therefore be replaced only afterwards.
    const bool was_running = old && old->IsRunning();
    if (was_running)
      StopRecorder();
    {
      std::lock_guard<std::mutex> guard(recorder_mutex_);
      recorder_ = recorder;
    }
    // Sink and listener are set before the start, so that the first buffer and the started event
    // are not missed.
    recorder->SetDataSink(WeakFace<AudioRecorderDataSink>(this));
    recorder->SetEventListener(recorder_events_);
    if (was_running)
      StartRecorder();
  });
}

// The same sequence as in SetRecorder, without the attachment lock: accept the new player's
// requests, stop the old player, replace the pointer, connect the new one and start it if the old
// one ran.
void AudioIOServiceImpl::SetPlayer(
    std::shared_ptr<AudioPlayerCommonWrapper> player) {
  if (!player) {
    IO_LOG(1, "%sset empty player!", "");
    return;
  }
  std::shared_ptr<AudioPlayerCommonWrapper> old;
  {
    std::lock_guard<std::mutex> guard(player_mutex_);
    if (player == player_)
      return;
    // From here on the old player's requests are answered with silence and take nothing from the
    // tracks or the carry.
    current_player_ = player.get();
    old = player_;
  }
  IO_LOG(0, "%sset new player: %lx", "",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(player.get())));
  const bool was_running = old && old->IsRunning();
  if (was_running)
    StopPlayer();
  {
    // Both mutexes for the write, in the same order as in EnsureDevices.
    std::lock_guard<std::mutex> guard(player_mutex_);
    std::lock_guard<std::mutex> pointer(player_pointer_mutex_);
    player_ = player;
  }
  player->SetDataSource(WeakFace<AudioPlayerDataSource>(this));
  player->SetEventListener(player_events_);
  if (was_running)
    StartPlayer();
}

// Clears the published capture figures, so that GetAudioStateSnapshot does not go on showing the
// levels of a stopped recorder.
void AudioIOServiceImpl::ResetCaptureState() {
  std::shared_ptr<AudioCaptureState> state = AudioCaptureStateHolder::Get();
  state->recorder_health.Reset();
  state->processed_capture_level[0].Reset();
  state->processed_capture_level[1].Reset();
  state->capture_level.Reset();
  state->capture_level_right.Reset();
  state->loopback_health.Reset();
  state->capture_device.Reset();
  state->recorder_interrupted.Reset();
}

void AudioIOServiceImpl::ResetPlayoutState() {
  std::shared_ptr<AudioPlayoutState> state = AudioPlayoutStateHolder::Get();
  state->playout_process_count.Reset();
  state->player_health.Reset();
  state->playout_track_count.Reset();
  state->bgm_track_count.Reset();
  state->playout_level.Reset();
  state->player_interrupted.Reset();
}

// Filters and interceptors --------------------------------------------------

AudioInterceptorFilter* AudioIOServiceImpl::Interceptor(int32_t id) {
  // Null for an id outside 0 to 8 and for a slot that Init left empty; the add and remove calls
  // then do nothing.
  return id >= 0 && id < 9 ? interceptors_[id].get() : nullptr;
}

// Listeners for the point after a remote stream's volume are kept in a list and given to the
// filter of each stream. For the other ids the listener goes straight to the one filter of that
// point.
void AudioIOServiceImpl::AddInterceptor(
    const base::Location& from_here,
    const AudioInterceptorConfig& config,
    std::weak_ptr<AudioInterceptorListener> listener) {
  if (config.id == kInterceptor_RemoteSingleStreamAfterVolumeAdjust) {
    std::shared_ptr<AudioInterceptorListener> strong = listener.lock();
    if (!strong)
      return;
    std::lock_guard<std::mutex> guard(interceptor_mutex_);
    // The listener object is the key: adding it again updates its configuration and location and
    // makes no second entry.
    auto it = std::find_if(pending_per_stream_.begin(),
                           pending_per_stream_.end(),
                           [&](const PendingInterceptor& p) {
                             return p.listener.lock() == strong;
                           });
    if (it == pending_per_stream_.end()) {
      pending_per_stream_.push_back({listener, config, from_here});
    } else {
      it->config = config;
      it->location = from_here;
    }
    // Streams present now get the listener here, later ones get it from the pending list in
    // AddInputTrack. One mutex covers both, so a stream added at the same time is not left out.
    for (auto& entry : per_stream_)
      entry.second->AddInterceptor(from_here, config, listener);
    return;
  }
  if (AudioInterceptorFilter* filter = Interceptor(config.id))
    filter->AddInterceptor(from_here, config, std::move(listener));
}

// The per-stream listener leaves the pending list as well as the live filters; otherwise the next
// remote track would bring it back. An expired listener matches no entry and is ignored.
void AudioIOServiceImpl::RemoveInterceptor(
    int32_t id,
    std::weak_ptr<AudioInterceptorListener> listener) {
  if (id == kInterceptor_RemoteSingleStreamAfterVolumeAdjust) {
    std::shared_ptr<AudioInterceptorListener> strong = listener.lock();
    if (!strong)
      return;
    std::lock_guard<std::mutex> guard(interceptor_mutex_);
    pending_per_stream_.erase(
        std::remove_if(pending_per_stream_.begin(), pending_per_stream_.end(),
                       [&](const PendingInterceptor& p) {
                         return p.listener.lock() == strong;
                       }),
        pending_per_stream_.end());
    for (auto& entry : per_stream_)
      entry.second->RemoveInterceptor(listener);
    return;
  }
  if (AudioInterceptorFilter* filter = Interceptor(id))
    filter->RemoveInterceptor(std::move(listener));
}

void AudioIOServiceImpl::AddRecordFilter(int32_t position,
                                         std::shared_ptr<AudioFilter> filter) {
  preprocessor_->AddRecordFilter(position, std::move(filter));
}

void AudioIOServiceImpl::RemoveRecordFilter(
    int32_t position,
    std::shared_ptr<AudioFilter> filter) {
  preprocessor_->RemoveRecordFilter(position, std::move(filter));
}

// The two positions lead to different places: one filter goes to the preprocessor, the other into
// a slot that ProduceChunk runs on the mix. There it can change what is heard.
void AudioIOServiceImpl::AddPlayoutEffectFilter(
    int32_t position,
    std::shared_ptr<AudioPlayoutFilter> filter) {
  if (position == kPlayoutFilterPosition) {
    preprocessor_->AddPlayoutFilter(position, std::move(filter));
  } else if (position == kPlayoutEffectPosition) {
    IO_LOG(0, "%sAdd playout effect filter position: %d, filter: %p", "",
           position, static_cast<void*>(filter.get()));
    // Waits for a request under way, so the filter does not change in the middle of one. There is
    // one slot: a new filter replaces the one before.
    std::lock_guard<std::mutex> guard(player_mutex_);
    playout_effect_filter_ = std::move(filter);
  } else {
    IO_LOG(2, "%sNo matching filter position, position: %d, filter: %p", "",
           position, static_cast<void*>(filter.get()));
  }
}

void AudioIOServiceImpl::RemovePlayoutEffectFilter(
    int32_t position,
    std::shared_ptr<AudioPlayoutFilter> filter) {
  if (position == kPlayoutFilterPosition) {
    preprocessor_->RemovePlayoutFilter(position, std::move(filter));
  } else if (position == kPlayoutEffectPosition) {
    IO_LOG(0, "%sRemove playout effect filter position: %d, filter: %p", "",
           position, static_cast<void*>(filter.get()));
    std::shared_ptr<AudioPlayoutFilter> released;  // ends unlocked
    std::lock_guard<std::mutex> guard(player_mutex_);
    // Only the filter that is installed can be removed: taking away one that was replaced earlier
    // leaves its successor in place.
    if (playout_effect_filter_ == filter)
      released = std::move(playout_effect_filter_);
  } else {
    IO_LOG(2, "%sNo matching filter position, position: %d, filter: %p", "",
           position, static_cast<void*>(filter.get()));
  }
}

void AudioIOServiceImpl::AddEarMonitoringFilter(
    int32_t position,
    std::shared_ptr<AudioFilter> filter) {
  ear_monitoring_->AddFilter(position, std::move(filter));
}

void AudioIOServiceImpl::RemoveEarMonitoringFilter(
    int32_t position,
    std::shared_ptr<AudioFilter> filter) {
  ear_monitoring_->RemoveFilter(position, std::move(filter));
}

// Settings ------------------------------------------------------------------

AudioStateSnapshot AudioIOServiceImpl::GetAudioStateSnapshot() {
  // Collects the figures that the capture and playout paths have published in the shared state; no
  // device is asked.
  AudioStateSnapshot snapshot;
  std::shared_ptr<AudioCaptureState> capture = AudioCaptureStateHolder::Get();
  std::shared_ptr<AudioPlayoutState> playout = AudioPlayoutStateHolder::Get();
  snapshot.capture_level_before_filters =
      capture->processed_capture_level[0].GetOptional();
  snapshot.capture_level_after_filters =
      capture->processed_capture_level[1].GetOptional();
  snapshot.recorder_health = capture->recorder_health.GetOptional();
  // Unlike the optional levels, this one has a value in either case: 2000 while interrupted, else
  // 0.
  snapshot.recorder_interruption =
      capture->recorder_interrupted.Get(0) ? kInterruptedIndicator : 0;
  snapshot.player_health = playout->player_health.GetOptional();
  snapshot.playout_process_ms = playout->playout_process_count.GetOptional();
  if (std::optional<int32_t> level = playout->playout_level.GetOptional())
    snapshot.playout_level = static_cast<int16_t>(*level);
  return snapshot;
}

void AudioIOServiceImpl::SetAudioQuality(int32_t quality) {
  preprocessor_->SetAudioQuality(quality);
  IO_LOG(0, "%sset audio quality to: %s", "",
         AudioQualityToString(quality).c_str());
}

// The functions arrive as addresses in 64-bit integers and are narrowed to pointer size for the
// preprocessor.
void AudioIOServiceImpl::SetCustom3AImplement(int64_t processor_creator,
                                              int64_t processor_destroyer,
                                              int64_t strategy_creator,
                                              int64_t strategy_destroyer) {
  preprocessor_->SetCustom3AImplement(
      static_cast<intptr_t>(processor_creator),
      static_cast<intptr_t>(processor_destroyer),
      static_cast<intptr_t>(strategy_creator),
      static_cast<intptr_t>(strategy_destroyer));
  // Both processor functions must be set for the 3A to count as custom; the strategy pair has no
  // part in it. ForceMonoPlayout leaves the playout alone while this is true.
  custom_3a_ = processor_creator != 0 && processor_destroyer != 0;
  IO_LOG(0,
         "%sset custom 3a implement, processor creator: %lld, processor "
         "destroyer: %lld, strategy creator: %lld, strategy destroyer: %lld",
         "", static_cast<long long>(processor_creator),
         static_cast<long long>(processor_destroyer),
         static_cast<long long>(strategy_creator),
         static_cast<long long>(strategy_destroyer));
}

// The volume is applied when a chunk is made, so audio that already waits in the carry keeps the
// old one.
void AudioIOServiceImpl::SetPlayoutVolume(int32_t volume) {
  playout_volume_->SetVolume(volume);
  IO_LOG(0, "%sset audio playout volume to: %d", "", volume);
}

int32_t AudioIOServiceImpl::GetPlayoutVolume() {
  return playout_volume_->GetVolume();
}

// Stores the wish; whether monitoring runs depends on the route too.
void AudioIOServiceImpl::EnableMonitoring(bool enabled) {
  monitoring_enabled_ = enabled;
  IO_LOG(0, "%senable monitoring: %d", "", enabled ? 1 : 0);
  UpdateEarMonitoring();
}

// Monitoring needs both the request and a headset or sound card route. On a loudspeaker the
// microphone would pick the monitored voice up again. Called whenever one of the two conditions
// may have changed.
void AudioIOServiceImpl::UpdateEarMonitoring() {
  ear_monitoring_->SetEnabled(IsHeadsetOrSoundCardRoute(route_.load()) &&
                              monitoring_enabled_.load());
}

void AudioIOServiceImpl::SetMonitoringVolume(int32_t volume) {
  ear_monitoring_->SetVolume(volume);
}

// Total bytes given to the device in served requests, filler silence included. Requests answered
// with plain silence, as for a replaced player, are not counted.
int64_t AudioIOServiceImpl::GetPlayoutHandedBytes() {
  return handed_bytes_.load();
}

// Bytes handed to the device plus the track audio in the carry: 4096 handed and 1024 carried give
// 5120. While a request runs the figure is not settled, and -1 says so.
int64_t AudioIOServiceImpl::GetPlayoutTakenBytes() {
  // Read before the count, which the request sets before it ends.
  if (serving_playout_.load())
    return -1;
  return taken_bytes_.load();
}

// Counts one I/O duration for a request under way, as an estimate of what it holds: a carry of 5
// ms reads as 25 ms during a request at the 20 ms setting.
int32_t AudioIOServiceImpl::GetPlayoutBufferedMs() {
  // What a request under way took from the tracks shows in neither the
  // tracks nor the carry until it ends: a late device thread would let a
  // caller waiting for the playout to drain drop it. Read before the carry,
  // which the request sets before it ends.
  const bool serving = serving_playout_.load();
  const int32_t carry = carry_ms_.load();
  return serving ? carry + io_duration_ms_.load() : carry;
}

void AudioIOServiceImpl::SetIoDuration(int32_t ms) {
  if (ms <= 0) {
    // A chunk needs a positive duration; keep producing with the old one.
    IO_LOG(1, "%signored io duration: %d ms, keeping %d ms.", "", ms,
           io_duration_ms_.load());
    return;
  }
  // OnPlayData reads this once per request, so a change takes effect from the next one and does
  // not mix two chunk sizes within a request.
  io_duration_ms_ = ms;
  preprocessor_->SetIoDuration(ms);
  IO_LOG(0, "%sset io duration: %d ms.", "", ms);
}

void AudioIOServiceImpl::Enable3ASampling(bool enabled,
                                          const std::string& path) {
  preprocessor_->Enable3ASampling(enabled, path);
}

void AudioIOServiceImpl::ReplaceAecReferenceTrack(
    std::shared_ptr<AudioTrack> track) {
  IO_LOG(0, "%sreplace aec reference track to: %lx", "",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(track.get())));
  preprocessor_->ReplaceAecReferenceTrack(std::move(track));
}

void AudioIOServiceImpl::SetMicToDspDelay(int32_t ms) {
  preprocessor_->SetMicToDspDelay(ms);
  IO_LOG(0, "%sset mic to dsp delay: %d", "", ms);
}

// Returns the settings to their defaults: volumes 100, monitoring off, 20 ms chunks. Input tracks
// stay in the mixer, and the player and recorder are not stopped here.
void AudioIOServiceImpl::Reset() {
  SetPlayoutVolume(100);
  EnableMonitoring(false);
  ear_monitoring_->Clear();
  SetMonitoringVolume(100);
  SetIoDuration(20);
  ReleaseAudioCaptureState();
  ResetPlayoutState();
  preprocessor_->Reset();
  AudioCaptureStateHolder::Get()->dsp_in_use.Reset();
  IO_LOG(0, "%sreset audio io service", "");
}

// Capture -------------------------------------------------------------------

void AudioIOServiceImpl::OnCaptureData(
    int32_t sample_rate,
    int32_t channels,
    const void* data,
    int32_t length,
    uint32_t timestamp,
    const AudioRecorderCommonWrapper* recorder) {
  // Held for the whole buffer, which makes it the guard of the splitter, the meter and the scratch
  // buffers. OnRecorderStopped takes it for the same reason.
  std::lock_guard<std::mutex> guard(recorder_mutex_);
  if (recorder != current_recorder_)
    return;
  if (sample_rate <= 0 || channels <= 0 || !data || length <= 0) {
    LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioIoLogTag,
                          kAudioBadInputLogIntervalMs,
                          "%signored a capture buffer of rate %d, channels "
                          "%d, %d bytes",
                          "", sample_rate, channels, length);
    return;
  }
  // Ear monitoring gets the device's buffer as it came, before the splitter collects it into 20 ms
  // frames.
  ear_monitoring_->OnCaptureData(sample_rate, channels,
                                 static_cast<size_t>(length), data);
  splitter_->Push(data, length, sample_rate, channels, timestamp);
  std::shared_ptr<AudioCaptureState> state = AudioCaptureStateHolder::Get();
  // A push may complete no frame or several. With 256 mono samples per callback at 48 kHz, three
  // callbacks give nothing; the fourth makes 1024, of which 960 leave as a frame and 64 stay.
  while (std::shared_ptr<AudioFrame> frame = splitter_->Pop()) {
    // The exchange lets one frame log after each start of the recorder, which sets the flag again.
    if (log_first_capture_.exchange(false)) {
      IO_LOG(0, "%scapture first frame from recorder: %ld, timestamp: %u", "",
             static_cast<long>(reinterpret_cast<uintptr_t>(recorder)),
             frame->timestamp());
    }
    frame->set_capture_timestamp(
        (settings_.timestamps ? settings_.timestamps
                              : PresentationTimestamp::GetInstance())
            ->Now());
    statistics_->OnIoData(AudioIoStatistics::kCapture, WholeMs(*frame));
    const int16_t* samples = frame->data();
    // size() is in bytes, so count is the number of 16-bit samples over all channels.
    const size_t count = frame->size() / 2;
    // Stereo is split so that each side gets its own level. A 20 ms frame at 48 kHz has 3840
    // bytes, 1920 samples, 960 a side, which the meter is given as 1920 bytes. Other layouts are
    // metered as they lie.
    if (frame->channels() == 2) {
      left_scratch_.resize(count / 2);
      right_scratch_.resize(count / 2);
      for (size_t i = 0; i < count / 2; ++i) {
        left_scratch_[i] = samples[2 * i];
        right_scratch_[i] = samples[2 * i + 1];
      }
      state->capture_level.Set(
          capture_meter_.Update(left_scratch_.data(), count / 2 * 2));
      state->capture_level_right.Set(
          capture_meter_.Update(right_scratch_.data(), count / 2 * 2));
    } else {
      state->capture_level.Set(capture_meter_.Update(samples, count * 2));
    }
    // Before the preprocessor, so what an interceptor writes goes through the processing. The
    // frame is moved away in the next statement and must not be used after it.
    interceptors_[kInterceptor_RawCapture]->InterceptFrame(frame.get(), "");
    preprocessor_->ProcessCaptureFrame(std::move(frame));
  }
}

// Turns a mono frame into stereo if a listener with write access asks for two channels. The frame
// is changed in place, so the stages after this one get stereo as well.
void AudioIOServiceImpl::OnCaptureAfter3A(AudioFrame* frame) {
  if (frame->channels() == 1) {
    bool wants_stereo = false;
    for (const AudioInterceptorFilter::WritableFormat& f :
         interceptors_[kInterceptor_After3A]->GetWritableFormats()) {
      wants_stereo |= f.channels == 2 && !f.read_only;
    }
    if (wants_stereo) {
      const size_t samples = frame->size() / 2;
      // Each 2-byte sample becomes two: 960 samples grow from 1920 to 3840 bytes. The data pointer
      // is fetched after the resize, which may move the storage.
      frame->SetSize(samples * 4);
      int16_t* data = frame->MutableData();
      // Runs from the end, since source and target share the buffer: going forward, sample 0 would
      // overwrite sample 1 before it was read. The test with the decrement also ends correctly for
      // an unsigned index and an empty frame.
      for (size_t i = samples; i-- > 0;) {
        data[2 * i] = data[i];
        data[2 * i + 1] = data[i];
      }
      frame->set_channels(2);
    }
  }
  interceptors_[kInterceptor_After3A]->InterceptFrame(frame, "");
}

void AudioIOServiceImpl::OnCaptureProcessed(AudioFrame* frame) {
  // Handed over before the interceptor runs, so ear monitoring is given the frame without that
  // listener's changes.
  ear_monitoring_->OnCaptureProcessed(*frame);
  interceptors_[kInterceptor_AfterEffect]->InterceptFrame(frame, "");
  statistics_->OnIoData(AudioIoStatistics::kProcessedCapture, WholeMs(*frame));
  DumpAudioFrame("audio_user_capture_processed", *frame);
}

// Playout -------------------------------------------------------------------

void AudioIOServiceImpl::OnPlayData(int32_t sample_rate,
                                    int32_t channels,
                                    void* destination,
                                    int32_t length,
                                    const AudioPlayerCommonWrapper* player,
                                    bool async_read) {
  if (!destination || length <= 0)
    return;
  // Held for the whole request, mixing included, which can take long. Code that cannot wait for
  // that uses try_lock or the pointer mutex instead.
  std::lock_guard<std::mutex> guard(player_mutex_);
  // One chunk is an I/O duration of audio: 20 ms at 48000 Hz is 960 frames, and 3840 bytes in
  // stereo. The product is formed in 64 bits, since a long duration at a high rate could overflow
  // 32.
  const int64_t chunk_frames =
      sample_rate > 0
          ? static_cast<int64_t>(io_duration_ms_.load()) * sample_rate / 1000
          : 0;
  const size_t chunk = channels > 0 ? static_cast<size_t>(chunk_frames) *
                                          static_cast<size_t>(channels) * 2
                                    : 0;
  if (player != current_player_ || chunk == 0) {
    // A replaced player, or a format in which no chunk holds a sample: the
    // chunk loop could never fill the request.
    memset(destination, 0, static_cast<size_t>(length));
    return;
  }
  // The flag must rise before the count, as a removal reads the count and then the flag. The other
  // way round, a removal could read the new count, find the flag still down and take this request
  // for one that had ended.
  serving_playout_ = true;
  playout_requests_.fetch_add(1);
  const base::TimeTicks start =
      settings_.clock ? settings_.clock->NowTicks() : base::TimeTicks::Now();
  if (!carry_frame_) {
    carry_frame_ = NewAudioFrame();
    taken_.Clear();
  }
  AudioFrame* carry = carry_frame_.get();
  // The carry is in the old format and cannot be continued in the new one, so it is dropped along
  // with its shares.
  if (carry->sample_rate() != sample_rate || carry->channels() != channels) {
    carry->SetSize(0);
    taken_.Clear();
    carry->set_sample_rate(sample_rate);
    carry->set_channels(channels);
  }
  const size_t wanted = static_cast<size_t>(length);
  bool from_tracks = carry_from_tracks_;
  // Chunks are made whole until the request is covered. For 512-byte requests and 1920-byte
  // chunks, the first makes a chunk and leaves 1408, the next two leave 896 and 384, and the
  // fourth makes another, leaving 1792. If the carry alone is enough, from_tracks keeps its old
  // value.
  while (carry->size() < wanted) {
    const size_t filled = carry->size();
    carry->SetSize(filled + chunk);
    taken_.BeginChunk(chunk);
    from_tracks = ProduceChunk(
        sample_rate, channels, chunk,
        reinterpret_cast<int16_t*>(
            reinterpret_cast<uint8_t*>(carry->MutableData()) + filled),
        async_read);
  }
  // A track silenced before this point (a stopped play, its track left
  // while this request mixed it) is heard no more: its share leaves what
  // this request hands and what it carries. After the last read of the
  // tracks.
  const bool removed = RemoveSilencedShares(carry->size());
  uint8_t* bytes = reinterpret_cast<uint8_t*>(carry->MutableData());
  memcpy(destination, bytes, wanted);
  // memmove, as the ranges can overlap: with 2304 bytes held and 512 handed, the remaining 1792
  // move down by 512.
  memmove(bytes, bytes + wanted, carry->size() - wanted);
  carry->SetSize(carry->size() - wanted);
  // Keeps the record of shares in step with the bytes that have just left the front of the carry.
  taken_.Hand(wanted);
  // What is left is the end of the last chunk made.
  carry_from_tracks_ = from_tracks && (!removed || taken_.HoldsShares());
  // Grows by whole requests and is not reset with the carry, so the debt of a deferred stop can be
  // measured against it.
  played_bytes_ += wanted;
  carry_ms_ = WholeMs(*carry);
  handed_bytes_ = static_cast<int64_t>(played_bytes_);
  // The carry counts as taken only if it holds track audio; filler silence came from no track.
  taken_bytes_ = static_cast<int64_t>(
      played_bytes_ + (carry_from_tracks_ ? carry->size() : 0));
  // Settling can drop carry_frame_, so neither carry nor bytes may be used beyond this point.
  if (stop_deferred_.load())
    SettleDeferredStop();
  // CheckDeviceGone measures the device's silence from here.
  last_request_end_us_ = Now().ToInternalValue();
  serving_playout_ = false;
  // Works on the device's buffer after the carry has been split off, so whatever it does there
  // gets into neither the carry nor the next request.
  ear_monitoring_->OnPlayoutRequest(sample_rate, channels, wanted,
                                    static_cast<int16_t*>(destination));
  const base::TimeTicks end =
      settings_.clock ? settings_.clock->NowTicks() : base::TimeTicks::Now();
  // The time spent is set against the length of the audio asked for: 512 bytes of mono at 48 kHz
  // are 256 frames, about 5.3 ms. The divisors are not zero, because a zero chunk has returned
  // above.
  statistics_->AccumulateProcessTime(
      (end - start).InMilliseconds(),
      static_cast<float>(length / channels / 2) * 1000.0f /
          static_cast<float>(sample_rate));
}

// Fills destination with exactly the given bytes and tells whether they came from tracks. The
// steps build on each other: mix or silence, volume, interceptors, effect filter, mono, and last
// the preprocessor, which so receives the final form. The caller holds player_mutex_.
bool AudioIOServiceImpl::ProduceChunk(int32_t sample_rate,
                                      int32_t channels,
                                      size_t bytes,
                                      int16_t* destination,
                                      bool async_read) {
  // Bytes back to milliseconds: 3840 / 2 / 2 * 1000 / 48000 is 20.
  statistics_->OnIoData(
      AudioIoStatistics::kPlayout,
      static_cast<int32_t>(bytes / 2 / static_cast<size_t>(channels) * 1000 /
                           static_cast<size_t>(sample_rate)));
  const bool has_tracks = mixer_->GetTrackCount() > 0;
  const bool mixed =
      has_tracks && mixer_->Mix(sample_rate, channels, destination, bytes,
                                async_read, &taken_);
  // The buffer is part of the reused carry, so it has to be cleared if the mixer did not fill it.
  if (!mixed)
    memset(destination, 0, bytes);
  DumpPcmData("audio_remote_tracks", sample_rate, channels,
              static_cast<int32_t>(bytes), destination);
  // Applied before the frame is copied out, so interceptors, the level meter and the preprocessor
  // all work with the audible volume.
  playout_volume_->ProcessBuffer(bytes, destination,
                                 {sample_rate, channels, kAudioCodecPcm});
  if (!playout_mix_frame_)
    playout_mix_frame_ = MakeSharedAudioFrame();
  AudioFrame* mix = playout_mix_frame_.get();
  mix->set_sample_rate(sample_rate);
  mix->set_channels(channels);
  mix->SetData(destination, bytes);
  mix->set_timestamp((settings_.timestamps
                          ? settings_.timestamps
                          : PresentationTimestamp::GetInstance())
                         ->Now());
  TakenPlayout::Mono mono;
  // With tracks attached this runs even if the mixer gave nothing, on silence. With none attached,
  // listeners and the effect filter are spared, but the preprocessor still gets its frame below.
  if (has_tracks) {
    interceptors_[kInterceptor_PlayoutMixAll]->InterceptFrame(mix, "");
    if (playout_effect_filter_)
      playout_effect_filter_->OnPlayoutFrame(mix);
    mono = ForceMonoPlayout(mix);
    // Brings the changes made on the frame back into the carry. An interceptor may have changed
    // the frame's size: the minimum avoids an overrun, and a shorter frame leaves the rest of the
    // chunk as it was mixed.
    memcpy(destination, mix->data(), std::min<size_t>(bytes, mix->size()));
    AudioPlayoutStateHolder::Get()->playout_level.Set(
        playout_meter_.Update(mix->data(), mix->size()));
  }
  // Records the gain and the mono form this chunk went through, so that a track's share can later
  // be taken out of the finished samples and not just out of the raw mix.
  taken_.EndChunk(destination, playout_volume_->applied_gain(), mono);
  preprocessor_->ProcessPlayoutFrame(playout_mix_frame_);
  return mixed;
}

// Makes all channels alike when the recorder is running, the route is the speakerphone, the 3A is
// not custom and the DSP version is 2. An empty result says that the frame was left alone. The
// channel count stays the same, as the device asked for it.
TakenPlayout::Mono AudioIOServiceImpl::ForceMonoPlayout(AudioFrame* frame) {
  if (frame->channels() <= 1 || custom_3a_.load() ||
      !recorder_running_.load() || route_.load() != kAudioRouteSpeakerPhone ||
      GetConfigInt(AudioConfigKeys::GetInstance().dsp_version,
                   kDefaultDspVersion) != 2) {
    return {};
  }
  if (!mono_converter_)
    mono_converter_ = CreatePcmFormatConverter();
  const int32_t channels = frame->channels();
  mono_converter_->SetFormat(frame->sample_rate(), channels,
                             frame->sample_rate(), 1);
  mono_converter_->Convert(*frame, &mono_scratch_);
  const int16_t* mono = mono_scratch_.data();
  int16_t* out = frame->MutableData();
  // Limits the loop to whole frames present on both sides. Should the converter give fewer, the
  // frames after them keep their channels.
  const size_t frames = std::min<size_t>(mono_scratch_.size() / 2,
                                         frame->size() / 2 /
                                             static_cast<size_t>(channels));
  // Writes each mono sample to all channels of its frame: in stereo, mono[1] goes to out[2] and
  // out[3].
  for (size_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < channels; ++c)
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = mono[i];
  }
  return {channels, mono_converter_->StereoAsDifference()};
}

void AudioIOServiceImpl::OnRemoteStreamBeforeVolume(
    AudioFrame* frame,
    const std::string& stream_id) {
  if (!stream_id.empty())
    interceptors_[kInterceptor_RemoteSingleStreamBeforeVolumeAdjust]
        ->InterceptFrame(frame, stream_id);
}

void AudioIOServiceImpl::OnRemoteStreamAfterVolume(
    AudioFrame* frame,
    const std::string& stream_id) {
  if (stream_id.empty())
    return;
  std::shared_ptr<AudioInterceptorFilter> filter;
  {
    // Only the lookup is locked. The filter runs outside the mutex, so a listener may add or
    // remove interceptors from its callback without a deadlock.
    std::lock_guard<std::mutex> guard(interceptor_mutex_);
    auto it = per_stream_.find(stream_id);
    if (it != per_stream_.end())
      filter = it->second;
  }
  if (filter)
    filter->InterceptFrame(frame, stream_id);
}

void AudioIOServiceImpl::OnSingleBgmPlayout(AudioFrame* frame,
                                            const std::string& stream_id) {
  if (!stream_id.empty())
    interceptors_[kInterceptor_SingleBgmPlayout]->InterceptFrame(frame,
                                                                 stream_id);
}

void AudioIOServiceImpl::OnEarMonitoringFrame(AudioFrame* frame) {
  interceptors_[kInterceptor_EarMonitoring]->InterceptFrame(frame, "");
}

// Device events ---------------------------------------------------------------

void AudioIOServiceImpl::PostToMainQueue(base::OnceClosure task) {
  if (settings_.main_queue)
    settings_.main_queue->RunOrPostTask(FROM_HERE, std::move(task));
  else
    PostToMain(FROM_HERE, std::move(task));
}

void AudioIOServiceImpl::OnRecorderError(int32_t first, int32_t second) {
  PostAudioNotification(kAudioRecorderError,
                        AudioDeviceErrorArgs{first, second});
}

void AudioIOServiceImpl::OnPlayerError(int32_t first, int32_t second) {
  PostAudioNotification(kAudioPlayerError, AudioDeviceErrorArgs{first, second});
}

// Sets the flag that GetAudioStateSnapshot reports, then notifies; OnRecorderResumed clears it.
void AudioIOServiceImpl::OnRecorderInterrupted() {
  AudioCaptureStateHolder::Get()->recorder_interrupted.Set(1);
  PostAudioNotification(
      kAudioInterrupted,
      AudioSourceEventArgs{kAudioSourceRecorder,
                           AudioEventReason("recorder interrupted")});
}

void AudioIOServiceImpl::OnPlayerInterrupted() {
  AudioPlayoutStateHolder::Get()->player_interrupted.Set(1);
  PostAudioNotification(
      kAudioInterrupted,
      AudioSourceEventArgs{kAudioSourcePlayer,
                           AudioEventReason("player interrupted")});
}

void AudioIOServiceImpl::OnRecorderResumed() {
  AudioCaptureStateHolder::Get()->recorder_interrupted.Reset();
  PostAudioNotification(
      kAudioResumed,
      AudioSourceEventArgs{
          kAudioSourceRecorder,
          AudioEventReason("recorder resumed from interruption")});
}

void AudioIOServiceImpl::OnPlayerResumed() {
  AudioPlayoutStateHolder::Get()->player_interrupted.Reset();
  PostAudioNotification(
      kAudioResumed,
      AudioSourceEventArgs{kAudioSourcePlayer,
                           AudioEventReason("player resumed from interruption")});
}

void AudioIOServiceImpl::OnRecorderStarted(
    const AudioDeviceProperties& properties) {
  // Together with the route this decides in ForceMonoPlayout whether the playout becomes mono.
  recorder_running_ = true;
  log_first_capture_ = true;
  preprocessor_->OnDeviceStarted(properties);
  ear_monitoring_->Clear();
  // A custom I/O device is neither entered in the statistics nor announced as started.
  if (properties.device.device_type == kAudioDeviceCustomIo)
    return;
  // The task gets its own copy of the properties, since the reference is good only for this call,
  // and a weak pointer, so that it does not keep the service alive.
  PostToMainQueue(base::BindOnce(
      [](std::weak_ptr<AudioIOServiceImpl> weak,
         AudioDeviceProperties properties) {
        std::shared_ptr<AudioIOServiceImpl> self = weak.lock();
        if (!self)
          return;
        self->statistics_->UpdateDeviceInfo(properties);
        self->AudioCaptureStateHolder::Get()->capture_device.Set(1);
        PostAudioNotification(kAudioCaptureDeviceStarted,
                              AudioEventReason("start capture device success",
                                               properties.ToString()));
      },
      weak_self_, properties));
}

void AudioIOServiceImpl::OnRecorderStopped() {
  recorder_running_ = false;
  preprocessor_->OnDeviceStopped(kAudioSourceRecorder);
  {
    std::lock_guard<std::mutex> guard(recorder_mutex_);
    // A started but incomplete frame must go, or its samples would be joined to the first ones of
    // the next start. Capture callbacks use the splitter under the same mutex.
    splitter_->Clear();
  }
  ResetCaptureState();
  PostToMainQueue(base::BindOnce(
      [](std::weak_ptr<AudioIOServiceImpl> weak) {
        std::shared_ptr<AudioIOServiceImpl> self = weak.lock();
        if (!self)
          return;
        self->AudioCaptureStateHolder::Get()->capture_device.Set(0);
        PostAudioNotification(kAudioCaptureDeviceStopped,
                              AudioEventReason("stop capture device success"));
      },
      weak_self_));
}

void AudioIOServiceImpl::OnPlayerStarted(
    const AudioDeviceProperties& properties) {
  // The player can report its start after the last track has gone; the preprocessor is not told
  // then.
  if (mixer_->GetTrackCount() > 0)
    preprocessor_->OnDeviceStarted(properties);
  ear_monitoring_->Clear();
  PostToMainQueue(base::BindOnce(
      [](std::weak_ptr<AudioIOServiceImpl> weak,
         AudioDeviceProperties properties) {
        std::shared_ptr<AudioIOServiceImpl> self = weak.lock();
        if (!self)
          return;
        self->statistics_->UpdateDeviceInfo(properties);
        PostAudioNotification(kAudioPlayoutDeviceStarted,
                              AudioEventReason("start play device success",
                                               properties.device.name));
      },
      weak_self_, properties));
}

void AudioIOServiceImpl::OnPlayerStopped() {
  // Read once, so that the preprocessor and the carry are treated according to the same answer.
  const bool tracks_attached = mixer_->GetTrackCount() > 0;
  if (!tracks_attached)
    preprocessor_->OnDeviceStopped(kAudioSourcePlayer);
  // The carry was taken from the tracks already: while any is attached the
  // player starts again (a stop that reached the device after a new track's
  // start, a restart), and dropping it would cut a piece out of their audio.
  if (!tracks_attached) {
    std::lock_guard<std::mutex> guard(player_mutex_);
    ClearCarry();
    // Nothing is owed to a device that stopped.
    std::lock_guard<std::mutex> stop(stop_mutex_);
    // Voids the posted device check and a posted deferred stop: the player has stopped already.
    ++stop_generation_;
    stop_deferred_ = false;
  }
  ResetPlayoutState();
  PostToMainQueue(base::BindOnce(
      [](std::weak_ptr<AudioIOServiceImpl> weak) {
        if (!weak.lock())
          return;
        PostAudioNotification(kAudioPlayoutDeviceStopped,
                              AudioEventReason("stop play device success"));
      },
      weak_self_));
}

void AudioIOServiceImpl::OnDevicePropertiesChanged(
    const AudioDevicePropertiesChangedArgs& args) {
  // The initial type was asked for in StartCapture; from then on changes come in here.
  if (args.old_properties.volume_type != args.new_properties.volume_type)
    preprocessor_->SetVolumeType(args.new_properties.volume_type);
  const AudioDeviceInfo& a = args.old_properties.device;
  const AudioDeviceInfo& b = args.new_properties.device;
  if (!AudioDeviceInfoEquals(a, b))
    UpdateEarMonitoring();
}

void AudioIOServiceImpl::OnRouteChanged(const AudioRouteChangedArgs& args) {
  IO_LOG(0, "%sAudio route change from %s to %s", "",
         AudioRouteToString(args.old_route).c_str(),
         AudioRouteToString(args.new_route).c_str());
  // Stored before UpdateEarMonitoring, which reads it. ForceMonoPlayout also reads it for each
  // chunk.
  route_ = args.new_route;
  preprocessor_->SetRoute(args.new_route);
  UpdateEarMonitoring();
}

// Delay report ----------------------------------------------------------------

void AudioIOServiceImpl::StartDelayReport() {
  if (preprocessor_->GetOutputTrackCount() == 0 &&
      mixer_->GetTrackCount() == 0) {
    return;
  }
  {
    // One chain of reports at a time: a second start, say of playout while capture is reporting,
    // finds the flag set and adds no other.
    std::lock_guard<std::mutex> guard(control_mutex_);
    if (report_pending_)
      return;
    report_pending_ = true;
  }
  ScheduleDelayReport(kFirstDelayReportSeconds);
}

// Posts the next report with the generation in force now. If the reports are stopped before it is
// due, the generation has moved on and the task returns without printing.
void AudioIOServiceImpl::ScheduleDelayReport(int64_t delay_seconds) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(control_mutex_);
    generation = report_generation_;
  }
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<AudioIOServiceImpl> weak, uint64_t generation) {
        if (std::shared_ptr<AudioIOServiceImpl> self = weak.lock())
          self->DoPrintProcessTimeTask(generation);
      },
      weak_self_, generation);
  const base::TimeDelta delay = base::TimeDelta::FromSeconds(delay_seconds);
  if (settings_.main_queue)
    settings_.main_queue->PostDelayedTask(FROM_HERE, std::move(task), delay);
  else
    PostDelayedTaskToMain(FROM_HERE, std::move(task), delay);
}

void AudioIOServiceImpl::StopDelayReportIfIdle() {
  if (preprocessor_->GetOutputTrackCount() != 0 &&
      mixer_->GetTrackCount() != 0) {
    return;
  }
  std::lock_guard<std::mutex> guard(control_mutex_);
  ++report_generation_;  // a posted report now does nothing
  report_pending_ = false;
}

bool AudioIOServiceImpl::DelayReportActiveForTesting() {
  std::lock_guard<std::mutex> guard(control_mutex_);
  return report_pending_;
}

// One link of the report chain: it prints the figures for the directions that have tracks and
// schedules its successor. Without tracks the chain ends here and is marked as ended, so that
// StartDelayReport can begin a new one.
void AudioIOServiceImpl::DoPrintProcessTimeTask(uint64_t generation) {
  {
    std::lock_guard<std::mutex> guard(control_mutex_);
    if (generation != report_generation_ || !report_pending_)
      return;
  }
  const int32_t outputs = preprocessor_->GetOutputTrackCount();
  const int32_t inputs = mixer_->GetTrackCount();
  if (outputs == 0 && inputs == 0) {
    std::lock_guard<std::mutex> guard(control_mutex_);
    ++report_generation_;
    report_pending_ = false;
    return;
  }
  delay_reports_.fetch_add(1);
  // The averages are asked for only if the message would be logged; the chain itself continues
  // either way.
  if (outputs > 0 && base::ShouldCreateLogMessage(0)) {
    const int32_t process_ms = preprocessor_->GetAverageProcessTimeMs();
    int32_t record_delay = 0;
    {
      std::lock_guard<std::mutex> guard(recorder_mutex_);
      if (recorder_)
        record_delay = recorder_->GetRecordDelayMs();
    }
    LogStream line(__FILE__, __LINE__, "DoPrintProcessTimeTask", 0);
    line.AppendTag({"audio_log", true}).AppendTag({"audio-io", true});
    line << "up-link preprocess time plus algorithm buffer is: " << process_ms
         << " ms, microphone record delay is: " << record_delay << " ms.";
    line.AddArgument(MakeValueRangeDescription(process_ms, {5, 15, 30}));
    line.AddArgument(MakeValueRangeDescription(record_delay, {40, 80, 120}));
  }
  if (inputs > 0 && base::ShouldCreateLogMessage(0)) {
    const int32_t read_cost = mixer_->GetAverageReadCostMs();
    int32_t playout_delay = 0;
    {
      // The pointer mutex is enough to read player_, so the report does not wait for a playout
      // request under way.
      std::lock_guard<std::mutex> guard(player_pointer_mutex_);
      if (player_)
        playout_delay = player_->GetPlayoutDelayMs();
    }
    LogStream line(__FILE__, __LINE__, "DoPrintProcessTimeTask", 0);
    line.AppendTag({"audio_log", true}).AppendTag({"audio-io", true});
    line << "down-link mix and decode time plus max sync-buffer cache is: "
         << read_cost << " ms, speaker playout delay is: " << playout_delay
         << " ms.";
    line.AddArgument(MakeValueRangeDescription(read_cost, {40, 80}));
    line.AddArgument(MakeValueRangeDescription(playout_delay, {40, 80, 120}));
  }
  ScheduleDelayReport(kDelayReportSeconds);
}

}  // namespace nuvela
