/*
 * Parses JSON text into a Value by recursive descent, in a single pass with one token of
 * lookahead. ParseJson checks its limits and runs a fresh JsonParser, whose Parse reads one root
 * value and then insists on the end of the input. GetNextToken classifies a token by its first
 * byte without consuming it, ParseToken picks the matching Consume function, and the containers
 * call back into ParseToken for their members. They share the read position, the depth count and
 * two stacks of finished members. An empty optional returned at any level ends the whole parse, so
 * there is no recovery.
 */
#include "base/json/json_reader.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/compiler_specific.h"
#include "base/json/json_common.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace internal {

namespace {

// Unlike isdigit, this is independent of the locale and defined for negative char values.
bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads |count| characters at |text| as hexadecimal by the rules of
// HexStringToInt; the result is taken as an unsigned 32-bit value.
bool ReadHexEscape(const char* text, int32_t count, uint32_t* code_point) {
  int32_t value;
  if (!HexStringToInt(StringView(text, static_cast<size_t>(count)), &value))
    return false;
  *code_point = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// One parse: the text, the read position and the depth of open containers.
// Every Consume* function starts on the first byte of its token and leaves
// the position right after the value.
class JsonParser {
 public:
  JsonParser(int32_t options, size_t max_depth)
      : options_(options), max_depth_(max_depth) {}
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  std::optional<Value> Parse(const char* text, int32_t length);

 private:
  // Judged by the first byte alone: kTrue means only that a 't' was seen, and ConsumeLiteral
  // checks the rest.
  enum class Token {
    kObjectBegin,
    kObjectEnd,
    kListBegin,
    kListEnd,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kListSeparator,
    kPairSeparator,
    kEndOfInput,
    kInvalid,
  };

  // Leaves the depth count as it was on every way out of a container.
  class ScopedNesting {
   public:
    explicit ScopedNesting(size_t* depth) : depth_(depth) { ++*depth_; }
    ScopedNesting(const ScopedNesting&) = delete;
    ScopedNesting& operator=(const ScopedNesting&) = delete;
    ~ScopedNesting() { --*depth_; }

   private:
    size_t* depth_;
  };

  int32_t remaining() const { return length_ - index_; }

  // Skips whitespace and comments and classifies the next byte without
  // consuming it.
  Token GetNextToken();
  void EatWhitespaceAndComments();
  // At a '/': skips a comment and returns true, or returns false where
  // skipping must stop.
  bool EatComment();

  std::optional<Value> ParseToken(Token token);
  std::optional<Value> ConsumeDictionary();
  std::optional<Value> ConsumeList();
  std::optional<Value> ConsumeStringValue();
  bool ConsumeString(std::string* out);
  // After the backslash and 'u': one \uXXXX escape or a surrogate pair.
  bool DecodeUtf16Escape(uint32_t* code_point);
  std::optional<Value> ConsumeNumber();
  std::optional<Value> ConsumeLiteral(const char* literal, Value value);

  const int32_t options_;
  const size_t max_depth_;
  // Entries and elements of the open containers, innermost last. Each
  // container takes its own off the top when it closes, into a vector of
  // exactly the right size.
  Value::DictStorage entry_stack_;
  Value::ListStorage element_stack_;
  const char* input_ = nullptr;
  int32_t length_ = 0;
  int32_t index_ = 0;
  size_t nesting_depth_ = 0;
};

std::optional<Value> JsonParser::Parse(const char* text, int32_t length) {
  input_ = text;
  length_ = length;
  index_ = 0;
  nesting_depth_ = 0;

  // A UTF-8 byte order mark is skipped, at the very start only.
  if (length_ >= 3 && static_cast<unsigned char>(input_[0]) == 0xEF &&
      static_cast<unsigned char>(input_[1]) == 0xBB &&
      static_cast<unsigned char>(input_[2]) == 0xBF) {
    index_ = 3;
  }

  std::optional<Value> root = ParseToken(GetNextToken());
  // Whitespace and comments may follow the root, anything else fails: "{} x" is rejected. Empty
  // input fails earlier, as kEndOfInput starts no value.
  if (!root || GetNextToken() != Token::kEndOfInput)
    return std::nullopt;
  return root;
}

JsonParser::Token JsonParser::GetNextToken() {
  EatWhitespaceAndComments();
  if (index_ >= length_)
    return Token::kEndOfInput;
  switch (input_[index_]) {
    case '{':
      return Token::kObjectBegin;
    case '}':
      return Token::kObjectEnd;
    case '[':
      return Token::kListBegin;
    case ']':
      return Token::kListEnd;
    case '"':
      return Token::kString;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Token::kNumber;
    case 't':
      return Token::kTrue;
    case 'f':
      return Token::kFalse;
    case 'n':
      return Token::kNull;
    case ',':
      return Token::kListSeparator;
    case ':':
      return Token::kPairSeparator;
    default:
      return Token::kInvalid;
  }
}

void JsonParser::EatWhitespaceAndComments() {
  while (index_ < length_) {
    switch (input_[index_]) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        ++index_;
        break;
      case '/':
        if (!EatComment())
          return;
        break;
      default:
        return;
    }
  }
}

bool JsonParser::EatComment() {
  // A lone '/' at the end stays for the tokenizer, which rejects it.
  if (remaining() < 2)
    return false;
  const char second = input_[index_ + 1];
  index_ += 2;
  if (second == '/') {
    // The line break itself is left for the whitespace loop of the caller, which also goes on to a
    // comment that follows.
    while (index_ < length_ && input_[index_] != '\n' &&
           input_[index_] != '\r') {
      ++index_;
    }
    return true;
  }
  if (second == '*') {
    // The search starts after "/*", so "/*/" does not close the comment.
    while (remaining() >= 2) {
      if (input_[index_] == '*' && input_[index_ + 1] == '/') {
        index_ += 2;
        return true;
      }
      ++index_;
    }
    index_ = length_;
    return true;
  }
  // Not a comment: both bytes stay consumed and skipping stops here.
  return false;
}

std::optional<Value> JsonParser::ParseToken(Token token) {
  switch (token) {
    case Token::kObjectBegin:
      return ConsumeDictionary();
    case Token::kListBegin:
      return ConsumeList();
    case Token::kString:
      return ConsumeStringValue();
    case Token::kNumber:
      return ConsumeNumber();
    case Token::kTrue:
      return ConsumeLiteral("true", Value(true));
    case Token::kFalse:
      return ConsumeLiteral("false", Value(false));
    case Token::kNull:
      return ConsumeLiteral("null", Value());
    // Closing brackets, separators, the end of input and unknown bytes cannot begin a value, which
    // is how "[,1]" fails.
    default:
      return std::nullopt;
  }
}

std::optional<Value> JsonParser::ConsumeDictionary() {
  ScopedNesting nesting(&nesting_depth_);
  // The depth already counts this container, so with max_depth 3 two nested containers pass and a
  // third fails. The limit also bounds the recursion and with it the use of the call stack.
  if (nesting_depth_ >= max_depth_)
    return std::nullopt;
  ++index_;  // '{'

  // Marks where this object's entries begin on the shared stack. For {"a":1,"b":{"c":2}} the outer
  // mark is 0; the inner one is 1, takes "c" off again, and the outer object then pushes "b" and
  // closes with two entries. An index is kept because nested pushes may reallocate the vector and
  // invalidate iterators.
  const size_t first_entry = entry_stack_.size();
  Token token = GetNextToken();
  // An empty object leaves here, so a '}' met later can only follow a value or a comma.
  if (token == Token::kObjectEnd) {
    ++index_;
    return Value(Value::Type::DICTIONARY);
  }
  while (true) {
    if (token != Token::kString)
      return std::nullopt;
    std::string key;
    if (!ConsumeString(&key))
      return std::nullopt;
    if (GetNextToken() != Token::kPairSeparator)
      return std::nullopt;
    ++index_;
    std::optional<Value> value = ParseToken(GetNextToken());
    if (!value)
      return std::nullopt;
    // Duplicate keys are not looked for here: each entry is pushed in input order.
    entry_stack_.emplace_back(std::move(key),
                              std::make_unique<Value>(std::move(*value)));

    token = GetNextToken();
    if (token == Token::kObjectEnd)
      break;
    if (token != Token::kListSeparator)
      return std::nullopt;
    ++index_;
    token = GetNextToken();
    if (token == Token::kObjectEnd) {
      // A '}' right after a comma passes only with AllowTrailingCommas; any other token goes back
      // to the top, where it must be a key.
      if (!(options_ & AllowTrailingCommas))
        return std::nullopt;
      break;
    }
  }
  ++index_;  // '}'
  const auto first = entry_stack_.begin() + static_cast<ptrdiff_t>(first_entry);
  // Move iterators hand over the entries without copying them; the erase below then drops the
  // emptied shells and gives the stack back at the size it had when this object began.
  Value::DictStorage entries(std::make_move_iterator(first),
                             std::make_move_iterator(entry_stack_.end()));
  entry_stack_.erase(first, entry_stack_.end());
  return Value(std::move(entries));
}

std::optional<Value> JsonParser::ConsumeList() {
  ScopedNesting nesting(&nesting_depth_);
  if (nesting_depth_ >= max_depth_)
    return std::nullopt;
  ++index_;  // '['

  // Same scheme as in ConsumeDictionary: elements above this mark belong to this list, and inner
  // lists have removed theirs by the time they return.
  const size_t first_element = element_stack_.size();
  Token token = GetNextToken();
  while (token != Token::kListEnd) {
    std::optional<Value> element = ParseToken(token);
    if (!element)
      return std::nullopt;
    element_stack_.push_back(std::move(*element));

    token = GetNextToken();
    if (token == Token::kListEnd)
      break;
    if (token != Token::kListSeparator)
      return std::nullopt;
    ++index_;
    // An allowed trailing comma leaves kListEnd in |token|, which ends the loop by its condition.
    token = GetNextToken();
    if (token == Token::kListEnd && !(options_ & AllowTrailingCommas))
      return std::nullopt;
  }
  ++index_;  // ']'
  const auto first =
      element_stack_.begin() + static_cast<ptrdiff_t>(first_element);
  Value::ListStorage elements(std::make_move_iterator(first),
                              std::make_move_iterator(element_stack_.end()));
  element_stack_.erase(first, element_stack_.end());
  return Value(std::move(elements));
}

std::optional<Value> JsonParser::ConsumeStringValue() {
  std::string text;
  if (!ConsumeString(&text))
    return std::nullopt;
  return Value(std::move(text));
}

// |out| is written only when the closing quote is found. For ab\nc the span grows to 2, the escape
// copies "ab" into |converted| and adds a line feed, and the next round appends "c".
bool JsonParser::ConsumeString(std::string* out) {
  ++index_;  // '"'

  // Until the first escape or non-ASCII character the string is just a span
  // of the input; after that it is built in |converted|.
  const char* const span_start = input_ + index_;
  int32_t span_length = 0;
  bool is_converted = false;
  std::string converted;

  while (true) {
    // A run of plain ASCII is taken in one step.
    int32_t run_end = index_;
    while (run_end < length_) {
      const unsigned char c = static_cast<unsigned char>(input_[run_end]);
      if (c >= 0x80 || c == '"' || c == '\\')
        break;
      ++run_end;
    }
    if (is_converted)
      converted.append(input_ + index_, static_cast<size_t>(run_end - index_));
    else
      span_length += run_end - index_;
    index_ = run_end;

    if (index_ >= length_)
      return false;

    const char c = input_[index_];
    if (c == '"') {
      ++index_;
      if (is_converted)
        *out = std::move(converted);
      else
        out->assign(span_start, static_cast<size_t>(span_length));
      return true;
    }

    if (!is_converted) {
      converted.assign(span_start, static_cast<size_t>(span_length));
      is_converted = true;
    }

    if (c != '\\') {
      // A non-ASCII character: decoded to be checked, appended as its own
      // (well-formed) bytes.
      int32_t last = index_;
      uint32_t code_point;
      if (!ReadUnicodeCharacter(input_, length_, &last, &code_point) ||
          !IsValidCharacter(code_point)) {
        return false;
      }
      // |last| is the index of the character's last byte, hence the + 1: a three-byte character at
      // 5 sets it to 7, and reading resumes at 8.
      converted.append(input_ + index_, static_cast<size_t>(last - index_ + 1));
      index_ = last + 1;
      continue;
    }

    if (remaining() < 2)
      return false;
    const char escape = input_[index_ + 1];
    index_ += 2;
    uint32_t code_point;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        converted.push_back(escape);
        continue;
      case 'b':
        converted.push_back('\b');
        continue;
      case 'f':
        converted.push_back('\f');
        continue;
      case 'n':
        converted.push_back('\n');
        continue;
      case 'r':
        converted.push_back('\r');
        continue;
      case 't':
        converted.push_back('\t');
        continue;
      case 'v':
        converted.push_back('\v');
        continue;
      case 'u':
        if (!DecodeUtf16Escape(&code_point))
          return false;
        break;
      case 'x':
        // \x names a code point, not a raw byte: \xE9 becomes U+00E9 and is written as two UTF-8
        // bytes.
        if (remaining() < 2 || !ReadHexEscape(input_ + index_, 2, &code_point))
          return false;
        index_ += 2;
        if (!IsValidCharacter(code_point))
          return false;
        break;
      default:
        return false;
    }
    WriteUnicodeCharacter(code_point, &converted);
  }
}

bool JsonParser::DecodeUtf16Escape(uint32_t* code_point) {
  uint32_t first;
  if (remaining() < 4 || !ReadHexEscape(input_ + index_, 4, &first))
    return false;
  index_ += 4;

  if (first >= 0xDC00 && first <= 0xDFFF)
    return false;  // A low surrogate alone.
  if (first < 0xD800 || first > 0xDBFF) {
    *code_point = first;
    return IsValidCharacter(first);
  }

  // A high surrogate takes the low one from a "\uXXXX" right after it.
  uint32_t second;
  // The length test comes first, so the bytes after it are read only when all six of the second
  // escape are there.
  if (remaining() < 6 || input_[index_] != '\\' || input_[index_ + 1] != 'u' ||
      !ReadHexEscape(input_ + index_ + 2, 4, &second) || second < 0xDC00 ||
      second > 0xDFFF) {
    return false;
  }
  index_ += 6;
  *code_point = (first - 0xD800) * 0x400 + (second - 0xDC00) + 0x10000;
  // A well-formed pair can still name a non-character such as U+1FFFE.
  return IsValidCharacter(*code_point);
}

// Checks the grammar by hand first and converts afterwards, so the conversion functions see only
// text of the right form.
std::optional<Value> JsonParser::ConsumeNumber() {
  const int32_t start = index_;
  if (input_[index_] == '-')
    ++index_;

  // Integer part: "0" alone, or digits not starting with '0'.
  if (index_ >= length_ || !IsAsciiDigit(input_[index_]))
    return std::nullopt;
  // With this rule "0" and "0.5" pass while "01" fails.
  if (input_[index_] == '0') {
    ++index_;
    if (index_ < length_ && IsAsciiDigit(input_[index_]))
      return std::nullopt;
  } else {
    while (index_ < length_ && IsAsciiDigit(input_[index_]))
      ++index_;
  }

  bool is_integer = true;
  if (index_ < length_ && input_[index_] == '.') {
    is_integer = false;
    ++index_;
    // At least one digit must follow the point, and likewise the exponent: "1." and "1e+" fail.
    if (index_ >= length_ || !IsAsciiDigit(input_[index_]))
      return std::nullopt;
    while (index_ < length_ && IsAsciiDigit(input_[index_]))
      ++index_;
  }

  if (index_ < length_ && (input_[index_] == 'e' || input_[index_] == 'E')) {
    is_integer = false;
    ++index_;
    if (index_ < length_ && (input_[index_] == '-' || input_[index_] == '+'))
      ++index_;
    if (index_ >= length_ || !IsAsciiDigit(input_[index_]))
      return std::nullopt;
    while (index_ < length_ && IsAsciiDigit(input_[index_]))
      ++index_;
  }

  const int32_t end = index_;
  // Only something that may follow a value is accepted, which rejects "12abc" and "1 2" at once.
  // The lookahead skips whitespace and comments, so the position is put back to the end of the
  // number afterwards.
  switch (GetNextToken()) {
    case Token::kObjectEnd:
    case Token::kListEnd:
    case Token::kListSeparator:
    case Token::kEndOfInput:
      break;
    default:
      return std::nullopt;
  }
  index_ = end;

  const StringView text(input_ + start, static_cast<size_t>(end - start));
  // The integer conversions reject fractions and exponents; they are not
  // tried on them.
  if (is_integer) {
    // Tried from narrow to wide: 2147483648 ends up as uint32_t, 4294967296 as int64_t,
    // 9223372036854775808 as uint64_t, and 18446744073709551616 fits none and falls through to
    // double.
    int32_t int_value;
    if (StringToInt(text, &int_value))
      return Value(int_value);
    uint32_t uint_value;
    if (StringToUint(text, &uint_value))
      return Value(uint_value);
    int64_t int64_value;
    if (StringToInt64(text, &int64_value))
      return Value(int64_value);
    uint64_t uint64_value;
    if (StringToUint64(text, &uint64_value))
      return Value(uint64_value);
  }

  // The number is not NUL-terminated in the input; the grammar above makes
  // strtod_l consume all of the copy.
  const std::string number(text.data(), text.size());
  const double double_value =
      strtod_l(number.c_str(), nullptr, CNumericLocale());
  // "1e999" overflows to infinity and is rejected, while a value too small for double, such as
  // 1e-999, becomes 0 and passes.
  if (!std::isfinite(double_value))
    return std::nullopt;
  return Value(double_value);
}

std::optional<Value> JsonParser::ConsumeLiteral(const char* literal,
                                                Value value) {
  // What follows the word is not looked at here: in "truex" the caller's next token is kInvalid,
  // and the parse fails there.
  const int32_t literal_length = static_cast<int32_t>(strlen(literal));
  if (remaining() < literal_length ||
      memcmp(input_ + index_, literal, static_cast<size_t>(literal_length)) !=
          0) {
    return std::nullopt;
  }
  index_ += literal_length;
  return std::optional<Value>(std::move(value));
}

}  // namespace internal

std::optional<Value> ParseJson(const char* text,
                               size_t length,
                               int32_t options,
                               size_t max_depth) {
  // A depth above the maximum is a caller's mistake and stops the process, unlike bad input, which
  // gives nullopt.
  CHECK_LE(max_depth, kJsonMaxDepth);
  // Positions are int32_t, so longer input is refused before the cast below.
  if (length > static_cast<size_t>(INT32_MAX))
    return std::nullopt;
  internal::JsonParser parser(options, max_depth);
  return parser.Parse(text, static_cast<int32_t>(length));
}

}  // namespace base
