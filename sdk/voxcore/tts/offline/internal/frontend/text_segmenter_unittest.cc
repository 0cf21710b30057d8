/*
 * Pins the cutting rules and the regex replacement loop by exact expected output. Sentence cases
 * go through Split, which also checks that the pieces join back to the input, so an expected list
 * says purely where the cuts fall. Group cases go through BuildGroups, which has no such check
 * because whitespace at the ends of a group is dropped. Failures are told apart by the captured
 * log text, since the return value is -1 for them all. The replacement tests end with a rule
 * shared between threads and a very long match on a small stack.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using Groups = std::vector<std::vector<std::string>>;
using testing::ElementsAre;

// Default limits come from the struct's initialisers, 80/240 for groups and 24/72 for clauses. The
// checks are non-fatal, so the pieces are returned for the caller's comparison even when a check
// here fails.
std::vector<std::string> Split(const std::string& text,
                               int mode,
                               TextSegmenterLimits limits = {}) {
  std::vector<std::string> out;
  EXPECT_EQ(0, SplitSentences(text, mode, limits, &out));
  std::string joined;
  for (const std::string& s : out)
    joined += s;
  EXPECT_EQ(text, joined) << "the pieces must cover the text";
  return out;
}

// Joining the groups would not give the text back: " Hi, you. Go! " loses its outer spaces and the
// one before "Go!".
Groups BuildGroups(const std::string& text, TextSegmenterLimits limits = {}) {
  Groups groups;
  EXPECT_EQ(0, TextSegmenter(limits).BuildSynthesisGroups(text, &groups));
  return groups;
}

// Mode 1 throughout. The space after a sentence end opens the next piece rather than closing the
// last, hence " He left." with its leading blank.
TEST(SplitSentencesTest, SentenceBoundaries) {
  struct Case {
    const char* text;
    std::vector<std::string> sentences;
  } cases[] = {
      // Abbreviations and initials do not end sentences; plain words do.
      {"Dr. Smith is here. He left.", {"Dr. Smith is here.", " He left."}},
      {"Use e.g. this one. Ok", {"Use e.g. this one.", " Ok"}},
      {"I met J. Smith today", {"I met J. Smith today"}},
      {"Mr. A and Mrs. B and Prof. C", {"Mr. A and Mrs. B and Prof. C"}},
      {"St. X vs. Y etc. Z", {"St. X vs. Y etc. Z"}},
      {"It is no. 5 in the U.S. now", {"It is no. 5 in the U.S. now"}},
      {"the end. the start", {"the end.", " the start"}},
      // An abbreviation before nothing but spaces still ends the sentence.
      {"Ask Dr.  ", {"Ask Dr.  "}},
      {"I like it. 我也是", {"I like it.", " 我也是"}},
      // Decimals, thousands, clock times and domains hold together.
      {"Pi is 3.14 today. Yes", {"Pi is 3.14 today.", " Yes"}},
      {"It costs 1,000 yuan today", {"It costs 1,000 yuan today"}},
      {"Meet at 10:30 sharp", {"Meet at 10:30 sharp"}},
      {"See example.com/a?b=1 now", {"See example.com/a?b=1 now"}},
      {"Open http://x/?q=1!v now", {"Open http://x/?q=1!v now"}},
      {"Visit www.site.org. Bye", {"Visit www.site.org.", " Bye"}},
      {"Great! Thanks", {"Great!", " Thanks"}},
      {"Wait!!! Really?", {"Wait!!!", " Really?"}},
      // Runs of ellipses end once, after the last.
      {"你好……再见", {"你好……", "再见"}},
      {"好\u2025\u2025走", {"好\u2025\u2025", "走"}},
      {"嗯...好", {"嗯...", "好"}},
      // Closing marks stay with the sentence they end.
      {"他说：“好。”然后走了", {"他说：“好。”", "然后走了"}},
      {"He said \"hi.\" Then", {"He said \"hi.\"", " Then"}},
      {"（好！）走", {"（好！）", "走"}},
      {"第一行\n第二行", {"第一行\n", "第二行"}},
      {"a\r\nb", {"a\r\n", "b"}},
      // A full-width full stop between letters or before a digit holds.
      {"ａ．ｂ和１．５。", {"ａ．ｂ和１．５。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.sentences, Split(c.text, 1));
  }
}

TEST(SplitSentencesTest, EveryAbbreviationHoldsBeforeAWord) {
  // The inner dots of "e.g" and "U.S" are written out, while the final dot is appended below.
  // "mrs" next to "Mrs" shows that a lower-case spelling holds too.
  const char* const kWords[] = {"Mr",  "Mrs", "Ms",  "Dr",  "Prof", "Sr",
                                "Jr",  "St",  "vs",  "No",  "Lv",   "etc",
                                "e.g", "i.e", "U.S", "U.K", "A",    "mrs"};
  for (const char* word : kWords) {
    SCOPED_TRACE(word);
    // For "Dr" this gives "see Dr. 5 more", which has to stay in one piece.
    const std::string text = std::string("see ") + word + ". 5 more";
    EXPECT_THAT(Split(text, 1), ElementsAre(text));
    // Before the end of the text (or a mark) the abbreviation ends it.
    const std::string last = std::string("see ") + word + ".";
    // Here a quote, not a word, follows the space, so "see Dr." is cut off and the space goes with
    // the quote.
    EXPECT_THAT(Split(last + " \"x", 1), ElementsAre(last, " \"x"));
  }
  // A lower-case single letter is no initial; a longer word is no
  // abbreviation.
  EXPECT_THAT(Split("see b. Next", 1), ElementsAre("see b.", " Next"));
  // One letter more than "Dr" is enough to lose the exception, so the whole word is compared and
  // not its beginning.
  EXPECT_THAT(Split("see Drs. Next", 1), ElementsAre("see Drs.", " Next"));
}

TEST(SplitSentencesTest, ModeOneJoinsUpToThreeClauses) {
  // The third comma closes the first piece by count. The full stop closes the second after two
  // clauses, and the count starts again for the unpunctuated rest.
  EXPECT_THAT(Split("一，二，三，四，五。六", 1),
              ElementsAre("一，二，三，", "四，五。", "六"));
  EXPECT_THAT(Split("a, b; c, d", 1), ElementsAre("a, b; c,", " d"));
}

TEST(SplitSentencesTest, ModeZeroCutsAtTheLastClausePunctuationWithinBudget) {
  // In field order: 4 ideographs or 12 Latin characters for a group, 2 or 6 for a clause.
  TextSegmenterLimits small{4, 12, 2, 6};
  // Punctuation does not count, so the first clause costs 3/4. Adding the next would make 6/4,
  // over budget, and the cut falls back to the comma between them.
  EXPECT_THAT(Split("一二三，四五六，七八九。十", 0, small),
              ElementsAre("一二三，", "四五六，", "七八九。", "十"));
  // ":" is a soft cut in mode 0, a protected clock time is not.
  EXPECT_THAT(Split("一二：三四五六10:30", 0, small),
              ElementsAre("一二：", "三四五六10:30"));
  // Without punctuation the piece stays whole however long.
  EXPECT_THAT(Split("一二三四五六七", 0, small), ElementsAre("一二三四五六七"));
}

TEST(SplitSentencesTest, BlankPiecesMerge) {
  // A line feed normally ends a piece, but one holding nothing except whitespace is not emitted
  // alone: the leading blanks join the sentence after them, the trailing ones the sentence before.
  EXPECT_THAT(Split("  \n你好。  ", 1), ElementsAre("  \n你好。  "));
  EXPECT_THAT(Split(" \n \n", 1), ElementsAre(" \n \n"));
  EXPECT_THAT(Split("好。\n\n走。", 0), ElementsAre("好。\n\n", "走。"));
  EXPECT_TRUE(Split("", 1).empty());
}

TEST(SplitSentencesTest, Errors) {
  struct Case {
    const char* text;
    int mode;
    TextSegmenterLimits limits;
    bool null_output;
    const char* message;
  } cases[] = {
      {"a", 1, {}, true, "sentences must not be null"},
      {"a", 1, {0, 240, 24, 72}, false, "invalid text segmenter limits"},
      {"a", 0, {80, 240, 24, 0}, false, "invalid text segmenter limits"},
      {"a", 2, {}, false, "invalid text segmenter mode"},
      {"a", -1, {}, false, "invalid text segmenter mode"},
      {"a\xFF", 1, {}, false, "invalid leading byte"},
  };
  // The two zero limits sit in different fields, one tried with mode 1 and one with mode 0, and
  // both are refused with the same message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::OfflineLogCapture log;
    // The old content proves that a failing call clears the output too.
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(-1, SplitSentences(c.text, c.mode, c.limits,
                                 c.null_output ? nullptr : &out));
    // In the null case this vector was never passed in, so it still holds "stale" and must not be
    // checked.
    if (!c.null_output) {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    // One failure has to give one log entry, not one per layer it passes through.
    EXPECT_EQ(1, log.ErrorCount());
  }
}

TEST(BuildSynthesisGroupsTest, ThreeClausesPerGroupAndBoundariesCloseEarly) {
  std::string text;
  for (int i = 0; i < 30; ++i)
    text += "你好，";
  // Three clauses hold 6 ideographs, far below the limit of 80, so it is the count of three that
  // closes a group and 30 clauses give 10 groups.
  Groups groups = BuildGroups(text);
  ASSERT_EQ(10u, groups.size());
  for (const auto& g : groups)
    EXPECT_THAT(g, ElementsAre("你好，", "你好，", "你好，"));

  // A sentence end closes the first group at two segments, although a third would have fitted.
  EXPECT_EQ((Groups{{"一，", "二。"}, {"三，", "四"}}),
            BuildGroups("一，二。三，四"));
  // Whitespace is stripped at the ends of a group only.
  EXPECT_EQ((Groups{{"Hi,", " you."}, {"Go!"}}), BuildGroups(" Hi, you. Go! "));
  EXPECT_TRUE(BuildGroups("").empty());
  EXPECT_TRUE(BuildGroups(" \n ").empty());
}

TEST(BuildSynthesisGroupsTest, GroupBudgetClosesAGroup) {
  // The clause limits keep their default values, so the group limit of 4 ideographs is the one
  // under test.
  TextSegmenterLimits small{4, 12, 24, 72};
  // The first two clauses cost 3/4. The third would bring the group to 5/4, so it opens a new one
  // before the count of three is reached.
  EXPECT_EQ((Groups{{"一二，", "三，"}, {"四五，"}}),
            BuildGroups("一二，三，四五，", small));
}

TEST(BuildSynthesisGroupsTest, OverlongClausesAreCut) {
  // The clauses below are within the clause limits but over this group budget. In the whitespace
  // case, "aaaa bbbb cccc" costs exactly 12/12 and still fits, so the cut comes after it and the
  // space there is dropped.
  TextSegmenterLimits small{4, 12, 24, 72};
  struct Case {
    const char* text;
    Groups groups;
  } cases[] = {
      // At the last clause punctuation...
      {"一二三：四五六七", {{"一二三："}, {"四五六七"}}},
      // ...else at the last whitespace...
      {"aaaa bbbb cccc dd", {{"aaaa bbbb cccc"}, {"dd"}}},
      // ...else anywhere.
      {"一二三四五六", {{"一二三四"}, {"五六"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.groups, BuildGroups(c.text, small));
  }

  std::string long_clause;
  for (int i = 0; i < 200; ++i)
    long_clause += "中";
  // The pieces are filled up to the group limit of 80, not the clause limit of 24: 200 splits into
  // 80, 80 and 40.
  Groups groups = BuildGroups(long_clause);
  ASSERT_EQ(3u, groups.size());
  const size_t sizes[] = {80, 80, 40};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(1u, groups[i].size());
    // The ideograph takes three bytes in UTF-8, and size() counts bytes.
    EXPECT_EQ(sizes[i] * 3, groups[i][0].size());
  }
}

TEST(BuildSynthesisGroupsTest, NonLastSegmentsEndAtAClauseCut) {
  const std::string text =
      "今天天气很好，我们去公园散步吧；路上有花、有草、有树，还有小鸟在唱歌。"
      "He said, \"Let's go; it's fine,\" and we went! 然后，大家一起回家了，"
      "时间是10:30，价格是1,000元；见www.a.com, ok.";
  Groups groups = BuildGroups(text);
  ASSERT_FALSE(groups.empty());
  // Full-width comma, full-width semicolon, ideographic comma and the two ASCII forms. Sentence
  // ends are left out because they close a group, so they cannot end a segment that has another
  // after it.
  const std::vector<uint32_t> cuts = {0xFF0C, 0xFF1B, 0x3001, ',', ';'};
  for (const auto& g : groups) {
    ASSERT_LE(g.size(), 3u);
    // Written as i + 1 < size because size() - 1 would wrap round for an empty group.
    for (size_t i = 0; i + 1 < g.size(); ++i) {
      SCOPED_TRACE(g[i]);
      std::vector<DecodedCodePoint> cps;
      ASSERT_EQ(0, DecodeUtf8(g[i], &cps));
      size_t k = cps.size();
      // A closing quote stays with the segment it ends, as in "it's fine,\"", so the cut mark has
      // to be looked for behind quotes and spaces.
      while (k > 0 && (cps[k - 1].code_point == '"' ||
                       cps[k - 1].code_point == ' '))
        --k;
      ASSERT_GT(k, 0u);
      EXPECT_THAT(cuts, testing::Contains(cps[k - 1].code_point));
    }
  }
}

TEST(BuildSynthesisGroupsTest, Errors) {
  test::OfflineLogCapture log;
  EXPECT_EQ(-1, TextSegmenter({}).BuildSynthesisGroups("a", nullptr));
  EXPECT_TRUE(log.Contains("synthesis groups must not be null"));
  Groups groups = {{"stale"}};
  EXPECT_EQ(-1,
            TextSegmenter({80, 0, 24, 72}).BuildSynthesisGroups("a", &groups));
  EXPECT_TRUE(groups.empty());
  EXPECT_TRUE(log.Contains("invalid text segmenter limits"));
  groups = {{"stale"}};
  // The first two bytes of a three-byte character, so the decoder runs out of text.
  EXPECT_EQ(-1, TextSegmenter({}).BuildSynthesisGroups("\xE4\xB8", &groups));
  EXPECT_TRUE(groups.empty());
  EXPECT_TRUE(log.Contains("truncated three-byte sequence"));
}

// Makes the extent of a match visible in the result. A call for an empty match would leave "[]",
// which none of the expected strings contains.
std::string Bracket(const std::cmatch& m) {
  return "[" + m.str(0) + "]";
}

// "xxx" and "axx" differ under "\\bx" because a resumed search sees no byte before its start,
// whereas in "axx" the "a" belongs to the same search and denies the boundary.
TEST(RegexReplaceEachTest, EachSearchStartsAfreshAtTheResumePoint) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* expected;
  } cases[] = {
      {"^a", "aaab", "[a][a][a]b"},
      {"\\bx", "xxx", "[x][x][x]"},
      {"\\bx", "axx", "axx"},
      {"a(?=b)", "aab", "a[a]b"},
      // The lookahead sees past the end of the match, to the text's end.
      {"\\d+(?=元$)", "12元", "[12]元"},
      {"\\d+(?!\\d)", "12 345", "[12] [345]"},
      {"\\s", "a b\tc", "a[ ]b[\t]c"},
      // \d is ASCII only: full-width digits are left alone.
      {"\\d", "1１", "[1]１"},
      {"[a-z]+", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::regex re = MakeRuleRegex(c.pattern);
    EXPECT_EQ(c.expected, RegexReplaceEach(c.text, re, Bracket));
  }
}

TEST(RegexReplaceEachTest, EmptyMatchesCopyOneCodePointAndGoOn) {
  // This pattern matches emptily wherever there is no "x", so "a" and "b" are copied one at a time
  // before the real match is found.
  std::regex re = MakeRuleRegex("x*");
  EXPECT_EQ("ab[x]", RegexReplaceEach("abx", re, Bracket));
  EXPECT_EQ("中é[xx]", RegexReplaceEach("中éxx", re, Bracket));
  EXPECT_EQ("", RegexReplaceEach("", re, Bracket));
}

TEST(RegexReplaceEachTest, BadPatternsMatchNothing) {
  // An unclosed group, a back-reference and a reversed range. The text starts with "aa" so that an
  // accepted back-reference would show up as "[aa]".
  for (const char* pattern : {"(", "(a)\\1", "[z-a]"}) {
    SCOPED_TRACE(pattern);
    test::OfflineLogCapture log;
    std::regex re = MakeRuleRegex(pattern);
    EXPECT_EQ("aa(z", RegexReplaceEach("aa(z", re, Bracket));
    EXPECT_TRUE(log.Contains("invalid normalization rule")) << log.Text();
  }
}

// The rule swallows blanks before the sign, so "5%" and "12 %" both come out with a single space
// before "percent".
std::string RuleOnce(const std::string& text) {
  // First use races between the threads: the compile happens once.
  static const std::regex re = MakeRuleRegex("(\\d+)\\s*%");
  return RegexReplaceEach(text, re, [](const std::cmatch& m) {
    return m.str(1) + " percent";
  });
}

TEST(RegexReplaceEachTest, RulesAreSharedAcrossThreads) {
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop variable moves on. Each thread writes its
    // own element of a vector that is already at full size, so no lock is needed.
    threads.emplace_back([t, &results] {
      for (int i = 0; i < 50; ++i)
        results[t] = RuleOnce("up 5% and 12 % on day " + std::to_string(t));
    });
  }
  // The results may be read only after all threads have been joined.
  for (std::thread& t : threads)
    t.join();
  for (size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ("up 5 percent and 12 percent on day " + std::to_string(t),
              results[t]);
  }
}

// Carries input and output through the void pointer of a pthread entry. It lives in the test's
// frame, which outlasts the thread because the test joins it.
struct LongRunJob {
  std::string text;
  std::string result;
  int calls = 0;
};

void* RunLongRun(void* arg) {
  auto* job = static_cast<LongRunJob*>(arg);
  static const std::regex re = MakeRuleRegex("[a-z]+(?=!)");
  // The lookahead makes the match run up to the "!". Returning its length instead of its text
  // keeps the result short enough to compare.
  job->result = RegexReplaceEach(job->text, re, [job](const std::cmatch& m) {
    ++job->calls;
    return std::to_string(m.length(0));
  });
  return nullptr;
}

TEST(RegexReplaceEachTest, AMegabyteRunFitsASmallThreadStack) {
  LongRunJob job;
  job.text = std::string(1 << 20, 'a') + "!";
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  // The stack size of a secondary thread on the phone.
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 512 * 1024));
  // Plain pthreads are used because std::thread has no way to set a stack size.
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, &RunLongRun, &job));
  ASSERT_EQ(0, pthread_join(thread, nullptr));
  pthread_attr_destroy(&attr);
  EXPECT_EQ(1, job.calls);
  // The "!" is looked at but not consumed, so it is copied behind the length, giving "1048576!".
  EXPECT_EQ(std::to_string(1 << 20) + "!", job.result);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
