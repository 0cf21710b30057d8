// RealtimeTTSPipeline: the object behind the public synthesis interfaces.
// The application starts it, appends text piece by piece and hears the
// speech played (audio output mode 0), receives the PCM frame by frame
// (mode 1), or both (mode 2). Text is cut after complete sentences; one
// request at a time goes to the online engine (mode 0), the offline engine
// (mode 1) or, in mode 2, to the online engine with the offline one as
// fallback.
//
//   std::shared_ptr<RealtimeTTSPipeline> tts = RealtimeTTSPipeline::Create();
//   tts->SetListener(listener);                  // weak
//   RealtimeTTSStartParams params;
//   params.mode = 0;
//   params.app_id = "1400000001";
//   params.user_id = "u";
//   params.user_sig = "s";
//   params.voice_name = "voice-1";
//   tts->Start(params);                          // 0; OnStarted follows
//   tts->AppendText("t1", "Hello. Wor", false);  // "Hello." is requested
//   tts->AppendText("t2", "ld!", true);          // " World!", end mark
//   // listener: OnPlaybackProgress("t1", "")..., then OnCompleted(0, "")
//   //           once everything has played
//
// Start returns 0 accepted, 1 not idle (or "nuvela_main" did not answer
// within Settings::start_wait), 2 invalid parameters. AppendText returns 0,
// 1 when idle, once Stop was called (until a later Start), or after the end
// mark, 2 for empty text without the end mark: an append answered 0 is
// spoken unless a later Stop or Clear drops it.
// SetSpeed returns 2 outside [0.5, 3.0]; Pause and Resume do nothing and
// return 3; the other operations return 0.
//
// Every start is answered by at most one OnCompleted: code 0 with "" once
// all text is synthesized (and played in modes 0 and 2), 0 with "stopped"
// after Stop, or an engine's mapped code (tts_completion_codes.h) with
// "online init failed", "offline init failed", "offline synthesize
// failed", the online engine's message, or 1 with "player init failed".
// Clear drops queued and running requests without a completion.
//
// Mode 2: OnStarted comes when the first engine is ready; the start fails
// only when both engines fail (with the online code). Requests go online
// while that engine is ready; a request it refuses, or that fails before
// any of its audio arrived, goes to the offline engine under the same turn,
// and the rest of that start stays offline. A failure after audio began,
// or an offline failure, completes with that engine's code.
//
// Memory: while more than kMaxQueuedAudio of audio waits for the
// loudspeaker or for the application (frames handed over whose
// OnSynthesizedAudioFrame has not returned), the next request is not sent,
// the offline engine synthesizes no further slice and the online engine
// keeps what it receives compressed; all go on once playout or the
// application has taken the waiting audio below that. Frames reach the
// application as the engines hand them over (online: at most
// OnlineTTSPipeline::kMaxChunkMs each).
//
// Appending: after the end mark, AppendText refuses text (1) until the
// text of that mark is synthesized or waits only for that room; the bound
// never holds text back from the application. Text appended after it
// continues the same start: the completion then follows the last end mark
// and everything before it has played (mode 1: has been handed over).
// Clear reopens appending at once. In mode 1, once Stop has returned no
// frame still queued for the application reaches it, and after Clear none
// of the text it dropped; in mode 2 a frame whose playout began before is
// still handed over.
//
// Threading: every public operation may be called on any thread and
// returns at once, except Start, which waits for "nuvela_main" (at most
// Settings::start_wait). The work runs on "nuvela_main"; offline chunks
// are routed on the thread the offline engine answers on (offline_tts.h),
// pulls of the player on the real-time audio thread. A pull only copies bytes: while a start plays,
// "nuvela_main" looks every kPlaybackNoticeInterval for frames whose
// playout began and announces them (progress, and in mode 2 the frame).
// Listener calls arrive on the main dispatch queue (callback_executor.h),
// never on those threads. Posted work holds a strong reference, so the
// pipeline lives until it has run.
#ifndef SDK_VOXCORE_TTS_REALTIME_TTS_PIPELINE_H_
#define SDK_VOXCORE_TTS_REALTIME_TTS_PIPELINE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "sdk/voxcore/tts/internal/synthesis_request_queue.h"
#include "sdk/voxcore/tts/internal/tts_experimental_settings.h"
#include "sdk/voxcore/tts/internal/tts_play_queue.h"
#include "sdk/voxcore/tts/offline_tts.h"
#include "sdk/voxcore/tts/online/online_tts_listener.h"
#include "sdk/voxcore/tts/realtime_tts_listener.h"
#include "sdk/voxcore/tts/realtime_tts_player.h"

namespace nuvela {

class CallbackExecutor;
class RepeatingTimer;
class VolumeProcessor;

namespace voxcore {

namespace tts {
class OnlineTTSPipeline;
}  // namespace tts

// What Start needs.
struct RealtimeTTSStartParams {
  int32_t mode = 0;  // 0 online, 1 offline, 2 online with offline fallback
  // The online credential; modes 0 and 2 need all three.
  std::string app_id;  // decimal, up to 4294967295
  std::string user_id;
  std::string user_sig;
  std::string voice_name;         // required
  int32_t audio_output_mode = 0;  // 0 play, 1 frames, 2 both
};

// Seams; production uses the defaults.
struct RealtimeTTSPipelineSettings {
  // How long Start waits for "nuvela_main" to take the start.
  base::TimeDelta start_wait = base::TimeDelta::FromSeconds(3);
  // Makes the offline engine of a start; null: OfflineTTS::Create.
  std::function<std::shared_ptr<OfflineTTS>(std::weak_ptr<IOfflineTTSListener>)>
      make_offline_engine;
};

class RealtimeTTSPipeline
    : public IOfflineTTSListener,
      public tts::IOnlineTTSListener,
      public IRealtimeTTSPlayerDataSource,
      public std::enable_shared_from_this<RealtimeTTSPipeline> {
 public:
  using Settings = RealtimeTTSPipelineSettings;

  static constexpr float kMinSpeed = 0.5f;
  static constexpr float kMaxSpeed = 3.0f;
  // How often "nuvela_main" announces the frames whose playout began: the
  // lateness of a progress notice at most, one device period.
  static constexpr base::TimeDelta kPlaybackNoticeInterval =
      base::TimeDelta::FromMilliseconds(10);
  // Audio that may wait for the loudspeaker or the application before
  // synthesis waits: ahead enough to hide a request's latency, bounded
  // however long the speech or however the text arrives.
  static constexpr base::TimeDelta kMaxQueuedAudio =
      base::TimeDelta::FromSeconds(10);

  // Runs the base-library start-up (once per process).
  static std::shared_ptr<RealtimeTTSPipeline> Create(
      Settings settings = Settings());
  RealtimeTTSPipeline(const RealtimeTTSPipeline&) = delete;
  RealtimeTTSPipeline& operator=(const RealtimeTTSPipeline&) = delete;
  // Releasing the offline engine shuts it down.
  ~RealtimeTTSPipeline() override;

  // Stored at once; an expired listener hears nothing.
  int SetListener(std::weak_ptr<IRealtimeTTSListener> listener);
  int Start(const RealtimeTTSStartParams& params);
  int Stop();
  int Pause();
  int Resume();
  int Clear();
  int AppendText(const std::string& text_id,
                 const std::string& text,
                 bool is_end);
  // Any value; playout and frames use its integer part (0..150, 100 unity).
  int SetVolume(float volume);
  int SetSpeed(float speed);
  // Applies the JSON call at once (tts_experimental_settings.h); always "".
  std::string CallExperimentalAPI(const std::string& json_params);

  // IOfflineTTSListener (the offline engine's thread).
  void OnOfflinePipelineInitializeCompleted(int status) override;
  void OnAudioChunk(OfflineAudioChunk chunk) override;
  void OnSynthesizeCompleted(std::string text_id, int status) override;
  bool WantsMoreAudio() override;

  // tts::IOnlineTTSListener ("nuvela_main").
  void OnOnlinePipelineInitializeCompleted(int code) override;
  void OnOnlineAudioChunk(tts::OnlineAudioChunk chunk) override;
  void OnOnlineSynthesizeCompleted(int64_t turn,
                                   int code,
                                   std::string message) override;

  // IRealtimeTTSPlayerDataSource (the real-time audio thread). ReadAudio
  // returns whole sample frames, at least one, never across two frames; it
  // copies bytes under the play lock and nothing more: it neither allocates
  // nor frees, takes no other lock and posts nothing.
  void ReadAudio(int ms, TTSPlayerAudio* audio) override;
  void OnPlaybackCompleted() override;

 private:
  enum State : int32_t { kIdle = 0, kStarting = 1, kRunning = 2 };
  // Which engine took the running request.
  enum class Engine { kNone, kOnline, kOffline };
  // What became of a submission: an engine took it, none can, or the
  // engine that can is not ready yet (mode 2) and it waits.
  enum class Submission { kAccepted, kRefused, kWait };

  explicit RealtimeTTSPipeline(Settings settings);

  // On "nuvela_main".
  void DoStart(const RealtimeTTSStartParams& params,
               std::shared_ptr<int> result,
               std::shared_ptr<base::WaitableEvent> done);
  void DoStop();
  void DoClear();
  void DoSetVolume(float volume);
  void DoAppendText(const std::string& text_id,
                    const std::string& text,
                    bool is_end);
  void DoOfflinePipelineInitializeCompleted(int status);
  void DoOnlinePipelineInitializeCompleted(int code);
  void DoOfflineSynthesizeCompleted(const std::string& text_id, int status);
  void DoOnlineSynthesizeCompleted(int64_t turn,
                                   int code,
                                   const std::string& message);
  void DoNotifyPlaybackCompleted();
  // Announces the frames whose playout began since the last time.
  void DrainPlaybackNotices();
  // The notice timer's tick: the notices, then synthesis goes on where it
  // waited for room in the play queue.
  void OnNoticeTimer();
  // Synthesis waits: more than kMaxQueuedAudio waits for the loudspeaker
  // and the application together. Any thread.
  bool PlayQueueFull() const;
  // The end mark's text is done or waits only for room: appending goes on.
  void MaybeReopenAppends();
  // Mode 1: every frame of the start was handed over; completes it.
  void DoFramesDelivered(int32_t turn, uint64_t serial);
  // A new turn: answers and undelivered frames of the old one are stale.
  void NextTurn();
  void AnnounceBegun(const tts::TTSPlayQueue::Frames& begun);

  void ChangeState(State state);
  void ResetQueues();
  void CancelEngines();
  void TrySynthesizeNext();
  // The engine by mode (mode 2: online unless fallen back); false when
  // none took it.
  Submission Submit(const tts::SynthesisRequest& request);
  bool SubmitOnlineSynthesis(const tts::SynthesisRequest& request);
  bool SubmitOfflineSynthesis(const tts::SynthesisRequest& request);
  // Mode 2: the running online request goes to the offline engine; false
  // when that engine cannot take it.
  bool FallBackToOffline();
  bool OfflineUsable() const;
  void MaybeNotifyAllCompleted();
  // Ends the start with an error: queues dropped, state idle, completion.
  void Fail(int32_t code, const std::string& message);

  // Any thread.
  // |turn|: the turn the frame belongs to.
  void RouteFrame(SynthesizeAudioFrame frame, int32_t turn);
  void DumpReceivedAudio(const SynthesizeAudioFrame& frame);
  void PostToListener(std::function<void(IRealtimeTTSListener*)> call);
  void NotifyStarted();
  void NotifyPlaybackProgress(const std::string& text_id,
                              const std::string& text_slice);
  // |turn|: the frame is dropped at delivery once Stop was called or the
  // turn moved on; none: delivered whatever comes.
  void DeliverSynthesizedFrame(const SynthesizeAudioFrame& frame,
                               std::optional<int32_t> turn);
  void NotifyCompleted(int32_t code, const std::string& message);
  // Posts |task| to "nuvela_main" holding a strong reference.
  void PostDo(std::function<void(RealtimeTTSPipeline*)> task);

  const Settings settings_;
  const std::string dump_id_;
  base::RefPtr<CallbackExecutor> executor_;

  std::mutex listener_lock_;  // guards listener_ only
  std::weak_ptr<IRealtimeTTSListener> listener_;

  std::atomic<int32_t> state_{kIdle};
  std::atomic<int32_t> turn_{0};

  // Frames handed to the application's queue, shared with each posted
  // delivery, which may outlive the pipeline.
  struct FrameDelivery {
    // Mirrors turn_: a frame of an older turn is dropped at delivery.
    std::atomic<int32_t> turn{0};
    // Set by Stop on the caller's thread, cleared by the next start.
    std::atomic<bool> stopped{false};
    // Microseconds of audio posted and not yet returned by the listener.
    std::atomic<int64_t> waiting_us{0};
  };
  const std::shared_ptr<FrameDelivery> delivery_ =
      std::make_shared<FrameDelivery>();

  // Stops called whose DoStop has not finished: AppendText refuses while
  // one is pending, so that text appended after Stop is never taken and
  // then dropped by the stop that runs after it was posted.
  std::atomic<uint32_t> stops_pending_{0};
  // End marks whose appends were accepted, and how many of them need no
  // longer hold appending back. Equal: AppendText takes text.
  std::atomic<uint32_t> ends_accepted_{0};
  std::atomic<uint32_t> ends_released_{0};
  // The offline engine asked for room and was told to wait.
  std::atomic<bool> offline_waits_for_room_{false};
  // Read by the engine and audio threads; written by DoStart.
  std::atomic<int32_t> audio_output_mode_{0};

  tts::TTSExperimentalSettings experimental_;

  // The volume processor and the frames it scales cross threads: the
  // offline engine's and "nuvela_main" (never the audio thread's).
  std::mutex volume_lock_;
  std::unique_ptr<VolumeProcessor> volume_processor_;

  // Holds its own lock (the play lock), never held together with the
  // volume lock.
  tts::TTSPlayQueue play_queue_;

  // The rest is touched on "nuvela_main" only.
  int32_t mode_ = 0;
  float volume_ = 100.0f;
  float speed_ = 1.0f;
  std::string report_app_id_;
  std::string report_user_id_;
  tts::SynthesisRequestQueue requests_;
  bool synthesizing_ = false;
  std::shared_ptr<RealtimeTTSPlayer> player_;
  // Runs DrainPlaybackNotices while a start plays.
  std::shared_ptr<RepeatingTimer> notice_timer_;
  std::shared_ptr<tts::OnlineTTSPipeline> online_engine_;
  std::shared_ptr<OfflineTTS> offline_engine_;
  OfflineTTSInitParams last_offline_params_;
  bool offline_initialised_ = false;
  // Mode 2 bookkeeping for the current start.
  bool online_ready_ = false;
  bool online_init_failed_ = false;
  int32_t online_init_code_ = 0;
  bool offline_init_pending_ = false;
  bool fallen_back_ = false;
  // A request waiting for the offline engine to be ready (mode 2).
  std::optional<tts::SynthesisRequest> parked_;
  // The request with an engine, and whether its audio began.
  Engine running_engine_ = Engine::kNone;
  tts::SynthesisRequest running_request_;
  bool running_audio_began_ = false;
  // Waiting for room in the play queue: the online engine's decoding, and
  // the next request.
  bool online_decoding_paused_ = false;
  bool request_waits_for_room_ = false;
  // End marks whose text "nuvela_main" has queued.
  uint32_t ends_queued_ = 0;
  // All text is synthesized and the completion waits for playout (modes 0
  // and 2) or for the application to take the frames (mode 1); an append
  // in the meantime withdraws it. The serial tells a withdrawn wait from a
  // later one.
  bool awaiting_completion_ = false;
  uint64_t completion_serial_ = 0;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_REALTIME_TTS_PIPELINE_H_
