/*
 * Plays one background music source: control calls drive a data provider, and the playout track
 * pulls PCM from it through OnDataRequested. A pulled frame goes through the scratch effector, the
 * pitch and speed effector, channel selection and, for long files, the equalizer, before it is
 * written to the playout track and copied to the publish track. Audio flows only while state_ is
 * kBgmPlaying and load_state_ is kBgmLoaded, so a start takes effect once its load callback has
 * run. Tracks and effector pointers are shared between threads under mutex_. The pulling side
 * posts progress and completion to the main thread, where loops are handled and events reach the
 * sink.
 */
#include "audio/engine2/bgm_service/audio_bgm_source.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/effects_processing/audio_pitch_speed_effector.h"
#include "audio/effects_processing/audio_scratch_effector_impl.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_lru_cache.h"
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/logger/logging.h"
#include "nuvela_base/statistics/status_center.h"

namespace nuvela {
namespace {

constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;
// Speed rates this close to 1.0, and pitches this close to 0, count as unchanged, so float
// rounding alone does not create an effector.
constexpr float kRateEpsilon = 0.00001f;
// Files longer than this are equalised, and stay out of the PCM cache.
constexpr int64_t kEqualizeMinDurationMs = 30000;
// How long a publish track holding audio may delay the completion.
constexpr int64_t kPublishDrainUs = 1000000;
// The first frame's load time counts this much less as blocked time.
constexpr int64_t kLoadTimeBlockAllowanceMs = 200;

// One interval for the whole process, not one per source. CheckProgressAndEnd reads it afresh on
// every check, so a change applies to sources already playing.
std::atomic<int32_t> g_progress_interval_ms{300};

// Steady clock, so changes to the wall clock cannot disturb load times or drain waits. Only
// differences between two readings mean anything.
int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsUrl(const std::string& path) {
  for (const char* prefix : {"https://", "http://", "Lyravault://"}) {
    if (path.compare(0, strlen(prefix), prefix) == 0)
      return true;
  }
  return false;
}

bool HasKnownExtension(const std::string& path) {
  std::string lower = path;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // UTF-8 bytes can be when char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const char* ext : {".mp3", ".aac", ".m4a", ".wav", ".mp4", ".mkv"}) {
    if (lower.find(ext) != std::string::npos)
      return true;
  }
  return false;
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

// Codes that have no name are printed as digits, so a log line never ends in a blank code.
std::string CodeText(int32_t code) {
  const char* name = AudioBgmErrorCodeName(code);
  return *name ? std::string(name) : std::to_string(code);
}

}  // namespace

// Returns an empty string, not null, for codes it does not list. CodeText reads the first
// character without a null check and depends on that.
const char* AudioBgmErrorCodeName(int32_t code) {
  switch (code) {
    case kBgmOk:
      return "OK";
    case kBgmOpenFailed:
      return "OpenFailed";
    case kBgmDecodeFailed:
      return "DecodeFailed";
    case kBgmNumberOverLimit:
      return "NumberOverLimit";
    case kBgmPreloadUnderWrongState:
      return "PreloadUnderWrongState";
    default:
      return "";
  }
}

const char* BgmSourceStateName(int32_t state) {
  switch (state) {
    case kBgmReady:
      return "kReady";
    case kBgmPlaying:
      return "kPlaying";
    case kBgmPaused:
      return "kPaused";
    case kBgmStopped:
      return "kStopped";
    default:
      return "";
  }
}

int32_t GetBgmProgressIntervalMs() {
  return g_progress_interval_ms.load();
}

void SetBgmProgressIntervalMs(int32_t ms) {
  g_progress_interval_ms.store(ms);
}

// Turns a raw open result into a reported code in two steps: the switch picks a cause, then a
// failure that is still generic is checked for its extension. For example, raw code 7 on "a.ogg"
// ends as kBgmUnknownExtension, while raw code 2 on the same path stays kBgmFileMissing.
int32_t MapBgmLoadCode(int32_t raw_code, const std::string& path) {
  int32_t code = kBgmOpenFailed;
  switch (raw_code) {
    case 0:
      return kBgmOk;
    case 2:
      code = kBgmFileMissing;
      break;
    case 5:
    case 60:
      code = kBgmStreamUnavailable;
      break;
    case 1381258232:
      code = kBgmDecoderRefused;
      break;
    // This code does not tell a missing file from one that cannot be opened, so the disk is asked.
    // A URL cannot be checked that way and keeps the generic code.
    case -1:
      code = (IsUrl(path) || base::PathExists(base::FilePath(path)))
                 ? kBgmOpenFailed
                 : kBgmFileMissing;
      break;
    default:
      break;
  }
  if (code == kBgmOpenFailed && !HasKnownExtension(path))
    code = kBgmUnknownExtension;
  return code;
}

std::shared_ptr<AudioBgmSource> AudioBgmSource::Create(
    int64_t id,
    std::weak_ptr<AudioBgmEventSink> sink,
    std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
    std::shared_ptr<AudioBgmPcmCache> cache,
    const AudioBgmParams& params,
    Settings settings) {
  // Hooks the caller left empty get defaults here, before construction, because the constructor
  // and Load call them without a check.
  if (!settings.make_decode_provider) {
    settings.make_decode_provider = [](int64_t provider_id) {
      return std::shared_ptr<AudioBgmDataProvider>(
          AudioBgmDataProviderByDecode::Create(provider_id));
    };
  }
  if (!settings.now_us)
    settings.now_us = &SteadyNowUs;
  if (!settings.memory_cache_seconds) {
    // Evaluated at each call rather than once, so Destroy sees the configuration value current at
    // that moment. The fallback of 31 seconds is also the upper limit Destroy accepts.
    settings.memory_cache_seconds = [] {
      return GetConfigInt(
          AudioConfigKeys::GetInstance().bgm_memory_cache_duration_in_seconds,
          31);
    };
  }
  // The audio thread may drop the last reference: the provider and the
  // effectors are torn down on "nuvela_main" all the same.
  return std::shared_ptr<AudioBgmSource>(
      new AudioBgmSource(id, std::move(sink), std::move(equalizer),
                         std::move(cache), params, std::move(settings)),
      [](AudioBgmSource* source) {
        // The task owns the source through its bound argument, and the empty body lets it go. By
        // this time the weak pointers have expired, so tasks still queued by PostToSelf find
        // nothing and do nothing.
        PostToMain(FROM_HERE,
                   base::BindOnce([](std::unique_ptr<AudioBgmSource>) {},
                                  std::unique_ptr<AudioBgmSource>(source)));
      });
}

// Chooses the provider once for the life of the source. Cached PCM is used only with kCleanByLRU
// and a non-empty buffer; otherwise the file is decoded.
AudioBgmSource::AudioBgmSource(
    int64_t id,
    std::weak_ptr<AudioBgmEventSink> sink,
    std::shared_ptr<AudioBgmVolumeEqualizer> equalizer,
    std::shared_ptr<AudioBgmPcmCache> cache,
    const AudioBgmParams& params,
    Settings settings)
    : id_(id),
      sink_(std::move(sink)),
      equalizer_(std::move(equalizer)),
      cache_(std::move(cache)),
      settings_(std::move(settings)),
      path_(params.path) {
  // The low 16 bits of the address tell apart the log lines of two sources that were given the
  // same id.
  snprintf(prefix_, sizeof(prefix_), "[%04X]id=%lld ",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xffff),
           static_cast<long long>(id_));
  std::shared_ptr<AudioBgmPcmCache::Entry> entry;
  if (cache_)
    entry = cache_->Find(path_);
  if (entry && entry->pcm.Size() > 0 &&
      params.cache_clean_mode == kCleanByLRU) {
    auto provider = std::make_shared<AudioBgmDataProviderByLruCache>(id_);
    provider->SetPcmBuffer(entry->pcm);
    provider_ = std::move(provider);
    // The PCM is already complete, so nothing has to be decoded. Load still sets kBgmLoading again
    // and waits for the open callback.
    load_state_ = kBgmLoaded;
    cached_pcm_ = true;
    LogPrintTagged(
        kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
        "%sCreated AudioBgmDataProviderByLruCache with cached pcm "
        "buffer:0x%04lx for id:%lld for path: %s",
        prefix_,
        static_cast<unsigned long>(
            reinterpret_cast<uintptr_t>(entry->pcm.Data()) & 0xffff),
        static_cast<long long>(id_), path_.c_str());
    return;
  }
  provider_ = settings_.make_decode_provider(id_);
  if (cache_) {
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sCreated AudioBgmDataProviderByDecode for path: %s",
                   prefix_, path_.c_str());
  } else {
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%slru_cache is null. Creat AudioBgmDataProviderByDecode "
                   "for path: %s",
                   prefix_, path_.c_str());
  }
}

AudioBgmSource::~AudioBgmSource() {
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sAudioBgmSource destruct.", prefix_);
  state_ = kBgmStopped;
  active_ = false;
  if (provider_)
    provider_->Destroy();
  provider_.reset();
}

// The sink is locked only when the task runs, so an event for a sink that has gone by then is
// dropped. Callers capture values such as the id instead of this, because the source may be gone
// too.
void AudioBgmSource::PostToSink(std::function<void(AudioBgmEventSink*)> call) {
  PostTaskToMain(FROM_HERE,
                 base::BindOnce(
                     [](std::weak_ptr<AudioBgmEventSink> sink,
                        std::function<void(AudioBgmEventSink*)> call) {
                       if (std::shared_ptr<AudioBgmEventSink> strong =
                               sink.lock())
                         call(strong.get());
                     },
                     sink_, std::move(call)));
}

// Runs the task on the main thread if the source still exists then. The weak pointer means a
// queued task does not prolong the source's life.
void AudioBgmSource::PostToSelf(
    base::OnceCallback<void(AudioBgmSource*)> task) {
  PostTaskToMain(FROM_HERE,
                 base::BindOnce(
                     [](std::weak_ptr<AudioBgmSource> weak,
                        base::OnceCallback<void(AudioBgmSource*)> task) {
                       if (std::shared_ptr<AudioBgmSource> self = weak.lock())
                         std::move(task).RunOnce(self.get());
                     },
                     weak_from_this(), std::move(task)));
}

// Loading and starting.

void AudioBgmSource::Load(const AudioBgmParams& params,
                          AudioBgmOpenCallback done) {
  played_ms_ = 0;
  block_ms_ = 0;
  load_time_ms_ = 0;
  // Assumed silent until OnDataRequested meets a non-zero sample.
  data_mute_ = true;
  load_start_ms_ = settings_.now_us() / 1000;
  // No percentage equals -1, so the first decode report of this load counts as a change even when
  // it is 0.
  preload_progress_ = -1;
  last_progress_check_us_ = -1;
  load_state_ = kBgmLoading;
  params_ = params;
  precise_ = params.enable_seek_precisely;
  // Set here and not in the constructor, because weak_from_this gives an empty pointer until a
  // shared_ptr owns the object.
  provider_->SetListener(weak_from_this());
  // Ends the previous run before the same provider is opened again. The open callback may fire
  // before Open returns, so the fields above must already be reset.
  provider_->Stop();
  provider_->Open(params, params.start_time_ms, params.end_time_ms,
                  params.enable_seek_precisely, std::move(done));
  provider_->Start(params.enable_seek_precisely ? 1 : 10);
}

void AudioBgmSource::LoadAndPlay(const AudioBgmParams& params) {
  // Numbers this start so that its callback can tell whether a newer one has replaced it.
  const int64_t request = ++start_requests_;
  std::weak_ptr<AudioBgmSource> weak = weak_from_this();
  Load(params, base::BindOnce(
                   [](std::weak_ptr<AudioBgmSource> weak, int64_t request,
                      const std::string& path, int32_t code,
                      const std::string& message) {
                     if (std::shared_ptr<AudioBgmSource> self = weak.lock())
                       self->OnStartLoaded(request, path, code, message);
                   },
                   weak, request));
  SeekProvider(params.start_time_ms, 0);
  // A provider that failed at once (a cached file asked for an empty
  // range) has already reported: the play does not begin.
  if (load_state_ == kBgmLoadFailed && request == start_requests_)
    return;
  // Set while the load may still be running. OnDataRequested also waits for kBgmLoaded, so no
  // audio is pulled early, and a Pause during loading is accepted because the state is already
  // kBgmPlaying.
  active_ = true;
  state_ = kBgmPlaying;
}

void AudioBgmSource::Preload(const AudioBgmParams& params) {
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sPreload params: %s", prefix_, params.ToString().c_str());
  // Set before any of the exits below, since ReportPreloadError and OnDecodeProgress send nothing
  // to the sink without it.
  preload_called_ = true;
  // The same parameters are loaded and decoded to the end, so only the final progress is repeated
  // and the decoded data is kept. This shortcut needs precise seeking; without it the file is
  // loaded again.
  if (load_state_ == kBgmLoaded && params == params_ &&
      params.enable_seek_precisely && preload_progress_ >= 100) {
    const int64_t id = id_;
    PostToSink([id](AudioBgmEventSink* sink) {
      sink->OnPreloadProgress(id, 100);
    });
    return;
  }
  const int32_t state = state_;
  // Load stops and reopens the one provider, which would cut off the audio now playing or paused.
  if (state == kBgmPlaying || state == kBgmPaused) {
    ReportPreloadError(kBgmPreloadUnderWrongState,
                       "Cannot preload when playing or pausing.");
    return;
  }
  const uint64_t generation = ++preload_generation_;
  Load(params, base::BindOnce(
                   [](std::weak_ptr<AudioBgmSource> weak, uint64_t generation,
                      const std::string& path, int32_t code,
                      const std::string& message) {
                     if (std::shared_ptr<AudioBgmSource> self = weak.lock())
                       self->OnPreloadLoaded(generation, path, code, message);
                   },
                   weak_from_this(), generation));
  state_ = kBgmReady;
  AudioBgmPositionWatcherImpl::GetInstance()->AddBgm(id_);
}

// Takes the result of a preload. It starts no playback: on success it only marks the source
// loaded, so that Start can skip the load.
void AudioBgmSource::OnPreloadLoaded(uint64_t generation,
                                     const std::string& path,
                                     int32_t code,
                                     const std::string& message) {
  // The generation moves on when a newer preload begins, when Start takes over an unfinished
  // preload and when Destroy runs. A late result from before then must not overwrite load_state_.
  if (destroyed_ || generation != preload_generation_)
    return;
  last_load_message_ = message;
  if (code == 0) {
    load_state_ = kBgmLoaded;
    return;
  }
  load_state_ = kBgmLoadFailed;
  ReportPreloadError(MapBgmLoadCode(code, path), message);
}

// Uses a matching preload if it can. A loaded one plays at once, one unfinished or failed is
// loaded again with the preload's settings, and with other parameters the source is stopped and
// loaded from scratch.
void AudioBgmSource::Start(const AudioBgmParams& params) {
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sStart params: %s", prefix_, params.ToString().c_str());
  // Makes a destroyed source usable again; while this flag is set, OnStartLoaded throws its result
  // away.
  destroyed_ = false;
  // The cache mode and the precise-seek flag are taken from the preload before comparing, so a
  // difference in those two alone does not waste it.
  AudioBgmParams preloaded = params;
  preloaded.cache_clean_mode = params_.cache_clean_mode;
  preloaded.enable_seek_precisely = params_.enable_seek_precisely;
  if (preload_called_ && preloaded == params_) {
    if (load_state_ == kBgmLoaded) {
      ReportPlayStart(kBgmOk, "Start after successful preloading");
      // Preloading may have left the provider at another position. No request time is given, so
      // nothing is skipped at the start.
      SeekProvider(params_.start_time_ms, 0);
      active_ = true;
      state_ = kBgmPlaying;
    } else {
      // Cuts off the callback of the pending preload, so that only the new load's callback decides
      // load_state_.
      ++preload_generation_;
      LoadAndPlay(preloaded);
    }
  } else {
    // Decode progress of the new load must not be reported as preload progress.
    preload_called_ = false;
    // Must come before LoadAndPlay: it reads the old params_, and it clears the end time and last
    // reported position, which Load leaves alone.
    InternalStop();
    LoadAndPlay(params);
  }
  AudioBgmPositionWatcherImpl::GetInstance()->AddBgm(id_);
}

// Finishes the load begun by LoadAndPlay, reports the start and opens the way for the audio thread
// by setting kBgmLoaded.
void AudioBgmSource::OnStartLoaded(int64_t request,
                                   const std::string& path,
                                   int32_t code,
                                   const std::string& message) {
  if (destroyed_)
    return;
  // The raw code is kept beside the mapped one, and ReportPlayStart sends both to the sink.
  decoder_code_ = code;
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sLoad file %s %s duration=%lld index=%lld count=%lld "
                 "state=%s",
                 prefix_, code == 0 ? "OK" : std::to_string(code).c_str(),
                 message.c_str(),
                 static_cast<long long>(provider_->GetDurationMs()),
                 static_cast<long long>(request),
                 static_cast<long long>(start_requests_),
                 BgmSourceStateName(state_));
  const int32_t mapped = MapBgmLoadCode(code, path);
  // An older start still gets its report, but state_ and load_state_ belong to the newer one. With
  // two quick starts, the first callback carries 1 while start_requests_ is 2 and leaves here.
  if (request != start_requests_) {
    ReportPlayStart(mapped, message);
    return;
  }
  const int32_t state = state_;
  // A cached provider may answer inside Open, before LoadAndPlay has set kBgmPlaying. Without
  // cached_pcm_ that start would go unreported.
  const bool report =
      state == kBgmPaused || state == kBgmPlaying || cached_pcm_;
  if (code != 0) {
    load_state_ = kBgmLoadFailed;
    last_load_message_ = message;
    if (report)
      ReportPlayStart(mapped, message);
    state_ = kBgmStopped;
    active_ = false;
    return;
  }
  // From here on OnDataRequested may pull audio. If the source was paused while loading, sound
  // begins after Resume.
  load_state_ = kBgmLoaded;
  last_load_message_.clear();
  if (report)
    ReportPlayStart(kBgmOk, "");
}

void AudioBgmSource::ReportPlayStart(int32_t code, const std::string& message) {
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sPlay start.  %s  code= %s", prefix_, message.c_str(),
                 CodeText(code).c_str());
  SetStatusKeys(code, true);
  AudioBgmStartInfo info;
  info.bgm_id = id_;
  info.code = code;
  info.decoder_code = decoder_code_;
  info.message = message;
  PostToSink([info](AudioBgmEventSink* sink) { sink->OnPlayStart(info); });
}

// The end of play sets one key, for success or failure. The start also records whether the path is
// a URL and the specific cause: a missing local file sets 17001 and 17021. The path comes from
// params_, so Load must have stored it first.
void AudioBgmSource::SetStatusKeys(int32_t code, bool at_start) {
  if (!at_start) {
    SetStatusInt(code == 0 ? 17019 : 17002, 1);
    return;
  }
  SetStatusInt(code == 0 ? 17018 : 17001, 1);
  if (IsUrl(params_.path))
    SetStatusInt(17017, 1);
  switch (code) {
    case kBgmCountOverMax:
      SetStatusInt(17025, 1);
      break;
    case kBgmUnknownExtension:
      SetStatusInt(17024, 1);
      break;
    case kBgmDecoderRefused:
      SetStatusInt(17023, 1);
      break;
    case kBgmStreamUnavailable:
      SetStatusInt(17022, 1);
      break;
    case kBgmFileMissing:
      SetStatusInt(17021, 1);
      break;
    case kBgmOpenFailed:
      SetStatusInt(17020, 1);
      break;
    default:
      break;
  }
}

void AudioBgmSource::ReportPreloadError(int32_t code,
                                        const std::string& message) {
  LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sPreload error. %s code=%s preload_called=%d", prefix_,
                 message.c_str(), CodeText(code).c_str(),
                 preload_called_ ? 1 : 0);
  // OnProviderError calls this for plain starts as well. Those are logged, but the sink hears of
  // preload errors only after a Preload call.
  if (!preload_called_)
    return;
  const int64_t id = id_;
  PostToSink([id, code, message](AudioBgmEventSink* sink) {
    sink->OnPreloadError(id, code, message);
  });
}

void AudioBgmSource::ReportPlayEnd(int32_t code, const std::string& message) {
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sPlay end.  %s  code= %s", prefix_, message.c_str(),
                 CodeText(code).c_str());
  AudioBgmPlayStats stats;
  stats.load_time_ms = load_time_ms_;
  stats.played_ms = played_ms_;
  // Blocked time includes the wait for the first frame, of which up to 200 ms is forgiven. With
  // 500 ms of load and 700 ms blocked the result is 500; with 80 and 80 it is 0.
  stats.block_ms = std::max<int64_t>(
      0, block_ms_ - std::min<int64_t>(stats.load_time_ms,
                                       kLoadTimeBlockAllowanceMs));
  const std::pair<int64_t, int64_t> transfer = provider_->GetTransferStats();
  stats.downloaded_kb = static_cast<double>(transfer.first) / 1024.0;
  // The transfer is averaged over the time played, not the time spent downloading. A count of
  // 2048000 over 10000 ms gives 200. Nothing played gives 0 and avoids dividing by zero.
  stats.download_speed_kbps =
      stats.played_ms != 0
          ? static_cast<double>(transfer.second) /
                (static_cast<double>(stats.played_ms) / 1000.0) / 1024.0
          : 0.0;
  SetStatusKeys(code, false);
  const int64_t id = id_;
  PostToSink([id, code, message, stats](AudioBgmEventSink* sink) {
    sink->OnPlayEnd(id, code, message, stats);
  });
}

// Control.

void AudioBgmSource::InternalStop() {
  // With kNonClean the source goes back to kBgmReady rather than kBgmStopped, so a Seek after the
  // stop is still accepted.
  state_ = params_.cache_clean_mode == kNonClean ? kBgmReady : kBgmStopped;
  provider_->Stop();
  active_ = false;
  // Forgets the last position, so the next run may report the same one again.
  last_reported_progress_ = -1;
  end_seen_us_ = -1;
}

// Tells listeners that playback went on after at least one retry. It goes out as a notification
// and not through sink_, so it does not depend on this source's sink being alive.
void AudioBgmSource::CheckRetryWarning() {
  if (provider_->GetRetryCount() < 1)
    return;
  PostTaskToMain(FROM_HERE, base::BindOnce([] {
                   AudioBgmWarningArgs args;
                   args.code = kBgmWarningResumedFromError;
                   args.message = "Bgm resume from error and complete playing.";
                   PostBgmNotification(0, kBgmWarningEvent, "", args);
                 }));
}

// Sends no play end event; that is left to natural completion and provider errors. A second call
// on a stopped source does nothing.
void AudioBgmSource::Stop() {
  if (state_ == kBgmStopped)
    return;
  InternalStop();
  CheckRetryWarning();
}

void AudioBgmSource::Pause() {
  LogStatus("Before Pause");
  if (state_ != kBgmPlaying) {
    LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sFailed to pause. The current state is not kPlaying.",
                   prefix_);
    return;
  }
  // Stops progress and end checks at once. The position, tracks and effectors stay as they are, so
  // Resume only has to set the flag and the state again.
  active_ = false;
  state_ = kBgmPaused;
}

void AudioBgmSource::Resume() {
  if (state_ != kBgmPaused) {
    LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sFailed to resume. The current state is not kPaused.",
                   prefix_);
    return;
  }
  active_ = true;
  state_ = kBgmPlaying;
}

void AudioBgmSource::Seek(int64_t position_ms, int64_t request_time_ms) {
  if (state_ == kBgmStopped) {
    LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sFailed to seek. The current state is kStopped.",
                   prefix_);
    return;
  }
  std::shared_ptr<AudioPitchSpeedEffector> pitch_speed;
  {
    // The audio thread may create the effector at this moment, so the pointer is copied under the
    // lock and used after it.
    std::lock_guard<std::mutex> hold(mutex_);
    pitch_speed = pitch_speed_effector_;
  }
  // The latency of the seek may be skipped only when the audio runs at
  // the file's own pace.
  const bool timed =
      state_ == kBgmPlaying &&
      std::fabs(scratch_speed_rate_.load() - 1.0f) <= kRateEpsilon &&
      (!pitch_speed || !pitch_speed->HasSpeedChange()) &&
      !params_.enable_seek_precisely;
  // Zero means no time to make up. At double speed, 200 ms of waiting corresponds to 400 ms of the
  // file, so the elapsed time would give the wrong distance.
  SeekProvider(position_ms, timed ? request_time_ms : 0);
}

// The common path for user seeks, starts and loops: it moves the provider, empties the effectors
// and publishes the new position.
void AudioBgmSource::SeekProvider(int64_t position_ms,
                                  int64_t request_time_ms) {
  // Already there, so the effectors keep their buffered audio and play on without a gap.
  if (position_ms == provider_->GetPositionMs())
    return;
  provider_->Seek(position_ms, request_time_ms);
  std::shared_ptr<AudioPitchSpeedEffector> pitch_speed;
  std::shared_ptr<AudioScratchEffectorImpl> scratch;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pitch_speed = pitch_speed_effector_;
    scratch = scratch_effector_;
  }
  // Audio from the old position still held in the effectors would otherwise be heard after the
  // jump.
  if (pitch_speed)
    pitch_speed->Clear();
  if (scratch)
    scratch->Restart();
  // Publishes what the provider reports after the seek, which need not be exactly the requested
  // position.
  AudioBgmPositionWatcherImpl::GetInstance()->SetCurrentPosition(
      id_, provider_->GetPositionMs());
}

void AudioBgmSource::SetPitch(float pitch) {
  pitch_ = pitch;
}

// Limits the rate to 0.5 to 2.0, so 3.0 is stored as 2.0. ReadFrame picks it up at its next call.
void AudioBgmSource::SetSpeedRate(float rate) {
  speed_rate_ = std::min(2.0f, std::max(0.5f, rate));
}

// Not limited: with precise seeking on, zero and negative rates make ReadFromProvider read
// backward.
void AudioBgmSource::SetScratchSpeedRate(float rate) {
  scratch_speed_rate_ = rate;
}

void AudioBgmSource::SetActiveChannel(int32_t mode) {
  active_channel_ = mode;
}

void AudioBgmSource::SetPlayoutVolume(int32_t volume) {
  playout_volume_ = volume;
}

void AudioBgmSource::SetPublishVolume(int32_t volume) {
  publish_volume_ = volume;
}

// Applies a whole set of settings. A null argument changes nothing, but a null track inside it
// detaches the current track.
void AudioBgmSource::SetBgmSourceParams(
    const std::shared_ptr<BgmSourceParams>& params) {
  if (!params)
    return;
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sSetBgmSourceParams  %s", prefix_,
                 params->ToString().c_str());
  pitch_ = params->pitch;
  speed_rate_ = params->speed_rate;
  scratch_speed_rate_ = params->scratch_speed_rate;
  playout_volume_ = params->playout_volume;
  publish_volume_ = params->publish_volume;
  active_channel_ = params->active_channel;
  SetPlayoutTrack(params->playout_track);
  SetPublishTrack(params->publish_track);
}

// Swaps the track that pulls audio from this source. Null detaches the current one, while a track
// of another type is ignored and leaves it in place.
void AudioBgmSource::SetPlayoutTrack(std::shared_ptr<AudioTrackWriter> track) {
  if (track && track->GetType() != kBgmSourcePlayout)
    return;
  std::shared_ptr<AudioTrackWriter> old;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    old = std::move(playout_track_);
    playout_track_ = track;
  }
  // The old track is detached before the new one is attached, so setting the same track again
  // leaves it connected. Both calls are made outside the lock, because a track calling back into
  // OnDataRequested would need mutex_.
  if (old)
    old->SetDataProvider(std::weak_ptr<AudioTrackDataProvider>());
  if (track) {
    track->SetDataProvider(
        std::weak_ptr<AudioTrackDataProvider>(shared_from_this()));
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sSet driver_track= %s", prefix_, track->GetId().c_str());
  }
}

// This track gets no data provider: it never pulls, and receives copies only when the playout
// track asks for data.
void AudioBgmSource::SetPublishTrack(std::shared_ptr<AudioTrackWriter> track) {
  if (track && track->GetType() != kBgmSourcePublish)
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  publish_track_ = std::move(track);
}

void AudioBgmSource::SetTrackIndex(int32_t index) {
  provider_->SetTrackIndex(index);
  if (!cache_)
    return;
  // The cached PCM was decoded under the earlier track choice and is found by path alone, so a
  // later source would play the wrong track from it.
  if (std::shared_ptr<AudioBgmPcmCache::Entry> entry = cache_->Find(path_)) {
    cache_->Remove(entry);
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sRemove pcm buffer, path: %s", prefix_, path_.c_str());
  }
}

// Saves the decoded PCM for later sources if it is worth keeping, then resets the source. The
// buffer has to be taken before the provider is destroyed.
void AudioBgmSource::Destroy() {
  // Entries are found by path alone, so only a complete decode from 0 to the full duration may be
  // stored. A clip of 10 to 20 seconds would otherwise be played later as the whole file.
  if (cache_ && !path_.empty() && !cache_->Find(path_) &&
      provider_->GetStartMs() == 0 &&
      provider_->GetEndMs() == provider_->GetDurationMs() &&
      params_.cache_clean_mode == kCleanByLRU && provider_->IsFullyDecoded()) {
    // Widened to 64 bits before multiplying, so a huge configured value cannot overflow. Anything
    // outside 1 to 31 seconds becomes 31: both 0 and 40 give 31000 ms.
    int64_t cache_ms =
        static_cast<int64_t>(settings_.memory_cache_seconds()) * 1000;
    if (cache_ms < 1000 || cache_ms > 31000) {
      LogPrintTagged(kLogWarning, __FILE__, __LINE__, &kAudioBgmLogTag,
                     "Invalid cloud config value, "
                     "bgm_memory_cache_duration_in_seconds:%u",
                     static_cast<unsigned>(cache_ms / 1000));
      cache_ms = 31000;
    }
    if (provider_->GetPositionMs() <= cache_ms) {
      SharedByteBuffer pcm = provider_->GetPcmBuffer();
      if (pcm.Size() > 0) {
        cache_->Put(path_, pcm);
        LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                       "%sCached PCM buffer: %04lx for path: %s, buffer "
                       "size: %zu bytes",
                       prefix_,
                       static_cast<unsigned long>(
                           reinterpret_cast<uintptr_t>(pcm.Data()) & 0xffff),
                       path_.c_str(), static_cast<size_t>(pcm.Size()));
      }
    }
  }
  LogStatus("Before destroy");
  // Turned off before the provider is destroyed, so new data requests return early.
  active_ = false;
  state_ = kBgmStopped;
  preload_called_ = false;
  load_state_ = kBgmLoadNone;
  ++preload_generation_;
  // A load still under way completes into nothing.
  destroyed_ = true;
  decoder_code_ = 0;
  provider_->Destroy();
  played_ms_ = 0;
  block_ms_ = 0;
  load_time_ms_ = 0;
  preload_progress_ = -1;
  last_reported_progress_ = -1;
  end_seen_us_ = -1;
  std::shared_ptr<AudioTrackWriter> playout;
  {
    // The tracks are taken under the lock, but the playout track is told outside it, as in
    // SetPlayoutTrack.
    std::lock_guard<std::mutex> hold(mutex_);
    playout = std::move(playout_track_);
    publish_track_.reset();
  }
  if (playout)
    playout->SetDataProvider(std::weak_ptr<AudioTrackDataProvider>());
  AudioBgmPositionWatcherImpl::GetInstance()->RemoveBgm(id_);
}

void AudioBgmSource::LogStatus(const char* label) {
  // The played time counts every request, including those that got no frame, so blocked time is
  // subtracted to show what was really heard.
  LogPrintTagged(
      kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
      "%s%s state=%s played=%lld block_duration=%lld progress=%lld "
      "file_duration=%lld decode_progress=%d%% data_mute=%s play_volume=%d "
      "publish_volume=%d",
      prefix_, label, BgmSourceStateName(state_),
      static_cast<long long>(played_ms_ - block_ms_),
      static_cast<long long>(block_ms_.load()),
      static_cast<long long>(provider_->GetPositionMs()),
      static_cast<long long>(provider_->GetDurationMs()), preload_progress_,
      Bool(data_mute_), playout_volume_.load(), publish_volume_.load());
}

int32_t AudioBgmSource::GetTrackCount() {
  return provider_->GetTrackCount();
}

int64_t AudioBgmSource::GetDurationMs() {
  return provider_->GetDurationMs();
}

int64_t AudioBgmSource::GetPositionMs() {
  return provider_->GetPositionMs();
}

std::string AudioBgmSource::GetMusicInfo(int64_t what) {
  return provider_->GetMusicInfo(what);
}

bool AudioBgmSource::has_pitch_speed_effector() {
  // The audio thread creates effectors on demand, so even this null check needs the lock.
  std::lock_guard<std::mutex> hold(mutex_);
  return pitch_speed_effector_ != nullptr;
}

bool AudioBgmSource::has_scratch_effector() {
  std::lock_guard<std::mutex> hold(mutex_);
  return scratch_effector_ != nullptr;
}

// Provider callbacks.

void AudioBgmSource::OnDecodeProgress(const std::string& /*path*/,
                                      int64_t decoded_ms,
                                      int64_t start_ms,
                                      int64_t end_ms) {
  int32_t percent;
  // Tested first, so an empty range that is already reached gives 100. For a range of 10000 to
  // 30000 ms, 15000 decoded gives 5000 * 100 / 20000 = 25.
  if (decoded_ms >= end_ms) {
    percent = 100;
  } else if (end_ms - start_ms < 1) {
    percent = 0;
  } else {
    percent = static_cast<int32_t>(static_cast<double>(decoded_ms - start_ms) *
                                   100.0 /
                                   static_cast<double>(end_ms - start_ms));
  }
  percent = std::min(100, std::max(0, percent));
  const int32_t previous = preload_progress_;
  if (percent == previous)
    return;
  // Logs at 0, at 100 and whenever a multiple of 20 is crossed: 39 to 41 is logged, 41 to 45 is
  // not.
  if (percent == 0 || percent == 100 || previous / 20 < percent / 20) {
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sPreload progress=%d%% preload_called=%d", prefix_,
                   percent, preload_called_ ? 1 : 0);
  }
  // Once 100 has been sent, a lower value is stored but not sent. Load resets the field and opens
  // reporting again.
  if (previous < 100 && preload_called_) {
    const int64_t id = id_;
    PostToSink([id, percent](AudioBgmEventSink* sink) {
      sink->OnPreloadProgress(id, percent);
    });
  }
  preload_progress_ = percent;
}

void AudioBgmSource::OnProviderError(const std::string& /*path*/,
                                     int32_t code,
                                     const std::string& message) {
  // Stopping first leaves a state that OnComplete rejects, so a completion already queued cannot
  // report a second play end.
  InternalStop();
  ReportPreloadError(code, message);
  ReportPlayEnd(code, message);
}

// The audio thread.

void AudioBgmSource::OnDataRequested(const std::string& track_id, int32_t ms) {
  // Serves one pull of ms milliseconds: reads a processed frame, keeps the timing counters, writes
  // to the tracks and then looks for progress or the end.
  if (state_ != kBgmPlaying || load_state_ != kBgmLoaded)
    return;
  std::shared_ptr<AudioTrackWriter> playout;
  std::shared_ptr<AudioTrackWriter> publish;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    playout = playout_track_;
    publish = publish_track_;
  }
  // A track that has since been replaced may still ask. Serving it would use up audio meant for
  // the current one.
  if (!playout || playout->GetId() != track_id)
    return;
  played_ms_ += ms;
  std::shared_ptr<AudioFrame> frame = ReadFrame(ms);
  if (frame) {
    const int64_t duration_ms = provider_->GetDurationMs();
    // The limit is exclusive: a file of exactly 30000 ms is not equalised.
    const bool equalize = equalizer_ && duration_ms > kEqualizeMinDurationMs;
    if (load_time_ms_ == 0) {
      // 0 means "no frame yet": a load within the same ms counts as 1.
      const int32_t load_time = static_cast<int32_t>(std::max<int64_t>(
          1, settings_.now_us() / 1000 - load_start_ms_));
      load_time_ms_ = load_time;
      PostToSelf(base::BindOnce(
          [](int32_t load_time, AudioBgmSource* self) {
            LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                           "%sPlay first frame. load_time=%d data_mute=%s "
                           "play_volume=%d publish_volume=%d",
                           self->prefix_, load_time, Bool(self->data_mute_),
                           self->playout_volume_.load(),
                           self->publish_volume_.load());
          },
          load_time));
      // Done before the first Process call of this load, so levels measured on earlier audio do
      // not carry over.
      if (equalize)
        equalizer_->Reset();
    }
    // Scans frames only until the first non-zero sample, after which the check costs nothing for
    // the rest of the load. size() is in bytes and samples are 16 bits, hence the division by 2.
    if (data_mute_) {
      const int16_t* samples = frame->data();
      const uint64_t count = frame->size() / 2;
      for (uint64_t i = 0; i < count; ++i) {
        if (samples[i] != 0) {
          data_mute_ = false;
          break;
        }
      }
    }
    if (equalize)
      equalizer_->Process(frame);
    if (publish) {
      // Cloned before the first write, because that write gives the frame away. The copy is taken
      // after equalising, so both tracks carry the same audio at their own volumes.
      auto copy = std::make_shared<AudioFrame>(frame->Clone());
      WriteToTrack(playout, std::move(frame), playout_volume_);
      WriteToTrack(publish, std::move(copy), publish_volume_);
    } else {
      WriteToTrack(playout, std::move(frame), playout_volume_);
    }
  } else if (!provider_->IsEnded()) {
    // An empty read after the end is expected, so only one before the end counts as blocked.
    block_ms_ += ms;
  }
  // Also needed when there was no frame, because the end is normally seen on just such a call.
  CheckProgressAndEnd();
}

void AudioBgmSource::WriteToTrack(const std::shared_ptr<AudioTrackWriter>& track,
                                  std::shared_ptr<AudioFrame> frame,
                                  int32_t volume) {
  std::shared_ptr<AudioTrackReader> reader = track->GetReader();
  if (reader->GetVolume() != volume)
    reader->SetVolume(volume);
  track->WriteFrame(std::move(frame));
}

std::shared_ptr<AudioFrame> AudioBgmSource::ReadFrame(int32_t ms) {
  // The rates are read once, so all passes of the loop below use the same values even if a setter
  // runs meanwhile.
  const float scratch_rate = scratch_speed_rate_;
  const float pitch = pitch_;
  const float speed = speed_rate_;
  // This is the only place that creates the effectors, so the pointers can be read here without
  // the lock; it is taken just for the store, which other threads may read. An effector stays in
  // use after its rate returns to normal.
  if (std::fabs(1.0f - scratch_rate) > kRateEpsilon && !scratch_effector_) {
    auto scratch = std::make_shared<AudioScratchEffectorImpl>();
    scratch->SetEnabled(1);
    std::lock_guard<std::mutex> hold(mutex_);
    scratch_effector_ = std::move(scratch);
  }
  if ((std::fabs(speed - 1.0f) > kRateEpsilon ||
       std::fabs(pitch) > kRateEpsilon) &&
      !pitch_speed_effector_) {
    auto pitch_speed = std::make_shared<AudioPitchSpeedEffector>();
    std::lock_guard<std::mutex> hold(mutex_);
    pitch_speed_effector_ = std::move(pitch_speed);
  }
  std::shared_ptr<AudioFrame> input;
  std::shared_ptr<AudioFrame> result;
  // Works from the output back: each pass asks the effectors for a frame first, and the provider
  // is read only when they run dry. At speed 2.0, 10 ms of output needs about 20 ms of input, so
  // two reads are typical. With no effectors, the first pass reads and the second returns that
  // frame.
  for (;;) {
    std::shared_ptr<AudioFrame> scratched = input;
    if (scratch_effector_) {
      scratch_effector_->SetRate(scratch_rate);
      if (input)
        scratch_effector_->PushFrame(*input);
      scratched = scratch_effector_->PullFrame(ms);
    }
    std::shared_ptr<AudioFrame> shifted = scratched;
    if (pitch_speed_effector_) {
      pitch_speed_effector_->SetPitch(pitch);
      pitch_speed_effector_->SetSpeed(speed);
      if (scratched)
        pitch_speed_effector_->PushFrame(*scratched);
      shifted = pitch_speed_effector_->PullFrame(ms);
    }
    if (shifted) {
      result = std::move(shifted);
      break;
    }
    // The pitch stage took this frame and needs more. Clearing the input keeps it from being
    // pushed twice, and the scratch stage is drained before the provider is read again.
    if (scratched) {
      input.reset();
      continue;
    }
    // On null the call gives up, but audio already pushed stays in the effectors for the next
    // request.
    input = ReadFromProvider(ms);
    if (!input)
      return nullptr;
  }
  // Selection works on stereo pairs only, so mono frames pass unchanged.
  if (result->channels() == 2 && active_channel_ != kBgmChannelDefault)
    SelectChannel(result.get());
  return result;
}

std::shared_ptr<AudioFrame> AudioBgmSource::ReadFromProvider(int32_t ms) {
  // A pause or stop may arrive while ReadFrame is looping, so the state is checked again before
  // more audio is used up.
  if (state_ != kBgmPlaying)
    return nullptr;
  // Zero counts as backward too. Precise seeking is required; without it reading goes forward
  // whatever the rate.
  const bool backward =
      scratch_speed_rate_ <= kRateEpsilon && precise_ &&
      (!scratch_effector_ || scratch_effector_->IsEnabled());
  std::shared_ptr<AudioFrame> frame;
  if (backward) {
    frame = provider_->ReadFrameBackward(ms);
    if (frame && frame->channels() > 0) {
      // Sample frames in reverse order, channels kept together.
      const int32_t channels = frame->channels();
      int16_t* samples = frame->MutableData();
      const int64_t frames =
          static_cast<int64_t>(frame->size() / 2) / channels;
      // Swaps whole sample frames from both ends inward: stereo L0 R0 L1 R1 becomes L1 R1 L0 R0.
      // Reversing single samples would exchange left and right.
      for (int64_t a = 0, b = frames - 1; a < b; ++a, --b) {
        for (int32_t c = 0; c < channels; ++c)
          std::swap(samples[a * channels + c], samples[b * channels + c]);
      }
    }
  } else {
    frame = provider_->ReadFrame(ms);
  }
  AudioBgmPositionWatcherImpl::GetInstance()->SetCurrentPosition(
      id_, provider_->GetPositionMs());
  return frame;
}

void AudioBgmSource::SelectChannel(AudioFrame* frame) {
  int16_t* samples = frame->MutableData();
  // Four bytes make one stereo frame of 16-bit samples. The caller has checked that there are two
  // channels.
  const int64_t frames = static_cast<int64_t>(frame->size() / 4);
  switch (active_channel_.load()) {
    case kBgmChannelLeft:
      for (int64_t i = 0; i < frames; ++i)
        samples[2 * i + 1] = samples[2 * i];
      break;
    case kBgmChannelRight:
      for (int64_t i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1];
      break;
    case kBgmChannelMix: {
      if (!mix_converter_)
        mix_converter_ = CreatePcmFormatConverter();
      const int32_t rate = frame->sample_rate();
      // Set for each frame, since the sample rate may differ from one frame to the next.
      mix_converter_->SetFormat(rate, 2, rate, 1);
      AudioFrame mono(static_cast<uint64_t>(frames * 2));
      mix_converter_->Convert(*frame, &mono);
      const int16_t* mixed = mono.data();
      // The converter may return fewer samples than asked for. With 480 frames and 470 mixed, the
      // last 10 keep their original stereo.
      const int64_t mixed_frames =
          std::min<int64_t>(frames, static_cast<int64_t>(mono.size() / 2));
      for (int64_t i = 0; i < mixed_frames; ++i) {
        samples[2 * i] = mixed[i];
        samples[2 * i + 1] = mixed[i];
      }
      break;
    }
    default:
      break;
  }
}

void AudioBgmSource::CheckProgressAndEnd() {
  if (!active_ || load_state_ != kBgmLoaded || state_ != kBgmPlaying)
    return;
  const int64_t now_us = settings_.now_us();
  bool complete = false;
  if (provider_->IsEnded()) {
    std::shared_ptr<AudioTrackWriter> publish;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      publish = publish_track_;
    }
    // The wait is measured from the first check that sees the end. If that is at 5.0 s with audio
    // left in the publish track, completion comes when the track is empty or at 6.0 s, whichever
    // is first.
    int64_t end_seen = end_seen_us_;
    if (end_seen < 0) {
      end_seen = now_us;
      end_seen_us_ = now_us;
    }
    complete = !publish || publish->GetCachedDurationMs() == 0 ||
               now_us - end_seen >= kPublishDrainUs;
  }
  const int64_t duration_ms = provider_->GetDurationMs();
  if (complete) {
    // Cleared so that later pulls cannot post the completion again. OnComplete sets it once more
    // when it loops.
    active_ = false;
    // The end reported is the configured one if positive, else the duration: with a duration of
    // 180000 ms, an end of 0 gives 180000 and an end of 60000 stays 60000.
    int64_t end_ms = provider_->GetEndMs();
    if (duration_ms == kBgmDurationUnknown)
      end_ms = provider_->GetPositionMs();  // a stream ends where it stops
    else if (end_ms <= 0)
      end_ms = duration_ms;
    PostToSelf(base::BindOnce(
        [](int64_t end_ms, int64_t duration_ms, AudioBgmSource* self) {
          self->OnComplete(end_ms, duration_ms);
        },
        end_ms, duration_ms));
    return;
  }
  // Negative right after Load, so the first check reports at once. With an interval of 300, a
  // report at 1000000 us holds back the next until 1300000 us.
  const int64_t last = last_progress_check_us_;
  if (last >= 0 &&
      now_us - last < static_cast<int64_t>(GetBgmProgressIntervalMs()) * 1000)
    return;
  last_progress_check_us_ = now_us;
  const int64_t position_ms = provider_->GetPositionMs();
  PostToSelf(base::BindOnce(
      [](int64_t position_ms, int64_t duration_ms, AudioBgmSource* self) {
        self->OnProgressDue(position_ms, duration_ms);
      },
      position_ms, duration_ms));
}

void AudioBgmSource::OnProgressDue(int64_t progress_ms, int64_t duration_ms) {
  // A stream without a length reports its position with that duration.
  if ((duration_ms < 1 && duration_ms != kBgmDurationUnknown) ||
      progress_ms == last_reported_progress_)
    return;
  // Logs only near the beginning and at the end, to keep the log short. With a start of 10000 ms,
  // that means positions 10001 to 10599 and the one equal to the duration.
  if (params_.loop_count <= 0 &&
      (progress_ms == duration_ms ||
       (progress_ms - params_.start_time_ms >= 1 &&
        progress_ms - params_.start_time_ms <= 599))) {
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sPlay progress=%lld duration=%lld data_mute=%s", prefix_,
                   static_cast<long long>(progress_ms),
                   static_cast<long long>(duration_ms), Bool(data_mute_));
  }
  const int64_t id = id_;
  PostToSink([id, progress_ms, duration_ms](AudioBgmEventSink* sink) {
    sink->OnPlayProgress(id, progress_ms, duration_ms);
  });
  last_reported_progress_ = progress_ms;
}

void AudioBgmSource::OnComplete(int64_t progress_ms, int64_t duration_ms) {
  // A stop or a new start since the audio thread saw the end wins.
  const int32_t state = state_;
  // Paused is accepted because Pause may be called between the audio thread seeing the end and
  // this task running; the music is over all the same.
  if (destroyed_ || (state != kBgmPlaying && state != kBgmPaused))
    return;
  // Sends the final position, since the audio thread posts no progress of its own on the pass that
  // completes.
  OnProgressDue(progress_ms, duration_ms);
  if (params_.loop_count > 0) {
    // Counts the repeats still to come: a loop_count of 2 plays the music three times, reporting 1
    // and then 0 remaining.
    --params_.loop_count;
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "%sPlay loop remain count: %lld", prefix_,
                   static_cast<long long>(params_.loop_count));
    const int64_t id = id_;
    const int64_t remaining = params_.loop_count;
    PostToSink([id, remaining](AudioBgmEventSink* sink) {
      sink->OnLoopRemain(id, remaining);
    });
    end_seen_us_ = -1;
    SeekProvider(params_.start_time_ms, 0);
    // Set after the seek. Until the provider has left its end, the audio thread would see it as
    // ended and complete a second time.
    active_ = true;
    return;
  }
  // Stopping keeps the played, blocked and load times, so ReportPlayEnd can still read them. They
  // add up over all loops.
  InternalStop();
  CheckRetryWarning();
  ReportPlayEnd(kBgmOk, "");
}

}  // namespace nuvela
