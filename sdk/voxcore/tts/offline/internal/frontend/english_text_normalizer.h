// The English text normaliser: the first stage of the English converter.
// Seventeen passes over one run spell out what is not a plain word: web
// addresses are dropped; thousands separators, currency, fractions,
// ranges, ordinals, percentages, decimals, negative numbers and integers
// become words; the resource entries expand abbreviations, terms and exact
// words; e-mail addresses are read out; leftover digits become words.
//
//   std::string out;
//   EnglishTextNormalizer::Normalize(&resources, "$1.05 on May 21st", &out);
//   // "one dollar, five cents on May twenty-first"
//   YearStyleWords("1905", &ok);   // "nineteen oh five"
//   CardinalWords("1234");         // "one thousand two hundred thirty-four"
//
// Number words: no "and", hyphenated tens, and 1001 to 2999 read as years
// where a pass uses the year style. Every major currency unit is singular
// for exactly one ("one pound", "two pounds"); "pence" and "yen" have no
// plural "s".
//
// Threading: stateless; the rules are compiled once per process on first
// use (thread-safe) and shared read-only.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TEXT_NORMALIZER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TEXT_NORMALIZER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"

namespace voxcore {
namespace offline {

// The most significant digits GroupedNumberWords reads ("decillion").
constexpr size_t kMaxEnglishNumberDigits = 36;

// Leading "0" bytes dropped; an empty remainder is "0".
std::string StripLeadingZeros(std::string_view digits);
// 0 <= n < 10^12, without commas.
std::string NumberToWords(uint64_t n);
// NumberToWords of the digits when below 10^12; otherwise the digits.
std::string CardinalWords(std::string_view digits);
// "first", "twelfth", "twentieth", "one hundredth"; digits + "th" when the
// cardinal reading left them as digits.
std::string OrdinalWords(std::string_view digits);
// 0 to 99 and 0 to 999.
std::string TwoDigitWords(uint32_t n);
std::string ThreeDigitWords(uint32_t n);
// Three-digit groups with scale words up to "decillion"; clears
// |*number_range_ok| and returns the digits for more than 36 significant
// digits.
std::string GroupedNumberWords(std::string_view digits, bool* number_range_ok);
// 1001 to 2999 read as years; others as GroupedNumberWords.
std::string YearStyleWords(std::string_view digits, bool* number_range_ok);

// One row of the currency table.
struct CurrencySymbol {
  const char* symbol;
  const char* unit;
  const char* unit_plural;
  // Null when the currency has no subunit (its minor digits are dropped).
  const char* subunit;
  const char* subunit_plural;
  bool ignore_case;
  bool word_boundaries;
  bool year_style;
};
// The rows in the order they are tried.
extern const CurrencySymbol CurrencySymbolTable[14];
// The spoken amount of |major| and |minor| digits in |row|'s currency.
std::string CurrencyWords(std::string_view major,
                          std::string_view minor,
                          const CurrencySymbol& row);

class EnglishTextNormalizer {
 public:
  // Normalises |text| into |*normalized| (cleared first). |resources| may be
  // null (no entry passes) but, when given, must be loaded. 0; -1 for a null
  // output, unloaded resources or a number above the 36-digit range; the
  // decoder's status for invalid UTF-8. All logged; output empty on failure.
  static int Normalize(const EnglishG2pResources* resources,
                       std::string_view text,
                       std::string* normalized);
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_TEXT_NORMALIZER_H_
