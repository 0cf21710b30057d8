// Real-time speech recognition for applications that do not use the
// Objective-C interface: a create and a destroy function over an object with
// virtual operations, and a listener the application implements.
//
//   class MyListener : public IZRRealtimeASRListener { ... };
//   MyListener listener;
//   IZRRealtimeASR* asr = ZRRealtimeASRCreate();
//   asr->AddListener(&listener);
//   ZRRealtimeASRStartParams params = {"1400000000", sig, "voice-1", "zh",
//                                      true};
//   asr->Start(&params);              // OnStarted("voice-1") follows
//   asr->FeedPcmData(pcm, n, 48000, 2);
//   asr->Stop();                      // OnStopped follows
//   ZRRealtimeASRDestroy(asr);        // later results are dropped
//
// Threading: every operation may be called on any thread and returns at
// once; the work runs on the SDK's worker thread. Listener calls arrive on
// the main dispatch queue, one at a time and in order. Records passed to a
// listener, and the strings in them, live only during the call.
//
// Service endpoints: the library reaches the recognition endpoints its
// build named (CMake options NUVELA_ASR_ENDPOINT for application ids above
// 1399999999, NUVELA_ASR_INTL_ENDPOINT for the others; see the README). A
// build that named none has reserved names there: Start then reports
// OnError(3002, "no service endpoint configured") at once, without
// reconnecting and without looking anything up.
//
// Connection trouble: after a connection error or close (3002 "WebSocket
// connect error"), a heartbeat time-out (3001), a reply that is not JSON
// (3004) or a retriable service error (3001, 3002, 3004, 4000, 4008, 5000,
// 5001, 5002 in the reply) the session reconnects 2 s later, up to
// "clientMaxReconnectTimes" times (100 by default) before OnError;
// meanwhile the listener hears nothing. An unreachable service is
// therefore reported after about 200 s; lower the limit to hear sooner:
//
//   asr->CallExperimentalAPI(
//       "{\"api\":\"setExtraParams\","
//       "\"params\":{\"clientMaxReconnectTimes\":2}}");  // OnError in ~4 s
//
// Complete or not: a session ends with exactly one OnStopped or one
// OnError. OnStopped means every sample the session accepted was written to
// the service (but what the 5 s cap dropped), followed by the end frame.
// When Stop comes while the connection is down (dropped and not yet back,
// or not yet made) after audio was accepted, or the connection fails or the
// service stays silent while stopping with audio not yet written, the
// session ends with OnError(3002, "WebSocket connect error: stopped before
// the service confirmed the end, N ms of audio not sent"): the results
// heard are partial, and N says how much audio never left.
//
// A slow application loses nothing at Stop: the session waits for the
// service's final reply, and the 5 s stop time-out counts every moment since
// Stop but those the session waits for the application to take the results
// it was given (while it is behind, the session reads no more; see
// Replies). Every result the service sent before its final reply reaches
// OnMessage, typed or not, then OnStopped; so too when the service sends its
// final reply before Stop. A stop that ends without the final reply ends
// with OnError(3002, "WebSocket connect error: stopped before the service
// confirmed the end"), followed by ", N replies not delivered" when results
// received were not handed to a listener and ", later replies not read"
// when the service's later replies were never read: when the connection
// ends (close, reset, an error reply; the results received are heard
// first), when the time-out cuts a service that still talks or results not
// yet heard (these are dropped), and when Start ends a stop whose results
// are still on their way (they are heard first). A service silent for the
// whole time-out with nothing lost ends in OnStopped. ZRRealtimeASRDestroy
// during a stop ends it with that error (logged and reported; no listener
// hears it): a result counts as delivered only once a listener was called
// with it. ZRRealtimeASRDestroy after the end but before the listeners had
// every result (OnStopped still on its way) logs how many replies were not
// delivered.
//
// Replies: a reply longer than 1 MiB (1048576 bytes) is refused like one
// that is not JSON (3004, "WebSocket reply longer than 1048576 bytes"), and
// retried; shorter replies arrive whole however the service frames them.
// Replies received and not yet handled by the session hold at most 3 MiB
// and 256 bytes a reply: while more than 2 MiB of them wait, the session
// stops reading the connection (the service is slowed by TCP), so the
// reply that went past 2 MiB is the last one taken; it reads again as soon
// as they are back within 2 MiB. Stop, its 5 s stop time-out and
// ZRRealtimeASRDestroy take their turn behind one reply being handled at
// most, not behind every reply received.
//
// A service that answers the connection and then sends nothing for the
// connect time-out (10 s) is a connection error (3002), retried like any.
//
// Experimental API: CallExperimentalAPI takes {"api": NAME, "params": {...}}
// and always returns "". Text that is not JSON, lacks "api" or a "params"
// object, or names another api changes nothing (a warning in the log); a
// key of the wrong type is ignored.
//
// "setExtraParams": each key present replaces its setting.
//   "clientMaxReconnectTimes" (integer, default 100): reconnections before
//     an error is reported (see above); 0 reports the first error at once.
//     Applies from the next error.
//   "clientDenoiseStrategy" (integer, default 3): noise suppression of the
//     audio sent: 0 none, 1 PercepNet, 2 a model made for recognition, 3 a
//     32 kHz meeting model; 1 to 3 run classic suppression until their
//     model file is on the device. Applies from the next 20 ms of audio.
//   "clientTypingStepIntervalMs" (integer, ms, default 150): how often a
//     growing partial result reaches OnMessage as the text is typed out.
//     Applies from the next Start.
//   "extraRequestParams" (string): "key=value&key=value" added to the
//     request of the next connection, values percent-encoded; a key the SDK
//     sends replaces its value, except the protected "secretid",
//     "timestamp", "expired", "nonce", "signature", "platform", "version",
//     "voice_id", "language" and "voice_format" (ignored, with a warning).
// "setPrivateConfig": {"configs": [ENTRY, ...]} sets the SDK's run-time
//   configuration keys. ENTRY is {"key": K, "value": V, "default": D}: V
//   and D are integers, or strings (a string that parses as an integer
//   counts as one; "nil" means none); without "default" the value is also
//   the default. {"key": K, "action": "reset"} removes the value set here.
//   An entry whose "value" is neither integer nor string is skipped.
//   Values live in memory for the rest of the process, for every object of
//   the SDK; the synthesis object takes the same call (zr_realtime_tts.h).
//   The keys the SDK reads:
//   "Nuvela.Network.websocket.ca.file" (string): a PEM file of extra CAs
//     trusted, beside the system's, by the TLS of recognition, online
//     synthesis, model downloads and reports; from the next connection.
//   "com.nuvela.base.http.client.global.user.agent" (string): the
//     User-Agent of the SDK's HTTP requests (model downloads, reports);
//     empty: none. From the next request.
//   "com.nuvela.base.reliable.report.cache.option" (integer, default 2):
//     where reports not yet delivered wait for the next run: 2 a
//     memory-mapped file, 1 a plain file, any other value nowhere (lost at
//     exit). Read once, at the first report of the process.
//   "com.nuvela.base.crash.report.enabled" (integer, default 1): 0 keeps no
//     crash records, other values write information files and, with bit 1
//     (value & 2), crash dumps. Read once, by the base-library start-up at
//     the first Create of the process: a value set here comes too late.
//   "Nuvela.Network.ntp.sync.interval.seconds" (integer, default 3600): how
//     often network time is synchronised while the audio I/O service's 3A
//     sampling (a debugging dump no public call starts) uses it.
//   "Nuvela.engine.enable.online.log.report" (integer, default 0): bit 0
//     stops the forwarding of selected log records (no component submits
//     any yet).
//   Other keys are the audio engine's device tuning, not for applications.
// "enableVoiceprintDenoise": keep only the enrolled speaker.
//   "enable" (bool): switches the filter on or off, also while running.
//   "mode" (integer, default 0): 0 passes audio only while the speaker
//     talks; 1 leaves the audio and removes other speakers' words from the
//     results.
//   "voiceprint_file_path" (string): WAV files of the speaker, separated by
//     ";"; without them the first speech heard is enrolled.
//   "auto_enroll_duration_ms" (integer, default 10000; 8000 to 20000):
//     speech collected for enrolment.
//   "target_threshold" (number, default 0.4): similarity that counts as the
//     speaker.
//   "confirm_frames_to_target", "confirm_frames_to_non_target" (integers,
//     defaults 1 and 6): consecutive judgements before switching.
//   "infer_window_size_ms" (integer, default 1000): audio each judgement
//     looks at; "infer_frame_counter" (integer, default 5): one judgement
//     every that many 20 ms blocks.
//   The speaker model is a file the SDK fetches on first use.
#ifndef SDK_VOXCORE_INCLUDE_ZR_REALTIME_ASR_H_
#define SDK_VOXCORE_INCLUDE_ZR_REALTIME_ASR_H_

#include <stddef.h>
#include <stdint.h>

#include "zr_voxcore_export.h"

// What Start needs. Strings are NUL-terminated UTF-8; null counts as empty.
struct ZRRealtimeASRStartParams {
  const char* sdkAppId;        // decimal application id
  const char* userSig;         // the application's signature, sent unchanged
  const char* voiceId;         // names this recognition in the results
  const char* sourceLanguage;  // language of the speech
  bool enableCustomCapture;    // true: the application feeds PCM itself
};

// One recognition result.
struct ZRRealtimeASRMessageInfo {
  const char* segmentId;   // decimal segment counter of the session
  const char* sourceText;  // grows while a segment is being typed out
  bool isCompleted;        // true for the final text of the segment
  int32_t speakerId;       // -1: unknown
  int32_t startTime;       // ms on the session's timeline; -1: unknown
  int32_t endTime;         // as startTime
  const char* extraInfo;   // the service's whole JSON reply
};

// Implemented by the application. Every call arrives on the main dispatch
// queue.
class ZR_VOXCORE_EXPORT IZRRealtimeASRListener {
 public:
  virtual ~IZRRealtimeASRListener() = default;

  // The connection is up and audio streams; once per (re)connection.
  virtual void OnStarted(const char* voiceId) = 0;
  // A partial or final result.
  virtual void OnMessage(const ZRRealtimeASRMessageInfo* message) = 0;
  // The session has stopped after Stop.
  virtual void OnStopped() = 0;
  // The session failed; |code| is the service's or the SDK's error code.
  virtual void OnError(int32_t code, const char* message) = 0;
  // Input level 0 to 100 of each 20 ms of audio the session streams (fed
  // or captured, and the silence it sends while none arrives): one call per
  // 20 ms while audio flows. The calls arrive in runs of up to 20 (about
  // every 400 ms); a run still pending comes before any other call.
  virtual void OnVolume(int32_t level) = 0;
};

class ZR_VOXCORE_EXPORT IZRRealtimeASR {
 public:
  // Null is ignored. A listener added twice is called twice; it must stay
  // valid until removed or until the object is destroyed.
  virtual void AddListener(IZRRealtimeASRListener* listener) = 0;
  // Removes every registration of |listener|. Once this returns, no call to
  // it runs or follows (unless this is called from inside that very call).
  virtual void RemoveListener(IZRRealtimeASRListener* listener) = 0;
  virtual void Start(const ZRRealtimeASRStartParams* params) = 0;
  virtual void Stop() = 0;
  // |count| counts 16-bit samples over all channels (interleaved); any rate
  // from 8000 Hz, 1 or 2 channels.
  virtual void FeedPcmData(const int16_t* samples, size_t count,
                           uint32_t sampleRate, uint32_t channels) = 0;
  // A JSON {"api": ..., "params": ...} (see "Experimental API" above);
  // null counts as empty. The result, always "", stays valid until the next
  // call or the object's destruction.
  virtual const char* CallExperimentalAPI(const char* json) = 0;

  virtual ~IZRRealtimeASR() = default;
};

// A new recognition object without listener.
extern "C" ZR_VOXCORE_EXPORT IZRRealtimeASR* ZRRealtimeASRCreate();
// Destroys the object and its session; null is ignored. No listener call
// runs once this returns (unless called from inside one).
extern "C" ZR_VOXCORE_EXPORT void ZRRealtimeASRDestroy(IZRRealtimeASR* asr);

#endif  // SDK_VOXCORE_INCLUDE_ZR_REALTIME_ASR_H_
