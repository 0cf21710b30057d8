/*
 * Feeds a table of texts through the tokenizer and compares the tokens in a compact string form,
 * where a leading bar marks punctuation. The helper that builds this form also checks the status,
 * the kind values and the lowered copy, so the table needs only the texts. A second test covers
 * the joiner rule at its edges and the null output.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_tokenizer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

// Tokens written as "text" for words and "|text" for punctuation.
std::vector<std::string> Tokens(const std::string& text) {
  // The leftover entry would show up in the result if Tokenize appended without clearing, even for
  // the empty text.
  std::vector<EnglishToken> tokens = {{0, "stale", "stale"}};
  EXPECT_EQ(0, EnglishTokenizer::Tokenize(text, &tokens));
  std::vector<std::string> out;
  for (const EnglishToken& t : tokens) {
    if (t.kind == 0) {
      std::string lower;
      for (char c : t.text)
        lower.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      EXPECT_EQ(lower, t.lower);
      out.push_back(t.text);
    } else {
      EXPECT_EQ(1, t.kind);
      EXPECT_EQ(t.text, t.lower);
      out.push_back("|" + t.text);
    }
  }
  return out;
}

TEST(EnglishTokenizerTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  // In "a--b" each hyphen has a letter on one side only, so neither joins and both are dropped.
  const std::vector<Case> cases = {
      {"", {}},
      {"don't well-known", {"don't", "well-known"}},
      {"-ing rock'", {"ing", "rock"}},
      {"'tis a--b", {"tis", "a", "b"}},
      {"Wait...", {"Wait", "|..."}},
      {". . .", {"|.", "|.", "|."}},
      {"Hi!?", {"Hi", "|!", "|?"}},
      {"abc123def", {"abc", "def"}},
      {"a,b;c:d", {"a", "|,", "b", "|;", "c", "|:", "d"}},
      {"x\xc3\xa9y #@ \t z", {"x", "y", "z"}},
      {"rock'n'roll", {"rock'n'roll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.tokens, Tokens(c.text));
  }
}

TEST(EnglishTokenizerTest, InnerJoinerAndNullOutput) {
  EXPECT_TRUE(IsInnerWordJoiner("a-b", 1));
  // Index 0 has no left neighbour, just as the hyphen ending "a-" has no right one.
  EXPECT_FALSE(IsInnerWordJoiner("a-b", 0));
  EXPECT_FALSE(IsInnerWordJoiner("a-", 1));
  EXPECT_FALSE(IsInnerWordJoiner("1-b", 1));
  test::OfflineLogCapture log;
  EXPECT_EQ(-1, EnglishTokenizer::Tokenize("a", nullptr));
  EXPECT_TRUE(log.Contains("English tokens must not be null"));
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
