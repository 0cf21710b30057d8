// Feeds arbitrary bytes to the JSON reader and the string escaper.
//
// Properties checked, beyond "no crash, no leak, no undefined behaviour":
//  - a parsed value that WriteJson writes completely parses again to an
//    equivalent tree (doubles within the two decimals the writer keeps), and
//    writing that tree gives the same text;
//  - any bytes escaped as a JSON string literal parse back to a string, equal
//    to the input when the escaper reported no replacement.

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/json/string_escape.h"
#include "base/json/values_test_util.h"
#include "base/logging.h"

namespace {

// The writer rounds to two decimals: at most 0.005 away, plus the error of
// reading the rounded text back.
constexpr double kDoubleTolerance = 0.0051;

void CheckRoundTrip(const char* text, size_t size, int32_t options) {
  std::optional<base::Value> value =
      base::ParseJson(text, size, options, base::kJsonMaxDepth);
  if (!value)
    return;
  std::string json;
  // A scalar inside 199 containers is one level too deep for the writer.
  if (!base::WriteJson(*value, &json, base::kJsonMaxDepth))
    return;
  std::optional<base::Value> again =
      base::ParseJson(json.data(), json.size(), 0, base::kJsonMaxDepth);
  CHECK(again) << "written text does not parse: " << json;
  CHECK(base::ValuesEquivalentForTesting(*value, *again, kDoubleTolerance))
      << "round trip changed the tree: " << json;
  std::string json_again;
  CHECK(base::WriteJson(*again, &json_again, base::kJsonMaxDepth));
  CHECK_EQ(json, json_again);
}

void CheckEscape(const char* text, size_t size) {
  std::string literal;
  const bool unchanged = base::EscapeJsonString(text, size, true, &literal);
  std::optional<base::Value> value =
      base::ParseJson(literal.data(), literal.size(), 0, base::kJsonMaxDepth);
  CHECK(value && value->type() == base::Value::Type::STRING)
      << "escaped text does not parse: " << literal;
  if (unchanged)
    CHECK(value->GetString() == std::string(text, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CheckRoundTrip(text, size, 0);
  CheckRoundTrip(text, size, base::AllowTrailingCommas);
  CheckEscape(text, size);
  return 0;
}
