/*
 * Checks the plain records background music is started and configured with: their defaults, which
 * fields equality looks at, the names of the modes and the text for log lines. Comparing whole
 * texts means that a change of field order, spacing or number format fails here. Each test builds
 * its own records; the last also makes a real audio track, to see its id in the text.
 */
#include "audio/engine2/bgm_service/audio_bgm_params.h"

#include <functional>

#include "audio/engine2/audio_track.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(AudioBgmParamsTest, DefaultsAndTextForm) {
  AudioBgmParams params;
  params.path = "/music/a.mp3";
  EXPECT_EQ(params.loop_count, 0);
  EXPECT_EQ(params.reserved_interval, 5000);
  EXPECT_TRUE(params.publish);
  EXPECT_FALSE(params.enable_seek_precisely);
  EXPECT_EQ(params.ToString(),
            "path:/music/a.mp3 loop_count:0 publish:1 "
            "cache_clean_mode:CleanByLRU start_time_ms:0 end_time_ms:0 "
            "enable_seek_precisely:0");
  params.loop_count = -1;
  params.publish = false;
  params.cache_clean_mode = kNonClean;
  params.start_time_ms = 1500;
  // Beyond 32 bits, so an end time cut to int32_t on its way to the text would show.
  params.end_time_ms = 9000000000LL;
  params.enable_seek_precisely = true;
  EXPECT_EQ(params.ToString(),
            "path:/music/a.mp3 loop_count:-1 publish:0 "
            "cache_clean_mode:NonClean start_time_ms:1500 "
            "end_time_ms:9000000000 enable_seek_precisely:1");
  // No mode has the value 7, so its name is empty and the key is followed directly by the space
  // before start_time_ms.
  params.cache_clean_mode = 7;
  EXPECT_NE(params.ToString().find(" cache_clean_mode: start_time_ms"),
            std::string::npos);
}

TEST(AudioBgmParamsTest, EqualityComparesThePlayingFieldsOnly) {
  struct Case {
    const char* field;
    std::function<void(AudioBgmParams*)> change;
    bool still_equal;
  };
  // A row changes one field, so a wrong result points at it through SCOPED_TRACE; |still_equal| is
  // true for the two reserved values that equality leaves out.
  const Case cases[] = {
      {"path", [](AudioBgmParams* p) { p->path = "/b"; }, false},
      {"loop_count", [](AudioBgmParams* p) { p->loop_count = 2; }, false},
      {"clean mode", [](AudioBgmParams* p) { p->cache_clean_mode = 1; }, false},
      {"start", [](AudioBgmParams* p) { p->start_time_ms = 1; }, false},
      {"end", [](AudioBgmParams* p) { p->end_time_ms = 1; }, false},
      {"precise", [](AudioBgmParams* p) { p->enable_seek_precisely = true; },
       false},
      {"publish", [](AudioBgmParams* p) { p->publish = false; }, false},
      {"compared flag", [](AudioBgmParams* p) { p->reserved_flag = false; },
       false},
      {"unread int", [](AudioBgmParams* p) { p->reserved_interval = 1; }, true},
      {"unread value", [](AudioBgmParams* p) { p->reserved_value = 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    AudioBgmParams a;
    a.path = "/a";
    AudioBgmParams b = a;
    // Equal before the change, so a difference afterwards can come from that field alone.
    EXPECT_TRUE(a == b);
    c.change(&b);
    EXPECT_EQ(a == b, c.still_equal);
    EXPECT_EQ(a != b, !c.still_equal);
  }
}

TEST(AudioBgmParamsTest, ModeNames) {
  EXPECT_STREQ(BgmCacheCleanModeName(0), "CleanByLRU");
  EXPECT_STREQ(BgmCacheCleanModeName(1), "NonClean");
  EXPECT_STREQ(BgmCacheCleanModeName(2), "");
  EXPECT_STREQ(BgmCacheCleanModeName(-1), "");
  // Ordered by mode value, as the mode is the index.
  const char* const channel_names[] = {"Default", "Left", "Right", "Mix"};
  for (int32_t mode = 0; mode < 4; ++mode)
    EXPECT_STREQ(BgmChannelModeName(mode), channel_names[mode]);
  EXPECT_STREQ(BgmChannelModeName(4), "");
  EXPECT_STREQ(BgmChannelModeName(-1), "");
}

TEST(BgmSourceParamsTest, VolumesStartAtTheGlobalVolumeAndTheTextForm) {
  BgmSourceParams params(42, 60);
  EXPECT_EQ(params.playout_volume, 60);
  EXPECT_EQ(params.publish_volume, 60);
  EXPECT_EQ(params.ToString(),
            "bgm_id:42 playout_volume:60 publish_volume:60 pitch:0 "
            "speed_rate:1 scratch_speed_rate:1 active_channel:Default "
            "playout_track:null publish_track:null");
  std::shared_ptr<AudioTrack> track =
      CreateAudioTrack(kBgmSourcePlayout, "bgm_playout_42");
  ASSERT_TRUE(track);
  params.playout_track = track->GetWriter();
  params.pitch = -2.5f;
  params.speed_rate = 1.25f;
  params.active_channel = kBgmChannelMix;
  // Only the playout track is set, so the text shows an id next to a null. The stream prints
  // floats without trailing zeros: 1.0f as 1, -2.5f as -2.5.
  EXPECT_EQ(params.ToString(),
            "bgm_id:42 playout_volume:60 publish_volume:60 pitch:-2.5 "
            "speed_rate:1.25 scratch_speed_rate:1 active_channel:Mix "
            "playout_track:bgm_playout_42 publish_track:null");
}

}  // namespace
}  // namespace nuvela
