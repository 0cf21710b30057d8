// UnitDevices: for tests above the device layer, the device service (id 4)
// over the AudioUnit stand-in's engine, with a microphone the test scripts
// and a loudspeaker it reads back.
//
//   test::UnitDevices devices;             // stepped: the test moves time
//   GetAudioIOService()->AddInputTrack(reader);
//   devices.AdvanceMs(10);                 // one 10 ms cycle of the unit
//   std::vector<int16_t> mono = devices.TakePlayedMono();
//   EXPECT_TRUE(devices.Shutdown());       // units gone, WAV file complete
//
// The unit plays 48000 Hz stereo (RemoteIO); TakePlayedMono gives one
// channel of it and fails the test where the two differ, so tests of mono
// sources keep checking every sample.
//
// With an echo gain the microphone also hears the loudspeaker: each
// captured sample adds the gain times the mean of the channels the unit
// played echo_delay_ms before it (capture and playout share the unit's
// cycles and format, so the two timelines advance together; nothing is
// heard before the first played sample).
//
// Stepped, the device layer never restarts a unit it judges unhealthy
// (restart_unhealthy_device_enabled loses its restart bit until Shutdown):
// its watchdog measures the audio against the wall clock, while a stepped
// unit delivers what the test steps. A restart would dispose the unit, and a
// step falling before the new one starts would run no cycle at all.
//
// Threading: the test's thread; the unit calls the device layer on a
// thread of its own.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_UNIT_DEVICES_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_UNIT_DEVICES_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"

namespace nuvela {
namespace test {

class UnitDevices {
 public:
  struct Options {
    bool stepped = true;             // else paced by the monotonic clock
    NuvelaCaptureGenerator capture;  // null: a silent microphone
    std::string playout_wav;         // empty: the tap alone
    double echo_gain = 0;            // 0: the microphone hears no playout
    int32_t echo_delay_ms = 0;       // at least the unit's 10 ms cycle
  };

  // Configures the engine for units made from now on and installs the
  // device service (tests: ServiceRegistry::ResetForTesting first when one
  // was made).
  UnitDevices();
  explicit UnitDevices(Options options);
  UnitDevices(const UnitDevices&) = delete;
  UnitDevices& operator=(const UnitDevices&) = delete;
  // Shutdown.
  ~UnitDevices();

  // Stepped: moves the engine clock; every started unit ran each cycle due.
  void AdvanceMs(int64_t ms);
  // The device layer starts the unit on threads of its own: these wait
  // until it plays (records), and are false after 20 s.
  [[nodiscard]] bool WaitUntilPlaying();
  [[nodiscard]] bool WaitUntilRecording();
  // What the unit played since the last take: interleaved stereo.
  std::vector<int16_t> TakePlayedSamples();
  // The same, one channel; a frame whose channels differ fails the test.
  std::vector<int16_t> TakePlayedMono();
  int64_t played_frames();

  // Stops the recorder and the player and waits (paced or stepped) until no
  // unit is left; false after 20 s. Completes the WAV file. Then idle.
  bool Shutdown();

 private:
  class EchoPath;

  const bool stepped_;
  // Stepped: whether the restart key had a memory entry before, and its
  // value (an empty entry: none).
  bool restart_key_in_memory_ = false;
  std::optional<uint64_t> restart_key_memory_value_;
  std::shared_ptr<NuvelaAudioUnitPlayout> playout_;
  // Null without an echo gain.
  std::shared_ptr<EchoPath> echo_;
  bool shut_down_ = false;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_TEST_UNIT_DEVICES_H_
