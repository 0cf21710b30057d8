#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"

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

std::string Group(const std::cmatch& m, size_t i) {
  return i < m.size() && m[i].matched ? m[i].str() : std::string();
}

bool Matched(const std::cmatch& m, size_t i) {
  return i < m.size() && m[i].matched;
}

}  // namespace

std::string ReadDigits(std::string_view text, bool yao) {
  std::string out;
  for (char c : text) {
    if (!IsDigit(c))
      continue;
    out += (c == '1' && yao) ? "幺" : kDigitWords[c - '0'];
  }
  return out;
}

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
  if (r <= 999)
    out += "零";
  out += ReadUnder10000(r, false);
  return out;
}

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
    if (value > (kMaxValue - d) / 10)
      return std::string(text);
    value = value * 10 + d;
  }
  std::string out = negative ? "负" : "";
  out += ReadInteger(value);
  if (point != std::string_view::npos) {
    std::string_view fraction = rest.substr(point + 1);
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
    out += reading[i];
    ++i;
  }
  return out;
}

std::string ReadCardinal(std::string_view text) {
  return ApplyLiang(ReadNumber(text));
}

std::string ReadClockField(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '0')
    ++zeros;
  if (zeros == text.size())
    return std::string();
  std::string out = zeros > 0 ? "零" : "";
  return out + ReadNumber(text.substr(zeros));
}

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

std::string ReadPhoneNumber(std::string_view text) {
  std::string digits = ReplaceAllOccurrences(text, "+", "");
  std::string out;
  size_t start = 0;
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

std::string ReadDurationField(std::string_view text, std::string_view unit) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '0')
    ++zeros;
  if (zeros == text.size())
    return std::string();
  return ReadCardinal(text.substr(zeros)) + std::string(unit);
}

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
  if (count == 0 || (count <= 2 && text[start] != '0'))
    return std::string(text);
  return std::string(text.substr(0, start)) +
         ReadDigits(text.substr(start, count), true) +
         std::string(text.substr(end));
}

std::string ReplaceAllOccurrences(std::string_view text,
                                  std::string_view from,
                                  std::string_view to) {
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
      if (separator > 0 && group > 0 && i + separator < text.size() &&
          IsDigit(text[i + separator])) {
        i += separator;
        ++separators;
        continue;
      }
      break;
    }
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

std::string ApplyChineseDateRules(std::string_view text) {
  static const std::regex kWithYear = MakeRuleRegex(patterns::kDateWithYear);
  static const std::regex kNumeric = MakeRuleRegex(patterns::kNumericDate);
  std::string out = RegexReplaceEach(text, kWithYear, [](const std::cmatch& m) {
    std::string r = Group(m, 1) + ReadDigits(Group(m, 2), false) + "年";
    if (Matched(m, 3))
      r += ReadNumber(Group(m, 3)) + "月";
    if (Matched(m, 4))
      r += ReadNumber(Group(m, 4)) + Group(m, 5);
    return r;
  });
  return RegexReplaceEach(out, kNumeric, [](const std::cmatch& m) {
    return Group(m, 1) + ReadDigits(Group(m, 2), false) + "年" +
           ReadNumber(Group(m, 3)) + "月" + ReadNumber(Group(m, 4)) + "日";
  });
}

namespace {

std::string TemperatureUnit(const std::string& unit) {
  return unit == "度" ? "度" : "摄氏度";
}

std::string ApplyRunRules(std::string_view input) {
  std::string text = RemoveThousandsSeparators(input);

  static const std::regex kDotted = MakeRuleRegex(patterns::kDottedNumber);
  text = RegexReplaceEach(text, kDotted, [](const std::cmatch& m) {
    return ReadDottedNumber(Group(m, 0));
  });

  text = ApplyChineseDateRules(text);

  static const std::regex kClockRange = MakeRuleRegex(patterns::kClockRange);
  text = RegexReplaceEach(text, kClockRange, [](const std::cmatch& m) {
    return Group(m, 1) + ReadClockTime(Group(m, 2), Group(m, 3), Group(m, 4)) +
           "到" + ReadClockTime(Group(m, 5), Group(m, 6), Group(m, 7));
  });
  static const std::regex kClock = MakeRuleRegex(patterns::kClockTime);
  text = RegexReplaceEach(text, kClock, [](const std::cmatch& m) {
    return Group(m, 1) + ReadClockTime(Group(m, 2), Group(m, 3), Group(m, 4));
  });

  static const std::regex kTemperatureRange =
      MakeRuleRegex(patterns::kTemperatureRange);
  text = RegexReplaceEach(text, kTemperatureRange, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 1)) + "到" + ReadCardinal(Group(m, 2)) +
           TemperatureUnit(Group(m, 3));
  });
  static const std::regex kTemperature = MakeRuleRegex(patterns::kTemperature);
  text = RegexReplaceEach(text, kTemperature, [](const std::cmatch& m) {
    return (m[1].length() > 0 ? std::string("负") : std::string()) +
           ReadCardinal(Group(m, 2)) + TemperatureUnit(Group(m, 3));
  });

  text = ExpandUnitsAfterNumbers(text);

  static const std::regex kFraction = MakeRuleRegex(patterns::kFraction);
  text = RegexReplaceEach(text, kFraction, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 3)) + "分之" +
           (m[1].length() > 0 ? "负" : "") + ReadCardinal(Group(m, 2));
  });
  static const std::regex kPercentage = MakeRuleRegex(patterns::kPercentage);
  text = RegexReplaceEach(text, kPercentage, [](const std::cmatch& m) {
    return (m[1].length() > 0 ? std::string("负") : std::string()) +
           "百分之" + ReadCardinal(Group(m, 2));
  });

  static const std::regex kPhones[] = {
      MakeRuleRegex(patterns::kMobile),
      MakeRuleRegex(patterns::kLandlineTwoHyphens),
      MakeRuleRegex(patterns::kLandline),
      MakeRuleRegex(patterns::kServiceNumber)};
  for (const std::regex& re : kPhones) {
    text = RegexReplaceEach(text, re, [](const std::cmatch& m) {
      return Group(m, 1) + ReadPhoneNumber(Group(m, 2)) + Group(m, 3);
    });
  }

  static const std::regex kRange = MakeRuleRegex(patterns::kNumericRange);
  text = RegexReplaceEach(text, kRange, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 1)) + "到" + ReadCardinal(Group(m, 2));
  });

  static const std::regex kLabelled = MakeRuleRegex(patterns::kLabelledCode);
  text = RegexReplaceEach(text, kLabelled, [](const std::cmatch& m) {
    return Group(m, 1) + ReadDigits(Group(m, 2), true);
  });
  static const std::regex kPlace = MakeRuleRegex(patterns::kNumberedPlace);
  text = RegexReplaceEach(text, kPlace, [](const std::cmatch& m) {
    return "第" + ReadDigits(Group(m, 1), true) + "号";
  });
  static const std::regex kLong = MakeRuleRegex(patterns::kLongDigits);
  text = RegexReplaceEach(text, kLong, [](const std::cmatch& m) {
    return ReadDigits(Group(m, 0), true);
  });

  static const std::regex kQuantity = MakeRuleRegex(patterns::kQuantity);
  text = RegexReplaceEach(text, kQuantity, [](const std::cmatch& m) {
    const std::string number = Group(m, 2);
    const std::string qualifier = Group(m, 3);
    const std::string unit = Group(m, 4);
    return Group(m, 1) +
           (number == "2" && unit != "月" ? std::string("两")
                                          : ReadCardinal(number)) +
           (qualifier == "+" ? std::string("多") : qualifier) + unit;
  });

  static const std::regex kNumber = MakeRuleRegex(patterns::kAnyNumber);
  text = RegexReplaceEach(text, kNumber, [](const std::cmatch& m) {
    return ReadCardinal(Group(m, 0));
  });

  return CleanUpPunctuation(text);
}

}  // namespace

int ChineseTextNormalizer::NormalizeDocument(std::string_view text,
                                             std::string* normalized) const {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "normalized document must not be null");
    return -1;
  }
  std::vector<DecodedCodePoint> cps;
  int status = DecodeUtf8(text, &cps);
  if (status != 0)
    return status;
  *normalized = ApplyDocumentRules(text);
  return 0;
}

int ChineseTextNormalizer::Normalize(std::string_view text,
                                     bool follows_english,
                                     std::string* normalized) const {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "normalized must not be null");
    return -1;
  }
  std::string source =
      follows_english ? ReadLeadingDigitRun(text) : std::string(text);
  std::vector<DecodedCodePoint> cps;
  int status = DecodeUtf8(source, &cps);
  if (status != 0)
    return status;
  std::string unquoted;
  unquoted.reserve(source.size());
  for (const DecodedCodePoint& cp : cps) {
    uint32_t c = cp.code_point;
    if (c == 0x201C || c == 0x201D || c == '"' || c == 0xFF02)
      continue;
    unquoted.append(source, cp.byte_offset, cp.byte_length);
  }
  std::string result = ApplyRunRules(unquoted);
  normalized->clear();
  for (char c : result) {
    if (!IsAsciiSpace(static_cast<unsigned char>(c)))
      normalized->push_back(c);
  }
  return 0;
}

const std::vector<ChineseRulePattern>& ChineseRunRulePatterns() {
  static const std::vector<ChineseRulePattern>* const list =
      new std::vector<ChineseRulePattern>{
          {"dotted number", patterns::kDottedNumber},
          {"date with year", patterns::kDateWithYear},
          {"numeric date", patterns::kNumericDate},
          {"clock range", patterns::kClockRange},
          {"clock time", patterns::kClockTime},
          {"temperature range", patterns::kTemperatureRange},
          {"temperature", patterns::kTemperature},
          {"fraction", patterns::kFraction},
          {"percentage", patterns::kPercentage},
          {"mobile", patterns::kMobile},
          {"landline with two hyphens", patterns::kLandlineTwoHyphens},
          {"landline", patterns::kLandline},
          {"service number", patterns::kServiceNumber},
          {"numeric range", patterns::kNumericRange},
          {"labelled code", patterns::kLabelledCode},
          {"numbered place", patterns::kNumberedPlace},
          {"long digits", patterns::kLongDigits},
          {"quantity", patterns::kQuantity},
          {"any number", patterns::kAnyNumber}};
  return *list;
}

const std::vector<ChineseRulePattern>& ChineseDocumentRulePatterns() {
  static const std::vector<ChineseRulePattern>* const list =
      new std::vector<ChineseRulePattern>{
          {"password", patterns::kPassword},
          {"room number", patterns::kRoomNumber},
          {"building", patterns::kBuilding},
          {"letter number dash", patterns::kLetterNumberDash},
          {"labelled letter code", patterns::kLabelledLetterCode},
          {"order number", patterns::kOrderNumber},
          {"train number", patterns::kTrainNumber},
          {"duration", patterns::kDuration},
          {"ratio", patterns::kRatio},
          {"HP and MP", patterns::kHpMp},
          {"win score", patterns::kWinScore},
          {"year span", patterns::kYearSpan},
          {"graduating class", patterns::kGraduatingClass},
          {"four-digit decade", patterns::kFourDigitDecade},
          {"two-digit decade", patterns::kTwoDigitDecade},
          {"generation", patterns::kGeneration},
          {"century", patterns::kCentury},
          {"date with year", patterns::kDateWithYear},
          {"numeric date", patterns::kNumericDate},
          {"month and day", patterns::kMonthDay},
          {"slash month and day", patterns::kSlashMonthDay},
          {"currency", patterns::kCurrency},
          {"emergency number", patterns::kEmergencyNumber},
          {"last digits", patterns::kLastDigits},
          {"masked mobile", patterns::kMaskedMobile},
          {"body height", patterns::kBodyHeight},
          {"experience", patterns::kExperience},
          {"cooldown", patterns::kCooldown},
          {"level", patterns::kLevel},
          {"ordinal", patterns::kOrdinal}};
  return *list;
}

}  // namespace offline
}  // namespace voxcore
