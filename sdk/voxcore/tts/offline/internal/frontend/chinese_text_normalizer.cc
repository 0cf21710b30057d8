/*
 * Turns the digits, dates, times, phone numbers and symbols of Chinese text into words that a
 * speech synthesizer can speak. The Read functions each turn one kind of digit string into Chinese
 * words, and ReplaceRule finds the matches of one rule and lets a small builder compose the words
 * from them. ApplyRunRules applies its rules in a fixed order, narrow forms before general ones,
 * because a number already turned into words is out of reach of later rules. The tables near the
 * end pair a pattern with a start condition, which StartFinder uses to choose where the regex is
 * tried. Normalize and NormalizeDocument return 0 on success and leave the output untouched on
 * failure.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"

#include <stdlib.h>

#include <algorithm>
#include <regex>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_rule_patterns.h"
#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

const char* const kDigitWords[] = {"零", "一", "二", "三", "四",
                                   "五", "六", "七", "八", "九"};
constexpr uint64_t kMaxValue = 18446744073709551615ULL;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// An optional group that took no part in the match gives an empty string, so builders can
// concatenate it without a check. The returned temporaries live until the end of the full
// expression, long enough for the string_view parameters of the Read functions.
std::string Group(const std::cmatch& m, size_t i) {
  return i < m.size() && m[i].matched ? m[i].str() : std::string();
}

bool Matched(const std::cmatch& m, size_t i) {
  return i < m.size() && m[i].matched;
}

}  // namespace

// Reads digit by digit without place values and drops every other character. The flag selects 幺
// for 1, as is usual for phone numbers and codes; years pass false, so 2011 gives 二零一一.
std::string ReadDigits(std::string_view text, bool yao) {
  std::string out;
  for (char c : text) {
    if (!IsDigit(c))
      continue;
    out += (c == '1' && yao) ? "幺" : kDigitWords[c - '0'];
  }
  return out;
}

// With bare_ten, 10 to 19 lose their leading 一: 15 gives 十五, otherwise 一十五. Zero and values out of
// range give an empty string.
std::string ReadUnder100(int32_t n, bool bare_ten) {
  if (n < 1 || n > 99)
    return std::string();
  if (n <= 9)
    return kDigitWords[n];
  std::string out;
  if (!(bare_ten && n < 20))
    out += kDigitWords[n / 10];
  out += "十";
  if (n % 10 != 0)
    out += kDigitWords[n % 10];
  return out;
}

// Handles one four-digit group, 1 to 9999. A gap in the places is voiced by a single 零: 1005 gives
// 一千零五 and 1205 gives 一千二百零五. bare_ten matters only when the whole group is below 100, since a ten
// after a higher place keeps its 一, as in 一百一十五.
std::string ReadUnder10000(int32_t n, bool bare_ten) {
  if (n < 1 || n > 9999)
    return std::string();
  if (n <= 99)
    return ReadUnder100(n, bare_ten);
  std::string out;
  int32_t d = n;
  if (n >= 1000) {
    out += kDigitWords[n / 1000];
    out += "千";
    d = n % 1000;
    if (d == 0)
      return out;
    if (d < 100) {
      out += "零";
      out += ReadUnder100(d, false);
      return out;
    }
  }
  out += kDigitWords[d / 100];
  out += "百";
  int32_t t = d % 100;
  if (t == 0)
    return out;
  if (t < 10)
    out += "零";
  out += ReadUnder100(t, false);
  return out;
}

// Splits at 亿 (100,000,000) and then at 万 (10,000), recursing on the parts. The division shrinks
// the value each time, so the recursion ends in the branch below 10000.
std::string ReadInteger(uint64_t n) {
  if (n == 0)
    return "零";
  if (n < 10000)
    return ReadUnder10000(static_cast<int32_t>(n), true);
  std::string out;
  if (n >= 100000000ULL) {
    out = ReadInteger(n / 100000000ULL) + "亿";
    uint64_t r = n % 100000000ULL;
    if (r != 0) {
      if (r < 10000)
        out += "零";
      out += ReadInteger(r);
    }
    return out;
  }
  out = ReadInteger(n / 10000) + "万";
  int32_t r = static_cast<int32_t>(n % 10000);
  if (r == 0)
    return out;
  // A remainder under 1000 leaves the thousands place empty, which is voiced as 零: 10500 gives
  // 一万零五百, while 11000 gives 一万一千.
  if (r <= 999)
    out += "零";
  out += ReadUnder10000(r, false);
  return out;
}

// Reads an optional minus sign, an integer part and an optional fraction. Input it can't read,
// such as a stray character or an integer beyond 64 bits, comes back unchanged instead of as an
// error. Leading zeros vanish in the value, and an empty integer part counts as zero, so ".5"
// gives 零点五.
std::string ReadNumber(std::string_view text) {
  if (text.empty())
    return std::string();
  const bool negative = text[0] == '-';
  if (text == "-")
    return std::string(text);
  std::string_view rest = negative ? text.substr(1) : text;
  size_t point = rest.find('.');
  std::string_view integer = rest.substr(0, point);
  uint64_t value = 0;
  for (char c : integer) {
    if (!IsDigit(c))
      return std::string(text);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. Rearranged, it
    // asks whether value * 10 + d would exceed kMaxValue.
    if (value > (kMaxValue - d) / 10)
      return std::string(text);
    value = value * 10 + d;
  }
  std::string out = negative ? "负" : "";
  out += ReadInteger(value);
  if (point != std::string_view::npos) {
    std::string_view fraction = rest.substr(point + 1);
    // Trailing zeros are not spoken: "3.50" gives 三点五, and "3.0" loses its fraction and the 点 with
    // it, giving 三.
    while (!fraction.empty() && fraction.back() == '0')
      fraction.remove_suffix(1);
    if (!fraction.empty()) {
      out += "点";
      for (char c : fraction) {
        if (!IsDigit(c))
          return std::string(text);
        out += kDigitWords[c - '0'];
      }
    }
  }
  return out;
}

// Changes 二 to 两 where it counts a larger unit. Before 百 and 千 this holds everywhere; before 万 and
// 亿 it depends on the preceding character. So 22000, read as 二万二千, becomes 两万两千, while 220000
// stays 二十二万. The offsets rely on each of these characters taking three bytes in UTF-8.
std::string ApplyLiang(std::string_view reading) {
  static constexpr std::string_view kTwo = "二";
  static constexpr std::string_view kTen = "十";
  static constexpr std::string_view kZero = "零";
  std::string out;
  out.reserve(reading.size());
  size_t i = 0;
  while (i < reading.size()) {
    if (reading.compare(i, kTwo.size(), kTwo) == 0 &&
        i + 2 * kTwo.size() <= reading.size()) {
      std::string_view unit = reading.substr(i + kTwo.size(), kTwo.size());
      bool liang = false;
      if (unit == "百" || unit == "千") {
        liang = true;
      } else if (unit == "万" || unit == "亿") {
        // The ones digit of a group (十二万, 零二亿) keeps its 二.
        std::string_view before =
            i >= kTen.size() ? reading.substr(i - kTen.size(), kTen.size())
                             : std::string_view();
        liang = before != kTen && before != kZero;
      }
      if (liang) {
        out += "两";
        out += unit;
        i += 2 * kTwo.size();
        continue;
      }
    }
    // Copies a single byte, not a character. Stepping into the middle of a character is harmless,
    // since a UTF-8 continuation byte can't equal the lead byte of 二.
    out += reading[i];
    ++i;
  }
  return out;
}

std::string ReadCardinal(std::string_view text) {
  return ApplyLiang(ReadNumber(text));
}

// Reads minutes or seconds, voicing any leading zeros as one 零: "05" gives 零五. An empty or
// all-zero field gives an empty string, by which ReadClockTime knows to leave out the unit too.
std::string ReadClockField(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '0')
    ++zeros;
  if (zeros == text.size())
    return std::string();
  std::string out = zeros > 0 ? "零" : "";
  return out + ReadNumber(text.substr(zeros));
}

// The hour is spoken even when zero, but an empty or zero minute or second disappears with its
// unit: 8:00 gives 八点 and 8:05 gives 八点零五分.
std::string ReadClockTime(std::string_view hour,
                          std::string_view minute,
                          std::string_view second) {
  std::string out = ReadNumber(hour) + "点";
  std::string m = ReadClockField(minute);
  if (!m.empty())
    out += m + "分";
  std::string s = ReadClockField(second);
  if (!s.empty())
    out += s + "秒";
  return out;
}

// Drops plus signs, splits at spaces and hyphens, and joins the pieces with a full-width comma:
// "400-810" gives 四零零，八幺零.
std::string ReadPhoneNumber(std::string_view text) {
  std::string digits = ReplaceAllOccurrences(text, "+", "");
  std::string out;
  size_t start = 0;
  // Runs one step past the last character so that the end of the string closes the final piece as
  // a separator would. The i > start test below skips the empty pieces between adjacent
  // separators.
  for (size_t i = 0; i <= digits.size(); ++i) {
    if (i < digits.size() && digits[i] != ' ' && digits[i] != '-')
      continue;
    if (i > start) {
      if (!out.empty())
        out += "，";
      out += ReadDigits(std::string_view(digits).substr(start, i - start), true);
    }
    start = i + 1;
  }
  return out;
}

// Unlike ReadDigits, this keeps characters other than digits, and speaks the hyphen as 杠: "A-12"
// gives A杠幺二.
std::string ReadDashedCode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (IsDigit(c))
      out += c == '1' ? "幺" : kDigitWords[c - '0'];
    else if (c == '-')
      out += "杠";
    else
      out += c;
  }
  return out;
}

// Unlike a clock field, a duration drops its leading zeros without voicing them: "05" with 分 gives
// 五分. A zero or empty field gives nothing, unit included.
std::string ReadDurationField(std::string_view text, std::string_view unit) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '0')
    ++zeros;
  if (zeros == text.size())
    return std::string();
  return ReadCardinal(text.substr(zeros)) + std::string(unit);
}

// Reads each digit by itself and each dot as 点, for strings with several dots that have no decimal
// value: "1.2.3" gives 一点二点三.
std::string ReadDottedNumber(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.')
      out += "点";
    else if (IsDigit(c))
      out += kDigitWords[c - '0'];
  }
  return out;
}

// Reads a digit run at the very start of the text, after optional spaces, digit by digit.
// Normalize uses it for text that follows English.
std::string ReadLeadingDigitRun(std::string_view text) {
  size_t start = 0;
  while (start < text.size() &&
         IsAsciiSpace(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  size_t end = start;
  while (end < text.size() && IsDigit(text[end]))
    ++end;
  const size_t count = end - start;
  // One or two digits without a leading zero stay as they are, for the later rules to read as a
  // quantity. "12" is returned unchanged, while "05" gives 零五 and "123" gives 幺二三.
  if (count == 0 || (count <= 2 && text[start] != '0'))
    return std::string(text);
  return std::string(text.substr(0, start)) +
         ReadDigits(text.substr(start, count), true) +
         std::string(text.substr(end));
}

std::string ReplaceAllOccurrences(std::string_view text,
                                  std::string_view from,
                                  std::string_view to) {
  // An empty search string would be found at pos again and again without moving forward, so the
  // loop below would not end.
  if (from.empty())
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t found = text.find(from, pos);
    if (found == std::string_view::npos)
      break;
    out.append(text.substr(pos, found - pos));
    out.append(to);
    pos = found + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Joins digit groups such as 1,234,567 into plain digits, accepting the ASCII and the full-width
// comma. It has to see the whole chain of groups before deciding, so it collects the bare digits
// while remembering where the chain began.
std::string RemoveThousandsSeparators(std::string_view text) {
  static constexpr std::string_view kWideComma = "，";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!IsDigit(text[i])) {
      out += text[i];
      ++i;
      continue;
    }
    const size_t start = i;
    size_t separators = 0;
    size_t first_group = 0;
    bool later_groups_of_three = true;
    std::string digits;
    while (true) {
      size_t group = 0;
      while (i < text.size() && IsDigit(text[i])) {
        digits += text[i];
        ++group;
        ++i;
      }
      if (separators == 0)
        first_group = group;
      else if (group != 3)
        later_groups_of_three = false;
      size_t separator = 0;
      if (i < text.size() && text[i] == ',')
        separator = 1;
      else if (text.compare(i, kWideComma.size(), kWideComma) == 0)
        separator = kWideComma.size();
      // A comma belongs to the number only when a digit follows it directly. Otherwise it is
      // ordinary punctuation and is left for the outer loop to copy.
      if (separator > 0 && group > 0 && i + separator < text.size() &&
          IsDigit(text[i + separator])) {
        i += separator;
        ++separators;
        continue;
      }
      break;
    }
    // All or nothing: the first group must have one to three digits and each later one exactly
    // three. "1,234" becomes 1234, while "12,34" and "1234,567" are copied with their commas.
    if (separators > 0 && first_group >= 1 && first_group <= 3 &&
        later_groups_of_three) {
      out += digits;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string CleanUpPunctuation(std::string_view text) {
  // Applied from top to bottom, so the double ellipsis must precede the single one; the other way
  // round, …… would become two full stops.
  static const char* const kReplacements[][2] = {
      {"……", "。"}, {"…", "。"}, {"——", "，"}, {"·", ""}, {"~", ""},
      {"～", ""},   {"①", "一"}, {"②", "二"},  {"③", "三"}, {"④", "四"},
      {"⑤", "五"},  {"⑥", "六"}, {"⑦", "七"},  {"⑧", "八"}, {"⑨", "九"},
      {"⑩", "十"}};
  std::string out(text);
  for (const auto& r : kReplacements)
    out = ReplaceAllOccurrences(out, r[0], r[1]);
  return out;
}

// The rules are compiled on the first call and kept in function-local statics, whose
// initialization C++ makes thread-safe. Years are read digit by digit, months and days as numbers,
// so 2024 with 3 and 15 gives 二零二四年三月十五日.
std::string ApplyChineseDateRules(std::string_view text) {
  static const CompiledRule& kWithYear = ProcessRule(patterns::kDateWithYear);
  static const CompiledRule& kNumeric = ProcessRule(patterns::kNumericDate);
  std::string out = ReplaceRule(text, kWithYear, [](const std::cmatch& m) {
    std::string r = Group(m, 1) + ReadDigits(Group(m, 2), false) + "年";
    if (Matched(m, 3))
      r += ReadNumber(Group(m, 3)) + "月";
    if (Matched(m, 4))
      r += ReadNumber(Group(m, 4)) + Group(m, 5);
    return r;
  });
  return ReplaceRule(out, kNumeric, [](const std::cmatch& m) {
    return Group(m, 1) + ReadDigits(Group(m, 2), false) + "年" +
           ReadNumber(Group(m, 3)) + "月" + ReadNumber(Group(m, 4)) + "日";
  });
}

namespace {

std::string TemperatureUnit(const std::string& unit) {
  return unit == "度" ? "度" : "摄氏度";
}

// The order of the steps is part of the behaviour. Each rule looks for digits and leaves words
// behind, so a general rule moved up would consume numbers that a narrower one needs.
std::string ApplyRunRules(std::string_view input) {
  std::string text = RemoveThousandsSeparators(input);

  static const CompiledRule& kDotted = ProcessRule(patterns::kDottedNumber);
  text = ReplaceRule(text, kDotted, [](const std::cmatch& m) {
    return ReadDottedNumber(Group(m, 0));
  });

  text = ApplyChineseDateRules(text);

  // Ranges go before single times; otherwise both ends would already be words and no range would
  // be left to join with 到. The temperature rules below follow the same order.
  static const CompiledRule& kClockRange = ProcessRule(patterns::kClockRange);
  text = ReplaceRule(text, kClockRange, [](const std::cmatch& m) {
    return Group(m, 1) + ReadClockTime(Group(m, 2), Group(m, 3), Group(m, 4)) +
           "到" + ReadClockTime(Group(m, 5), Group(m, 6), Group(m, 7));
  });
  static const CompiledRule& kClock = ProcessRule(patterns::kClockTime);
  text = ReplaceRule(text, kClock, [](const std::cmatch& m) {
    return Group(m, 1) + ReadClockTime(Group(m, 2), Group(m, 3), Group(m, 4));
  });

  static const CompiledRule& kTemperatureRange = ProcessRule(patterns::kTemperatureRange);
  text = ReplaceRule(text, kTemperatureRange, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 1)) + "到" + ReadCardinal(Group(m, 2)) +
           TemperatureUnit(Group(m, 3));
  });
  static const CompiledRule& kTemperature = ProcessRule(patterns::kTemperature);
  text = ReplaceRule(text, kTemperature, [](const std::cmatch& m) {
    return (m[1].length() > 0 ? std::string("负") : std::string()) +
           ReadCardinal(Group(m, 2)) + TemperatureUnit(Group(m, 3));
  });

  // Temperatures matched above are words by now, so this step meets as digits only the numbers
  // that no earlier rule took.
  text = ExpandUnitsAfterNumbers(text);

  static const CompiledRule& kFraction = ProcessRule(patterns::kFraction);
  // Chinese names the denominator first, hence group 3 before group 2, with the sign going to the
  // numerator: -1/2 gives 二分之负一.
  text = ReplaceRule(text, kFraction, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 3)) + "分之" +
           (m[1].length() > 0 ? "负" : "") + ReadCardinal(Group(m, 2));
  });
  static const CompiledRule& kPercentage = ProcessRule(patterns::kPercentage);
  text = ReplaceRule(text, kPercentage, [](const std::cmatch& m) {
    return (m[1].length() > 0 ? std::string("负") : std::string()) +
           "百分之" + ReadCardinal(Group(m, 2));
  });

  // Phone numbers come before the numeric range rule, which also accepts a hyphen after its first
  // digits and could read a hyphenated number as "from … to". Within the list, the form with two
  // hyphens is tried before the shorter landline form.
  static const CompiledRule* const kPhones[] = {
      &ProcessRule(patterns::kMobile),
      &ProcessRule(patterns::kLandlineTwoHyphens),
      &ProcessRule(patterns::kLandline),
      &ProcessRule(patterns::kServiceNumber)};
  for (const CompiledRule* re : kPhones) {
    text = ReplaceRule(text, *re, [](const std::cmatch& m) {
      return Group(m, 1) + ReadPhoneNumber(Group(m, 2)) + Group(m, 3);
    });
  }

  static const CompiledRule& kRange = ProcessRule(patterns::kNumericRange);
  text = ReplaceRule(text, kRange, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 1)) + "到" + ReadCardinal(Group(m, 2));
  });

  static const CompiledRule& kLabelled = ProcessRule(patterns::kLabelledCode);
  text = ReplaceRule(text, kLabelled, [](const std::cmatch& m) {
    return Group(m, 1) + ReadDigits(Group(m, 2), true);
  });
  static const CompiledRule& kPlace = ProcessRule(patterns::kNumberedPlace);
  text = ReplaceRule(text, kPlace, [](const std::cmatch& m) {
    return "第" + ReadDigits(Group(m, 1), true) + "号";
  });
  static const CompiledRule& kLong = ProcessRule(patterns::kLongDigits);
  text = ReplaceRule(text, kLong, [](const std::cmatch& m) {
    return ReadDigits(Group(m, 0), true);
  });

  static const CompiledRule& kQuantity = ProcessRule(patterns::kQuantity);
  // A lone 2 before a unit is 两, except before 月, where it names a month: 2个 gives 两个 but 2月 gives
  // 二月. A plus sign between number and unit is spoken as 多, so 20+人 gives 二十多人.
  text = ReplaceRule(text, kQuantity, [](const std::cmatch& m) {
    const std::string number = Group(m, 2);
    const std::string qualifier = Group(m, 3);
    const std::string unit = Group(m, 4);
    return Group(m, 1) +
           (number == "2" && unit != "月" ? std::string("两")
                                          : ReadCardinal(number)) +
           (qualifier == "+" ? std::string("多") : qualifier) + unit;
  });

  // The catch-all has to stay behind the other number rules. Run earlier, it would turn "20%" into
  // 二十%, and the percentage rule would find no digits.
  static const CompiledRule& kNumber = ProcessRule(patterns::kAnyNumber);
  text = ReplaceRule(text, kNumber, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 0));
  });

  // Comes last because the range rules still need the tildes that this step deletes.
  return CleanUpPunctuation(text);
}

}  // namespace

int ChineseTextNormalizer::NormalizeDocument(std::string_view text,
                                             std::string* normalized) const {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "normalized document must not be null");
    return -1;
  }
  int status = ValidateUtf8(text);
  if (status != 0)
    return status;
  *normalized = ApplyDocumentRules(text);
  return 0;
}

// Normalizes one run of text. The input is copied before the output is written, and the output is
// replaced only after the whole run has decoded correctly.
int ChineseTextNormalizer::Normalize(std::string_view text,
                                     bool follows_english,
                                     std::string* normalized) const {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "normalized must not be null");
    return -1;
  }
  std::string source =
      follows_english ? ReadLeadingDigitRun(text) : std::string(text);
  // Decoded in place: a table of the run's code points would take several
  // times its bytes.
  std::string unquoted;
  unquoted.reserve(source.size());
  for (size_t p = 0; p < source.size();) {
    uint32_t c = 0;
    size_t length = 0;
    int status = DecodeUtf8At(source, p, &c, &length);
    if (status != 0)
      return status;
    // Drops the curly, ASCII and full-width double quotes before the rules run, so that a quoted
    // number stands directly next to its unit.
    if (c != 0x201C && c != 0x201D && c != '"' && c != 0xFF02)
      unquoted.append(source, p, length);
    p += length;
  }
  std::string result = ApplyRunRules(unquoted);
  normalized->clear();
  // Whitespace is removed only after the rules, since ReadPhoneNumber still uses spaces to
  // separate groups of digits.
  for (char c : result) {
    if (!IsAsciiSpace(static_cast<unsigned char>(c)))
      normalized->push_back(c);
  }
  return 0;
}

namespace {

// These lists end in nullptr because StartFinder walks them up to the null; without it the loop
// would run off the array.
constexpr const char* kLabelledCodeLabels[] = {"编号", "工号", "验证码", "房间号",
                                               "代码", nullptr};
constexpr const char* kDi[] = {"第", nullptr};
constexpr const char* kPasswordLabels[] = {"密码", nullptr};
constexpr const char* kRoomLabels[] = {"No", "NO", "no", nullptr};
constexpr const char* kLetterCodeLabels[] = {"任务编号", "编号", "舰船", "航班",
                                             "列车", nullptr};
constexpr const char* kOrderLabels[] = {"订单号", nullptr};
constexpr const char* kDurationLabels[] = {"剩余时间", "倒计时", "时长", "用时",
                                           "耗时", nullptr};
constexpr const char* kRatioLabels[] = {"人数比例", "比例", "比分", nullptr};
constexpr const char* kHpMpLabels[] = {"HP", "MP", nullptr};
constexpr const char* kYi[] = {"以", nullptr};
constexpr const char* kCurrencySymbols[] = {"¥", "￥", "$", "£", "€", nullptr};
constexpr const char* kEmergencyLabels[] = {"报警电话", "急救电话", "火警电话",
                                            "拨打", nullptr};
constexpr const char* kLastDigitsLabels[] = {"尾号", nullptr};
constexpr const char* kExperienceLabels[] = {"经验值", nullptr};
constexpr const char* kCooldownLabels[] = {"CD", nullptr};
constexpr const char* kLevelLabels[] = {"L", "l", nullptr};

// For rules whose match begins at the number itself. The extra bytes are non-digits that may also
// open a match, such as a minus sign; follow lists the bytes allowed right after the first digit
// run, with null meaning no condition.
constexpr RuleStart DigitRun(const char* extra,
                             const char* follow = nullptr,
                             uint8_t min_digits = 1) {
  return {RuleStart::kDigitRun, extra, nullptr, follow, min_digits};
}
// For rules whose match begins one byte before the number, or at the number itself where the
// search resumes. After a Chinese character that byte is the character's last one, which is why
// the builders put group 1 back in front; without it the character would be cut.
constexpr RuleStart AfterNonDigit(const char* extra,
                                  const char* follow = nullptr,
                                  uint8_t min_digits = 1) {
  return {RuleStart::kAfterNonDigit, extra, nullptr, follow, min_digits};
}

// First bytes of what follows a number in the rules: UTF-8 lead bytes of
// 年 and 号 (E5), 月 and 日 (E6), 世 (E4), 米 (E7), ° (C2), ℃, – and —
// (E2), ％ and ～ (EF), and of the measure words (E4 to E9).
constexpr char kLeadE4[] = "\xE4";
constexpr char kLeadE5[] = "\xE5";
constexpr char kLeadE6[] = "\xE6";
constexpr char kLeadE7[] = "\xE7";
// The dot is included because the digit run being checked stops at a decimal point: in "1.5~3" the
// byte after the first run is a dot, not the tilde.
constexpr char kFollowRange[] = ".~-\xEF\xE2";
constexpr char kFollowTemperature[] = ".\xC2\xE2\xE5\xE6";
constexpr char kFollowPercentage[] = ".%\xEF";
constexpr char kFollowQuantity[] = "+\xE4\xE5\xE6\xE7\xE8\xE9";
constexpr char kFollowYearSpan[] = "~-\xEF\xE2";
constexpr RuleStart Literals(const char* const* literals) {
  return {RuleStart::kLiterals, "", literals};
}
constexpr RuleStart kCapitalStart = {RuleStart::kCapital, "", nullptr};

// Both rule tables take their date entries from here, so a change to a start condition reaches the
// two together.
const ChineseRule kDateRules[] = {
    {"date with year", patterns::kDateWithYear, AfterNonDigit("", kLeadE5, 2)},
    {"numeric date", patterns::kNumericDate, AfterNonDigit("", "- /.", 4)}};

// The terminating zero ends the set, so a NUL byte in the text is never a member.
bool InSet(const char* set, char c) {
  for (; *set; ++set) {
    if (*set == c)
      return true;
  }
  return false;
}

// Finds, position after position, where a match of one rule can begin.
class StartFinder {
 public:
  // The start condition is a cheap filter ahead of the regex. It may let through positions where
  // the pattern fails, but it must not reject one where the pattern could match, or the rule would
  // silently miss that text.
  StartFinder(std::string_view text, const RuleStart& start)
      : text_(text), start_(start) {
    if (start_.kind == RuleStart::kLiterals) {
      for (const char* const* l = start_.literals; *l; ++l)
        literals_.push_back({*l, 0});
    }
  }

  // The first position at or after |from|; |resume| is where the search
  // resumed. npos when none.
  size_t Next(size_t from, size_t resume) {
    const size_t n = text_.size();
    switch (start_.kind) {
      case RuleStart::kDigitRun:
        // A digit counts only at the head of its run, so a long number is tried once and not again
        // from its middle. At resume the byte before is already consumed or absent, so a digit
        // there starts a run; this also keeps p - 1 from going below zero.
        for (size_t p = from; p < n; ++p) {
          char c = text_[p];
          if ((IsDigit(c) ? (p == resume || !IsDigit(text_[p - 1]))
                          : InSet(start_.extra, c)) &&
              NumberFits(IsDigit(c) ? p : p + 1)) {
            return p;
          }
        }
        break;
      case RuleStart::kAfterNonDigit:
        for (size_t p = from; p < n; ++p) {
          // At resume no unconsumed byte is left to serve as the one before the number, so the
          // number may begin right here. Further on, p must be a non-digit with the number
          // starting at p + 1.
          if (p == resume && Body(p) && NumberFits(p))
            return p;
          if (!IsDigit(text_[p]) && Body(p + 1) && NumberFits(p + 1))
            return p;
        }
        break;
      case RuleStart::kLiterals: {
        // Each literal's next occurrence is found once and kept until the
        // search passes it, so the text is scanned once per literal.
        size_t best = std::string_view::npos;
        for (Literal& l : literals_) {
          // found tells the initial 0 from a real hit at position 0. A literal that is absent
          // keeps npos and isn't searched for again, which is valid because from only moves
          // forward within a ReplaceRule call.
          if (l.next != std::string_view::npos && (l.next < from || !l.found)) {
            l.next = text_.find(l.text, from);
            l.found = true;
          }
          best = std::min(best, l.next);
        }
        return best;
      }
      case RuleStart::kCapital:
        for (size_t p = from; p < n; ++p) {
          if (text_[p] >= 'A' && text_[p] <= 'Z')
            return p;
        }
        break;
    }
    return std::string_view::npos;
  }

 private:
  struct Literal {
    std::string_view text;
    size_t next;
    bool found = false;
  };
  // Whether the number whose digits start at |s| can be the rule's: a run
  // of at least min_digits followed by one of the follow bytes. A number
  // that starts otherwise ("+86", ".5") is not judged here.
  bool NumberFits(size_t s) const {
    if (s >= text_.size() || !IsDigit(text_[s]))
      return true;
    size_t e = s;
    while (e < text_.size() && IsDigit(text_[e]))
      ++e;
    if (e - s < start_.min_digits)
      return false;
    // A rule with follow bytes can't fit a number that ends the text, as nothing comes after it.
    return !start_.follow || (e < text_.size() && InSet(start_.follow, text_[e]));
  }
  bool Body(size_t i) const {
    return i < text_.size() &&
           (IsDigit(text_[i]) || InSet(start_.extra, text_[i]));
  }

  // A view, not a copy: the text must stay alive and unchanged while the finder is in use.
  const std::string_view text_;
  const RuleStart start_;
  std::vector<Literal> literals_;
};

}  // namespace

CompiledRule::CompiledRule(const ChineseRule& rule)
    : start(rule.start), regex(MakeRuleRegex(rule.pattern)) {}

// Compiles the regex anew on each call into an object that is never freed. Callers therefore store
// the reference in a function-local static, which limits this to once per call site and keeps the
// rule valid until the process exits.
const CompiledRule& ProcessRule(const char* pattern) {
  return *new CompiledRule(FindChineseRule(pattern));
}

// Replaces the matches of one rule from left to right. Text before resume is already in the
// output, and from is where the next attempt may begin. The result is built in a separate string,
// so a caller may assign it to the very string it passed in.
std::string ReplaceRule(
    std::string_view text,
    const CompiledRule& rule,
    const std::function<std::string(const std::cmatch&)>& build) {
  std::string out;
  const char* const base = text.data();
  const char* const end = base + text.size();
  size_t resume = 0;
  size_t from = 0;
  StartFinder starts(text, rule.start);
  std::cmatch m;
  while (true) {
    const size_t p = starts.Next(from, resume);
    if (p == std::string_view::npos)
      break;
    // The finder has chosen the position, so the regex must match exactly there and not search
    // ahead. Past resume, the added flags tell it that a byte precedes p; at resume they stay off,
    // and the remainder is matched like the start of a text.
    auto flags = std::regex_constants::match_continuous;
    if (p > resume) {
      flags |= std::regex_constants::match_prev_avail |
               std::regex_constants::match_not_bol;
    }
    if (std::regex_search(base + p, end, m, rule.regex, flags) &&
        m.length(0) > 0) {
      if (out.empty())
        out.reserve(text.size());
      out.append(text.substr(resume, p - resume));
      out += build(m);
      // Continues behind the match, so the words just built are not scanned again. In "共5%" the 5
      // is at offset 3 and the two-byte match moves both positions to 5.
      resume = from = p + static_cast<size_t>(m.length(0));
      continue;
    }
    from = p + 1;
  }
  // Only non-empty matches are accepted, so a zero here means that nothing was replaced.
  if (resume == 0)
    return std::string(text);
  out.append(text.substr(resume));
  return out;
}

// Each row must keep its start condition in step with its pattern: if the pattern comes to accept
// another byte after the number or fewer digits, the condition has to allow that too. The row
// order doesn't set the order of application, which follows from the calls in ApplyRunRules. The
// list is built once and not destroyed, so references into it stay valid.
const std::vector<ChineseRule>& ChineseRunRules() {
  static const std::vector<ChineseRule>* const list =
      new std::vector<ChineseRule>{
          {"dotted number", patterns::kDottedNumber, DigitRun("", ".")},
          kDateRules[0],
          kDateRules[1],
          {"clock range", patterns::kClockRange, AfterNonDigit("", ":")},
          {"clock time", patterns::kClockTime, AfterNonDigit("", ":")},
          {"temperature range", patterns::kTemperatureRange,
           DigitRun("-", kFollowRange)},
          {"temperature", patterns::kTemperature,
           DigitRun("-", kFollowTemperature)},
          {"fraction", patterns::kFraction, DigitRun("-", "/")},
          {"percentage", patterns::kPercentage,
           DigitRun("-", kFollowPercentage)},
          {"mobile", patterns::kMobile, AfterNonDigit("+")},
          {"landline with two hyphens", patterns::kLandlineTwoHyphens,
           AfterNonDigit("", "-", 3)},
          {"landline", patterns::kLandline, AfterNonDigit("")},
          {"service number", patterns::kServiceNumber, AfterNonDigit("")},
          {"numeric range", patterns::kNumericRange,
           DigitRun("-.", kFollowRange)},
          {"labelled code", patterns::kLabelledCode,
           Literals(kLabelledCodeLabels)},
          {"numbered place", patterns::kNumberedPlace, Literals(kDi)},
          {"long digits", patterns::kLongDigits, DigitRun("", nullptr, 9)},
          {"quantity", patterns::kQuantity,
           AfterNonDigit("", kFollowQuantity)},
          {"any number", patterns::kAnyNumber, DigitRun("-.")}};
  return *list;
}

// The same contract between pattern and start condition holds here. Rows with a label list begin
// their match at the label, not at the number, while the capital-letter rows are tried at every A
// to Z.
const std::vector<ChineseRule>& ChineseDocumentRules() {
  static const std::vector<ChineseRule>* const list =
      new std::vector<ChineseRule>{
          {"password", patterns::kPassword, Literals(kPasswordLabels)},
          {"room number", patterns::kRoomNumber, Literals(kRoomLabels)},
          {"building", patterns::kBuilding, kCapitalStart},
          {"letter number dash", patterns::kLetterNumberDash, kCapitalStart},
          {"labelled letter code", patterns::kLabelledLetterCode,
           Literals(kLetterCodeLabels)},
          {"order number", patterns::kOrderNumber, Literals(kOrderLabels)},
          {"train number", patterns::kTrainNumber, kCapitalStart},
          {"duration", patterns::kDuration, Literals(kDurationLabels)},
          {"ratio", patterns::kRatio, Literals(kRatioLabels)},
          {"HP and MP", patterns::kHpMp, Literals(kHpMpLabels)},
          {"win score", patterns::kWinScore, Literals(kYi)},
          {"year span", patterns::kYearSpan,
           AfterNonDigit("", kFollowYearSpan, 4)},
          {"graduating class", patterns::kGraduatingClass,
           AfterNonDigit("", kLeadE5, 4)},
          {"four-digit decade", patterns::kFourDigitDecade,
           AfterNonDigit("", kLeadE5, 4)},
          {"two-digit decade", patterns::kTwoDigitDecade,
           AfterNonDigit("", kLeadE5, 2)},
          {"generation", patterns::kGeneration,
           AfterNonDigit("", kLeadE5, 2)},
          {"century", patterns::kCentury, AfterNonDigit("", kLeadE4)},
          kDateRules[0],
          kDateRules[1],
          {"month and day", patterns::kMonthDay, AfterNonDigit("", kLeadE6)},
          {"slash month and day", patterns::kSlashMonthDay,
           AfterNonDigit("", "/", 2)},
          {"currency", patterns::kCurrency, Literals(kCurrencySymbols)},
          {"emergency number", patterns::kEmergencyNumber,
           Literals(kEmergencyLabels)},
          {"last digits", patterns::kLastDigits, Literals(kLastDigitsLabels)},
          {"masked mobile", patterns::kMaskedMobile,
           AfterNonDigit("", "*", 3)},
          {"body height", patterns::kBodyHeight, AfterNonDigit("", kLeadE7)},
          {"experience", patterns::kExperience, Literals(kExperienceLabels)},
          {"cooldown", patterns::kCooldown, Literals(kCooldownLabels)},
          {"level", patterns::kLevel, Literals(kLevelLabels)},
          {"ordinal", patterns::kOrdinal, Literals(kDi)}};
  return *list;
}

// Searches the run rules first, then the document rules. A pattern found in neither ends the
// process, so a new rule needs its table row before ProcessRule is called for it.
const ChineseRule& FindChineseRule(const char* pattern) {
  for (const auto* list : {&ChineseRunRules(), &ChineseDocumentRules()}) {
    for (const ChineseRule& rule : *list) {
      if (rule.pattern == pattern)
        return rule;
    }
  }
  // Every caller names a rule of the tables.
  abort();
}

}  // namespace offline
}  // namespace voxcore
