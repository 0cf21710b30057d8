// ParseJson: JSON text to a Value tree.
//
//   std::optional<base::Value> reply =
//       base::ParseJson(body.data(), body.size(), 0, base::kJsonMaxDepth);
//   if (!reply || !reply->GetAsDictionary(nullptr))
//     return;  // Not JSON, or not an object: nothing more is known.
//   std::optional<int32_t> code = reply->FindIntKey("code");
//
// The dialect is standard JSON plus:
//  - comments: "// to the end of the line" and "/* ... */" (an unterminated
//    one runs to the end of the text) wherever whitespace may stand;
//  - the string escapes \v (U+000B) and \xHH (the code point U+00HH);
//  - with AllowTrailingCommas, one ',' before a closing '}' or ']';
//  - a leading UTF-8 byte-order mark, which is skipped.
// Strings must be well-formed UTF-8 without surrogates or non-characters
// (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF), raw or escaped; control characters may
// appear unescaped. Numbers take the first type that holds them exactly:
// int32, uint32, int64, uint64, else double; a number too large for a double
// is rejected. Among duplicate keys the last one wins.
//
// Any input gives either a value or nullopt, without a message; recursion is
// bounded by the maximum depth. ParseJson keeps its state on the caller's
// stack and may run on any number of threads at once.

#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "base/values.h"

namespace base {

// Bits of the |options| argument of ParseJson.
enum JsonParserOptions : int32_t {
  // Accept one ',' right before '}' or ']'.
  AllowTrailingCommas = 1 << 0,
};

// The largest maximum depth of the reader and writer; what callers pass.
constexpr size_t kJsonMaxDepth = 200;

// Parses the |length| bytes at |text| as one JSON value. |options| is a set
// of JsonParserOptions bits. Containers may nest to |max_depth| - 1 levels;
// |max_depth| above kJsonMaxDepth stops the process. Texts longer than
// 2147483647 bytes are rejected.
std::optional<Value> ParseJson(const char* text,
                               size_t length,
                               int32_t options,
                               size_t max_depth);

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_
