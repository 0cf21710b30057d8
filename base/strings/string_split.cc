/*
 * Both splitting loops walk the input from left to right, cutting at each match and handing the
 * piece to AddPiece, which trims, filters and stores it. One cuts at single bytes from a set, the
 * other at a whole delimiter string. SplitKeyValuePairs builds on the second and copies keys and
 * values into strings, so its result does not depend on the input's lifetime.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {

namespace {

template <typename Piece>
void AddPiece(StringView piece,
              WhitespaceHandling whitespace,
              SplitResult result_type,
              std::vector<Piece>* result) {
  if (whitespace == TRIM_WHITESPACE)
    piece = TrimStringView(piece, kAsciiWhitespace, TRIM_ALL);
  if (result_type == SPLIT_WANT_NONEMPTY && piece.empty())
    return;
  // Pointer and length construct either a std::string copy or a StringView into the input, which
  // is why one template serves both.
  result->emplace_back(piece.data(), piece.size());
}

template <typename Piece>
std::vector<Piece> SplitAtSeparators(StringView input,
                                     StringView separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result_type) {
  std::vector<Piece> result;
  // Without this return the loop would add one empty piece for an empty input, as the substring
  // variant does.
  if (input.empty())
    return result;
  size_t start = 0;
  for (;;) {
    size_t end = input.find_first_of(separators, start);
    AddPiece(input.substr(start, end == StringView::npos ? StringView::npos
                                                         : end - start),
             whitespace, result_type, &result);
    if (end == StringView::npos)
      break;
    // After a trailing separator start equals the input's size, so the next round finds nothing
    // and adds the empty last piece: "a," gives "a" and "".
    start = end + 1;
  }
  return result;
}

}  // namespace

std::vector<std::string> SplitString(StringView input,
                                     StringView separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result_type) {
  return SplitAtSeparators<std::string>(input, separators, whitespace,
                                        result_type);
}

std::vector<StringView> SplitStringToViews(StringView input,
                                           StringView separators,
                                           WhitespaceHandling whitespace,
                                           SplitResult result_type) {
  return SplitAtSeparators<StringView>(input, separators, whitespace,
                                       result_type);
}

std::vector<StringView> SplitStringToViewsBySubstring(
    StringView input,
    StringView delimiter,
    WhitespaceHandling whitespace,
    SplitResult result_type) {
  std::vector<StringView> result;
  size_t start = 0;
  for (;;) {
    // An empty delimiter would be found again at the same place forever.
    size_t end =
        delimiter.empty() ? StringView::npos : input.find(delimiter, start);
    AddPiece(input.substr(start, end == StringView::npos ? StringView::npos
                                                         : end - start),
             whitespace, result_type, &result);
    if (end == StringView::npos)
      break;
    // Matches do not overlap: in "a---b" the delimiter "--" is found at 1, and the search resumes
    // at 3, leaving "-b".
    start = end + delimiter.size();
  }
  return result;
}

bool SplitKeyValuePairs(StringView input,
                        char key_value_delimiter,
                        char pair_delimiter,
                        StringPairs* key_value_pairs) {
  key_value_pairs->clear();
  std::vector<StringView> pairs =
      SplitStringToViewsBySubstring(input, StringView(&pair_delimiter, 1),
                                    TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY);
  key_value_pairs->reserve(pairs.size());

  bool success = true;
  for (StringView pair : pairs) {
    // Added before the checks, so a malformed piece still has its entry and the results line up
    // with the pieces.
    key_value_pairs->emplace_back();
    size_t end_key = pair.find(key_value_delimiter);
    if (end_key == StringView::npos) {
      success = false;
      continue;
    }
    key_value_pairs->back().first = pair.substr(0, end_key).as_string();
    // The search starts on the delimiter itself and passes the whole run: for "a==b" end_key is 1
    // and begin_value 3.
    size_t begin_value = pair.find_first_not_of(key_value_delimiter, end_key);
    if (begin_value == StringView::npos) {
      success = false;
      continue;
    }
    key_value_pairs->back().second = pair.substr(begin_value).as_string();
  }
  return success;
}

}  // namespace base
