/*
 * Gives audio codes their names, checks processing levels and renders the device records as text.
 * The names sit in tables of consecutive values behind one bounds-checked lookup; the functions
 * differ in what they return for a value outside the table: a fixed word, an empty string or the
 * number itself. The record printers are built from these functions, so a changed name shows up in
 * their text too.
 */
#include "audio/common/audio_types.h"

#include <string.h>

#include "audio/common/audio_frame.h"

namespace nuvela {
namespace {

// Name of |value| in a table of consecutive values from |first|, else null.
template <size_t N>
const char* Lookup(const char* const (&names)[N], int32_t first, int32_t value) {
  // Widened to 64 bits because the largest int32_t minus a first of -1 would overflow 32 bits.
  // With first -1, the value -1 gives index 0.
  int64_t index = static_cast<int64_t>(value) - first;
  if (index < 0 || index >= static_cast<int64_t>(N))
    return nullptr;
  return names[index];
}

// Keeps the number in the text, so an unexpected value can still be identified: 9 without a name
// gives "Unknown(9)".
std::string OrUnknown(const char* name, int32_t value) {
  if (name)
    return name;
  return "Unknown(" + std::to_string(value) + ")";
}

std::string OrText(const char* name, const char* fallback) {
  return name ? name : fallback;
}

}  // namespace

// The table starts at -1, so route 0 is the second name, "kSpeakerPhone", and 4 the last,
// "kSoundCard"; 5 gives "InvalidType". New names must keep the order of the values.
std::string AudioRouteToString(int32_t route) {
  static const char* const kNames[] = {"kUnknown",      "kSpeakerPhone",
                                       "kEarPhone",     "kWiredHeadset",
                                       "kBluetoothHeadset", "kSoundCard"};
  return OrText(Lookup(kNames, -1, route), "InvalidType");
}

std::string VolumeTypeToString(int32_t type) {
  static const char* const kNames[] = {"kInvalid", "kAuto", "kMedia", "kVoip"};
  // Tested before the table, which covers only -1 ("kInvalid") to 2 ("kVoip").
  if (type == kVolumeTypeVoipWhenCapture)
    return "kVoipWhenCapture";
  if (type == kVolumeTypeVoipWhenPlayAndCapture)
    return "kVoipWhenPlayAndCapture";
  return OrUnknown(Lookup(kNames, -1, type), type);
}

std::string AudioQualityToString(int32_t quality) {
  static const char* const kNames[] = {"Unknown", "Speech", "Default", "Music"};
  return OrUnknown(Lookup(kNames, 0, quality), quality);
}

std::string AinsStyleToString(int32_t style) {
  static const char* const kNames[] = {
      "kNull",          "kSuperNoiseReduction", "kVoiceProtection",
      "kMusicProtection", "kFarFieldReduction", "kAsrFriendly",
      "kMeeting"};
  return OrText(Lookup(kNames, 0, style), "AinsStyle Invalid");
}

std::string AudioApiTypeToString(int32_t type) {
  static const char* const kNames[] = {"AndroidJava", "OpenSLES", "AAudio"};
  return OrText(Lookup(kNames, 0, type), "Unspecified");
}

std::string AudioSourceTypeToString(int32_t type) {
  static const char* const kNames[] = {"Recorder", "LoopbackRecorder",
                                       "Player", "AppRecorder"};
  return OrText(Lookup(kNames, 0, type), "UnknownSource");
}

std::string AudioDeviceTypeToString(int32_t type) {
  static const char* const kNames[] = {
      "Unknown", "LabBuiltIn", "3Point5mm", "BluetoothHfp", "BluetoothA2dp",
      "CameraBuiltInMic", "Usb", "Soundcard", "Virtual", "HDMI",
      "DisplayPort", "Custom IO", "Other"};
  // An unlisted type gives empty text while type 0 gives "Unknown", so the two stay
  // distinguishable.
  return OrText(Lookup(kNames, 0, type), "");
}

std::string MicrophonePositionToString(int32_t position) {
  static const char* const kNames[] = {"Default", "Front", "Back"};
  return OrText(Lookup(kNames, 0, position), "Unknown");
}

bool IsHeadsetOrSoundCardRoute(int32_t route) {
  return route == kAudioRouteWiredHeadset ||
         route == kAudioRouteBluetoothHeadset || route == kAudioRouteSoundCard;
}

bool IsBluetoothRoute(int32_t route) {
  return route == kAudioRouteBluetoothHeadset;
}

// The levels are a fixed set and not a range: 50 is refused although 40 and 60 pass.
bool IsValidAecLevel(int32_t level) {
  switch (level) {
    case 0: case 40: case 60: case 80: case 100: case 120:
      return true;
  }
  return false;
}

// Takes 10 and 20 on top of the levels IsValidAecLevel accepts, so a level that passes here may
// fail there.
bool IsValidAnsLevel(int32_t level) {
  switch (level) {
    case 0: case 10: case 20: case 40: case 60: case 80: case 100: case 120:
      return true;
  }
  return false;
}

// The middle steps 40, 60 and 80, which the two checks above accept, are refused here.
bool IsValidAgcLevel(int32_t level) {
  return level == 0 || level == 100 || level == 120;
}

std::string AudioApiResult::ToString() const {
  // Success gives an empty string and drops |message|, so callers can append the result
  // unconditionally. Code 5 with message "open" gives "open with system error:5. ", trailing space
  // included.
  if (code == 0)
    return std::string();
  return message + " with system error:" + std::to_string(code) + ". ";
}

// The prefix is added here, so |text| should come without it.
AudioEventReason::AudioEventReason(const std::string& text)
    : description_("AudioDevice:" + text) {}

AudioEventReason::AudioEventReason(const std::string& text,
                                   const std::string& detail)
    : description_("AudioDevice:" + text), detail_(detail) {}

// The detail follows without a separator: "stop" and "(2)" give "AudioDevice:stop(2)". A caller
// that wants a space has to put it into one of the parts.
std::string AudioEventReason::ToString() const {
  return description_ + detail_;
}

// Route 3 gives id "3", name "kBluetoothHeadset" and value2 3; the other fields keep their
// defaults.
AudioDeviceInfo MakeRouteDeviceInfo(int32_t route) {
  AudioDeviceInfo info;
  info.id = std::to_string(route);
  info.name = AudioRouteToString(route);
  info.value2 = route;
  return info;
}

std::string AudioDeviceProperties::ToString() const {
  return AudioSourceTypeToString(source) +
         ",VolumeType:" + VolumeTypeToString(volume_type) +
         ",SampleRate:" + std::to_string(sample_rate) +
         ",Channels:" + std::to_string(channels);
}

// Cuts the id to kDeviceIdSize - 1 bytes to leave room for the terminator. Bytes behind the
// terminator keep what an earlier, longer id left there.
void AudioDeviceStatus::set_capture_device_id(const std::string& id) {
  size_t n = id.size() < kDeviceIdSize - 1 ? id.size() : kDeviceIdSize - 1;
  memcpy(capture_device_id, id.data(), n);
  capture_device_id[n] = '\0';
}

std::string AudioDeviceStatus::ToString() const {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  std::string text = "AudioDeviceStatus:";
  text += " is_playing = ";
  text += flag(is_playing);
  text += ", is_capturing = ";
  text += flag(is_capturing);
  text += ", capture_device_id = ";
  // Appended as a C string, so it relies on the terminator that set_capture_device_id writes.
  text += capture_device_id;
  text += ", capture_device_type = " +
          AudioDeviceTypeToString(capture_device_type);
  text += ", playout_device_type = " +
          AudioDeviceTypeToString(playout_device_type);
  text += ", is_VOIP_mode = ";
  text += flag(is_VOIP_mode);
  text += ", is_chorus_mode_enabled = ";
  text += flag(is_chorus_mode_enabled);
  text += ", is_bgm_playing = ";
  text += flag(is_bgm_playing);
  text += ", music_detect_result = ";
  text += MusicDetectResultToString(music_detect_result);
  text += ", current_ains_style = " + AinsStyleToString(current_ains_style);
  text += ", play_route = " + AudioRouteToString(play_route);
  text += ", capture_api_type = " + AudioApiTypeToString(capture_api_type);
  text += ", playout_api_type = " + AudioApiTypeToString(playout_api_type);
  return text;
}

// Compares field by field, since padding and the bytes behind the id's terminator may differ
// between equal states; strncmp stops at the terminator. A field added to the struct has to be
// added here as well, or two states that differ only in it compare equal.
bool operator==(const AudioDeviceStatus& a, const AudioDeviceStatus& b) {
  return a.is_playing == b.is_playing && a.is_capturing == b.is_capturing &&
         strncmp(a.capture_device_id, b.capture_device_id,
                 AudioDeviceStatus::kDeviceIdSize) == 0 &&
         a.capture_device_type == b.capture_device_type &&
         a.playout_device_type == b.playout_device_type &&
         a.is_VOIP_mode == b.is_VOIP_mode &&
         a.is_chorus_mode_enabled == b.is_chorus_mode_enabled &&
         a.is_bgm_playing == b.is_bgm_playing &&
         a.music_detect_result == b.music_detect_result &&
         a.current_ains_style == b.current_ains_style &&
         a.play_route == b.play_route &&
         a.capture_api_type == b.capture_api_type &&
         a.playout_api_type == b.playout_api_type;
}

bool operator!=(const AudioDeviceStatus& a, const AudioDeviceStatus& b) {
  return !(a == b);
}

}  // namespace nuvela
