/*
 * Runs the device service over a scripted audio unit engine and puts everything back afterwards.
 * The constructor configures the engine, turns off the restart bit for stepped runs and only then
 * installs the service. With an echo gain, the capture callback and the test's takes both draw on
 * the one playout tap through EchoPath, which keeps a copy for each under its mutex. Shutdown
 * stops both directions, waits for the units to go, and then restores the configuration and closes
 * the playout.
 */
#include "audio/engine2/audio_device2/test/unit_devices.h"

#include <math.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager.h"
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager.h"
#include "audio/engine2/audio_device2/ios/audio_unit_wrapper2.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/service_registry.h"

namespace nuvela {
namespace test {
namespace {

// The watchdog's bit of restart_unhealthy_device_enabled (the other bits
// belong to the capture preprocessor's power saving).
constexpr uint64_t kRestartUnhealthyDeviceBit = 1;
constexpr int32_t kRestartUnhealthyDeviceDefault = 1;

const std::string& RestartKey() {
  return AudioConfigKeys::GetInstance().restart_unhealthy_device_enabled;
}

// Polls on the calling thread every millisecond for up to 20 seconds. The predicate is tried
// before the deadline is looked at, so a condition that already holds returns at once without
// sleeping.
template <class Predicate>
bool WaitFor(Predicate predicate) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// While the microphone hears the loudspeaker, this reads the playout tap:
// the captured blocks mix in what was played, and the test's takes get the
// same samples.
class UnitDevices::EchoPath {
 public:
  EchoPath(std::shared_ptr<NuvelaAudioUnitPlayout> playout,
           double gain,
           int32_t delay_ms)
      : playout_(std::move(playout)), gain_(gain), delay_ms_(delay_ms) {}

  // On the unit's thread, before the same cycle renders. The unit plays
  // in the format it captures in.
  void Hear(int16_t* samples, int32_t frames, int32_t channels, int32_t rate) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set before the pull, which divides the tap into frames by this count; the floor of 1 keeps
    // that loop advancing.
    channels_ = std::max(channels, 1);
    PullLocked();
    const int64_t delay = static_cast<int64_t>(rate) * delay_ms_ / 1000;
    // Index of the next frame to be played. As this cycle has not rendered yet, it is also the
    // frame that lines up with the first one of this block.
    const int64_t played = first_ + static_cast<int64_t>(history_.size());
    for (int32_t i = 0; i < frames; ++i) {
      // At 48000 Hz a 10 ms delay is 480 frames. In the third 480-frame cycle played is 960, so
      // the block hears frames 480 to 959. In the first cycle the indexes are negative and nothing
      // is added. With a delay shorter than the block, the last frames would point at sound not
      // played yet and are skipped.
      const int64_t at = played + i - delay;
      if (at < first_ || at >= played)
        continue;
      const long echo =
          lround(gain_ * history_[static_cast<size_t>(at - first_)]);
      for (int32_t c = 0; c < channels; ++c) {
        int16_t& s = samples[static_cast<size_t>(i) * channels + c];
        // Saturates instead of wrapping: 32000 plus an echo of 1000 gives 32767, not a negative
        // sample.
        s = static_cast<int16_t>(std::clamp<long>(s + echo, -32768, 32767));
      }
    }
    // Later blocks start no earlier than this one.
    while (!history_.empty() && first_ < played - delay) {
      // Both lines move together, so that history_[at - first_] keeps naming the same played
      // frame.
      history_.pop_front();
      ++first_;
    }
  }

  std::vector<int16_t> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    PullLocked();
    std::vector<int16_t> out;
    out.swap(taken_);
    return out;
  }

 private:
  // One history value per played frame: the mean of its channels.
  void PullLocked() {
    // Taking empties the tap, so whichever of Hear and Take comes first must store the samples for
    // the other: raw in taken_, averaged in history_.
    const std::vector<int16_t> tap = playout_->TakeTap();
    taken_.insert(taken_.end(), tap.begin(), tap.end());
    const size_t channels = static_cast<size_t>(channels_);
    // A stereo frame of 100 and 300 becomes 200. Samples short of a whole frame at the end add no
    // history value.
    for (size_t i = 0; i + channels <= tap.size(); i += channels) {
      double sum = 0;
      for (size_t c = 0; c < channels; ++c)
        sum += tap[i + c];
      history_.push_back(sum / static_cast<double>(channels));
    }
  }

  const std::shared_ptr<NuvelaAudioUnitPlayout> playout_;
  const double gain_;
  const int32_t delay_ms_;
  std::mutex mutex_;
  // Stereo until the first Hear brings the unit's own count, for a Take that comes earlier.
  int32_t channels_ = 2;
  std::deque<double> history_;
  int64_t first_ = 0;  // the played frame history_.front() holds
  std::vector<int16_t> taken_;
};

UnitDevices::UnitDevices() : UnitDevices(Options()) {}

UnitDevices::UnitDevices(Options options)
    : stepped_(options.stepped),
      playout_(std::make_shared<NuvelaAudioUnitPlayout>(options.playout_wav)) {
  NuvelaAudioUnitEngineConfig config;
  config.stepped = options.stepped;
  NuvelaCaptureGenerator capture = std::move(options.capture);
  if (options.echo_gain != 0) {
    echo_ = std::make_shared<EchoPath>(playout_, options.echo_gain,
                                       options.echo_delay_ms);
    // The lambda shares ownership of the echo path, so the path stays valid for as long as the
    // engine keeps the capture callback, even past this object.
    capture = [echo = echo_, own = std::move(capture)](
                  int16_t* samples, int32_t frames, int32_t channels,
                  int32_t rate, int64_t position) {
      // The test's own signal is written first because Hear adds to what the buffer holds; without
      // a generator the buffer must be zeroed for the same reason.
      if (own)
        own(samples, frames, channels, rate, position);
      else
        std::fill(samples, samples + static_cast<size_t>(frames) * channels,
                  int16_t{0});
      echo->Hear(samples, frames, channels, rate);
    };
  }
  config.capture = std::make_shared<NuvelaAudioUnitCapture>(
      std::string(), false, std::move(capture));
  config.playout = playout_;
  NuvelaAudioUnitConfigure(config);
  if (stepped_) {
    // Remembers whether the value came from memory, since Shutdown must put such an entry back but
    // remove one that exists only because of this object.
    const ConfigLookup before =
        ConfigCenter::GetInstance()->GetValue(RestartKey(), std::nullopt);
    restart_key_in_memory_ = before.source == kMemory;
    restart_key_memory_value_ = before.value;
    // Starts from the value in effect and clears the restart bit alone: 3 becomes 2, and the
    // default 1 becomes 0.
    const uint64_t value = static_cast<uint64_t>(
        GetConfigInt(RestartKey(), kRestartUnhealthyDeviceDefault));
    SetConfigValue(RestartKey(), value & ~kRestartUnhealthyDeviceBit, kMemory,
                   std::nullopt);
  }
  InstallAudioDeviceService();
}

UnitDevices::~UnitDevices() {
  Shutdown();
}

void UnitDevices::AdvanceMs(int64_t ms) {
  NuvelaAudioUnitAdvanceMs(ms);
}

bool UnitDevices::WaitUntilPlaying() {
  return WaitFor(
      [] { return AudioUnitWrapper2::GetSharedInstance()->IsPlaying(); });
}

bool UnitDevices::WaitUntilRecording() {
  return WaitFor(
      [] { return AudioUnitWrapper2::GetSharedInstance()->IsRecording(); });
}

std::vector<int16_t> UnitDevices::TakePlayedSamples() {
  // With an echo path, Hear has already drained part of the tap, so reading the playout directly
  // would miss those samples.
  return echo_ ? echo_->Take() : playout_->TakeTap();
}

std::vector<int16_t> UnitDevices::TakePlayedMono() {
  const std::vector<int16_t> stereo = TakePlayedSamples();
  std::vector<int16_t> mono(stereo.size() / 2);
  size_t differing = 0;
  for (size_t i = 0; i < mono.size(); ++i) {
    // Keeps the left channel. Differences are counted and reported once after the loop, and the
    // samples are returned even when that check fails.
    mono[i] = stereo[2 * i];
    differing += stereo[2 * i] != stereo[2 * i + 1];
  }
  EXPECT_EQ(0u, differing) << "frames whose channels differ";
  return mono;
}

int64_t UnitDevices::played_frames() {
  return playout_->frames_written();
}

bool UnitDevices::Shutdown() {
  // A later call, such as the destructor's, does nothing and returns true, whatever the first one
  // returned.
  if (shut_down_)
    return true;
  shut_down_ = true;
  std::shared_ptr<AudioRecorderCommonWrapper> recorder;
  std::shared_ptr<AudioPlayerCommonWrapper> player;
  std::shared_ptr<AudioDeviceService> devices;
  // Without a registered service both pointers stay null, and the wait below is for the unit count
  // alone.
  if (ServiceRegistry::GetService(kAudioDeviceServiceId, &devices)) {
    recorder = devices->CreateRecorder();
    player = devices->CreatePlayer();
    recorder->Stop();
    player->Stop();
  }
  // The stops run on "nuvela_main" and the device runner; a stepped
  // unit's Stop needs no step (it waits for the cycle in progress only).
  auto idle = [&] {
    if (NuvelaAudioUnitLiveCount() != 0)
      return false;
    // The cast is unchecked: it relies on the registered service making wrappers of this Impl
    // type, as the player's cast below does.
    if (recorder &&
        static_cast<AudioRecorderCommonWrapperImpl*>(recorder.get())->state() !=
            StateMachine::kIdle)
      return false;
    return !player ||
           static_cast<AudioPlayerCommonWrapperImpl*>(player.get())->state() ==
               StateMachine::kIdle;
  };
  const bool gone = WaitFor(idle);
  // Only after the wait, so that the restart bit stays off while stepped units are still stopping.
  // This and the close below also run when the wait timed out.
  if (stepped_) {
    if (restart_key_in_memory_) {
      SetConfigValue(RestartKey(), restart_key_memory_value_, kMemory,
                     std::nullopt);
    } else {
      ResetConfig(RestartKey(), kMemory);
    }
  }
  playout_->Close();
  // Units made later play nowhere this object knows of.
  NuvelaAudioUnitConfigure(
      NuvelaAudioUnitEngineConfig{stepped_, nullptr, nullptr, 0.01});
  return gone;
}

}  // namespace test
}  // namespace nuvela
