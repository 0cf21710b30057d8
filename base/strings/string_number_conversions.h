// Conversions between integers and decimal or hexadecimal text.
//
//   int32_t port;
//   if (!base::StringToInt(text, &port)) { ... }   // port still defined.
//   std::string id = base::Uint64ToString(value);
//   std::string hex = base::HexEncode(digest, sizeof(digest));  // "0A1B..."
//
// Number-to-text gives plain decimal: an optional '-' and digits, without
// leading zeros or grouping. The parsers return false on any flaw but always
// leave a defined value in their output: 0, the value of the digits read
// before the flaw, or the type's limit on overflow (see StringToInt).
// All functions are stateless and thread-safe.

#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string_view.h"

namespace base {

std::string IntToString(int32_t value);
std::string UintToString(uint32_t value);
std::string Int64ToString(int64_t value);
std::string Uint64ToString(uint64_t value);

// Parses decimal text into |output|; true only when the whole input is an
// optional sign followed by digits and the value fits.
//  - Leading C-locale whitespace is skipped but makes the result false.
//  - '+' is accepted; '-' on an unsigned type stores 0 and fails.
//  - On a non-digit (trailing whitespace included) |output| keeps the value of
//    the digits before it; on overflow it holds the type's min or max.
//  - Empty input, or a sign alone, stores 0.
bool StringToInt(StringView input, int32_t* output);
bool StringToUint(StringView input, uint32_t* output);
bool StringToInt64(StringView input, int64_t* output);
bool StringToUint64(StringView input, uint64_t* output);

// Parses hexadecimal text (digits 0-9, a-f, A-F) into |output| by the rules of
// StringToInt. After the sign, a "0x" or "0X" prefix is skipped when digits
// follow it. Values up to 0x7FFFFFFF and down to -0x80000000 fit.
bool HexStringToInt(StringView input, int32_t* output);

// Upper-case hexadecimal of |size| bytes at |bytes|, two characters per byte.
std::string HexEncode(const void* bytes, size_t size);

// Appends the bytes spelled by |input| (pairs of hexadecimal digits, high
// nibble first) to |output|. Returns false for an empty or odd-length input
// (nothing appended) and at the first pair that is not two hex digits (the
// bytes of the earlier pairs stay appended).
bool HexStringToBytes(StringView input, std::string* output);

// Lenient decoding for stored byte values: each two-character slice (the last
// may have one) is read as a hexadecimal number by a stream and contributes
// its low byte, or 0 when the slice holds no number. Never fails.
std::string HexDecodeViaStream(StringView input);

}  // namespace base

#endif  // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
