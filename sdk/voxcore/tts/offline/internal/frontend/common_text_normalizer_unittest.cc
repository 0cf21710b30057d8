/*
 * Checks the normaliser through its public Normalize call: a table of input and expected output,
 * the two error returns, and a second run over its own output. The table pairs most rewrites with
 * close inputs that must stay as they are.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/common_text_normalizer.h"

#include <string>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

std::string Normalized(const std::string& text) {
  // The old content shows that Normalize replaces the output rather than appending to it; the
  // empty input case depends on this.
  std::string out = "stale";
  EXPECT_EQ(0, CommonTextNormalizer().Normalize(text, &out));
  return out;
}

TEST(CommonTextNormalizerTest, Cases) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\r\rb", "a\n\nb"},
      {"a\u2028b\u2029c", "a\nb\nc"},
      {"你好……再见", "你好. 再见"},
      {"wait...what", "wait. what"},
      {"wait... what", "wait. what"},
      {"the end...", "the end."},
      {"a\u2025b\u22EFc", "a. b. c"},
      {"a.．.b", "a. b"},
      {"x.y", "x.y"},
      {"好．", "好."},
      {"１．５", "1.5"},
      {"don\u2019t", "don't"},
      {"\u2018quoted\u2019", "\u2018quoted\u2019"},
      {"a \u2019b", "a \u2019b"},
      {"ｄｏｎ\u2019ｔ", "don\u2019t"},
      {"ＡＢＣ ｘｙｚ ０１９", "ABC xyz 019"},
      {"a\u3000b\u00A0c\u2003d\tz", "a b c d z"},
      {"1\u20132 a\u2012b c\u2015d", "1\u20142 a\u2014b c\u2014d"},
      {"- item", " item"},
      {"\n- item", "\n item"},
      {"well-known", "well-known"},
      {"a - b", "a  b"},
      {"中- 文", "中- 文"},
      {"a -b", "a -b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, Normalized(c.text));
  }
}

TEST(CommonTextNormalizerTest, Errors) {
  test::OfflineLogCapture log;
  EXPECT_EQ(-1, CommonTextNormalizer().Normalize("a", nullptr));
  EXPECT_TRUE(log.Contains("normalized must not be null"));
  std::string out = "stale";
  // 0xC0 can never start a UTF-8 sequence. It follows two valid bytes, hence byte 2 in the
  // message.
  EXPECT_EQ(-1, CommonTextNormalizer().Normalize("ok\xC0", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("invalid UTF-8 at byte 2: invalid leading byte"));
}

// The inputs include forms the passes leave alone: "。。" is not a dot run, and "－" does not become
// "-", so a second run finds no new list dash.
TEST(CommonTextNormalizerTest, IsIdempotentOnItsOwnOutput) {
  const std::string inputs[] = {"Ｈｉ…there\r\n- ok", "一……二。。三", "a - - b",
                                "x\u3000\u3000y...", "－ ａ"};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    std::string once = Normalized(in);
    EXPECT_EQ(once, Normalized(once));
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
