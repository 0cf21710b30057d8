/*
 * Checks both code tables value by value and the offline text id in both directions. The parser
 * gets hand-written inputs, good and bad, and then the encoder's own output, which holds the two
 * functions to one format.
 */
#include "sdk/voxcore/tts/internal/tts_completion_codes.h"

#include <stdint.h>

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(TtsCompletionCodesTest, MapsEveryEngineValue) {
  struct Case {
    int32_t value;
    int32_t offline;
    int32_t online;
  };
  // One row drives both mappings. 7 is the first value past the end of both tables; -1 and the
  // int32_t limits test the range checks on either side.
  const Case cases[] = {
      {0, 0, 0},       {1, 101, 200},   {2, 2, 2},       {3, 102, 1},
      {4, 103, 203},   {5, 104, 201},   {6, 105, 202},   {7, 100, 200},
      {-1, 100, 200},  {kMin, 100, 200}, {kMax, 100, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MapOfflineStatus(c.value), c.offline);
    EXPECT_EQ(MapOnlineCode(c.value), c.online);
  }
}

TEST(TtsCompletionCodesTest, ParsesOfflineTextIds) {
  struct Case {
    std::string encoded;
    bool ok;
    int32_t turn;
    std::string text_id;
  };
  // 4294967297 is 2^32 + 1, which leaves 1 in the low 32 bits; 2147483648 is 2^31, the bit pattern
  // of the smallest int32_t. The row with a NUL gives its lengths, because a plain literal would
  // end there.
  const Case cases[] = {
      {"7#t1", true, 7, "t1"},
      {"  \t7#t1", true, 7, "t1"},
      {"+7#a", true, 7, "a"},
      {"-3#x", true, -3, "x"},
      {"7#", true, 7, ""},
      {"7#a#b", true, 7, "a#b"},
      {"007#a/..", true, 7, "a/.."},
      {"4294967297#x", true, 1, "x"},  // low 32 bits of the number
      {"2147483648#x", true, kMin, "x"},
      {std::string("5#a\0b", 5), true, 5, std::string("a\0b", 3)},
      {"", false, 0, ""},
      {"7", false, 0, ""},
      {"#t", false, 0, ""},
      {"+#t", false, 0, ""},
      {"7 #t", false, 0, ""},
      {"a7#t", false, 0, ""},
      {"7a#t", false, 0, ""},
      {"--7#t", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    // Marker values that a refused text must leave in place.
    int32_t turn = 99;
    std::string text_id = "untouched";
    ASSERT_EQ(ParseOfflineTextId(c.encoded, &turn, &text_id), c.ok);
    if (c.ok) {
      EXPECT_EQ(turn, c.turn);
      EXPECT_EQ(text_id, c.text_id);
    } else {
      EXPECT_EQ(turn, 99);
      EXPECT_EQ(text_id, "untouched");
    }
  }
}

TEST(TtsCompletionCodesTest, EncodedTextIdsParseBack) {
  for (int32_t turn : {0, 1, -1, 12345, kMin, kMax}) {
    // Ids that hold "#" themselves, one of them looking like an encoded id, prove that only the
    // first "#" separates.
    for (const std::string& id : {std::string(), std::string("t#1"),
                                  std::string(" 9#x")}) {
      const std::string encoded = EncodeOfflineTextId(turn, id);
      SCOPED_TRACE(encoded);
      int32_t parsed_turn = 0;
      std::string parsed_id;
      ASSERT_TRUE(ParseOfflineTextId(encoded, &parsed_turn, &parsed_id));
      EXPECT_EQ(parsed_turn, turn);
      EXPECT_EQ(parsed_id, id);
    }
  }
  EXPECT_EQ(EncodeOfflineTextId(7, "t1"), "7#t1");
}

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
