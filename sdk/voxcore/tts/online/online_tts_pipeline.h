// OnlineTTSPipeline: the online synthesis engine. Each request becomes one
// HTTPS POST to the synthesis service (SseClient); the base64 Ogg Opus of
// the server-sent events that answer it is decoded (OggOpusReader) to
// 48 kHz 16-bit PCM and handed to the listener, followed by exactly one
// completion per request.
//
//   std::shared_ptr<OnlineTTSPipeline> engine =
//       OnlineTTSPipeline::Create(listener);        // weak listener
//   engine->Initialize({1400000001, "user", "sig", "voice-1"});
//   // listener: OnOnlinePipelineInitializeCompleted(0)
//   OnlineSynthesisRequest request;
//   request.turn = 1;
//   request.text_id = "t1";
//   request.text = "hello";
//   request.speed = 1.0f;
//   engine->Synthesize(request);                     // 0: posted
//   // listener: OnOnlineAudioChunk(...)..., OnOnlineSynthesizeCompleted(1,
//   // 0, "")
//
// States: kIdle (no credential) -> Initialize -> kReady -> Synthesize ->
// kSynthesizing -> completion or CancelAll -> kReady. Synthesize answers 3
// unless kReady; a second Initialize answers 3.
//
// Completion codes: 0 done (also after CancelAll); 1 invalid or incomplete
// Ogg Opus audio, an event longer than the client keeps (1 MiB), or
// redirects that did not end (the message says which); 2, 4, 3 or 6 from the
// service's error code (an error event, or a JSON answer that is not an event
// stream); 2 also for a redirect off https, refused with a message that says
// so; 5 network failures; 6 HTTP status errors. Audio decoded before a failure
// is delivered first.
//
// Audio: the Ogg Opus of the events is kept as it came and decoded a slice
// at a time while decoding is not paused; each OnOnlineAudioChunk holds at
// most kMaxChunkMs of audio. A player that has enough queued pauses the
// decoding and resumes it when it wants more: what waits then is the
// compressed stream, not its PCM. A request that ends well completes once
// its audio is decoded; one that fails completes at once, the audio not
// yet decoded dropped.
//
// Memory: the events received and not yet handled on "nuvela_main", and
// the compressed audio waiting for decoding, hold at most about
// kReceiveBacklogBytes; past that the request's connection is read only as
// they are handled, a read at a time (TCP slows the service), however fast
// the service sends and whatever it sends. While a long reply plays, the
// connection is thus read every few seconds.
//
// Silence: a service that stays silent (no byte, not even a keep-alive
// comment) for OnlineTtsSeams::read_timeout_ms (15 s) once
// connected ends the request with code 5, "network timeout"; a network
// path that died without a reset ends the same way. A paused decoding
// that stops the reading is no silence.
//
// Threading: Create, Initialize, Synthesize and CancelAll may be called on
// any thread; PauseDecoding and ResumeDecoding on "nuvela_main" only; the
// work and every listener call run on "nuvela_main".
// CancelAll and the destructor stop the running request and wait for its
// thread (at most about a second). Posted work holds a strong reference,
// so work posted before the last reference is dropped still runs; the
// client's thread holds none.
#ifndef SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_PIPELINE_H_
#define SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_PIPELINE_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/voxcore/ogg_opus_reader/ogg_opus_reader.h"
#include "sdk/voxcore/tts/online/online_tts_listener.h"
#include "sdk/voxcore/tts/online/online_tts_protocol.h"
#include "sdk/voxcore/tts/online/online_tts_sse_client.h"

namespace nuvela {
namespace voxcore {
namespace tts {

class OnlineTTSPipeline
    : public std::enable_shared_from_this<OnlineTTSPipeline> {
 public:
  enum Status : int32_t {
    kIdle = 0,
    kReady = 1,
    kSynthesizing = 2,
  };

  // Most audio one OnOnlineAudioChunk carries.
  static constexpr int32_t kMaxChunkMs = 200;
  // Compressed bytes fed to the reader between two looks at the pause: one
  // slice completes at most a few Ogg pages.
  static constexpr size_t kDecodeSliceBytes = 1024;
  // Most a request's received events and compressed audio hold before the
  // client stops reading the socket (an event counts its data plus
  // SseReceiveBacklog::kEventOverheadBytes): over a minute of the densest
  // Opus stereo, tens of thousands of tiny events.
  static constexpr size_t kReceiveBacklogBytes = 4 << 20;

  static std::shared_ptr<OnlineTTSPipeline> Create(
      std::weak_ptr<IOnlineTTSListener> listener);
  OnlineTTSPipeline(const OnlineTTSPipeline&) = delete;
  OnlineTTSPipeline& operator=(const OnlineTTSPipeline&) = delete;
  ~OnlineTTSPipeline();

  // Stores a credential with an application id, user id and signature;
  // answered by OnOnlinePipelineInitializeCompleted.
  void Initialize(const OnlineTTSCredential& credential);
  // 0 posted, 3 not kReady.
  int Synthesize(const OnlineSynthesisRequest& request);
  // Stops the running request; its completion still comes.
  void CancelAll();
  // "nuvela_main" only. While paused, received audio waits compressed;
  // resuming decodes it (and may complete the request) before returning.
  // May be called from OnOnlineAudioChunk.
  void PauseDecoding();
  void ResumeDecoding();

  Status status() const;

 private:
  class RequestListener;
  struct RequestState;

  explicit OnlineTTSPipeline(std::weak_ptr<IOnlineTTSListener> listener);

  void SetStatus(Status status);
  void DoInitialize(const OnlineTTSCredential& credential);
  void DoSynthesize(const OnlineSynthesisRequest& request);
  void DoCancelAll();
  void DoOnSseEvent(const std::shared_ptr<RequestState>& request,
                    const SseEvent& event);
  void DoOnSseFinish(const std::shared_ptr<RequestState>& request,
                     int error_code,
                     const SseResult& result);
  // Reports the request's completion, decoding its tail when current.
  void FinishRequest(const std::shared_ptr<RequestState>& request,
                     int error_code,
                     const SseResult& result);
  // Feeds the waiting audio to the reader until it is used up or decoding
  // is paused; then handles a decoding failure and a finish that waited.
  void DecodePending();
  void HandleErrorEvent(const TtsEvent& event);
  void HandleAudioEvent(const TtsEvent& event);
  void DeliverPcmFrames(const OggOpusReader::FrameList& frames, int seq);
  // Stops and destroys the running request's client, recording why.
  void StopRequest(int code, const std::string& message);

  std::weak_ptr<IOnlineTTSListener> listener_;
  OnlineTTSCredential credential_;
  Status status_ = kIdle;
  mutable std::mutex status_lock_;
  // The rest is touched only on "nuvela_main".
  std::unique_ptr<SseClient> client_;
  // The running client's listener, which the client holds weakly.
  std::shared_ptr<ISseClientListener> request_listener_;
  // The running request; null between requests.
  std::shared_ptr<RequestState> current_;
  int64_t current_turn_ = 0;
  std::string current_text_id_;
  bool audio_stream_error_ = false;
  OggOpusReader reader_;
  // Received Ogg Opus of the running request not fed to the reader yet.
  struct Undecoded {
    std::string bytes;
    size_t fed = 0;
    int seq = 0;
    std::string chunk_id;
    // Counts |bytes| in the request's backlog while they wait.
    SseReceiveBacklog::Charge charge;
  };
  std::deque<Undecoded> undecoded_;
  // The end event came; the reader is flushed once |undecoded_| is used up.
  bool end_pending_ = false;
  int end_seq_ = -1;
  // Where the audio stream broke, for the log.
  int error_seq_ = -1;
  std::string error_chunk_id_;
  bool decoding_paused_ = false;
  // The running request's finish, held while its audio is still decoded.
  struct HeldFinish {
    std::shared_ptr<RequestState> request;
    int error_code = 0;
    SseResult result;
  };
  std::optional<HeldFinish> held_finish_;
};

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_ONLINE_ONLINE_TTS_PIPELINE_H_
