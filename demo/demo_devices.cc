#include "demo/demo_devices.h"

#include <chrono>
#include <thread>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager.h"
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager.h"
#include "nuvela_base/core/service_registry.h"

namespace demo {

std::shared_ptr<NuvelaAudioUnitPlayout> StartDevices(
    const std::string& capture,
    const std::string& played) {
  NuvelaAudioUnitEngineConfig config;
  if (!capture.empty())
    config.capture =
        std::make_shared<NuvelaAudioUnitCapture>(capture, false, nullptr);
  // The file alone: a tap would keep every sample of a long run in memory.
  config.playout = std::make_shared<NuvelaAudioUnitPlayout>(played, false);
  NuvelaAudioUnitConfigure(config);
  nuvela::InstallAudioDeviceService();
  return config.playout;
}

void StopDevices(const std::shared_ptr<NuvelaAudioUnitPlayout>& played) {
  std::shared_ptr<nuvela::AudioDeviceService> devices;
  if (nuvela::ServiceRegistry::GetService(nuvela::kAudioDeviceServiceId,
                                          &devices)) {
    auto recorder = devices->CreateRecorder();
    auto player = devices->CreatePlayer();
    recorder->Stop();
    player->Stop();
    // Stopped means the device runner finished its stop work too (the
    // dumps it closes, the listeners it tells).
    auto* r =
        static_cast<nuvela::AudioRecorderCommonWrapperImpl*>(recorder.get());
    auto* p = static_cast<nuvela::AudioPlayerCommonWrapperImpl*>(player.get());
    for (int i = 0; i < 400 && (NuvelaAudioUnitLiveCount() > 0 ||
                                r->state() != nuvela::StateMachine::kIdle ||
                                p->state() != nuvela::StateMachine::kIdle);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (played)
    played->Close();
}

}  // namespace demo
