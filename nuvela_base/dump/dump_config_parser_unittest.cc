/*
 * Checks the dump switch parser with tables of JSON texts at a fixed current time, so no result
 * depends on the wall clock. The tests cover the numeric limits, the mapping from switches to
 * point names, and the rejections with their log lines. Each case starts from a fresh DumpConfig,
 * because Parse keeps fields that the text does not set and only adds points.
 */
#include "nuvela_base/dump/dump_config_parser.h"

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

constexpr int64_t kNow = 1741338301;  // 2025-03-07 09:05:01 UTC

// Builds an object whose timestamp equals kNow, so the age check passes and a case tests only its
// own fields. An empty argument leaves out the comma as well.
std::string WithTimestamp(const std::string& rest) {
  return "{\"timestamp\": " + std::to_string(kNow) +
         (rest.empty() ? "" : ", " + rest) + "}";
}

// Each row gives the extra JSON fields and then the four expected limits in the order of the
// struct. Rows with zero, negative, string or fractional values expect the defaults, and large
// values expect the cap. The row with 50000 and 20000 shows the file limit following the storage
// budget even though it comes first in the text. The last row ends in a comma to cover trailing
// commas.
TEST(DumpConfigParserTest, LimitsFollowTheSwitchWithinTheirCaps) {
  struct Case {
    const char* fields;
    uint32_t valid_time_s, clean_time_s, max_storage_kb, max_single_kb;
  } cases[] = {
      {"", 3600, 3600, 204800, 10240},
      {"\"valid_time_s\": 100000", 86400, 3600, 204800, 10240},
      {"\"valid_time_s\": 0", 3600, 3600, 204800, 10240},
      {"\"valid_time_s\": -5, \"clean_time_s\": 60", 3600, 60, 204800, 10240},
      {"\"clean_time_s\": 99999999999", 3600, 86400, 204800, 10240},
      {"\"max_storage_kb\": 2000000", 3600, 3600, 1048576, 10240},
      {"\"enable_large_file\": true, \"max_storage_kb\": 2000000", 3600, 3600,
       2000000, 10240},
      {"\"enable_large_file\": true, \"max_storage_kb\": 20000000", 3600, 3600,
       10485760, 10240},
      {"\"max_single_file_size_kb\": 50000, \"max_storage_kb\": 20000", 3600,
       3600, 20000, 20000},
      {"\"max_storage_kb\": 5000", 3600, 3600, 5000, 5000},
      {"\"max_single_file_size_kb\": 0", 3600, 3600, 204800, 10240},
      {"\"max_single_file_size_kb\": 18446744073709551615", 3600, 3600, 204800,
       204800},
      {"\"valid_time_s\": \"100\", \"max_storage_kb\": 1.5e3", 3600, 3600,
       204800, 10240},
      {"\"valid_time_s\": 600,", 600, 3600, 204800, 10240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::string text = WithTimestamp(c.fields);
    DumpConfig config;
    ASSERT_TRUE(DumpConfigParser::Parse(text, &config, kNow));
    EXPECT_EQ(c.valid_time_s, config.valid_time_s);
    EXPECT_EQ(c.clean_time_s, config.clean_time_s);
    EXPECT_EQ(c.max_storage_kb, config.max_storage_kb);
    EXPECT_EQ(c.max_single_kb, config.max_single_file_size_kb);
    // Limits alone must not switch on a point.
    EXPECT_TRUE(config.enabled_points.empty());
  }
}

// Covers the group switches, single points, and values that must not count: an unknown name, a
// number, a string and a key in the wrong case.
TEST(DumpConfigParserTest, PointsAndGroupsSwitchOnExactlyTheirNames) {
  using Names = std::set<std::string>;
  const Names local = {"audio_raw_capture", "audio_before_dsp_processed",
                       "audio_dsp_processed"};
  const Names remote = {"audio_remote_tracks", "audio_user_playout_processed"};
  // The "audio" switch is expected to equal the union of both groups, five names in all.
  Names all_audio = local;
  all_audio.insert(remote.begin(), remote.end());
  struct Case {
    const char* fields;
    Names expected;
  } cases[] = {
      {"\"audio\": true", all_audio},
      {"\"audio\": false, \"local_audio\": true", local},
      {"\"remote_audio\": true", remote},
      {"\"asr_send\": true, \"tts_receive\": true, \"asr_send_x\": true",
       {"asr_send", "tts_receive"}},
      {"\"asr_send\": 1, \"tts_receive\": \"true\"", {}},
      {"\"Audio\": true", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    DumpConfig config;
    ASSERT_TRUE(DumpConfigParser::Parse(WithTimestamp(c.fields), &config, kNow));
    // Copying into an ordered set gives both sides the same type, and the comparison then catches
    // extra points as well as missing ones.
    EXPECT_EQ(c.expected,
              Names(config.enabled_points.begin(), config.enabled_points.end()));
  }
  // Every name of the table switches itself on.
  for (const char* point : kDumpPointNames) {
    DumpConfig config;
    // Comparing with a one-element set also proves that no name in the table switches on another.
    ASSERT_TRUE(DumpConfigParser::Parse(
        WithTimestamp("\"" + std::string(point) + "\": true"), &config, kNow));
    EXPECT_EQ(Names{point},
              Names(config.enabled_points.begin(), config.enabled_points.end()));
  }
}

// Every rejection must log its own message once and leave the points empty. The extreme timestamps
// check that the distance to kNow is not computed for negative values and that an oversized
// unsigned value saturates, as the logged numbers show.
TEST(DumpConfigParserTest, RejectsBadSwitchesWithTheirError) {
  // 250 arrays inside the outer object make 251 levels, which must be refused as invalid content.
  std::string deep(250, '[');
  deep += std::string(250, ']');
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "empty content."},
      {"not json", "invalid content format."},
      {"[1, 2]", "invalid content format."},
      {"{\"timestamp\": " + std::to_string(kNow) + ", \"a\": " + deep + "}",
       "invalid content format."},
      {"{\"timestamp\": 1", "invalid content format."},
      {"{\"audio\": true}", "timestamp not found in DEBUG file."},
      {"{\"timestamp\": \"1741338301\"}", "timestamp not found in DEBUG file."},
      {"{\"timestamp\": 1741338301.5}", "timestamp not found in DEBUG file."},
      {"{\"timestamp\": " + std::to_string(kNow - 25 * 3600) + "}",
       "DEBUG file expired. ts=1741248301"},
      {"{\"timestamp\": " + std::to_string(kNow + 86401) + "}",
       "DEBUG file expired. ts=1741424702"},
      {"{\"timestamp\": 0}", "DEBUG file expired. ts=0"},
      {"{\"timestamp\": -9223372036854775808}",
       "DEBUG file expired. ts=-9223372036854775808"},
      {"{\"timestamp\": 18446744073709551615}",
       "DEBUG file expired. ts=9223372036854775807"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters to keep the deeply nested case readable.
    SCOPED_TRACE(c.text.substr(0, 80));
    test::LogCapture log;
    DumpConfig config;
    EXPECT_FALSE(DumpConfigParser::Parse(c.text, &config, kNow));
    EXPECT_EQ(1, log.Count(c.error));
    EXPECT_TRUE(config.enabled_points.empty());
  }
  // A day either way is still fine; 199 levels of nesting are read.
  std::string nested = std::string(198, '[') + std::string(198, ']');
  // Exactly 86400 seconds is accepted on both sides, while the table above rejects 86401.
  for (int64_t ts : {kNow - 86400, kNow + 86400}) {
    DumpConfig config;
    EXPECT_TRUE(DumpConfigParser::Parse(
        "{\"timestamp\": " + std::to_string(ts) + ", \"n\": " + nested +
            ", \"asr_send\": true}",
        &config, kNow));
    EXPECT_EQ(1u, config.enabled_points.count("asr_send"));
  }
}

}  // namespace
}  // namespace nuvela
