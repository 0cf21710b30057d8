// EscapeJsonString: UTF-8 text as the contents of a JSON string literal.
//
//   std::string out;
//   base::EscapeJsonString(text.data(), text.size(), true, &out);
//   // "a<b\n" -> "\"a\\u003Cb\\n\""
//
// Written escaped: '"', '\\', the control characters below U+0020 (\b \t \n
// \f \r, the others as \u00XX with upper-case digits), '<' as \u003C so the
// text can sit inside an HTML script, and U+2028 / U+2029, which end a line
// in JavaScript. Everything else is copied as UTF-8 ('/', '>' and U+007F
// included). Stateless; any thread.

#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <stddef.h>

#include <string>

namespace base {

// Appends the escaped form of the |length| bytes at |text| to |dest|, in
// double quotes when |put_in_quotes|. Malformed UTF-8 sequences and
// non-characters (surrogates, U+FDD0..U+FDEF, U+xFFFE, U+xFFFF) are written
// as U+FFFD; the result is false when that happened. |length| above
// 2147483647 stops the process.
bool EscapeJsonString(const char* text,
                      size_t length,
                      bool put_in_quotes,
                      std::string* dest);

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
