// Decoding of standard base64 text (RFC 4648 alphabet with '=' padding).
// There is deliberately no encoder: the system only reads base64.
//
//   std::string audio;
//   if (!base::Base64Decode(chunk_text, &audio))
//     return;  // Not base64; |audio| is unchanged.
//
// The text must be a whole number of four-character groups; whitespace and
// line breaks are not accepted. Bits left over in a final partial group are
// ignored. The functions are pure and may be called from any thread.

#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <stddef.h>

#include <string>

#include "base/compiler_specific.h"
#include "base/strings/string_view.h"

namespace base {

// Decodes |input| into |output|. On failure returns false and leaves
// |output| unchanged.
WARN_UNUSED_RESULT bool Base64Decode(StringView input, std::string* output);

// Decodes |src_len| characters at |src| into |dest|, which must hold at least
// (src_len / 4) * 3 bytes. Returns the number of bytes written, or -1 when
// the text is not base64 (|dest| may then hold partial output).
ptrdiff_t Base64DecodeCore(char* dest, const char* src, size_t src_len);

}  // namespace base

#endif  // BASE_BASE64_H_
