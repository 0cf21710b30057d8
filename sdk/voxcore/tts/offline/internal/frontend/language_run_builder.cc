/*
 * Splits a segment into runs of text marked 1 for English and 0 for Chinese, and holds the unit
 * and date matching that goes with it. BuildLanguageRuns narrows full-width letters and digits,
 * decodes the result and hands it to RunBuilder, which walks it once from left to right. At each
 * position it tries addresses first, then numbers with their units, then Han or ASCII words, and
 * last a neutral stretch whose language comes from its neighbours. Adjacent pieces with the same
 * language are joined. Positions come in two kinds, byte offsets for the matchers and code-point
 * indices for the walk, and Offset and IndexAt convert between them.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"

#include <regex>

#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

constexpr size_t kNoMatch = static_cast<size_t>(-1);

// The order of entries has no effect, because MatchUnit scans the whole table and keeps the
// longest unit that fits.
const UnitEntry kUnits[] = {
    {"km/h", "千米每小时"}, {"m/s", "米每秒"},   {"mAh", "毫安时"},
    {"GHz", "吉赫兹"},      {"MHz", "兆赫兹"},   {"kHz", "千赫兹"},
    {"cm2", "平方厘米"},    {"cm²", "平方厘米"}, {"cm3", "立方厘米"},
    {"cm³", "立方厘米"},    {"m2", "平方米"},    {"m²", "平方米"},
    {"m3", "立方米"},       {"m³", "立方米"},    {"min", "分钟"},
    {"dB", "分贝"},         {"ms", "毫秒"},      {"kg", "千克"},
    {"km", "千米"},         {"cm", "厘米"},      {"ml", "毫升"},
    {"mL", "毫升"},         {"mm", "毫米"},      {"mg", "毫克"},
    {"Hz", "赫兹"},         {"L", "升"},         {"g", "克"},
    {"m", "米"},            {"s", "秒"},         {"h", "小时"}};

struct ProtectedPattern {
  // Null for the numeric date, whose back-reference is matched by hand.
  const char* pattern;
  // Set where a match must not begin in the middle of a digit string: the entry is passed over
  // when the byte before the start is a digit.
  bool skip_after_digit;
  // Set where a match must not stop in the middle of a digit string: the result is dropped when a
  // digit follows it.
  bool not_before_digit;
};

// An entry's position is also its case number in CanMatch and its slot in ProtectedRegexes, so
// inserting or moving one means renumbering that switch. Position does not decide which entry
// wins, since FindProtectedEnd keeps the longest match.
const ProtectedPattern kProtectedPatterns[] = {
    {R"re(([0-9]{4}|[0-9]{2})年((1[0-2]|0?[1-9])月)?((3[01]|[12][0-9]|0?[1-9])[日号])?)re",
     false, false},
    {nullptr, false, false},
    {R"re(([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?[~-]([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?)re",
     true, false},
    {R"re(([01]?[0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9])?)re", true, false},
    {R"re(-?[0-9]+(\.[0-9]+)?(°C|℃|度|摄氏度))re", false, false},
    {R"re(-?[0-9]+/[0-9]+)re", false, false},
    {R"re(-?[0-9]+(\.[0-9]+)?%)re", false, false},
    {R"re((\+?86 ?)?1([38][0-9]|5[0-35-9]|7[678]|9[89])[0-9]{8})re", true,
     true},
    {R"re((0(10|2[1-3]|[3-9][0-9]{2})-?[1-9][0-9]{6,7}|[1-9][0-9]{7}))re",
     true, true},
    {R"re(400-?[0-9]{3}-?[0-9]{4})re", false, false},
    {R"re((-?([0-9]+(\.[0-9]+)?|\.[0-9]+))[-~](-?([0-9]+(\.[0-9]+)?|\.[0-9]+)))re",
     false, false},
    {R"re(-[0-9]+)re", false, false},
    {R"re(-?([0-9]+\.[0-9]+|\.[0-9]+))re", false, false},
    {R"re([0-9]{3,})re", false, false},
    {R"re(-?([0-9]+(\.[0-9]+)?|\.[0-9]+))re", false, false}};
constexpr size_t kPatternCount =
    sizeof(kProtectedPatterns) / sizeof(kProtectedPatterns[0]);

// Compiles the patterns once, on first use; initialization of a function-local static is
// thread-safe. The vector is never deleted, so no destructor runs at exit while another thread may
// still be matching. The numeric date gets an empty regex to keep the slots aligned with
// kProtectedPatterns.
const std::vector<std::regex>& ProtectedRegexes() {
  static const std::vector<std::regex>* const regexes = [] {
    auto* list = new std::vector<std::regex>();
    for (const ProtectedPattern& p : kProtectedPatterns)
      list->push_back(p.pattern ? MakeRuleRegex(p.pattern) : std::regex());
    return list;
  }();
  return *regexes;
}

bool IsDigitChar(char c) {
  return c >= '0' && c <= '9';
}

bool IsHan(uint32_t cp) {
  return cp >= 0x4E00 && cp <= 0x9FFF;
}

bool IsUnicodeSpace(uint32_t cp) {
  return IsAsciiSpace(cp) || cp == 0x85 || cp == 0xA0 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// One such mark in a neutral span settles it as Chinese in NeutralLanguage, whatever stands on
// either side.
bool IsChinesePunctuation(uint32_t cp) {
  switch (cp) {
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0x2014: case 0x2026: case 0x3001: case 0x3002: case 0xFF08:
    case 0xFF09: case 0x2018: case 0x2019: case 0x201C: case 0x201D:
    case 0x300A: case 0x300B: case 0x3010: case 0x3011: case 0x00B7:
      return true;
    default:
      return false;
  }
}

// These marks make a neutral span between an English and a Chinese side follow the text before it.
// The full-width ones are also in IsChinesePunctuation, which NeutralLanguage tests first, so
// there the outcome turns on the ASCII ones.
bool IsSentencePunctuation(uint32_t cp) {
  switch (cp) {
    case '\n': case '\r': case '!': case ':': case ';': case '?':
    case 0xFF01: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0x3002:
      return true;
    default:
      return false;
  }
}

bool IsWebTerminator(uint32_t cp) {
  if (IsUnicodeSpace(cp) || IsCjkIdeograph(cp) || IsEmoji(cp))
    return true;
  switch (cp) {
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0x3001: case 0x3002:
      return true;
    default:
      return false;
  }
}

bool IsLocalPartByte(char c) {
  return IsAsciiLetter(static_cast<unsigned char>(c)) || IsDigitChar(c) ||
         c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

bool IsDomainByte(char c) {
  return IsAsciiLetter(static_cast<unsigned char>(c)) || IsDigitChar(c) ||
         c == '.' || c == '-';
}

// "[0-9]{4}([- /.])(1[012]|0?[1-9])\1(3[01]|[12][0-9]|0?[1-9])" anchored at
// |p|, trying alternatives in the order written: the end, or kNoMatch.
size_t MatchNumericDate(std::string_view t, size_t p) {
  auto digit = [&](size_t i) { return i < t.size() && IsDigitChar(t[i]); };
  auto in = [&](size_t i, char lo, char hi) {
    return i < t.size() && t[i] >= lo && t[i] <= hi;
  };
  for (size_t k = 0; k < 4; ++k) {
    if (!digit(p + k))
      return kNoMatch;
  }
  size_t s = p + 4;
  if (s >= t.size())
    return kNoMatch;
  const char sep = t[s];
  if (sep != '-' && sep != ' ' && sep != '/' && sep != '.')
    return kNoMatch;
  size_t m = s + 1;
  // Candidate ends of the month, two-digit readings before the one-digit one, so that a later
  // candidate serves as the regex's backtracking. In "2024-1-15" the month "1" is followed by "-",
  // so only the one-digit reading is stored; it ends at 6, where the separator is found again.
  size_t month_ends[3];
  size_t count = 0;
  if (in(m, '1', '1') && in(m + 1, '0', '2'))
    month_ends[count++] = m + 2;
  if (in(m, '0', '0') && in(m + 1, '1', '9'))
    month_ends[count++] = m + 2;
  if (in(m, '1', '9'))
    month_ends[count++] = m + 1;
  for (size_t c = 0; c < count; ++c) {
    size_t after = month_ends[c];
    // This is the back-reference: the second separator must equal the first, so "2024-1/15" is no
    // date.
    if (after >= t.size() || t[after] != sep)
      continue;
    size_t d = after + 1;
    // Two-digit days are tried before one-digit ones. In "2024-1-35" neither 30-31 nor 10-29 fits,
    // so the last alternative takes "3" and the match ends before the "5".
    if (in(d, '3', '3') && in(d + 1, '0', '1'))
      return d + 2;
    if (in(d, '1', '2') && digit(d + 1))
      return d + 2;
    if (in(d, '0', '0') && in(d + 1, '1', '9'))
      return d + 2;
    if (in(d, '1', '9'))
      return d + 1;
  }
  return kNoMatch;
}

// Whether pattern |k| of kProtectedPatterns can match at byte |p|: a cheap
// necessary condition, so the matcher runs only where it may succeed.
bool CanMatch(size_t k, std::string_view t, size_t p) {
  // Reads past the end give a NUL, which equals none of the characters tested below, so the cases
  // need no bounds checks of their own.
  auto at = [&](size_t i) { return i < t.size() ? t[i] : '\0'; };
  auto digits = [&](size_t i) {
    size_t n = 0;
    while (i + n < t.size() && IsDigitChar(t[i + n]))
      ++n;
    return n;
  };
  // Most signed patterns allow one leading minus, so their digits are measured from the byte after
  // it.
  const size_t q = p + (at(p) == '-' ? 1 : 0);
  // Ends of "[0-9]+" and of "[0-9]+\.[0-9]+" at q (0 when absent), and of
  // "\.[0-9]+" at q.
  const size_t integer = digits(q);
  // Zero can mean "absent" because a real end lies at least one digit past q and is therefore
  // never 0.
  const size_t int_end = integer ? q + integer : 0;
  size_t frac_end = 0;
  if (int_end && at(int_end) == '.' && digits(int_end + 1))
    frac_end = int_end + 1 + digits(int_end + 1);
  const size_t dot_end =
      at(q) == '.' && digits(q + 1) ? q + 1 + digits(q + 1) : 0;
  auto followed_by = [&](size_t end, std::initializer_list<std::string_view> s) {
    if (!end)
      return false;
    for (std::string_view x : s) {
      if (t.compare(end, x.size(), x) == 0)
        return true;
    }
    return false;
  };
  // The case numbers are positions in kProtectedPatterns. A case may let through text the regex
  // then refuses, but it must not refuse text the regex would accept, or that match is lost.
  switch (k) {
    case 0:  // Chinese date.
      return digits(p) >= 2;
    case 2:  // Time range.
    case 3: {  // Clock time.
      size_t d = digits(p);
      return (d == 1 || d == 2) && at(p + d) == ':';
    }
    case 4:  // Temperature.
      for (size_t e : {int_end, frac_end}) {
        if (followed_by(e, {"°C", "℃", "度", "摄氏度"}))
          return true;
      }
      return false;
    case 5:  // Fraction.
      return int_end && at(int_end) == '/';
    case 6:  // Percentage.
      return (int_end && at(int_end) == '%') || (frac_end && at(frac_end) == '%');
    case 7:  // Mobile number.
      return at(p) == '+' || at(p) == '8' || at(p) == '1';
    case 8: {  // Fixed-line number: eight or more digits and hyphens.
      size_t n = 0;
      while (p + n < t.size() && (IsDigitChar(t[p + n]) || t[p + n] == '-'))
        ++n;
      return IsDigitChar(at(p)) && n >= 8;
    }
    case 9:  // Service number.
      return t.compare(p, 3, "400") == 0;
    case 10:  // Number range.
      // The first number may end in any of three ways: in "1.5~2" the integer ends at 1, before
      // ".", while the decimal ends at 3, before "~", which is what lets the range through.
      for (size_t e : {int_end, frac_end, dot_end}) {
        if (e && (at(e) == '-' || at(e) == '~'))
          return true;
      }
      return false;
    case 11:  // Negative integer.
      return at(p) == '-' && digits(p + 1) > 0;
    case 12:  // Decimal.
      return frac_end || dot_end;
    case 13:  // Long digit string.
      return digits(p) >= 3;
    case 14:  // Any number.
      return int_end || dot_end;
    // The numeric date lands here, as its hand-written matcher gives up early anyway. A new
    // pattern without a case also does, which costs a regex run but loses no match.
    default:
      return true;
  }
}

enum SideKind : uint8_t { kNothing = 0, kHanSide = 1, kLetterSide = 2 };

// Keeps references to the text and its code points, so both must outlive the builder, and the code
// points must be the decoding of exactly that text. The const lookups write to mutable caches, so
// one builder must not be shared between threads.
class RunBuilder {
 public:
  RunBuilder(const std::string& text, const std::vector<DecodedCodePoint>& cps)
      : t_(text), cps_(cps), n_(cps.size()) {
    // One slot more than there are characters, so that a span ending at the end of the text can
    // still look up after_[end]. For "ab，中", the span [2, 3) finds a letter in before_[2] and a
    // Han character in after_[3].
    before_.assign(n_ + 1, kNothing);
    after_.assign(n_ + 1, kNothing);
    for (size_t i = 0; i < n_; ++i) {
      const uint8_t kind = Kind(i);
      before_[i + 1] = kind != kNothing ? kind : before_[i];
    }
    for (size_t i = n_; i-- > 0;) {
      const uint8_t kind = Kind(i);
      after_[i] = kind != kNothing ? kind : after_[i + 1];
    }
  }

  void Build(std::vector<LanguageRun>* runs) {
    size_t i = 0;
    while (i < n_) {
      size_t end = 0;
      int32_t language = Classify(i, &end);
      // Guarantees progress: a classification that consumed nothing still moves the walk on by one
      // character.
      if (end <= i)
        end = i + 1;
      std::string_view piece = Text(i, end);
      // Joining here means neighbouring runs differ in language. "Hi 中国" gives "Hi" as 1, then the
      // space and "中国", both 0, as a single second run.
      if (!runs->empty() && runs->back().language == language)
        runs->back().text.append(piece);
      else
        runs->push_back({std::string(piece), language});
      i = end;
    }
  }

 private:
  SideKind Kind(size_t i) const {
    uint32_t cp = cps_[i].code_point;
    if (IsHan(cp))
      return kHanSide;
    if (IsAsciiLetter(cp))
      return kLetterSide;
    return kNothing;
  }
  size_t Offset(size_t i) const {
    return i < n_ ? cps_[i].byte_offset : t_.size();
  }
  std::string_view Text(size_t first, size_t end) const {
    return std::string_view(t_).substr(Offset(first),
                                       Offset(end) - Offset(first));
  }
  // The first code point at or after byte |offset|.
  size_t IndexAt(size_t offset, size_t from) const {
    // A linear walk from |from|, so callers pass an index at or before the target. An offset at
    // the end of the text gives n_.
    size_t i = from;
    while (i < n_ && cps_[i].byte_offset < offset)
      ++i;
    return i;
  }

  // The end of the run of e-mail local-part bytes from byte |p|. The last
  // run found is remembered: the builder asks at ever later bytes, so each
  // byte is scanned about once, with no table as long as the text.
  size_t LocalPartEnd(size_t p) const {
    // The upper bound is inclusive: the byte at local_end_ is the one that stopped the run, so a
    // run asked for there is empty and ends in the same place.
    if (p >= local_from_ && p <= local_end_)
      return local_end_;
    size_t e = p;
    while (e < t_.size() && IsLocalPartByte(t_[e]))
      ++e;
    local_from_ = p;
    local_end_ = e;
    return e;
  }

  // The end byte of an e-mail address starting at |p|, or kNoMatch.
  size_t EmailEnd(size_t p) const {
    if (!IsAsciiLetter(static_cast<unsigned char>(t_[p])))
      return kNoMatch;
    size_t at = LocalPartEnd(p);
    if (at >= t_.size() || t_[at] != '@')
      return kNoMatch;
    size_t domain_end = at + 1;
    while (domain_end < t_.size() && IsDomainByte(t_[domain_end]))
      ++domain_end;
    // The last "." with two or more letters after it, with at least one
    // domain byte before it, gives the longest match.
    size_t letters = 0;
    for (size_t k = domain_end; k-- > at + 2;) {
      char c = t_[k];
      if (IsAsciiLetter(static_cast<unsigned char>(c))) {
        ++letters;
        continue;
      }
      if (c == '.' && letters >= 2)
        return k + 1 + letters;
      letters = 0;
    }
    return kNoMatch;
  }

  // The end index of a web address starting at |i|, or kNoMatch.
  size_t WebEnd(size_t i) const {
    static const std::string_view kPrefixes[] = {"http://", "https://", "www."};
    std::string_view rest = std::string_view(t_).substr(Offset(i));
    for (std::string_view prefix : kPrefixes) {
      if (rest.substr(0, prefix.size()) != prefix)
        continue;
      size_t j = IndexAt(Offset(i) + prefix.size(), i);
      size_t start = j;
      while (j < n_ && !IsWebTerminator(cps_[j].code_point))
        ++j;
      // A bare prefix with nothing after it is not an address. No other prefix needs trying, as no
      // two of them can match at the same place.
      return j > start ? j : kNoMatch;
    }
    return kNoMatch;
  }

  // The end index of the protected span at |i|, or kNoMatch.
  size_t ProtectedEnd(size_t i) const {
    // A neutral span asks for the span after it, which the walk then asks
    // for again.
    if (i == cached_index_)
      return cached_end_;
    // A single slot is enough for the repeated question, and a failed lookup is remembered as
    // well.
    cached_index_ = i;
    cached_end_ = FindProtectedEnd(i);
    return cached_end_;
  }

  // Takes the longest pattern match at |i| and stretches it over a following unit. Without a
  // number here, a unit alone still counts if it follows a digit or a slash, as "kg" does in
  // "元/kg".
  size_t FindProtectedEnd(size_t i) const {
    const size_t p = Offset(i);
    const char first = t_[p];
    const bool after_digit = p > 0 && IsDigitChar(t_[p - 1]);
    size_t match_end = kNoMatch;
    if (IsDigitChar(first) || first == '-' || first == '.' || first == '+') {
      const std::vector<std::regex>& regexes = ProtectedRegexes();
      std::cmatch m;
      for (size_t k = 0; k < kPatternCount; ++k) {
        const ProtectedPattern& pattern = kProtectedPatterns[k];
        if ((pattern.skip_after_digit && after_digit) || !CanMatch(k, t_, p))
          continue;
        size_t end = kNoMatch;
        if (!pattern.pattern) {
          end = MatchNumericDate(t_, p);
        } else if (std::regex_search(t_.data() + p, t_.data() + t_.size(), m,
                                     regexes[k],
                                     std::regex_constants::match_continuous) &&
                   m[0].length() > 0) {
          end = p + static_cast<size_t>(m[0].length());
        }
        if (end == kNoMatch)
          continue;
        // A string of twelve digits beginning with 138 matches the mobile pattern on its first
        // eleven, is dropped here, and is then taken whole by the long digit string.
        if (pattern.not_before_digit && end < t_.size() &&
            IsDigitChar(t_[end])) {
          continue;
        }
        // The longest match wins: for "12:30-13:00" the clock time ends at 5 and the time range at
        // 11, so the range is kept.
        if (match_end == kNoMatch || end > match_end)
          match_end = end;
      }
    }
    if (match_end != kNoMatch) {
      // The whitespace is skipped on a separate index, so it joins the span only when a unit
      // follows: "5 kg" is one span, while "5 apples" ends after the "5".
      size_t j = IndexAt(match_end, i);
      while (j < n_ && IsUnicodeSpace(cps_[j].code_point))
        ++j;
      std::string_view rest = std::string_view(t_).substr(Offset(j));
      size_t unit_end;
      // Three bytes in UTF-8 for both forms: two for the degree sign plus "C", or three for the
      // single character.
      if (rest.substr(0, 3) == "°C")
        match_end = Offset(j) + 3;
      else if (rest.substr(0, 3) == "℃")
        match_end = Offset(j) + 3;
      else if (j < n_ && MatchUnit(t_, Offset(j), &unit_end))
        match_end = unit_end;
      return IndexAt(match_end, i);
    }
    size_t unit_end;
    if (!MatchUnit(t_, p, &unit_end))
      return kNoMatch;
    size_t k = i;
    while (k > 0 && IsUnicodeSpace(cps_[k - 1].code_point))
      --k;
    if (k == 0)
      return kNoMatch;
    uint32_t before = cps_[k - 1].code_point;
    // The full-width slash U+FF0F needs its own test, because ToHalfWidth narrows only letters,
    // digits and the ideographic space.
    if (before != '/' && !IsAsciiDigit(before) && before != 0xFF0F)
      return kNoMatch;
    return IndexAt(unit_end, i);
  }

  // Chooses a language for text that has none of its own. Chinese punctuation decides at once;
  // otherwise the nearest Han character or letter on each side does, and with neither the answer
  // is 0.
  int32_t NeutralLanguage(size_t first, size_t end) const {
    bool sentence_punct = false;
    for (size_t k = first; k < end; ++k) {
      uint32_t cp = cps_[k].code_point;
      if (IsChinesePunctuation(cp))
        return 0;
      sentence_punct = sentence_punct || IsSentencePunctuation(cp);
    }
    SideKind before = static_cast<SideKind>(before_[first]);
    SideKind after = static_cast<SideKind>(after_[end]);
    if (before != kNothing && after != kNothing) {
      if (before == after)
        return before == kLetterSide ? 1 : 0;
      // With differing sides, sentence punctuation belongs to what it closes: in "Hi! 中" the "! "
      // is English, while in "Hi, 中" the ", " falls through to Chinese.
      if (sentence_punct)
        return before == kLetterSide ? 1 : 0;
      return 0;
    }
    if (after != kNothing)
      return after == kLetterSide ? 1 : 0;
    if (before != kNothing)
      return before == kLetterSide ? 1 : 0;
    return 0;
  }

  // A Han character inside the span, as in "5度", makes it Chinese. Otherwise a number separated
  // from an ASCII letter only by whitespace stays English, so "15" in "iPhone 15 手机" is 1 although
  // Han text follows. Remaining cases use the neutral rule.
  int32_t NumericLanguage(size_t first, size_t end) const {
    for (size_t k = first; k < end; ++k) {
      if (IsHan(cps_[k].code_point))
        return 0;
    }
    if (first > 0 && IsUnicodeSpace(cps_[first - 1].code_point)) {
      size_t k = first - 1;
      while (k > 0 && IsUnicodeSpace(cps_[k].code_point))
        --k;
      // The loop above also stops at index 0, which may itself be whitespace, so the character is
      // tested again.
      if (!IsUnicodeSpace(cps_[k].code_point) &&
          IsAsciiLetter(cps_[k].code_point)) {
        return 1;
      }
    }
    return NeutralLanguage(first, end);
  }

  // The span starting at |i|: its end index and language.
  int32_t Classify(size_t i, size_t* end) const {
    const size_t p = Offset(i);
    // Addresses go first because their digits, dots and letters would otherwise be split up by the
    // number and word rules below.
    size_t e = EmailEnd(p);
    if (e != kNoMatch) {
      *end = IndexAt(e, i);
      return 1;
    }
    size_t web = WebEnd(i);
    if (web != kNoMatch) {
      *end = web;
      return 1;
    }
    // Must precede the ASCII letter branch, or a unit after a slash would be taken for an English
    // word.
    size_t protected_end = ProtectedEnd(i);
    if (protected_end != kNoMatch && protected_end > i) {
      *end = protected_end;
      return NumericLanguage(i, protected_end);
    }
    const uint32_t cp = cps_[i].code_point;
    if (IsHan(cp)) {
      size_t j = i + 1;
      while (j < n_ && IsHan(cps_[j].code_point))
        ++j;
      *end = j;
      return 0;
    }
    if (IsAsciiLetter(cp)) {
      *end = EnglishWordEnd(i);
      return 1;
    }
    size_t j = i + 1;
    while (j < n_ && !StopsNeutral(j))
      ++j;
    *end = j;
    // A neutral stretch directly before a number takes that number's language, so the two land in
    // one run: the space in "iPhone 15" becomes English with the "15". An address starting there
    // is ruled out first, since Classify would not treat it as a number.
    if (j < n_ && EmailEnd(Offset(j)) == kNoMatch && WebEnd(j) == kNoMatch) {
      size_t next = ProtectedEnd(j);
      if (next != kNoMatch && next > j)
        return NumericLanguage(j, next);
    }
    return NeutralLanguage(i, j);
  }

  // A hyphen stops the stretch only before a digit, where it may be a minus sign that belongs to
  // the number.
  bool StopsNeutral(size_t j) const {
    uint32_t cp = cps_[j].code_point;
    if (IsHan(cp) || IsAsciiLetter(cp) || IsAsciiDigit(cp))
      return true;
    return cp == '-' && j + 1 < n_ && IsAsciiDigit(cps_[j + 1].code_point);
  }

  // Hyphens and apostrophes stay in the word only before a letter, and digits only when a letter
  // follows them: "B2B" is one word, but "mp3" ends after "mp" and leaves the "3" to the number
  // rules.
  size_t EnglishWordEnd(size_t i) const {
    size_t j = i;
    while (j < n_) {
      uint32_t cp = cps_[j].code_point;
      if (IsAsciiLetter(cp)) {
        ++j;
        continue;
      }
      if ((cp == '-' || cp == '\'') && j + 1 < n_ &&
          IsAsciiLetter(cps_[j + 1].code_point)) {
        j += 1;
        continue;
      }
      if (IsAsciiDigit(cp)) {
        size_t k = j;
        while (k < n_ && IsAsciiDigit(cps_[k].code_point))
          ++k;
        if (k < n_ && IsAsciiLetter(cps_[k].code_point)) {
          j = k;
          continue;
        }
      }
      break;
    }
    return j;
  }

  const std::string& t_;
  const std::vector<DecodedCodePoint>& cps_;
  const size_t n_;
  // The nearest Han character or ASCII letter before index i / at or after.
  std::vector<uint8_t> before_;
  std::vector<uint8_t> after_;
  // A run of e-mail local-part bytes [local_from_, local_end_) that ends
  // the run from any byte in it (empty until the first question).
  mutable size_t local_from_ = 1;
  mutable size_t local_end_ = 0;
  // Starts at kNoMatch, which no character index equals, so the first lookup cannot hit an empty
  // cache.
  mutable size_t cached_index_ = kNoMatch;
  mutable size_t cached_end_ = kNoMatch;
};

}  // namespace

// Returns a length, not an end position. Zero is free to mean "no date", since the shortest match,
// such as "2024-1-1", is eight bytes long.
size_t MatchNumericDateAt(std::string_view text, size_t pos) {
  size_t end = MatchNumericDate(text, pos);
  return end == kNoMatch ? 0 : end - pos;
}

// Narrows letters, digits and the ideographic space but keeps full-width punctuation, which the
// run builder needs as a sign of Chinese text. Invalid UTF-8 comes back unchanged, so the caller
// has to validate if it must know.
std::string ToHalfWidth(std::string_view text) {
  if (ValidateUtf8(text) != 0)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Decoded in place, without a table of the text's code points.
  for (size_t p = 0; p < text.size();) {
    uint32_t c = 0;
    size_t length = 0;
    DecodeUtf8At(text, p, &c, &length);
    if ((c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) ||
        (c >= 0xFF10 && c <= 0xFF19)) {
      // The two blocks lie a fixed distance apart: 0xFF21 - 0xFEE0 = 0x41, "A". Three bytes become
      // one, so offsets into the input do not apply to the result.
      out += static_cast<char>(c - 0xFEE0);
    } else if (c == 0x3000) {
      out += ' ';
    } else {
      out.append(text.substr(p, length));
    }
    p += length;
  }
  return out;
}

// Finds the longest unit at |pos|, which must not exceed the text's size or compare throws. A unit
// followed by an ASCII word character or a slash is refused, so "km/h" never matches as "km".
// Without a match the result is null and |end| is left untouched; otherwise the pointer refers to
// the static table and is not to be freed.
const UnitEntry* MatchUnit(std::string_view text, size_t pos, size_t* end) {
  const UnitEntry* best = nullptr;
  size_t best_length = 0;
  for (const UnitEntry& u : kUnits) {
    std::string_view unit(u.unit);
    if (unit.size() <= best_length || text.compare(pos, unit.size(), unit) != 0)
      continue;
    size_t after = pos + unit.size();
    if (after < text.size()) {
      char c = text[after];
      if (IsAsciiWordChar(static_cast<unsigned char>(c)) || c == '/')
        continue;
    }
    best = &u;
    best_length = unit.size();
  }
  if (best && end)
    *end = pos + best_length;
  return best;
}

std::string ExpandUnitsAfterNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The last byte copied that is not ASCII whitespace.
  char last = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t end;
    const UnitEntry* unit = nullptr;
    // Since |last| ignores whitespace, "5 kg" still expands, to "5 千克" with its space kept.
    if (IsDigitChar(last))
      unit = MatchUnit(text, i, &end);
    if (unit) {
      out += unit->reading;
      // Takes the unit's last source byte, not that of its reading. After "kg" it is "g", so in "5
      // kg m" the "m" is copied as it stands.
      last = text[end - 1];
      i = end;
      continue;
    }
    char c = text[i];
    out += c;
    if (!IsAsciiSpace(static_cast<unsigned char>(c)))
      last = c;
    ++i;
  }
  return out;
}

// Clears |runs| before validating, so they are empty after a UTF-8 failure, whose status is passed
// on. The run texts come from the half-width copy, so joined together they give that copy and not
// necessarily the bytes of |segment|.
int BuildLanguageRuns(std::string_view segment,
                      std::vector<LanguageRun>* runs) {
  if (!runs) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "runs must not be null");
    return -1;
  }
  runs->clear();
  int status = ValidateUtf8(segment);
  if (status != 0)
    return status;
  const std::string half = ToHalfWidth(segment);
  std::vector<DecodedCodePoint> cps;
  status = DecodeUtf8(half, &cps);
  if (status != 0)
    return status;
  // Both locals outlive this temporary builder, and Build copies each piece into its run, so
  // nothing returned points into |half|.
  RunBuilder(half, cps).Build(runs);
  return 0;
}

}  // namespace offline
}  // namespace voxcore
