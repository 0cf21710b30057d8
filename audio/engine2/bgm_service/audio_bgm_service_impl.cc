/*
 * Routes each operation to the source of its id, held in one map; for most settings of an id
 * without a source, a second map keeps the value until the source is made. Preload and Start are
 * the calls that make sources: each checks a limit, then GetOrCreateSource hands the new source
 * the service as its event sink, the shared PCM cache and the current equalizer. Sources report
 * back through the On... methods, which turn each report into notifications. The service must
 * already be owned by a shared_ptr when Init or a source creation runs, since both use
 * shared_from_this.
 */
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"

#include <algorithm>
#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/audio_state.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kServiceLogInfo = 0;
constexpr int32_t kServiceLogWarning = 1;
// The service's log lines carry no prefix of their own.
constexpr char kPrefix[] = "";
// The open limit of the duration probe's first decoder.
constexpr int64_t kProbeOpenLimit = 4500000;
// Domain 0's event that empties the PCM cache.
constexpr int32_t kClearCacheEvent = 8;

// True only when all three conditions hold. The dsp value in the capture state wins over the
// configured version. The other two settings are bit tests: a mode of 3 has bit 0 set and passes,
// while a strategy flag of 0 lacks bit 0x20 and turns the result false, so with the fallback
// values given here equalizing stays off.
bool DefaultEqualizeEnabled() {
  const AudioConfigKeys& keys = AudioConfigKeys::GetInstance();
  std::optional<int32_t> dsp = GetAudioCaptureState()->dsp_in_use.GetOptional();
  const int32_t dsp_in_use =
      dsp ? *dsp : GetConfigInt(keys.dsp_version, 2);
  const bool vek_dsp = dsp_in_use == 2;
  const bool equalize =
      (GetConfigInt(keys.bgm_volume_equalize_mode, 3) & 1) != 0;
  const bool ktv = (GetConfigInt(keys.smart_3a_strategy_flag, 0) & 0x20) != 0;
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%svek_dsp_used:%d volume_equalize:%d ktv_mode:%d", kPrefix,
                 vek_dsp ? 1 : 0, equalize ? 1 : 0, ktv ? 1 : 0);
  return vek_dsp && equalize && ktv;
}

std::string TrackText(const std::shared_ptr<AudioTrackWriter>& track) {
  if (!track)
    return "track null";
  return "track id:" + track->GetId() +
         " type:" + AudioTrackTypeToString(track->GetType());
}

// Shortens a pointer to four hex digits for the log, enough to match a source's creation line with
// its destruction line; null gives 0.
unsigned long LowBits(const void* pointer) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer) &
                                    0xffff);
}

}  // namespace

std::shared_ptr<AudioBgmService> GetAudioBgmService() {
  std::shared_ptr<AudioBgmService> service;
  if (ServiceRegistry::GetService(kBgmServiceId, &service))
    return service;
  // Reached when the first lookup finds no service. The factory has to be registered before the
  // second lookup, which makes the service from it.
  ServiceRegistry::GetInstance()->RegisterFactory(
      kBgmServiceId, [] { return AudioBgmServiceImpl::Create(); });
  ServiceRegistry::GetService(kBgmServiceId, &service);
  return service;
}

// Opens a decoder of its own and touches neither the sources nor the cache, so it needs no service
// instance and shares no state with one.
int64_t AudioBgmService::GetDurationByPath(const std::string& path) {
  int32_t code = 0;
  std::unique_ptr<MusicResourceDecoder> decoder =
      CreateMusicResourceDecoder(path, &code, kProbeOpenLimit);
  if (!decoder) {
    LogPrintTagged(kServiceLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "GetDurationByPath open failed. path=%s Error Code:%d",
                   path.c_str(), code);
    return -1;
  }
  // Read while the decoder is still open; Close comes after.
  const int64_t duration = decoder->GetDuration();
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "GetDurationByPath opened, duration=%ld",
                 static_cast<long>(duration));
  decoder->Close();
  return duration;
}

std::shared_ptr<AudioBgmServiceImpl> AudioBgmServiceImpl::Create(
    Settings settings) {
  // UpdateEqualizer calls this function without checking it, so an empty one is replaced before
  // the service is built. A function supplied by the caller is kept.
  if (!settings.equalize_enabled)
    settings.equalize_enabled = &DefaultEqualizeEnabled;
  return std::shared_ptr<AudioBgmServiceImpl>(
      new AudioBgmServiceImpl(std::move(settings)));
}

AudioBgmServiceImpl::AudioBgmServiceImpl(Settings settings)
    : settings_(std::move(settings)),
      cache_(std::make_shared<AudioBgmPcmCache>(kPcmCacheCapacity)) {}

AudioBgmServiceImpl::~AudioBgmServiceImpl() = default;

std::shared_ptr<AudioBgmService> AudioBgmServiceImpl::GetShared() {
  return shared_from_this();
}

void AudioBgmServiceImpl::Init() {
  // A second registration would add another observer, and one clear event would then be handled
  // twice.
  if (initialized_)
    return;
  initialized_ = true;
  std::shared_ptr<AudioBgmServiceImpl> self = shared_from_this();
  // Both the owner and the callback target are weak pointers, so being registered does not keep
  // the service alive.
  NotificationCenter::AddObserver(
      NotificationCenter::GetInstance(0), kClearCacheEvent, "",
      std::weak_ptr<void>(self),
      MakeNotificationCallback(std::weak_ptr<AudioBgmServiceImpl>(self),
                               &AudioBgmServiceImpl::OnClearRequested));
}

void AudioBgmServiceImpl::OnClearRequested(uint64_t /*value*/) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag, "%sclear.",
                 kPrefix);
  // The cache is emptied but not replaced, because the sources were given this same object. The
  // equalizer is dropped from the service instead, and UpdateEqualizer makes a new one for the
  // next source if equalizing is still enabled.
  cache_->Clear();
  equalizer_.reset();
}

// Runs before each new source is made, so a changed setting takes effect with the next source.
// While the answer stays true the same equalizer is kept, and the sources made in that time share
// it.
void AudioBgmServiceImpl::UpdateEqualizer() {
  const bool enabled = settings_.equalize_enabled();
  if (enabled && !equalizer_) {
    LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%senable volume equalize.", kPrefix);
    equalizer_ = std::make_shared<AudioBgmVolumeEqualizer>();
  } else if (!enabled && equalizer_) {
    LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sdisable volume equalize.", kPrefix);
    equalizer_.reset();
  }
}

// Returns the id's source, making it on first use. For an existing source |params| is ignored
// here; Preload and Start pass them to the source themselves afterwards.
std::shared_ptr<AudioBgmSource> AudioBgmServiceImpl::GetOrCreateSource(
    int64_t id, const AudioBgmParams& params) {
  auto found = sources_.find(id);
  if (found != sources_.end())
    return found->second;
  UpdateEqualizer();
  // The sink is passed as a weak pointer because the service owns its sources through the map; a
  // strong one back would form a cycle that keeps both alive.
  std::shared_ptr<AudioBgmSource> source = AudioBgmSource::Create(
      id, std::weak_ptr<AudioBgmEventSink>(shared_from_this()), equalizer_,
      cache_, params, settings_.source);
  // The global volume goes in first and the pending settings after it, so a volume stored for this
  // id is applied over the global one.
  source->SetPlayoutVolume(global_volume_);
  source->SetPublishVolume(global_volume_);
  sources_[id] = source;
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sCreate bgm source:0x%04lx for id:%lld path:%s", kPrefix,
                 LowBits(source.get()), static_cast<long long>(id),
                 params.path.c_str());
  auto pending = pending_.find(id);
  // Handed over once and then erased: from here on the setters find the source and no longer write
  // to the pending map.
  if (pending != pending_.end()) {
    source->SetBgmSourceParams(pending->second);
    pending_.erase(pending);
  }
  return source;
}

std::shared_ptr<BgmSourceParams> AudioBgmServiceImpl::PendingParams(
    int64_t id) {
  // operator[] adds a null pointer for a new id, which is filled at once, so the map never keeps a
  // null; SetAllVolume dereferences the entries without a check. New settings are built with the
  // current global volume, so an earlier SetAllVolume also reaches ids first seen later.
  std::shared_ptr<BgmSourceParams>& params = pending_[id];
  if (!params)
    params = std::make_shared<BgmSourceParams>(id, global_volume_);
  return params;
}

std::shared_ptr<AudioBgmSource> AudioBgmServiceImpl::GetSource(int64_t id) {
  auto found = sources_.find(id);
  return found == sources_.end() ? nullptr : found->second;
}

// Looks without creating, unlike PendingParams. The track setters use it to avoid making an entry
// just to store a null track.
std::shared_ptr<BgmSourceParams> AudioBgmServiceImpl::GetPendingParams(
    int64_t id) {
  auto found = pending_.find(id);
  return found == pending_.end() ? nullptr : found->second;
}

void AudioBgmServiceImpl::Preload(int64_t id, const AudioBgmParams& params) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%spreload id:%lld %s", kPrefix, static_cast<long long>(id),
                 params.ToString().c_str());
  // The limit is for new ids only; an id that already has a source goes straight to it.
  if (!GetSource(id)) {
    int32_t keeping = 0;
    for (const auto& entry : sources_) {
      const AudioBgmParams& kept = entry.second->params();
      if (kept.enable_seek_precisely && kept.cache_clean_mode == kNonClean)
        ++keeping;
    }
    // With one such source the preload goes ahead, with two it is refused. Only the existing
    // sources' params are counted, not those of the new request.
    if (keeping > 1) {
      static const char kMessage[] = "Preload bgm count over max.";
      LogPrintTagged(kServiceLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                     "%s%s id:%lld", kPrefix, kMessage,
                     static_cast<long long>(id));
      AudioBgmErrorArgs args{id, kBgmNumberOverLimit, kMessage};
      PostBgmNotification(kAudioNotificationDomain, kBgmPreloadError,
                          std::to_string(id), args);
      return;
    }
  }
  GetOrCreateSource(id, params)->Preload(params);
}

void AudioBgmServiceImpl::Start(int64_t id, const AudioBgmParams& params) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sstart id:%lld %s", kPrefix, static_cast<long long>(id),
                 params.ToString().c_str());
  AudioBgmStartRequestArgs request{id, params};
  // Posted before the limit check, so a start that is then refused is announced as well.
  PostBgmNotification(kAudioNotificationDomain, kBgmStartRequest, "", request);
  // All three conditions are needed to refuse. With 12 sources, a new id with an uncached path is
  // turned away, while one whose path is cached goes on and becomes the 13th; the count can
  // therefore pass the maximum, which is why the test is >= and not ==.
  if (sources_.size() >= kMaxSources && !GetSource(id) &&
      !cache_->Find(params.path)) {
    static const char kMessage[] = "Play BGM count over max.";
    LogPrintTagged(kServiceLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%s%s id:%lld", kPrefix, kMessage,
                   static_cast<long long>(id));
    AudioBgmStartInfo info;
    info.bgm_id = id;
    info.code = kBgmCountOverMax;
    info.message = kMessage;
    // Sent through the method that also serves the sources, so a refusal reaches listeners as a
    // play-start event with an error code. No source has been made, so pending settings of the id
    // stay for a later try.
    OnPlayStart(info);
    return;
  }
  GetOrCreateSource(id, params)->Start(params);
}

void AudioBgmServiceImpl::Stop(int64_t id) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sstop id:%lld", kPrefix, static_cast<long long>(id));
  // The local shared_ptr keeps the source alive through the call even if its map entry goes away
  // meanwhile. The request is posted before the source acts, and not at all for an id without one;
  // Pause and Resume follow the same pattern.
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id)) {
    PostBgmNotification(kAudioNotificationDomain, kBgmStopRequest, "",
                        AudioBgmIdArgs{id});
    source->Stop();
  }
}

void AudioBgmServiceImpl::Pause(int64_t id) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%spause id:%lld", kPrefix, static_cast<long long>(id));
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id)) {
    PostBgmNotification(kAudioNotificationDomain, kBgmPauseRequest, "",
                        AudioBgmIdArgs{id});
    source->Pause();
  }
}

void AudioBgmServiceImpl::Resume(int64_t id) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sresume id:%lld", kPrefix, static_cast<long long>(id));
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id)) {
    PostBgmNotification(kAudioNotificationDomain, kBgmResumeRequest, "",
                        AudioBgmIdArgs{id});
    source->Resume();
  }
}

void AudioBgmServiceImpl::Seek(int64_t id, int64_t position_ms,
                               int64_t request_time_ms) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id)) {
    PostBgmNotification(kAudioNotificationDomain, kBgmSeekRequest, "",
                        AudioBgmSeekArgs{id, position_ms});
    // The notification above carries the position as asked, the source gets it clamped: a seek to
    // -500 is posted as -500 and performed at 0.
    source->Seek(std::max<int64_t>(0, position_ms), request_time_ms);
  }
}

// This setter and the five after it write to exactly one place, the live source or the pending
// settings. The first value for an id without a source creates its pending entry, which then stays
// until a source is made or Destroy is called.
void AudioBgmServiceImpl::SetPitch(int64_t id, float pitch) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetPitch(pitch);
  else
    PendingParams(id)->pitch = pitch;
}

void AudioBgmServiceImpl::SetSpeedRate(int64_t id, float rate) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetSpeedRate(rate);
  else
    PendingParams(id)->speed_rate = rate;
}

void AudioBgmServiceImpl::SetScratchSpeedRate(int64_t id, float rate) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetScratchSpeedRate(rate);
  else
    PendingParams(id)->scratch_speed_rate = rate;
}

void AudioBgmServiceImpl::SetActiveChannel(int64_t id, int32_t mode) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetActiveChannel(mode);
  else
    PendingParams(id)->active_channel = mode;
}

void AudioBgmServiceImpl::SetPlayoutVolume(int64_t id, int32_t volume) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetPlayoutVolume(volume);
  else
    PendingParams(id)->playout_volume = volume;
}

void AudioBgmServiceImpl::SetPublishVolume(int64_t id, int32_t volume) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetPublishVolume(volume);
  else
    PendingParams(id)->publish_volume = volume;
}

void AudioBgmServiceImpl::SetAllVolume(int32_t volume) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sglobal volume=%d", kPrefix, volume);
  // Stored first for sources and pending entries made later; the loops then overwrite those that
  // exist. An id set to 30 goes to 80 with SetAllVolume(80), and a later SetPlayoutVolume for that
  // id changes it again.
  global_volume_ = volume;
  for (const auto& entry : sources_) {
    entry.second->SetPlayoutVolume(volume);
    entry.second->SetPublishVolume(volume);
  }
  for (const auto& entry : pending_) {
    entry.second->playout_volume = volume;
    entry.second->publish_volume = volume;
  }
}

void AudioBgmServiceImpl::SetTrackIndex(int64_t id, int32_t index) {
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetTrackIndex(index);
}

void AudioBgmServiceImpl::SetProgressInterval(int32_t ms) {
  // 50 becomes 100, 5000 becomes 1000 and 300 stays. The value is passed on without an id, so it
  // is not tied to one source.
  const int32_t clamped = std::min(1000, std::max(100, ms));
  SetBgmProgressIntervalMs(clamped);
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sset progress callback interval:%d", kPrefix, clamped);
}

int32_t AudioBgmServiceImpl::GetTrackCount(int64_t id) {
  std::shared_ptr<AudioBgmSource> source = GetSource(id);
  // -1 keeps a missing source apart from one that reports zero tracks.
  return source ? source->GetTrackCount() : -1;
}

int64_t AudioBgmServiceImpl::GetDurationMs(int64_t id) {
  std::shared_ptr<AudioBgmSource> source = GetSource(id);
  return source ? source->GetDurationMs() : 0;
}

int64_t AudioBgmServiceImpl::GetPositionMs(int64_t id) {
  std::shared_ptr<AudioBgmSource> source = GetSource(id);
  return source ? source->GetPositionMs() : 0;
}

std::string AudioBgmServiceImpl::GetMusicInfo(int64_t id, int64_t what) {
  std::shared_ptr<AudioBgmSource> source = GetSource(id);
  return source ? source->GetMusicInfo(what) : std::string();
}

void AudioBgmServiceImpl::SetPlayoutTrack(
    int64_t id, std::shared_ptr<AudioTrackWriter> track) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sid:%lld add %s", kPrefix, static_cast<long long>(id),
                 TrackText(track).c_str());
  // Null has no type to check and passes, since it is the request to remove the track. A track of
  // the wrong type returns before anything is stored, so the previous one stays in place.
  if (track && track->GetType() != kBgmSourcePlayout) {
    LogPrintTagged(kServiceLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sset wrong playout track", kPrefix);
    return;
  }
  // Null for an id with neither a source nor pending settings creates nothing. If settings are
  // pending, null clears only the stored track and leaves the rest, such as pitch and volume.
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetPlayoutTrack(std::move(track));
  else if (track || GetPendingParams(id))
    PendingParams(id)->playout_track = std::move(track);
}

// Works like SetPlayoutTrack but fills a separate slot, so one id can hold a playout and a publish
// track at once.
void AudioBgmServiceImpl::SetPublishTrack(
    int64_t id, std::shared_ptr<AudioTrackWriter> track) {
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sid:%lld add %s", kPrefix, static_cast<long long>(id),
                 TrackText(track).c_str());
  if (track && track->GetType() != kBgmSourcePublish) {
    LogPrintTagged(kServiceLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sset wrong publish track", kPrefix);
    return;
  }
  if (std::shared_ptr<AudioBgmSource> source = GetSource(id))
    source->SetPublishTrack(std::move(track));
  else if (track || GetPendingParams(id))
    PendingParams(id)->publish_track = std::move(track);
}

void AudioBgmServiceImpl::Destroy(int64_t id) {
  std::shared_ptr<AudioBgmSource> source;
  auto found = sources_.find(id);
  if (found != sources_.end()) {
    // Taken out of the map before it is stopped, so a call for this id during the shutdown finds
    // no source. The local pointer holds it until the method returns, past the log line that
    // prints its address.
    source = std::move(found->second);
    sources_.erase(found);
  }
  if (source) {
    source->Stop();
    source->Destroy();
  }
  // Erased even when there was no source; otherwise old settings would be applied to the next
  // source made under the same id.
  pending_.erase(id);
  LogPrintTagged(kServiceLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sDestroyed bgm. bgm_id:%lld bgm_source:0x%04lx", kPrefix,
                 static_cast<long long>(id), LowBits(source.get()));
}

// Called by the sources as their event sink, and by Start for a refusal. The id goes out twice, as
// decimal text naming the notification and as a number in the arguments.
void AudioBgmServiceImpl::OnPlayStart(const AudioBgmStartInfo& info) {
  PostBgmNotification(kAudioNotificationDomain, kBgmPlayStart,
                      std::to_string(info.bgm_id), info);
}

void AudioBgmServiceImpl::OnPlayProgress(int64_t id, int64_t progress_ms,
                                         int64_t duration_ms) {
  PostBgmNotification(kAudioNotificationDomain, kBgmPlayProgress,
                      std::to_string(id),
                      AudioBgmProgressArgs{id, progress_ms, duration_ms});
}

void AudioBgmServiceImpl::OnPlayEnd(int64_t id, int32_t code,
                                    const std::string& message,
                                    AudioBgmPlayStats stats) {
  AudioBgmPlayEndArgs args{id, code, message, stats};
  PostBgmNotification(kAudioNotificationDomain, kBgmPlayEnd,
                      std::to_string(id), args);
  // A decode failure is reported twice: as the end of this id above, and as a general warning in
  // domain 0 that carries the message but no id.
  if (code == kBgmDecodeFailed) {
    PostBgmNotification(0, kBgmWarningEvent, "",
                        AudioBgmWarningArgs{kBgmWarningDecodeFailed, message});
  }
}

void AudioBgmServiceImpl::OnLoopRemain(int64_t id, int64_t remaining) {
  PostBgmNotification(kAudioNotificationDomain, kBgmLoopRemain,
                      std::to_string(id), AudioBgmLoopRemainArgs{id, remaining});
}

void AudioBgmServiceImpl::OnPreloadProgress(int64_t id, int32_t percent) {
  PostBgmNotification(kAudioNotificationDomain, kBgmPreloadProgress,
                      std::to_string(id),
                      AudioBgmPreloadProgressArgs{id, percent});
}

void AudioBgmServiceImpl::OnPreloadError(int64_t id, int32_t code,
                                         const std::string& message) {
  AudioBgmErrorArgs args{id, code, message};
  PostBgmNotification(kAudioNotificationDomain, kBgmPreloadError,
                      std::to_string(id), args);
  // Two codes add a warning in domain 0, each with its own warning code, so a failed open can be
  // told from a failed decode. Any other code produces the preload error alone.
  if (code == kBgmDecodeFailed) {
    PostBgmNotification(0, kBgmWarningEvent, "",
                        AudioBgmWarningArgs{kBgmWarningDecodeFailed, message});
  } else if (code == kBgmOpenFailed) {
    PostBgmNotification(
        0, kBgmWarningEvent, "",
        AudioBgmWarningArgs{kBgmWarningPreloadOpenFailed, message});
  }
}

}  // namespace nuvela
