/*
 * Turns appended text into speech with an online engine, an offline one or both, for playout, for
 * the application or for both. Public calls check their arguments on the caller's thread and post
 * the work to "nuvela_main", which gives an engine one request at a time. Audio returns through
 * RouteFrame to the play queue or the listener, and the amount waiting there pauses and resumes
 * synthesis. Starts, stops, clears and failures raise the turn number, which makes earlier work
 * stale. A start completes once the text up to its end mark is synthesized and played or taken.
 */
#include "sdk/voxcore/tts/realtime_tts_pipeline.h"

#include <string.h>

#include <cmath>
#include <utility>

#include "audio/common/audio_frame.h"
#include "audio/engine2/io_service/audio_stream_format.h"
#include "audio/engine2/io_service/volume_processor.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "nuvela_base/core/base_init.h"
#include "nuvela_base/core/base_util.h"
#include "nuvela_base/core/callback_executor.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/repeating_timer.h"
#include "nuvela_base/dump/dump_writer.h"
#include "nuvela_base/logger/log_text.h"
#include "sdk/voxcore/data_report/key_metrics_report.h"
#include "sdk/voxcore/tts/internal/online_app_id.h"
#include "sdk/voxcore/tts/internal/realtime_tts_log.h"
#include "sdk/voxcore/tts/internal/tts_completion_codes.h"
#include "sdk/voxcore/tts/internal/tts_receive_dump.h"
#include "sdk/voxcore/tts/online/online_tts_pipeline.h"

// The application's calls, as they arrive.
#define TTS_API_LOG(format, ...)                                         \
  ::nuvela::LogPrint(::nuvela::voxcore::tts::kRealtimeTtsInfo, __FILE__, \
                     __LINE__, "[voxcore-tts-api]" format, ##__VA_ARGS__)

namespace nuvela {
namespace voxcore {

using tts::kRealtimeTtsError;
using tts::kRealtimeTtsInfo;
using tts::kRealtimeTtsWarning;

namespace {

// Key metrics of synthesis (business kKeyMetricsBusinessTts).
constexpr uint32_t kMetricOfflineStart = 186101;
constexpr uint32_t kMetricOfflineDone = 186102;
constexpr uint32_t kMetricOfflineError = 186103;
// Offline real-time-factor levels 1 to 4 follow kMetricOfflineError.
constexpr uint32_t kMetricOnlineStart = 186201;
// A start in kModeBoth counts under the online numbers even when the offline engine speaks,
// because DoStart and NotifyCompleted test for kModeOffline alone.
constexpr uint32_t kMetricOnlineDone = 186202;
constexpr uint32_t kMetricOnlineError = 186203;

// Start checks modes and outputs by comparing with the lowest and the highest value, so each group
// has to stay contiguous.
constexpr int32_t kModeOnline = 0;
constexpr int32_t kModeOffline = 1;
constexpr int32_t kModeBoth = 2;
constexpr int32_t kOutputPlay = 0;
constexpr int32_t kOutputFrames = 1;
constexpr int32_t kOutputBoth = 2;

bool Plays(int32_t audio_output_mode) {
  return audio_output_mode == kOutputPlay || audio_output_mode == kOutputBoth;
}

// The integer part the player and the volume processor take; a value far
// outside their range is clamped before it is converted.
int32_t VolumeLevel(float volume) {
  // NaN fails both comparisons below and would reach the cast, where converting it to an integer
  // is undefined.
  if (std::isnan(volume))
    return 0;
  if (volume < 0)
    return 0;
  if (volume > static_cast<float>(kMaxVolume))
    return kMaxVolume;
  // The cast drops the fraction, so 0.9 becomes 0.
  return static_cast<int32_t>(volume);
}

// Experimental-API parameters in a log line: at most this many bytes of
// them, so that a long call cannot fill the logging thread's backlog and
// push out the lines that follow. A user's text shows less (TextForLog's
// default): it is private.
constexpr size_t kMaxLoggedParamsBytes = 256;

// Raises |released| to |count|, never lowers it: Clear on the caller's
// thread and "nuvela_main" both release end marks.
void ReleaseEnds(std::atomic<uint32_t>* released, uint32_t count) {
  // The signed difference keeps the order right when the counters wrap: from 0xFFFFFFFF to 1 the
  // difference is 2, so the mark is raised. A failed exchange reloads |old|, and the loop then
  // ends if another thread has already released as much.
  uint32_t old = released->load();
  while (static_cast<int32_t>(count - old) > 0 &&
         !released->compare_exchange_weak(old, count)) {
  }
}

// Microseconds of audio in a frame of 16-bit samples; 0 when it has none.
int64_t FrameDurationUs(const SynthesizeAudioFrame& frame) {
  if (frame.sample_rate <= 0 || frame.channel_count <= 0 ||
      frame.bit_width <= 0) {
    return 0;
  }
  // Mono at 16000 Hz with 16 bits is 32000 bytes per second, so a frame of 640 bytes lasts 20000
  // microseconds.
  const int64_t bytes_per_second = static_cast<int64_t>(frame.sample_rate) *
                                   frame.channel_count * (frame.bit_width / 8);
  // A bit width below 8 divides to 0 bytes per sample, which would make the division below one by
  // zero.
  if (bytes_per_second <= 0)
    return 0;
  return static_cast<int64_t>(frame.pcm.size()) * 1000000 / bytes_per_second;
}

// The counter is shared by the whole process, so two pipelines writing dumps at the same time have
// different ids. The first id is "1".
std::string NextDumpId() {
  static std::atomic<uint64_t> count{0};
  return std::to_string(++count);
}

}  // namespace

std::shared_ptr<RealtimeTTSPipeline> RealtimeTTSPipeline::Create(
    Settings settings) {
  // A factory given in the settings is kept; otherwise the pipeline makes the real offline engine.
  if (!settings.make_offline_engine) {
    settings.make_offline_engine =
        [](std::weak_ptr<IOfflineTTSListener> listener) {
          return OfflineTTS::Create(std::move(listener));
        };
  }
  // The pipeline has to be owned by a shared_ptr before it is used: posted tasks take
  // shared_from_this, and the engines, the player and the timer are given weak pointers made from
  // it.
  return std::shared_ptr<RealtimeTTSPipeline>(
      new RealtimeTTSPipeline(std::move(settings)));
}

RealtimeTTSPipeline::RealtimeTTSPipeline(Settings settings)
    : settings_(std::move(settings)), dump_id_(NextDumpId()) {
  InitBaseLibrary(BaseLibraryInitParams());
  executor_ = CreateCallbackExecutor();
  notice_timer_ = MakeRepeatingTimer(GetMainDispatchQueue());
  volume_processor_ = CreateVolumeProcessor();
  volume_processor_->SetVolume(kUnityVolume);
}

RealtimeTTSPipeline::~RealtimeTTSPipeline() {
  notice_timer_->Stop();
  // A completed session keeps its player for the next start. Its Uninit
  // waits for "nuvela_main" and the audio thread, either of which may be
  // dropping this pipeline, so it runs there afterwards.
  if (player_) {
    PostToMain(FROM_HERE,
               base::BindOnce(
                   [](std::shared_ptr<RealtimeTTSPlayer> player) {
                     player->Uninit();
                   },
                   std::move(player_)));
  }
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "~RealtimeTTSPipeline this=%p",
                   static_cast<void*>(this));
}

int RealtimeTTSPipeline::SetListener(
    std::weak_ptr<IRealtimeTTSListener> listener) {
  TTS_API_LOG("SetListener");
  // PostToListener copies the pointer under the same lock, possibly on another thread. A call that
  // is already posted still goes to the listener that was set when it was posted.
  std::lock_guard<std::mutex> hold(listener_lock_);
  listener_ = std::move(listener);
  return 0;
}

// Checks the parameters, then blocks until DoStart has accepted or refused on "nuvela_main".
// Returns 0 when accepted, 2 for invalid parameters, and 1 when a start is already under way or
// the wait runs out. The engines and the player are set up after the answer, so their failures
// arrive through OnCompleted instead.
int RealtimeTTSPipeline::Start(const RealtimeTTSStartParams& params) {
  TTS_API_LOG("Start sdkVersion=%s mode=%d voiceName=%s audioOutputMode=%d",
              kSdkVersion, params.mode, params.voice_name.c_str(),
              params.audio_output_mode);
  if (params.voice_name.empty()) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "start invalid param: empty voiceName");
    return 2;
  }
  if (params.mode < kModeOnline || params.mode > kModeBoth ||
      params.audio_output_mode < kOutputPlay ||
      params.audio_output_mode > kOutputBoth) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "start invalid param: mode=%d audioOutputMode=%d",
                     params.mode, params.audio_output_mode);
    return 2;
  }
  // kModeBoth needs the online credential as well; having the offline engine to fall back on does
  // not excuse an empty field.
  if (params.mode != kModeOffline &&
      (params.app_id.empty() || params.user_id.empty() ||
       params.user_sig.empty())) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "start invalid param: online credential invalid, "
                     "mode=%d",
                     params.mode);
    return 2;
  }
  // The result and the event are shared with the task, which may still run after the wait here has
  // timed out and this frame is gone.
  auto result = std::make_shared<int>(0);
  auto done = std::make_shared<base::WaitableEvent>(
      base::WaitableEvent::ResetPolicy::AUTOMATIC,
      base::WaitableEvent::InitialState::NOT_SIGNALED);
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<RealtimeTTSPipeline> self,
                    RealtimeTTSStartParams params, std::shared_ptr<int> result,
                    std::shared_ptr<base::WaitableEvent> done) {
                   self->DoStart(params, std::move(result), std::move(done));
                 },
                 shared_from_this(), params, result, done));
  // DoStart stores the result before it signals, so the value read here is settled.
  if (done->TimedWait(settings_.start_wait))
    return *result;
  REALTIME_TTS_LOG(kRealtimeTtsWarning, "Start wait DoStart timeout");
  return 1;
}

int RealtimeTTSPipeline::Stop() {
  TTS_API_LOG("Stop");
  // No frame reaches the application once Stop has returned, including
  // those already on their way.
  delivery_->stopped.store(true);
  // A count rather than a flag: with two stops queued, appends stay refused until the second one
  // has run as well.
  stops_pending_.fetch_add(1);
  PostDo([](RealtimeTTSPipeline* self) {
    self->DoStop();
    // After the state became idle: an append that sees no stop pending
    // sees the stop's state (or a later start's).
    self->stops_pending_.fetch_sub(1);
  });
  return 0;
}

int RealtimeTTSPipeline::Pause() {
  TTS_API_LOG("Pause");
  return 3;
}

int RealtimeTTSPipeline::Resume() {
  TTS_API_LOG("Resume");
  return 3;
}

int RealtimeTTSPipeline::Clear() {
  TTS_API_LOG("Clear");
  // The end mark of the text being dropped holds nothing back: the next
  // append is taken even before "nuvela_main" has cleared.
  ReleaseEnds(&ends_released_, ends_accepted_.load());
  PostDo([](RealtimeTTSPipeline* self) { self->DoClear(); });
  return 0;
}

int RealtimeTTSPipeline::AppendText(const std::string& text_id,
                                    const std::string& text,
                                    bool is_end) {
  TTS_API_LOG("AppendText textId=%s textLength=%zu isEnd=%d", text_id.c_str(),
              text.size(), is_end ? 1 : 0);
  // Empty text is accepted together with the end mark, which lets the application close a text
  // after its last piece.
  if (text.empty() && !is_end) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "appendText empty text, reject");
    return 2;
  }
  // Read before the state. A stop makes the state idle first and lowers this count afterwards, so
  // a count of 0 means the state read next already reflects that stop. In the other order an old
  // running state could be paired with a count that has just dropped.
  if (stops_pending_.load() > 0) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "appendText after stop, reject");
    return 1;
  }
  const int32_t state = state_.load();
  if (state == kIdle) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "appendText invalid state: %d",
                     state);
    return 1;
  }
  // Decided here, on the caller's thread, so that an accepted append is
  // never dropped later: only one end mark at a time may wait for its text.
  uint32_t accepted = ends_accepted_.load();
  for (;;) {
    // Unequal counters mean that an end mark is still waiting for its text: with 3 accepted and 2
    // released, further text is refused until the third is released.
    if (accepted != ends_released_.load()) {
      REALTIME_TTS_LOG(kRealtimeTtsWarning, "appendText after end, reject");
      return 1;
    }
    // Text without an end mark takes no slot. For an end mark the exchange decides between racing
    // callers: with both counters at 2, one thread moves the accepted count to 3, the other's
    // exchange fails and reloads 3, and the next round refuses it.
    if (!is_end ||
        ends_accepted_.compare_exchange_weak(accepted, accepted + 1)) {
      break;
    }
  }
  PostDo([text_id, text, is_end](RealtimeTTSPipeline* self) {
    self->DoAppendText(text_id, text, is_end);
  });
  return 0;
}

int RealtimeTTSPipeline::SetVolume(float volume) {
  TTS_API_LOG("SetVolume volume=%f", volume);
  PostDo([volume](RealtimeTTSPipeline* self) { self->DoSetVolume(volume); });
  return 0;
}

int RealtimeTTSPipeline::SetSpeed(float speed) {
  TTS_API_LOG("SetSpeed speed=%f", speed);
  // NaN fails both comparisons: refused like any value outside the range.
  if (!(speed >= kMinSpeed && speed <= kMaxSpeed)) {
    REALTIME_TTS_LOG(kRealtimeTtsError,
                     "SetSpeed invalid speed=%f, valid range is [%f, %f]",
                     speed, kMinSpeed, kMaxSpeed);
    return 2;
  }
  // Set on "nuvela_main", where the submit methods read it. A request already given to an engine
  // keeps the speed it was submitted with.
  PostDo([speed](RealtimeTTSPipeline* self) { self->speed_ = speed; });
  return 0;
}

std::string RealtimeTTSPipeline::CallExperimentalAPI(
    const std::string& json_params) {
  TTS_API_LOG("CallExperimentalAPI jsonParams=%s",
              TextForLog(json_params, kMaxLoggedParamsBytes).c_str());
  if (json_params.empty()) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "callExperimentalAPI null jsonParams");
    return std::string();
  }
  // Applied on the caller's thread, unlike volume and speed, which are posted. The application
  // gets an empty string back whether or not there was anything to apply.
  experimental_.Apply(json_params);
  return std::string();
}

// ---- Start, stop, clear ("nuvela_main") ----

void RealtimeTTSPipeline::DoStart(const RealtimeTTSStartParams& params,
                                  std::shared_ptr<int> result,
                                  std::shared_ptr<base::WaitableEvent> done) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoStart");
  const int32_t state = state_.load();
  // The start that is under way is left untouched; only the second caller gets an error.
  if (state != kIdle) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "DoStart invalid state: %d, ignore",
                     state);
    *result = 1;
    done->Signal();
    return;
  }
  // The state leaves idle before the caller is released, because the application may append as
  // soon as Start returns and AppendText refuses text in the idle state. What it appends is posted
  // to this same queue and so is handled after the setup below.
  ChangeState(kStarting);
  *result = 0;
  done->Signal();

  mode_ = params.mode;
  audio_output_mode_.store(params.audio_output_mode);
  // Kept for NotifyCompleted, which sends the metrics when the start ends and no longer has the
  // parameters.
  report_app_id_ = params.app_id;
  report_user_id_ = params.user_id;
  KeyMetricsReporter::GetInstance()->CountOnce(
      kKeyMetricsBusinessTts,
      mode_ == kModeOffline ? kMetricOfflineStart : kMetricOnlineStart);

  ResetQueues();
  synthesizing_ = false;
  running_engine_ = Engine::kNone;
  NextTurn();
  // The turn has already moved on, so frames posted under an earlier turn are still dropped once
  // this flag is lifted.
  delivery_->stopped.store(false);
  online_ready_ = false;
  online_init_failed_ = false;
  online_init_code_ = 0;
  offline_init_pending_ = false;
  fallen_back_ = false;

  if (Plays(params.audio_output_mode)) {
    // The player object outlives a start: DoStop uninitialises it but keeps it, and a later start
    // calls Init on the same object.
    if (!player_)
      player_ = RealtimeTTSPlayer::Create();
    player_->SetVolume(VolumeLevel(volume_));
    player_->SetDataSource(
        std::weak_ptr<IRealtimeTTSPlayerDataSource>(shared_from_this()));
    const int init = player_->Init();
    if (init != 0) {
      // Nothing would pull the audio: the start could never complete.
      REALTIME_TTS_LOG(kRealtimeTtsError, "DoStart init tts player failed: %d",
                       init);
      // Start has already been answered with 0, so the application learns of this through
      // OnCompleted.
      Fail(1, "player init failed");
      return;
    }
  }
  // Also without playout: the application's taking of frames makes room.
  notice_timer_->Start(
      FROM_HERE, kPlaybackNoticeInterval.InMicroseconds(),
      base::BindRepeating(
          [](const std::weak_ptr<RealtimeTTSPipeline>& weak) {
            // The pipeline owns the timer, so a strong pointer in the timer's callback would keep
            // both alive for good.
            if (std::shared_ptr<RealtimeTTSPipeline> self = weak.lock())
              self->OnNoticeTimer();
          },
          weak_from_this()));

  // The online engine is made anew for each start, with the credential that came with it, while
  // the offline engine further down may be reused.
  online_engine_.reset();
  online_decoding_paused_ = false;
  if (mode_ == kModeOnline || mode_ == kModeBoth) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoStart create online engine");
    online_engine_ = tts::OnlineTTSPipeline::Create(
        std::weak_ptr<tts::IOnlineTTSListener>(shared_from_this()));
    tts::OnlineTTSCredential credential;
    credential.app_id = tts::OnlineAppIdFromString(params.app_id);
    credential.user_id = params.user_id;
    credential.user_sig = params.user_sig;
    credential.voice_name = params.voice_name;
    online_engine_->Initialize(credential);
  }

  // In kModeBoth the two engines get ready side by side. The first to succeed makes the state
  // running and causes OnStarted; the other then finds the state running and just becomes
  // available.
  if (mode_ == kModeOffline || mode_ == kModeBoth) {
    OfflineTTSInitParams offline_params;
    offline_params.common_resource_path =
        experimental_.offline_common_resource_path();
    offline_params.voice_resource_path =
        experimental_.offline_voice_resource_path();
    offline_params.voice_name = params.voice_name;
    if (offline_engine_) {
      // The initialised flag survives a completed start and is cleared by DoStop. A reused engine
      // is not initialised again and so gives no answer to wait for, which is why the start
      // becomes running here. Changed resource paths or another voice lead to a new engine.
      if (offline_initialised_ && offline_params == last_offline_params_) {
        REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoStart reuse offline engine");
        ChangeState(kRunning);
        NotifyStarted();
        TrySynthesizeNext();
        return;
      }
      offline_engine_->CancelAll();
      offline_engine_.reset();
      offline_initialised_ = false;
    }
    REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoStart create offline engine");
    offline_engine_ = settings_.make_offline_engine(
        std::weak_ptr<IOfflineTTSListener>(shared_from_this()));
    last_offline_params_ = offline_params;
    offline_initialised_ = false;
    if (!offline_engine_) {
      DoOfflinePipelineInitializeCompleted(-1);
      return;
    }
    // While this is set, Submit lets a request that needs the offline engine wait instead of
    // refusing it.
    offline_init_pending_ = true;
    offline_engine_->Initialize(offline_params);
  }
}

// Marks the pipeline as free to submit again without waiting for the cancelled request to answer.
// Callers raise the turn afterwards; otherwise an answer already on its way would be taken for
// that of the next request.
void RealtimeTTSPipeline::CancelEngines() {
  if (offline_engine_) {
    offline_engine_->CancelAll();
    synthesizing_ = false;
  }
  if (online_engine_) {
    online_engine_->CancelAll();
    synthesizing_ = false;
  }
  running_engine_ = Engine::kNone;
}

void RealtimeTTSPipeline::DoStop() {
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoStop");
  // A start that has completed or failed has had its OnCompleted, so a late stop must not send
  // another.
  if (state_.load() == kIdle)
    return;
  CancelEngines();
  offline_engine_.reset();
  offline_initialised_ = false;
  offline_init_pending_ = false;
  online_engine_.reset();
  if (player_)
    player_->Uninit();
  ResetQueues();
  NextTurn();
  ChangeState(kIdle);
  // The offline engine has been dropped by now, so a stopped start reports no real-time factor.
  NotifyCompleted(0, "stopped");
}

// Drops the text and audio in hand but leaves the state as it is and sends no OnCompleted: the
// start goes on, and text appended later is spoken under the new turn.
void RealtimeTTSPipeline::DoClear() {
  CancelEngines();
  if (player_)
    player_->Clear();
  ResetQueues();
  NextTurn();
}

void RealtimeTTSPipeline::NextTurn() {
  // The number is mirrored into the shared delivery record because frame tasks in the executor
  // compare against it and can outlive the pipeline.
  delivery_->turn.store(++turn_);
}

void RealtimeTTSPipeline::DoSetVolume(float volume) {
  // The unrounded value is kept for the next DoStart, which may be the first to have a player to
  // apply it to.
  volume_ = volume;
  const int32_t level = VolumeLevel(volume);
  if (player_)
    player_->SetVolume(level);
  // DeliverSynthesizedFrame uses the same processor and may be doing so on another thread.
  std::lock_guard<std::mutex> hold(volume_lock_);
  volume_processor_->SetVolume(level);
}

void RealtimeTTSPipeline::ChangeState(State state) {
  const int32_t old = state_.exchange(state);
  if (old != state) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo, "state change: %d -> %d", old,
                     static_cast<int32_t>(state));
  }
}

void RealtimeTTSPipeline::ResetQueues() {
  requests_.Reset();
  parked_.reset();
  request_waits_for_room_ = false;
  offline_waits_for_room_.store(false);
  // The serial moves together with the flag: a marker already queued behind the frames carries the
  // old number, so DoFramesDelivered ignores it.
  awaiting_completion_ = false;
  ++completion_serial_;
  // End marks accepted but not yet queued still hold appending back.
  ReleaseEnds(&ends_released_, ends_queued_);
  // What began to play before the reset is still announced, as it would
  // have been had the next look come first.
  tts::TTSPlayQueue::Frames begun;
  play_queue_.Reset(&begun);
  AnnounceBegun(begun);
}

// Ends the start with an error. The engines are not cancelled here; the new turn makes both their
// late audio and their late completions stale.
void RealtimeTTSPipeline::Fail(int32_t code, const std::string& message) {
  ResetQueues();
  synthesizing_ = false;
  running_engine_ = Engine::kNone;
  // Audio of the failed start that is still under way is dropped as stale.
  NextTurn();
  // Idle before the completion is posted, so that the listener can call Start from within
  // OnCompleted. The other ways of ending a start keep this order too.
  ChangeState(kIdle);
  NotifyCompleted(code, message);
}

// ---- Text and requests ("nuvela_main") ----

void RealtimeTTSPipeline::DoAppendText(const std::string& text_id,
                                       const std::string& text,
                                       bool is_end) {
  // Counted before the idle check: AppendText has already accepted this mark, and releasing up to
  // a count that left it out would keep later appends refused.
  if (is_end)
    ++ends_queued_;
  if (state_.load() == kIdle) {
    // A stop came in between: its end mark holds nothing back.
    ReleaseEnds(&ends_released_, ends_queued_);
    return;
  }
  // AppendText took it: the end before it no longer holds it back, and a
  // completion that waited for that end waits for this text too.
  if (requests_.end_received())
    requests_.ClearEndReceived();
  // Withdraws a completion that was announced but not yet reported. The new serial voids the
  // marker behind the delivered frames, and taking the draining mark makes OnPlaybackCompleted
  // return early. If playout has already finished and posted its task, the cleared flag makes that
  // task skip.
  if (awaiting_completion_) {
    awaiting_completion_ = false;
    ++completion_serial_;
    play_queue_.TakeDraining();
    REALTIME_TTS_LOG(kRealtimeTtsInfo,
                     "DoAppendText continues the text, completion waits");
  }
  // The turn is stored with the text and travels through the engine, so that the audio coming back
  // can be matched against the current turn.
  if (!requests_.Append(text_id, text, is_end, turn_.load(),
                        experimental_.extra_sentence_delimiters())) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "DoAppendText after end, ignore");
    return;
  }
  TrySynthesizeNext();
}

// Moves the work forward, and is called after each event that may allow it: an append, an engine
// becoming ready, a request completing or room for audio appearing. Calling it at the wrong moment
// does no harm, as it returns while a request runs or the start is not yet running; text appended
// early stays queued until an engine is ready.
void RealtimeTTSPipeline::TrySynthesizeNext() {
  if (state_.load() != kRunning)
    return;
  if (synthesizing_) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo,
                     "TrySynthesizeNext busy synthesizing, wait, pending=%zu",
                     requests_.pending());
    return;
  }
  // Room matters only if there is something to submit. With no request left, the check is passed
  // over so that a full queue does not delay the handling of the end mark below.
  if ((parked_ || requests_.pending() > 0) && PlayQueueFull()) {
    if (!request_waits_for_room_) {
      REALTIME_TTS_LOG(kRealtimeTtsInfo,
                       "TrySynthesizeNext waits for playout, queued=%lld ms "
                       "pending=%zu",
                       static_cast<long long>(play_queue_.QueuedMs()),
                       requests_.pending());
    }
    // OnNoticeTimer looks at this flag and calls back here once the queue has drained enough.
    request_waits_for_room_ = true;
    MaybeReopenAppends();
    return;
  }
  request_waits_for_room_ = false;
  // Goes round again only after a refusal in a single-engine mode, taking the next request. An
  // accepted or waiting request leaves the method.
  for (;;) {
    tts::SynthesisRequest request;
    // A parked request was popped before those still queued, so it has to go first to keep the
    // text in order.
    if (parked_) {
      request = std::move(*parked_);
      parked_.reset();
    } else if (!requests_.Pop(&request)) {
      break;
    }
    switch (Submit(request)) {
      case Submission::kAccepted:
        synthesizing_ = true;
        // Kept whole, since FallBackToOffline may have to give the same text to the other engine.
        running_request_ = std::move(request);
        running_audio_began_ = false;
        REALTIME_TTS_LOG(kRealtimeTtsInfo,
                         "TrySynthesizeNext submit textId=%s, remaining=%zu",
                         running_request_.text_id.c_str(), requests_.pending());
        return;
      case Submission::kWait:
        // Nothing is running now, so no completion will bring the request back. The initialisation
        // answer it waits for calls this method again.
        parked_ = std::move(request);
        return;
      case Submission::kRefused:
        REALTIME_TTS_LOG(kRealtimeTtsWarning,
                         "TrySynthesizeNext submit failed textId=%s",
                         request.text_id.c_str());
        if (mode_ == kModeBoth) {
          // Neither engine can speak it: the start ends rather than
          // completing as if the text had been spoken.
          Fail(online_init_failed_ ? online_init_code_ : tts::MapOnlineCode(3),
               online_init_failed_ ? "online init failed"
                                   : "online synthesize failed");
          return;
        }
        break;
    }
  }
  // Reached when the queue is empty and nothing was submitted, which is the moment an end mark can
  // take effect.
  MaybeNotifyAllCompleted();
}

// Picks the engine for one request. The single modes have no alternative, so a refusal is final
// there. In kModeBoth the online engine comes first, and the offline one takes over for the rest
// of the start after the first online failure.
RealtimeTTSPipeline::Submission RealtimeTTSPipeline::Submit(
    const tts::SynthesisRequest& request) {
  if (mode_ == kModeOnline) {
    if (!SubmitOnlineSynthesis(request))
      return Submission::kRefused;
    running_engine_ = Engine::kOnline;
    return Submission::kAccepted;
  }
  if (mode_ == kModeOffline) {
    if (!SubmitOfflineSynthesis(request))
      return Submission::kRefused;
    running_engine_ = Engine::kOffline;
    return Submission::kAccepted;
  }
  if (!fallen_back_) {
    // The offline engine may be ready earlier, but as long as the online one has neither succeeded
    // nor failed the request waits. Speaking it offline at once would also set fallen_back_ and
    // shut the online engine out of this start.
    if (online_ready_) {
      if (SubmitOnlineSynthesis(request)) {
        running_engine_ = Engine::kOnline;
        return Submission::kAccepted;
      }
      REALTIME_TTS_LOG(kRealtimeTtsWarning,
                       "online engine refused textId=%s, offline from now on",
                       request.text_id.c_str());
    } else if (!online_init_failed_) {
      // Online comes first: its answer is still to come.
      return Submission::kWait;
    }
    fallen_back_ = true;
  }
  if (offline_initialised_) {
    if (!SubmitOfflineSynthesis(request))
      return Submission::kRefused;
    running_engine_ = Engine::kOffline;
    return Submission::kAccepted;
  }
  // Three cases for the fallback: ready takes the request, still initialising makes it wait, and
  // failed refuses it, upon which TrySynthesizeNext ends the start.
  if (offline_init_pending_)
    return Submission::kWait;
  return Submission::kRefused;
}

bool RealtimeTTSPipeline::SubmitOfflineSynthesis(
    const tts::SynthesisRequest& request) {
  if (!offline_engine_)
    return false;
  OfflineSynthesisRequest offline;
  // The offline request has no field for the turn, so it is packed into the text id, and
  // ParseOfflineTextId takes it out again when audio and completions return. The online request
  // carries its turn separately.
  offline.text_id = tts::EncodeOfflineTextId(request.turn, request.text_id);
  offline.text = request.text;
  offline.speed = speed_;
  // Synthesis runs at a fixed volume. The application's volume is applied afterwards by the player
  // and the volume processor, so changing it needs no new synthesis.
  offline.volume = 1.0f;
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "SubmitOfflineSynthesis text_id=%s text=%s speed=%f "
                   "volume=%f",
                   offline.text_id.c_str(), TextForLog(offline.text).c_str(),
                   offline.speed, offline.volume);
  // There is no result to check here; a failure comes back as the status of OnSynthesizeCompleted.
  offline_engine_->Synthesize(offline);
  return true;
}

bool RealtimeTTSPipeline::SubmitOnlineSynthesis(
    const tts::SynthesisRequest& request) {
  if (!online_engine_)
    return false;
  tts::OnlineSynthesisRequest online;
  online.text_id = request.text_id;
  online.turn = request.turn;
  online.text = request.text;
  online.speed = speed_;
  online.volume = 1.0f;
  online.extra_params = experimental_.online_extra_params();
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "SubmitOnlineSynthesis text_id=%s turn_id=%lld text=%s "
                   "speed=%f volume=%f",
                   online.text_id.c_str(), static_cast<long long>(online.turn),
                   TextForLog(online.text).c_str(), online.speed,
                   online.volume);
  // A code other than 0 means the request was not taken, so no completion is awaited and the
  // caller may turn to the offline engine straight away.
  const int code = online_engine_->Synthesize(online);
  if (code != 0) {
    REALTIME_TTS_LOG(kRealtimeTtsError, "SubmitOnlineSynthesis failed, code=%d",
                     code);
    return false;
  }
  return true;
}

// Gives the failed online request to the offline engine, from the beginning of its text. That is
// right only if none of its audio went out, which the caller checks. Returns false when the
// offline engine cannot help, and the caller then fails the start.
bool RealtimeTTSPipeline::FallBackToOffline() {
  fallen_back_ = true;
  if (offline_initialised_ && SubmitOfflineSynthesis(running_request_)) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "online synthesis failed before audio, textId=%s goes "
                     "offline",
                     running_request_.text_id.c_str());
    synthesizing_ = true;
    running_engine_ = Engine::kOffline;
    running_audio_began_ = false;
    return true;
  }
  // The offline engine is still initialising. The request is parked ahead of the queue, and the
  // offline answer submits it, or ends the start if that engine fails too.
  if (offline_init_pending_) {
    parked_ = running_request_;
    return true;
  }
  return false;
}

void RealtimeTTSPipeline::MaybeNotifyAllCompleted() {
  if (synthesizing_ || requests_.pending() > 0 || parked_) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo,
                     "MaybeNotifyAllCompleted not done yet, synthesizing=%d "
                     "pending=%zu",
                     synthesizing_ ? 1 : 0, requests_.pending());
    return;
  }
  // All text so far is synthesized but more may follow, so the start stays running and waits for
  // an append.
  if (!requests_.end_received())
    return;
  // The mark is used up here, so that a further call does not announce the same end twice.
  // Releasing it lets AppendText take text again, and such text continues this start if it arrives
  // before the completion does.
  requests_.ClearEndReceived();
  ReleaseEnds(&ends_released_, ends_queued_);
  awaiting_completion_ = true;
  // Identifies this one completion, so that a marker from an end that was later continued can be
  // told from the current one.
  const uint64_t serial = ++completion_serial_;
  if (!Plays(audio_output_mode_.load())) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo,
                     "MaybeNotifyAllCompleted: all segments done");
    // Queued behind the frames: it runs once the application has taken
    // them all, and until then Stop still stops them.
    base::OnceClosure marker = base::BindOnce(
        [](std::weak_ptr<RealtimeTTSPipeline> weak, int32_t turn,
           uint64_t serial) {
          if (std::shared_ptr<RealtimeTTSPipeline> self = weak.lock()) {
            self->PostDo([turn, serial](RealtimeTTSPipeline* self) {
              self->DoFramesDelivered(turn, serial);
            });
          }
        },
        weak_from_this(), turn_.load(), serial);
    // The marker takes two steps: the executor runs it behind the frames, and it then posts to
    // "nuvela_main", where the state may be changed. It holds a weak pointer, so it does not keep
    // an abandoned pipeline alive.
    executor_->PostTask(FROM_HERE, marker);
    return;
  }
  // With playout the end comes from the player: the draining mark reaches it through ReadAudio,
  // and OnPlaybackCompleted takes the mark back.
  play_queue_.SetDraining();
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "MaybeNotifyAllCompleted: synthesis all done, waiting "
                   "playback drain");
}

// ---- Engine answers ----

void RealtimeTTSPipeline::OnOfflinePipelineInitializeCompleted(int status) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "OnOfflinePipelineInitializeCompleted status=%d", status);
  // Posted because the state belongs to "nuvela_main". Offline completions take the same way, so
  // they stay behind this answer.
  PostDo([status](RealtimeTTSPipeline* self) {
    self->DoOfflinePipelineInitializeCompleted(status);
  });
}

void RealtimeTTSPipeline::DoOfflinePipelineInitializeCompleted(int status) {
  const int32_t state = state_.load();
  // In a single mode the answer counts while the start is starting. In kModeBoth the online engine
  // may already have made it running, and the offline engine is still wanted then as the fallback.
  if (state == kIdle || (mode_ != kModeBoth && state != kStarting) ||
      !offline_engine_ || offline_initialised_) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOfflinePipelineInitializeCompleted invalid state: %d",
                     state);
    return;
  }
  offline_init_pending_ = false;
  const int32_t code = tts::MapOfflineStatus(status);
  if (code != 0) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning, "offline init failed, error_code=%d",
                     code);
    offline_initialised_ = false;
    offline_engine_.reset();
    if (mode_ == kModeBoth) {
      // Both engines have failed, the online one first. The start ends with the online code, since
      // that was the preferred engine.
      if (state == kStarting && online_init_failed_) {
        Fail(online_init_code_, "online init failed");
        return;
      }
      // The online engine serves alone; a request that waited for the
      // fallback is tried again and ends the start if it cannot be served.
      TrySynthesizeNext();
      return;
    }
    Fail(code, "offline init failed");
    return;
  }
  offline_initialised_ = true;
  // Skipped when the online engine was ready first, so that OnStarted comes once per start.
  if (state == kStarting) {
    ChangeState(kRunning);
    NotifyStarted();
  }
  TrySynthesizeNext();
}

void RealtimeTTSPipeline::OnOnlinePipelineInitializeCompleted(int code) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "OnOnlinePipelineInitializeCompleted code=%d", code);
  // Handled without posting. The code behind it changes state that belongs to "nuvela_main" and
  // takes no lock, so the online engine has to make its calls there.
  DoOnlinePipelineInitializeCompleted(code);
}

void RealtimeTTSPipeline::DoOnlinePipelineInitializeCompleted(int code) {
  const int32_t state = state_.load();
  if (state == kIdle || (mode_ != kModeBoth && state != kStarting) ||
      online_ready_ || online_init_failed_) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOnlinePipelineInitializeCompleted invalid state: %d",
                     state);
    return;
  }
  const int32_t mapped = tts::MapOnlineCode(code);
  if (mapped != 0) {
    online_init_failed_ = true;
    online_init_code_ = mapped;
    // A failed online engine is not the end while the offline one is ready or may still become so.
    // With that engine still initialising, the call below returns at once and the text waits for
    // its answer.
    if (mode_ == kModeBoth && (offline_initialised_ || offline_init_pending_)) {
      fallen_back_ = true;
      TrySynthesizeNext();
      return;
    }
    Fail(mapped, "online init failed");
    return;
  }
  online_ready_ = true;
  if (state == kStarting) {
    ChangeState(kRunning);
    NotifyStarted();
  }
  TrySynthesizeNext();
}

void RealtimeTTSPipeline::OnAudioChunk(OfflineAudioChunk chunk) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "OnAudioChunk text_id=%s text_slice=%s progress=%f "
                   "pcm_size=%zu sample_rate=%d channels=%d",
                   chunk.text_id.c_str(), TextForLog(chunk.text_slice).c_str(),
                   chunk.progress, chunk.pcm.size(), chunk.sample_rate,
                   chunk.channels);
  int32_t turn = 0;
  std::string text_id;
  if (!tts::ParseOfflineTextId(chunk.text_id, &turn, &text_id)) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "OnAudioChunk invalid text_id encoding: %s, drop",
                     chunk.text_id.c_str());
    return;
  }
  // This may run on the engine's thread, so the turn is read once from the atomic, and that value
  // also goes with the frame for the second check at delivery.
  const int32_t current = turn_.load();
  if (turn != current) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "OnAudioChunk stale turn=%d current=%d, drop", turn,
                     current);
    return;
  }
  SynthesizeAudioFrame frame;
  // The chunk counts 16-bit samples and the frame counts bytes: 160 samples become 320 bytes. An
  // empty chunk skips the copy, as the data pointers of empty vectors may be null.
  frame.pcm.resize(chunk.pcm.size() * sizeof(int16_t));
  if (!frame.pcm.empty())
    memcpy(frame.pcm.data(), chunk.pcm.data(), frame.pcm.size());
  frame.sample_rate = chunk.sample_rate;
  frame.channel_count = chunk.channels;
  frame.bit_width = 16;
  frame.text_id = std::move(text_id);
  frame.text_slice = std::move(chunk.text_slice);
  frame.progress = chunk.progress;
  RouteFrame(std::move(frame), turn);
}

void RealtimeTTSPipeline::OnSynthesizeCompleted(std::string text_id,
                                                int status) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "OnSynthesizeCompleted text_id=%s status=%d",
                   text_id.c_str(), status);
  PostDo([text_id, status](RealtimeTTSPipeline* self) {
    self->DoOfflineSynthesizeCompleted(text_id, status);
  });
}

void RealtimeTTSPipeline::DoOfflineSynthesizeCompleted(
    const std::string& text_id,
    int status) {
  int32_t turn = 0;
  std::string id;
  if (!tts::ParseOfflineTextId(text_id, &turn, &id)) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOfflineSynthesizeCompleted invalid text_id encoding: "
                     "%s, ignore",
                     text_id.c_str());
    TrySynthesizeNext();
    return;
  }
  const int32_t current = turn_.load();
  // The busy flag is left alone, because it may belong to a request of the current turn. The call
  // below then returns without effect if that request is still running.
  if (turn != current) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOfflineSynthesizeCompleted stale turn=%d current=%d, "
                     "ignore",
                     turn, current);
    TrySynthesizeNext();
    return;
  }
  const int32_t state = state_.load();
  if (state != kRunning) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOfflineSynthesizeCompleted invalid state: %d, ignore",
                     state);
    return;
  }
  // Cleared first, as TrySynthesizeNext would otherwise take the finished request for a running
  // one and submit nothing more.
  synthesizing_ = false;
  running_engine_ = Engine::kNone;
  const int32_t code = tts::MapOfflineStatus(status);
  if (code != 0) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOfflineSynthesizeCompleted error_code=%d", code);
    // An offline error ends the start in kModeBoth too; the text is not handed back to the online
    // engine.
    Fail(code, "offline synthesize failed");
    return;
  }
  TrySynthesizeNext();
}

void RealtimeTTSPipeline::OnOnlineAudioChunk(tts::OnlineAudioChunk chunk) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "OnOnlineAudioChunk text_id=%s turn_id=%lld text_slice=%s "
                   "progress=%f pcm_size=%zu sample_rate=%d channels=%d",
                   chunk.text_id.c_str(), static_cast<long long>(chunk.turn),
                   TextForLog(chunk.text_slice).c_str(), chunk.progress,
                   chunk.pcm.size(), chunk.sample_rate, chunk.channels);
  const int32_t current = turn_.load();
  if (chunk.turn != current) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "OnOnlineAudioChunk stale turn=%lld current=%d, drop",
                     static_cast<long long>(chunk.turn), current);
    return;
  }
  // Once sound has gone out, a later error must not restart the text offline, as its beginning
  // would be heard twice. An empty chunk carries no sound and leaves the fallback open.
  if (!chunk.pcm.empty() && running_engine_ == Engine::kOnline)
    running_audio_began_ = true;
  SynthesizeAudioFrame frame;
  frame.pcm.resize(chunk.pcm.size() * sizeof(int16_t));
  if (!frame.pcm.empty())
    memcpy(frame.pcm.data(), chunk.pcm.data(), frame.pcm.size());
  frame.sample_rate = chunk.sample_rate;
  frame.channel_count = chunk.channels;
  frame.bit_width = 16;
  frame.text_id = std::move(chunk.text_id);
  frame.text_slice = std::move(chunk.text_slice);
  frame.progress = chunk.progress;
  RouteFrame(std::move(frame), current);
  // Called from the engine's decoding, which stops after this chunk.
  if (!online_decoding_paused_ && online_engine_ && PlayQueueFull()) {
    // The flag is set before MaybeReopenAppends looks at it: a running online request counts as
    // held back by room only while its decoding is paused.
    online_decoding_paused_ = true;
    online_engine_->PauseDecoding();
    MaybeReopenAppends();
  }
}

void RealtimeTTSPipeline::OnOnlineSynthesizeCompleted(int64_t turn,
                                                      int code,
                                                      std::string message) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "OnOnlineSynthesizeCompleted turn_id=%lld err_code=%d "
                   "err_msg=%s",
                   static_cast<long long>(turn), code, message.c_str());
  DoOnlineSynthesizeCompleted(turn, code, message);
}

void RealtimeTTSPipeline::DoOnlineSynthesizeCompleted(
    int64_t turn,
    int code,
    const std::string& message) {
  const int32_t current = turn_.load();
  if (turn != current) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOnlineSynthesizeCompleted stale turn=%lld current=%d, "
                     "ignore",
                     static_cast<long long>(turn), current);
    TrySynthesizeNext();
    return;
  }
  const int32_t state = state_.load();
  // The engine check also turns away a second completion within the same turn, for instance one
  // that arrives after the text has moved to the offline engine.
  if (state != kRunning || running_engine_ != Engine::kOnline) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "DoOnlineSynthesizeCompleted invalid state: %d, ignore",
                     state);
    return;
  }
  // Reset before the error is looked at, because FallBackToOffline sets both again when the
  // offline engine takes the request.
  synthesizing_ = false;
  running_engine_ = Engine::kNone;
  const int32_t mapped = tts::MapOnlineCode(code);
  if (mapped != 0) {
    // The order of the tests matters: FallBackToOffline changes state even when it returns false,
    // so it must not be called in another mode or after audio has begun.
    if (mode_ == kModeBoth && !running_audio_began_ && FallBackToOffline())
      return;
    REALTIME_TTS_LOG(kRealtimeTtsError,
                     "DoOnlineSynthesizeCompleted synthesize failed, "
                     "err_code=%d err_msg=%s",
                     mapped, message.c_str());
    Fail(mapped, message);
    return;
  }
  TrySynthesizeNext();
}

// ---- Audio routing (any thread) ----

void RealtimeTTSPipeline::RouteFrame(SynthesizeAudioFrame frame,
                                     int32_t turn) {
  // Dumped ahead of any volume change, so the dump holds the samples as the engine gave them.
  DumpReceivedAudio(frame);
  // With playout the frame goes to the queue alone; in kOutputBoth the application gets it later,
  // from AnnounceBegun, when it begins to play. Empty frames have nothing to play and are dropped
  // here, while in kOutputFrames they are delivered, with their text and progress.
  if (Plays(audio_output_mode_.load())) {
    if (!frame.pcm.empty())
      play_queue_.Push(std::move(frame));
    return;
  }
  DeliverSynthesizedFrame(frame, turn);
}

void RealtimeTTSPipeline::DumpReceivedAudio(const SynthesizeAudioFrame& frame) {
  if (frame.pcm.empty())
    return;
  DumpWriter::GetInstance()->WriteDump(
      tts::kTtsReceiveDumpPoint,
      tts::TtsReceiveDumpFileName(frame.text_id, frame.sample_rate,
                                  frame.channel_count),
      frame.pcm.data(), frame.pcm.size(), dump_id_);
}

void RealtimeTTSPipeline::ReadAudio(int ms, TTSPlayerAudio* audio) {
  // A frame whose playout this pull begins is announced by
  // DrainPlaybackNotices: posting, copying the frame for the application
  // and the volume lock all stay off this thread.
  const tts::TTSPlayQueue::Pull pull = play_queue_.ReadAudio(ms, &audio->pcm);
  audio->sample_rate = pull.sample_rate;
  audio->channels = pull.channels;
  audio->draining = pull.draining;
}

void RealtimeTTSPipeline::OnPlaybackCompleted() {
  // An append may have taken the mark back since the player ran dry. The text then goes on, and
  // this is merely a gap in playout.
  if (!play_queue_.TakeDraining())
    return;
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "OnPlaybackCompleted");
  PostDo([](RealtimeTTSPipeline* self) { self->DoNotifyPlaybackCompleted(); });
}

void RealtimeTTSPipeline::DrainPlaybackNotices() {
  tts::TTSPlayQueue::Frames begun;
  play_queue_.TakeBegun(&begun);
  AnnounceBegun(begun);
}

void RealtimeTTSPipeline::OnNoticeTimer() {
  // Notices go out first, in each round, even when nothing waits for room.
  DrainPlaybackNotices();
  MaybeReopenAppends();
  if ((!online_decoding_paused_ && !request_waits_for_room_ &&
       !offline_waits_for_room_.load()) ||
      PlayQueueFull()) {
    return;
  }
  // The flag is cleared before the engine resumes, so that a queue found full again by
  // WantsMoreAudio sets it anew and a later round picks it up.
  if (offline_waits_for_room_.exchange(false) && offline_engine_)
    offline_engine_->ResumeSynthesis();
  if (online_decoding_paused_) {
    // Cleared before decoding resumes for the same reason: a chunk that arrives during the call
    // may pause decoding again.
    online_decoding_paused_ = false;
    // Decodes until the queue is full again (or the request completes).
    if (online_engine_)
      online_engine_->ResumeDecoding();
  }
  // Decoding may have refilled the queue just now; TrySynthesizeNext checks the room again before
  // it submits.
  if (request_waits_for_room_)
    TrySynthesizeNext();
}

bool RealtimeTTSPipeline::PlayQueueFull() const {
  // Counts audio posted to the listener but not yet returned from it, and with playout also what
  // the play queue holds. 1500000 microseconds waiting and 400 ms queued make 1900 ms. An amount
  // exactly at the limit is not full yet.
  int64_t waiting_ms = delivery_->waiting_us.load() / 1000;
  if (Plays(audio_output_mode_.load()))
    waiting_ms += play_queue_.QueuedMs();
  return waiting_ms > kMaxQueuedAudio.InMilliseconds();
}

bool RealtimeTTSPipeline::WantsMoreAudio() {
  if (!PlayQueueFull())
    return true;
  // OnNoticeTimer resumes the engine once there is room.
  if (!offline_waits_for_room_.exchange(true)) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo,
                     "offline synthesis waits for playout or the application");
  }
  return false;
}

void RealtimeTTSPipeline::AnnounceBegun(
    const tts::TTSPlayQueue::Frames& begun) {
  // The progress call is posted before the frame it belongs to, and both go through the same
  // executor, so the listener gets them in that order.
  const bool deliver = audio_output_mode_.load() == kOutputBoth;
  for (const std::shared_ptr<const SynthesizeAudioFrame>& frame : begun) {
    NotifyPlaybackProgress(frame->text_id, frame->text_slice);
    // Its playout began: it reaches the application even after a stop.
    if (deliver)
      DeliverSynthesizedFrame(*frame, std::nullopt);
  }
}

void RealtimeTTSPipeline::DoFramesDelivered(int32_t turn, uint64_t serial) {
  // Each test turns away an outdated marker: the turn after a clear or stop, the serial after an
  // append. If end 4 was continued, the append made the serial 5 and the next end 6, so marker 4
  // no longer matches and does not complete the start early.
  if (turn != turn_.load() || serial != completion_serial_ ||
      !awaiting_completion_ || state_.load() != kRunning) {
    return;
  }
  awaiting_completion_ = false;
  ChangeState(kIdle);
  NotifyCompleted(0, "");
}

// Lets appending go on while an accepted end mark is held up by nothing but the room for audio.
// Otherwise the application would be refused until playout had drained enough to synthesize the
// rest.
void RealtimeTTSPipeline::MaybeReopenAppends() {
  // Nothing to release if no end mark is outstanding. A parked request waits for an engine rather
  // than for room, so the mark keeps holding then.
  if (ends_queued_ == ends_released_.load() || parked_)
    return;
  // What still runs is held back only by the room for audio.
  const bool held = !synthesizing_ ||
                    (running_engine_ == Engine::kOnline &&
                     online_decoding_paused_) ||
                    (running_engine_ == Engine::kOffline &&
                     offline_waits_for_room_.load());
  // Requests queued with nothing running and no wait for room are held back by something else,
  // such as a start whose engine is not ready, and appends stay closed.
  if (!held || (!synthesizing_ && requests_.pending() > 0 &&
                !request_waits_for_room_)) {
    return;
  }
  REALTIME_TTS_LOG(kRealtimeTtsInfo,
                   "text of the end mark waits for room, appending goes on");
  ReleaseEnds(&ends_released_, ends_queued_);
}

void RealtimeTTSPipeline::DoNotifyPlaybackCompleted() {
  // An append handled between the player's call and this task has cleared the flag, and the start
  // must then go on with the new text.
  if (!awaiting_completion_) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo,
                     "DoNotifyPlaybackCompleted skip, text continued");
    return;
  }
  const int32_t state = state_.load();
  if (state != kRunning) {
    REALTIME_TTS_LOG(kRealtimeTtsInfo,
                     "DoNotifyPlaybackCompleted skip, state=%d", state);
    return;
  }
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "playback drained, notify all completed");
  awaiting_completion_ = false;
  ChangeState(kIdle);
  NotifyCompleted(0, "");
}

// ---- Listener calls ----

void RealtimeTTSPipeline::PostToListener(
    std::function<void(IRealtimeTTSListener*)> call) {
  std::weak_ptr<IRealtimeTTSListener> weak;
  {
    // The lock covers just the copy. The listener is called later from the executor, with no lock
    // of the pipeline held, so it may call back into the pipeline, SetListener included.
    std::lock_guard<std::mutex> hold(listener_lock_);
    weak = listener_;
  }
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<IRealtimeTTSListener> weak,
         std::function<void(IRealtimeTTSListener*)> call) {
        // The strong pointer keeps the listener alive for the length of the call.
        if (std::shared_ptr<IRealtimeTTSListener> listener = weak.lock())
          call(listener.get());
      },
      std::move(weak), std::move(call));
  executor_->PostTask(FROM_HERE, task);
}

void RealtimeTTSPipeline::NotifyStarted() {
  PostToListener([](IRealtimeTTSListener* l) { l->OnStarted(); });
}

void RealtimeTTSPipeline::NotifyPlaybackProgress(
    const std::string& text_id,
    const std::string& text_slice) {
  PostToListener([text_id, text_slice](IRealtimeTTSListener* l) {
    l->OnPlaybackProgress(text_id, text_slice);
  });
}

void RealtimeTTSPipeline::DeliverSynthesizedFrame(
    const SynthesizeAudioFrame& frame,
    std::optional<int32_t> turn) {
  // A copy, because the volume is applied in place and the frame passed in is constant and may be
  // shared with the play queue.
  auto copy = std::make_shared<SynthesizeAudioFrame>(frame);
  if (!copy->pcm.empty() && copy->bit_width == 16 && copy->sample_rate > 0 &&
      copy->channel_count > 0) {
    AudioStreamFormat format;
    format.sample_rate = copy->sample_rate;
    format.channels = copy->channel_count;
    format.codec = kAudioCodecPcm;
    std::lock_guard<std::mutex> hold(volume_lock_);
    // The size is rounded down to whole 16-bit samples: 641 bytes are processed as 640, and the
    // odd byte is left as it is.
    volume_processor_->ProcessBuffer(
        copy->pcm.size() & ~static_cast<size_t>(1),
        reinterpret_cast<int16_t*>(copy->pcm.data()), format);
  }
  // Counted until the listener returns: what waits for the application
  // holds synthesis back as the play queue does.
  const int64_t duration_us = FrameDurationUs(*copy);
  // Added before the task is posted, so the task's subtraction cannot come first and make the
  // total negative.
  delivery_->waiting_us.fetch_add(duration_us);
  std::weak_ptr<IRealtimeTTSListener> weak;
  {
    std::lock_guard<std::mutex> hold(listener_lock_);
    weak = listener_;
  }
  // The delivery record is held by shared_ptr, so the task can still check and update it after the
  // pipeline is gone.
  base::OnceClosure task = base::BindOnce(
      [](std::weak_ptr<IRealtimeTTSListener> weak,
         std::shared_ptr<SynthesizeAudioFrame> copy,
         std::shared_ptr<FrameDelivery> delivery,
         std::optional<int32_t> turn, int64_t duration_us) {
        // Checked when the frame is about to be handed over, not when it was posted, so a stop or
        // clear in between still drops it. A frame without a turn skips the check.
        if (!turn ||
            (!delivery->stopped.load() && delivery->turn.load() == *turn)) {
          if (std::shared_ptr<IRealtimeTTSListener> listener = weak.lock())
            listener->OnSynthesizedAudioFrame(*copy);
        }
        // Subtracted for dropped frames and a vanished listener too; otherwise their time would
        // stay in the total and PlayQueueFull could hold synthesis back for good.
        delivery->waiting_us.fetch_sub(duration_us);
      },
      std::move(weak), std::move(copy), delivery_, turn, duration_us);
  executor_->PostTask(FROM_HERE, task);
}

// The common end of every accepted start: sends the last notices and the metrics, then posts
// OnCompleted. Callers have already made the state idle.
void RealtimeTTSPipeline::NotifyCompleted(int32_t code,
                                          const std::string& message) {
  // The progress of everything that began to play comes before the end.
  DrainPlaybackNotices();
  notice_timer_->Stop();
  KeyMetricsReporter* reporter = KeyMetricsReporter::GetInstance();
  const bool offline = mode_ == kModeOffline;
  if (code != 0) {
    reporter->Add(kKeyMetricsBusinessTts,
                  offline ? kMetricOfflineError : kMetricOnlineError, 1);
  } else {
    reporter->Add(kKeyMetricsBusinessTts,
                  offline ? kMetricOfflineDone : kMetricOnlineDone, 1);
    if (offline && offline_engine_) {
      const OfflineRtfStats rtf = offline_engine_->GetRtfStats();
      // Levels 1 to 4 map to the numbers after the error metric, so level 2 gives 186103 + 2 =
      // 186105. A level of 0 would land on the error metric itself and is left out with anything
      // else outside the range.
      if (rtf.level >= 1 && rtf.level <= 4) {
        REALTIME_TTS_LOG(kRealtimeTtsInfo,
                         "report offline tts synthesis rtf, p99_rtf=%.3f "
                         "level=%d average_rtf=%.3f",
                         rtf.p99_rtf, rtf.level, rtf.average_rtf);
        reporter->Add(kKeyMetricsBusinessTts,
                      kMetricOfflineError + static_cast<uint32_t>(rtf.level),
                      1);
      }
    }
  }
  reporter->Report(kKeyMetricsBusinessTts, report_app_id_, report_user_id_);
  // Posted last, through the same executor as the notices above, so the listener hears of the
  // progress first.
  PostToListener([code, message](IRealtimeTTSListener* l) {
    l->OnCompleted(code, message);
  });
}

// Runs |task| on "nuvela_main" with the pipeline held by a strong pointer, so a plain pointer is
// enough inside the task. It needs a living shared_ptr owner, which rules out calling it from the
// destructor.
void RealtimeTTSPipeline::PostDo(
    std::function<void(RealtimeTTSPipeline*)> task) {
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::shared_ptr<RealtimeTTSPipeline> self,
                               std::function<void(RealtimeTTSPipeline*)> task) {
                              task(self.get());
                            },
                            shared_from_this(), std::move(task)));
}

}  // namespace voxcore
}  // namespace nuvela
