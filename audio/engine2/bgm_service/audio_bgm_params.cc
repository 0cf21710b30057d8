/*
 * Gives the mode names, the equality and the log text of the background-music records; both
 * ToString methods build on the name functions, so an unknown mode shows as an empty value in a
 * log line.
 */
#include "audio/engine2/bgm_service/audio_bgm_params.h"

#include <sstream>

#include "audio/engine2/audio_track.h"

namespace nuvela {

// |mode| is a plain int32_t, so the compiler doesn't warn when a new enumerator has no case here;
// its name would silently be empty.
const char* BgmCacheCleanModeName(int32_t mode) {
  switch (mode) {
    case kCleanByLRU:
      return "CleanByLRU";
    case kNonClean:
      return "NonClean";
  }
  return "";
}

const char* BgmChannelModeName(int32_t mode) {
  switch (mode) {
    case kBgmChannelDefault:
      return "Default";
    case kBgmChannelLeft:
      return "Left";
    case kBgmChannelRight:
      return "Right";
    case kBgmChannelMix:
      return "Mix";
  }
  return "";
}

// A field added to the record counts in comparisons only once it is listed here as well.
bool AudioBgmParams::operator==(const AudioBgmParams& other) const {
  return path == other.path && loop_count == other.loop_count &&
         publish == other.publish && start_time_ms == other.start_time_ms &&
         end_time_ms == other.end_time_ms &&
         reserved_flag == other.reserved_flag &&
         enable_seek_precisely == other.enable_seek_precisely &&
         cache_clean_mode == other.cache_clean_mode;
}

std::string AudioBgmParams::ToString() const {
  std::ostringstream text;
  text << "path:" << path << " loop_count:" << loop_count
       << " publish:" << (publish ? 1 : 0)
       << " cache_clean_mode:" << BgmCacheCleanModeName(cache_clean_mode)
       << " start_time_ms:" << start_time_ms
       << " end_time_ms:" << end_time_ms
       << " enable_seek_precisely:" << (enable_seek_precisely ? 1 : 0);
  return text.str();
}

std::string BgmSourceParams::ToString() const {
  // Either track may be unset; the test keeps GetId from being called through a null pointer.
  auto track_id = [](const std::shared_ptr<AudioTrackWriter>& track) {
    return track ? track->GetId() : std::string("null");
  };
  std::ostringstream text;
  text << "bgm_id:" << bgm_id << " playout_volume:" << playout_volume
       << " publish_volume:" << publish_volume << " pitch:" << pitch
       << " speed_rate:" << speed_rate
       << " scratch_speed_rate:" << scratch_speed_rate
       << " active_channel:" << BgmChannelModeName(active_channel)
       << " playout_track:" << track_id(playout_track)
       << " publish_track:" << track_id(publish_track);
  return text.str();
}

}  // namespace nuvela
