/*
 * Turns text into PCM audio over HTTPS, running one server-sent-event request at a time.
 * Initialize must succeed before Synthesize is accepted. Synthesize claims the status and posts to
 * the main thread, where DoSynthesize starts a client whose thread posts each event and the finish
 * back. Audio events are base64-decoded, queued, fed in slices to the shared Ogg Opus reader and
 * handed to the listener as chunks. FinishRequest then reports the completion. Status has its own
 * lock; the queue, reader and current request are used from the main thread's tasks without one. A
 * request is recognised by comparing its RequestState pointer with current_.
 */
#include "sdk/voxcore/tts/online/online_tts_pipeline.h"

#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "nuvela_base/address_resolver.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/logger/log_text.h"
#include "sdk/voxcore/tts/online/online_tts_log.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

constexpr int kCodeInvalidAudio = 1;
constexpr char kInvalidAudioMessage[] =
    "invalid or incomplete Ogg Opus audio stream";
// The codes stay those of any invalid request and of any other failure; the
// message says what happened instead.
constexpr char kInsecureRedirectMessage[] =
    "insecure redirect refused: the service redirected https to another "
    "scheme";
// Reported with code 1 by CompletionOfClientCode, as is the message for an oversized event.
constexpr char kTooManyRedirectsMessage[] =
    "too many redirects: the service's redirects did not end";
// The number is written out as text, so a change to either parser limit stops the build until this
// message is changed too.
constexpr char kEventTooLongMessage[] =
    "server event exceeded the client's limit of 1048576 bytes";
static_assert(SseEventStreamParser::kMaxLineBytes == 1048576 &&
                  SseEventStreamParser::kMaxEventDataBytes == 1048576,
              "the message names the limit");

// Gives the extra parameters as text for the log lines. A value that is not a dictionary gives an
// empty string.
std::string ExtraParamsJson(const base::Value& extra) {
  std::string json;
  if (extra.type() == base::Value::Type::DICTIONARY &&
      !base::WriteJson(extra, &json, base::kJsonMaxDepth)) {
    // A failed write may leave part of the JSON behind, so it is dropped rather than logged as if
    // whole.
    json.clear();
  }
  return json;
}

// The length test makes the name match exact: "Content-Type" passes in any letter case, while a
// longer name that merely begins with it does not. The value is searched, so "text/event-stream;
// charset=utf-8" counts, but that search is case-sensitive.
bool HasEventStreamContentType(const std::map<std::string, std::string>& h) {
  for (const auto& header : h) {
    if (header.first.size() == 12 &&
        strncasecmp(header.first.c_str(), "content-type", 12) == 0 &&
        header.second.find("text/event-stream") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The completion of a client error code other than 0 and 8.
TtsCompletion CompletionOfClientCode(int error_code, const SseResult& result) {
  // Code 2 stands for a refused request, 5 for network trouble, 6 for an HTTP error and 1 for the
  // rest. Where result.failure gives a more exact cause, only the message changes, so callers that
  // branch on the code are unaffected.
  switch (error_code) {
    case kSseInvalidRequest:
      if (result.failure == SseFailure::kInsecureRedirect)
        return {2, kInsecureRedirectMessage};
      return {2, "http params invalid"};
    case kSseInitFailed:
      return {5, "network init failed"};
    case kSseConnectFailed:
      if (result.failure == SseFailure::kNoServiceEndpoint)
        return {5, nuvela::kNoServiceEndpointConfigured};
      return {5, "network connect failed"};
    case kSseTimeout:
      return {5, "network timeout"};
    case kSseTlsError:
      return {5, "network tls error"};
    case kSseHttpError:
      if (result.event_stream)
        return {6, "event_stream http error"};
      // The answer was not an event stream, so its body may explain the error; the parser picks
      // the code and message from the status and body.
      return ParseNonEventStreamResponse(result.http_status, result.body);
    case kSseHttpStatusError:
      return {
          6, "http status error, status=" + std::to_string(result.http_status)};
    case kSseNetworkError:
      return {5, "network error"};
    // Also takes client codes without a case of their own, so a new one reports code 1 until it is
    // given a case above.
    default:
      if (result.failure == SseFailure::kEventTooLong)
        return {1, kEventTooLongMessage};
      if (result.failure == SseFailure::kTooManyRedirects)
        return {1, kTooManyRedirectsMessage};
      return {1, "unknown server error"};
  }
}

}  // namespace

// What the engine knows of one request beyond its client: kept by the
// posted events and the finish, so that work of a request that was
// stopped and replaced never touches its successor.
struct OnlineTTSPipeline::RequestState {
  // Reported with the completion. It is kept here because a cancelled request is no longer
  // current_ when its finish is handled.
  int64_t turn = 0;
  std::string text_id;
  // Set when the engine stopped the request itself: the completion its
  // finish (client code 8) reports.
  std::optional<TtsCompletion> stop_completion;
  // What the request's events and audio hold until handled; the client
  // stops reading while it is full.
  std::shared_ptr<SseReceiveBacklog> backlog;
};

// The client's listener for one request. Runs on the client's thread and
// only posts; it holds the engine weakly, so the engine is never destroyed
// (and its client joined) on the client's own thread.
class OnlineTTSPipeline::RequestListener : public ISseClientListener {
 public:
  RequestListener(std::weak_ptr<OnlineTTSPipeline> pipeline,
                  std::shared_ptr<RequestState> request)
      : pipeline_(std::move(pipeline)), request_(std::move(request)) {}

  // The event is copied into the task, since the reference belongs to the client's thread. If the
  // engine is gone when the task runs, lock() gives null and the event is dropped.
  void OnSseEvent(const SseEvent& event) override {
    // Held by the task: its bytes count until the event is handled (or the
    // task dropped).
    auto charge = std::make_shared<SseReceiveBacklog::Charge>(
        request_->backlog,
        event.data.size() + SseReceiveBacklog::kEventOverheadBytes);
    PostToMain(
        FROM_HERE,
        base::BindOnce(
            [](std::weak_ptr<OnlineTTSPipeline> weak,
               std::shared_ptr<RequestState> request, SseEvent event,
               std::shared_ptr<SseReceiveBacklog::Charge>) {
              if (std::shared_ptr<OnlineTTSPipeline> pipeline = weak.lock()) {
                pipeline->DoOnSseEvent(request, event);
              }
            },
            pipeline_, request_, event, std::move(charge)));
  }

  // Nothing is taken from the raw bytes: events arrive parsed through OnSseEvent, and the body of
  // a plain response comes with the finish in result.body.
  void OnSseData(const char*, size_t) override {}

  // Posted to the same place as the events. The handling relies on tasks running in the order they
  // were posted, so that all events of the request are handled before its finish.
  void OnSseFinish(int error_code, const SseResult& result) override {
    PostToMain(
        FROM_HERE,
        base::BindOnce(
            [](std::weak_ptr<OnlineTTSPipeline> weak,
               std::shared_ptr<RequestState> request, int error_code,
               SseResult result) {
              if (std::shared_ptr<OnlineTTSPipeline> pipeline = weak.lock()) {
                pipeline->DoOnSseFinish(request, error_code, result);
              }
            },
            pipeline_, request_, error_code, result));
  }

 private:
  const std::weak_ptr<OnlineTTSPipeline> pipeline_;
  // Keeps the request's state alive for late tasks, and serves as its identity: the engine
  // compares this pointer with current_.
  const std::shared_ptr<RequestState> request_;
};

// The engine must be owned by a shared_ptr from the start, because the public calls use
// shared_from_this() and the request listener uses weak_from_this().
std::shared_ptr<OnlineTTSPipeline> OnlineTTSPipeline::Create(
    std::weak_ptr<IOnlineTTSListener> listener) {
  return std::shared_ptr<OnlineTTSPipeline>(
      new OnlineTTSPipeline(std::move(listener)));
}

OnlineTTSPipeline::OnlineTTSPipeline(std::weak_ptr<IOnlineTTSListener> listener)
    : listener_(std::move(listener)) {}

OnlineTTSPipeline::~OnlineTTSPipeline() {
  ONLINE_TTS_LOG(kOnlineTtsInfo, "OnlineTTSPipeline::~OnlineTTSPipeline");
  // Stops and joins the client's thread before the other members are destroyed.
  client_.reset();
}

OnlineTTSPipeline::Status OnlineTTSPipeline::status() const {
  std::lock_guard<std::mutex> hold(status_lock_);
  return status_;
}

// Takes status_lock_ itself, so it must not be called with that lock held: std::mutex is not
// recursive.
void OnlineTTSPipeline::SetStatus(Status status) {
  std::lock_guard<std::mutex> hold(status_lock_);
  if (status_ != status) {
    ONLINE_TTS_LOG(kOnlineTtsInfo, "status changed: %d -> %d",
                   static_cast<int>(status_), static_cast<int>(status));
  }
  status_ = status;
}

// Returns before the credential has been checked. Synthesize keeps returning 3 until DoInitialize
// has run, so callers should wait for OnOnlinePipelineInitializeCompleted with code 0.
void OnlineTTSPipeline::Initialize(const OnlineTTSCredential& credential) {
  ONLINE_TTS_LOG(kOnlineTtsInfo, "Initialize appid=%u userid=%s",
                 credential.app_id, credential.user_id.c_str());
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::shared_ptr<OnlineTTSPipeline> self,
                               OnlineTTSCredential credential) {
                              self->DoInitialize(credential);
                            },
                            shared_from_this(), credential));
}

// Reports 0 for success, 3 for a wrong state and 2 for missing credentials. After a success a
// second call gets 3 and the first credential stays. After a 2 the status is still kIdle, so
// Initialize can be tried again.
void OnlineTTSPipeline::DoInitialize(const OnlineTTSCredential& credential) {
  int code = 0;
  const Status current = status();
  if (current != kIdle) {
    ONLINE_TTS_LOG(kOnlineTtsError,
                   "DoInitialize invalid state: %d (expected kIdle)",
                   static_cast<int>(current));
    code = 3;
  } else if (credential.app_id != 0 && !credential.user_id.empty() &&
             !credential.user_sig.empty()) {
    credential_ = credential;
    SetStatus(kReady);
  } else {
    ONLINE_TTS_LOG(kOnlineTtsError,
                   "DoInitialize invalid params: appid=%u userid_empty=%d "
                   "usersig_empty=%d",
                   credential.app_id, credential.user_id.empty() ? 1 : 0,
                   credential.user_sig.empty() ? 1 : 0);
    SetStatus(kIdle);
    code = 2;
  }
  if (std::shared_ptr<IOnlineTTSListener> listener = listener_.lock())
    listener->OnOnlinePipelineInitializeCompleted(code);
}

// Returns 3 unless the status is kReady. A 0 means only that the request was accepted; its outcome
// comes later through OnOnlineSynthesizeCompleted.
int OnlineTTSPipeline::Synthesize(const OnlineSynthesisRequest& request) {
  ONLINE_TTS_LOG(kOnlineTtsInfo,
                 "Synthesize text_id=%s turn_id=%s textLength=%zu speed=%f "
                 "volume=%f extra_params=%s",
                 request.text_id.c_str(), std::to_string(request.turn).c_str(),
                 request.text.size(), static_cast<double>(request.speed),
                 static_cast<double>(request.volume),
                 ExtraParamsJson(request.extra_params).c_str());
  // Checked and changed in one step, so that two callers cannot both start.
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    if (status_ != kReady) {
      ONLINE_TTS_LOG(kOnlineTtsError,
                     "Synthesize invalid state: %d (kIdle or kSynthesizing)",
                     static_cast<int>(status_));
      return 3;
    }
    ONLINE_TTS_LOG(kOnlineTtsInfo, "status changed: %d -> %d",
                   static_cast<int>(status_), static_cast<int>(kSynthesizing));
    // Written directly, as SetStatus would try to take the lock already held here and deadlock.
    status_ = kSynthesizing;
  }
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::shared_ptr<OnlineTTSPipeline> self,
                               OnlineSynthesisRequest request) {
                              self->DoSynthesize(request);
                            },
                            shared_from_this(), request));
  return 0;
}

void OnlineTTSPipeline::DoSynthesize(const OnlineSynthesisRequest& request) {
  const std::string extra = ExtraParamsJson(request.extra_params);
  ONLINE_TTS_LOG(kOnlineTtsInfo,
                 "DoSynthesize start sse request, text_id=%s turn_id=%s "
                 "textLength=%zu text=%s speed=%f volume=%f extra_params=%s "
                 "appid=%u userid=%s voice_name=%s sample_rate=%d",
                 request.text_id.c_str(), std::to_string(request.turn).c_str(),
                 request.text.size(), TextForLog(request.text).c_str(),
                 static_cast<double>(request.speed),
                 static_cast<double>(request.volume), extra.c_str(),
                 credential_.app_id, credential_.user_id.c_str(),
                 credential_.voice_name.c_str(), kTtsRequestSampleRate);
  // Synthesize has set this already, but a DoCancelAll that was queued earlier may have run in
  // between and put the status back to kReady.
  SetStatus(kSynthesizing);
  // The reader, the queue and the error and end marks belong to the engine, not to the request.
  // Without these resets, a stream cut off by a cancel would leave half-read data or an old error
  // that spoils the new one.
  reader_.Reset();
  audio_stream_error_ = false;
  undecoded_.clear();
  end_pending_ = false;
  end_seq_ = -1;
  error_seq_ = -1;
  error_chunk_id_.clear();
  held_finish_.reset();

  SseRequest sse;
  sse.url = "https://" + GetOnlineTtsSeams().host + "/tts?contenttype=json";
  sse.method = "POST";
  sse.headers["Content-Type"] = "application/json";
  sse.read_timeout_ms = GetOnlineTtsSeams().read_timeout_ms;
  std::string logged;
  // The builder also fills `logged`, and the log line below prints that string, not the body that
  // is sent.
  sse.body = BuildTtsRequest(credential_, request, MakeTtsRequestId(), &logged);
  ONLINE_TTS_LOG(kOnlineTtsInfo, "DoSynthesize request body=%s",
                 logged.c_str());

  current_turn_ = request.turn;
  current_text_id_ = request.text_id;
  auto state = std::make_shared<RequestState>();
  state->turn = request.turn;
  state->text_id = request.text_id;
  // A new backlog for each request, so that charges still held by tasks of an earlier request do
  // not take room from this one.
  state->backlog = std::make_shared<SseReceiveBacklog>(kReceiveBacklogBytes);
  // Set before the client starts, since events and the finish are matched against current_.
  current_ = state;

  // The previous client, if any, is stopped and joined here.
  client_ = std::make_unique<SseClient>();
  auto listener = std::make_shared<RequestListener>(weak_from_this(), state);
  client_->SetListener(listener);
  client_->SetReceiveBacklog(state->backlog);
  // The client holds its listener weakly: the request state keeps it.
  request_listener_ = listener;
  // A failed start is finished here directly, giving code 5, "network init failed". The queue was
  // emptied above, so this finish cannot be held back.
  if (!client_->Start(sse))
    DoOnSseFinish(state, kSseInitFailed, SseResult());
}

void OnlineTTSPipeline::CancelAll() {
  ONLINE_TTS_LOG(kOnlineTtsInfo, "CancelAll");
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::shared_ptr<OnlineTTSPipeline> self) {
                              self->DoCancelAll();
                            },
                            shared_from_this()));
}

// Clears current_ before anything is finished. FinishRequest then sees a request that is no longer
// current: it reports the completion but neither flushes the reader nor touches the status or a
// later client.
void OnlineTTSPipeline::DoCancelAll() {
  if (client_)
    StopRequest(0, std::string());
  // The request's finish still comes, but no audio of it after this.
  undecoded_.clear();
  end_pending_ = false;
  std::optional<HeldFinish> held = std::move(held_finish_);
  // Moving from an optional leaves it engaged, so the reset is what really empties it.
  held_finish_.reset();
  current_.reset();
  request_listener_.reset();
  // Done here because FinishRequest sets kReady only for the current request. The test keeps an
  // engine that was not initialized in kIdle.
  if (status() == kSynthesizing)
    SetStatus(kReady);
  // A finish that waited for decoding is reported now, with no more audio.
  if (held)
    FinishRequest(held->request, held->error_code, held->result);
}

// Stops the decoding before its next slice; frames already decoded are still delivered. Events go
// on being queued and charged to the backlog. Neither a cancel nor a new request lifts the pause,
// only ResumeDecoding does.
void OnlineTTSPipeline::PauseDecoding() {
  decoding_paused_ = true;
}

// Decodes at once on the caller's thread, so it has to be called on the main thread, where the
// queue and reader are used. It may also deliver a held finish before returning.
void OnlineTTSPipeline::ResumeDecoding() {
  if (!decoding_paused_)
    return;
  decoding_paused_ = false;
  DecodePending();
}

// Ends the connection and notes what the finish will report, without calling the listener. For
// example, code 0 at the end event followed by code 1 from broken audio reports 1, while a code 1
// followed by 0 stays 1. current_ is left set, so the finish still counts as that of the current
// request.
void OnlineTTSPipeline::StopRequest(int code, const std::string& message) {
  // The first reason wins, but for a clean end whose audio, decoded later,
  // turned out broken.
  if (current_ && (!current_->stop_completion ||
                   (current_->stop_completion->code == 0 && code != 0))) {
    current_->stop_completion = TtsCompletion{code, message};
  }
  // Joins the client's thread; its finish is then already posted.
  client_.reset();
}

// After StopRequest the request is still current_ but client_ is null, so both are tested: the
// pointer rules out cancelled or replaced requests, the client rules out one that is only waiting
// for its finish.
void OnlineTTSPipeline::DoOnSseEvent(
    const std::shared_ptr<RequestState>& request,
    const SseEvent& event) {
  ONLINE_TTS_LOG(kOnlineTtsInfo, "OnSseEvent event=%s data_size=%zu",
                 event.event.c_str(), event.data.size());
  // Events of a request already stopped (its end, an error, CancelAll or
  // its successor) change nothing.
  if (request != current_ || !client_)
    return;
  if (event.data.empty())
    return;
  const TtsEvent parsed = ParseTtsEvent(event.data);
  switch (parsed.type) {
    // An event that cannot be parsed is logged and skipped; the request goes on.
    case TtsEvent::kInvalid:
      ONLINE_TTS_LOG(kOnlineTtsError, "OnSseEvent parse json failed, data=%s",
                     event.data.c_str());
      return;
    case TtsEvent::kError:
      HandleErrorEvent(parsed);
      return;
    case TtsEvent::kAudio:
      HandleAudioEvent(parsed);
      return;
    case TtsEvent::kUnknown:
      ONLINE_TTS_LOG(kOnlineTtsInfo, "OnSseEvent ignore unknown event, type=%s",
                     parsed.type_name ? parsed.type_name->c_str() : "(null)");
      return;
  }
}

void OnlineTTSPipeline::HandleErrorEvent(const TtsEvent& event) {
  ONLINE_TTS_LOG(kOnlineTtsError,
                 "OnSseEvent server error event, code=%s message=%s",
                 event.error_code ? event.error_code->c_str() : "(null)",
                 event.error_message ? event.error_message->c_str() : "(null)");
  // Only stops the request. The listener hears of the error when the posted finish arrives with
  // kSseStopped and FinishRequest reads stop_completion. With a non-zero code, audio still waiting
  // is dropped by DoOnSseFinish.
  StopRequest(BusinessCodeOf(event.error_code),
              ComposeServiceError(event.error_code, event.error_message));
}

// Queues the audio and lets DecodePending do the decoding, so the same path serves both new events
// and ResumeDecoding.
void OnlineTTSPipeline::HandleAudioEvent(const TtsEvent& event) {
  const char* chunk_id = event.chunk_id ? event.chunk_id->c_str() : "";
  if (!event.audio.empty()) {
    std::string bytes;
    if (!base::Base64Decode(event.audio, &bytes)) {
      // Only marks the failure; DecodePending below sees the mark, drops the queue and stops the
      // request with the invalid audio code.
      audio_stream_error_ = true;
      error_seq_ = event.seq;
      error_chunk_id_ = chunk_id;
      ONLINE_TTS_LOG(kOnlineTtsError,
                     "OnSseEvent base64 decode failed, audio_len=%zu",
                     event.audio.size());
    } else {
      ONLINE_TTS_LOG(kOnlineTtsInfo,
                     "OnSseEvent audio decoded, seq=%d is_end=%d chunk_id=%s "
                     "bytes=%zu",
                     event.seq, event.is_end ? 1 : 0, chunk_id, bytes.size());
      if (!bytes.empty()) {
        // The charge moves into the queue with its bytes, so audio waiting during a pause still
        // counts against the backlog and holds back the client's reading.
        SseReceiveBacklog::Charge charge(current_->backlog, bytes.size());
        undecoded_.push_back(
            {std::move(bytes), 0, event.seq, chunk_id, std::move(charge)});
      }
    }
  }
  if (event.is_end) {
    // Remembered rather than acted on, because the reader may be flushed only after the last
    // queued piece has been fed, which a pause can delay.
    end_pending_ = true;
    end_seq_ = event.seq;
  }
  DecodePending();
  // The end needs the connection no more, whatever is still to decode.
  if (event.is_end && client_) {
    ONLINE_TTS_LOG(kOnlineTtsInfo,
                   "OnSseEvent audio stream end, seq=%d chunk_id=%s "
                   "audio_stream_error=0",
                   event.seq, chunk_id);
    // Skipped when DecodePending has already stopped the request over broken audio, since client_
    // is then null.
    StopRequest(0, std::string());
  }
}

// Decodes until the queue is empty, the listener pauses or the audio proves broken, then handles
// the end, the error and a held finish in that order. It is called for each audio event and on
// resume, so every step must also do no harm when there is nothing to do.
void OnlineTTSPipeline::DecodePending() {
  while (!decoding_paused_ && !audio_stream_error_ && !undecoded_.empty()) {
    Undecoded& piece = undecoded_.front();
    // A piece of two and a half slices takes three rounds. Since the pause flag is read before
    // each round, a pause takes effect within a large piece, and `fed` marks where to go on.
    const size_t n =
        std::min(kDecodeSliceBytes, piece.bytes.size() - piece.fed);
    OggOpusReader::FrameList frames;
    const bool fed = reader_.Feed(
        reinterpret_cast<const uint8_t*>(piece.bytes.data()) + piece.fed, n,
        &frames);
    piece.fed += n;
    // Room for the connection as the audio is used, not once per piece.
    piece.charge.Release(n);
    // Copied because pop_front may destroy the piece before its frames are delivered.
    const int seq = piece.seq;
    if (!fed) {
      audio_stream_error_ = true;
      error_seq_ = seq;
      error_chunk_id_ = piece.chunk_id;
      ONLINE_TTS_LOG(kOnlineTtsError,
                     "OnSseEvent ogg opus feed failed, seq=%d chunk_id=%s "
                     "bytes=%zu",
                     seq, piece.chunk_id.c_str(), piece.bytes.size());
    }
    if (piece.fed == piece.bytes.size())
      undecoded_.pop_front();
    // May pause the decoding.
    if (!frames.empty())
      DeliverPcmFrames(frames, seq);
  }
  // The pause flag is read again, as the delivery above may have set it. end_pending_ then stays
  // set and the flush happens after the resume.
  if (!decoding_paused_ && !audio_stream_error_ && undecoded_.empty() &&
      end_pending_) {
    // Cleared before the frames are delivered, so that a listener that pauses and resumes from its
    // callback does not flush the end a second time.
    end_pending_ = false;
    OggOpusReader::FrameList frames;
    if (!reader_.Flush(&frames)) {
      audio_stream_error_ = true;
      error_seq_ = end_seq_;
      error_chunk_id_.clear();
      ONLINE_TTS_LOG(kOnlineTtsError,
                     "OnSseEvent ogg opus flush failed, seq=%d", end_seq_);
    }
    if (!frames.empty())
      DeliverPcmFrames(frames, end_seq_);
  }
  if (audio_stream_error_) {
    // Nothing after a broken piece can be decoded.
    undecoded_.clear();
    end_pending_ = false;
    if (client_) {
      ONLINE_TTS_LOG(kOnlineTtsInfo,
                     "OnSseEvent audio stream end, seq=%d chunk_id=%s "
                     "audio_stream_error=1",
                     error_seq_, error_chunk_id_.c_str());
    }
    // Also when the end came first: its clean stop becomes this failure.
    if (current_)
      StopRequest(kCodeInvalidAudio, kInvalidAudioMessage);
  }
  // Reached once nothing is left to decode or flush, whether it was used up or dropped for an
  // error. The held finish is taken out first, so it is reported only once.
  if (held_finish_ && undecoded_.empty() && !end_pending_) {
    HeldFinish held = std::move(*held_finish_);
    held_finish_.reset();
    FinishRequest(held.request, held.error_code, held.result);
  }
}

// Joins the frames of one call into chunks of at most chunk_samples, splitting frames where
// needed. If the limit were 2400 samples, three frames of 960 would give one chunk of 2400 (960 +
// 960 + 480) and one with the remaining 480. Nothing is carried over to the next call.
void OnlineTTSPipeline::DeliverPcmFrames(const OggOpusReader::FrameList& frames,
                                         int seq) {
  std::shared_ptr<IOnlineTTSListener> listener = listener_.lock();
  if (!listener) {
    ONLINE_TTS_LOG(kOnlineTtsWarning,
                   "DeliverPcmFrames client gone, drop %zu frames, seq=%d",
                   frames.size(), seq);
    return;
  }
  OnlineAudioChunk chunk;
  size_t chunk_samples = 0;
  // Sends the chunk if it holds samples. The exchange puts an empty chunk with the same format in
  // its place before the listener is called.
  auto deliver = [&] {
    if (chunk.pcm.empty())
      return;
    ONLINE_TTS_LOG(kOnlineTtsInfo,
                   "OnSseEvent audio seq=%d pcm samples=%zu rate=%d "
                   "ch=%d",
                   seq, chunk.pcm.size(), chunk.sample_rate, chunk.channels);
    OnlineAudioChunk next;
    next.sample_rate = chunk.sample_rate;
    next.channels = chunk.channels;
    listener->OnOnlineAudioChunk(std::exchange(chunk, std::move(next)));
  };
  bool format_set = false;
  for (const auto& frame : frames) {
    // size() is in bytes, so a frame under 2 bytes holds no whole 16-bit sample.
    if (!frame || !frame->data() || frame->size() < 2)
      continue;
    // The first usable frame sets the format for the whole call. The limit counts samples of all
    // channels together: 48000 Hz stereo gives 48 * kMaxChunkMs * 2. The lower bound of 1 matters,
    // because with a limit of 0 the loop below would copy nothing and not end.
    if (!format_set) {
      chunk.sample_rate = frame->sample_rate();
      chunk.channels = frame->channels();
      // Whole sample frames of every channel.
      chunk_samples = std::max<size_t>(
          static_cast<size_t>(std::max(chunk.sample_rate, 1)) / 1000 *
              kMaxChunkMs * static_cast<size_t>(std::max(chunk.channels, 1)),
          1);
      format_set = true;
    }
    const int16_t* data = frame->data();
    size_t left = frame->size() / 2;
    while (left > 0) {
      if (chunk.pcm.empty()) {
        // Stamped when a chunk gets its first samples, as the empty chunk left by deliver()
        // carries only the format.
        chunk.turn = current_turn_;
        chunk.text_id = current_text_id_;
      }
      const size_t n = std::min(left, chunk_samples - chunk.pcm.size());
      chunk.pcm.insert(chunk.pcm.end(), data, data + n);
      data += n;
      left -= n;
      if (chunk.pcm.size() == chunk_samples)
        deliver();
    }
  }
  // Sends the last, partly filled chunk; it does nothing if the samples ended exactly at the
  // limit.
  deliver();
}

// Decides whether the finish is reported now or after the audio. Pieces are normally left over
// only during a pause, so it is ResumeDecoding or a cancel that releases a held finish. Until then
// the status stays kSynthesizing and Synthesize returns 3.
void OnlineTTSPipeline::DoOnSseFinish(
    const std::shared_ptr<RequestState>& request,
    int error_code,
    const SseResult& result) {
  ONLINE_TTS_LOG(kOnlineTtsInfo,
                 "OnSseFinish begin, sse_error_code=%d http_status=%lld "
                 "header_count=%zu body_size=%zu",
                 error_code, static_cast<long long>(result.http_status),
                 result.headers.size(), result.body.size());
  if (!result.body.empty())
    ONLINE_TTS_LOG(kOnlineTtsInfo, "OnSseFinish body=%s", result.body.c_str());
  if (request == current_ && (!undecoded_.empty() || end_pending_)) {
    // A clean end waits until its audio is decoded; a failure drops that
    // audio, as a player drops what it had not played.
    const bool clean =
        (error_code == kSseOk && result.event_stream) ||
        (error_code == kSseStopped &&
         request->stop_completion.value_or(TtsCompletion()).code == 0);
    if (clean) {
      ONLINE_TTS_LOG(kOnlineTtsInfo,
                     "OnSseFinish waits for %zu pieces of audio to decode",
                     undecoded_.size());
      held_finish_ = HeldFinish{request, error_code, result};
      return;
    }
    // Emptied so that a later resume does not play audio of a request that has already failed.
    undecoded_.clear();
    end_pending_ = false;
  }
  FinishRequest(request, error_code, result);
}

// Works out the completion, hands over the last audio, frees the request and only then reports, so
// the listener gets the audio before its completion.
void OnlineTTSPipeline::FinishRequest(
    const std::shared_ptr<RequestState>& request,
    int error_code,
    const SseResult& result) {
  // The client's own decision; the header is only logged beside it.
  const bool event_stream = result.event_stream;
  if (event_stream != HasEventStreamContentType(result.headers)) {
    ONLINE_TTS_LOG(kOnlineTtsInfo,
                   "OnSseFinish event stream without its content type");
  }

  TtsCompletion completion;
  // A plain response can finish without a client error and still carry a service error in its
  // body, so it is parsed; for an event stream the default completion stands.
  if (error_code == kSseOk) {
    if (!event_stream)
      completion = ParseNonEventStreamResponse(result.http_status, result.body);
  } else if (error_code == kSseStopped) {
    // Filled by StopRequest with the reason for the stop; without one, the default completion is
    // reported.
    completion = request->stop_completion.value_or(TtsCompletion());
  } else {
    completion = CompletionOfClientCode(error_code, result);
  }

  // Read once, because current_ is reset further down. The reader holds data of the current
  // request only, so another request's finish must not flush it.
  const bool current = request == current_;
  if (current) {
    OggOpusReader::FrameList frames;
    if (!reader_.Flush(&frames)) {
      audio_stream_error_ = true;
      ONLINE_TTS_LOG(kOnlineTtsWarning,
                     "OnSseFinish flush decoder failed, sse_error_code=%d",
                     error_code);
    }
    if (!frames.empty()) {
      ONLINE_TTS_LOG(kOnlineTtsInfo, "OnSseFinish flush tail frames=%zu",
                     frames.size());
      // The tail belongs to no single event; the -1 is used only as the seq in the log.
      DeliverPcmFrames(frames, -1);
    }
    // Applies only when nothing else went wrong, so a service error keeps its own code. Stopped
    // requests are left out, as DecodePending has already noted broken audio in their
    // stop_completion.
    if (error_code == kSseOk && audio_stream_error_ && completion.code == 0) {
      completion.code = kCodeInvalidAudio;
      completion.message = kInvalidAudioMessage;
    }
  }
  ONLINE_TTS_LOG(
      kOnlineTtsInfo,
      "OnSseFinish sse_error_code=%d -> tts_code=%d, http_status=%lld, "
      "business_error=%s",
      error_code, completion.code, static_cast<long long>(result.http_status),
      completion.message.c_str());
  if (current) {
    current_.reset();
    client_.reset();
    request_listener_.reset();
    // Set before the listener is called, so that it can start the next Synthesize from within its
    // completion callback.
    SetStatus(kReady);
  }
  if (std::shared_ptr<IOnlineTTSListener> listener = listener_.lock()) {
    listener->OnOnlineSynthesizeCompleted(request->turn, completion.code,
                                          completion.message);
  }
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
