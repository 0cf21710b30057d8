#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"

#include <stdlib.h>

#include <algorithm>
#include <set>
#include <utility>

#include "audio/common/audio_frame.h"
#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "audio/engine2/io_service/audio_stream_format.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/strings/string_number_conversions.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/values.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/config_center/private_config.h"
#include "nuvela_base/core/callback_executor.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/repeating_timer.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/dump/dump_writer.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/extensions/audio_vek_dsp/audio_vek_dsp_filter.h"
#include "sdk/voxcore/asr/asr_connection.h"
#include "sdk/voxcore/asr/asr_protocol.h"
#include "sdk/voxcore/asr/asr_session_seams.h"
#include "sdk/voxcore/asr/zr_typing_emitter.h"
#include "sdk/voxcore/data_report/key_metrics_report.h"
#include "sdk/voxcore/denoise/zr_denoise_processor.h"
#include "sdk/zub/ptt/websockets/websockets_client.h"

#define ASR_LOG(severity, ...) \
  ::nuvela::LogPrint((severity), __FILE__, __LINE__, __VA_ARGS__)

namespace nuvela {
namespace voxcore {
namespace {

constexpr int32_t kSendRate = 16000;
constexpr size_t kChunkSamples16k = 320;       // 20 ms
constexpr size_t kMaxBufferedBytes = 160000;   // 5 s
constexpr size_t kKeptSamplesOverCap = 80000;  // the newest 5 s
constexpr int32_t kMetricStarted = 186300;
constexpr int32_t kMetricStopped = 186301;
constexpr int32_t kMetricError = 186302;

const char kDumpPoint[] = "asr_send";
// OnError's text when a stop ends before the service confirmed it; what
// was lost follows.
const char kStoppedIncomplete[] =
    "WebSocket connect error: stopped before the service confirmed the end";
const char kReplyTooLong[] = "WebSocket reply longer than 1048576 bytes";
static_assert(kWebsocketsMaxReceivedMessageLength == 1048576,
              "kReplyTooLong names the bound");

const char* YesNo(bool value) {
  return value ? "true" : "false";
}

// The retriable error codes, made once per process.
const std::set<int32_t>& RetriableCodes() {
  static const std::set<int32_t>* codes =
      new std::set<int32_t>{3001, 3002, 3004, 4000, 4008, 5000, 5001, 5002};
  return *codes;
}

}  // namespace

// The replies the session took in whose messages the listener has not had
// whole yet. A stop the session must end before the service's last reply
// (the stop time-out, or Shutdown) cuts them: it learns how many there were,
// and the listener calls that carry them, some perhaps already queued for
// the application, find their turn gone and do nothing, so the end does not
// wait behind them. A reply is settled only by a listener call made with
// it: once the listener is detached, calls still queued call nobody, and
// their replies stay outstanding for the cut to count. It also holds the
// listener the calls go to. Any thread: the calls ask on the application's
// queue.
class ZRRealtimeASRImpl::ReplyLedger {
 public:
  // Every listener call runs holding this, and only while attached().
  std::unique_lock<std::recursive_mutex> EnterCall() {
    return std::unique_lock<std::recursive_mutex>(call_mutex_);
  }
  // Under EnterCall.
  bool attached() const { return !detached_; }
  // The listener a call runs: the one set when it runs, not when it was
  // posted, so that a listener replaced while calls wait hears them all
  // from its first on, and none is lost with an old one let go.
  void SetListener(std::weak_ptr<IRealtimeASRListener> listener) {
    std::lock_guard<std::mutex> hold(mutex_);
    listener_ = std::move(listener);
  }
  std::shared_ptr<IRealtimeASRListener> listener() {
    std::lock_guard<std::mutex> hold(mutex_);
    return listener_.lock();
  }
  // No listener call runs once this returns (but one under way on this
  // very thread, which called it from inside the call), and none follows.
  void Detach() {
    std::lock_guard<std::recursive_mutex> calls(call_mutex_);
    std::lock_guard<std::mutex> hold(mutex_);
    detached_ = true;
  }
  bool detached() {
    std::lock_guard<std::mutex> hold(mutex_);
    return detached_;
  }
  // Replies taken in and not settled yet.
  int64_t outstanding() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outstanding_;
  }

  // A reply taken in, counted when the service sent it (not a pending
  // partial notified again); returns its epoch.
  uint64_t Open(bool counted) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (counted)
      ++outstanding_;
    return epoch_;
  }
  // A listener call with a message of |reply| is about to run; false when
  // the reply was cut. |whole|: the call hands the message over whole,
  // which settles the reply with its last message.
  bool TakeTurn(const Reply& reply, bool whole);
  // |reply| goes without its last message handed over whole (a later
  // result replaced it, or the session reset): not a reply the listener
  // misses.
  void Forget(const Reply& reply);
  // Cuts every reply outstanding; returns how many.
  int64_t Cut() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++epoch_;
    return std::exchange(outstanding_, 0);
  }

 private:
  std::recursive_mutex call_mutex_;
  std::mutex mutex_;
  // Written under both locks.
  bool detached_ = false;
  // Under |mutex_|.
  std::weak_ptr<IRealtimeASRListener> listener_;
  uint64_t epoch_ = 1;
  int64_t outstanding_ = 0;
};

// A reply on its way to the listener: its text (the extra info of every
// message made from it) and its charge on the receive bound, shared by those
// messages' emissions until the last has been handed over.
struct ZRRealtimeASRImpl::Reply {
  Reply(std::shared_ptr<ReplyLedger> ledger,
        std::shared_ptr<const std::string> json,
        std::shared_ptr<WebsocketsReceiveBacklog::Charge> charge,
        bool counted)
      : json(std::move(json)),
        charge(std::move(charge)),
        ledger(std::move(ledger)),
        counted(counted),
        epoch(this->ledger->Open(counted)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { ledger->Forget(*this); }

  const std::shared_ptr<const std::string> json;
  const std::shared_ptr<WebsocketsReceiveBacklog::Charge> charge;
  const std::shared_ptr<ReplyLedger> ledger;
  const bool counted;
  const uint64_t epoch;
  // The messages made of it, set before the first is notified; how many
  // the listener has had whole, and whether it is settled. Under the
  // ledger's lock once notified.
  mutable int messages = 1;
  mutable int given = 0;
  mutable bool settled = false;
};

bool ZRRealtimeASRImpl::ReplyLedger::TakeTurn(const Reply& reply, bool whole) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (reply.epoch != epoch_)
    return false;
  if (whole && reply.counted && !reply.settled &&
      ++reply.given >= reply.messages) {
    reply.settled = true;
    --outstanding_;
  }
  return true;
}

void ZRRealtimeASRImpl::ReplyLedger::Forget(const Reply& reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Once detached, a reply dropped unheard is one the listener missed.
  if (reply.counted && !reply.settled && reply.epoch == epoch_ &&
      !detached_) {
    reply.settled = true;
    --outstanding_;
  }
}

// The capture track's data listener: on the audio thread it reads 20 ms of
// 16 kHz mono from the track and posts it; it touches no session state.
class ZRRealtimeASRImpl::CaptureListener : public AudioTrackDataListener {
 public:
  CaptureListener(std::weak_ptr<ZRRealtimeASRImpl> session,
                  std::weak_ptr<AudioTrackReader> reader)
      : session_(std::move(session)), reader_(std::move(reader)) {}

  void OnDataAvailable(const std::string&, int32_t, bool) override {
    std::shared_ptr<AudioTrackReader> reader = reader_.lock();
    if (!reader)
      return;
    AudioStreamFormat format;
    format.sample_rate = 16000;
    format.channels = 1;
    std::shared_ptr<AudioFrame> frame = reader->ReadFrame(format, 20);
    if (!frame || frame->size() < sizeof(int16_t) || !frame->data())
      return;
    std::vector<int16_t> samples(frame->data(),
                                 frame->data() + frame->size() / 2);
    PostToMain(FROM_HERE, base::BindOnce(
                              [](std::weak_ptr<ZRRealtimeASRImpl> weak,
                                 std::vector<int16_t> samples) {
                                if (auto self = weak.lock())
                                  self->OnCaptureData(samples);
                              },
                              session_, std::move(samples)));
  }

 private:
  const std::weak_ptr<ZRRealtimeASRImpl> session_;
  const std::weak_ptr<AudioTrackReader> reader_;
};

ZRRealtimeASRImpl::ZRRealtimeASRImpl()
    : executor_(CreateCallbackExecutor()),
      ledger_(std::make_shared<ReplyLedger>()) {
  ASR_LOG(0, "[voxcore-asr]ZRRealtimeASRImpl created, SDK version: %s",
          kAsrSdkVersion);
}

ZRRealtimeASRImpl::~ZRRealtimeASRImpl() {
  ASR_LOG(0, "[voxcore-asr]ZRRealtimeASRImpl destroyed");
  // No task of this session can run any more (each holds a strong
  // reference while it runs), so the session's state is touched here
  // safely. The typing emitter may still be stepping on "nuvela_main": it
  // is reset there.
  std::shared_ptr<TypingEmitter> typing;
  {
    std::lock_guard<std::mutex> lock(listener_lock_);
    typing.swap(typing_emitter_);
  }
  if (typing) {
    PostToMain(
        FROM_HERE,
        base::BindOnce([](std::shared_ptr<TypingEmitter> e) { e->Reset(); },
                       std::move(typing)));
  }
  if (running_.load() || stopping_)
    Reset();
  if (heartbeat_timer_)
    heartbeat_timer_->Stop();
  CloseClient();
}

ZRRealtimeASRImpl::Settings ZRRealtimeASRImpl::settings() const {
  std::lock_guard<std::mutex> lock(settings_lock_);
  return settings_;
}

std::shared_ptr<TypingEmitter> ZRRealtimeASRImpl::emitter() const {
  std::lock_guard<std::mutex> lock(listener_lock_);
  return typing_emitter_;
}

base::RepeatingClosure ZRRealtimeASRImpl::WeakMethod(
    void (ZRRealtimeASRImpl::*method)()) {
  return base::BindRepeating(
      [](std::weak_ptr<ZRRealtimeASRImpl> weak,
         void (ZRRealtimeASRImpl::*method)()) {
        if (auto self = weak.lock())
          ((*self).*method)();
      },
      weak_from_this(), method);
}

int64_t ZRRealtimeASRImpl::NowMs() const {
  return base::TimeTicks::Now().ToInternalValue() / 1000;
}

std::string ZRRealtimeASRImpl::DumpId() const {
  return std::to_string(reinterpret_cast<uintptr_t>(this));
}

// Public operations.

void ZRRealtimeASRImpl::SetListener(
    std::weak_ptr<IRealtimeASRListener> listener) {
  ASR_LOG(0, "[voxcore-asr]%s", "SetListener");
  ledger_->SetListener(std::move(listener));
  std::shared_ptr<TypingEmitter> made;
  {
    std::lock_guard<std::mutex> lock(listener_lock_);
    if (!typing_emitter_) {
      std::weak_ptr<ZRRealtimeASRImpl> weak = weak_from_this();
      typing_emitter_ = std::make_shared<TypingEmitter>(
          GetMainDispatchQueue(),
          [weak](const std::shared_ptr<const TypingEmitter::Entry>& entry,
                 size_t length, bool completed) {
            if (auto self = weak.lock())
              self->DeliverTyped(entry, length, completed);
          });
      made = typing_emitter_;
    }
  }
  if (!made)
    return;
  int32_t step = settings().typing_step_interval_ms;
  // The emitter lives on "nuvela_main".
  PostToMain(
      FROM_HERE,
      base::BindOnce([](std::shared_ptr<TypingEmitter> emitter,
                        int32_t step) { emitter->SetStepInterval(step); },
                     made, step));
}

void ZRRealtimeASRImpl::Start(const ASRStartParams& params) {
  ASR_LOG(0,
          "[voxcore-asr]%s sdk_app_id:%s user_sig_len:%zu voice_id:%s "
          "source_language:%s enable_custom_capture:%s "
          "experimental_request_params:%s",
          "Start", params.sdk_app_id.c_str(), params.user_sig.size(),
          params.voice_id.c_str(), params.source_language.c_str(),
          YesNo(params.enable_custom_capture),
          settings().extra_request_params.c_str());
  // Posted even while running: a listener told of an error may start again
  // before the reset after that error has run on "nuvela_main"; DoStart
  // ignores a start of a session that still runs.
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::weak_ptr<ZRRealtimeASRImpl> weak,
                               ASRStartParams params) {
                              if (auto self = weak.lock())
                                self->DoStart(params);
                            },
                            weak_from_this(), params));
}

void ZRRealtimeASRImpl::Stop() {
  ASR_LOG(0, "[voxcore-asr]%s", "Stop");
  // Posted even when not running yet: a Start just made is still on its
  // way to "nuvela_main", and DoStop, queued after it, sees it running.
  PostToMain(FROM_HERE, WeakMethod(&ZRRealtimeASRImpl::DoStop));
}

void ZRRealtimeASRImpl::DetachListener() {
  ledger_->Detach();
}

void ZRRealtimeASRImpl::Shutdown() {
  if (GetMainDispatchQueue()->IsCurrentThread()) {
    DoShutdown();
    return;
  }
  // Runs behind everything posted so far; the caller's reference keeps the
  // session alive meanwhile. The event is shared so that the signalling
  // task never touches one this thread has already dropped.
  auto done = std::make_shared<base::WaitableEvent>(
      base::WaitableEvent::ResetPolicy::MANUAL,
      base::WaitableEvent::InitialState::NOT_SIGNALED);
  PostTaskToMain(FROM_HERE,
                 base::BindOnce(
                     [](ZRRealtimeASRImpl* self,
                        std::shared_ptr<base::WaitableEvent> done) {
                       self->DoShutdown();
                       done->Signal();
                     },
                     base::Unretained(this), done));
  done->Wait();
}

void ZRRealtimeASRImpl::DoShutdown() {
  if (stopping_) {
    // The stop is cut short before the service confirmed its end: an
    // error that says what the listener was not given (the replies
    // received, and any the service sent while reading waited for the
    // application). The public object detaches its listeners first, so
    // its application hears nothing more; the error is logged and counted.
    const bool unread = connection_ && (connection_->reading_waits() ||
                                        connection_->reading_paused());
    CloseClient();
    const int64_t dropped =
        static_cast<int64_t>(connection_ ? connection_->TakeDroppedReplies()
                                         : 0) +
        ledger_->Cut();
    const int64_t unsent_ms =
        (static_cast<int64_t>(send_buffer_.size()) + dropped_since_start_) / 16;
    const bool unsent = !send_buffer_.empty();
    Reset();
    NotifyError(kErrorConnect,
                StopErrorText(unsent, unsent_ms, dropped, unread));
  } else if (running_.load()) {
    Reset();
  } else if (ledger_->detached()) {
    // The session's end is past (the final came, OnStopped is queued), but
    // the application let its listener go before the calls ran: the
    // replies they carried were never delivered, whatever the end said.
    const int64_t dropped = ledger_->Cut();
    if (dropped > 0) {
      ASR_LOG(1,
              "[voxcore-asr]Shutdown after the end with the listener "
              "detached, %lld %s not delivered",
              static_cast<long long>(dropped),
              dropped == 1 ? "reply" : "replies");
    }
  }
  if (heartbeat_timer_)
    heartbeat_timer_->Stop();
  CloseClient();
  pending_volumes_.clear();
  if (std::shared_ptr<TypingEmitter> e = emitter())
    e->Reset();
}

void ZRRealtimeASRImpl::FeedPcmData(const int16_t* samples,
                                    size_t count,
                                    uint32_t sample_rate,
                                    uint32_t channels) {
  LogPrintLimited(0, __FILE__, __LINE__, 4000,
                  "[voxcore-asr]%s length:%zu sample_rate:%u channels:%u",
                  "FeedPcmData", count, sample_rate, channels);
  // Audio fed right after Start reaches "nuvela_main" after DoStart, so it
  // is queued whatever the running flag says now; QueueExternalPcm drops it
  // there when the session does not run.
  if (!samples || count == 0 || sample_rate == 0 || channels == 0)
    return;
  std::vector<int16_t> copy(samples, samples + count);
  PostToMain(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ZRRealtimeASRImpl> weak, std::vector<int16_t> copy,
             uint32_t rate, uint32_t channels) {
            if (auto self = weak.lock())
              self->QueueExternalPcm(copy, rate, channels);
          },
          weak_from_this(), std::move(copy), sample_rate, channels));
}

std::string ZRRealtimeASRImpl::CallExperimentalAPI(const std::string& json) {
  std::optional<base::Value> root =
      base::ParseJson(json.data(), json.size(), 0, base::kJsonMaxDepth);
  if (!root || root->type() != base::Value::Type::DICTIONARY) {
    ASR_LOG(1, "[voxcore-asr]callExperimentalAPI invalid json: %s",
            json.c_str());
    return std::string();
  }
  const std::string* api = root->FindStringKey("api");
  if (!api) {
    ASR_LOG(1, "[voxcore-asr]callExperimentalAPI missing 'api': %s",
            json.c_str());
    return std::string();
  }
  const base::Value* params = root->FindDictKey("params");
  if (!params) {
    ASR_LOG(1, "[voxcore-asr]%s missing 'params': %s", api->c_str(),
            json.c_str());
    return std::string();
  }
  ASR_LOG(0, "[voxcore-asr]callExperimentalAPI json: %s", json.c_str());

  if (*api == "setExtraParams") {
    std::lock_guard<std::mutex> lock(settings_lock_);
    if (const std::string* extra =
            params->FindStringKey("extraRequestParams")) {
      settings_.extra_request_params = *extra;
      ASR_LOG(0, "[voxcore-asr]setExtraParams extraRequestParams=%s",
              extra->c_str());
    }
    if (auto v = params->FindIntKey("clientDenoiseStrategy")) {
      settings_.denoise_strategy = *v;
      ASR_LOG(0, "[voxcore-asr]setExtraParams clientDenoiseStrategy=%d", *v);
    }
    if (auto v = params->FindIntKey("clientTypingStepIntervalMs")) {
      settings_.typing_step_interval_ms = *v;
      ASR_LOG(0, "[voxcore-asr]setExtraParams clientTypingStepInterval=%d", *v);
    }
    if (auto v = params->FindIntKey("clientMaxReconnectTimes")) {
      settings_.max_reconnect_times = *v;
      ASR_LOG(0, "[voxcore-asr]setExtraParams clientMaxReconnectTimes=%d", *v);
    }
    return std::string();
  }

  if (*api == "setPrivateConfig") {
    for (const std::string& key : ApplyPrivateConfig(*params)) {
      ASR_LOG(2, "[voxcore-asr]setPrivateConfig Value Not Found for key[%s]",
              key.c_str());
    }
    return std::string();
  }

  if (*api == "enableVoiceprintDenoise") {
    bool mode_changed = false;
    std::optional<bool> enable;
    {
      std::lock_guard<std::mutex> lock(settings_lock_);
      VoiceprintDenoiseConfig& c = settings_.voiceprint_config;
      if (const std::string* path =
              params->FindStringKey("voiceprint_file_path")) {
        c.voiceprint_file_path = *path;
        ASR_LOG(0, "[voxcore-asr]enableVoiceprintDenoise path=%s",
                path->c_str());
      }
      if (auto v = params->FindIntKey("auto_enroll_duration_ms"))
        c.auto_enroll_duration_ms = *v;
      if (auto v = params->FindDoubleKey("target_threshold"))
        c.target_threshold = static_cast<float>(*v);
      if (auto v = params->FindIntKey("confirm_frames_to_target"))
        c.confirm_frames_to_target = *v;
      if (auto v = params->FindIntKey("confirm_frames_to_non_target"))
        c.confirm_frames_to_non_target = *v;
      if (auto v = params->FindIntKey("infer_window_size_ms"))
        c.infer_window_size_ms = *v;
      if (auto v = params->FindIntKey("infer_frame_counter"))
        c.infer_frame_counter = *v;
      if (auto v = params->FindIntKey("mode")) {
        if (*v != settings_.voiceprint_mode) {
          ASR_LOG(0, "[voxcore-asr]enableVoiceprintDenoise mode: %d -> %d",
                  settings_.voiceprint_mode, *v);
          settings_.voiceprint_mode = *v;
          mode_changed = true;
        }
      }
      enable = params->FindBoolKey("enable");
      if (enable) {
        settings_.voiceprint_enable = *enable;
        ASR_LOG(0, "[voxcore-asr]enableVoiceprintDenoise enable=%s",
                YesNo(*enable));
      }
    }
    if (mode_changed || enable)
      PostToMain(FROM_HERE, WeakMethod(&ZRRealtimeASRImpl::ApplyVoiceprint));
    if (!enable)
      PostToMain(FROM_HERE, WeakMethod(&ZRRealtimeASRImpl::RefreshVoiceprint));
    return std::string();
  }

  ASR_LOG(1, "[voxcore-asr]callExperimentalAPI unknown api: %s", api->c_str());
  return std::string();
}

// Starting and stopping.

void ZRRealtimeASRImpl::DoStart(const ASRStartParams& params) {
  AudioVekDspFilter::GetInstance()->Initialize();
  if (stopping_) {
    // The stopping session ends before its final: as complete only when
    // nothing it received or could still read was on its way.
    EndWithoutFinal(StopEnd::kNewStart);
  }
  if (running_.load())
    return;
  send_buffer_.clear();
  fed_buffer_.clear();
  fed_rate_ = 0;
  fed_channels_ = 0;
  connected_ = false;
  running_.store(true);
  total_samples_ = 0;
  dropped_since_start_ = 0;
  time_offset_ms_ = 0;
  unstable_pending_ = false;
  voice_id_ = params.voice_id;
  saved_params_ = params;
  // The application picks its service environment before anything reads it
  // (the model download of the denoise strategy below, the report at the
  // end): international applications use the international values, as they
  // use the international endpoint. An id that is no number counts as 0,
  // which is international too.
  uint32_t app_id = 0;
  if (!base::StringToUint(params.sdk_app_id, &app_id))
    app_id = 0;
  MovaEnvConfig::GetInstance()->SetSdkAppId(app_id);
  KeyMetricsReporter::GetInstance()->CountOnce(kKeyMetricsBusinessAsr,
                                               kMetricStarted);
  custom_capture_ = params.enable_custom_capture;
  Settings s = settings();
  if (std::shared_ptr<TypingEmitter> e = emitter())
    e->SetStepInterval(s.typing_step_interval_ms);
  if (!converter_)
    converter_ = CreatePcmFormatConverter();
  ApplyDenoiseStrategy(s.denoise_strategy);
  if (s.voiceprint_enable) {
    UpdateVoiceprintProcessor(s);
    if (voiceprint_) {
      voiceprint_->StartDetection();
      voiceprint_active_ = true;
    }
  }
  const AsrSessionSeams seams = GetAsrSessionSeams();
  std::string host;
  uint32_t port = 0;
  SplitAsrEndpoint(UsesPrimaryAsrEndpoint(params.sdk_app_id)
                       ? seams.primary_host
                       : seams.international_host,
                   seams.port, &host, &port);
  if (IsReservedHostName(host)) {
    // The built-in host: nothing to reconnect to, and nothing may be sent.
    ASR_LOG(2, "[voxcore-asr]%s (%s)", kNoServiceEndpointConfigured,
            host.c_str());
    Reset();
    NotifyError(kErrorConnect, kNoServiceEndpointConfigured);
    return;
  }
  if (!custom_capture_)
    StartMicCapture();
  ConnectToServer(params);
  last_audio_ms_ = NowMs();
  if (!heartbeat_timer_)
    heartbeat_timer_ = MakeRepeatingTimer(GetMainDispatchQueue());
  heartbeat_timer_->Start(FROM_HERE,
                          GetAsrSessionSeams().heartbeat_period_ms * 1000,
                          WeakMethod(&ZRRealtimeASRImpl::OnHeartbeat));
}

void ZRRealtimeASRImpl::DoStop() {
  if (!running_.load())
    return;
  running_.store(false);
  stopping_ = true;
  if (std::shared_ptr<TypingEmitter> e = emitter())
    e->Flush();
  // Replies dropped before the stop are not the stop's to report.
  if (connection_)
    connection_->TakeDroppedReplies();
  if (!connected_) {
    // No connection to send the rest and the end on: a stream that had
    // audio cannot end complete. Nothing more will come: the replies
    // received reach the listener first.
    EndWithoutFinal(StopEnd::kNotConnected);
    return;
  }
  SendRemainderAndEnd();
  stop_sent_ms_ = NowMs();
  app_waits_before_stop_ms_ =
      connection_ ? connection_->receive_backlog().reader_waited_ms() : 0;
  if (!stop_timer_)
    stop_timer_ = MakeRepeatingTimer(GetMainDispatchQueue());
  stop_timer_->Start(FROM_HERE, GetAsrSessionSeams().stop_timeout_ms * 1000,
                     WeakMethod(&ZRRealtimeASRImpl::OnStopTimeout));
}

void ZRRealtimeASRImpl::SendRemainderAndEnd() {
  // The remainder goes out in frames the client accepts (one frame of up to
  // 5 s would exceed its message limit and be refused whole).
  if (!connection_)
    return;
  DropWritten(connection_->TakeWrittenSamples());
  size_t offset = connection_->in_flight_samples();
  while (offset < send_buffer_.size()) {
    size_t n = std::min(send_buffer_.size() - offset, kAsrFrameSamples);
    if (!SendFrame(offset, n))
      break;
    offset += n;
  }
  connection_->SendText(kAsrEndFrame, 14);
}

void ZRRealtimeASRImpl::EndWithoutFinal(StopEnd why) {
  const int64_t timeout_ms = GetAsrSessionSeams().stop_timeout_ms;
  const int64_t now = NowMs();
  // What the service sent while reading waited for the application, or
  // after the client stopped, was never read.
  const bool unread = why != StopEnd::kNotConnected && connection_ &&
                      (connection_->reading_waits() ||
                       connection_->reading_paused());
  // A service heard after the end frame within the last time-out was cut
  // off while it still talked.
  const bool talking =
      why == StopEnd::kTimedOut && connection_ &&
      connection_->heard_at_ms() > std::max(stop_sent_ms_, now - timeout_ms);
  const bool stream_cut = why == StopEnd::kNotConnected && total_samples_ > 0;
  // Replies received still on their way to the listener, as the new Start
  // cuts the stop; they reach the listener before the end.
  const bool on_their_way =
      why == StopEnd::kNewStart && ledger_->outstanding() > 0;
  // What the connection wrote is out; the rest never will be, nor will
  // what the cap dropped while the connection was down.
  CloseClient();
  int64_t dropped =
      static_cast<int64_t>(connection_ ? connection_->TakeDroppedReplies() : 0);
  if (why == StopEnd::kTimedOut)
    dropped += ledger_->Cut();
  const int64_t unsent_ms =
      (static_cast<int64_t>(send_buffer_.size()) + dropped_since_start_) / 16;
  const bool unsent = !send_buffer_.empty();
  Reset();
  const bool complete = !stream_cut && !unsent && dropped == 0 && !unread &&
                        !talking && !on_their_way &&
                        why != StopEnd::kConnectionEnded;
  if (complete) {
    NotifyStopped();
    return;
  }
  NotifyError(kErrorConnect,
              StopErrorText(stream_cut || unsent, unsent_ms, dropped, unread));
}

std::string ZRRealtimeASRImpl::StopErrorText(bool audio_cut,
                                             int64_t unsent_ms,
                                             int64_t replies_dropped,
                                             bool unread) {
  std::string text = kStoppedIncomplete;
  if (audio_cut)
    text += ", " + std::to_string(unsent_ms) + " ms of audio not sent";
  if (replies_dropped > 0) {
    text += ", " + std::to_string(replies_dropped) +
            (replies_dropped == 1 ? " reply" : " replies") + " not delivered";
  }
  if (unread)
    text += ", later replies not read";
  return text;
}

void ZRRealtimeASRImpl::OnStopTimeout() {
  if (stop_timer_)
    stop_timer_->Stop();
  ASR_LOG(0, "[voxcore-asr]OnStopTimeout fired, is_stopping_=%s",
          YesNo(stopping_));
  if (!stopping_ || !stop_timer_)
    return;
  const int64_t timeout_ms = GetAsrSessionSeams().stop_timeout_ms;
  // The time-out counts every moment since the end frame but those reading
  // waited for the application: from the receive bound filling until the
  // client reads again (its waking is part of that wait). A slow listener
  // loses nothing, and a service that talks without confirming the end is
  // given the time-out, not more.
  int64_t wait_ms = timeout_ms;
  if (connection_ && connection_->reading_waits()) {
    ASR_LOG(0,
            "[voxcore-asr]stop waits for the application: %zu bytes of "
            "replies not yet handled",
            connection_->receive_backlog().held());
  } else {
    const int64_t app_waits_ms =
        connection_ ? connection_->receive_backlog().reader_waited_ms() -
                          app_waits_before_stop_ms_
                    : 0;
    wait_ms = stop_sent_ms_ + timeout_ms + app_waits_ms - NowMs();
    if (wait_ms <= 0) {
      ASR_LOG(0,
              "[voxcore-asr]stop timed out, %lld ms of it waiting for the "
              "application",
              static_cast<long long>(app_waits_ms));
      EndWithoutFinal(StopEnd::kTimedOut);
      return;
    }
  }
  stop_timer_->Start(FROM_HERE, wait_ms * 1000,
                     WeakMethod(&ZRRealtimeASRImpl::OnStopTimeout));
}

void ZRRealtimeASRImpl::Reset() {
  stopping_ = false;
  connected_ = false;
  running_.store(false);
  reconnecting_ = false;
  reconnect_times_ = 0;
  if (reconnect_timer_)
    reconnect_timer_->Stop();
  if (stop_timer_)
    stop_timer_->Stop();
  if (std::shared_ptr<TypingEmitter> e = emitter())
    e->Reset();
  StopMicCapture();
  if (voiceprint_active_ && voiceprint_) {
    voiceprint_->StopDetection();
  }
  voiceprint_active_ = false;
  DumpWriter::GetInstance()->CloseDump(kDumpPoint, DumpId());
  if (heartbeat_timer_)
    heartbeat_timer_->Stop();
  CloseClient();
  denoise_.reset();
  applied_strategy_ = 0;
  counters_.samples_reset += static_cast<int64_t>(send_buffer_.size());
  send_buffer_.clear();
  fed_buffer_.clear();
  fed_rate_ = 0;
  fed_channels_ = 0;
  unstable_pending_ = false;
  pending_message_ = ASRMessage();
  pending_json_.reset();
  next_segment_id_ = 0;
  current_segment_id_ = 0;
  highest_index_ = -1;
}

void ZRRealtimeASRImpl::CloseKeepingResults() {
  if (!connection_)
    return;
  std::vector<AsrConnection::LateReply> late;
  DropWritten(connection_->Close(&late));
  // Times and segments are still the closed connection's. Errors and a
  // final among them are the given-up connection's to say no more.
  for (AsrConnection::LateReply& r : late) {
    ++counters_.replies_received;
    AsrReply reply = ParseAsrReply(r.text);
    if (reply.kind != AsrReply::Kind::kOk || !reply.result)
      continue;
    auto held = std::make_shared<const Reply>(
        ledger_, std::make_shared<const std::string>(std::move(r.text)),
        std::move(r.charge), /*counted=*/true);
    HandleResult(*reply.result, held);
  }
}

void ZRRealtimeASRImpl::CloseClient() {
  // What the connection never wrote stays at the front of the buffer for
  // the next one.
  if (connection_)
    DropWritten(connection_->Close());
}

void ZRRealtimeASRImpl::DropWritten(size_t samples) {
  samples = std::min(samples, send_buffer_.size());
  send_buffer_.erase(send_buffer_.begin(), send_buffer_.begin() + samples);
  counters_.samples_sent += static_cast<int64_t>(samples);
}

// Audio path.

void ZRRealtimeASRImpl::QueueExternalPcm(const std::vector<int16_t>& samples,
                                         uint32_t rate,
                                         uint32_t channels) {
  if (!running_.load()) {
    fed_buffer_.clear();
    return;
  }
  if (rate != fed_rate_ || channels != fed_channels_) {
    fed_rate_ = rate;
    fed_channels_ = channels;
    fed_buffer_.clear();
  }
  fed_buffer_.insert(fed_buffer_.end(), samples.begin(), samples.end());
  uint64_t per_second = uint64_t{rate} * channels;
  if (per_second < 50) {
    ASR_LOG(1,
            "[voxcore-asr]QueueExternalPcm: invalid format rate=%u ch=%u, "
            "dropped",
            rate, channels);
    fed_buffer_.clear();
    return;
  }
  // A format the converter cannot take (more than two channels at the
  // output's limits, absurd rates) is still cut into 20 ms chunks; the
  // converter then yields nothing and the chunk is skipped.
  size_t chunk = static_cast<size_t>(per_second / 50);
  size_t offset = 0;
  while (fed_buffer_.size() - offset >= chunk) {
    OnChunk(fed_buffer_.data() + offset, chunk, static_cast<int32_t>(rate),
            static_cast<int32_t>(channels));
    offset += chunk;
    if (!running_.load())
      break;
  }
  if (running_.load())
    fed_buffer_.erase(fed_buffer_.begin(), fed_buffer_.begin() + offset);
}

void ZRRealtimeASRImpl::OnChunk(const int16_t* samples,
                                size_t count,
                                int32_t rate,
                                int32_t channels) {
  if (!running_.load())
    return;
  last_audio_ms_ = NowMs();
  ProcessChunk(samples, count, rate, channels);
}

void ZRRealtimeASRImpl::ProcessChunk(const int16_t* samples,
                                     size_t count,
                                     int32_t rate,
                                     int32_t channels) {
  std::vector<int16_t> mono;
  if (rate == kSendRate && channels == 1) {
    mono.assign(samples, samples + count);
  } else {
    AudioFrame input;
    input.set_sample_rate(rate);
    input.set_channels(channels);
    input.set_codec(kAudioCodecPcm);
    input.SetData(samples, count * sizeof(int16_t));
    AudioFrame output;
    converter_->SetFormat(rate, channels, kSendRate, 1);
    converter_->Convert(input, &output);
    if (output.size() >= sizeof(int16_t) && output.data()) {
      mono.assign(output.data(), output.data() + output.size() / 2);
    }
  }
  if (mono.empty())
    return;
  int16_t peak = level_meter_.Update(mono.data(), mono.size() * 2);
  level_meter_.GetAndReset();
  NotifyVolume(AudioLevelToVolume(peak));
  if (voiceprint_active_ && voiceprint_) {
    AudioFrame frame;
    frame.SetData(mono.data(), mono.size() * sizeof(int16_t));
    frame.set_sample_rate(kSendRate);
    frame.set_channels(1);
    voiceprint_->Process(&frame, total_samples_ / 16);
    if (frame.data() && frame.size() == mono.size() * sizeof(int16_t))
      mono.assign(frame.data(), frame.data() + mono.size());
  }
  int32_t strategy = settings().denoise_strategy;
  if (strategy != applied_strategy_) {
    ASR_LOG(0,
            "[voxcore-asr]clientDenoiseStrategy changed at runtime: %d -> %d",
            applied_strategy_, strategy);
    ApplyDenoiseStrategy(strategy);
  }
  if (denoise_)
    denoise_->Process(mono.data(), kSendRate, 1, mono.size());
  send_buffer_.insert(send_buffer_.end(), mono.begin(), mono.end());
  total_samples_ += static_cast<int64_t>(mono.size());
  counters_.samples_appended += static_cast<int64_t>(mono.size());
  SendBuffered(mono.size());
}

void ZRRealtimeASRImpl::SendBuffered(size_t appended) {
  if (!running_.load())
    return;
  if (connected_ && connection_) {
    DropWritten(connection_->TakeWrittenSamples());
    size_t budget = std::max(kAsrFrameSamples, 2 * appended);
    size_t sent = 0;
    size_t offset = connection_->in_flight_samples();
    while (send_buffer_.size() - offset >= kAsrFrameSamples && sent < budget) {
      // A refused frame stays buffered: the connection is going, and its
      // error event brings the reconnection that sends it.
      if (!SendFrame(offset, kAsrFrameSamples))
        break;
      offset += kAsrFrameSamples;
      sent += kAsrFrameSamples;
    }
    return;
  }
  // Frames in flight are the connection's until it is closed; none are
  // while disconnected.
  size_t in_flight = connection_ ? connection_->in_flight_samples() : 0;
  if (send_buffer_.size() * sizeof(int16_t) > kMaxBufferedBytes &&
      in_flight == 0) {
    size_t drop = send_buffer_.size() - kKeptSamplesOverCap;
    send_buffer_.erase(send_buffer_.begin(), send_buffer_.begin() + drop);
    counters_.samples_dropped_by_cap += static_cast<int64_t>(drop);
    dropped_since_start_ += static_cast<int64_t>(drop);
  }
}

bool ZRRealtimeASRImpl::SendFrame(size_t offset, size_t count) {
  if (!connection_ || !connection_->is_open())
    return false;
  int16_t frame[kAsrFrameSamples];
  count = std::min(count, kAsrFrameSamples);
  std::copy(send_buffer_.begin() + offset,
            send_buffer_.begin() + offset + count, frame);
  std::string file_name = AsrDumpFileName(voice_id_);
  size_t bytes = count * sizeof(int16_t);
  DumpWriter::GetInstance()->WriteDump(kDumpPoint, file_name, frame, bytes,
                                       DumpId());
  return connection_->SendAudio(frame, count);
}

void ZRRealtimeASRImpl::OnHeartbeat() {
  int64_t elapsed = NowMs() - last_audio_ms_;
  // Levels of audio that stopped arriving are at most one tick late; while
  // it flows, runs stay whole.
  if (elapsed >= GetAsrSessionSeams().heartbeat_period_ms)
    FlushVolumes();
  if (!running_.load() || !connected_)
    return;
  if (elapsed < GetAsrSessionSeams().idle_before_silence_ms)
    return;
  int16_t silence[kChunkSamples16k] = {};
  ProcessChunk(silence, kChunkSamples16k, kSendRate, 1);
  ProcessChunk(silence, kChunkSamples16k, kSendRate, 1);
  ASR_LOG(0, "[voxcore-asr]silence heartbeat sent, elapsed=%lldms",
          static_cast<long long>(elapsed));
}

void ZRRealtimeASRImpl::ApplyDenoiseStrategy(int32_t strategy) {
  applied_strategy_ = strategy;
  denoise_.reset();
  if (strategy == 0)
    return;
  auto denoise = std::make_unique<ZRDenoiseProcessor>();
  if (denoise->SetStrategy(strategy, kSendRate, 1)) {
    denoise_ = std::move(denoise);
    ASR_LOG(0, "[voxcore-asr]denoise strategy applied: %d", strategy);
  } else {
    ASR_LOG(1,
            "[voxcore-asr]failed to init denoise processor, denoise disabled "
            "strategy=%d",
            strategy);
  }
}

void ZRRealtimeASRImpl::UpdateVoiceprintProcessor(const Settings& s) {
  if (voiceprint_ && voiceprint_processor_mode_ == s.voiceprint_mode) {
    voiceprint_->SetConfig(s.voiceprint_config);
    return;
  }
  if (voiceprint_) {
    voiceprint_->StopDetection();
    voiceprint_.reset();
    voiceprint_active_ = false;
    ASR_LOG(0, "[voxcore-asr]voiceprint processor recreated for mode %d",
            s.voiceprint_mode);
  }
  const AsrSessionSeams seams = GetAsrSessionSeams();
  if (seams.create_voiceprint) {
    voiceprint_ = seams.create_voiceprint(s.voiceprint_mode);
  } else {
    voiceprint_ = s.voiceprint_mode == 0
                      ? VoiceprintDenoiseRealtimeProcessor::Create()
                      : VoiceprintDenoiseTimelineProcessor::Create();
  }
  voiceprint_processor_mode_ = s.voiceprint_mode;
  if (voiceprint_)
    voiceprint_->SetConfig(s.voiceprint_config);
}

void ZRRealtimeASRImpl::ApplyVoiceprint() {
  Settings s = settings();
  if (s.voiceprint_enable) {
    UpdateVoiceprintProcessor(s);
    if (running_.load() && !voiceprint_active_ && voiceprint_) {
      voiceprint_->StartDetection();
      voiceprint_active_ = true;
      ASR_LOG(0, "[voxcore-asr]voiceprint filter started at runtime");
    }
    if (voiceprint_active_ && voiceprint_ && voiceprint_->NeedsWordInfo() &&
        connected_ && !word_info_requested_ && !reconnecting_) {
      ASR_LOG(0,
              "[voxcore-asr]voiceprint denoise needs word_info, reconnecting");
      ScheduleReconnect();
    }
  } else if (voiceprint_active_) {
    if (voiceprint_)
      voiceprint_->StopDetection();
    voiceprint_active_ = false;
    ASR_LOG(0, "[voxcore-asr]voiceprint filter stopped at runtime");
  }
}

void ZRRealtimeASRImpl::RefreshVoiceprint() {
  UpdateVoiceprintProcessor(settings());
}

void ZRRealtimeASRImpl::StartMicCapture() {
  capturing_ = true;
  capture_track_ = CreateAudioTrack(
      0, "voxcore_asr_capture_" +
             std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::shared_ptr<AudioDeviceService> device;
  std::shared_ptr<AudioIOService> io;
  if (capture_track_ &&
      ServiceRegistry::GetService(kAudioDeviceServiceId, &device)) {
    io = GetAudioIOService();
  }
  if (!capture_track_ || !io) {
    ASR_LOG(2,
            "[voxcore-asr]failed to get AudioIOService, capture not started");
    capture_track_.reset();
    capturing_ = false;
    return;
  }
  device->SetSystemVolumeType(kVolumeTypeMedia);
  capture_listener_ = std::make_shared<CaptureListener>(
      weak_from_this(), capture_track_->GetReader());
  capture_track_->GetReader()->SetDataListener(capture_listener_);
  io_service_ = io;
  io_service_->AddOutputTrack(capture_track_->GetWriter());
  ASR_LOG(0, "[voxcore-asr]capture started (mic)");
}

void ZRRealtimeASRImpl::StopMicCapture() {
  if (!capturing_)
    return;
  capturing_ = false;
  if (io_service_ && capture_track_)
    io_service_->RemoveOutputTrack(capture_track_->GetWriter());
  capture_track_.reset();
  capture_listener_.reset();
  io_service_.reset();
  ASR_LOG(0, "[voxcore-asr]capture stopped (mic)");
}

void ZRRealtimeASRImpl::OnCaptureData(const std::vector<int16_t>& samples) {
  if (capturing_ && capture_track_)
    OnChunk(samples.data(), samples.size(), kSendRate, 1);
}

// Protocol.

void ZRRealtimeASRImpl::ConnectToServer(const ASRStartParams& params) {
  CloseClient();
  if (!connection_) {
    connection_ = std::make_unique<AsrConnection>(base::BindRepeating(
        [](std::weak_ptr<ZRRealtimeASRImpl> weak, int32_t code,
           std::string message, AsrConnection::Charge charge) {
          if (auto self = weak.lock())
            self->OnConnectionEvent(code, std::move(message),
                                    std::move(charge));
        },
        weak_from_this()));
  }
  AsrSessionSeams seams = GetAsrSessionSeams();
  WebsocketsUrl url;
  SplitAsrEndpoint(UsesPrimaryAsrEndpoint(params.sdk_app_id)
                       ? seams.primary_host
                       : seams.international_host,
                   seams.port, &url.host, &url.port);
  url.path = "/asr/v2/" + params.sdk_app_id;
  url.query = BuildQuery(params);
  url.use_ssl = true;
  url.headers["X-Mova-SdkAppId"] = params.sdk_app_id;
  url.headers["X-Mova-UserSig"] = params.user_sig;
  ASR_LOG(0, "[voxcore-asr]%s url:%s port:%d req_path:%s req_http_param:%s",
          "ConnectToServer", url.host.c_str(), static_cast<int>(url.port),
          url.path.c_str(), MaskQuerySignature(url.query).c_str());
  connection_->Open(url, seams.options);
}

std::string ZRRealtimeASRImpl::BuildQuery(const ASRStartParams& params) {
  AsrQueryFields fields;
  fields.sdk_app_id = params.sdk_app_id;
  fields.user_sig = params.user_sig;
  fields.voice_id = params.voice_id;
  fields.source_language = params.source_language;
  // Unix seconds, from one reading of the clock ("expired" follows it).
  fields.timestamp = base::Time::Now().ToUnixMilliseconds() / 1000;
  fields.nonce = NextAsrNonce();
  std::vector<std::string> ignored;
  std::string query = MergeExtraRequestParams(
      BuildAsrBaseQuery(fields), settings().extra_request_params, &ignored);
  for (const std::string& key : ignored) {
    ASR_LOG(1, "[voxcore-asr]requestParams key '%s' is protected, ignored",
            key.c_str());
  }
  word_info_requested_ = false;
  if (voiceprint_active_ && voiceprint_ && voiceprint_->NeedsWordInfo()) {
    word_info_requested_ = true;
    query += "&word_info=1";
  }
  return query;
}

void ZRRealtimeASRImpl::OnConnectionEvent(
    int32_t code,
    std::string message,
    std::shared_ptr<WebsocketsReceiveBacklog::Charge> charge) {
  switch (code) {
    case kWebsocketsEventConnected:
      OnConnected();
      break;
    case kWebsocketsEventData:
      ++counters_.replies_received;
      ParseResponse(std::move(message), std::move(charge));
      break;
    case kWebsocketsEventReceiveTimeout:
      HandleError(kErrorHeartbeatTimeout, "WebSocket heartbeat timeout");
      break;
    case kWebsocketsEventMessageTooLong:
      // Retried like a reply that cannot be parsed, under its own words.
      HandleError(kErrorNotJson, kReplyTooLong);
      break;
    default:
      HandleError(kErrorConnect, "WebSocket connect error");
      break;
  }
}

void ZRRealtimeASRImpl::OnConnected() {
  connected_ = true;
  time_offset_ms_ = static_cast<int32_t>(
      (total_samples_ - static_cast<int64_t>(send_buffer_.size())) / 16);
  if (reconnecting_) {
    ASR_LOG(0,
            "[voxcore-asr]reconnect success, reconnect_times_ was %d "
            "pcm_cache_samples=%zu",
            reconnect_times_, send_buffer_.size());
    reconnect_times_ = 0;
    reconnecting_ = false;
  }
  NotifyStarted();
}

void ZRRealtimeASRImpl::ParseResponse(
    std::string text,
    std::shared_ptr<WebsocketsReceiveBacklog::Charge> charge) {
  AsrReply reply = ParseAsrReply(text);
  if (reply.kind == AsrReply::Kind::kNotJson) {
    // A reply may be up to a megabyte: its start tells enough.
    ASR_LOG(1, "[voxcore-asr]ParseResponse invalid json (%zu bytes): %.*s",
            text.size(), static_cast<int>(std::min<size_t>(text.size(), 256)),
            text.data());
    HandleError(kErrorNotJson, "WebSocket ParseResponseJson failed");
    return;
  }
  if (reply.kind == AsrReply::Kind::kError) {
    HandleError(reply.code, reply.message);
    return;
  }
  if (reply.result) {
    auto held = std::make_shared<const Reply>(
        ledger_, std::make_shared<const std::string>(std::move(text)),
        std::move(charge), /*counted=*/true);
    HandleResult(*reply.result, held);
  }
  if (reply.final) {
    ASR_LOG(0, "[voxcore-asr]received final=1, is_stopping_=%s",
            YesNo(stopping_));
    // Every result before the final reaches the listener before the end,
    // whatever the typing step still holds: the reset below empties it.
    if (std::shared_ptr<TypingEmitter> e = emitter())
      e->Flush();
    if (unstable_pending_ && !pending_message_.source_text.empty()) {
      pending_message_.is_completed = true;
      NotifyMessage(pending_message_, std::make_shared<const Reply>(
                                          ledger_, pending_json_, nullptr,
                                          /*counted=*/false));
      unstable_pending_ = false;
    }
    Reset();
    NotifyStopped();
  }
}

void ZRRealtimeASRImpl::HandleResult(const AsrResult& r,
                                     const std::shared_ptr<const Reply>& reply) {
  auto shift = [this](int32_t t) { return t >= 0 ? t + time_offset_ms_ : t; };
  int32_t start = shift(r.start_time);
  int32_t end = shift(r.end_time);
  if (r.index > highest_index_) {
    current_segment_id_ = next_segment_id_;
    highest_index_ = r.index;
  }
  int32_t speaker = -1;
  if (r.has_speaker_segments)
    speaker = r.speaker_segments.front().speaker_id;
  bool filter_on = voiceprint_active_ && voiceprint_;
  std::string filtered = r.text;
  if (filter_on) {
    voiceprint_->FilterText(r.word_list_json, start, end, time_offset_ms_,
                            r.is_final(), r.text, &filtered);
  }
  ASRMessage m;
  if (r.is_final()) {
    if (filter_on && filtered.empty()) {
      ASR_LOG(0,
              "[voxcore-asr]voiceprint filtered whole segment to empty, reuse "
              "segment_id=%d",
              static_cast<int>(current_segment_id_));
      unstable_pending_ = false;
      return;
    }
    if (!filter_on && r.has_speaker_segments) {
      reply->messages = static_cast<int>(r.speaker_segments.size());
      for (const AsrSpeakerSegment& seg : r.speaker_segments) {
        ASRMessage part;
        part.segment_id = std::to_string(current_segment_id_);
        part.source_text = seg.text;
        part.is_completed = true;
        part.speaker_id = seg.speaker_id;
        part.start_time = shift(seg.start_time);
        part.end_time = shift(seg.end_time);
        NotifyMessage(part, reply);
        ++current_segment_id_;
      }
      next_segment_id_ = current_segment_id_;
      unstable_pending_ = false;
      return;
    }
    m.segment_id = std::to_string(current_segment_id_);
    m.source_text = filter_on ? filtered : r.text;
    m.is_completed = true;
    m.speaker_id = -1;
    m.start_time = start;
    m.end_time = end;
    NotifyMessage(m, reply);
    next_segment_id_ = current_segment_id_ + 1;
    unstable_pending_ = false;
    return;
  }
  if (filter_on && filtered.empty()) {
    unstable_pending_ = false;
    pending_message_ = ASRMessage();
    pending_json_.reset();
    return;
  }
  m.segment_id = std::to_string(current_segment_id_);
  m.source_text = filter_on ? filtered : r.text;
  m.is_completed = false;
  m.speaker_id = speaker;
  m.start_time = start;
  m.end_time = end;
  NotifyMessage(m, reply);
  pending_message_ = m;
  pending_json_ = reply->json;
  unstable_pending_ = true;
}

// Errors and reconnection.

void ZRRealtimeASRImpl::HandleError(int32_t code, const std::string& message) {
  ASR_LOG(1,
          "[voxcore-asr]HandleError code=%d msg=%s is_running_=%s "
          "is_stopping_=%s is_reconnecting_=%s reconnect_times_=%d",
          code, message.c_str(), YesNo(running_.load()), YesNo(stopping_),
          YesNo(reconnecting_), reconnect_times_);
  if (stopping_) {
    // The final reply cannot come any more: the stop ends here, once the
    // listener has had the replies received before.
    EndWithoutFinal(StopEnd::kConnectionEnded);
    return;
  }
  if (!running_.load()) {
    Reset();
    return;
  }
  int32_t max_times = settings().max_reconnect_times;
  if (reconnecting_) {
    if (reconnect_times_ < max_times)
      ScheduleReconnect();
    else
      ReconnectExhausted(code, message);
    return;
  }
  if (RetriableCodes().count(code) && reconnect_times_ < max_times) {
    ScheduleReconnect();
    return;
  }
  EndRunningWithError(code, message);
}

void ZRRealtimeASRImpl::EndRunningWithError(int32_t code,
                                            const std::string& message) {
  // The results received reach the listener before the error: those the
  // connection still had on their way, and what the typing step held (the
  // reset empties it only after it has handed that over).
  CloseKeepingResults();
  if (std::shared_ptr<TypingEmitter> e = emitter())
    e->Flush();
  Reset();
  NotifyError(code, message);
}

void ZRRealtimeASRImpl::ScheduleReconnect() {
  ++reconnect_times_;
  reconnecting_ = true;
  connected_ = false;
  AsrSessionSeams seams = GetAsrSessionSeams();
  ASR_LOG(0, "[voxcore-asr]ScheduleReconnect reconnect_times=%d/%d delay_ms=%d",
          reconnect_times_, settings().max_reconnect_times,
          static_cast<int>(seams.reconnect_delay_ms));
  CloseKeepingResults();
  if (unstable_pending_ && !pending_message_.source_text.empty()) {
    ASR_LOG(0,
            "[voxcore-asr]reconnect: flush unstable result as stable, "
            "segment_id=%s",
            pending_message_.segment_id.c_str());
    pending_message_.is_completed = true;
    NotifyMessage(pending_message_,
                  std::make_shared<const Reply>(ledger_, pending_json_, nullptr,
                                                /*counted=*/false));
    next_segment_id_ = current_segment_id_ + 1;
  }
  unstable_pending_ = false;
  pending_message_ = ASRMessage();
  pending_json_.reset();
  highest_index_ = -1;
  if (!reconnect_timer_)
    reconnect_timer_ = MakeRepeatingTimer(GetMainDispatchQueue());
  reconnect_timer_->Stop();
  reconnect_timer_->Start(
      FROM_HERE, seams.reconnect_delay_ms * 1000,
      WeakMethod(&ZRRealtimeASRImpl::OnReconnectTimerFired));
}

void ZRRealtimeASRImpl::OnReconnectTimerFired() {
  if (reconnect_timer_)
    reconnect_timer_->Stop();
  ASR_LOG(0,
          "[voxcore-asr]OnReconnectTimerFired, reconnecting with saved_params_ "
          "voice_id=%s reconnect_times=%d",
          saved_params_.voice_id.c_str(), reconnect_times_);
  if (!running_.load() || !reconnecting_)
    return;
  ConnectToServer(saved_params_);
}

void ZRRealtimeASRImpl::ReconnectExhausted(int32_t code,
                                           const std::string& message) {
  ASR_LOG(1, "[voxcore-asr]reconnect exhausted, give up. last_error_code=%d",
          code);
  reconnecting_ = false;
  reconnect_times_ = 0;
  EndRunningWithError(code, "ASR reconnect exhausted: " + message);
}

// Notifications.

void ZRRealtimeASRImpl::PostToListener(
    std::function<void(IRealtimeASRListener* listener)> call) {
  // Levels still pending keep their place before this call.
  if (!pending_volumes_.empty())
    FlushVolumes();
  base::OnceClosure task = base::BindOnce(
      [](std::shared_ptr<ReplyLedger> ledger,
         std::function<void(IRealtimeASRListener*)> call) {
        auto in_call = ledger->EnterCall();
        if (!ledger->attached())
          return;
        if (auto l = ledger->listener())
          call(l.get());
      },
      ledger_, std::move(call));
  executor_->PostTask(FROM_HERE, task);
}

void ZRRealtimeASRImpl::NotifyStarted() {
  ASR_LOG(0, "[voxcore-asr]%s voice_id:%s", "NotifyRealtimeASRStarted",
          voice_id_.c_str());
  std::string voice_id = voice_id_;
  PostToListener(
      [voice_id](IRealtimeASRListener* l) { l->OnStarted(voice_id); });
}

void ZRRealtimeASRImpl::NotifyMessage(const ASRMessage& message,
                                      std::shared_ptr<const Reply> reply) {
  ASR_LOG(0, "[voxcore-asr]%s segment_id:%s is_completed:%s source_text:%s",
          "NotifyReceiveRealtimeASRMessage", message.segment_id.c_str(),
          YesNo(message.is_completed), message.source_text.c_str());
  if (std::shared_ptr<TypingEmitter> e = emitter())
    e->OnMessage(message, std::move(reply));
}

void ZRRealtimeASRImpl::DeliverTyped(
    const std::shared_ptr<const TypingEmitter::Entry>& entry,
    size_t length,
    bool completed) {
  // The call holds the message and its reply (with the reply's charge)
  // until it has run; the listener's copy is made there, not once a step.
  const bool whole = length == entry->message.source_text.size();
  PostToListener([entry, length, completed, whole](IRealtimeASRListener* l) {
    auto reply = std::static_pointer_cast<const Reply>(entry->attachment);
    // A reply cut by the end of its session is not given.
    if (reply && !reply->ledger->TakeTurn(*reply, whole))
      return;
    ASRMessage copy = entry->message;
    copy.source_text.resize(length);
    copy.is_completed = completed;
    if (reply && reply->json)
      copy.extra_info = *reply->json;
    l->OnMessage(copy);
  });
}

void ZRRealtimeASRImpl::NotifyStopped() {
  ASR_LOG(0, "[voxcore-asr]NotifyStopped");
  KeyMetricsReporter* reporter = KeyMetricsReporter::GetInstance();
  reporter->Add(kKeyMetricsBusinessAsr, kMetricStopped, 1);
  reporter->Report(kKeyMetricsBusinessAsr, saved_params_.sdk_app_id, voice_id_);
  PostToListener([](IRealtimeASRListener* l) { l->OnStopped(); });
}

void ZRRealtimeASRImpl::NotifyError(int32_t code, const std::string& message) {
  ASR_LOG(0, "[voxcore-asr]NotifyError error_code:%d error_msg:%s", code,
          message.c_str());
  KeyMetricsReporter* reporter = KeyMetricsReporter::GetInstance();
  reporter->Add(kKeyMetricsBusinessAsr, kMetricError, 1);
  reporter->Report(kKeyMetricsBusinessAsr, saved_params_.sdk_app_id, voice_id_);
  PostToListener(
      [code, message](IRealtimeASRListener* l) { l->OnError(code, message); });
}

void ZRRealtimeASRImpl::NotifyVolume(int32_t level) {
  pending_volumes_.push_back(level);
  if (pending_volumes_.size() >= kVolumeRun)
    FlushVolumes();
}

void ZRRealtimeASRImpl::FlushVolumes() {
  if (pending_volumes_.empty())
    return;
  std::vector<int32_t> levels;
  levels.swap(pending_volumes_);
  base::OnceClosure task = base::BindOnce(
      [](std::shared_ptr<ReplyLedger> ledger, std::vector<int32_t> levels) {
        auto in_call = ledger->EnterCall();
        if (!ledger->attached())
          return;
        for (int32_t level : levels) {
          // A listener dropped between levels hears no more; one set
          // meanwhile hears the rest.
          std::shared_ptr<IRealtimeASRListener> l = ledger->listener();
          if (!l)
            return;
          l->OnVolume(level);
        }
      },
      ledger_, std::move(levels));
  executor_->PostTask(FROM_HERE, task);
}

}  // namespace voxcore
}  // namespace nuvela
