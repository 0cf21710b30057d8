// AudioVolumeTypeManagerImpl: decides which system volume type the device
// layer uses, media (kMedia) or call volume (kVoip), from the type the
// device service expects, whether capture and playout are wanted, the
// current play route, whether remote tracks play, and three configuration
// keys; publishes the decision to its listeners and switches the system's
// VoIP mode through the safe wrapper whenever it changes.
//
//   auto manager = AudioVolumeTypeManagerImpl::GetInstance();
//   manager->AddListener(device_service);     // first call: Init
//   manager->SetRecordNeedStart(true);        // on the speaker: kVoip,
//                                             // SetVoipMode(true)
//   manager->SetRecordNeedStart(false);       // kMedia, SetVoipMode(false)
//
// Threading: every operation may be called from any thread. One lock
// guards the inputs, the decision and the listener list; listeners run on
// the caller's thread outside it.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_VOLUME_TYPE_MANAGER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_VOLUME_TYPE_MANAGER_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "nuvela_base/config_center/config_center.h"

namespace nuvela {

struct AudioTrackCountChangedArgs;

class AudioVolumeTypeListener {
 public:
  // The decision moved from |old_type| to |new_type| (VolumeType values).
  virtual void OnVolumeTypeChanged(int32_t old_type, int32_t new_type) = 0;
  virtual ~AudioVolumeTypeListener() = default;
};

class AudioVolumeTypeManagerImpl
    : public AudioSystemApiListener,
      public ConfigObserver,
      public std::enable_shared_from_this<AudioVolumeTypeManagerImpl> {
 public:
  // The process-wide manager over the process-wide safe wrapper.
  static std::shared_ptr<AudioVolumeTypeManagerImpl> GetInstance();
  // A manager of its own over |wrapper| (tests).
  static std::shared_ptr<AudioVolumeTypeManagerImpl> Create(
      std::shared_ptr<AudioSystemApiSafeWrapper> wrapper);

  AudioVolumeTypeManagerImpl(const AudioVolumeTypeManagerImpl&) = delete;
  AudioVolumeTypeManagerImpl& operator=(const AudioVolumeTypeManagerImpl&) =
      delete;
  ~AudioVolumeTypeManagerImpl() override;

  // The first call registers the manager for its events (no decision yet).
  void AddListener(std::weak_ptr<AudioVolumeTypeListener> listener);
  void RemoveListener(std::weak_ptr<AudioVolumeTypeListener> listener);
  // kVolumeTypeInvalid until the first decision.
  int32_t GetDecidedVolumeType();
  void SetExpectVolumeType(int32_t type);
  void SetRecordNeedStart(bool need);
  void SetPlayoutNeedStart(bool need);
  // Recorded and logged; they trigger a new decision but never decide.
  void SetBluetoothA2dp(bool enabled);
  void SetBluetoothSco(bool enabled);

  // AudioSystemApiListener.
  void OnAudioRouteChanged(int32_t from, int32_t to) override;
  void OnBluetoothScoChanged(bool on) override { SetBluetoothSco(on); }
  // ConfigObserver.
  void OnConfigChanged(const std::string& key) override;

 private:
  explicit AudioVolumeTypeManagerImpl(
      std::shared_ptr<AudioSystemApiSafeWrapper> wrapper);

  void Init();
  void OnRemoteTrackChanged(const AudioTrackCountChangedArgs& args);
  void UpdateVolumeType();
  // Under |mutex_|.
  int32_t DecideVolumeType() const;

  const std::shared_ptr<AudioSystemApiSafeWrapper> wrapper_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<AudioVolumeTypeListener>> listeners_;
  int32_t decided_type_ = kVolumeTypeInvalid;
  bool initialized_ = false;
  int32_t route_ = kAudioRouteUnknown;
  int32_t expected_type_ = kVolumeTypeAuto;
  int32_t last_voip_switch_type_ = kVolumeTypeInvalid;
  bool record_need_start_ = false;
  bool playout_need_start_ = false;
  bool remote_track_ = false;
  bool bluetooth_a2dp_ = false;
  bool bluetooth_sco_ = true;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_VOLUME_TYPE_MANAGER_H_
