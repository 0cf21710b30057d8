/*
 * Turns English text into speakable words by running a fixed chain of passes over one working
 * string, each reading what the one before it wrote. Rule passes pair a regular expression with a
 * small builder that calls the number-word helpers; currency, resource entries and e-mail
 * addresses use hand-written byte scanners. Order carries meaning, since several passes leave
 * digits in place for the integer pass to spell out. A number too long to read does not stop the
 * chain but clears a flag that Normalize checks before it assigns the output.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_text_normalizer.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/english_rules.h"
#include "sdk/voxcore/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

const char* const kOnes[] = {
    "zero",    "one",     "two",       "three",    "four",
    "five",    "six",     "seven",     "eight",    "nine",
    "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
    "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};
// Indexed by how many three-digit groups follow the one being read. Twelve entries of three digits
// give the 36 of kMaxEnglishNumberDigits, so the two have to change together.
const char* const kGroupScales[] = {
    "",           "thousand",   "million",     "billion",
    "trillion",   "quadrillion", "quintillion", "sextillion",
    "septillion", "octillion",  "nonillion",   "decillion"};

struct OrdinalSuffix {
  const char* cardinal;
  const char* ordinal;
};
// Matched against the end of a cardinal, so compounds need no rows of their own: "twenty-one" ends
// in "one" and becomes "twenty-first". No key is the ending of another, so the order does not
// matter. A word without a row, such as "four" or "hundred", just takes "th".
const OrdinalSuffix OrdinalSuffixTable[] = {
    {"twelve", "twelfth"}, {"three", "third"}, {"eight", "eighth"},
    {"five", "fifth"},     {"nine", "ninth"},  {"one", "first"},
    {"two", "second"},     {"ty", "tieth"}};

struct Fraction {
  const char* numerator;
  const char* denominator;
  const char* words;
};
// Tried before the general rule in Normalize, which would read 1/2 as "one second" and 3/4 as
// "three fourths". The keys have no leading zeros because both parts are stripped before the
// lookup.
const Fraction FractionTable[] = {
    {"1", "2", "a half"},       {"1", "3", "a third"},
    {"1", "4", "a quarter"},    {"2", "3", "two thirds"},
    {"3", "4", "three quarters"}, {"1", "5", "a fifth"},
    {"2", "5", "two fifths"},   {"3", "5", "three fifths"},
    {"4", "5", "four fifths"},  {"1", "6", "a sixth"},
    {"1", "8", "an eighth"},    {"3", "8", "three eighths"},
    {"5", "8", "five eighths"}, {"7", "8", "seven eighths"}};

bool IsWordByte(char c) {
  return IsAsciiWordChar(static_cast<unsigned char>(c));
}

// A word boundary before |p|: the start, or a byte that is not a word byte.
bool BoundaryBefore(std::string_view text, size_t p) {
  return p == 0 || !IsWordByte(text[p - 1]);
}

std::string Group(const std::cmatch& m, int i) {
  return m[i].matched ? m[i].str() : std::string();
}

}  // namespace

// The symbols are UTF-8 byte strings. Only "kr", being made of letters, ignores case and needs
// word boundaries; only the pound reads its amount in the year style.
const CurrencySymbol CurrencySymbolTable[14] = {
    {"$", "dollar", "dollars", "cent", "cents", false, false, false},
    {"\xc2\xa3", "pound", "pounds", "pence", "pence", false, false, true},
    {"\xe2\x82\xac", "euro", "euros", "cent", "cents", false, false, false},
    {"\xc2\xa5", "yen", "yen", nullptr, nullptr, false, false, false},
    {"\xe2\x82\xa9", "won", "wons", nullptr, nullptr, false, false, false},
    {"\xc2\xa2", "cent", "cents", nullptr, nullptr, false, false, false},
    {"\xe2\x82\xb9", "rupee", "rupees", "paisa", "paisas", false, false, false},
    {"\xe2\x82\xbd", "ruble", "rubles", "kopeck", "kopecks", false, false,
     false},
    {"\xe2\x82\xba", "lira", "liras", "kurus", "kuruss", false, false, false},
    {"\xe2\x82\xb4", "hryvnia", "hryvnias", "kopiyka", "kopiykas", false, false,
     false},
    {"\xe2\x82\xa6", "naira", "nairas", "kobo", "kobos", false, false, false},
    {"\xe0\xb8\xbf", "baht", "bahts", "satang", "satangs", false, false, false},
    {"\xe2\x82\xab", "dong", "dongs", nullptr, nullptr, false, false, false},
    {"kr", "krone", "krones", "\xc3\xb8re", "\xc3\xb8res", true, true, false},
};

std::string StripLeadingZeros(std::string_view digits) {
  size_t i = 0;
  while (i < digits.size() && digits[i] == '0')
    ++i;
  return i == digits.size() ? "0" : std::string(digits.substr(i));
}

// Peels off the largest scale and recurses on the count and on the remainder: 1234 gives "one
// thousand", then 234 gives "two hundred thirty-four". A zero remainder is skipped, since the
// recursion would add a spoken "zero".
std::string NumberToWords(uint64_t n) {
  if (n <= 19)
    return kOnes[n];
  if (n <= 99) {
    std::string w = kTens[n / 10];
    if (n % 10)
      w += std::string("-") + kOnes[n % 10];
    return w;
  }
  if (n <= 999) {
    std::string w = std::string(kOnes[n / 100]) + " hundred";
    if (n % 100)
      w += " " + NumberToWords(n % 100);
    return w;
  }
  static const struct {
    uint64_t value;
    const char* word;
  } kScales[] = {{1000000000, "billion"}, {1000000, "million"}, {1000, "thousand"}};
  for (const auto& scale : kScales) {
    if (n >= scale.value) {
      std::string w = NumberToWords(n / scale.value) + " " + scale.word;
      if (n % scale.value)
        w += " " + NumberToWords(n % scale.value);
      return w;
    }
  }
  return std::string();
}

std::string CardinalWords(std::string_view digits) {
  const std::string s = StripLeadingZeros(digits);
  uint64_t v = 0;
  for (char c : s) {
    // The bound is tested before the multiplication, so v * 10 + 9 cannot wrap around. A non-digit
    // or an overlong number gives back the input as it came, leading zeros included.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
      return std::string(digits);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v >= 1000000000000ull)
    return std::string(digits);
  return NumberToWords(v);
}

std::string OrdinalWords(std::string_view digits) {
  std::string w = CardinalWords(digits);
  if (w == digits)
    return w + "th";
  for (const OrdinalSuffix& row : OrdinalSuffixTable) {
    const size_t n = strlen(row.cardinal);
    if (w.size() >= n && w.compare(w.size() - n, n, row.cardinal) == 0)
      return w.substr(0, w.size() - strlen(row.cardinal)) + row.ordinal;
  }
  return w + "th";
}

std::string TwoDigitWords(uint32_t n) {
  return NumberToWords(n % 100);
}

std::string ThreeDigitWords(uint32_t n) {
  if (n <= 99)
    return TwoDigitWords(n);
  std::string w = std::string(kOnes[(n / 100) % 10]) + " hundred";
  if (n % 100)
    w += " " + TwoDigitWords(n % 100);
  return w;
}

std::string GroupedNumberWords(std::string_view digits, bool* number_range_ok) {
  const std::string s = StripLeadingZeros(digits);
  if (s == "0")
    return "zero";
  if (s.size() > kMaxEnglishNumberDigits) {
    *number_range_ok = false;
    return std::string(digits);
  }
  // Rounds up to whole groups, and the first one takes the odd digits. "1234567" has 7 digits, so
  // groups is 3 and first is 1, giving "1", "234" and "567".
  const size_t groups = (s.size() + 2) / 3;
  const size_t first = s.size() - (groups - 1) * 3;
  std::string out;
  for (size_t g = 0; g < groups; ++g) {
    const size_t begin = g == 0 ? 0 : first + (g - 1) * 3;
    const size_t len = g == 0 ? first : 3;
    uint32_t value = 0;
    for (size_t i = begin; i < begin + len; ++i)
      value = value * 10 + static_cast<uint32_t>(s[i] - '0');
    if (value == 0)
      continue;
    const bool last = g + 1 == groups;
    // A comma stands between groups, except before a final group below 100: 1000100 reads "one
    // million, one hundred", but 1000001 reads "one million one".
    if (!out.empty())
      out += (last && value < 100) ? " " : ", ";
    out += ThreeDigitWords(value);
    if (!last)
      out += std::string(" ") + kGroupScales[groups - 1 - g];
  }
  return out;
}

std::string YearStyleWords(std::string_view digits, bool* number_range_ok) {
  const std::string s = StripLeadingZeros(digits);
  if (s.size() > 4)
    return GroupedNumberWords(digits, number_range_ok);
  uint32_t v = 0;
  for (char c : s)
    v = v * 10 + static_cast<uint32_t>(c - '0');
  if (v < 1001 || v > 2999)
    return GroupedNumberWords(digits, number_range_ok);
  // 2000 to 2009 must be caught ahead of the general cases, which would read 2000 as "twenty
  // hundred" and 2005 as "twenty oh five".
  if (v == 2000)
    return "two thousand";
  if (v >= 2001 && v <= 2009)
    return "two thousand " + TwoDigitWords(v % 100);
  if (v % 100 == 0)
    return TwoDigitWords(v / 100) + " hundred";
  // 1905 splits into 19 and 5, and a single digit takes "oh": "nineteen oh five". 2010 splits into
  // 20 and 10: "twenty ten".
  const uint32_t low = v % 100;
  return TwoDigitWords(v / 100) + " " +
         (low < 10 ? std::string("oh ") + kOnes[low] : TwoDigitWords(low));
}

// A zero or empty part stays silent while the other one is spoken, so 0 and 50 in dollars give
// "fifty cents". When both are silent the result falls back to "zero" and the plural unit, which
// also covers 0 and 25 in a currency without a subunit.
std::string CurrencyWords(std::string_view major,
                          std::string_view minor,
                          const CurrencySymbol& row) {
  std::string out;
  if (!major.empty() && StripLeadingZeros(major) != "0") {
    // The range flag is not passed on. An overlong pound amount keeps its digits in the returned
    // text, where the later passes meet them again.
    bool ignored = true;
    out = row.year_style ? YearStyleWords(major, &ignored) : CardinalWords(major);
    out += " ";
    out += StripLeadingZeros(major) == "1" ? row.unit : row.unit_plural;
  }
  if (!minor.empty() && StripLeadingZeros(minor) != "0" &&
      row.subunit != nullptr) {
    if (!out.empty())
      out += ", ";
    out += CardinalWords(minor) + " " +
           (StripLeadingZeros(minor) == "1" ? row.subunit : row.subunit_plural);
  }
  if (out.empty())
    out = std::string("zero ") + row.unit_plural;
  return out;
}

namespace {

// Whether |row|'s symbol stands at |p|.
bool SymbolAt(std::string_view text, size_t p, const CurrencySymbol& row) {
  std::string_view symbol(row.symbol);
  if (text.size() - p < symbol.size())
    return false;
  std::string_view here = text.substr(p, symbol.size());
  if (row.ignore_case ? ToLowerAscii(here) != ToLowerAscii(symbol)
                      : here != symbol)
    return false;
  // Only the left side is checked here; ExpandCurrency checks the right side once it knows where
  // the digits end.
  return !row.word_boundaries || BoundaryBefore(text, p);
}

// Copies bytes through until a symbol with an amount begins. b marks the end of the symbol, j the
// first byte after any white space and k the end of the major digits, so "$ 7" has b at 1, j at 2
// and k at 3. k later moves past the minor digits.
std::string ExpandCurrency(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t p = 0;
  while (p < text.size()) {
    const CurrencySymbol* row = nullptr;
    for (const CurrencySymbol& r : CurrencySymbolTable) {
      if (SymbolAt(text, p, r)) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) {
      out.push_back(text[p++]);
      continue;
    }
    const size_t b = p + strlen(row->symbol);
    size_t j = b;
    while (j < text.size() && IsAsciiSpace(static_cast<unsigned char>(text[j])))
      ++j;
    size_t k = j;
    while (k < text.size() && IsAsciiDigit(static_cast<unsigned char>(text[k])))
      ++k;
    const std::string_view major = text.substr(j, k - j);
    bool amount = !major.empty() ||
                  (k + 1 < text.size() && text[k] == '.' &&
                   IsAsciiDigit(static_cast<unsigned char>(text[k + 1])));
    // A word byte right after the digits, as in "kr10x", means that "kr" is no currency mark here,
    // so it is copied as it stands.
    if (amount && row->word_boundaries && k < text.size() && IsWordByte(text[k]))
      amount = false;
    if (!amount) {
      out.append(text.substr(p, b - p));
      p = b;
      continue;
    }
    std::string_view minor;
    if (k < text.size() && text[k] == '.') {
      size_t m = k + 1;
      // Takes at most two minor digits, so "$1.999" reads 99 cents and leaves the last 9 in the
      // text. With no digit after the dot, k stays put and the dot of "$5." survives as
      // punctuation.
      while (m < text.size() && m < k + 3 &&
             IsAsciiDigit(static_cast<unsigned char>(text[m])))
        ++m;
      if (m > k + 1) {
        minor = text.substr(k + 1, m - k - 1);
        k = m;
      }
    }
    out += CurrencyWords(major, minor, *row);
    p = k;
  }
  return out;
}

// Capital letters separated by single spaces ("A P I").
bool IsSpacedCapitals(const std::string& v) {
  if (v.size() % 2 == 0)
    return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 2 == 0 ? !(v[i] >= 'A' && v[i] <= 'Z') : v[i] != ' ')
      return false;
  }
  return true;
}

// The end of |e|'s match at |p|, or 0.
size_t MatchEntry(std::string_view text,
                  size_t p,
                  const EnglishTextNormalizationEntry& e) {
  const std::string_view key(e.key);
  size_t q = p;
  // Kind 1 ignores case and is loose about layout: a "." in the key is optional, and a " " matches
  // any run of white space, even none. A key "e.g." therefore also matches "EG".
  if (e.kind == 1) {
    for (char k : key) {
      if (k == '.') {
        if (q < text.size() && text[q] == '.')
          ++q;
      } else if (k == ' ') {
        while (q < text.size() && IsAsciiSpace(static_cast<unsigned char>(text[q])))
          ++q;
      } else {
        if (q >= text.size() || ToLowerAscii(text[q]) != ToLowerAscii(k))
          return 0;
        ++q;
      }
    }
    if (q < text.size() && text[q] == '.')
      ++q;
    // The match must be followed by the end, white space or one of the listed marks; "Dr.-Ing"
    // fails on the hyphen. strchr also finds the string's terminator, so a NUL byte has to be
    // ruled out first.
    if (q < text.size() && !IsAsciiSpace(static_cast<unsigned char>(text[q])) &&
        (text[q] == '\0' || strchr("!,:;?", text[q]) == nullptr))
      return 0;
    return q;
  }
  if (text.substr(p, key.size()) != key)
    return 0;
  q = p + key.size();
  // Kind 2 swallows a plural "s", which the replacement does not put back. The word-byte test
  // comes after this step, so "GPUs" matches and "GPUx" does not.
  if (e.kind == 2 && q < text.size() && text[q] == 's')
    ++q;
  if (q < text.size() && IsWordByte(text[q]))
    return 0;
  return q;
}

// Entries of one kind compete at each word start. The longest match wins, and equal lengths keep
// the earlier entry. Replacement text is not scanned again within the same call.
std::string ScanEntries(std::string_view text,
                        const EnglishG2pResources* resources,
                        uint8_t kind) {
  if (resources == nullptr)
    return std::string(text);
  std::vector<const EnglishTextNormalizationEntry*> entries;
  for (const auto& e : resources->normalization_entries) {
    if (e.kind == kind)
      entries.push_back(&e);
  }
  if (entries.empty())
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t p = 0;
  while (p < text.size()) {
    const EnglishTextNormalizationEntry* best = nullptr;
    // Starting at p means that an empty match does not count, so every replacement moves p
    // forward.
    size_t best_end = p;
    if (BoundaryBefore(text, p)) {
      for (const EnglishTextNormalizationEntry* e : entries) {
        const size_t end = MatchEntry(text, p, *e);
        if (end > best_end) {
          best = e;
          best_end = end;
        }
      }
    }
    if (best == nullptr) {
      out.push_back(text[p++]);
      continue;
    }
    // A value such as "A P I" only spells the letters, so the key is written instead, without any
    // plural "s": "APIs" comes out as "API".
    if (kind == 2 && IsSpacedCapitals(best->value))
      out += best->key;
    else
      out += best->value;
    p = best_end;
  }
  return out;
}

bool IsLocalPartByte(char c) {
  return IsWordByte(c) || (c != '\0' && strchr("._%+-", c) != nullptr);
}

bool IsDomainByte(char c) {
  return IsAsciiLetter(static_cast<unsigned char>(c)) ||
         IsAsciiDigit(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

// The e-mail rule "([A-Za-z0-9._%+-]+)@([A-Za-z0-9.-]+\.[A-Za-z]{2,})" ->
// m1 + " at " + m2 with each "." of m2 read " dot ", matched by hand: the
// expression's matcher retries the whole local part from every start
// position, which costs the square of a long run of letters or digits.
// Here each byte is looked at a bounded number of times.
std::string ExpandEmailAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;   // Bytes of |text| already in |out|.
  size_t local = 0;    // Start of the current run of local-part bytes.
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '@') {
      if (!IsLocalPartByte(text[at]))
        local = at + 1;
      continue;
    }
    const size_t start = std::max(local, copied);
    local = at + 1;
    if (start == at)
      continue;
    // The domain is the longest prefix of the domain-byte run after "@"
    // that ends in "." and two or more letters, with something before the
    // dot.
    size_t run_end = at + 1;
    while (run_end < text.size() && IsDomainByte(text[run_end]))
      ++run_end;
    size_t end = 0;
    // Starts at at + 2 so that at least one byte stands before the dot. The last dot that
    // qualifies wins: in "c.d.com" the label "d" is too short, "com" passes, and the domain runs
    // to its end.
    for (size_t d = at + 2; d < run_end; ++d) {
      if (text[d] != '.')
        continue;
      size_t e = d + 1;
      while (e < run_end && IsAsciiLetter(static_cast<unsigned char>(text[e])))
        ++e;
      if (e - d - 1 >= 2 && (e == run_end || text[e] == '.' ||
                             !IsAsciiLetter(static_cast<unsigned char>(text[e]))))
        end = std::max(end, e);
    }
    if (end == 0)
      continue;
    out.append(text.substr(copied, start - copied));
    out.append(text.substr(start, at - start));
    out += " at ";
    for (size_t i = at + 1; i < end; ++i) {
      if (text[i] == '.')
        out += " dot ";
      else
        out.push_back(text[i]);
    }
    copied = end;
    local = end;
    at = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

bool HasDigit(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return IsAsciiDigit(static_cast<unsigned char>(c));
  });
}

// A digit and |literal| somewhere: what every match of a rule that spells
// out |literal| needs. The thousands rule also matches digits without a
// comma, but gives them back unchanged.
bool HasDigitAnd(const std::string& text, const char* literal) {
  return text.find(literal) != std::string::npos && HasDigit(text);
}

// Every web address starts with "www." or "http", in any case.
bool MayHoldWebAddress(const std::string& text) {
  const std::string lower = ToLowerAscii(text);
  return lower.find("www.") != std::string::npos ||
         lower.find("http") != std::string::npos;
}

}  // namespace

int EnglishTextNormalizer::Normalize(const EnglishG2pResources* resources,
                                     std::string_view text,
                                     std::string* normalized) {
  if (normalized == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "normalized English text must not be null");
    return -1;
  }
  normalized->clear();
  if (resources != nullptr && !resources->loaded) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "English normalization resources are not initialized");
    return -1;
  }
  // Only the status matters here: decoding checks that the text is valid UTF-8, and the passes
  // then work on its bytes.
  std::vector<DecodedCodePoint> cps;
  if (int status = DecodeUtf8(text, &cps))
    return status;
  const EnglishRules& r = GetEnglishRules();
  bool number_range_ok = true;
  std::string s(text);
  using Builder = std::function<std::string(const std::cmatch&)>;
  // Runs one rule; skipped when the text lacks what every match needs (a
  // digit, a keyword), which the matcher is slow to find out by itself.
  auto pass = [&s](bool possible, const EnglishRule& rule, const Builder& f) {
    if (possible)
      s = ReplaceEnglishRule(std::move(s), rule, f);
  };
  // Goes first, because the digits, dots and slashes of a web address would otherwise be open to
  // the passes below.
  pass(MayHoldWebAddress(s), r.web, [](const std::cmatch&) { return " "; });
  // Has to precede currency, since ExpandCurrency ends the major digits at a comma and would stop
  // after the 1 of "$1,234".
  pass(HasDigitAnd(s, ","), r.thousands, [](const std::cmatch& m) {
    std::string out;
    for (char c : std::string_view(m[1].first, m[1].length())) {
      if (c != ',')
        out.push_back(c);
    }
    return out;
  });
  pass(HasDigitAnd(s, "."), r.number_abbreviation, [](const std::cmatch& m) {
    return Group(m, 1) + "number " + Group(m, 2);
  });
  // Has to precede the decimal pass, which splits numbers at the dot that separates dollars from
  // cents.
  s = ExpandCurrency(s);
  pass(HasDigitAnd(s, "/"), r.fraction, [](const std::cmatch& m) {
    const std::string n = StripLeadingZeros(Group(m, 2));
    const std::string d = StripLeadingZeros(Group(m, 3));
    for (const Fraction& f : FractionTable) {
      if (n == f.numerator && d == f.denominator)
        return Group(m, 1) + f.words;
    }
    return Group(m, 1) + CardinalWords(n) + " " + OrdinalWords(d) +
           (n == "1" ? "" : "s");
  });
  // Runs ahead of the negative pass, so the hyphen of "1990-2000" becomes "to" and not "minus".
  // The second test looks for an en dash. Both ends are read as plain cardinals, not as years.
  pass(HasDigitAnd(s, "-") || HasDigitAnd(s, "\xe2\x80\x93"), r.range,
       [](const std::cmatch& m) {
    return Group(m, 1) + CardinalWords(Group(m, 2)) + " to " +
           CardinalWords(Group(m, 3));
  });
  pass(HasDigit(s), r.ordinal,
       [](const std::cmatch& m) { return OrdinalWords(Group(m, 1)); });
  pass(HasDigitAnd(s, "%"), r.percent,
       [](const std::cmatch& m) { return Group(m, 1) + " percent"; });
  // Digits stay digits here, as in the percent and negative passes, and the integer pass spells
  // them out: "-3.5" first becomes "minus 3 point 5".
  pass(HasDigitAnd(s, "."), r.decimal, [](const std::cmatch& m) {
    return Group(m, 1) + (m[2].length() ? "minus " : "") + Group(m, 3) +
           " point " + Group(m, 4);
  });
  pass(HasDigitAnd(s, "-"), r.negative, [](const std::cmatch& m) {
    return Group(m, 1) + "minus " + Group(m, 2);
  });
  pass(HasDigit(s), r.integer, [&number_range_ok](const std::cmatch& m) {
    return Group(m, 1) + YearStyleWords(Group(m, 2), &number_range_ok);
  });
  pass(s.find("BOSS") != std::string::npos, r.boss,
       [](const std::cmatch& m) { return Group(m, 1) + "boss"; });
  pass(s.find("ERROR") != std::string::npos, r.error,
       [](const std::cmatch& m) { return Group(m, 1) + "error"; });
  // Kind 3 comes after the e-mail pass, so its entries also see the "at" and "dot" that pass has
  // just written.
  s = ScanEntries(s, resources, 2);
  s = ScanEntries(s, resources, 1);
  s = ExpandEmailAddresses(s);
  s = ScanEntries(s, resources, 3);
  pass(HasDigit(s), r.digits, [&number_range_ok](const std::cmatch& m) {
    return YearStyleWords(m.str(0), &number_range_ok);
  });
  // The passes only clear the flag and do not set it again, so one overlong number fails the whole
  // text. The output is still empty at this point.
  if (!number_range_ok) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "English number exceeds g2p-en normalization range");
    return -1;
  }
  *normalized = std::move(s);
  return 0;
}

}  // namespace offline
}  // namespace voxcore
