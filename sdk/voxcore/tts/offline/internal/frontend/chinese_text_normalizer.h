// The Chinese text normaliser: rewrites what a Chinese reader speaks
// differently from how it is written (numbers, dates, clock times,
// temperatures, fractions, percentages, phone numbers, codes, quantities,
// currency, a few symbols) into Chinese words, and the number readers it
// uses.
//
//   ChineseTextNormalizer n;
//   std::string doc, run;
//   n.NormalizeDocument("票价￥200，拨打120", &doc);  // 票价两百元，拨打幺二零
//   n.Normalize("2024/3/5 9:00-17:30", false, &run);
//   // 二零二四年三月五日九点到十七点三十分
//   ReadCardinal("1200");  // 一千两百
//
// NormalizeDocument runs once per request on the whole text (rules that
// need the context of labels and sentences); Normalize runs on every
// Chinese language run just before conversion and leaves no ASCII
// whitespace. Each rule's regular expression is compiled once per process
// on first use (thread-safe) and is then shared read-only.
//
// Readers take ASCII digits (with a sign, a point, separators or letters
// as each allows) and return UTF-8; none fails: a reader that cannot read
// its input returns it unchanged.
//
// Threading: stateless; any thread.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TEXT_NORMALIZER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TEXT_NORMALIZER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {

// Each ASCII digit as its word ("幺" for 1 when |yao|); other bytes dropped.
std::string ReadDigits(std::string_view text, bool yao);
// 1 to 99; empty below 1. |bare_ten|: 10 to 19 read 十 to 十九.
std::string ReadUnder100(int32_t n, bool bare_ten);
// 1 to 9999; empty below 1.
std::string ReadUnder10000(int32_t n, bool bare_ten);
// Any unsigned 64-bit value with 十, 百, 千, 万, 亿.
std::string ReadInteger(uint64_t n);
// An optionally negative decimal number ("-12.50" 负十二点五); the text
// unchanged when it is not one or its integer part exceeds 64 bits.
std::string ReadNumber(std::string_view text);
// 两 for 二 before 百 and 千, and before 万 and 亿 unless 十 or 零 stands
// right before it (120000 stays 十二万).
std::string ApplyLiang(std::string_view reading);
// ApplyLiang(ReadNumber(text)).
std::string ReadCardinal(std::string_view text);
// A minute or second field: "05" 零五, "30" 三十, "00" nothing.
std::string ReadClockField(std::string_view text);
// Hour with 点, then minutes with 分 and seconds with 秒 when not zero.
std::string ReadClockTime(std::string_view hour,
                          std::string_view minute,
                          std::string_view second);
// Groups cut at " " and "-" read digit by digit with 幺, joined by "，";
// "+" dropped.
std::string ReadPhoneNumber(std::string_view text);
// Digits with 幺, "-" as 杠, other bytes kept.
std::string ReadDashedCode(std::string_view text);
// The field as a cardinal followed by |unit|, or empty when it is zero.
std::string ReadDurationField(std::string_view text, std::string_view unit);
// Digits as words (1 as 一), "." as 点, other bytes dropped.
std::string ReadDottedNumber(std::string_view text);
// A leading run (after ASCII whitespace) of three or more digits, or of
// digits starting with 0, read digit by digit with 幺; otherwise unchanged.
std::string ReadLeadingDigitRun(std::string_view text);
// Every non-overlapping occurrence of |from|, left to right; replacements
// are not searched again. Unchanged for an empty |from|.
std::string ReplaceAllOccurrences(std::string_view text,
                                  std::string_view from,
                                  std::string_view to);

// One sentence of a document, by byte offsets, and whether it holds a CJK
// ideograph.
struct ChineseSentenceSpan {
  size_t begin = 0;
  size_t end = 0;
  bool has_chinese = false;
};

// The document's sentences (as the engine cuts them) laid end to end;
// empty when the cut or a decode fails.
std::vector<ChineseSentenceSpan> BuildChineseSentenceSpans(
    std::string_view text);
// has_chinese of the sentence holding |offset|; false when none does.
bool IsInChineseSentence(const std::vector<ChineseSentenceSpan>& spans,
                         size_t offset);
// The document rules: labels before numbers, durations, scores, years,
// dates, currency in Chinese sentences, phone forms, heights and game
// abbreviations.
std::string ApplyDocumentRules(std::string_view text);

// The run rules' passes that do not use regular expressions.
std::string RemoveThousandsSeparators(std::string_view text);
std::string CleanUpPunctuation(std::string_view text);

// The date rules shared by the run and document rules.
std::string ApplyChineseDateRules(std::string_view text);

class ChineseTextNormalizer {
 public:
  ChineseTextNormalizer() = default;
  ChineseTextNormalizer(const ChineseTextNormalizer&) = delete;
  ChineseTextNormalizer& operator=(const ChineseTextNormalizer&) = delete;

  // 0; -1 for a null output; the decoder's status for invalid UTF-8. The
  // output is written only on success.
  int NormalizeDocument(std::string_view text, std::string* normalized) const;
  // |follows_english|: the run directly follows an English run, so a
  // leading digit run reads digit by digit. Status and output as
  // NormalizeDocument; the result holds no ASCII whitespace.
  int Normalize(std::string_view text,
                bool follows_english,
                std::string* normalized) const;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_TEXT_NORMALIZER_H_
