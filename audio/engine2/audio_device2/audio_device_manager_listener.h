// AudioDeviceManagerListener: what the player and recorder managers tell
// their listeners (the device service, the other manager, the common
// wrappers) about devices. Every operation does nothing unless overridden.
//
// Threading: on the thread that reports (the safe wrapper's reports come on
// "nuvela_main").
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_MANAGER_LISTENER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_MANAGER_LISTENER_H_

#include <stdint.h>

#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/audio_system_api.h"

namespace nuvela {

class AudioDeviceManagerListener {
 public:
  virtual void OnDeviceAdded(const AudioDeviceInfo& /*device*/) {}
  virtual void OnDeviceRemoved(const AudioDeviceInfo& /*device*/) {}
  virtual void OnDefaultDeviceChanged(const AudioDeviceInfo& /*device*/) {}
  virtual void OnCurrentDeviceChanged(const AudioDeviceInfo& /*from*/,
                                      const AudioDeviceInfo& /*to*/) {}
  virtual void OnDeviceVolumeChanged(const AudioDeviceInfo& /*device*/,
                                     uint32_t /*volume*/) {}
  virtual void OnDeviceMuteChanged(const AudioDeviceInfo& /*device*/,
                                   bool /*mute*/) {}
  // The player manager's.
  virtual void OnApplicationVolumeChanged(const AudioDeviceInfo& /*device*/,
                                          uint32_t /*volume*/, bool /*mute*/) {}
  // The recorder manager's.
  virtual void OnBoostLevelChanged(const AudioDeviceInfo& /*device*/,
                                   const DeviceBoostInfo& /*boost*/) {}
  virtual ~AudioDeviceManagerListener() = default;
};

// The empty records of the two directions: value0 is the direction (0
// speaker, 1 microphone), value2 the route (-1 none).
AudioDeviceInfo EmptySpeaker();
AudioDeviceInfo EmptyMicrophone();

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_MANAGER_LISTENER_H_
