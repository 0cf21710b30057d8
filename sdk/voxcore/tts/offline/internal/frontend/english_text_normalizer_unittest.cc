/*
 * Compares whole input strings with their expected readings, and calls the number-word helpers
 * directly. The normaliser tests share one set of resources that is loaded once for the suite and
 * only read afterwards, so no case depends on another having run. Failure cases look at the return
 * status, and where it matters at the emptied output and the captured log text too.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_text_normalizer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

class EnglishTextNormalizerTest : public testing::Test {
 protected:
  // The pack is filled first because the resources are loaded from it. A failed ASSERT_EQ leaves
  // this function at once, so the second load is not tried on a pack that did not load.
  static void SetUpTestSuite() {
    pack_ = new CommonResourcePack;
    resources_ = new EnglishG2pResources;
    ASSERT_EQ(0, test::LoadEnglishPack(test::SmallEnglishResources(), pack_));
    ASSERT_EQ(0, LoadEnglishG2pResources(resources_, *pack_));
  }
  static void TearDownTestSuite() {
    delete resources_;
    delete pack_;
  }

  static CommonResourcePack* pack_;
  static EnglishG2pResources* resources_;
};

CommonResourcePack* EnglishTextNormalizerTest::pack_ = nullptr;
EnglishG2pResources* EnglishTextNormalizerTest::resources_ = nullptr;

// Expected readings written by hand from the reading rules.
TEST_F(EnglishTextNormalizerTest, Readings) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  // Several rows pin down the order of the passes. "1990-2000" is spoken in full because ranges
  // use plain cardinals, while a lone 1999 reads as a year. In "2024-01-15" the range pass takes
  // the first two numbers and leaves 15 for a later pass. "$1.999" gives ninety-nine cents and a
  // separate "nine", since currency takes two minor digits.
  const std::vector<Case> cases = {
      // Money: one major unit is singular in every currency.
      {"$5", "five dollars"},
      {"$1", "one dollar"},
      {"$.5", "five cents"},
      {"$0", "zero dollars"},
      {"$0.00", "zero dollars"},
      {"$", "$"},
      {"$ 7", "seven dollars"},
      {"$1.05", "one dollar, five cents"},
      {"$1.01", "one dollar, one cent"},
      {"\xc2\xa5" "5.25", "five yen"},
      {"\xc2\xa5" "1", "one yen"},
      {"$1.999", "one dollar, ninety-nine centsnine"},
      {"\xc2\xa3" "1", "one pound"},
      {"\xc2\xa3" "2", "two pounds"},
      {"\xc2\xa3" "1.50", "one pound, fifty pence"},
      {"\xc2\xa3" "1999", "nineteen ninety-nine pounds"},
      {"\xe2\x82\xac" "3", "three euros"},
      {"KR10", "ten krones"},
      {"pay kr 2", "pay two krones"},
      {"skr10", "skrten"},
      {"kr10x", "krtenx"},
      // Fractions and ranges.
      {"1/2", "a half"},
      {"01/02", "a half"},
      {"1/7", "one seventh"},
      {"3/7", "three sevenths"},
      {"7/8", "seven eighths"},
      {"1990-2000", "one thousand nine hundred ninety to two thousand"},
      // Ordinals, percent, decimals, signs.
      {"12TH", "twelfth"},
      {"100th", "one hundredth"},
      {"3th", "third"},
      {"21st", "twenty-first"},
      {"20th", "twentieth"},
      {"50%", "fifty percent"},
      {"3.14", "three point fourteen"},
      {"-3.5", "minus three point five"},
      {"-7", "minus seven"},
      // Integers.
      {"1,234,567",
       "one million, two hundred thirty-four thousand, five hundred "
       "sixty-seven"},
      {"No. 7", "number seven"},
      {"no.7", "number seven"},
      {"10:30", "ten:thirty"},
      {"2024-01-15", "two thousand twenty-four to one-fifteen"},
      {"0", "zero"},
      {"7", "seven"},
      {"1000", "one thousand"},
      {"1001", "ten oh one"},
      {"1900", "nineteen hundred"},
      {"1905", "nineteen oh five"},
      {"1999", "nineteen ninety-nine"},
      {"2000", "two thousand"},
      {"2005", "two thousand five"},
      {"2010", "twenty ten"},
      {"2500", "twenty-five hundred"},
      {"3000", "three thousand"},
      {"12345", "twelve thousand, three hundred forty-five"},
      {"1000001", "one million one"},
      {"1" + std::string(35, '0'), "one hundred decillion"},
      {"1" + std::string(32, '0') + "7", "one decillion seven"},
      {"abc123", "abcone hundred twenty-three"},
      // Addresses.
      {"see www.example.com/a?b=1 now", "see   now"},
      {"HTTPS://x.org", " "},
      {"mail a.b@c.d.com", "mail a.b at c dot d dot com"},
      {"me@host.com, you_2@x-y.org.", "me at host dot com, you_two at x-y dot org."},
      {"a@b.c x@y @a.com a@.com", "a@b.c x@y @a.com a@.com"},
      {"a@b.com@c.org q@w.co9", "a at b dot com@c.org q at w dot conine"},
      // Words.
      {"BOSS ERROR BOSSY", "boss error BOSSY"},
      {"API and APIs", "API and API"},
      {"GPU GPUs GPUx", "graphics unit graphics unit GPUx"},
      {"Dr. Smith", "doctor Smith"},
      {"DR smith, dr, Dr!", "doctor smith, doctor, doctor!"},
      {"Dr.-Ing", "Dr.-Ing"},
      {"drive", "drive"},
      {"etc etcx", "et cetera etcx"},
      {"plain words stay", "plain words stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts non-empty, so a call that appended to the output without clearing it would show.
    std::string out = "stale";
    EXPECT_EQ(0, EnglishTextNormalizer::Normalize(resources_, c.text, &out));
    EXPECT_EQ(c.normalized, out);
  }
  // Without resources no entry pass runs.
  std::string out;
  // The number passes need no resources, so 5 is still read while "API" and "dr." stay.
  EXPECT_EQ(0, EnglishTextNormalizer::Normalize(nullptr, "API dr. 5", &out));
  EXPECT_EQ("API dr. five", out);
}

TEST_F(EnglishTextNormalizerTest, Failures) {
  test::OfflineLogCapture log;
  std::string out = "stale";
  // A 1 and 36 zeros make 37 digits, one more than the limit. The row in Readings with a 1 and 35
  // zeros covers the longest number accepted.
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize(
                    resources_, "x 1" + std::string(36, '0'), &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("English number exceeds g2p-en normalization range"));
  // Here 38 digits follow letters directly, so an overlong number inside a word has to fail as
  // well.
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize(resources_, "ab9" + std::string(37, '1'), &out));
  // The byte 0xFF cannot occur in UTF-8, so the decoder turns the text down before any pass runs.
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize(resources_, "a\xff", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize(resources_, "a", nullptr));
  EXPECT_TRUE(log.Contains("normalized English text must not be null"));
  // Resources that were never loaded are an error, unlike a null pointer, which only skips the
  // entry passes.
  EnglishG2pResources unloaded;
  EXPECT_EQ(-1, EnglishTextNormalizer::Normalize(&unloaded, "a", &out));
  EXPECT_TRUE(log.Contains("English normalization resources are not initialized"));
}

TEST(EnglishNumberWordsTest, Helpers) {
  EXPECT_EQ("0", StripLeadingZeros("000"));
  EXPECT_EQ("12", StripLeadingZeros("0012"));
  EXPECT_EQ("one thousand two hundred thirty-four", CardinalWords("1234"));
  // This is the largest value CardinalWords spells out. One more, ten to the twelfth, comes back
  // as digits, and OrdinalWords then only appends "th".
  EXPECT_EQ("nine hundred ninety-nine billion nine hundred ninety-nine million "
            "nine hundred ninety-nine thousand nine hundred ninety-nine",
            CardinalWords("999999999999"));
  EXPECT_EQ("1000000000000", CardinalWords("1000000000000"));
  EXPECT_EQ("1000000000000th", OrdinalWords("1000000000000"));
  EXPECT_EQ("ninety-nine", TwoDigitWords(99));
  EXPECT_EQ("one hundred five", ThreeDigitWords(105));
  bool ok = true;
  // The final group is 100, so a comma precedes it; in 2099 it is 99, so a space does. Grouped
  // reading has no year style, hence not "twenty ninety-nine".
  EXPECT_EQ("one million, one hundred", GroupedNumberWords("1000100", &ok));
  EXPECT_EQ("two thousand ninety-nine", GroupedNumberWords("2099", &ok));
  // Checked before the overlong call, because the helper only clears the flag and otherwise leaves
  // it alone.
  EXPECT_TRUE(ok);
  const std::string big(37, '9');
  EXPECT_EQ(big, GroupedNumberWords(big, &ok));
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
