// printf-style formatting into std::string.
//
//   std::string line = base::StringPrintf("%s: %d", name, count);
//   base::StringAppendF(&line, " (%.1f%%)", ratio * 100);
//
// Formats and arguments are those of vsnprintf. Lines shorter than 1024 bytes
// are formatted in a stack buffer and need no heap buffer besides the target
// string itself. Output up to 32 MiB is produced; a longer output or a
// formatting error appends nothing. errno is the same after a call as before
// it. Thread-safe.

#ifndef BASE_STRINGS_STRINGPRINTF_H_
#define BASE_STRINGS_STRINGPRINTF_H_

#include <stdarg.h>

#include <string>

#include "base/compiler_specific.h"

namespace base {

// The formatted text as a new string.
std::string StringPrintf(const char* format, ...)
    PRINTF_FORMAT(1, 2) WARN_UNUSED_RESULT;

// Appends the formatted text to |dst|.
void StringAppendF(std::string* dst, const char* format, ...)
    PRINTF_FORMAT(2, 3);

// Appends the text formatted from |ap| to |dst|; |ap| itself is not consumed.
void StringAppendV(std::string* dst, const char* format, va_list ap)
    PRINTF_FORMAT(2, 0);

// Stores errno in |saved_errno| and clears it, so that a later errno value is
// known to come from the code in between. The caller restores |saved_errno|.
void SaveAndClearErrno(int* saved_errno);

}  // namespace base

#endif  // BASE_STRINGS_STRINGPRINTF_H_
