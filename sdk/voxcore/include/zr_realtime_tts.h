// Speech synthesis for applications that do not use the Objective-C
// interface: a create and a destroy function over an object with virtual
// operations, and a listener the application implements. Text is appended
// piece by piece and spoken sentence by sentence: played on the device, handed
// to the application as PCM frames, or both.
//
//   class MyListener : public IZRRealtimeTTSListener { ... };
//   MyListener listener;
//   IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
//   tts->SetListener(&listener);
//   ZRRealtimeTTSStartParams params = {0, "1400000001", "user", sig,
//                                      "voice-1", 1};
//   tts->Start(&params);                       // 0; OnStarted follows
//   tts->AppendText("t1", "Hello. Wor", false);
//   tts->AppendText("t2", "ld!", true);        // the end of the text
//   // OnSynthesizedAudioFrame(...) per frame, then OnCompleted(0, "")
//   ZRRealtimeTTSDestroy(tts);
//
// Result codes: 0 accepted; 1 wrong state (Start while started, or
// "nuvela_main" busy for 3 s; AppendText before Start, once Stop was
// called (until the next Start), or after an end mark while that mark's
// text is still being synthesized: text appended once it is done, or waits
// only for playback or for the application, continues the same start, and
// the completion follows the last end mark; Clear ends the wait at once); 2
// invalid parameter (Start without voice name, or without the online
// credential in modes 0 and 2; AppendText with empty text and no end mark;
// SetSpeed outside [0.5, 3.0]); 3 Pause and Resume, which do nothing. An
// append answered 0 is spoken unless a later Stop or Clear drops it.
//
// Completion codes (OnCompleted): 0 with "" when all text is synthesized
// (and played, in audio output modes 0 and 2); 0 with "stopped" after
// Stop; 1 "player init failed" when audio cannot be played; 2 or 200..203
// from online synthesis ("online init failed" when the credential is
// refused, otherwise the service's message), where 201 is also the SDK's
// own when it cannot reach the service: "no service endpoint configured"
// from a library whose build named no synthesis endpoint (CMake option
// NUVELA_TTS_ENDPOINT, see the README), "network connect failed",
// "network timeout" (also when the service, once connected, sends nothing,
// not even a keep-alive, for 15 s), "network tls error"; 100..105 and 2
// from the offline engine ("offline init failed", "offline synthesize
// failed").
//
// Memory: synthesis keeps at most about 10 s of audio waiting for the
// device and for the application (frames whose OnSynthesizedAudioFrame has
// not returned); beyond that it waits, however long the text. In mode 1, no
// frame arrives once Stop has returned.
//
// Offline synthesis (mode 1, and the fallback of mode 2) runs the on-device
// voice "aurela" or "tovaleon" from two resources the application names
// before Start: "setOfflineCommonResourcePath" and
// "setOfflineVoiceResourcePath" below. Without either, or with another voice
// name, the start completes with 2 "offline init failed"; a resource that
// is missing or fails verification gives 102 "offline init failed".
//
// Experimental API: CallExperimentalAPI takes {"api": NAME, "params": {...}}
// and always returns "". Text that is not JSON, lacks "api" or a "params"
// object, or names another api changes nothing (a warning in the log).
//   "setOfflineCommonResourcePath": {"path": STRING}, the offline engine's
//     common resource pack: a local directory or zip, or an "https://" URL
//     it is downloaded from. Applies from the next Start.
//   "setOfflineVoiceResourcePath": {"path": STRING}, the same for the voice.
//   "setOnlineTTSExtraParams": any keys; the whole "params" object is
//     merged into every later online request's body.
//   "setExtraSentenceDelimiters": {"delimiters": [STRING, ...]}, texts that
//     end a sentence besides the built-in punctuation (empty and non-text
//     elements are skipped); without "delimiters" the extra ones are
//     cleared. Applies from the next AppendText.
//   "setPrivateConfig": {"configs": [ENTRY, ...]}, the SDK's process-wide
//     run-time configuration keys, the same call and keys as the
//     recognition object's (zr_realtime_asr.h), whichever object sets them.
//     ENTRY is {"key": K, "value": V, "default": D} (V and D integers or
//     strings, "nil" none; without "default" the value is also the default)
//     or {"key": K, "action": "reset"}. For synthesis:
//     "Nuvela.Network.websocket.ca.file" (string) names a PEM file of extra
//     CAs trusted, beside the system's, by online synthesis (and by the
//     SDK's other TLS); from the next request to the service. A program
//     that only synthesises sets it here before Start.
//
// Threading: every operation may be called on any thread; Start waits for
// the SDK's worker thread (at most 3 s), the others return at once. Listener
// calls arrive on the main dispatch queue, one at a time and in order.
// Records passed to a listener, and the strings and bytes in them, live only
// during the call.
#ifndef SDK_VOXCORE_INCLUDE_ZR_REALTIME_TTS_H_
#define SDK_VOXCORE_INCLUDE_ZR_REALTIME_TTS_H_

#include <stdint.h>

#include "zr_voxcore_export.h"

// What Start needs. Strings are NUL-terminated UTF-8; null counts as empty.
struct ZRRealtimeTTSStartParams {
  // 0 online, 1 offline (on the device), 2 online with the offline engine
  // as fallback; any other value counts as 0.
  int32_t mode;
  const char* appId;    // online credential: decimal application id
  const char* userId;   // online credential: the application's user
  const char* userSig;  // online credential: the user's signature
  const char* voiceName;
  // 0 play through the device, 1 hand frames to the application, 2 both;
  // any other value counts as 0.
  int32_t audioOutputMode;
};

// One frame of synthesized audio.
struct ZRSynthesizeAudioFrameInfo {
  const uint8_t* pcm;    // interleaved signed 16-bit samples; null if none
  uint32_t pcmSize;      // bytes
  int32_t sampleRate;    // Hz
  int32_t channelCount;
  int32_t bitWidth;      // 16
  const char* textId;    // the id of the appended text this audio speaks
  const char* textSlice; // the piece of that text, when the engine says
  double progress;       // the engine's progress value for the slice
};

// Implemented by the application. Every call arrives on the main dispatch
// queue.
class ZR_VOXCORE_EXPORT IZRRealtimeTTSListener {
 public:
  virtual ~IZRRealtimeTTSListener() = default;

  // An engine is ready; once per accepted Start that gets this far.
  virtual void OnStarted() = 0;
  // A frame begins to play (audio output modes 0 and 2).
  virtual void OnPlaybackProgress(const char* textId,
                                  const char* textSlice) = 0;
  // A frame for the application (modes 1 and 2; in mode 2 when it begins
  // to play). Volume already applied.
  virtual void OnSynthesizedAudioFrame(
      const ZRSynthesizeAudioFrameInfo* frame) = 0;
  // Exactly once per accepted Start.
  virtual void OnCompleted(int32_t code, const char* message) = 0;
};

class ZR_VOXCORE_EXPORT IZRRealtimeTTS {
 public:
  virtual ~IZRRealtimeTTS() = default;

  // Replaces the listener (null removes it); 0. Once this returns, no call
  // to the old listener runs or follows (unless this is called from inside
  // that very call). The listener must stay valid until then.
  virtual int32_t SetListener(IZRRealtimeTTSListener* listener) = 0;
  virtual int32_t Start(const ZRRealtimeTTSStartParams* params) = 0;
  // Ends the synthesis; OnCompleted(0, "stopped") when it was started.
  virtual int32_t Stop() = 0;
  virtual int32_t Pause() = 0;
  virtual int32_t Resume() = 0;
  // Drops all text not yet spoken, without a completion; the synthesis
  // stays started.
  virtual int32_t Clear() = 0;
  // |textId| names the text in the frames and progress calls; |isEnd|
  // marks the last piece.
  virtual int32_t AppendText(const char* textId, const char* text,
                             bool isEnd) = 0;
  // 0 to 150, 100 unchanged; applies to playback and to frames.
  virtual int32_t SetVolume(float volume) = 0;
  // 0.5 to 3.0; applies to the text submitted afterwards.
  virtual int32_t SetSpeed(float speed) = 0;
  // A JSON {"api": ..., "params": ...} (see "Experimental API" above);
  // null counts as empty. The result, always "", stays valid until the next
  // call or the object's destruction.
  virtual const char* CallExperimentalAPI(const char* json) = 0;
};

// A new synthesis object without listener.
extern "C" ZR_VOXCORE_EXPORT IZRRealtimeTTS* ZRRealtimeTTSCreate();
// Removes the listener, then destroys the object; null is ignored. No
// listener call runs once this returns (unless called from inside one).
extern "C" ZR_VOXCORE_EXPORT void ZRRealtimeTTSDestroy(IZRRealtimeTTS* tts);

#endif  // SDK_VOXCORE_INCLUDE_ZR_REALTIME_TTS_H_
