// AudioBgmParams: the record with which background music is started or
// preloaded under an id, the names of the enumerations it and the per-id
// settings use, the per-id settings (BgmSourceParams) and the records of
// the start and end notifications.
//
//   AudioBgmParams params;
//   params.path = "/music/a.mp3";
//   params.loop_count = 1;                // plays twice
//   params == AudioBgmParams(params);     // true
//   params.ToString();
//   // "path:/music/a.mp3 loop_count:1 publish:1 cache_clean_mode:CleanByLRU
//   //  start_time_ms:0 end_time_ms:0 enable_seek_precisely:0"
//
// Times are in ms of the file; start and end 0 play the whole file.
// Threading: a plain value, copied between threads.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PARAMS_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PARAMS_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace nuvela {

class AudioTrackWriter;

// What happens to a file's decoded audio when its source goes away.
enum BgmCacheCleanMode : int32_t {
  // A fully decoded file may enter the PCM cache.
  kCleanByLRU = 0,
  // It never does; a stopped source keeps its decoded data.
  kNonClean = 1,
};
// "CleanByLRU", "NonClean"; "" for other values.
const char* BgmCacheCleanModeName(int32_t mode);

// The channels a source plays.
enum BgmChannelMode : int32_t {
  kBgmChannelDefault = 0,  // both, as decoded
  kBgmChannelLeft = 1,
  kBgmChannelRight = 2,
  kBgmChannelMix = 3,
};
// "Default", "Left", "Right", "Mix"; "" for other values.
const char* BgmChannelModeName(int32_t mode);

struct AudioBgmParams {
  // A local file path or an http(s) URL.
  std::string path;
  // Extra plays after the first: 0 plays once.
  int32_t loop_count = 0;
  int32_t cache_clean_mode = kCleanByLRU;
  // Carried for callers; nothing here reads it.
  int32_t reserved_interval = 5000;
  // The play range in ms; 0 and 0 play the whole file.
  int64_t start_time_ms = 0;
  int64_t end_time_ms = 0;
  // Decode the whole range into memory so that every seek lands exactly.
  bool enable_seek_precisely = false;
  // Also feed a publish track when one is set.
  bool publish = true;
  // Compared with the rest, otherwise unread.
  bool reserved_flag = true;
  // Carried for callers; nothing here reads it.
  int64_t reserved_value = 0;

  // Path, loop count, publish, range, the compared flag, precise seek and
  // clean mode; the unread values take no part.
  bool operator==(const AudioBgmParams& other) const;
  bool operator!=(const AudioBgmParams& other) const {
    return !(*this == other);
  }
  // The form log lines show (booleans as 0 or 1).
  std::string ToString() const;
};

// The settings of an id kept while it has no source, then handed to the
// source that is made for it.
struct BgmSourceParams {
  // Both volumes start at the service's global volume (0..200, 100 unity).
  BgmSourceParams(int64_t id, int32_t global_volume)
      : bgm_id(id), playout_volume(global_volume), publish_volume(global_volume) {}

  int64_t bgm_id;
  // Semitones; 0 leaves the pitch.
  float pitch = 0.0f;
  // 1.0 plays at the file's speed.
  float speed_rate = 1.0f;
  float scratch_speed_rate = 1.0f;
  int32_t playout_volume;
  int32_t publish_volume;
  int32_t active_channel = kBgmChannelDefault;
  std::shared_ptr<AudioTrackWriter> playout_track;
  std::shared_ptr<AudioTrackWriter> publish_track;

  // The form log lines show, tracks by id ("null" when unset).
  std::string ToString() const;
};

// What the play-start notification carries.
struct AudioBgmStartInfo {
  int64_t bgm_id = 0;
  // 0, or a background-music error code.
  int32_t code = 0;
  // The raw code the data provider reported for the load.
  int32_t decoder_code = 0;
  std::string message;
};

// Figures of one play, passed with the play-end notification.
struct AudioBgmPlayStats {
  // From the load request to the first frame delivered.
  int32_t load_time_ms = 0;
  double downloaded_kb = 0;
  double download_speed_kbps = 0;
  // Playout time asked of the source.
  int64_t played_ms = 0;
  // Of it, the time for which no audio was ready.
  int64_t block_ms = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PARAMS_H_
