#include "sdk/voxcore/denoise_player/audio_denoise_player_pipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_service.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/bind.h"
#include "nuvela_base/core/callback_executor.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/denoise_player/denoise_frame_processor.h"

namespace nuvela {
namespace voxcore {
namespace player {
namespace {

constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;
constexpr int32_t kLogError = 2;
constexpr char kVersion[] = "13.6.0.243";
constexpr char kRawTrackPrefix[] = "voxcore_denoise_player_raw_";
constexpr char kDenoisedTrackPrefix[] = "voxcore_denoise_player_denoised_";
constexpr int32_t kMaxVolume = 200;
// How long the end of a play may wait for its last audio to be played,
// and how often it looks.
constexpr int64_t kDrainLimitMs = 1000;
constexpr int64_t kDrainPollMs = 10;
// The completion of a play whose end the device did not take within the
// limit: the application learns that it may not have been heard (it plays
// once the device asks again, while the process runs).
constexpr int32_t kEndNotPlayedCode = 6;
constexpr char kEndNotPlayedMessage[] =
    "the audio device has not taken the end of the source";

// Ids are never reused within the process, so late events of a replaced
// playback cannot be mistaken for the current one's.
std::atomic<int64_t> g_next_bgm_id{1};

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsNetworkSource(const std::string& source) {
  return source.compare(0, 7, "http://") == 0 ||
         source.compare(0, 8, "https://") == 0;
}

// The face of a play's track that the mixer reads: nothing once a Stop
// silenced the play (|silenced_through| reached |play|), on any thread.
class GatedTrackReader : public AudioTrackReader,
                         public std::enable_shared_from_this<GatedTrackReader> {
 public:
  GatedTrackReader(std::shared_ptr<AudioTrackReader> reader,
                   std::shared_ptr<const std::atomic<uint64_t>> silenced_through,
                   uint64_t play)
      : reader_(std::move(reader)),
        silenced_through_(std::move(silenced_through)),
        play_(play) {}

  int32_t GetType() const override { return reader_->GetType(); }
  std::string GetId() const override { return reader_->GetId(); }
  int32_t GetCachedDurationMs() override {
    return Open() ? reader_->GetCachedDurationMs() : 0;
  }
  std::shared_ptr<AudioTrackReader> GetReader() override {
    return shared_from_this();
  }
  std::shared_ptr<AudioTrackWriter> GetWriter() override {
    return reader_->GetWriter();
  }
  void SetDataListener(std::weak_ptr<AudioTrackDataListener> l) override {
    reader_->SetDataListener(std::move(l));
  }
  void SetVolume(int32_t volume) override { reader_->SetVolume(volume); }
  int32_t GetVolume() override { return reader_->GetVolume(); }
  void SetMaxCacheMs(int32_t ms) override { reader_->SetMaxCacheMs(ms); }
  void SetMinCacheMs(int32_t ms) override { reader_->SetMinCacheMs(ms); }
  void SetForceLoadingMs(int32_t ms) override {
    reader_->SetForceLoadingMs(ms);
  }
  bool HasReceivedFirstFrame() override {
    return reader_->HasReceivedFirstFrame();
  }
  int32_t GetLevel() override { return Open() ? reader_->GetLevel() : 0; }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override {
    return Open() ? reader_->ReadFrame(duration_ms) : nullptr;
  }
  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat& format,
                                        int32_t duration_ms) override {
    return Open() ? reader_->ReadFrame(format, duration_ms) : nullptr;
  }

 private:
  // seq_cst, in one order with the Stop's close and discard (see Stop).
  bool Open() const { return silenced_through_->load() < play_; }

  const std::shared_ptr<AudioTrackReader> reader_;
  const std::shared_ptr<const std::atomic<uint64_t>> silenced_through_;
  const uint64_t play_;
};

}  // namespace

std::shared_ptr<AudioDenoisePlayerPipeline> AudioDenoisePlayerPipeline::Create(
    Settings settings) {
  if (!settings.bgm_service)
    settings.bgm_service = [] { return GetAudioBgmService(); };
  if (!settings.io_service)
    settings.io_service = [] { return GetAudioIOService(); };
  if (!settings.probe_duration)
    settings.probe_duration = &AudioBgmService::GetDurationByPath;
  if (!settings.now_ms)
    settings.now_ms = &SteadyNowMs;
  return std::shared_ptr<AudioDenoisePlayerPipeline>(
      new AudioDenoisePlayerPipeline(std::move(settings)));
}

AudioDenoisePlayerPipeline::AudioDenoisePlayerPipeline(Settings settings)
    : settings_(std::move(settings)),
      bgm_id_(g_next_bgm_id.fetch_add(1)),
      callback_executor_(CreateCallbackExecutor()) {
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] pipeline created, bgm_id=%lld, version=%s",
           static_cast<long long>(bgm_id_.load()), kVersion);
}

AudioDenoisePlayerPipeline::~AudioDenoisePlayerPipeline() {
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] pipeline destroying, bgm_id=%lld",
           static_cast<long long>(bgm_id_.load()));
  if (state_ == kIdle)
    return;
  if (GetMainDispatchQueue()->IsCurrentThread()) {
    LogPrint(kLogWarning, __FILE__, __LINE__,
             "[voxcore-player] destroyed without Stop(), cleanup on main "
             "queue");
    Cleanup(kDiscard);
  } else {
    LogPrint(kLogWarning, __FILE__, __LINE__,
             "[voxcore-player] destroyed without Stop() off main queue, "
             "playback resources may leak");
  }
}

void AudioDenoisePlayerPipeline::Post(
    base::OnceCallback<void(AudioDenoisePlayerPipeline*)> task) {
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioDenoisePlayerPipeline> self,
                    base::OnceCallback<void(AudioDenoisePlayerPipeline*)>
                        task) { std::move(task).RunOnce(self.get()); },
                 shared_from_this(), std::move(task)));
}

void AudioDenoisePlayerPipeline::SetListener(
    std::weak_ptr<IAudioDenoisePlayerListener> listener) {
  std::lock_guard<std::mutex> hold(listener_mutex_);
  listener_ = std::move(listener);
}

void AudioDenoisePlayerPipeline::Start(const AudioDenoisePlayerParams& params) {
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] Start: source=%s denoiserType=%d",
           params.source.c_str(), params.denoiser_type);
  {
    std::lock_guard<std::mutex> hold(source_mutex_);
    source_ = params.source;
    ++pending_starts_;
  }
  const uint64_t play = last_play_.fetch_add(1) + 1;
  Post(base::BindOnce(
      [](AudioDenoisePlayerParams params, uint64_t play,
         AudioDenoisePlayerPipeline* self) { self->DoStart(params, play); },
      params, play));
}

void AudioDenoisePlayerPipeline::Stop() {
  LogPrint(kLogInfo, __FILE__, __LINE__, "[voxcore-player] Stop");
  // Nothing of the plays started so far reaches the device once this
  // returns, although their tracks leave the mixer only when DoStop runs.
  // The gate closes (seq_cst) before the I/O service is told to take the
  // mixed play's share out of what it took ahead of the device: a request
  // that read the gate open takes the share out before it hands its audio,
  // unless it handed it before this returned; a request that reads the
  // gate after it closed gets nothing of the plays. The other players'
  // audio stays as it was mixed.
  const uint64_t play = last_play_.load();
  uint64_t silenced = gate_->silenced_through.load();
  while (silenced < play &&
         !gate_->silenced_through.compare_exchange_weak(silenced, play)) {
  }
  std::shared_ptr<AudioTrackReader> mixed;
  {
    std::lock_guard<std::mutex> hold(mixed_mutex_);
    mixed = mixed_reader_;
  }
  if (mixed) {
    // The service exists once a track was added: the look-up creates none.
    if (std::shared_ptr<AudioIOService> io = settings_.io_service())
      io->SilenceTakenPlayout(std::move(mixed));
  }
  Post(base::BindOnce(
      [](uint64_t play, AudioDenoisePlayerPipeline* self) {
        self->DoStop(play);
      },
      play));
}

void AudioDenoisePlayerPipeline::Pause() {
  Post(base::BindOnce(
      [](AudioDenoisePlayerPipeline* self) { self->DoPause(); }));
}

void AudioDenoisePlayerPipeline::Resume() {
  Post(base::BindOnce(
      [](AudioDenoisePlayerPipeline* self) { self->DoResume(); }));
}

void AudioDenoisePlayerPipeline::SetVolume(int32_t volume) {
  Post(base::BindOnce(
      [](int32_t volume, AudioDenoisePlayerPipeline* self) {
        self->DoSetVolume(volume);
      },
      volume));
}

void AudioDenoisePlayerPipeline::SeekTo(int64_t position_ms) {
  Post(base::BindOnce(
      [](int64_t position_ms, AudioDenoisePlayerPipeline* self) {
        self->DoSeekTo(position_ms);
      },
      position_ms));
}

int64_t AudioDenoisePlayerPipeline::GetDuration() {
  std::string source;
  {
    std::lock_guard<std::mutex> hold(source_mutex_);
    // The stored duration is the previous source's until DoStart runs.
    // Once the playback has told it (or ended without telling), it is the
    // answer, -1 included: opening the source again would fetch a URL once
    // more, and a live stream's length is not known before its end.
    const int64_t duration = duration_;
    if (pending_starts_ == 0 && (duration > 0 || duration_settled_))
      return duration;
    source = source_;
  }
  if (source.empty())
    return -1;
  return settings_.probe_duration(source);
}

std::string AudioDenoisePlayerPipeline::CallExperimentalAPI(
    const std::string& /*json*/) {
  return std::string();
}

// On "nuvela_main".

void AudioDenoisePlayerPipeline::DoStart(
    const AudioDenoisePlayerParams& params,
    uint64_t play) {
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] DoStart on main queue: source=%s",
           params.source.c_str());
  {
    // From here the stored duration is this source's, unknown yet.
    std::lock_guard<std::mutex> hold(source_mutex_);
    --pending_starts_;
    duration_ = -1;
    duration_settled_ = false;
  }
  if (play <= stopped_play_) {
    // A Stop called on another thread after this Start call ran first: the
    // play is stopped already.
    std::lock_guard<std::mutex> hold(source_mutex_);
    duration_settled_ = true;
    return;
  }
  std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service();
  if (!bgm) {
    LogPrint(kLogError, __FILE__, __LINE__,
             "[voxcore-player] BgmService unavailable");
    UnregisterBgmObservers();
    ReleaseTracks(kDiscard);
    state_ = kIdle;
    NotifyCompleted(3, "audio bgm service unavailable");
    return;
  }
  // Without an audio device (a Linux process that installed none) nothing
  // would ever pull the music: the play could neither start nor end.
  std::shared_ptr<AudioDeviceService> devices;
  if (!ServiceRegistry::GetService(kAudioDeviceServiceId, &devices)) {
    LogPrint(kLogError, __FILE__, __LINE__,
             "[voxcore-player] no audio output device");
    Cleanup(kDiscard);
    NotifyCompleted(3, "no audio output device");
    return;
  }
  params_ = params;
  UnregisterBgmObservers();
  bgm->Stop(bgm_id_);
  bgm->Destroy(bgm_id_);
  // The replaced play is heard no more, not even what the device owes.
  ReleaseTracks(kDiscard);
  bgm_id_ = g_next_bgm_id.fetch_add(1);
  state_ = kStarting;
  if (!CreateTracks(bgm, play)) {
    ReleaseTracks(kDiscard);
    state_ = kIdle;
    NotifyCompleted(3, "create playout track failed");
    return;
  }
  RegisterBgmObservers();
  AudioBgmParams record;
  record.path = params.source;
  record.loop_count = 0;
  record.publish = false;
  record.reserved_value = bgm_id_;
  bgm->SetPlayoutVolume(bgm_id_, volume_);
  bgm->Start(bgm_id_, record);
}

bool AudioDenoisePlayerPipeline::CreateTracks(
    const std::shared_ptr<AudioBgmService>& bgm,
    uint64_t play) {
  std::shared_ptr<AudioIOService> io = settings_.io_service();
  if (!io) {
    LogPrint(kLogError, __FILE__, __LINE__,
             "[voxcore-player] audio io service unavailable");
    return false;
  }
  const std::string id = std::to_string(bgm_id_.load());
  raw_track_ = CreateAudioTrack(kBgmSourcePlayout, kRawTrackPrefix + id);
  if (!raw_track_) {
    LogPrint(kLogError, __FILE__, __LINE__,
             "[voxcore-player] create raw playout track failed");
    return false;
  }
  denoised_track_ =
      CreateAudioTrack(kBgmSourcePlayout, kDenoisedTrackPrefix + id);
  if (!denoised_track_) {
    LogPrint(kLogError, __FILE__, __LINE__,
             "[voxcore-player] create denoised playout track failed");
    raw_track_.reset();
    return false;
  }
  frame_processor_ = std::make_shared<DenoiseFrameProcessor>();
  frame_processor_->SetDenoiserType(params_.denoiser_type);
  frame_processor_->SetSource(raw_track_->GetReader());
  frame_processor_->SetSink(denoised_track_->GetWriter());
  bgm->SetPlayoutTrack(bgm_id_, raw_track_->GetWriter());
  denoised_reader_ = std::make_shared<GatedTrackReader>(
      denoised_track_->GetReader(),
      std::shared_ptr<const std::atomic<uint64_t>>(gate_,
                                                   &gate_->silenced_through),
      play);
  {
    std::lock_guard<std::mutex> hold(mixed_mutex_);
    mixed_reader_ = denoised_reader_;
  }
  io->AddInputTrack(denoised_reader_);
  return true;
}

void AudioDenoisePlayerPipeline::ReleaseTracks(Ending ending) {
  if (!raw_track_ && !denoised_track_)
    return;
  if (denoised_track_) {
    if (std::shared_ptr<AudioIOService> io = settings_.io_service()) {
      if (ending == kDiscard)
        io->DiscardInputTrack(denoised_reader_);
      else
        io->RemoveInputTrack(denoised_reader_);
    }
  }
  if (std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service())
    bgm->SetPlayoutTrack(bgm_id_, nullptr);
  frame_processor_.reset();
  raw_track_.reset();
  denoised_reader_.reset();
  denoised_track_.reset();
  std::lock_guard<std::mutex> hold(mixed_mutex_);
  mixed_reader_.reset();
}

void AudioDenoisePlayerPipeline::RegisterBgmObservers() {
  if (observers_registered_)
    return;
  const std::string name = std::to_string(bgm_id_.load());
  std::shared_ptr<AudioDenoisePlayerPipeline> self = shared_from_this();
  AddBgmNotificationObserver<AudioBgmStartInfo>(
      kBgmPlayStart, name, self, &AudioDenoisePlayerPipeline::OnBgmPlayStarted);
  AddBgmNotificationObserver<AudioBgmProgressArgs>(
      kBgmPlayProgress, name, self, &AudioDenoisePlayerPipeline::OnBgmProgress);
  AddBgmNotificationObserver<AudioBgmPlayEndArgs>(
      kBgmPlayEnd, name, self, &AudioDenoisePlayerPipeline::OnBgmPlayEnded);
  observers_registered_ = true;
}

void AudioDenoisePlayerPipeline::UnregisterBgmObservers() {
  if (!observers_registered_)
    return;
  const std::string name = std::to_string(bgm_id_.load());
  const std::weak_ptr<void> self = weak_from_this();
  for (int32_t event : {kBgmPlayStart, kBgmPlayProgress, kBgmPlayEnd})
    NotificationCenter::RemoveObserver(kAudioNotificationDomain, event, name,
                                       self);
  observers_registered_ = false;
}

void AudioDenoisePlayerPipeline::Cleanup(Ending ending) {
  UnregisterBgmObservers();
  if (std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service()) {
    bgm->Stop(bgm_id_);
    bgm->Destroy(bgm_id_);
  }
  ReleaseTracks(ending);
  state_ = kIdle;
}

int32_t AudioDenoisePlayerPipeline::MapBgmErrorCode(int32_t code) {
  const bool network = IsNetworkSource(params_.source);
  switch (code) {
    case 0:
      return 0;
    // The source could not be opened or read: a path without a known
    // extension (a directory, a suffix-less URL) fails as any other.
    case kBgmOpenFailed:
    case kBgmFileMissing:
    case kBgmStreamUnavailable:
    case kBgmUnknownExtension:
      return network ? 5 : 4;
    case kBgmDecodeFailed:
    case kBgmNumberOverLimit:
    case kBgmPreloadUnderWrongState:
    case kBgmDecoderRefused:
    case kBgmCountOverMax:
    case kBgmSetTrackFailed:
      return 6;
    // A decoder's own code: reading failed during play, which for a URL
    // is the network failing (a server closing mid-stream).
    default:
      return network ? 5 : 6;
  }
}

void AudioDenoisePlayerPipeline::DoStop(uint64_t play) {
  LogPrint(kLogInfo, __FILE__, __LINE__, "[voxcore-player] DoStop on main queue");
  stopped_play_ = std::max(stopped_play_, play);
  if (state_ == kIdle)
    return;
  Cleanup(kDiscard);
  NotifyCompleted(1, "");
}

void AudioDenoisePlayerPipeline::DoPause() {
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] DoPause on main queue");
  if (state_ != kPlaying)
    return;
  if (std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service())
    bgm->Pause(bgm_id_);
  state_ = kPaused;
}

void AudioDenoisePlayerPipeline::DoResume() {
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] DoResume on main queue");
  if (state_ != kPaused)
    return;
  if (std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service())
    bgm->Resume(bgm_id_);
  state_ = kPlaying;
}

void AudioDenoisePlayerPipeline::DoSetVolume(int32_t volume) {
  volume_ = std::min(kMaxVolume, std::max(0, volume));
  if (std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service())
    bgm->SetPlayoutVolume(bgm_id_, volume_);
}

void AudioDenoisePlayerPipeline::DoSeekTo(int64_t position_ms) {
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] DoSeekTo on main queue: position=%lld",
           static_cast<long long>(position_ms));
  // Without a request time: one would have the music service move the
  // target on by the seek's latency, and the play would start up to 60 ms
  // after the position asked for, or past the end of a short rest.
  if (std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service())
    bgm->Seek(bgm_id_, position_ms, 0);
}

void AudioDenoisePlayerPipeline::OnBgmPlayStarted(
    const AudioBgmStartInfo& info) {
  if (info.bgm_id != bgm_id_)
    return;
  if (info.code != 0) {
    LogPrint(kLogError, __FILE__, __LINE__,
             "[voxcore-player] bgm play start failed, code=%d msg=%s",
             info.code, info.message.c_str());
    const int32_t code = MapBgmErrorCode(info.code);
    const std::string message = info.message;
    Cleanup(kKeepOwed);
    NotifyCompleted(code, message);
    return;
  }
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] bgm play started, bgm_id=%lld",
           static_cast<long long>(info.bgm_id));
  if (std::shared_ptr<AudioBgmService> bgm = settings_.bgm_service())
    duration_ = bgm->GetDurationMs(bgm_id_);
  SettleDuration();
  state_ = kPlaying;
  NotifyStarted();
}

void AudioDenoisePlayerPipeline::OnBgmProgress(
    const AudioBgmProgressArgs& args) {
  if (args.bgm_id != bgm_id_)
    return;
  if (args.duration_ms > 0)
    duration_ = args.duration_ms;
  NotifyProgress(args.progress_ms, args.duration_ms);
}

void AudioDenoisePlayerPipeline::OnBgmPlayEnded(
    const AudioBgmPlayEndArgs& args) {
  if (args.bgm_id != bgm_id_)
    return;
  LogPrint(kLogInfo, __FILE__, __LINE__,
           "[voxcore-player] bgm play end, bgm_id=%lld code=%d",
           static_cast<long long>(args.bgm_id), args.code);
  const int32_t code = MapBgmErrorCode(args.code);
  if (args.code == 0) {
    // The end of the file is decoded, not yet heard: what the denoised
    // track and the mixer hold would be lost with the tracks.
    FinishAfterDrain(args.bgm_id, code, args.message,
                     settings_.now_ms() + kDrainLimitMs, -1);
    return;
  }
  const std::string message = args.message;
  Cleanup(kKeepOwed);
  NotifyCompleted(code, message);
}

void AudioDenoisePlayerPipeline::FinishAfterDrain(int64_t id,
                                                  int32_t code,
                                                  const std::string& message,
                                                  int64_t deadline_ms,
                                                  int64_t mark) {
  // A stop or a new start since the end has cleaned up already.
  if (id != bgm_id_ || state_ == kIdle)
    return;
  std::shared_ptr<AudioIOService> io = settings_.io_service();
  bool handed = !io;
  if (io) {
    // Once the tracks are empty, all of the play is taken by the mixer; the
    // count of what was taken is the mark the device's handed count must
    // reach (none while a request under way may still be taking it).
    const bool in_tracks =
        (raw_track_ && raw_track_->GetCachedDurationMs() > 0) ||
        (denoised_track_ && denoised_track_->GetCachedDurationMs() > 0);
    if (mark < 0 && !in_tracks)
      mark = io->GetPlayoutTakenBytes();
    handed = mark >= 0 && io->GetPlayoutHandedBytes() >= mark;
  }
  if (!handed && settings_.now_ms() < deadline_ms) {
    PostDelayedTaskToMain(
        FROM_HERE,
        base::BindOnce(
            [](std::weak_ptr<AudioDenoisePlayerPipeline> weak, int64_t id,
               int32_t code, std::string message, int64_t deadline_ms,
               int64_t mark) {
              if (auto self = weak.lock())
                self->FinishAfterDrain(id, code, message, deadline_ms, mark);
            },
            weak_from_this(), id, code, message, deadline_ms, mark),
        base::TimeDelta::FromMilliseconds(kDrainPollMs));
    return;
  }
  // What the device has not taken yet stays owed to it: an application
  // that stays hears it once the device asks again.
  Cleanup(kKeepOwed);
  if (handed) {
    NotifyCompleted(code, message);
    return;
  }
  LogPrint(kLogWarning, __FILE__, __LINE__,
           "[voxcore-player] the device has not taken the end, bgm_id=%lld",
           static_cast<long long>(id));
  NotifyCompleted(kEndNotPlayedCode, kEndNotPlayedMessage);
}

// Listener calls.

void AudioDenoisePlayerPipeline::Notify(
    std::function<void(IAudioDenoisePlayerListener*)> call) {
  if (!callback_executor_)
    return;
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<AudioDenoisePlayerPipeline> weak,
         std::function<void(IAudioDenoisePlayerListener*)> call) {
        std::shared_ptr<AudioDenoisePlayerPipeline> self = weak.lock();
        if (!self)
          return;
        std::shared_ptr<IAudioDenoisePlayerListener> listener;
        {
          std::lock_guard<std::mutex> hold(self->listener_mutex_);
          listener = self->listener_.lock();
        }
        if (listener)
          call(listener.get());
      },
      weak_from_this(), std::move(call));
  callback_executor_->PostTask(FROM_HERE, task);
}

void AudioDenoisePlayerPipeline::NotifyStarted() {
  Notify([](IAudioDenoisePlayerListener* listener) { listener->OnStarted(); });
}

void AudioDenoisePlayerPipeline::NotifyProgress(int64_t progress_ms,
                                                int64_t duration_ms) {
  Notify([progress_ms, duration_ms](IAudioDenoisePlayerListener* listener) {
    listener->OnProgress(progress_ms, duration_ms);
  });
}

void AudioDenoisePlayerPipeline::SettleDuration() {
  std::lock_guard<std::mutex> hold(source_mutex_);
  duration_settled_ = true;
}

void AudioDenoisePlayerPipeline::NotifyCompleted(int32_t code,
                                                 const std::string& message) {
  SettleDuration();
  Notify([code, message](IAudioDenoisePlayerListener* listener) {
    listener->OnCompleted(code, message);
  });
}

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela
