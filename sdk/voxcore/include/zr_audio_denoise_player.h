// The denoise player for applications that do not use the Objective-C
// interface: plays a local audio file or an http(s) URL through noise
// suppression to the loudspeaker, with progress, duration, pause, resume,
// seek, volume and one completion code.
//
//   class MyListener : public IZRAudioDenoisePlayerListener { ... };
//   MyListener listener;
//   IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
//   player->SetListener(&listener);
//   ZRAudioDenoisePlayerStartParams params = {"/music/a.mp3", 1};
//   player->Start(&params);     // OnStarted, then OnProgress about every
//                               // 300 ms, then OnCompleted(0, "")
//   player->SeekTo(30000);
//   ZRAudioDenoisePlayerDestroy(player);
//
// Completion codes: 0 played to the end (the audio device has had the last
// sample); 1 stopped; 3 the player could not be set up (also when the
// process has no audio device, as a Linux process has unless it installs
// one); 4 the file is missing or cannot be read (a local path: also a
// directory or a file of no known format); 5 a network source failed (not
// found, not audio, or the server stopped sending mid-stream); 6 any other
// failure, among them an end the audio device has not taken within a second
// (held up or gone: what it owes plays if it asks again). A Start while
// playing replaces the playback without a completion for the old one. Once
// a Stop, a replacing Start or the destruction has taken effect (on the
// main worker, right after the call), nothing more of the playback is
// heard.
//
// A stream without a length (a live stream, as internet radio serves one:
// a reply without Content-Length, of MP3, Ogg Vorbis or Opus, ADTS AAC or
// WAV) plays from its start until it ends (code 0) or Stop; its duration
// is unknown, -1 in GetDuration and OnProgress, and it does not seek. It
// keeps at most about 31 s of decoded audio in memory, however long it
// plays.
//
// Threading: every operation may be called on any thread and returns at
// once (GetDuration excepted: between Start and OnStarted or OnCompleted
// it opens the source to learn its length, which for a URL means the
// network). Listener
// calls arrive on the main dispatch queue, one at a time and in order;
// strings passed to the listener live only during the call.
#ifndef SDK_VOXCORE_INCLUDE_ZR_AUDIO_DENOISE_PLAYER_H_
#define SDK_VOXCORE_INCLUDE_ZR_AUDIO_DENOISE_PLAYER_H_

#include <stdint.h>

#include "zr_voxcore_export.h"

// What Start needs.
struct ZRAudioDenoisePlayerStartParams {
  // A local path or an "http://" or "https://" URL, NUL-terminated UTF-8;
  // null counts as empty.
  const char* source;
  // 0 plays the source unchanged; any other value suppresses noise.
  int32_t denoiserType;
};

// Implemented by the application. Every call arrives on the main dispatch
// queue.
class ZR_VOXCORE_EXPORT IZRAudioDenoisePlayerListener {
 public:
  virtual ~IZRAudioDenoisePlayerListener() = default;
  // The source plays.
  virtual void OnStarted() = 0;
  // The position and the source's length, in ms; the length is -1 for a
  // stream without one.
  virtual void OnProgress(int64_t progress, int64_t duration) = 0;
  // Playback ended with |code| (see above) and the reason, often "".
  virtual void OnCompleted(int32_t code, const char* message) = 0;
};

class ZR_VOXCORE_EXPORT IZRAudioDenoisePlayer {
 public:
  // Destroy through ZRAudioDenoisePlayerDestroy.
  virtual ~IZRAudioDenoisePlayer() = default;
  // Null detaches. Once this returns, calls go to the new listener only
  // (a call already running on the main queue ends first).
  virtual void SetListener(IZRAudioDenoisePlayerListener* listener) = 0;
  virtual void Start(const ZRAudioDenoisePlayerStartParams* params) = 0;
  // OnCompleted(1, "") unless idle.
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // 0 to 200, kept for the next Start. The gain in dB: 0 is silence; 1 to
  // 25 give 0.6 dB a step up to -25 dB (1: -39.4 dB); 26 to 50 give 0.4 dB
  // a step up to -15 dB at 50; 51 to 150 give 0.3 dB a step, 0 dB at 100
  // (unchanged) and +15 dB at 150, the loudest: 151 to 200 play as 150.
  // Peaks are limited below full scale.
  virtual void SetVolume(int32_t volume) = 0;
  // From |milliseconds| into the source; at or past its end, the playback
  // completes (code 0). A stream without a length plays on unmoved.
  virtual void SeekTo(uint64_t milliseconds) = 0;
  // The source's length in ms, or -1 when unknown: before any Start, once a
  // start has failed, and for a stream without a length. Once the playback
  // has started or completed, the answer is the one it learnt, without
  // opening the source again.
  virtual int64_t GetDuration() = 0;
  // No experimental operation exists yet: always "". The text stays valid
  // until the next call on this object or its destruction.
  virtual const char* CallExperimentalAPI(const char* json) = 0;
};

extern "C" {

// A new player with no listener.
ZR_VOXCORE_EXPORT IZRAudioDenoisePlayer* ZRAudioDenoisePlayerCreate();
// Detaches the listener, stops playback and frees the player; null is
// ignored. The listener may be freed once this returns.
ZR_VOXCORE_EXPORT void ZRAudioDenoisePlayerDestroy(
    IZRAudioDenoisePlayer* player);

}  // extern "C"

#endif  // SDK_VOXCORE_INCLUDE_ZR_AUDIO_DENOISE_PLAYER_H_
