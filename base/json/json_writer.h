// WriteJson: a Value tree as compact JSON text.
//
//   base::Value body(base::Value::Type::DICTIONARY);
//   body.SetIntKey("b", 1);
//   body.SetDoubleKey("a", 2.0);
//   std::string json;
//   base::WriteJson(body, &json, base::kJsonMaxDepth);  // {"a":2.00,"b":1}
//
// The output has no whitespace and no trailing newline. Dictionaries print
// in key order. Integers print in plain decimal; floats and doubles in fixed
// notation with exactly two decimals ("3.14", "0.00", "-0.00", "1e20" as
// "100000000000000000000.00") with '.' whatever the locale. Strings go through
// EscapeJsonString (base/json/string_escape.h).
//
// A value that cannot be written (binary, or one nested too deep) is left
// out together with its key or separator, so the text stays valid JSON, and
// the result is false. WriteJson only reads the tree and keeps its state on
// the caller's stack: any number of threads may write unchanging trees.

#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <stddef.h>

#include <string>

#include "base/json/json_reader.h"
#include "base/values.h"

namespace base {

// Replaces |output| with the JSON text of |root|. Values deeper than
// |max_depth| - 1 levels (the root being level 1) are left out. |max_depth|
// above kJsonMaxDepth stops the process. True when every value was written.
bool WriteJson(const Value& root, std::string* output, size_t max_depth);

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
