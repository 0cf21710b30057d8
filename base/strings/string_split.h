// Splitting text into pieces at separator bytes or at a delimiter string, and
// parsing "key=value,key=value" lists.
//
//   std::vector<std::string> parts = base::SplitString(
//       "a, b,,c", ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
//   // {"a", "b", "c"}
//
// Pieces keep their order. The view-returning forms point into the input,
// which must outlive them. Stateless and thread-safe.

#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <string>
#include <utility>
#include <vector>

#include "base/strings/string_view.h"

namespace base {

// Whether each piece is trimmed of kAsciiWhitespace at both ends.
enum WhitespaceHandling {
  KEEP_WHITESPACE = 0,
  TRIM_WHITESPACE = 1,
};

// Whether empty pieces (judged after trimming) are kept.
enum SplitResult {
  SPLIT_WANT_ALL = 0,
  SPLIT_WANT_NONEMPTY = 1,
};

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Splits |input| at every byte that is in |separators|. An empty input gives
// no pieces; "a," gives "a" and "" unless empty pieces are dropped.
std::vector<std::string> SplitString(StringView input,
                                     StringView separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result_type);

// SplitString returning views into |input|.
std::vector<StringView> SplitStringToViews(StringView input,
                                           StringView separators,
                                           WhitespaceHandling whitespace,
                                           SplitResult result_type);

// Splits |input| at every occurrence of the whole |delimiter|. An empty input
// gives one empty piece unless empty pieces are dropped. An empty delimiter
// splits nothing: the input is the only piece.
std::vector<StringView> SplitStringToViewsBySubstring(
    StringView input,
    StringView delimiter,
    WhitespaceHandling whitespace,
    SplitResult result_type);

// Fills |key_value_pairs| from |input| split at |pair_delimiter| into trimmed,
// non-empty pieces, each split at its first |key_value_delimiter| (the value
// starts after the run of delimiters). A piece without a delimiter adds an
// empty pair, one without a value a pair with an empty value; either makes
// the result false, the other pairs are still filled.
bool SplitKeyValuePairs(StringView input,
                        char key_value_delimiter,
                        char pair_delimiter,
                        StringPairs* key_value_pairs);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
