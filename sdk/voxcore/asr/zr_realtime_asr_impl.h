// ZRRealtimeASRImpl: one real-time speech-recognition session. It takes
// microphone audio from a capture track of the audio I/O service or PCM the
// application feeds, turns it into 16 kHz mono, streams it to the cloud
// recognition service over a secure WebSocket and hands the service's
// results, paced by a typing emitter, to its listener.
//
//   auto asr = std::make_shared<ZRRealtimeASRImpl>();
//   asr->SetListener(listener);              // weak
//   asr->Start(params);                      // posted to "nuvela_main"
//   asr->FeedPcmData(pcm, n, 48000, 2);      // any rate, 1 or 2 channels
//   asr->Stop();                             // OnStopped follows
//   asr->Shutdown();                         // before the last release,
//                                            // when nothing may still run
//                                            // (during a stop: OnError)
//
// Threading: every public operation may be called on any thread; the work
// runs on "nuvela_main" in the order of the calls (audio fed and a Stop made
// right after Start are not lost), and listener calls arrive on the main
// dispatch queue. Experimental-API settings and the listener are handed to
// "nuvela_main" under locks; WebSocket events are posted there, and those of
// a connection already given up are dropped, but for the results a running
// session's connection had received when it was given up (for an error, to
// reconnect): they reach the listener before the reconnection. Always owned by a shared
// pointer (closures hold it weakly); destroying it resets a running session
// and no listener call follows.
//
// Ends: every Start that begins a session ends it with exactly one
// OnStopped or one OnError, whatever the connection does. An error that
// ends a running session (a service error not retried, reconnections
// exhausted) comes after every result received, typed or not. OnStopped means
// every sample accepted was written to the service (but what the 5 s cap
// dropped), then the end frame, and the listener had every reply the
// session received before it. The service's final reply ends the stop, or
// the session when it comes before Stop: every result received before it
// (the typing step hands over what it holds) reaches the listener, then
// OnStopped. A stop waits for the final: the stop time-out counts every
// moment since the end frame but those reading waits for a slow or blocked
// listener (see Memory), so a slow application loses nothing and a service
// that talks without confirming is cut after the time-out plus the time
// the application took. A stop that ends before the final ends in
// OnError(3002, "... stopped before the service confirmed the end"), with
// ", N ms of audio not sent" when audio never left, ", N replies not
// delivered" when replies received were not given to the listener, and
// ", later replies not read" when what the service sent waited unread:
// when the connection ends (close frame, FIN, reset, an error reply) — the
// replies received reach the listener first —; when the time-out cuts a
// service still heard within it or replies still on their way (these are
// dropped: their calls, even queued ones, do nothing); when Shutdown cuts
// it (the same); or when a Start ends it with replies still on their way
// (they reach the listener first). A service silent for the whole time-out
// with nothing lost, a Start with nothing on its way, and a Stop while not
// connected before any audio end in OnStopped; a Stop while not connected
// after audio was accepted ends in OnError(3002, "... N ms of audio not
// sent"). The connection is closed, and its thread joined, before either
// is posted; a network thread that does not end within
// AsrConnection::kCloseWaitMs is left to end on its own, so Shutdown
// returns whatever that thread does.
//
// Audio: frames of 1280 bytes, at most twice as fast as audio arrives; up to
// 5 s kept while disconnected; stopping sends the rest as frames of at most
// 1280 bytes, then the end frame. A frame stays in the send buffer until the
// socket has written it (asr_connection.h): what a dropped connection never
// wrote is sent again on the next one, so only the 5 s cap loses audio.
//
// Listener calls are posted one by one, but the volume levels (one per
// 20 ms chunk) in runs of up to kVolumeRun, so that the main queue wakes
// once per run rather than once per chunk; pending levels go out before any
// other listener call, and at the first heartbeat tick after audio stopped
// arriving.
//
// Memory: what the service sent and the listener has not been called with
// yet is bounded. Each reply keeps its charge on the connection's receive
// backlog (asr_connection.h) through the typing emitter and on the
// application's queue until the listener's call has run (or is dropped);
// while more than the bound is charged the connection reads nothing more,
// so a blocked application slows the service down instead of filling
// memory, and a stop waits for it (see Ends).
#ifndef SDK_VOXCORE_ASR_ZR_REALTIME_ASR_IMPL_H_
#define SDK_VOXCORE_ASR_ZR_REALTIME_ASR_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/common/audio_util.h"
#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"
#include "sdk/voxcore/asr/realtime_asr_listener.h"
#include "sdk/voxcore/asr/zr_typing_emitter.h"
#include "sdk/zub/ptt/websockets/websockets_receive_backlog.h"

namespace nuvela {

class AudioTrack;
class AudioIOService;
class CallbackExecutor;
class PcmFormatConverter;
class RepeatingTimer;

namespace voxcore {

class AsrConnection;
class ZRDenoiseProcessor;
struct AsrResult;

// The start record, kept whole for reconnects.
struct ASRStartParams {
  std::string sdk_app_id;  // the decimal application id
  std::string user_sig;
  std::string voice_id;
  std::string source_language;
  bool enable_custom_capture = false;
};

class ZRRealtimeASRImpl
    : public std::enable_shared_from_this<ZRRealtimeASRImpl> {
 public:
  ZRRealtimeASRImpl();
  ~ZRRealtimeASRImpl();

  ZRRealtimeASRImpl(const ZRRealtimeASRImpl&) = delete;
  ZRRealtimeASRImpl& operator=(const ZRRealtimeASRImpl&) = delete;

  // Listener calls go to the listener set when they run: those still
  // waiting when it returns go to |listener|.
  void SetListener(std::weak_ptr<IRealtimeASRListener> listener);
  // Calls no listener from now on, for good: returns once no listener call
  // runs (but one under way on the calling thread, when called from inside
  // it). Replies whose calls were still to run count as not delivered. For
  // the owner about to shut the session down; any thread.
  void DetachListener();
  void Start(const ASRStartParams& params);
  void Stop();
  // `count` is the number of 16-bit samples over all channels.
  void FeedPcmData(const int16_t* samples,
                   size_t count,
                   uint32_t sample_rate,
                   uint32_t channels);
  // Always returns the empty string; see the experimental-API keys.
  std::string CallExperimentalAPI(const std::string& json);
  // Ends the session's work for good and returns once none of it runs: a
  // running session is reset without a listener call, a stopping one with
  // OnError saying the replies not delivered (see Ends); the session's
  // connection closed and its thread joined (a stuck one is left to end on
  // its own, sending and reporting nothing more), its timers stopped. For the
  // owner that releases the session next. After the end, with the listener
  // detached, the replies whose calls had not run yet are logged as not
  // delivered. Any thread but the main dispatch queue's while "nuvela_main"
  // waits on it (it never does).
  void Shutdown();

  // Volume levels delivered per listener post at most (400 ms of audio).
  static constexpr size_t kVolumeRun = 20;

  // Error codes the session raises itself.
  static constexpr int32_t kErrorHeartbeatTimeout = 3001;
  static constexpr int32_t kErrorConnect = 3002;
  static constexpr int32_t kErrorNotJson = 3004;

 private:
  friend class ZRRealtimeASRImplTestPeer;
  class CaptureListener;
  class ReplyLedger;
  struct Reply;

  // Settings the experimental API writes on the caller's thread and the
  // session reads on "nuvela_main"; guarded by |settings_lock_|.
  struct Settings {
    std::string extra_request_params;
    int32_t denoise_strategy = 3;
    int32_t typing_step_interval_ms = 150;
    int32_t max_reconnect_times = 100;
    bool voiceprint_enable = false;
    int32_t voiceprint_mode = 0;
    VoiceprintDenoiseConfig voiceprint_config;
  };

  // Sample accounting, for benchmarks and tests ("nuvela_main" only).
  struct Counters {
    int64_t samples_appended = 0;  // 16 kHz samples into the buffer
    int64_t samples_sent = 0;      // written to the socket
    int64_t samples_dropped_by_cap = 0;
    int64_t samples_reset = 0;  // dropped with the buffer by Reset
    int64_t replies_received = 0;  // data events, every connection
  };

  Settings settings() const;
  std::shared_ptr<TypingEmitter> emitter() const;

  void DoStart(const ASRStartParams& params);
  void DoStop();
  void DoShutdown();
  void QueueExternalPcm(const std::vector<int16_t>& samples,
                        uint32_t sample_rate,
                        uint32_t channels);
  void OnChunk(const int16_t* samples,
               size_t count,
               int32_t rate,
               int32_t channels);
  void ProcessChunk(const int16_t* samples,
                    size_t count,
                    int32_t rate,
                    int32_t channels);
  void SendBuffered(size_t appended);
  void SendRemainderAndEnd();
  // Sends |count| samples from |offset| of the send buffer as one frame;
  // they stay buffered until written.
  bool SendFrame(size_t offset, size_t count);
  // Drops from the send buffer what the socket has written.
  void DropWritten(size_t samples);
  void ApplyDenoiseStrategy(int32_t strategy);
  void UpdateVoiceprintProcessor(const Settings& settings);
  void ApplyVoiceprint();
  void RefreshVoiceprint();
  void StartMicCapture();
  void StopMicCapture();
  void OnCaptureData(const std::vector<int16_t>& samples);

  // Protocol.
  void ConnectToServer(const ASRStartParams& params);
  std::string BuildQuery(const ASRStartParams& params);
  void OnConnectionEvent(int32_t code,
                         std::string message,
                         std::shared_ptr<WebsocketsReceiveBacklog::Charge> charge);
  void OnConnected();
  void ParseResponse(std::string text,
                     std::shared_ptr<WebsocketsReceiveBacklog::Charge> charge);
  void HandleResult(const AsrResult& result,
                    const std::shared_ptr<const Reply>& reply);

  // Errors and reconnection.
  void HandleError(int32_t code, const std::string& message);
  void ScheduleReconnect();
  void OnReconnectTimerFired();
  void ReconnectExhausted(int32_t code, const std::string& message);
  // Ends a running session (not a stop) with OnError(|code|, |message|)
  // after every result received.
  void EndRunningWithError(int32_t code, const std::string& message);
  void CloseClient();
  // Closes the connection of a running session that gives it up; the
  // results it had received and not yet handed over reach the listener.
  void CloseKeepingResults();

  void OnHeartbeat();
  // Ends the stop once the time-out has passed, counting every moment
  // since the end frame but those reading waited for the application.
  void OnStopTimeout();
  // Why a stop ends without the service's final reply.
  enum class StopEnd {
    // Stop found no connection: nothing more will come.
    kNotConnected,
    // The connection ended, or the service answered with an error: the
    // replies received reach the listener before the end.
    kConnectionEnded,
    // The stop time-out ran out: the replies the listener has not been
    // given yet are dropped, and counted.
    kTimedOut,
    // A Start ends the stop: the replies received reach the listener first.
    kNewStart,
  };
  // Ends a stop that no final reply will confirm (see Ends in the file's
  // comment for which end it is).
  void EndWithoutFinal(StopEnd why);
  // The text of OnError for a stop that ended incomplete.
  static std::string StopErrorText(bool audio_cut,
                                   int64_t unsent_ms,
                                   int64_t replies_dropped,
                                   bool unread);
  void Reset();

  void NotifyStarted();
  // |message| without its extra info, which |reply| holds.
  void NotifyMessage(const ASRMessage& message,
                     std::shared_ptr<const Reply> reply);
  void NotifyStopped();
  void NotifyError(int32_t code, const std::string& message);
  void NotifyVolume(int32_t level);
  void FlushVolumes();
  void DeliverTyped(const std::shared_ptr<const TypingEmitter::Entry>& entry,
                    size_t length,
                    bool completed);
  void PostToListener(std::function<void(IRealtimeASRListener* listener)> call);

  // A closure that runs |method| while the session lives.
  base::RepeatingClosure WeakMethod(void (ZRRealtimeASRImpl::*method)());
  int64_t NowMs() const;
  std::string DumpId() const;

  // Caller threads and "nuvela_main".
  mutable std::mutex settings_lock_;
  Settings settings_;
  // Guards |typing_emitter_| (the listener is the ledger's).
  mutable std::mutex listener_lock_;
  std::shared_ptr<TypingEmitter> typing_emitter_;
  std::atomic<bool> running_{false};
  base::RefPtr<CallbackExecutor> executor_;

  // "nuvela_main" only.
  bool connected_ = false;
  bool stopping_ = false;
  bool reconnecting_ = false;
  bool capturing_ = false;
  bool custom_capture_ = false;
  bool voiceprint_active_ = false;
  bool word_info_requested_ = false;
  bool unstable_pending_ = false;
  std::deque<int16_t> send_buffer_;
  std::vector<int16_t> fed_buffer_;
  uint32_t fed_rate_ = 0;
  uint32_t fed_channels_ = 0;
  int64_t total_samples_ = 0;  // 16 kHz samples appended since start
  // 16 kHz samples the 5 s cap dropped since start: they never left.
  int64_t dropped_since_start_ = 0;
  int32_t time_offset_ms_ = 0;
  int64_t last_audio_ms_ = 0;
  int64_t next_segment_id_ = 0;
  int64_t current_segment_id_ = 0;
  int32_t highest_index_ = -1;
  // The last partial result (without its extra info) and its reply's text,
  // completed on a final or a reconnection. Not charged: one reply at most.
  ASRMessage pending_message_;
  std::shared_ptr<const std::string> pending_json_;
  int32_t reconnect_times_ = 0;
  std::string voice_id_;
  ASRStartParams saved_params_;
  std::unique_ptr<PcmFormatConverter> converter_;
  std::unique_ptr<ZRDenoiseProcessor> denoise_;
  int32_t applied_strategy_ = 0;
  std::shared_ptr<VoiceprintDenoiseProcessor> voiceprint_;
  int32_t voiceprint_processor_mode_ = -1;
  std::unique_ptr<AsrConnection> connection_;
  std::vector<int32_t> pending_volumes_;
  std::shared_ptr<AudioTrack> capture_track_;
  std::shared_ptr<AudioIOService> io_service_;
  std::shared_ptr<CaptureListener> capture_listener_;
  std::shared_ptr<RepeatingTimer> heartbeat_timer_;
  std::shared_ptr<RepeatingTimer> stop_timer_;
  // When the stop sent the end frame (monotonic ms), and how long reading
  // had waited for the application by then.
  int64_t stop_sent_ms_ = 0;
  int64_t app_waits_before_stop_ms_ = 0;
  // The replies taken in and not yet handed to the listener; shared with
  // the replies and the listener calls that carry them.
  const std::shared_ptr<ReplyLedger> ledger_;
  std::shared_ptr<RepeatingTimer> reconnect_timer_;
  AudioLevelMeter level_meter_;
  Counters counters_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_ZR_REALTIME_ASR_IMPL_H_
