#include "audio/engine2/audio_device2/test/unit_devices.h"

#include <chrono>
#include <thread>

#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager.h"
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager.h"
#include "audio/engine2/audio_device2/ios/audio_unit_wrapper2.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/service_registry.h"

namespace nuvela {
namespace test {
namespace {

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

UnitDevices::UnitDevices() : UnitDevices(Options()) {}

UnitDevices::UnitDevices(Options options)
    : stepped_(options.stepped),
      playout_(std::make_shared<NuvelaAudioUnitPlayout>(options.playout_wav)) {
  NuvelaAudioUnitEngineConfig config;
  config.stepped = options.stepped;
  config.capture = std::make_shared<NuvelaAudioUnitCapture>(
      std::string(), false, std::move(options.capture));
  config.playout = playout_;
  NuvelaAudioUnitConfigure(config);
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
  return playout_->TakeTap();
}

std::vector<int16_t> UnitDevices::TakePlayedMono() {
  const std::vector<int16_t> stereo = playout_->TakeTap();
  std::vector<int16_t> mono(stereo.size() / 2);
  size_t differing = 0;
  for (size_t i = 0; i < mono.size(); ++i) {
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
  if (shut_down_)
    return true;
  shut_down_ = true;
  std::shared_ptr<AudioRecorderCommonWrapper> recorder;
  std::shared_ptr<AudioPlayerCommonWrapper> player;
  std::shared_ptr<AudioDeviceService> devices;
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
    if (recorder &&
        static_cast<AudioRecorderCommonWrapperImpl*>(recorder.get())->state() !=
            StateMachine::kIdle)
      return false;
    return !player ||
           static_cast<AudioPlayerCommonWrapperImpl*>(player.get())->state() ==
               StateMachine::kIdle;
  };
  const bool gone = WaitFor(idle);
  playout_->Close();
  // Units made later play nowhere this object knows of.
  NuvelaAudioUnitConfigure(
      NuvelaAudioUnitEngineConfig{stepped_, nullptr, nullptr, 0.01});
  return gone;
}

}  // namespace test
}  // namespace nuvela
