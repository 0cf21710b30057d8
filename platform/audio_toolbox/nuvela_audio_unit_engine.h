// The engine behind the AudioUnit stand-in (platform/audio_toolbox/
// audio_unit.h): where capture comes from, where playout goes, the clock,
// and the scripted results and disturbances.
//
//   NuvelaAudioUnitEngineConfig config;
//   config.stepped = true;
//   config.capture_wav = "speech.wav";          // resampled to the unit's rate
//   config.playout = std::make_shared<NuvelaAudioUnitPlayout>("played.wav");
//   NuvelaAudioUnitConfigure(config);           // units made from now on
//   ...                                         // the device layer starts one
//   NuvelaAudioUnitAdvanceMs(100);   // ten 10 ms cycles ran on its thread
//   config.playout->TakeTap();       // what the render callback produced
//   NuvelaAudioUnitFaults()->initialize_failures = 2;
//   NuvelaAudioUnitStall(500);       // running units deliver nothing 500 ms
//
// Units read the configuration when they are made (AudioComponentInstanceNew)
// and keep it; the capture source and the playout are shared objects, so a
// unit made later continues the same file. Stalls, the rate factor and
// jitter act on the running units and those made later.
//
// Times: ms of the engine clock, which is the monotonic clock (paced) or a
// counter that only NuvelaAudioUnitAdvanceMs moves (stepped).
//
// Threading: every function may be called from any thread but a unit's
// own (AdvanceMs waits for the units' threads). The capture source and the
// playout each have one lock; the faults are atomics.
#ifndef PLATFORM_AUDIO_TOOLBOX_NUVELA_AUDIO_UNIT_ENGINE_H_
#define PLATFORM_AUDIO_TOOLBOX_NUVELA_AUDIO_UNIT_ENGINE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Fills |frames| frames of |channels| interleaved samples at |rate|, the
// first being frame |position| of the signal. Called on a unit's thread.
using NuvelaCaptureGenerator = std::function<void(int16_t* samples,
                                                  int32_t frames,
                                                  int32_t channels,
                                                  int32_t rate,
                                                  int64_t position)>;

// A sine of |frequency| Hz peaking at |amplitude| in every channel.
NuvelaCaptureGenerator NuvelaSineGenerator(double frequency, double amplitude);

// What the units capture: a WAV file (converted with SpeexDSP to the unit's
// rate, channels duplicated or averaged), a generator, else silence.
class NuvelaAudioUnitCapture {
 public:
  // |wav| empty: |generator|; both empty: silence. |loop| restarts the file
  // at its end (else silence follows).
  NuvelaAudioUnitCapture(const std::string& wav,
                         bool loop,
                         NuvelaCaptureGenerator generator);
  ~NuvelaAudioUnitCapture();
  NuvelaAudioUnitCapture(const NuvelaAudioUnitCapture&) = delete;
  NuvelaAudioUnitCapture& operator=(const NuvelaAudioUnitCapture&) = delete;

  // Whether the WAV file opened (true without a file).
  bool ok() const { return ok_; }
  // |frames| x |channels| samples at |rate|.
  void Read(int16_t* out, int32_t frames, int32_t channels, int32_t rate);

 private:
  struct State;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
  bool ok_ = true;
};

// Where the units' playout goes: a WAV file (opened on the first block, in
// that block's format; blocks of another format are left out of the file)
// and a tap in memory.
class NuvelaAudioUnitPlayout {
 public:
  // |wav| empty: tap only. The tap keeps every sample played until it is
  // taken (192 KB a second at 48 kHz stereo); without |tap| nothing is kept
  // in memory, for runs of any length (the demos).
  explicit NuvelaAudioUnitPlayout(const std::string& wav = std::string(),
                                  bool tap = true);
  ~NuvelaAudioUnitPlayout();
  NuvelaAudioUnitPlayout(const NuvelaAudioUnitPlayout&) = delete;
  NuvelaAudioUnitPlayout& operator=(const NuvelaAudioUnitPlayout&) = delete;

  void Write(const int16_t* samples, int32_t frames, int32_t channels,
             int32_t rate);
  // The samples written since the last call, interleaved (none without
  // the tap).
  std::vector<int16_t> TakeTap();
  int64_t frames_written();
  // Why the WAV file could not be made or written (a full disk, a file-size
  // limit); empty while nothing failed. After a failure the file keeps what
  // came before it.
  std::string write_error();
  // Completes the WAV file; later blocks reach the tap only.
  void Close();

 private:
  struct State;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

struct NuvelaAudioUnitEngineConfig {
  bool stepped = false;
  std::shared_ptr<NuvelaAudioUnitCapture> capture;  // null: silence
  std::shared_ptr<NuvelaAudioUnitPlayout> playout;  // null: discarded
  // The I/O buffer when the audio session gives none, seconds.
  double fallback_io_buffer_duration = 0.01;
};

// Results the next calls give; each count falls by one per failing call.
struct NuvelaAudioUnitFaultScript {
  std::atomic<int32_t> new_instance_status{0};  // every New while non-zero
  std::atomic<int32_t> initialize_failures{0};
  std::atomic<int32_t> initialize_status{-10875};
  std::atomic<int32_t> start_failures{0};
  std::atomic<int32_t> start_status{0x6E6F6877};  // 'nohw'
  std::atomic<int32_t> render_failures{0};        // AudioUnitRender
  std::atomic<int32_t> render_status{-1};
  // A set property fails with this (0: per the checks).
  std::atomic<uint32_t> fail_property{0};
};

// Replaces the configuration for units made from now on.
void NuvelaAudioUnitConfigure(const NuvelaAudioUnitEngineConfig& config);
NuvelaAudioUnitEngineConfig NuvelaAudioUnitCurrentConfig();
NuvelaAudioUnitFaultScript* NuvelaAudioUnitFaults();
// Back to a paced engine without capture, playout, faults, disturbances
// or journal; the clock keeps its value.
void NuvelaAudioUnitResetForTesting();

// Stepped clock: moves the time and returns once every started unit ran
// each cycle due by then. Paced: does nothing.
void NuvelaAudioUnitAdvanceMs(int64_t ms);
int64_t NuvelaAudioUnitNowMs();

// Running units deliver nothing for |ms| from now; cycles then continue
// from the stall's end.
void NuvelaAudioUnitStall(int64_t ms);
// Audio per unit of time relative to real time (0.75: a quarter missing).
void NuvelaAudioUnitSetRateFactor(double factor);
// I/O buffers vary by up to +- |frames| frames.
void NuvelaAudioUnitSetJitter(int32_t frames);

// The journal: one line per call ("AudioUnitSetProperty 2003 1 1 4",
// "AudioUnitInitialize", ...), oldest first; cleared by the call.
std::vector<std::string> NuvelaAudioUnitTakeJournal();
// Units made and not yet disposed.
int32_t NuvelaAudioUnitLiveCount();

#endif  // PLATFORM_AUDIO_TOOLBOX_NUVELA_AUDIO_UNIT_ENGINE_H_
