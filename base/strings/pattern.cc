/*
 * Matches through fnmatch on NUL-terminated copies of both views, once any embedded NUL, which
 * would cut a copy short, has been ruled out.
 */
#include "base/strings/pattern.h"

#include <fnmatch.h>

#include <string>

namespace base {

bool MatchPattern(StringView pattern, StringView text) {
  if (pattern.find('\0') != StringView::npos ||
      text.find('\0') != StringView::npos) {
    return false;
  }
  // fnmatch needs NUL-terminated strings.
  const std::string pattern_string = pattern.as_string();
  const std::string text_string = text.as_string();
  return fnmatch(pattern_string.c_str(), text_string.c_str(), 0) == 0;
}

}  // namespace base
