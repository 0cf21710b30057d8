// The language run builder: cuts a segment of mixed text into maximal runs
// that one converter reads, Chinese (0) or English (1). Digits, punctuation,
// symbols and spaces go with their surroundings; e-mail and web addresses,
// dates, times, numbers and numbers with their units stay whole.
//
//   std::vector<LanguageRun> runs;
//   BuildLanguageRuns("访问www.abc.com看看", &runs);
//   // {"访问", 0}, {"www.abc.com", 1}, {"看看", 0}
//   BuildLanguageRuns("speed 60 km/h", &runs);  // {"speed 60 km/h", 1}
//   ExpandUnitsAfterNumbers("5kg");              // "5千克"
//
// Full-width letters, digits and the ideographic space are read as their
// half-width forms, so run texts concatenate to the half-width segment.
//
// Threading: stateless; any thread (patterns compiled once, thread-safe).
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_LANGUAGE_RUN_BUILDER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_LANGUAGE_RUN_BUILDER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {

struct LanguageRun {
  std::string text;
  // 0 Chinese, 1 English.
  int32_t language = 0;
};

// A unit abbreviation and its Chinese reading ("km/h", "千米每小时").
struct UnitEntry {
  const char* unit;
  const char* reading;
};

// Replaces |*runs| with the runs of |segment|; neighbouring runs differ in
// language. 0; -1 for a null output; the decoder's status for invalid UTF-8
// (output empty).
int BuildLanguageRuns(std::string_view segment, std::vector<LanguageRun>* runs);

// Full-width letters and digits to ASCII, U+3000 to a space.
std::string ToHalfWidth(std::string_view text);

// The longest unit at byte |pos| of |text| that ends the text or is followed
// by a byte that is neither an ASCII word character nor "/"; stores its end
// in |*end|. Null when none.
const UnitEntry* MatchUnit(std::string_view text, size_t pos, size_t* end);

// The length of the numeric date "[0-9]{4}([- /.])(1[012]|0?[1-9])\1
// (3[01]|[12][0-9]|0?[1-9])" at byte |pos|, alternatives tried in the order
// written; 0 when there is none. Matched by hand: the rule matcher refuses
// back-references.
size_t MatchNumericDateAt(std::string_view text, size_t pos);

// Each unit whose last preceding non-whitespace byte is an ASCII digit is
// replaced by its reading.
std::string ExpandUnitsAfterNumbers(std::string_view text);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_LANGUAGE_RUN_BUILDER_H_
