// NuvelaAudioSessionScript: plays the platform around the audio session
// from a text script, for tests and the command line. Each line is
// "<ms> <event> [args]"; at <ms> after Start the event happens, posted from
// the script's own thread like the platform's notifications:
//
//   0 route MicrophoneWired Headphones 1    route change (reason 1) to the
//                                           given input and output ports
//   10 interruption-begin 1                 type 1 with reason / suspended 1
//   20 interruption-end 1                   type 0 with options 1 (resume)
//   30 media-lost | media-reset             media services
//   40 call incoming|connected|dialing|disconnected
//   50 volume 0.37                          output volume (0..1)
//   60 other-audio 1                        other application's audio
//   70 fail setMode:error: 561017449 error  next call fails ("error": with
//                                           an error object, "noerror")
//   80 active | resign | terminate          application life cycle
//   90 stall 500                            the I/O units deliver nothing
//                                           for 500 ms
//   95 rate 0.75 | jitter 48                audio per unit of time, I/O
//                                           buffer variation in frames
//   99 permission granted|denied|undetermined   microphone permission
//   # a comment; blank lines are skipped
//
// Times must not go down. Parse reports the first malformed line with its
// number; a parsed script never fails while playing.
//
// Threading: Start once; Wait (or the destructor) joins the thread. The
// destructor stops a script that is still waiting for its next event.
#ifndef PLATFORM_AVFOUNDATION_NUVELA_AUDIO_SESSION_SCRIPT_H_
#define PLATFORM_AVFOUNDATION_NUVELA_AUDIO_SESSION_SCRIPT_H_

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NuvelaAudioSessionScript {
 public:
  struct Step {
    int64_t at_ms = 0;
    std::string event;
    std::vector<std::string> args;
  };

  // Null (and |error| set to "line N: ...") when the text is malformed.
  static std::unique_ptr<NuvelaAudioSessionScript> Parse(const std::string& text,
                                                         std::string* error);
  ~NuvelaAudioSessionScript();
  NuvelaAudioSessionScript(const NuvelaAudioSessionScript&) = delete;
  NuvelaAudioSessionScript& operator=(const NuvelaAudioSessionScript&) = delete;

  const std::vector<Step>& steps() const { return steps_; }
  void Start();
  // Blocks until every step ran (or the script was stopped).
  void Wait();
  // Runs one step on the calling thread.
  static void Apply(const Step& step);

 private:
  NuvelaAudioSessionScript() = default;
  void Run();

  std::vector<Step> steps_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

#endif  // PLATFORM_AVFOUNDATION_NUVELA_AUDIO_SESSION_SCRIPT_H_
