/*
 * Turns the JSON text of a dump switch into limits and a set of enabled points. Parse first runs
 * the checks that can reject the text, then clamps the numbers, and last collects single points
 * and audio groups. Since no field is written before the last check, a rejected text leaves the
 * caller's config as it was. The table of point names drives both the parsing and IsDumpPointName.
 */
#include "nuvela_base/dump/dump_config_parser.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/json/json_reader.h"
#include "base/values.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

constexpr int32_t kLogError = 2;
constexpr int64_t kMaxClockSkewS = 86400;
constexpr int64_t kMaxTimeS = 86400;
constexpr int64_t kLargeFileCapKb = 10485760;
constexpr int64_t kNormalCapKb = 1048576;

// Each name in the two groups must also stand in kDumpPointNames, or enabled_points would hold a
// name that IsDumpPointName denies.
const char* const kLocalAudioPoints[] = {
    "audio_raw_capture", "audio_before_dsp_processed", "audio_dsp_processed"};
const char* const kRemoteAudioPoints[] = {"audio_remote_tracks",
                                          "audio_user_playout_processed"};

// Any JSON integer as a signed 64-bit value; unsigned values beyond its
// range saturate.
std::optional<int64_t> IntegerOf(const base::Value* value) {
  if (!value)
    return std::nullopt;
  switch (value->type()) {
    case base::Value::Type::INTEGER:
    case base::Value::Type::UNSIGNED_INTEGER:
    case base::Value::Type::INTEGER64:
      return value->GetInt64();
    case base::Value::Type::UNSIGNED_INTEGER64: {
      // A value above the signed range shows up here as negative bits: 18446744073709551615 reads
      // as -1 and becomes the largest int64_t, which the later limits then cut down.
      const int64_t bits = value->GetInt64();
      return bits < 0 ? std::numeric_limits<int64_t>::max() : bits;
    }
    default:
      return std::nullopt;
  }
}

// A missing key and a value of another type both count as false, so 1 or "true" does not switch a
// point on.
bool IsTrue(const base::Value& dict, const char* key) {
  std::optional<bool> value = dict.FindBoolKey(key);
  return value && *value;
}

}  // namespace

// The list must fill all kDumpPointCount entries, because a shorter one leaves null pointers that
// the loops over it would use as strings. A new name also widens the set of files the dump storage
// counts and deletes.
const char* const kDumpPointNames[kDumpPointCount] = {
    "video_local_encoded",
    "video_remote_encoded",
    "audio_raw_capture",
    "audio_before_dsp_processed",
    "audio_dsp_processed",
    "audio_user_capture_processed",
    "audio_effects_processed",
    "audio_resampled_for_send",
    "audio_mixed_bgm",
    "audio_mixed_custom_track",
    "audio_mixed_loopback",
    "audio_user_send_stream_processed",
    "audio_loopback_raw_capture",
    "audio_loopback_resampled",
    "audio_loopback_dsp_processed",
    "audio_remote_tracks",
    "audio_user_playout_processed",
    "audio_ear_monitoring",
    "audio_dsp_command",
    "audio_dsp_command_loopback",
    "mova_local_audio_packet",
    "mova_local_video_packet",
    "mova_remote_audio_packet",
    "mova_remote_video_packet",
    "wwise_session",
    "wwise_source",
    "wwise_receive",
    "wwise_send",
    "chorus_voice_send",
    "chorus_bgm_send",
    "asr_send",
    "tts_receive",
    "live_shell_dump",
};

bool IsDumpPointName(const std::string& name) {
  for (const char* point : kDumpPointNames) {
    if (name == point)
      return true;
  }
  return false;
}

bool DumpConfigParser::Parse(const std::string& text, DumpConfig* config) {
  return Parse(text, config, static_cast<int64_t>(time(nullptr)));
}

bool DumpConfigParser::Parse(const std::string& text,
                             DumpConfig* config,
                             int64_t now_unix_s) {
  if (text.empty()) {
    NUVELA_LOG(kLogError, "empty content.");
    return false;
  }
  // Trailing commas are accepted, so a text ending in "600,}" still parses.
  std::optional<base::Value> root =
      base::ParseJson(text.data(), text.size(), base::AllowTrailingCommas,
                      base::kJsonMaxDepth);
  const base::Value* dict = nullptr;
  if (!root || !root->GetAsDictionary(&dict)) {
    NUVELA_LOG(kLogError, "invalid content format.");
    return false;
  }
  // A timestamp given as a string or a fraction is treated like a missing one.
  std::optional<int64_t> timestamp = IntegerOf(dict->FindKeyConst("timestamp"));
  if (!timestamp) {
    NUVELA_LOG(kLogError, "timestamp not found in DEBUG file.");
    return false;
  }
  // Only positive times reach the distance, so it cannot overflow.
  if (*timestamp <= 0 || (*timestamp > now_unix_s
                              ? *timestamp - now_unix_s > kMaxClockSkewS
                              : now_unix_s - *timestamp > kMaxClockSkewS)) {
    NUVELA_LOG(kLogError, "DEBUG file expired. ts=%lld",
               static_cast<long long>(*timestamp));
    return false;
  }

  // Zero, negative and non-integer values yield nothing, and the field then keeps what the caller
  // put there.
  auto positive = [dict](const char* key) -> std::optional<int64_t> {
    std::optional<int64_t> value = IntegerOf(dict->FindKeyConst(key));
    if (value && *value > 0)
      return value;
    return std::nullopt;
  };
  // The minimum is taken in 64 bits before the cast, so 99999999999 becomes 86400 instead of
  // wrapping to some other number.
  if (auto value = positive("valid_time_s"))
    config->valid_time_s = static_cast<uint32_t>(std::min(*value, kMaxTimeS));
  if (auto value = positive("clean_time_s"))
    config->clean_time_s = static_cast<uint32_t>(std::min(*value, kMaxTimeS));
  // The cap applies to both size fields: a request for 2000000 KB is cut to 1048576 unless
  // enable_large_file is true.
  const int64_t cap_kb =
      IsTrue(*dict, "enable_large_file") ? kLargeFileCapKb : kNormalCapKb;
  if (auto value = positive("max_storage_kb"))
    config->max_storage_kb = static_cast<uint32_t>(std::min(*value, cap_kb));
  // The file limit starts from this constant, not from the config, so a different value set by the
  // caller does not survive.
  int64_t single_kb = 10240;
  if (auto value = positive("max_single_file_size_kb"))
    single_kb = std::min(*value, cap_kb);
  // The storage budget must be settled before this line. With a budget of 5000 and no file limit
  // given, the file limit drops from 10240 to 5000.
  config->max_single_file_size_kb = static_cast<uint32_t>(
      std::min<int64_t>(single_kb, config->max_storage_kb));

  // Walking the table instead of the JSON keys ignores unknown names. Points are only added: a
  // false value does not remove one that a group below switches on.
  for (const char* point : kDumpPointNames) {
    if (IsTrue(*dict, point))
      config->enabled_points.insert(point);
  }
  const bool audio = IsTrue(*dict, "audio");
  if (audio || IsTrue(*dict, "local_audio")) {
    for (const char* point : kLocalAudioPoints)
      config->enabled_points.insert(point);
  }
  if (audio || IsTrue(*dict, "remote_audio")) {
    for (const char* point : kRemoteAudioPoints)
      config->enabled_points.insert(point);
  }
  return true;
}

}  // namespace nuvela
