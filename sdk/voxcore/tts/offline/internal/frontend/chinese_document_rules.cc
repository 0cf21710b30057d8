// The document rules of ChineseTextNormalizer: forms whose reading depends on
// a label, a neighbour or the language of the sentence around them.

#include <algorithm>
#include <regex>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_rule_patterns.h"
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"

namespace voxcore {
namespace offline {

namespace {

// Rewrites figures, symbols and labels of a whole document into Chinese words, one family of forms
// after another. ApplyDocumentRules threads a single string through the passes; those defined here
// pair a compiled regex rule with a small builder that assembles the replacement from the match's
// groups. Builders fetch groups through one accessor that turns a missing or unmatched group into
// an empty string, so optional parts simply vanish. Currency also depends on the sentence around a
// match, which BuildChineseSentenceSpans and IsInChineseSentence supply as byte ranges of the same
// text. Rule references are function-local statics, bound once on first use.
std::string G(const std::cmatch& m, size_t i) {
  return i < m.size() && m[i].matched ? m[i].str() : std::string();
}

using Builder = std::string (*)(const std::cmatch&);

// Takes a plain function pointer, so it fits only lambdas that capture nothing. MonthsAndDays and
// Currency need the match's position and call ReplaceRule directly.
std::string Apply(const std::string& text, const CompiledRule& re, Builder b) {
  return ReplaceRule(text, re, b);
}

// The rules run one after another on the same string, so a later one sees what earlier ones wrote.
// Whatever a builder does not put back from a group is dropped from the text, including
// separators.
std::string LabelsBeforeNumbers(std::string text) {
  static const CompiledRule& kPassword = ProcessRule(patterns::kPassword);
  static const CompiledRule& kRoom = ProcessRule(patterns::kRoomNumber);
  static const CompiledRule& kBuilding = ProcessRule(patterns::kBuilding);
  static const CompiledRule& kLetterDash = ProcessRule(patterns::kLetterNumberDash);
  static const CompiledRule& kLetterCode = ProcessRule(patterns::kLabelledLetterCode);
  static const CompiledRule& kOrder = ProcessRule(patterns::kOrderNumber);
  static const CompiledRule& kTrain = ProcessRule(patterns::kTrainNumber);
  text = Apply(text, kPassword, [](const std::cmatch& m) {
    return G(m, 1) + "是" + ReadDigits(G(m, 2), true);
  });
  // The match has no label group to put back: the text becomes the number followed by a fixed 号房间.
  text = Apply(text, kRoom, [](const std::cmatch& m) {
    return ReadCardinal(G(m, 1)) + "号房间";
  });
  text = Apply(text, kBuilding, [](const std::cmatch& m) {
    return G(m, 1) + "座" + ReadDigits(G(m, 2), true);
  });
  text = Apply(text, kLetterDash, [](const std::cmatch& m) {
    return G(m, 1) + ReadDigits(G(m, 2), false) + "杠" +
           ReadDigits(G(m, 3), false) + G(m, 4);
  });
  text = Apply(text, kLetterCode, [](const std::cmatch& m) {
    return G(m, 1) + G(m, 2) + G(m, 3) + "杠" + ReadDigits(G(m, 4), true);
  });
  text = Apply(text, kOrder, [](const std::cmatch& m) {
    return G(m, 1) + ReadDashedCode(G(m, 2));
  });
  return Apply(text, kTrain, [](const std::cmatch& m) {
    return G(m, 1) + ReadDigits(G(m, 2), true) + "次";
  });
}

std::string Durations(const std::string& text) {
  static const CompiledRule& kDuration = ProcessRule(patterns::kDuration);
  return Apply(text, kDuration, [](const std::cmatch& m) {
    std::string t = ReadDurationField(G(m, 3), "小时") +
                    ReadDurationField(G(m, 4), "分") +
                    ReadDurationField(G(m, 5), "秒");
    // If all three fields read as nothing, the time would vanish and leave just the two leading
    // groups, so a zero duration is spoken as 零秒.
    if (t.empty())
      t = "零秒";
    return G(m, 1) + G(m, 2) + t;
  });
}

std::string Scores(std::string text) {
  static const CompiledRule& kRatio = ProcessRule(patterns::kRatio);
  static const CompiledRule& kHpMp = ProcessRule(patterns::kHpMp);
  static const CompiledRule& kWin = ProcessRule(patterns::kWinScore);
  text = Apply(text, kRatio, [](const std::cmatch& m) {
    return G(m, 1) + G(m, 2) + ReadCardinal(G(m, 3)) + "比" +
           ReadCardinal(G(m, 4));
  });
  // The label is followed by exactly one space, whatever stood between it and the first number in
  // the match.
  text = Apply(text, kHpMp, [](const std::cmatch& m) {
    return G(m, 1) + " " + ReadCardinal(G(m, 2)) + "比" + ReadCardinal(G(m, 3));
  });
  return Apply(text, kWin, [](const std::cmatch& m) {
    return G(m, 1) + ReadCardinal(G(m, 2)) + "比" + ReadCardinal(G(m, 3)) +
           G(m, 4);
  });
}

// Chooses between two readings: digit by digit for spans, graduating classes, four-digit decades
// and generations, as one number for two-digit decades and centuries. So 1990 is spelled out as
// four digits, while the 90 of a two-digit decade is read as ninety. Four-digit decades are
// replaced before the two-digit rule runs.
std::string YearsAndPeriods(std::string text) {
  static const CompiledRule& kSpan = ProcessRule(patterns::kYearSpan);
  static const CompiledRule& kClass = ProcessRule(patterns::kGraduatingClass);
  static const CompiledRule& kDecade4 = ProcessRule(patterns::kFourDigitDecade);
  static const CompiledRule& kDecade2 = ProcessRule(patterns::kTwoDigitDecade);
  static const CompiledRule& kGeneration = ProcessRule(patterns::kGeneration);
  static const CompiledRule& kCentury = ProcessRule(patterns::kCentury);
  text = Apply(text, kSpan, [](const std::cmatch& m) {
    return G(m, 1) + ReadDigits(G(m, 2), false) + "到" +
           ReadDigits(G(m, 3), false) + "年";
  });
  Builder digits = [](const std::cmatch& m) {
    return G(m, 1) + ReadDigits(G(m, 2), false) + G(m, 3);
  };
  Builder cardinal = [](const std::cmatch& m) {
    return G(m, 1) + ReadCardinal(G(m, 2)) + G(m, 3);
  };
  text = Apply(text, kClass, digits);
  text = Apply(text, kDecade4, digits);
  text = Apply(text, kDecade2, cardinal);
  text = Apply(text, kGeneration, digits);
  return Apply(text, kCentury, cardinal);
}

// Works on single bytes of UTF-8: bytes of a multi-byte character are 0x80 or above, so looking
// back one byte cannot take part of an ideograph for a digit.
bool IsDigitByte(char c) {
  return c >= '0' && c <= '9';
}

std::string MonthsAndDays(std::string text) {
  static const CompiledRule& kMonthDay = ProcessRule(patterns::kMonthDay);
  static const CompiledRule& kSlash = ProcessRule(patterns::kSlashMonthDay);
  static constexpr std::string_view kYear = "年";
  {
    // The view points into |text|, and the match pointers are turned into offsets by subtracting
    // its start. It is valid only until the result is assigned back to |text|; the inner scope
    // ends it there, and the slash rule takes a new view.
    const std::string_view whole = text;
    text = ReplaceRule(whole, kMonthDay, [whole](const std::cmatch& m) {
      // Offset of the month figure itself, not of the whole match, which may begin earlier with
      // the context in group 1. In 12345年3月15日 it is 8: 年 fills bytes 5 to 7 and byte 4 is the
      // digit 5, so the match is returned unchanged.
      const size_t p = static_cast<size_t>(m[2].first - whole.data());
      // After a year the date rules could not read (12345年), the month and
      // day stay digits too.
      if (p >= 4 && whole.substr(p - 3, 3) == kYear && IsDigitByte(whole[p - 4]))
        return m.str(0);
      return G(m, 1) + ReadCardinal(G(m, 2)) + "月" + ReadCardinal(G(m, 3)) +
             G(m, 4);
    });
  }
  const std::string_view whole = text;
  return ReplaceRule(whole, kSlash, [whole](const std::cmatch& m) {
    // For 03/15 inside 2024/03/15 the offset is 5: byte 4 is the slash and byte 3 the digit 4, so
    // the match stays as it is.
    const size_t p = static_cast<size_t>(m[2].first - whole.data());
    // Part of a longer slashed figure (2024/03/15 left to the run rules).
    if (p >= 2 && whole[p - 1] == '/' && IsDigitByte(whole[p - 2]))
      return m.str(0);
    return G(m, 1) + ReadCardinal(G(m, 2)) + "月" + ReadCardinal(G(m, 3)) +
           "日" + G(m, 4);
  });
}

std::string Currency(const std::string& text) {
  static const CompiledRule& kCurrency = ProcessRule(patterns::kCurrency);
  // The sentence cut covers the whole document, so it waits for the first
  // amount: most documents hold none.
  std::vector<ChineseSentenceSpan> spans;
  // Kept apart from spans.empty(), because a failed cut also gives an empty list and would
  // otherwise be repeated for every amount.
  bool have_spans = false;
  const char* const base = text.data();
  return ReplaceRule(text, kCurrency, [&](const std::cmatch& m) {
    if (!have_spans) {
      spans = BuildChineseSentenceSpans(text);
      have_spans = true;
    }
    // The offset is taken from the start of |text|, the same string the spans were cut from.
    // Amounts outside a Chinese sentence keep their symbol and digits, and so do all amounts when
    // the cut failed.
    if (!IsInChineseSentence(spans, static_cast<size_t>(m[0].first - base)))
      return m.str(0);
    const std::string symbol = G(m, 1);
    // The symbol precedes the number but its unit follows it: $3 becomes the reading of 3 and then
    // 美元. Any captured symbol other than the three below is read as 元.
    const char* unit = "元";
    if (symbol == "$")
      unit = "美元";
    else if (symbol == "£")
      unit = "英镑";
    else if (symbol == "€")
      unit = "欧元";
    return ReadCardinal(G(m, 2)) + unit;
  });
}

std::string TelephoneForms(std::string text) {
  static const CompiledRule& kEmergency = ProcessRule(patterns::kEmergencyNumber);
  static const CompiledRule& kLast = ProcessRule(patterns::kLastDigits);
  static const CompiledRule& kMasked = ProcessRule(patterns::kMaskedMobile);
  // Shared by the emergency and last-digits rules, so both patterns must keep the number in group
  // 3 and the text before it in groups 1 and 2.
  Builder labelled = [](const std::cmatch& m) {
    return G(m, 1) + G(m, 2) + ReadDigits(G(m, 3), true);
  };
  text = Apply(text, kEmergency, labelled);
  text = Apply(text, kLast, labelled);
  return Apply(text, kMasked, [](const std::cmatch& m) {
    return G(m, 1) + ReadDigits(G(m, 2), true) + "，星号，" +
           ReadDigits(G(m, 3), true);
  });
}

std::string BodyHeight(const std::string& text) {
  static const CompiledRule& kHeight = ProcessRule(patterns::kBodyHeight);
  // The part before 米 is read as a number and the part after it digit by digit: groups 1 and 75
  // give 1, 米, 7, 5.
  return Apply(text, kHeight, [](const std::cmatch& m) {
    return G(m, 1) + ReadCardinal(G(m, 2)) + "米" + ReadDigits(G(m, 3), false);
  });
}

std::string GameInterface(std::string text) {
  static const CompiledRule& kExperience = ProcessRule(patterns::kExperience);
  static const CompiledRule& kCooldown = ProcessRule(patterns::kCooldown);
  static const CompiledRule& kLevel = ProcessRule(patterns::kLevel);
  text = Apply(text, kExperience, [](const std::cmatch& m) {
    return G(m, 1) + "增加" + ReadCardinal(G(m, 2));
  });
  text = Apply(text, kCooldown, [](const std::cmatch& m) {
    return G(m, 1) + " " + ReadCardinal(G(m, 2)) + "秒";
  });
  // Group 1 is the number here, unlike in the two rules above; the matched label is not copied but
  // replaced by 等级.
  return Apply(text, kLevel, [](const std::cmatch& m) {
    return "等级" + ReadCardinal(G(m, 1));
  });
}

std::string Ordinals(const std::string& text) {
  static const CompiledRule& kOrdinal = ProcessRule(patterns::kOrdinal);
  return Apply(text, kOrdinal, [](const std::cmatch& m) {
    const std::string number = G(m, 1);
    const std::string unit = G(m, 2);
    // A leading zero before 号 marks a code whose zeros must be heard: 007号 is read digit by digit.
    // A lone 0 or a number such as 10 goes through ReadNumber, as does any number with another
    // unit.
    const bool digit_by_digit =
        unit == "号" && number.size() >= 2 && number[0] == '0';
    return "第" + (digit_by_digit ? ReadDigits(number, false)
                                  : ReadNumber(number)) +
           unit;
  });
}

}  // namespace

// Returns one span per sentence, or an empty list if the split or the decoding of a character
// fails. The has_chinese flag is set by a single ideograph anywhere in the sentence.
std::vector<ChineseSentenceSpan> BuildChineseSentenceSpans(
    std::string_view text) {
  std::vector<ChineseSentenceSpan> spans;
  std::vector<std::string> sentences;
  if (SplitSentences(text, 0, TextSegmenterLimits(), &sentences) != 0)
    return spans;
  spans.reserve(sentences.size());
  size_t offset = 0;
  for (const std::string& s : sentences) {
    ChineseSentenceSpan span;
    span.begin = offset;
    span.end = offset + s.size();
    // Positions are running sums of sentence sizes, so they match |text| only while the pieces
    // from SplitSentences join back to it byte for byte.
    offset = span.end;
    // Walked in place: the whole sentence is checked even after its first
    // ideograph, so that invalid UTF-8 anywhere empties the list.
    for (size_t p = 0; p < s.size();) {
      uint32_t c = 0;
      size_t length = 0;
      if (DecodeUtf8At(s, p, &c, &length) != 0)
        return {};
      span.has_chinese = span.has_chinese || IsCjkIdeograph(c);
      p += length;
    }
    spans.push_back(span);
  }
  return spans;
}

bool IsInChineseSentence(const std::vector<ChineseSentenceSpan>& spans,
                         size_t offset) {
  // The spans lie end to end in order: the last one starting at or before
  // |offset| is the only candidate.
  auto it = std::upper_bound(
      spans.begin(), spans.end(), offset,
      [](size_t o, const ChineseSentenceSpan& s) { return o < s.begin; });
  // Reached with an empty list or an offset before the first span. With spans [0, 12) and [12,
  // 30), offset 12 steps back to the second span, while offset 30 finds the same span and fails
  // the end check below.
  if (it == spans.begin())
    return false;
  --it;
  return it->begin <= offset && offset < it->end && it->has_chinese;
}

// The order decides which rule gets a figure that several could match, since each pass sees the
// text already rewritten. Labelled numbers go first, before the general forms.
// ApplyChineseDateRules must precede MonthsAndDays, whose look-back checks assume that any year
// still in front of a month is one the date rules left alone.
std::string ApplyDocumentRules(std::string_view input) {
  std::string text = LabelsBeforeNumbers(std::string(input));
  text = Durations(text);
  text = Scores(std::move(text));
  text = YearsAndPeriods(std::move(text));
  text = ApplyChineseDateRules(text);
  text = MonthsAndDays(std::move(text));
  text = Currency(text);
  text = TelephoneForms(std::move(text));
  text = BodyHeight(text);
  text = GameInterface(std::move(text));
  return Ordinals(text);
}

}  // namespace offline
}  // namespace voxcore
