/*
 * Checks ParseJson against tables of texts with their expected results, then against random
 * mutations of one valid document. Texts usually go in through Parse at kJsonMaxDepth; tests of
 * the length or the depth limit call ParseJson directly. Whole documents are judged by writing the
 * result back with WriteJson and comparing text, so a change in the writer's output can fail these
 * tests too. Numbers and strings are read from the Value itself, where the stored type and the
 * decoded bytes matter. The tests share helpers but no state, so they can run in any order.
 */
#include "base/json/json_reader.h"

#include <stdint.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "base/json/values_test_util.h"

namespace base {
namespace {

using Type = Value::Type;

// Doubles are written with two decimals: at most 0.005 off, plus the error of
// reading the rounded text back.
constexpr double kWrittenDoubleTolerance = 0.0051;

// The length comes from the std::string, not from a terminator, so a NUL byte inside |text|
// reaches the parser as an ordinary input byte.
std::optional<Value> Parse(const std::string& text, int32_t options = 0) {
  return ParseJson(text.data(), text.size(), options, kJsonMaxDepth);
}

// The canonical JSON of what |text| parses to, or "<none>".
std::string Reparsed(const std::string& text, int32_t options = 0) {
  std::optional<Value> value = Parse(text, options);
  if (!value)
    return "<none>";
  std::string json;
  // The expectation is not fatal, so a failed write marks the test as failed and whatever is in
  // |json| is still returned for the comparison.
  EXPECT_TRUE(WriteJson(*value, &json, kJsonMaxDepth));
  return json;
}

// Makes |text| fit for a failure message: bytes outside 0x20..0x7E become \xHH. A backslash in the
// input is copied as it is, so the result is for reading only and cannot be turned back into the
// input.
std::string Printable(const std::string& text) {
  std::string out;
  // The loop variable must be unsigned. Where char is signed, the byte 0xEF would be negative and
  // c >> 4 would index before kHex; unsigned, it gives 14 and 15, hence "\xEF".
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

struct DocumentCase {
  // A std::string rather than a pointer, so that a case may contain NUL bytes.
  std::string text;
  const char* expected;  // Canonical JSON, or "<none>".
};

// Runs each case even after a failure, since EXPECT_EQ does not stop the loop; the trace tells
// which text a failure belongs to.
void RunDocumentCases(const std::vector<DocumentCase>& cases, int32_t options) {
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(Printable(c.text));
    EXPECT_EQ(c.expected, Reparsed(c.text, options));
  }
}

TEST(JsonReaderTest, Documents) {
  RunDocumentCases(
      {
          {"{}", "{}"},
          {"[]", "[]"},
          {" \t\r\n[ 1 , \"a\" , true , false , null ] \n",
           "[1,\"a\",true,false,null]"},
          {R"({"b":{"c":[{}]},"a":-1})", R"({"a":-1,"b":{"c":[{}]}})"},
          {R"({"k":1,"k":2})", R"({"k":2})"},
          {R"({"k":1,"j":0,"k":{"x":1},"k":"last"})", R"({"j":0,"k":"last"})"},
          {R"({"B":1,"a":2})", R"({"B":1,"a":2})"},
          {R"({"\u0061":1})", R"({"a":1})"},
          {"\"top-level string\"", "\"top-level string\""},
          {"7", "7"},
          {"null", "null"},
          // Comments wherever whitespace may stand.
          {"// lead\n[1, // one\n2 /* two */, /**/3]/* tail */", "[1,2,3]"},
          {"1 // comment to the end", "1"},
          {"1 /* unterminated", "1"},
          {"/*/ still a comment */ 4", "4"},
          {"/*/*/5", "5"},
          {"[1,/*a*/\r2]", "[1,2]"},
          {"1//x\r", "1"},
          // A '/' that starts no comment swallows the next byte.
          {"[1,/x2]", "[1,2]"},
          {"[1/x]", "[1]"},
          {"[1,/x 2]", "<none>"},
          // Byte-order mark only at the start.
          {"\xEF\xBB\xBF[1]", "[1]"},
          {"\xEF\xBB\xBF", "<none>"},
          {"[\xEF\xBB\xBF"
           "1]",
           "<none>"},
          {" \xEF\xBB\xBF[1]", "<none>"},
          // Literals.
          {"[true]", "[true]"},
          {"truex", "<none>"},
          {"tru", "<none>"},
          {"nul", "<none>"},
          {"False", "<none>"},
          {"true false", "<none>"},
          {"[true false]", "<none>"},
          {"{\"a\":true}x", "<none>"},
      },
      0);
}

// Text without a value gives nullopt and not a null Value, so callers can tell it from the
// document "null".
TEST(JsonReaderTest, NothingToParse) {
  RunDocumentCases(
      {
          {"", "<none>"},
          {" \t\r\n ", "<none>"},
          {"// only a comment", "<none>"},
          {"/* only a comment */", "<none>"},
          {"/", "<none>"},
      },
      0);
}

TEST(JsonReaderTest, TrailingCommas) {
  // The two arrays are paired by index and the loop takes its bound from kTexts, so an entry added
  // to one needs its partner in the other.
  const char* kTexts[] = {"[1,]", "{\"a\":1,}", "[[1,],{\"b\":[],}]"};
  const char* kWithOption[] = {"[1]", "{\"a\":1}", "[[1],{\"b\":[]}]"};
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    SCOPED_TRACE(kTexts[i]);
    // Reparsed defaults to no options, so the same text must fail here and pass on the next line;
    // that shows the option bit alone makes the difference.
    EXPECT_EQ("<none>", Reparsed(kTexts[i]));
    EXPECT_EQ(kWithOption[i], Reparsed(kTexts[i], AllowTrailingCommas));
  }
  // Only one comma, and never without an element before it.
  RunDocumentCases(
      {
          {"[1,,]", "<none>"},
          {"[,]", "<none>"},
          {"[,1]", "<none>"},
          {"{,}", "<none>"},
          {"{\"a\":1,,}", "<none>"},
          {"[1,] ", "[1]"},
          {"[1 , /* c */ ]", "[1]"},
      },
      AllowTrailingCommas);
}

// Each text is tried with and without AllowTrailingCommas, so the option cannot loosen anything
// else. "[1," for example stays invalid because no bracket follows the comma. The two entries with
// a NUL byte need the explicit length: without it the first would shrink to "[1,", which is
// rejected for another reason, and the NUL would go untested.
TEST(JsonReaderTest, MalformedDocumentsGiveNoValue) {
  const std::vector<std::string> kMalformed = {
      "[",
      "]",
      "{",
      "}",
      ":",
      ",",
      "[1",
      "[1,",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:1}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1;\"b\":2}",
      "[1 2]",
      "[1;2]",
      "[}",
      "{]",
      "[1}",
      "{\"a\":1]",
      "{\"a\":1}}",
      "[[]",
      "[]]",
      "\"abc",
      "\"abc\\\"",
      "\"\\",
      "'single'",
      "nan",
      "NaN",
      "Infinity",
      "-Infinity",
      "undefined",
      "0x10",
      "[1]x",
      "1 2",
      "1x",
      "1.5.2",
      "--1",
      "-a",
      "1e",
      "1e+",
      "1E-",
      ".5",
      "+1",
      "-",
      "01",
      "-01",
      "00",
      "1.",
      "1.e5",
      "[.5]",
      "\x01",
      std::string("[1,\0]", 5),
      std::string("\0", 1),
      "[\"a\"\"b\"]",
      "{\"a\":1,\"b\"}",
      "[\"\\q\"]",
      "\xFF\xFE[1]",
      "\xEF\xBB",
      "1/",
      "[1/]",
      "[-]",
      "\v1",
      "\f1",
      "[1,2]/",
      "/*",
      "\"\\u\"",
      "\"\\x\"",
      "{\"\\ud800\":1}",
  };
  for (const std::string& text : kMalformed) {
    SCOPED_TRACE(Printable(text));
    EXPECT_FALSE(Parse(text));
    EXPECT_FALSE(Parse(text, AllowTrailingCommas));
  }
}

// Walks both sides of each type boundary: 2147483647 is the last int32, 4294967295 the last
// uint32, and so on. A fraction or an exponent makes a double even for a whole number, so "1.0"
// and "1E2" are doubles while "-0" is an integer.
TEST(JsonReaderTest, NumberTypes) {
  struct Case {
    const char* text;
    Type type;
    // Unsigned 64-bit values above the int64 maximum are expected with the same bits read as
    // signed: 9223372036854775808 (2^63) as the int64 minimum, and 18446744073709551615 (2^64 - 1)
    // as -1.
    int64_t integer;  // Through GetInt64, for the integer types.
    // Compared exactly, without a tolerance. Because -0.0 == 0.0, the "-0.0" case does not check
    // the sign.
    double real;      // For doubles.
  } cases[] = {
      {"0", Type::INTEGER, 0, 0},
      {"-0", Type::INTEGER, 0, 0},
      {"2147483647", Type::INTEGER, 2147483647, 0},
      {"-2147483648", Type::INTEGER, -2147483648LL, 0},
      {"2147483648", Type::UNSIGNED_INTEGER, 2147483648LL, 0},
      {"4294967295", Type::UNSIGNED_INTEGER, 4294967295LL, 0},
      {"4294967296", Type::INTEGER64, 4294967296LL, 0},
      {"-2147483649", Type::INTEGER64, -2147483649LL, 0},
      {"9223372036854775807", Type::INTEGER64,
       std::numeric_limits<int64_t>::max(), 0},
      {"-9223372036854775808", Type::INTEGER64,
       std::numeric_limits<int64_t>::min(), 0},
      {"9223372036854775808", Type::UNSIGNED_INTEGER64,
       std::numeric_limits<int64_t>::min(), 0},
      {"18446744073709551615", Type::UNSIGNED_INTEGER64, -1, 0},
      {"18446744073709551616", Type::DOUBLE, 0, 18446744073709551616.0},
      {"-9223372036854775809", Type::DOUBLE, 0, -9223372036854775808.0},
      {"1.0", Type::DOUBLE, 0, 1.0},
      {"-0.0", Type::DOUBLE, 0, 0.0},
      {"0.5", Type::DOUBLE, 0, 0.5},
      {"1.25e2", Type::DOUBLE, 0, 125.0},
      {"1E2", Type::DOUBLE, 0, 100.0},
      {"1e+2", Type::DOUBLE, 0, 100.0},
      {"25e-2", Type::DOUBLE, 0, 0.25},
      {"0.000", Type::DOUBLE, 0, 0.0},
      {"1.7976931348623157e308", Type::DOUBLE, 0, 1.7976931348623157e308},
      // Below the smallest double: what the C library makes of it.
      {"1e-400", Type::DOUBLE, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Value> value = Parse(c.text);
    // Fatal, because the lines below dereference |value|, which is undefined for an empty
    // optional.
    ASSERT_TRUE(value);
    EXPECT_EQ(c.type, value->type());
    if (c.type == Type::DOUBLE)
      EXPECT_EQ(c.real, value->GetDouble());
    else
      EXPECT_EQ(c.integer, value->GetInt64());
  }
  // 3000000000 lies between the int32 maximum and the uint32 maximum, so it is stored as a uint32
  // and read by the matching getter.
  EXPECT_EQ(3000000000u, Parse("3000000000")->GetUint());

  // Too large for a double.
  for (const char* text : {"1e400", "-1e400", "[1.8e308]", "2e308"}) {
    SCOPED_TRACE(text);
    // The largest double is about 1.7977e308, so 1.8e308 is just out of range. The result is no
    // value at all rather than an infinity, even when the number sits inside a list.
    EXPECT_FALSE(Parse(text));
  }
}

// What may come right after a number: the end of the text, whitespace, a comment, ',', ']' or '}'.
// Anything else rejects the document instead of ending the number there, so "1true" is not read as
// 1.
TEST(JsonReaderTest, NumberFollowers) {
  RunDocumentCases(
      {
          {"1 // then the end", "1"},
          {"1/*x*/", "1"},
          {"[1]", "[1]"},
          {"[1,2]", "[1,2]"},
          {"{\"a\":1}", "{\"a\":1}"},
          {"{\"a\":1 }", "{\"a\":1}"},
          {"1 ", "1"},
          {"1x", "<none>"},
          {"1 2", "<none>"},
          {"[1 2]", "<none>"},
          {"1\"a\"", "<none>"},
          {"1:", "<none>"},
          {"1true", "<none>"},
          {"-1.5e3{", "<none>"},
      },
      0);
}

TEST(JsonReaderTest, Strings) {
  struct Case {
    std::string json;     // A JSON string literal.
    std::string decoded;  // Its contents; unused when |ok| is false.
    bool ok;
  } cases[] = {
      {R"("")", "", true},
      {R"("plain ascii")", "plain ascii", true},
      {R"("\"\\\/\b\f\n\r\t\v")", "\"\\/\b\f\n\r\t\v", true},
      {R"("ab\ncd")", "ab\ncd", true},
      {R"("\u00e9")", "\xC3\xA9", true},
      {R"("\u00E9x")", "\xC3\xA9x", true},
      {R"("\u20AC")", "\xE2\x82\xAC", true},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
      {R"("\uD83D\uDE00!")", "\xF0\x9F\x98\x80!", true},
      {R"("\u0000")", std::string("\0", 1), true},
      {R"("a\u0000b")", std::string("a\0b", 3), true},
      {R"("\x41")", "A", true},
      {R"("\xE9")", "\xC3\xA9", true},
      {R"("\x7f")", "\x7F", true},
      // Escape digits follow HexStringToInt.
      {R"("\u0x41")", "A", true},
      {R"("\u+041")", "A", true},
      {R"("\u 041")", "", false},
      {R"("\u004")", "", false},
      {R"("\u12")", "", false},
      {R"("\u-001")", "", false},
      {R"("\x4")", "", false},
      {R"("\xg1")", "", false},
      {R"("\x-1")", "", false},
      // Surrogates and non-characters.
      {R"("\udc00")", "", false},
      {R"("\ud800")", "", false},
      {R"("\ud800x")", "", false},
      {R"("\ud800\n")", "", false},
      {R"("\ud800\u0041")", "", false},
      {R"("\ud800\ud800")", "", false},
      {R"("\ud800\udc0")", "", false},
      {R"("\ud800\x41")", "", false},
      {R"("\uFFFF")", "", false},
      {R"("\uFFFE")", "", false},
      {R"("\uFDD0")", "", false},
      {R"("\uFDEF")", "", false},
      {R"("\uFDCF")", "\xEF\xB7\x8F", true},
      {R"("\uFDF0")", "\xEF\xB7\xB0", true},
      {R"("\ud83f\udffe")", "", false},  // U+1FFFE
      {R"("\udbff\udfff")", "", false},  // U+10FFFF
      {R"("\udbff\udffd")", "\xF4\x8F\xBF\xBD", true},
      // Unknown escapes.
      {R"("\a")", "", false},
      {R"("\U0041")", "", false},
      {R"("\0")", "", false},
      {R"("\')", "", false},
      // Raw bytes.
      {"\"line\nfeed\"", "line\nfeed", true},
      {"\"tab\tand \x01\x1F\"", "tab\tand \x01\x1F", true},
      {"\"\xE2\x82\xAC and ascii\"", "\xE2\x82\xAC and ascii", true},
      {"\"ascii, then \xC3\xA9\"", "ascii, then \xC3\xA9", true},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80", true},
      {"\"\xC0\xAF\"", "", false},          // Overlong.
      {"\"\xED\xA0\x80\"", "", false},      // Encoded surrogate.
      {"\"\xE2\x82\"", "", false},          // Truncated.
      {"\"\xE2\x82", "", false},            // Truncated at the end.
      {"\"\x80\"", "", false},              // Lone continuation byte.
      {"\"\xF5\x80\x80\x80\"", "", false},  // Above U+10FFFF.
      {"\"\xEF\xBF\xBF\"", "", false},      // U+FFFF.
      {"\"\xEF\xB7\x90\"", "", false},      // U+FDD0.
      {"\"\xF0\x9F\xBF\xBE\"", "", false},  // U+1FFFE.
      {"\"\xFF\"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.json));
    std::optional<Value> value = Parse(c.json);
    // Fatal for the same reason as in NumberTypes: when |ok| is true the value is dereferenced
    // next.
    ASSERT_EQ(c.ok, value.has_value());
    if (c.ok) {
      EXPECT_EQ(c.decoded, value->GetString());
    }
    // The same rules hold for keys.
    std::optional<Value> dict = Parse("{" + c.json + ":0}");
    ASSERT_EQ(c.ok, dict.has_value());
    if (c.ok) {
      // The lookup uses the decoded text, so an escaped key must be stored decoded: {"\x41":0} is
      // found under "A".
      EXPECT_TRUE(dict->FindKey(c.decoded));
    }
  }
}

// With a limit of 200, 199 open containers are the most that parse. Lists and dictionaries draw on
// the same count: one list around 198 dictionaries fits, around 199 it does not.
TEST(JsonReaderTest, NestingDepth) {
  auto nested_lists = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto nested_dicts = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
      text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
  };
  EXPECT_TRUE(Parse(nested_lists(199)));
  EXPECT_FALSE(Parse(nested_lists(200)));
  EXPECT_TRUE(Parse(nested_dicts(199)));
  EXPECT_FALSE(Parse(nested_dicts(200)));
  EXPECT_TRUE(Parse("[" + nested_dicts(198) + "]"));
  EXPECT_FALSE(Parse("[" + nested_dicts(199) + "]"));

  // Depth counts open containers, not siblings.
  std::string wide = "[";
  // Each sibling reaches depth 151 including the outer list. If closing a container did not give
  // its level back, the second sibling would already climb to 1 + 150 + 150 = 301 and fail. The
  // final 1 follows the last comma because trailing commas are off here.
  for (int i = 0; i < 1000; ++i)
    wide += nested_lists(150) + ",";
  wide += "1]";
  EXPECT_TRUE(Parse(wide));

  // A smaller limit.
  const std::string two = "[[1]]";
  // Two nested lists need a limit of 3, one more than their depth. A scalar opens no container and
  // passes even with 0, while a limit of 1 refuses the empty list.
  EXPECT_TRUE(ParseJson(two.data(), two.size(), 0, 3));
  EXPECT_FALSE(ParseJson(two.data(), two.size(), 0, 2));
  EXPECT_TRUE(ParseJson("1", 1, 0, 0));
  EXPECT_FALSE(ParseJson("[]", 2, 0, 1));

  // Far deeper than the limit: rejected without deep recursion.
  EXPECT_FALSE(Parse(std::string(1000000, '[')));
  // Unlike the row of open brackets above, this text is well formed, so only the depth limit can
  // reject it.
  EXPECT_FALSE(Parse(nested_dicts(100000)));
}

TEST(JsonReaderTest, ValuesStaySeparateFromTheInput) {
  std::string text = R"({"key":"value","list":["abc"]})";
  std::optional<Value> value = Parse(text);
  ASSERT_TRUE(value);
  // Overwrites the buffer in place after parsing. A Value that still pointed into the text would
  // now read "xxxxx" instead of "value".
  std::fill(text.begin(), text.end(), 'x');
  EXPECT_EQ("value", *value->FindStringKey("key"));
  EXPECT_EQ("abc", value->FindListKey("list")->GetList()[0].GetString());
}

TEST(JsonReaderTest, TextLongerThanInt32IsRejectedUnread) {
  // The length check comes before any byte is read.
  const char text[] = "[1]";
  // The stated length is a lie: the array holds 4 bytes. 2147483648 is the first length over the
  // limit, and a parser that read before checking would run past the array.
  EXPECT_FALSE(ParseJson(text, size_t{2147483648u}, 0, kJsonMaxDepth));
  // The largest size_t would turn into -1 if it were narrowed to int32_t before the check, and so
  // could pass a signed comparison.
  EXPECT_FALSE(
      ParseJson(text, std::numeric_limits<size_t>::max(), 0, kJsonMaxDepth));
}

TEST(JsonReaderDeathTest, MaxDepthAbove200) {
  // 201 is the smallest refused limit. The text is a bare scalar, so the process must stop because
  // of the argument itself and not because of nesting; the dying process must print "max_depth".
  EXPECT_DEATH(ParseJson("1", 1, 0, 201), "max_depth");
}

// Mutations of a valid document: each gives a value or none, never a crash,
// and a value survives writing and reading again.
TEST(JsonReaderTest, MutatedDocumentsParseCleanlyOrNotAtAll) {
  // Holds a byte-order mark, a comment of each kind, raw and escaped non-ASCII text, a number of
  // each numeric type, the literals and empty containers, so that a small edit can land in almost
  // any branch of the grammar.
  const std::string seed =
      "\xEF\xBB\xBF{\"text\":\"caf\xC3\xA9 \\u00e9\\ud83d\\ude00\\x41\","
      "\"n\":[0,-1,2147483648,4294967296,18446744073709551615,1.5e3],"
      "/* c */\"o\":{\"t\":true,\"f\":false,\"z\":null,\"e\":{},\"l\":[]},"
      "\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\v\"} // end\n";
  // If the seed itself stopped parsing, the rounds below would mutate an already broken document
  // and prove little.
  ASSERT_TRUE(Parse(seed));
  // The fixed seed makes each run try the same documents. The standard fixes the output of mt19937
  // but not that of the distribution classes, so plain % keeps the sequence the same across
  // libraries.
  std::mt19937 random(12345);
  const char kInteresting[] =
      "{}[]\",:\\/*-+.eE0123456789tfnux \x80\xC3\xED\xEF\xF4\xFF";
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    // An erase or a cut at position 0 can empty the text, and the next edit would then compute a
    // remainder by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t pos = random() % text.size();
      // One edit in four each: replace a byte, erase up to 8 bytes (std::string clips this at the
      // end), insert a byte, or cut the tail off. The - 1 keeps the literal's terminating NUL out
      // of the choice.
      switch (random() % 4) {
        case 0:
          text[pos] = kInteresting[random() % (sizeof(kInteresting) - 1)];
          break;
        case 1:
          text.erase(pos, 1 + random() % 8);
          break;
        case 2:
          text.insert(pos, 1,
                      kInteresting[random() % (sizeof(kInteresting) - 1)]);
          break;
        default:
          text.resize(pos);
          break;
      }
    }
    const int32_t options = (round & 1) ? AllowTrailingCommas : 0;
    std::optional<Value> value = Parse(text, options);
    if (!value)
      continue;
    ++parsed;
    std::string written;
    // The writer's depth limit cannot be reached: the seed opens five containers and each of at
    // most four edits adds no more than one.
    ASSERT_TRUE(WriteJson(*value, &written, kJsonMaxDepth));
    // Read back without options even in the odd rounds, so the writer must not carry a trailing
    // comma over into its output.
    std::optional<Value> again = Parse(written);
    ASSERT_TRUE(again) << Printable(text) << " -> " << Printable(written);
    EXPECT_TRUE(
        ValuesEquivalentForTesting(*value, *again, kWrittenDoubleTolerance))
        << Printable(text) << " -> " << Printable(written);
  }
  // The mutations leave a good share of the documents readable.
  EXPECT_GT(parsed, 500);
}

}  // namespace
}  // namespace base
