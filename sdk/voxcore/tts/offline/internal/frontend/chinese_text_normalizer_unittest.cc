/*
 * Checks the Chinese number readers, the run and document rules, and the matching layer that
 * applies each rule. The reader and rule tests are mostly tables of input and expected UTF-8 text
 * driven by one loop, so a new case is one more row. The last two tests hold no expected text:
 * they run every rule of ChineseRunRules and ChineseDocumentRules beside a reference, first the
 * library's own ECMAScript matcher, then the plain replacement loop. A rule added to either list
 * is therefore covered by them at once, though new syntax in it may need new probes or pieces.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"

#include <string.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_rule_patterns.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

struct ReaderCase {
  const char* input;
  const char* expected;
};

// Takes a std::function because the readers have different parameter lists; each caller wraps its
// reader in a lambda that fixes the extra arguments.
void ExpectReader(const std::function<std::string(const std::string&)>& read,
                  std::initializer_list<ReaderCase> cases) {
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.input);
    // One side is a std::string, so the contents are compared, not the pointers.
    EXPECT_EQ(c.expected, read(c.input));
  }
}

// Pins where 零 and 一十 appear. A skipped place reads as one 零 (1001 一千零一), and 10 is 十 alone but 一十
// after a higher digit (110, 1010). The two long rows at the end sit on the 64-bit limit:
// 18446744073709551615 is the largest value that is read, and one more comes back as its own
// digits.
TEST(ChineseNumberReadersTest, Integers) {
  ExpectReader([](const std::string& s) { return ReadNumber(s); },
               {{"0", "零"},
                {"10", "十"},
                {"15", "十五"},
                {"100", "一百"},
                {"110", "一百一十"},
                {"1000", "一千"},
                {"1001", "一千零一"},
                {"1010", "一千零一十"},
                {"1100", "一千一百"},
                {"1101", "一千一百零一"},
                {"1110", "一千一百一十"},
                {"10000", "一万"},
                {"10001", "一万零一"},
                {"10100", "一万零一百"},
                {"11000", "一万一千"},
                {"100000", "十万"},
                {"110000", "十一万"},
                {"100010", "十万零一十"},
                {"1000000", "一百万"},
                {"12345678", "一千二百三十四万五千六百七十八"},
                {"100000000", "一亿"},
                {"100000001", "一亿零一"},
                {"100000010", "一亿零十"},
                {"100010000", "一亿一万"},
                {"10000000000000000", "一亿亿"},
                {"18446744073709551615",
                 "一千八百四十四亿六千七百四十四万零七百三十七亿"
                 "九百五十五万一千六百一十五"},
                {"18446744073709551616", "18446744073709551616"},
                {"99999999999999999999", "99999999999999999999"}});
}

// Leading zeros and trailing zeros of the fraction are dropped, and a fraction of zeros takes its
// point with it (3.00 reads 三). A missing integer part reads 零. Whatever is not wholly a number,
// including a lone sign and the empty string, comes back unchanged rather than partly read.
TEST(ChineseNumberReadersTest, Numbers) {
  ExpectReader([](const std::string& s) { return ReadNumber(s); },
               {{"007", "七"},
                {"3.50", "三点五"},
                {"3.00", "三"},
                {".5", "零点五"},
                {"-.5", "负零点五"},
                {"-12", "负十二"},
                {"100.05", "一百点零五"},
                {"-", "-"},
                {"", ""},
                {"12a", "12a"},
                {"1.2.3", "1.2.3"},
                {"1.5a", "1.5a"},
                {"1.a0", "1.a0"}});
}

// Whether 二 becomes 两 depends on both neighbours. In 22000 the 二 before 万 starts the reading and
// changes, while in 220000 a 十 stands before it and it stays. A 零 before it matters only for 万 and
// 亿: 10200 still gives 零两百, but 1020000 gives 一百零二万. A 二 in the tens or ones place of the whole
// number is untouched.
TEST(ChineseNumberReadersTest, CardinalsTakeLiang) {
  ExpectReader([](const std::string& s) { return ReadCardinal(s); },
               {{"2", "二"},
                {"12", "十二"},
                {"20", "二十"},
                {"22", "二十二"},
                {"2.2", "二点二"},
                {"2.5", "二点五"},
                {"200", "两百"},
                {"2222", "两千两百二十二"},
                {"22000", "两万两千"},
                {"1200", "一千两百"},
                {"1234", "一千两百三十四"},
                {"10200", "一万零两百"},
                {"-200", "负两百"},
                {"200000000", "两亿"},
                // The ones digit of a group before 万 or 亿 keeps its 二.
                {"120000", "十二万"},
                {"220000", "二十二万"},
                {"1020000", "一百零二万"},
                {"2200000000", "二十二亿"},
                {"12a", "12a"}});
}

// The bare_ten flag matters only from 10 to 19, so 25 reads the same with either value. Zero and
// negative input give an empty string, not 零.
TEST(ChineseNumberReadersTest, SmallReaders) {
  EXPECT_EQ("幺幺零", ReadDigits("110", true));
  EXPECT_EQ("一一零", ReadDigits("110", false));
  EXPECT_EQ("一二", ReadDigits("1-2", false));
  EXPECT_EQ("十", ReadUnder100(10, true));
  EXPECT_EQ("一十", ReadUnder100(10, false));
  EXPECT_EQ("一十五", ReadUnder100(15, false));
  EXPECT_EQ("二十五", ReadUnder100(25, true));
  EXPECT_EQ("", ReadUnder100(0, true));
  EXPECT_EQ("", ReadUnder10000(-3, true));
  EXPECT_EQ("九千九百九十九", ReadUnder10000(9999, true));
  EXPECT_EQ("两百", ApplyLiang("二百"));
  EXPECT_EQ("十二万", ApplyLiang("十二万"));
}

// An hour loses its leading zero but a minute or second keeps it: 08:05 is 八点零五分. A zero field
// disappears together with its unit, so 12:00:05 goes straight from 点 to the seconds. The hour
// does not take 两, hence 二点.
TEST(ChineseNumberReadersTest, ClockPhoneAndCodes) {
  struct Clock {
    const char *h, *m, *s, *expected;
  } clocks[] = {{"23", "59", "59", "二十三点五十九分五十九秒"},
                {"2", "00", "", "二点"},
                {"8", "30", "", "八点三十分"},
                {"08", "05", "", "八点零五分"},
                {"12", "00", "00", "十二点"},
                {"0", "00", "", "零点"},
                {"12", "00", "05", "十二点零五秒"}};
  for (const Clock& c : clocks)
    EXPECT_EQ(c.expected, ReadClockTime(c.h, c.m, c.s)) << c.h << ":" << c.m;
  ExpectReader([](const std::string& s) { return ReadClockField(s); },
               {{"05", "零五"}, {"30", "三十"}, {"10", "十"}, {"00", ""}, {"", ""}});
  // Empty groups add no comma: "1--2" has one between its two digits, and a lone "+" leaves
  // nothing.
  ExpectReader([](const std::string& s) { return ReadPhoneNumber(s); },
               {{"010-12345678", "零幺零，幺二三四五六七八"},
                {"400-123-4567", "四零零，幺二三，四五六七"},
                {"+86 138-1234-5678", "八六，幺三八，幺二三四，五六七八"},
                {"1--2", "幺，二"},
                {"+", ""}});
  EXPECT_EQ("AB杠幺二杠X三", ReadDashedCode("AB-12-X3"));
  // A zero field is empty together with its unit, so the fields of a duration can be joined
  // without testing them: 00, 05 and 30 become 五分三十秒.
  EXPECT_EQ("", ReadDurationField("00", "小时"));
  EXPECT_EQ("五分", ReadDurationField("05", "分"));
  EXPECT_EQ("两百小时", ReadDurationField("200", "小时"));
  EXPECT_EQ("二小时", ReadDurationField("2", "小时"));
  EXPECT_EQ("一九二点一六八点一点一", ReadDottedNumber("192.168.1.1"));
  // Three digits are enough for digit-by-digit reading, fewer only with a leading zero: 12 stays
  // but 012 and 05 are read out. Leading whitespace is kept, and text after the run is copied as
  // it is.
  ExpectReader([](const std::string& s) { return ReadLeadingDigitRun(s); },
               {{"123个", "幺二三个"},
                {"05年", "零五年"},
                {"007", "零零七"},
                {"012", "零幺二"},
                {" \t123", " \t幺二三"},
                {"12岁", "12岁"},
                {"12", "12"},
                {"5个", "5个"},
                {"abc", "abc"},
                {"", ""}});
  // The scan resumes after each match, so in "aaa" the first two letters go and the third is left
  // over. In the next line the inserted "aa" is not searched again; if it were, a replacement
  // holding the searched text would never finish.
  EXPECT_EQ("ba", ReplaceAllOccurrences("aaa", "aa", "b"));
  EXPECT_EQ("aaXaa", ReplaceAllOccurrences("aXa", "a", "aa"));
  EXPECT_EQ("abc", ReplaceAllOccurrences("abc", "", "x"));
}

// The output starts as "stale" so that a result appended to it, or not written at all, fails the
// comparison. The status check is EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::string NormalizeRun(const std::string& text, bool follows_english = false) {
  std::string out = "stale";
  EXPECT_EQ(0, ChineseTextNormalizer().Normalize(text, follows_english, &out));
  return out;
}

// Many rows are near misses that keep a rule from growing too wide. A comma joins digits only when
// one to three digits are followed by groups of exactly three, so "1,23", "1234,567" and
// "1,234,56" stay split. "3:60" is no clock time because of its minute. "1234 5678" shows that
// whitespace goes only after the numbers are read: removed earlier, it would leave one eight-digit
// run, which reads digit by digit like "12345678". "02个" keeps 二 where "2个" takes 两.
TEST(ChineseTextNormalizerTest, RunRules) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // Thousands separators.
      {"1,234", "一千两百三十四"},
      {"1,234,567", "一百二十三万四千五百六十七"},
      {"12，345", "一万两千三百四十五"},
      {"1,23", "一,二十三"},
      {"1234,567", "一千两百三十四,五百六十七"},
      {"1,234,56", "一,两百三十四,五十六"},
      // Dotted numbers.
      {"1.2.3", "一点二点三"},
      {"2024.03.05", "二零二四点零三点零五"},
      // Dates.
      {"2024年3月15日", "二零二四年三月十五日"},
      {"98年", "九八年"},
      {"10年", "一零年"},
      {"2024/3/5", "二零二四年三月五日"},
      {"2024-03-05", "二零二四年三月五日"},
      // Clock times.
      {"9:00-17:30", "九点到十七点三十分"},
      {"8:05", "八点零五分"},
      {"3:60", "三:六十"},
      // Temperatures.
      {"-5℃", "负五摄氏度"},
      {"20~25°C", "二十到二十五摄氏度"},
      {"37.5度", "三十七点五度"},
      {"5° C", "五摄氏度"},
      // Units, fractions, percentages.
      {"5kg", "五千克"},
      {"3/4", "四分之三"},
      {"-1/2", "二分之负一"},
      {"-3%", "负百分之三"},
      {"12.5％", "百分之十二点五"},
      // Phone numbers.
      {"13812345678", "幺三八幺二三四五六七八"},
      {"+86 13812345678", "八六，幺三八幺二三四五六七八"},
      {"010-12345678", "零幺零，幺二三四五六七八"},
      {"0755-1234-5678", "零七五五，幺二三四，五六七八"},
      {"12345678", "幺二三四五六七八"},
      {"400-123-4567", "四零零，幺二三，四五六七"},
      {"1234 5678", "一千两百三十四五千六百七十八"},
      // Ranges and codes.
      {"3-5", "三到五"},
      {"1.5~2", "一点五到二"},
      {"验证码2315", "验证码二三幺五"},
      {"第12号", "第幺二号"},
      {"123456789", "幺二三四五六七八九"},
      // Quantities.
      {"2个", "两个"},
      {"2个月", "两个月"},
      {"2月", "二月"},
      {"02个", "二个"},
      {"12个", "十二个"},
      {"200元", "两百元"},
      {"5+个", "五多个"},
      {"30多岁", "三十多岁"},
      {"2.5个", "二点五个"},
      {"2块钱", "两块钱"},
      // Remaining numbers.
      {"1234567", "一百二十三万四千五百六十七"},
      {"2", "二"},
      // Punctuation and symbols.
      {"①②", "一二"},
      {"你好……", "你好。"},
      {"等等…", "等等。"},
      {"好——吗", "好，吗"},
      {"约翰·史密斯", "约翰史密斯"},
      {"a~b～c", "abc"},
      // Quotation marks and whitespace go.
      {"“2024年3月15日”下午3:30", "二零二四年三月十五日下午三点三十分"},
      {"a b\tc\n", "abc"},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, NormalizeRun(c.text));
  }
}

// 380 has the three digits needed and 05 has a leading zero, while 15 has neither and stays a
// cardinal. The last line repeats 380 without the flag to show that the flag alone makes the
// difference.
TEST(ChineseTextNormalizerTest, AfterEnglishLeadingDigitsReadOneByOne) {
  EXPECT_EQ("三八零", NormalizeRun("380", true));
  EXPECT_EQ("零五", NormalizeRun("05", true));
  EXPECT_EQ("十五", NormalizeRun("15", true));
  EXPECT_EQ("三百八十", NormalizeRun("380", false));
}

// Covers both ways to fail, invalid UTF-8 and a null output, for both entry points. Each null case
// has its own log text, so the log also tells which entry point refused.
TEST(ChineseTextNormalizerTest, FailuresLeaveTheOutputAlone) {
  ChineseTextNormalizer n;
  test::OfflineLogCapture log;
  std::string out = "kept";
  // 0xFF occurs nowhere in valid UTF-8. The next call ends inside a three-byte character instead,
  // so a bad byte and a cut-off sequence are both tried.
  EXPECT_EQ(-1, n.Normalize("12\xff", false, &out));
  EXPECT_EQ(-1, n.NormalizeDocument("12\xe4\xb8", &out));
  // Checked after both failures, since the two calls share one output string.
  EXPECT_EQ("kept", out);
  EXPECT_EQ(-1, n.Normalize("12", false, nullptr));
  EXPECT_TRUE(log.Contains("normalized must not be null"));
  EXPECT_EQ(-1, n.NormalizeDocument("12", nullptr));
  EXPECT_TRUE(log.Contains("normalized document must not be null"));
}

std::string Document(const std::string& text) {
  std::string out = "stale";
  EXPECT_EQ(0, ChineseTextNormalizer().NormalizeDocument(text, &out));
  return out;
}

// Most rules here need a label or context, and the rows pair a form with its near miss. "比分3:2" is
// a score but a bare "3:2" stays; HP and CD count only in capitals while Lv is taken in any case;
// "03/15" is a date but "3/15" is left alone. "12345年3月5日" stays whole because five digits are no
// year. For currency, "¥100" alone has no ideograph and so no Chinese sentence, and an amount
// followed by an ASCII full stop is left as it is.
TEST(ChineseTextNormalizerTest, DocumentRules) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // Labels before numbers.
      {"密码：1234", "密码是幺二三四"},
      {"No.302房间", "三百零二号房间"},
      {"B座-1203", "B座幺二零三"},
      {"A3-12号", "A三杠一二号"},
      {"航班：K-1024", "航班：K杠幺零二四"},
      {"订单号：AB-2024-01", "订单号：AB杠二零二四杠零幺"},
      {"G1234次", "G幺二三四次"},
      // Durations and scores.
      {"倒计时：00:05:30", "倒计时：五分三十秒"},
      {"用时00:00:00", "用时零秒"},
      {"时长1:00:00", "时长一小时"},
      {"比分12:30", "比分十二比三十"},
      {"比分3:2", "比分三比二"},
      {"3:2", "3:2"},
      {"HP 100/200", "HP 一百比两百"},
      {"hp 100/200", "hp 100/200"},
      {"以3:1战胜", "以三比一战胜"},
      // Years and periods.
      {"2020-2024年", "二零二零到二零二四年"},
      {"2024届", "二零二四届"},
      {"1990年代", "一九九零年代"},
      {"90年代", "九十年代"},
      {"90后", "九零后"},
      {"00后", "零零后"},
      {"21世纪", "二十一世纪"},
      // Dates, month and day.
      {"2024.03.05", "二零二四年三月五日"},
      {"2024年3月15日", "二零二四年三月十五日"},
      {"3月15日", "三月十五日"},
      {"12345年3月5日", "12345年3月5日"},
      {"03/15", "三月十五日"},
      {"3/15", "3/15"},
      // Currency in Chinese sentences only.
      {"票价￥200", "票价两百元"},
      {"价格¥100.", "价格¥100."},
      {"价格¥100。", "价格一百元。"},
      {"他花了$5", "他花了五美元"},
      {"花了€3.5", "花了三点五欧元"},
      {"合£20", "合二十英镑"},
      {"He paid $5 today", "He paid $5 today"},
      {"¥100", "¥100"},
      // Telephone forms, heights, games, ordinals.
      {"拨打120", "拨打幺二零"},
      {"尾号1234", "尾号幺二三四"},
      {"138****5678", "幺三八，星号，五六七八"},
      {"1米75", "一米七五"},
      {"2米05", "二米零五"},
      {"经验值+200", "经验值增加两百"},
      {"CD 5s", "CD 五秒"},
      {"cd 5s", "cd 5s"},
      {"Lv.10", "等级十"},
      {"LV 10", "等级十"},
      {"lv10", "等级十"},
      {"第200页", "第二百页"},
      {"第2名", "第二名"},
      {"第12号", "第十二号"},
      {"第05号", "第零五号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, Document(c.text));
  }
}

// The same amount stands in an English and in a Chinese sentence, and only the second is
// rewritten: the decision is made per sentence, not per document.
TEST(ChineseTextNormalizerTest, CurrencyFollowsTheSentenceLanguage) {
  EXPECT_EQ("He paid $5 today. 他花了五美元。",
            Document("He paid $5 today. 他花了$5。"));
  const std::string text = "He paid $5 today. 他花了$5。";
  std::vector<ChineseSentenceSpan> spans = BuildChineseSentenceSpans(text);
  ASSERT_EQ(2u, spans.size());
  EXPECT_EQ(0u, spans[0].begin);
  // Sentences must touch, with the space between them belonging to one of the two; a gap would
  // leave offsets that no sentence holds.
  EXPECT_EQ(spans[0].end, spans[1].begin);
  EXPECT_EQ(text.size(), spans[1].end);
  // The first "$" lies in the English sentence and the last one in the Chinese sentence.
  EXPECT_FALSE(IsInChineseSentence(spans, text.find('$')));
  EXPECT_TRUE(IsInChineseSentence(spans, text.rfind('$')));
  // The end offset is exclusive, so the offset just past the text belongs to no sentence.
  EXPECT_FALSE(IsInChineseSentence(spans, text.size()));
  EXPECT_FALSE(IsInChineseSentence({}, 0));
}

// The text holds words that start rules, such as Lv. and HP, but no digits, so none may fire.
// Spaces and the line break must survive as well, unlike in Normalize.
TEST(ChineseTextNormalizerTest, DocumentWithoutNumbersIsUnchanged) {
  const std::string text =
      "你好，world! 这是一个测试：没有数字。\n第二行 Lv. 和 HP/MP 都在。";
  EXPECT_EQ(text, Document(text));
}

// The rule matcher takes the longest match at a position where ECMAScript
// takes the first alternative that succeeds. Every rule is checked against
// libstdc++'s backtracking ECMAScript matcher on inputs where the two could
// part: alternations with common prefixes, optional groups, digit runs
// next to units and separators.
TEST(ChineseRulePatternsTest, MatchAsEcmaScriptWould) {
  // Many probes differ by one character from a form that matches: 861381234567 is one digit short
  // of 8613812345678, "CD 5sx" adds a letter to "CD 5s", and 2024-10-32 has a day out of range,
  // where a matcher may settle for a shorter day or for none.
  const char* const probes[] = {
      "20~25°C", "-5摄氏度", "37.5度", "5° C", "2个月", "2块钱", "3平方米",
      "5毫克", "11月", "1月", "12月3日", "2024年11月31日", "2024年1月", "98年12",
      "2024-1-10", "2024-10-32", "2024/3/5", "2024.03.05", "9:00-17:30",
      "23:59", "20:30", "1:2:3", "+86 13812345678", "8613812345678",
      "861381234567", "0101234567890", "010-123456789", "0755-1234-5678",
      "400-1234567", "12345678", "123456789", "3-5", "1.5~2", "-3--5",
      ".5-.7", "订单号：AB-2024-01-X", "订单号 A1-B", "No.302房间", "NO 5号房间",
      "第05号", "第2名", "第12号楼", "1,2,3", "Lv.10", "lv 3", "CD 5s",
      "CD 5sx", "HP 1/2", "比分12:30", "人数比例3:1", "以3:1战胜",
      "倒计时：00:05:30", "用时123:00:00", "2020-2024年", "2024届", "1990年代",
      "90年代", "90后", "21世纪", "3月15日", "12/31", "03/15/", "¥100.5.",
      "￥200", "$5", "拨打120", "尾号12345", "138****5678", "1米75",
      "经验值 + 200", "验证码2315", "工号0012", "5+个", "30多岁", "2.5个",
      "-1/2", "12.5％", "-3%", "1.2.3.4", "A3-12号", "B座-1203", "航班：K-1024",
      "G1234次", "密码：1234", "密码为 12"};
  auto check = [&](const ChineseRule& p) {
    SCOPED_TRACE(p.name);
    // Both regexes come from the same pattern text, so any difference lies in how they are built
    // and matched.
    const std::regex ours = MakeRuleRegex(p.pattern);
    const std::regex reference(p.pattern, std::regex::ECMAScript);
    for (const char* probe : probes) {
      SCOPED_TRACE(probe);
      std::cmatch a, b;
      const char* end = probe + strlen(probe);
      bool found_a = std::regex_search(probe, end, a, ours);
      bool found_b = std::regex_search(probe, end, b, reference);
      // An ASSERT in a lambda leaves only the lambda: the remaining probes of this rule are
      // skipped, the other rules are still checked. It has to stop here because the loop below
      // reads the groups of both results by the same index.
      ASSERT_EQ(found_b, found_a);
      if (!found_a)
        continue;
      ASSERT_EQ(b.size(), a.size());
      for (size_t g = 0; g < a.size(); ++g) {
        // An unmatched optional group and one that matched nothing both give an empty str(); only
        // this flag tells them apart.
        EXPECT_EQ(b[g].matched, a[g].matched) << "group " << g;
        EXPECT_EQ(b[g].str(), a[g].str()) << "group " << g;
        // Catches a group that captured the same text at another place, as can happen with
        // repeated digits.
        EXPECT_EQ(b.position(g), a.position(g)) << "group " << g;
      }
    }
  };
  for (const ChineseRule& p : ChineseRunRules())
    check(p);
  for (const ChineseRule& p : ChineseDocumentRules())
    check(p);
}

// ReplaceRule tries the matcher only where a match can begin; it must give
// what the plain replacement loop gives, also across neighbouring forms,
// after replacements ("^" and "\b" at the resume point) and inside digit
// runs.
TEST(ChineseRulePatternsTest, ReplaceRuleAgreesWithThePlainLoop) {
  // The single characters at the end are there to be glued to other pieces, where they extend a
  // number or complete a form across a join.
  const char* const pieces[] = {
      "2024年3月15日", "98年", "2024-03-05", "9:00-17:30", "8:05", "3:60",
      "-5℃", "20~25°C", "3/4", "-1/2", "-3%", "12.5％", "13812345678",
      "+86 13812345678", "010-12345678", "0755-1234-5678", "12345678",
      "400-123-4567", "3-5", "1.5~2", ".5", "验证码2315", "第12号", "第2名",
      "123456789", "2个月", "02个", "5+个", "30多岁", "2.5个", "1.2.3",
      "密码：1234", "No.302房间", "no 5房间", "B座-1203", "A3-12号",
      "航班：K-1024", "订单号：AB-2024-01", "G1234次", "倒计时：00:05:30",
      "比分12:30", "HP 100/200", "以3:1战胜", "2020-2024年", "2024届",
      "1990年代", "90后", "21世纪", "03/15", "3月15日", "票价￥200",
      "拨打120", "尾号1234", "138****5678", "1米75", "经验值+200", "CD 5s",
      "Lv.10", "xlv10", "lv10", "第05号", "a", " ", "中", "1", "-", ".", "/",
      ":", "+"};
  std::vector<std::string> texts;
  const size_t n = sizeof(pieces) / sizeof(pieces[0]);
  // The index arithmetic picks neighbours in a fixed way, so a failure can be repeated. For i = 0
  // it takes pieces 0, 3 and 5, giving "2024年3月15日9:00-17:303:60".
  for (size_t i = 0; i < n; ++i) {
    texts.push_back(pieces[i]);
    // Each piece next to others: glued, and after a digit or a letter.
    texts.push_back(std::string(pieces[i]) + pieces[(i * 7 + 3) % n] +
                    pieces[(i * 13 + 5) % n]);
    // Digits on both sides change what the piece means: "3/4" becomes "73/493/4", where a search
    // that starts inside a digit run would find other numbers.
    texts.push_back(std::string("7") + pieces[i] + "9" + pieces[i]);
    // A letter in front removes the word boundary a rule may ask for: "lv10" becomes "xlv10lv10".
    texts.push_back(std::string("x") + pieces[i] + pieces[i]);
  }
  // Writes out the whole match and every group, so a match with other bounds or other groups gives
  // another text. A match of "12:30" with two groups would become "<12:30|12|30|>".
  auto mark = [](const std::cmatch& m) {
    std::string out = "<";
    for (size_t g = 0; g < m.size(); ++g)
      out += m[g].str() + "|";
    return out + ">";
  };
  auto check = [&](const ChineseRule& rule) {
    SCOPED_TRACE(rule.name);
    const CompiledRule compiled(rule);
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      // Both sides use the same compiled regex and the same callback, so a mismatch can come only
      // from where ReplaceRule chose to try the matcher.
      EXPECT_EQ(RegexReplaceEach(text, compiled.regex, mark),
                ReplaceRule(text, compiled, mark));
    }
  };
  for (const ChineseRule& p : ChineseRunRules())
    check(p);
  for (const ChineseRule& p : ChineseDocumentRules())
    check(p);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
