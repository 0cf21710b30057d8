// printf formatting of a log line's message into a reused string, with the
// conversions log sites use most done without the C library's stream
// machinery (a quarter of a producer's cost per line went to vsnprintf).
//
//   std::string text;                        // kept between lines
//   FormatLogText("opened %s in %d ms", args, &text);  // "opened a in 7 ms"
//
// The result is always what vsnprintf gives for the same format and
// arguments. Plain %d %i %u %x %X %c %s and %% (with the length modifiers
// l, ll, j, z and t; no flags, width or precision) and literal text are
// formatted here; any other conversion, and a null %s, hand the whole line
// to vsnprintf.
//
// Threading: none; |out| belongs to the caller.
#ifndef NUVELA_BASE_LOGGER_LOG_FORMAT_H_
#define NUVELA_BASE_LOGGER_LOG_FORMAT_H_

#include <stdarg.h>

#include <string>

#include "base/compiler_specific.h"

namespace nuvela {
namespace internal {

// The text of |format| with |args| (which stays usable by the caller) in
// |out|, replacing what it held; empty when vsnprintf fails. Keeps |out|'s
// buffer: once it is as long as the longest line, nothing is allocated.
void FormatLogText(const char* format, va_list args, std::string* out)
    PRINTF_FORMAT(1, 0);

}  // namespace internal
}  // namespace nuvela

#endif  // NUVELA_BASE_LOGGER_LOG_FORMAT_H_
