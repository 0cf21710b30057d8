#include "base/version.h"

#include <string>
#include <utility>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace base {

namespace {

// Fills |parsed| from |text|; false when any piece is not a plain number.
bool ParseComponents(StringView text, std::vector<uint32_t>* parsed) {
  const std::vector<StringView> pieces =
      SplitStringToViews(text, ".", KEEP_WHITESPACE, SPLIT_WANT_ALL);
  if (pieces.empty())
    return false;

  for (size_t i = 0; i < pieces.size(); ++i) {
    const StringView piece = pieces[i];
    // StringToUint accepts a '+' sign; versions never carry one.
    if (!piece.empty() && piece[0] == '+')
      return false;
    uint32_t value = 0;
    if (!StringToUint(piece, &value))
      return false;
    // "01.2" is not a version, though later pieces may be zero-padded.
    if (i == 0 && UintToString(value) != piece.as_string())
      return false;
    parsed->push_back(value);
  }
  return true;
}

}  // namespace

Version::Version(StringView text) {
  std::vector<uint32_t> parsed;
  if (ParseComponents(text, &parsed))
    components_ = std::move(parsed);
}

}  // namespace base
