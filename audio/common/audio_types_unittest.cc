/*
 * Pins down the exact log texts, the accepted ranges and the record behaviour of the audio types
 * by comparing them with literal values. The to-string functions are driven from one table, the
 * predicates are swept over ranges and compared with conditions written out in the test, and the
 * records are filled in by hand and then printed or compared. The tests share no state, so their
 * order does not matter. A change to any text here also changes what log lines and status texts
 * show.
 */
#include "audio/common/audio_types.h"

#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(AudioTypesTest, ToStringTables) {
  // All the converters take an int32_t and return a std::string, so one function pointer type
  // holds them and a new row needs no new code. Rows with values outside an enumeration fix each
  // function's own fallback, which differs: 13 gives an empty device type, while 3 gives
  // "Unknown(3)" for a volume type.
  struct Case {
    std::string (*to_string)(int32_t);
    int32_t value;
    const char* text;
  } cases[] = {
      {AudioRouteToString, -1, "kUnknown"},
      {AudioRouteToString, 0, "kSpeakerPhone"},
      {AudioRouteToString, 3, "kBluetoothHeadset"},
      {AudioRouteToString, 4, "kSoundCard"},
      {AudioRouteToString, 5, "InvalidType"},
      {AudioRouteToString, -2, "InvalidType"},
      {VolumeTypeToString, -1, "kInvalid"},
      {VolumeTypeToString, 2, "kVoip"},
      {VolumeTypeToString, 99, "kVoipWhenCapture"},
      {VolumeTypeToString, 100, "kVoipWhenPlayAndCapture"},
      {VolumeTypeToString, 3, "Unknown(3)"},
      {VolumeTypeToString, -7, "Unknown(-7)"},
      {AudioQualityToString, 0, "Unknown"},
      {AudioQualityToString, 3, "Music"},
      {AudioQualityToString, 4, "Unknown(4)"},
      {AinsStyleToString, 0, "kNull"},
      {AinsStyleToString, 5, "kAsrFriendly"},
      {AinsStyleToString, 6, "kMeeting"},
      {AinsStyleToString, 7, "AinsStyle Invalid"},
      {AudioApiTypeToString, 2, "AAudio"},
      {AudioApiTypeToString, -1, "Unspecified"},
      {AudioSourceTypeToString, 1, "LoopbackRecorder"},
      {AudioSourceTypeToString, 3, "AppRecorder"},
      {AudioSourceTypeToString, 4, "UnknownSource"},
      {AudioDeviceTypeToString, 2, "3Point5mm"},
      {AudioDeviceTypeToString, 11, "Custom IO"},
      {AudioDeviceTypeToString, 12, "Other"},
      {AudioDeviceTypeToString, 13, ""},
      {AudioDeviceTypeToString, INT32_MIN, ""},
      {MicrophonePositionToString, 2, "Back"},
      {MicrophonePositionToString, 3, "Unknown"},
  };
  for (const Case& c : cases) {
    // Every row fails at the same EXPECT_EQ, so the trace is what identifies the row.
    SCOPED_TRACE(testing::Message() << c.value << " -> " << c.text);
    EXPECT_EQ(c.text, c.to_string(c.value));
  }
}

TEST(AudioTypesTest, RouteAndLevelChecks) {
  // Runs from kAudioRouteUnknown to 5, one past the last route, so both neighbours of the accepted
  // range 2 to 4 are covered.
  for (int32_t route = -1; route <= 5; ++route) {
    SCOPED_TRACE(route);
    EXPECT_EQ(route >= 2 && route <= 4, IsHeadsetOrSoundCardRoute(route));
    EXPECT_EQ(route == 3, IsBluetoothRoute(route));
  }
  // Visits every integer, so values between the levels, such as 41, and negative ones must be
  // rejected too.
  for (int32_t level = -10; level <= 130; ++level) {
    SCOPED_TRACE(level);
    bool aec = level == 0 || level == 40 || level == 60 || level == 80 ||
               level == 100 || level == 120;
    // The ANS stage accepts the AEC levels plus 10 and 20.
    bool ans = aec || level == 10 || level == 20;
    bool agc = level == 0 || level == 100 || level == 120;
    EXPECT_EQ(aec, IsValidAecLevel(level));
    EXPECT_EQ(ans, IsValidAnsLevel(level));
    EXPECT_EQ(agc, IsValidAgcLevel(level));
  }
}

TEST(AudioTypesTest, RecordTexts) {
  EXPECT_EQ("busy with system error:-50. ",
            (AudioApiResult{-50, "busy"}).ToString());
  // Code 0 means success, so the message is dropped even when one is set.
  EXPECT_EQ("", (AudioApiResult{0, "ignored"}).ToString());

  EXPECT_EQ("AudioDevice:stopped", AudioEventReason("stopped").ToString());
  // The detail is appended without a separator; the space in the result comes from the caller's
  // text.
  AudioEventReason with_detail("error", " code 3");
  EXPECT_EQ("AudioDevice:error", with_detail.description());
  EXPECT_EQ("AudioDevice:error code 3", with_detail.ToString());

  AudioDeviceProperties properties;
  properties.source = kAudioSourcePlayer;
  properties.volume_type = kVolumeTypeVoip;
  properties.sample_rate = 48000;
  properties.channels = 2;
  EXPECT_EQ("Player,VolumeType:kVoip,SampleRate:48000,Channels:2",
            properties.ToString());

  // Route 2 appears twice, as the decimal id and as value2, while the other numbers keep their
  // default 0.
  AudioDeviceInfo info = MakeRouteDeviceInfo(kAudioRouteWiredHeadset);
  EXPECT_EQ("2", info.id);
  EXPECT_EQ("kWiredHeadset", info.name);
  EXPECT_EQ(2, info.value2);
  EXPECT_EQ(0, info.value0);
  EXPECT_EQ(0, info.device_type);
  EXPECT_EQ(0, info.value3);
}

TEST(AudioTypesTest, DeviceStatusTextAndEquality) {
  AudioDeviceStatus status;
  // An untouched status prints its empty id as nothing before the comma, and its API types of -1
  // as "Unspecified".
  EXPECT_EQ(
      "AudioDeviceStatus: is_playing = 0, is_capturing = 0, "
      "capture_device_id = , capture_device_type = Unknown, "
      "playout_device_type = Unknown, is_VOIP_mode = 0, "
      "is_chorus_mode_enabled = 0, is_bgm_playing = 0, music_detect_result = "
      "kUndetermined, current_ains_style = kNull, play_route = kUnknown, "
      "capture_api_type = Unspecified, playout_api_type = Unspecified",
      status.ToString());

  AudioDeviceStatus other;
  EXPECT_TRUE(status == other);
  // The two ids live in separate arrays, so equality after both are set to "mic" depends on
  // comparing contents.
  other.set_capture_device_id("mic");
  EXPECT_TRUE(status != other);
  status.set_capture_device_id("mic");
  EXPECT_TRUE(status == other);
  status.is_bgm_playing = true;
  EXPECT_FALSE(status == other);

  // The 200-byte array needs its last byte for the NUL, so 500 characters are cut to 199.
  std::string long_id(500, 'x');
  other.set_capture_device_id(long_id);
  EXPECT_EQ(std::string(199, 'x'), other.capture_device_id);
}

}  // namespace
}  // namespace nuvela
