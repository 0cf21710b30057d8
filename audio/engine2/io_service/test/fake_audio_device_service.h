// FakeAudioDeviceService: an audio device service (service id 4) at the
// level of the device faces, whose recorder captures from a WAV file or a
// generator and whose player plays into a WAV file and an in-memory tap.
// The I/O service's own tests, fuzzer and benchmark use it for what no
// I/O unit delivers (any rate, odd byte counts, injected callbacks);
// everything else runs the real device service on the AudioUnit stand-in.
//
//   nuvela::FakeAudioDeviceConfig config;        // stepped clock
//   config.capture.sample_rate = 48000;
//   config.capture.frames_per_callback = 441;
//   config.capture_generator = SineGenerator(1000, 8000);
//   auto devices = nuvela::InstallFakeAudioDevice(std::move(config));
//   auto recorder = devices->CreateRecorder();
//   recorder->SetDataSink(sink);
//   recorder->Start();
//   devices->AdvanceMs(100);   // OnStarted, then every callback due within
//                              // 100 ms, ran on the recorder's thread
//
// Each direction has a thread of its own that makes every call into the
// sink, source and listeners. With the paced clock the threads follow the
// monotonic clock (one callback per callback duration); with the stepped
// clock time moves only in AdvanceMs/AdvanceUs, which returns once each
// direction has run everything due by then, one callback at a time in
// device-clock order (capture first at equal times), so a step's outcome
// does not depend on how the two threads are scheduled. Callback k of a
// direction (frames f_k .. f_k + n_k) is due when f_k + n_k frames of audio
// have elapsed since its start. Start and stop reach the listeners as
// OnStarted/OnStopped from the direction's thread (stepped: at the next
// step).
//
// PCM is interleaved signed 16-bit. Times are device-clock times: µs or ms
// since the service was made.
//
// Threading: every public operation may be called from any thread but the
// device's own (Stop from a callback does not wait for that callback).
#ifndef AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_DEVICE_SERVICE_H_
#define AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_DEVICE_SERVICE_H_

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/audio_device_service.h"

namespace nuvela {

// Fills |frames| frames of |channels| interleaved samples, the first being
// frame |position| of the signal. Called on the recorder's thread.
using FakeCaptureGenerator = std::function<
    void(int16_t* samples, int32_t frames, int32_t channels, int64_t position)>;

// A sine of |frequency| Hz peaking at |amplitude| in every channel.
FakeCaptureGenerator SineGenerator(double frequency, double amplitude);

enum class FakeClockMode {
  kPaced,    // a thread per direction against the monotonic clock
  kStepped,  // the test moves the clock
};

// Something the device does at a scripted time while its direction runs.
struct FakeDeviceEvent {
  enum Type {
    kError,        // OnError(a, b)
    kInterrupted,  // OnInterrupted
    kResumed,      // OnResumedFromInterruption
    kFormat,       // callbacks from now on use rate a, channels b
    kRawCallback,  // one extra callback of a bytes (any count, odd or 0)
  };
  int64_t at_ms = 0;  // device-clock time
  Type type = kError;
  int32_t a = 0;
  int32_t b = 0;
};

// One direction of the device.
struct FakeDirectionConfig {
  int32_t sample_rate = 48000;
  int32_t channels = 1;
  int32_t frames_per_callback = 480;
  // Callback sizes vary uniformly within frames_per_callback ± this.
  int32_t frames_jitter = 0;
  uint32_t jitter_seed = 1;
  // Capture: the callback's start on the device clock in ms (plus 1000, so
  // never 0); false passes 0.
  bool give_timestamps = true;
  // Playout: the asynchronous-read flag passed to OnPlayData.
  bool async_read = false;
  int32_t device_type = kAudioDeviceVirtual;  // AudioDeviceType
  int32_t volume_type = kVolumeTypeAuto;      // VolumeType
  int32_t delay_ms = 0;                       // record or playout delay
  std::string device_id = "virtual";
  std::string device_name = "Virtual";
  std::vector<FakeDeviceEvent> events;  // in time order
};

struct FakeAudioDeviceConfig {
  FakeClockMode clock = FakeClockMode::kStepped;
  FakeDirectionConfig capture;
  FakeDirectionConfig playout;
  // Capture from this WAV file (its rate and channels replace the
  // configured ones); silence after its end unless |loop_capture_wav|.
  std::string capture_wav;
  bool loop_capture_wav = false;
  // Else capture from this generator; else silence.
  FakeCaptureGenerator capture_generator;
  // Played audio is written here (16-bit, the playout format at start).
  std::string playout_wav;
  // Played audio is kept in memory for TakePlayedSamples.
  bool playout_tap = true;
};

class FakeAudioDeviceService
    : public AudioDeviceService,
      public std::enable_shared_from_this<FakeAudioDeviceService> {
 public:
  explicit FakeAudioDeviceService(FakeAudioDeviceConfig config);
  FakeAudioDeviceService(const FakeAudioDeviceService&) = delete;
  FakeAudioDeviceService& operator=(const FakeAudioDeviceService&) = delete;
  // Shutdown.
  ~FakeAudioDeviceService() override;

  // AudioDeviceService:
  std::shared_ptr<AudioRecorderCommonWrapper> CreateRecorder() override;
  std::shared_ptr<AudioPlayerCommonWrapper> CreatePlayer() override;
  AudioDeviceProperties GetCurrentDeviceStatus(int32_t source) override;
  // Recorded only: there is no volume-type policy here (SetVolumeType sets
  // what the devices report).
  void SetSystemVolumeType(int32_t volume_type) override;
  // The last SetSystemVolumeType, kVolumeTypeInvalid before any.
  int32_t system_volume_type();

  // Stepped clock: moves the time and waits until both directions have run
  // everything due. Ignored with the paced clock.
  void AdvanceUs(int64_t us);
  void AdvanceMs(int64_t ms) { AdvanceUs(ms * 1000); }
  // Runs pending starts, stops and injections without moving the time.
  void RunPending() { AdvanceUs(0); }
  int64_t NowUs();

  // Queue one capture callback with these bytes, or one play request of
  // |length| bytes, on the direction's thread (stepped: at the next step),
  // whether or not the direction runs.
  void InjectCapture(std::vector<uint8_t> bytes,
                     int32_t sample_rate,
                     int32_t channels);
  void InjectPlayRequest(int32_t length, int32_t sample_rate, int32_t channels);

  // The samples played since the last call (tap), interleaved in the
  // format of each request.
  std::vector<int16_t> TakePlayedSamples();
  int64_t capture_callbacks();
  int64_t play_callbacks();
  // The volume type GetCurrentDeviceStatus reports for both directions.
  void SetVolumeType(int32_t volume_type);

  // Stops both threads (OnStopped is not delivered) and completes the
  // playout WAV file. The device does nothing afterwards.
  void Shutdown();

  // Post the device layer's audio notifications: 11 route changed and 25
  // device properties changed.
  static void PostRouteChange(int32_t old_route, int32_t new_route);
  static void PostDevicePropertiesChange(const AudioDeviceProperties& old_p,
                                         const AudioDeviceProperties& new_p);

 private:
  template <typename Face>
  class DirectionHandle;
  class Recorder;
  class Player;
  struct Direction;

  void StartDirection(Direction* d);
  void StopDirection(Direction* d);
  bool IsRequested(Direction* d);
  void Run(Direction* d);
  int64_t NowUsLocked() const;
  bool HasWorkLocked(const Direction& d) const;
  int64_t NextWorkUsLocked(const Direction& d) const;
  bool MayRunLocked(const Direction& d) const;
  void EndCalloutLocked(Direction* d);
  int64_t NextDueUsLocked(const Direction& d) const;
  int64_t AudioEndUsLocked(const Direction& d) const;
  bool IdleLocked() const;
  struct Callout;
  Callout TakeCalloutLocked(const Direction& d) const;
  // The direction's thread, unlocked.
  void CaptureCallback(Direction* d,
                       const Callout& c,
                       int32_t frames,
                       int32_t rate,
                       int32_t channels,
                       uint32_t timestamp,
                       int32_t raw_bytes);
  void PlayCallback(Direction* d,
                    const Callout& c,
                    int32_t length,
                    int32_t rate,
                    int32_t channels);
  void FireEvent(Direction* d,
                 const Callout& c,
                 int32_t rate,
                 int32_t channels,
                 const FakeDeviceEvent& event);
  AudioDeviceProperties PropertiesLocked(const Direction& d) const;

  FakeAudioDeviceConfig config_;
  const int64_t origin_ns_;  // monotonic clock at construction

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  int64_t manual_now_us_ = 0;
  int32_t system_volume_type_ = kVolumeTypeInvalid;
  bool stepping_ = false;  // inside AdvanceUs
  bool quit_ = false;
  std::unique_ptr<Direction> capture_;
  std::unique_ptr<Direction> playout_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Player> player_;

  struct Files;
  std::unique_ptr<Files> files_;  // device threads only, then Shutdown
  std::mutex tap_mutex_;
  std::vector<int16_t> tap_;
};

// Makes the service and registers it under kAudioDeviceServiceId (tests:
// ServiceRegistry::ResetForTesting first when a device was installed).
std::shared_ptr<FakeAudioDeviceService> InstallFakeAudioDevice(
    FakeAudioDeviceConfig config);

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_DEVICE_SERVICE_H_
