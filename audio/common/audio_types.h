// Enumerations and small records shared by the audio engine, the device
// layer and the audio-processing filter, with the text forms that log lines
// and status texts use.
//
//   nuvela::VolumeTypeToString(nuvela::kVoip);       // "kVoip"
//   nuvela::VolumeTypeToString(3);                   // "Unknown(3)"
//   nuvela::IsValidAnsLevel(10);                     // true
//   nuvela::AudioApiResult{-50, "busy"}.ToString();  // "busy with system error:-50. "
//
// Values are signed 32-bit and stable: they travel in logs, reports and
// configuration. Every to-string function accepts any value.
#ifndef AUDIO_COMMON_AUDIO_TYPES_H_
#define AUDIO_COMMON_AUDIO_TYPES_H_

#include <stdint.h>

#include <string>

namespace nuvela {

enum AudioRoute : int32_t {
  kAudioRouteUnknown = -1,
  kAudioRouteSpeakerPhone = 0,
  kAudioRouteEarPhone = 1,
  kAudioRouteWiredHeadset = 2,
  kAudioRouteBluetoothHeadset = 3,
  kAudioRouteSoundCard = 4,
};

enum VolumeType : int32_t {
  kVolumeTypeInvalid = -1,
  kVolumeTypeAuto = 0,
  kVolumeTypeMedia = 1,
  kVolumeTypeVoip = 2,
  kVolumeTypeVoipWhenCapture = 99,
  kVolumeTypeVoipWhenPlayAndCapture = 100,
};

enum AudioQuality : int32_t {
  kAudioQualityUnknown = 0,
  kAudioQualitySpeech = 1,
  kAudioQualityDefault = 2,
  kAudioQualityMusic = 3,
};

enum AinsStyle : int32_t {
  kAinsNull = 0,
  kAinsSuperNoiseReduction = 1,
  kAinsVoiceProtection = 2,
  kAinsMusicProtection = 3,
  kAinsFarFieldReduction = 4,
  kAinsAsrFriendly = 5,
  kAinsMeeting = 6,
};

enum AudioApiType : int32_t {
  kAudioApiAndroidJava = 0,
  kAudioApiOpenSLES = 1,
  kAudioApiAAudio = 2,
};

enum AudioSourceType : int32_t {
  kAudioSourceRecorder = 0,
  kAudioSourceLoopbackRecorder = 1,
  kAudioSourcePlayer = 2,
  kAudioSourceAppRecorder = 3,
};

enum AudioDeviceType : int32_t {
  kAudioDeviceUnknown = 0,
  kAudioDeviceLabBuiltIn = 1,
  kAudioDevice3Point5mm = 2,
  kAudioDeviceBluetoothHfp = 3,
  kAudioDeviceBluetoothA2dp = 4,
  kAudioDeviceCameraBuiltInMic = 5,
  kAudioDeviceUsb = 6,
  kAudioDeviceSoundcard = 7,
  kAudioDeviceVirtual = 8,
  kAudioDeviceHdmi = 9,
  kAudioDeviceDisplayPort = 10,
  kAudioDeviceCustomIo = 11,
  kAudioDeviceOther = 12,
};

enum MicrophonePosition : int32_t {
  kMicrophoneDefault = 0,
  kMicrophoneFront = 1,
  kMicrophoneBack = 2,
};

// Unknown values: "InvalidType".
std::string AudioRouteToString(int32_t route);
// Unknown values: "Unknown(<value>)".
std::string VolumeTypeToString(int32_t type);
// Unknown values: "Unknown(<value>)".
std::string AudioQualityToString(int32_t quality);
// Unknown values: "AinsStyle Invalid".
std::string AinsStyleToString(int32_t style);
// Unknown values: "Unspecified".
std::string AudioApiTypeToString(int32_t type);
// Unknown values: "UnknownSource".
std::string AudioSourceTypeToString(int32_t type);
// Unknown values: "" (empty).
std::string AudioDeviceTypeToString(int32_t type);
// Unknown values: "Unknown".
std::string MicrophonePositionToString(int32_t position);

// Wired headset, Bluetooth headset or sound card.
bool IsHeadsetOrSoundCardRoute(int32_t route);
bool IsBluetoothRoute(int32_t route);

// Levels a configuration may force on the 3A stages.
bool IsValidAecLevel(int32_t level);  // 0, 40, 60, 80, 100, 120
bool IsValidAnsLevel(int32_t level);  // 0, 10, 20, 40, 60, 80, 100, 120
bool IsValidAgcLevel(int32_t level);  // 0, 100, 120

// The platform error of an audio call.
struct AudioApiResult {
  int32_t code = 0;  // 0: success
  std::string message;

  // "<message> with system error:<code>. "; empty for code 0.
  std::string ToString() const;
};

// Why a device event happened.
class AudioEventReason {
 public:
  explicit AudioEventReason(const std::string& text);
  AudioEventReason(const std::string& text, const std::string& detail);

  const std::string& description() const { return description_; }
  const std::string& detail() const { return detail_; }
  // The description, then the detail when there is one.
  std::string ToString() const;

 private:
  std::string description_;  // "AudioDevice:" + text
  std::string detail_;
};

// A device as the engine names it.
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  int32_t value0 = 0;
  int32_t device_type = 0;  // AudioDeviceType
  int32_t value2 = 0;
  int32_t value3 = 0;
};

// The device info standing for an audio route: id the route in decimal,
// name the route's name, third value the route.
AudioDeviceInfo MakeRouteDeviceInfo(int32_t route);

// What a started device reports about itself.
struct AudioDeviceProperties {
  int32_t source = kAudioSourceRecorder;  // AudioSourceType
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t value = 0;
  AudioDeviceInfo device;
  int32_t volume_type = kVolumeTypeAuto;  // VolumeType
  int32_t last_value = 0;

  // "<source>,VolumeType:<type>,SampleRate:<rate>,Channels:<n>".
  std::string ToString() const;
};

// The device state the preprocessor hands to its record filters.
struct AudioDeviceStatus {
  static constexpr int kDeviceIdSize = 200;

  bool is_playing = false;
  bool is_capturing = false;
  char capture_device_id[kDeviceIdSize] = {};  // NUL-terminated
  int32_t capture_device_type = kAudioDeviceUnknown;
  int32_t playout_device_type = kAudioDeviceUnknown;
  bool is_VOIP_mode = false;
  bool is_chorus_mode_enabled = false;
  bool is_bgm_playing = false;
  int32_t music_detect_result = 0;  // MusicDetectResult
  int32_t current_ains_style = kAinsNull;
  int32_t play_route = kAudioRouteUnknown;
  int32_t capture_api_type = -1;
  int32_t playout_api_type = -1;

  // Copies at most 199 characters of |id|.
  void set_capture_device_id(const std::string& id);
  std::string ToString() const;
};

bool operator==(const AudioDeviceStatus& a, const AudioDeviceStatus& b);
bool operator!=(const AudioDeviceStatus& a, const AudioDeviceStatus& b);

}  // namespace nuvela

#endif  // AUDIO_COMMON_AUDIO_TYPES_H_
