/*
 * Checks that the key tables are complete and ordered, and that the readers honour defaults and
 * configured values. ExpectWholeTable compares a table's All() list with the memory layout of its
 * struct, so a forgotten or misplaced entry fails. The reader tests write to the shared config
 * centre at the kMemory level, and the fixture resets the common keys after each test so that no
 * value reaches the next one.
 */
#include "audio/common/audio_config_keys.h"

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"

namespace nuvela {
namespace {

template <typename Table>
void ExpectWholeTable(const Table& table,
                      size_t count,
                      const std::string& first,
                      const std::string& last) {
  std::vector<const std::string*> all = table.All();
  // A fatal check: on a wrong count the helper returns here, before front() and back() could touch
  // an empty vector.
  ASSERT_EQ(count, all.size());
  // Every member is listed: the record holds nothing but the keys.
  EXPECT_EQ(count * sizeof(std::string), sizeof(Table));
  EXPECT_EQ(first, *all.front());
  EXPECT_EQ(last, *all.back());
  std::set<std::string> distinct;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    // Later members of a struct lie at higher addresses, so strictly rising pointers prove
    // declaration order and rule out a member listed twice.
    if (i > 0) {
      EXPECT_LT(all[i - 1], all[i]) << "not in member order";
    }
    EXPECT_EQ(0u, all[i]->find("Nuvela."));
    distinct.insert(*all[i]);
  }
  // The pointers are already known to differ; this catches two members holding the same key text.
  EXPECT_EQ(count, distinct.size());
}

TEST(AudioConfigKeysTest, TablesAreWholeAndInMemberOrder) {
  const AudioConfigKeys& keys = AudioConfigKeys::GetInstance();
  EXPECT_EQ(&keys, &AudioConfigKeys::GetInstance());
  ExpectWholeTable(keys, 52, "Nuvela.Audio.common.force.sample.rate",
                   "Nuvela.Audio.common.disable.read.playout.data.async");
  // Indexes count from 0. Probes in the middle notice swapped key texts that the first and last
  // entries would not show.
  EXPECT_EQ("Nuvela.Audio.common.dsp.version", *keys.All()[36]);
  EXPECT_EQ("Nuvela.Audio.common.timestamp.correction.threshold.ms",
            *keys.All()[45]);
  EXPECT_EQ("Nuvela.Audio.common.volume.adjuster.strategy", *keys.All()[25]);
  ExpectWholeTable(DesktopAudioConfigKeys::GetInstance(), 8,
                   "Nuvela.Audio.windows.enable.blacklist",
                   "Nuvela.Audio.windows.bluetooth.query.timeout.ms");
  ExpectWholeTable(
      IosAudioConfigKeys::GetInstance(), 10,
      "Nuvela.Audio.iOS.enable.physical.mute.button.control.play.volume",
      "Nuvela.Audio.ios.enable.ios.avroute.picker.view.compatible.mode");
}

class AudioConfigReaderTest : public testing::Test {
 protected:
  void TearDown() override {
    // Covers the common table only; a test that sets an iOS or desktop key has to reset it itself.
    for (const std::string* key : AudioConfigKeys::GetInstance().All())
      ResetConfig(*key, kMemory);
  }
  const AudioConfigKeys& keys_ = AudioConfigKeys::GetInstance();
};

TEST_F(AudioConfigReaderTest, ReadersGiveDefaultsThenConfiguredValues) {
  struct Case {
    int32_t (*read)();
    const std::string* key;
    int32_t default_value;
  } cases[] = {
      {GetBgmVolumeEqualizeMode, &keys_.bgm_volume_equalize_mode, 3},
      {GetSmart3AStrategyFlag, &keys_.smart_3a_strategy_flag, 0},
      {GetDspVersion, &keys_.dsp_version, 2},
      {GetMusicDetectFlag,
       &keys_.zvo_adaptive_bitrate_flag_by_music_detecting, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.key);
    EXPECT_EQ(c.default_value, c.read());
    // 17 equals none of the defaults, so reading it back proves that the reader looked up this
    // very key.
    SetConfigValue(*c.key, 17, kMemory, std::nullopt);
    EXPECT_EQ(17, c.read());
    // A value-less entry at the memory level hides every lower level.
    SetConfigValue(*c.key, std::nullopt, kMemory, std::nullopt);
    EXPECT_EQ(c.default_value, c.read());
  }
}

TEST_F(AudioConfigReaderTest, AbsentOptionalKeyForcesNothingZeroForcesZero) {
  EXPECT_FALSE(GetConfigOptionalInt(keys_.force_set_aec_level, std::nullopt)
                   .has_value());
  SetConfigValue(keys_.force_set_aec_level, 0, kMemory, std::nullopt);
  std::optional<int32_t> forced =
      GetConfigOptionalInt(keys_.force_set_aec_level, std::nullopt);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(0, *forced);
}

}  // namespace
}  // namespace nuvela
