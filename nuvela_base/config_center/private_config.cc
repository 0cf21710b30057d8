/*
 * Turns a parsed list of entries into calls to the config centre, all with kMemory.
 * ApplyPrivateConfig takes the entries in list order and ignores, resets, reports or sets each
 * one. To set, ReadEntryValue gives the value and the default as integer and text; the pair goes
 * to SetConfigValue when both count as integers, otherwise to SetConfigString.
 */
#include "nuvela_base/config_center/private_config.h"

#include <stdint.h>

#include <optional>

#include "base/strings/string_number_conversions.h"
#include "nuvela_base/config_center/config_center.h"

namespace nuvela {
namespace {

// One side of an entry ("value" or "default"): none for "nil", an integer
// when it is one or parses as one, and its text.
struct EntryValue {
  // Starts true so that "nil", which has neither form, fits either kind: beside 5 it goes the
  // number way, beside "abc" the text way.
  bool is_int = true;
  std::optional<int64_t> int_value;
  std::optional<std::string> text;
};

EntryValue ReadEntryValue(const base::Value& value) {
  EntryValue read;
  if (value.type() == base::Value::Type::STRING) {
    const std::string& text = value.GetString();
    if (text != "nil") {
      // Kept even when the text parses, because the other side may force text: "7" with default
      // "x" is stored as "7".
      read.text = text;
      int64_t parsed = 0;
      if (base::StringToInt64(text, &parsed))
        read.int_value = parsed;
      else
        read.is_int = false;
    }
  } else if (value.type() == base::Value::Type::INTEGER) {
    read.int_value = value.GetInt();
    read.text = std::to_string(value.GetInt());
  } else {
    // Only a default gets here, as the caller screens "value" first.
    read.is_int = false;
  }
  return read;
}

}  // namespace

std::vector<std::string> ApplyPrivateConfig(const base::Value& params) {
  std::vector<std::string> skipped;
  const base::Value* configs = params.FindListKey("configs");
  if (!configs)
    return skipped;
  for (const base::Value& entry : configs->GetList()) {
    if (entry.type() != base::Value::Type::DICTIONARY)
      continue;
    const std::string* key = entry.FindStringKey("key");
    if (!key)
      continue;
    const std::string* action = entry.FindStringKey("action");
    // Handled before the value check, so a reset needs no "value" and is not reported as skipped.
    if (action && *action == "reset") {
      ResetConfig(*key, kMemory);
      continue;
    }
    const base::Value* value_field = entry.FindKeyConst("value");
    if (!value_field || (value_field->type() != base::Value::Type::STRING &&
                         value_field->type() != base::Value::Type::INTEGER)) {
      skipped.push_back(*key);
      continue;
    }
    const EntryValue value = ReadEntryValue(*value_field);
    const base::Value* default_field = entry.FindKeyConst("default");
    EntryValue fallback;
    if (default_field) {
      fallback = ReadEntryValue(*default_field);
    } else {
      fallback.text = value.text.value_or(std::string());
      fallback.int_value = 0;
    }
    if (value.is_int && fallback.is_int) {
      std::optional<uint64_t> v;
      std::optional<uint64_t> d;
      // A negative integer keeps its bits: -1 becomes 2^64 - 1.
      if (value.int_value)
        v = static_cast<uint64_t>(*value.int_value);
      if (fallback.int_value)
        d = static_cast<uint64_t>(*fallback.int_value);
      SetConfigValue(*key, v, kMemory, d);
    } else {
      SetConfigString(*key, value.text, kMemory, fallback.text);
    }
  }
  return skipped;
}

}  // namespace nuvela
