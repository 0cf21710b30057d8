#include "sdk/voxcore/tts/offline/internal/frontend/english_rules.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"

namespace voxcore {
namespace offline {
namespace {

// Each match written with its groups and where they lie (counted back from
// the text's end, which both loops share), so that a match found at another
// place or with other groups shows.
std::string Marked(const std::cmatch& m) {
  std::string out = "<";
  for (size_t g = 0; g < m.size(); ++g) {
    out += m[g].matched
               ? m.str(g) + "@" + std::to_string(m.suffix().second - m[g].first)
               : "-";
    out += "|";
  }
  return out + ">";
}

// The anchored loop gives what the unanchored search gives, on texts built
// for the rules' edges and on random texts over the bytes they test.
TEST(EnglishRulesTest, ReplacementEqualsTheUnanchoredSearch) {
  std::vector<std::string> texts = {
      "",
      "5",
      "No. 7 and no.7, No.x, ano. 5",
      "1,234,567 and 12,3 and ,5,",
      "1/2 01/02 x1/7 3/4/5",
      "10-20 3 \xe2\x80\x93 4 a5-6 7- 8",
      "1st 22nd 3rd 12TH 4thx 100th",
      "50% 5 % 5%%",
      "3.14 -3.5 x-2.5 1.2.3",
      "-7 a-7 --7 -x",
      "BOSS ERROR xBOSS ERRORS BOSS_",
      "http://a.b/c?d=1 www.x.org WWW.Y HTTPS://Z",
      "\xe4\xb8\xad" "5" "\xe4\xb8\xad-3" "\xe2\x80\x93" "4",
  };
  const char kBytes[] = "0123456789 ,./-%\tNoBOSERthsdrwp:_a\xe2\x80\x93";
  uint32_t seed = 12345;
  for (int i = 0; i < 250; ++i) {
    std::string t;
    seed = seed * 1664525u + 1013904223u;
    const int length = static_cast<int>(seed >> 27);  // 0 ... 31
    for (int k = 0; k < length; ++k) {
      seed = seed * 1664525u + 1013904223u;
      t.push_back(kBytes[(seed >> 16) % (sizeof(kBytes) - 1)]);
    }
    texts.push_back(t);
  }
  for (const EnglishRule* rule : GetEnglishRules().All()) {
    SCOPED_TRACE(rule->pattern);
    for (const std::string& text : texts) {
      ASSERT_EQ(RegexReplaceEach(text, rule->regex, Marked),
                ReplaceEnglishRule(text, *rule, Marked))
          << "text \"" << text << "\"";
    }
  }
}

TEST(EnglishRulesTest, UnmatchedTextComesBackWhole) {
  const std::string text = "no digits here, nor keywords";
  for (const EnglishRule* rule : GetEnglishRules().All())
    EXPECT_EQ(text, ReplaceEnglishRule(text, *rule, Marked)) << rule->pattern;
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
