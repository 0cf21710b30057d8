/*
 * Pins the exact text and the boolean result of WriteJson for Value trees built by hand or parsed
 * from text. Write checks the result at the full depth limit and hands back the text to compare;
 * tests that need their own limit or output string call WriteJson directly. Some output goes back
 * through ParseJson, to show that text with values left out is still JSON and that a tree survives
 * a round trip within the two-decimal rounding.
 */
#include "base/json/json_writer.h"

#include <stdint.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/values_test_util.h"

namespace base {
namespace {

using Type = Value::Type;

// Doubles are written with two decimals: at most 0.005 off, plus the error of
// reading the rounded text back.
constexpr double kWriterDoubleTolerance = 0.0051;

// A wrong result is recorded without ending the test, so the text is still compared. Pass false
// when the tree holds something the writer leaves out.
std::string Write(const Value& value, bool expected_result = true) {
  std::string json;
  EXPECT_EQ(expected_result, WriteJson(value, &json, kJsonMaxDepth));
  return json;
}

// Wraps from the inside out: each pass moves the lists made so far into a new outer one, so 3
// gives [[[]]]. A depth of 1 or less still gives one empty list.
Value NestedLists(int depth) {
  Value value(Type::LIST);
  for (int i = 1; i < depth; ++i) {
    Value outer(Type::LIST);
    outer.Append(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonWriterTest, CompactKeyOrderedOutput) {
  Value dict(Type::DICTIONARY);
  // Set before "a" so that insertion order and key order differ.
  dict.SetIntKey("b", 1);
  Value list(Type::LIST);
  list.Append(Value(true));
  list.Append(Value());
  dict.SetKey("a", std::move(list));
  const std::string json = Write(dict);
  EXPECT_EQ(R"({"a":[true,null],"b":1})", json);
  EXPECT_EQ(23u, json.size());
}

// Rounding sees the stored binary value: 0.125 and 0.375 are exact ties and go to the even digit,
// giving 0.12 and 0.38. -0.001 rounds to zero but keeps its sign.
TEST(JsonWriterTest, Scalars) {
  struct Case {
    Value value;
    const char* json;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(2), "2"},
      {Value(-2147483647 - 1), "-2147483648"},
      {Value(4294967295u), "4294967295"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(2.0), "2.00"},
      {Value(1234.5678), "1234.57"},
      {Value(3.14159), "3.14"},
      {Value(0.001), "0.00"},
      {Value(-0.001), "-0.00"},
      {Value(5.0), "5.00"},
      {Value(-7.25), "-7.25"},
      {Value(0.125), "0.12"},
      {Value(0.375), "0.38"},
      {Value(1e20), "100000000000000000000.00"},
      {Value(std::numeric_limits<double>::max()),
       "17976931348623157081452742373170435679807056752584499659891747680315726"
       "07800285387605895586327668781715404589535143824642343213268894641827684"
       "67546703537516986049910576551282076245490090389328944075868508455133942"
       "30458323690322294816580855933212334827479782620414472316873817718091929"
       "9881250404026184124858368.00"},
      {Value(Type::FLOAT), "0.00"},
      {Value(""), "\"\""},
      {Value("a<b"), "\"a\\u003Cb\""},
      {Value("\xE2\x80\xA8"), "\"\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.json, Write(c.value));
  }
}

TEST(JsonWriterTest, InvalidUtf8IsReplacedAndStillCountsAsWritten) {
  std::string json;
  // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
  // one.
  EXPECT_TRUE(WriteJson(Value("a\xFF"
                              "b"),
                        &json, kJsonMaxDepth));
  EXPECT_EQ(
      "\"a\xEF\xBF\xBD"
      "b\"",
      json);

  Value dict(Type::DICTIONARY);
  dict.SetIntKey("k\xC0", 1);
  // Keys are escaped like string values, so a replaced byte in a key does not make the result
  // false either.
  EXPECT_TRUE(WriteJson(dict, &json, kJsonMaxDepth));
  EXPECT_EQ("{\"k\xEF\xBF\xBD\":1}", json);
}

TEST(JsonWriterTest, OutputIsReplaced) {
  std::string json = "previous contents";
  EXPECT_TRUE(WriteJson(Value(1), &json, kJsonMaxDepth));
  EXPECT_EQ("1", json);
}

TEST(JsonWriterTest, DepthLimit) {
  // Level 199 is the deepest written: the innermost list of 200 is dropped.
  EXPECT_EQ(std::string(199, '[') + std::string(199, ']'),
            Write(NestedLists(200), false));
  EXPECT_EQ(std::string(199, '[') + std::string(199, ']'),
            Write(NestedLists(199)));

  // A scalar inside 199 lists sits at level 200.
  Value deep = NestedLists(199);
  // Follows first elements down to the empty list, which sits at level 199.
  Value* innermost = &deep;
  while (!innermost->GetList().empty())
    innermost = &innermost->GetList()[0];
  innermost->Append(Value(1));
  // The second dropped element must leave no comma: nothing was written before it, so the writer
  // still treats it as the first.
  innermost->Append(Value(2));
  EXPECT_EQ(std::string(199, '[') + std::string(199, ']'), Write(deep, false));

  // Smaller limits.
  std::string json;
  // The root is level 1, so a limit of 1 leaves out even a scalar and the text stays empty.
  EXPECT_FALSE(WriteJson(Value(1), &json, 1));
  EXPECT_EQ("", json);
  EXPECT_TRUE(WriteJson(Value(1), &json, 2));
  EXPECT_EQ("1", json);
  Value dict(Type::DICTIONARY);
  dict.SetIntKey("a", 1);
  dict.SetKey("b", Value(Type::LIST));
  dict.SetStringKeyView("c", "x");
  // With limit 2 only the root fits; its members sit at level 2 and go together with their keys.
  EXPECT_FALSE(WriteJson(dict, &json, 2));
  EXPECT_EQ("{}", json);
  EXPECT_TRUE(WriteJson(dict, &json, 3));
  EXPECT_EQ(R"({"a":1,"b":[],"c":"x"})", json);
}

TEST(JsonWriterTest, ValuesLeftOutTakeTheirSeparatorAlong) {
  const uint8_t bytes[] = {1};
  struct Case {
    const char* name;
    Value value;
    const char* json;
  } cases[] = {
      {"binary root", Value(bytes, 1), ""},
      {"first element", Value(Value::ListStorage()), "[1,2]"},
      {"middle element", Value(Value::ListStorage()), "[1,2]"},
      {"last element", Value(Value::ListStorage()), "[1,2]"},
      {"only element", Value(Value::ListStorage()), "[]"},
      {"first key", Value(Type::DICTIONARY), R"({"b":1,"c":2})"},
      {"last key", Value(Type::DICTIONARY), R"({"a":1,"b":2})"},
  };
  // These indexes refer to the rows above, so a row inserted there shifts them.
  cases[1].value.Append(Value(bytes, 1));
  cases[1].value.Append(Value(1));
  cases[1].value.Append(Value(2));
  cases[2].value.Append(Value(1));
  // The text is "[1", size 2, when this element starts. Its comma makes 3, the binary value adds
  // nothing, and the writer cuts back to 2, so the next element brings its own comma.
  cases[2].value.Append(Value(bytes, 1));
  cases[2].value.Append(Value(2));
  cases[3].value.Append(Value(1));
  cases[3].value.Append(Value(2));
  cases[3].value.Append(Value(bytes, 1));
  cases[4].value.Append(Value(bytes, 1));
  cases[5].value.SetKey("a", Value(bytes, 1));
  cases[5].value.SetIntKey("b", 1);
  cases[5].value.SetIntKey("c", 2);
  cases[6].value.SetIntKey("a", 1);
  cases[6].value.SetIntKey("b", 2);
  cases[6].value.SetKey("c", Value(bytes, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = Write(c.value, false);
    EXPECT_EQ(c.json, json);
    // A binary root leaves no text at all, and empty text is not a JSON document to parse.
    if (!json.empty()) {
      EXPECT_TRUE(ParseJson(json.data(), json.size(), 0, kJsonMaxDepth));
    }
  }
}

TEST(JsonWriterTest, RoundTrip) {
  const std::string text =
      R"({"text":"caf\u00e9 \ud83d\ude00 <b> \u2028","slice_type":2,)"
      R"("start_time":3000000000,"end_time":-5000000000,)"
      R"("big":18446744073709551615,"conf":0.875,"ok":true,"none":null,)"
      R"("word_list":[{"word":"a\"b\\c\n\u0001"},{}],"nested":[[[]]]})";
  std::optional<Value> value =
      ParseJson(text.data(), text.size(), 0, kJsonMaxDepth);
  ASSERT_TRUE(value);
  const std::string json = Write(*value);
  EXPECT_EQ(
      "{\"big\":18446744073709551615,\"conf\":0.88,\"end_time\":-5000000000,"
      "\"nested\":[[[]]],\"none\":null,\"ok\":true,\"slice_type\":2,"
      "\"start_time\":3000000000,\"text\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 "
      "\\u003Cb> \\u2028\",\"word_list\":[{\"word\":\"a\\\"b\\\\c\\n\\u0001\"},"
      "{}]}",
      json);
  // 0.875 is written as 0.88, so the second tree is 0.005 off and needs the tolerance; the other
  // payloads must match exactly.
  std::optional<Value> again =
      ParseJson(json.data(), json.size(), 0, kJsonMaxDepth);
  ASSERT_TRUE(again);
  EXPECT_TRUE(
      ValuesEquivalentForTesting(*value, *again, kWriterDoubleTolerance));
  // 3000000000 is above the int32 maximum but fits 32 unsigned bits, and its plain digits let the
  // reader choose that type again.
  EXPECT_EQ(Type::UNSIGNED_INTEGER, again->FindKey("start_time")->type());
}

TEST(JsonWriterDeathTest, MaxDepthAbove200) {
  std::string json;
  EXPECT_DEATH(WriteJson(Value(1), &json, 201), "max_depth");
}

}  // namespace
}  // namespace base
