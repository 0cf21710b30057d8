// Shell-style wildcard matching of names.
//
//   base::MatchPattern("*.clog", "logs/Nuvela_3.clog");  // true
//
// '*' matches any run of bytes, '/' included; '?' matches one byte; bracket
// expressions ("[a-c]", "[!x]") and backslash escapes work as in the shell.
// Neither '/' nor a leading '.' is special. Thread-safe.

#ifndef BASE_STRINGS_PATTERN_H_
#define BASE_STRINGS_PATTERN_H_

#include "base/strings/string_view.h"

namespace base {

// True when |text| matches |pattern| as fnmatch(3) with no flags decides.
// Text or pattern holding a NUL byte never match: fnmatch would judge only
// the part before it.
bool MatchPattern(StringView pattern, StringView text);

}  // namespace base

#endif  // BASE_STRINGS_PATTERN_H_
