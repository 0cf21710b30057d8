#include "base/json/json_writer.h"

#include <stdio.h>

#include "base/json/json_common.h"
#include "base/json/string_escape.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace internal {

namespace {

// Fixed notation, two decimals, as an output stream with std::fixed and
// precision 2 prints. The caller has made the "C" locale current.
void AppendDouble(double value, std::string* output) {
  // The largest double has 309 integer digits.
  char buffer[400];
  int written = snprintf(buffer, sizeof(buffer), "%.2f", value);
  if (written > 0)
    output->append(buffer, static_cast<size_t>(written));
}

}  // namespace

// One write: the output, the depth limit and the depth of the value being
// written (the root is level 1).
class JsonWriter {
 public:
  JsonWriter(std::string* output, size_t max_depth)
      : output_(output), max_depth_(max_depth) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Appends |value|; false when it, or anything inside it, was left out. A
  // value left out itself appends nothing.
  bool WriteValue(const Value& value);

 private:
  std::string* const output_;
  const size_t max_depth_;
  size_t current_depth_ = 0;
};

bool JsonWriter::WriteValue(const Value& value) {
  struct ScopedDepth {
    explicit ScopedDepth(size_t* depth) : depth(depth) { ++*depth; }
    ~ScopedDepth() { --*depth; }
    size_t* depth;
  } scoped_depth(&current_depth_);
  if (current_depth_ >= max_depth_)
    return false;

  switch (value.type()) {
    case Value::Type::NONE:
      output_->append("null");
      return true;
    case Value::Type::BOOLEAN:
      output_->append(value.GetBool() ? "true" : "false");
      return true;
    case Value::Type::INTEGER:
      output_->append(IntToString(value.GetInt()));
      return true;
    case Value::Type::UNSIGNED_INTEGER:
      output_->append(UintToString(value.GetUint()));
      return true;
    case Value::Type::INTEGER64:
      output_->append(Int64ToString(value.GetInt64()));
      return true;
    case Value::Type::UNSIGNED_INTEGER64:
      output_->append(Uint64ToString(static_cast<uint64_t>(value.GetInt64())));
      return true;
    case Value::Type::FLOAT:
    case Value::Type::DOUBLE:
      AppendDouble(value.GetDouble(), output_);
      return true;
    case Value::Type::STRING: {
      // Replaced characters still count as written.
      const std::string& text = value.GetString();
      EscapeJsonString(text.data(), text.size(), true, output_);
      return true;
    }
    case Value::Type::BINARY:
      return false;
    case Value::Type::DICTIONARY: {
      bool all_written = true;
      bool first = true;
      output_->push_back('{');
      for (const auto& item : value.DictItems()) {
        const size_t entry_start = output_->size();
        if (!first)
          output_->push_back(',');
        EscapeJsonString(item.first.data(), item.first.size(), true, output_);
        output_->push_back(':');
        const size_t value_start = output_->size();
        if (!WriteValue(item.second))
          all_written = false;
        if (output_->size() == value_start)
          output_->resize(entry_start);  // Left out: drop key and comma too.
        else
          first = false;
      }
      output_->push_back('}');
      return all_written;
    }
    case Value::Type::LIST: {
      bool all_written = true;
      bool first = true;
      output_->push_back('[');
      for (const Value& element : value.GetList()) {
        const size_t element_start = output_->size();
        if (!first)
          output_->push_back(',');
        const size_t value_start = output_->size();
        if (!WriteValue(element))
          all_written = false;
        if (output_->size() == value_start)
          output_->resize(element_start);
        else
          first = false;
      }
      output_->push_back(']');
      return all_written;
    }
  }
  return false;
}

}  // namespace internal

bool WriteJson(const Value& root, std::string* output, size_t max_depth) {
  CHECK_LE(max_depth, kJsonMaxDepth);
  output->clear();
  output->reserve(1024);
  internal::ScopedCNumericLocale c_locale;
  internal::JsonWriter writer(output, max_depth);
  return writer.WriteValue(root);
}

}  // namespace base
