/*
 * Trims, folds, compares, scans and rewrites text passed in as views. Byte and UTF-16 entry points
 * check lengths first and then share the templates in the unnamed namespace, so both widths follow
 * the same ASCII rules. Trimming leaves the searching to StringView and turns the two indexes
 * found into a copy or a sub-view. No state is kept between calls; results go to the return value
 * or to the caller's string.
 */
#include "base/strings/string_util.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <utility>

namespace base {

const char kAsciiWhitespace[] = "\t\v\f \n\r";

namespace {

// Only 'A' to 'Z' move, by 32: 'A' (65) becomes 'a' (97). The sum is an int, hence the cast back
// to Char.
template <typename Char>
Char ToLowerAsciiChar(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

// Compares |n| characters of |a| and |b| ignoring ASCII case.
template <typename Char>
bool EqualsIgnoringAsciiCase(const Char* a, const Char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ToLowerAsciiChar(a[i]) != ToLowerAsciiChar(b[i]))
      return false;
  }
  return true;
}

template <typename Char>
bool EqualsByCase(const Char* a,
                  const Char* b,
                  size_t n,
                  CompareCase compare_case) {
  switch (compare_case) {
    case CompareCase::SENSITIVE:
      for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
          return false;
      }
      return true;
    case CompareCase::INSENSITIVE_ASCII:
      return EqualsIgnoringAsciiCase(a, b, n);
  }
  // Reached when compare_case holds neither enumerator, so such a value fails even for n == 0.
  return false;
}

// Word-at-a-time test of the top bit(s) of every character. |kWordMask| has
// the non-ASCII bits of each character lane of a 64-bit word set.
template <typename Char, uint64_t kWordMask>
bool IsAsciiWordwise(const Char* chars, size_t length) {
  // The cast keeps the lowest lane of the mask: 0x80 for bytes, 0xFF80 for 16-bit units. A word
  // then holds 8 or 4 characters and a block 128 or 64.
  constexpr Char kCharMask = static_cast<Char>(kWordMask);
  constexpr size_t kPerWord = sizeof(uint64_t) / sizeof(Char);
  constexpr size_t kWordsPerBlock = 16;
  constexpr size_t kPerBlock = kPerWord * kWordsPerBlock;

  const Char* p = chars;
  const Char* const end = chars + length;
  // Characters are tested singly until p reaches an 8-byte boundary. A short input may end first,
  // which is why p != end is checked too.
  while (p != end &&
         (reinterpret_cast<uintptr_t>(p) & (sizeof(uint64_t) - 1))) {
    if (*p & kCharMask)
      return false;
    ++p;
  }
  // Whole blocks stop at the first one holding a non-ASCII character, so a
  // long text with an early non-ASCII character is not scanned to the end.
  while (static_cast<size_t>(end - p) >= kPerBlock) {
    uint64_t block = 0;
    for (size_t i = 0; i < kWordsPerBlock; ++i) {
      uint64_t word;
      memcpy(&word, p + i * kPerWord, sizeof(word));
      // OR keeps any high bit seen in the 16 words, so one test after the loop covers the whole
      // block.
      block |= word;
    }
    if (block & kWordMask)
      return false;
    p += kPerBlock;
  }
  // Fewer than 16 whole words are left, so they are gathered without an early exit and tested once
  // at the end.
  uint64_t all = 0;
  while (static_cast<size_t>(end - p) >= kPerWord) {
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    all |= word;
    p += kPerWord;
  }
  // The last characters, too few for a word, land in the lowest lane, where kWordMask has the same
  // bits as in the others.
  for (; p != end; ++p)
    all |= static_cast<typename std::make_unsigned<Char>::type>(*p);
  return !(all & kWordMask);
}

}  // namespace

TrimPositions TrimString(StringView input,
                         StringView trim_chars,
                         TrimPositions positions,
                         std::string* output) {
  // For an empty input this wraps to the largest size_t; the input.empty() test below returns
  // before it is used as an index.
  const size_t last_index = input.size() - 1;
  const size_t first_good =
      (positions & TRIM_LEADING) ? input.find_first_not_of(trim_chars) : 0;
  const size_t last_good = (positions & TRIM_TRAILING)
                               ? input.find_last_not_of(trim_chars)
                               : last_index;
  if (input.empty() || first_good == StringView::npos ||
      last_good == StringView::npos) {
    // Clearing is harmless to the next line even if input views output, because empty() reads the
    // length stored in the view.
    output->clear();
    return input.empty() ? TRIM_NONE : positions;
  }
  // |input| may point into |output|; assign copes with the overlap.
  output->assign(input.data() + first_good, last_good - first_good + 1);
  // An end counts as trimmed only if its index moved: "x \n" with TRIM_ALL has first_good 0,
  // last_good 0 and last_index 2, giving TRIM_TRAILING.
  return static_cast<TrimPositions>(
      (first_good != 0 ? TRIM_LEADING : 0) |
      (last_good != last_index ? TRIM_TRAILING : 0));
}

StringView TrimStringView(StringView input,
                          StringView trim_chars,
                          TrimPositions positions) {
  const size_t first_good =
      (positions & TRIM_LEADING) ? input.find_first_not_of(trim_chars) : 0;
  const size_t last_good = (positions & TRIM_TRAILING)
                               ? input.find_last_not_of(trim_chars)
                               : input.size() - 1;
  if (input.empty() || first_good == StringView::npos ||
      last_good == StringView::npos) {
    // The result here has a null data pointer, not a position inside input.
    return StringView();
  }
  return input.substr(first_good, last_good - first_good + 1);
}

TrimPositions TrimWhitespaceAscii(StringView input,
                                  TrimPositions positions,
                                  std::string* output) {
  return TrimString(input, kAsciiWhitespace, positions, output);
}

std::string ToLowerAscii(StringView str) {
  std::string result;
  result.reserve(str.size());
  for (char c : str)
    result.push_back(ToLowerAsciiChar(c));
  return result;
}

bool EqualsCaseInsensitiveAscii(StringView a, StringView b) {
  return a.size() == b.size() &&
         EqualsIgnoringAsciiCase(a.data(), b.data(), a.size());
}

bool LowerCaseEqualsAscii(StringView str, StringView lowercase_ascii) {
  if (str.size() != lowercase_ascii.size())
    return false;
  for (size_t i = 0; i < str.size(); ++i) {
    // Only str is folded, so a capital in lowercase_ascii can never match.
    if (ToLowerAsciiChar(str[i]) != lowercase_ascii[i])
      return false;
  }
  return true;
}

bool StartsWith(StringView str, StringView prefix, CompareCase compare_case) {
  if (str.size() < prefix.size())
    return false;
  return EqualsByCase(str.data(), prefix.data(), prefix.size(), compare_case);
}

bool StartsWith16(StringView16 str,
                  StringView16 prefix,
                  CompareCase compare_case) {
  if (str.size() < prefix.size())
    return false;
  return EqualsByCase(str.data(), prefix.data(), prefix.size(), compare_case);
}

bool EndsWith16(StringView16 str,
                StringView16 suffix,
                CompareCase compare_case) {
  if (str.size() < suffix.size())
    return false;
  // The size check above keeps this start offset from wrapping: 11 units with a suffix of 5
  // compare from unit 6.
  return EqualsByCase(str.data() + str.size() - suffix.size(), suffix.data(),
                      suffix.size(), compare_case);
}

bool IsStringAscii(const char* bytes, size_t length) {
  return IsAsciiWordwise<char, 0x8080808080808080ULL>(bytes, length);
}

bool IsString16Ascii(const char16* units, size_t count) {
  return IsAsciiWordwise<char16, 0xFF80FF80FF80FF80ULL>(units, count);
}

bool ReplaceChars(const std::string& input,
                  StringView replace_chars,
                  const std::string& replace_with,
                  std::string* output) {
  bool table[256] = {};
  for (char c : replace_chars)
    table[static_cast<unsigned char>(c)] = true;
  std::string result;
  result.reserve(input.size());
  bool replaced = false;
  for (char c : input) {
    // The cast maps bytes from 0x80 up to 128-255; a signed char would give a negative index.
    if (table[static_cast<unsigned char>(c)]) {
      result.append(replace_with);
      replaced = true;
    } else {
      result.push_back(c);
    }
  }
  // Built aside so that |output| may be |input|.
  *output = std::move(result);
  return replaced;
}

char* ResizeStringForWriting(std::string* str, size_t length_with_null) {
  str->reserve(length_with_null);
  // A length of 0 is handled apart because 0 - 1 would wrap. The size is fixed here, so a caller
  // that writes less text must shrink the string itself.
  str->resize(length_with_null ? length_with_null - 1 : 0);
  return &(*str)[0];
}

}  // namespace base
