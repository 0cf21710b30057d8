/*
 * Exercises Value, a variant that pairs a type tag with a scalar, string, binary, list or
 * dictionary payload. A typical case builds a value from JSON text or with constructors and
 * setters, acts on it, then compares the serialized text, so that one string checks contents,
 * nesting and key order together. Text cannot tell INTEGER from UNSIGNED_INTEGER or FLOAT from
 * DOUBLE, so cases about those tags compare type() instead. Misuse is covered by the death tests,
 * which expect the process to stop with a failed check.
 */
#include "base/values.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/json/values_test_util.h"

namespace base {
namespace {

using Type = Value::Type;

// Parses test JSON that is known to be valid.
Value Json(const std::string& text) {
  std::optional<Value> value =
      ParseJson(text.data(), text.size(), 0, kJsonMaxDepth);
  // Bad text is a non-fatal failure: the message shows the text, and the caller goes on with a
  // null value instead of dereferencing an empty optional.
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

std::string ToJson(const Value& value) {
  std::string json;
  // Uses the same depth limit as Json(), so nesting that was accepted on the way in is not refused
  // here for a smaller limit.
  EXPECT_TRUE(WriteJson(value, &json, kJsonMaxDepth));
  return json;
}

// Returns the keys in iteration order without sorting them, so a comparison also checks the order
// the dictionary keeps.
std::vector<std::string> Keys(const Value& dict) {
  std::vector<std::string> keys;
  for (const auto& item : dict.DictItems())
    keys.push_back(item.first);
  return keys;
}

TEST(ValueTest, ConstructOfTypeGivesZeroValues) {
  struct Case {
    Type type;
    // Floating types print with two decimals here, hence "0.00" for zero.
    const char* json;
  } cases[] = {
      {Type::NONE, "null"},   {Type::BOOLEAN, "false"},
      {Type::INTEGER, "0"},   {Type::UNSIGNED_INTEGER, "0"},
      {Type::INTEGER64, "0"}, {Type::UNSIGNED_INTEGER64, "0"},
      {Type::FLOAT, "0.00"},  {Type::DOUBLE, "0.00"},
      {Type::STRING, "\"\""}, {Type::DICTIONARY, "{}"},
      {Type::LIST, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Value value(c.type);
    EXPECT_EQ(c.type, value.type());
    // ToJson() gives a std::string, so this compares characters, not the address of the literal.
    EXPECT_EQ(c.json, ToJson(value));
  }
  // BINARY has no expected text in these tests; only its tag is checked.
  Value binary(Type::BINARY);
  EXPECT_EQ(Type::BINARY, binary.type());
  EXPECT_EQ(Type::NONE, Value().type());
}

// The argument's C++ type picks the tag, not its size: 7, 7u, int64_t{7} and uint64_t{7} are the
// same number under four tags.
TEST(ValueTest, ScalarConstructorsAndReads) {
  EXPECT_TRUE(Value(true).GetBool());
  EXPECT_EQ(Type::BOOLEAN, Value(false).type());
  EXPECT_EQ(-7, Value(-7).GetInt());
  EXPECT_EQ(Type::INTEGER, Value(-7).type());
  EXPECT_EQ(Type::UNSIGNED_INTEGER, Value(7u).type());
  EXPECT_EQ(Type::INTEGER64, Value(int64_t{7}).type());
  EXPECT_EQ(Type::UNSIGNED_INTEGER64, Value(uint64_t{7}).type());
  EXPECT_EQ(Type::DOUBLE, Value(1.5).type());
  EXPECT_EQ(1.5, Value(1.5).GetDouble());
  EXPECT_EQ("c", Value("c").GetString());
  // The cast selects the C string constructor; a null pointer there becomes an empty string.
  EXPECT_EQ("", Value(static_cast<const char*>(nullptr)).GetString());
  std::string lvalue = "view";
  EXPECT_EQ("view", Value(lvalue).GetString());
  // The explicit length of 7 (five letters, the zero byte and 'x') keeps the bytes after the zero,
  // which a plain C string would drop.
  EXPECT_EQ(std::string("bytes\0x", 7),
            Value(StringView("bytes\0x", 7)).GetString());
  EXPECT_EQ("moved", Value(std::string("moved")).GetString());
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(Type::BINARY, Value(bytes, sizeof(bytes)).type());
}

TEST(ValueTest, NumericWidening) {
  // GetUint: the 32 bits as stored.
  EXPECT_EQ(0xFFFFFFFFu, Value(-1).GetUint());
  // 3000000000 is above the int32 maximum of 2147483647, so it needs the unsigned tag.
  EXPECT_EQ(3000000000u, Value(3000000000u).GetUint());

  // GetInt64 sign-extends int32 but zero-extends uint32, so that an unsigned
  // number read by the JSON reader stays positive.
  EXPECT_EQ(-1, Value(-1).GetInt64());
  // Sign-extending the same 32 bits would give 3000000000 - 4294967296 = -1294967296.
  EXPECT_EQ(int64_t{3000000000}, Value(3000000000u).GetInt64());
  EXPECT_EQ(int64_t{0xFFFFFFFF}, Value(0xFFFFFFFFu).GetInt64());
  EXPECT_EQ(int64_t{3000000000}, Json("3000000000").GetInt64());
  EXPECT_EQ(std::numeric_limits<int64_t>::min(),
            Value(std::numeric_limits<int64_t>::min()).GetInt64());
  // The 64 bits are returned as stored: the uint64 maximum has all of them set, which reads as -1.
  EXPECT_EQ(-1, Value(std::numeric_limits<uint64_t>::max()).GetInt64());

  EXPECT_EQ(-3.0, Value(-3).GetDouble());
  EXPECT_EQ(0.0, Value(Type::FLOAT).GetDouble());
  // 2.5 has an exact float form, so narrowing from double loses nothing and exact equality holds.
  EXPECT_EQ(2.5f, Value(2.5).GetFloat());
  EXPECT_EQ(4.0f, Value(4).GetFloat());
}

TEST(ValueTest, NonFiniteDoublesAreStoredAsZero) {
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double d : cases) {
    SCOPED_TRACE(d);
    // A stored NaN would fail this check, because NaN compares unequal to every number.
    EXPECT_EQ(0.0, Value(d).GetDouble());
    Value dict(Type::DICTIONARY);
    // The setter must apply the same replacement as the constructor. It returns the stored value,
    // so the result can be read at once.
    EXPECT_EQ(0.0, dict.SetDoubleKey("d", d)->GetDouble());
    // An empty optional is not equal to 0.0, so this also proves that the key is present.
    EXPECT_EQ(0.0, dict.FindDoubleKey("d"));
    EXPECT_EQ(0.0, dict.Clone().FindDoubleKey("d"));
  }
}

// Typed reads check the tag and stop on a mismatch, even where the number would fit. The accepted
// sets differ: GetInt64() widens both INTEGER and UNSIGNED_INTEGER, while GetDouble() takes
// INTEGER but stops on UNSIGNED_INTEGER.
TEST(ValueDeathTest, WrongTypeStopsTheProcess) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so each converts to a plain function pointer and the rows can
    // share one table.
    void (*operation)();
  } cases[] = {
      {"GetInt on string", [] { Value("1").GetInt(); }},
      {"GetInt on uint", [] { Value(1u).GetInt(); }},
      {"GetBool on int", [] { Value(1).GetBool(); }},
      {"GetUint on int64", [] { Value(int64_t{1}).GetUint(); }},
      {"GetInt64 on double", [] { Value(1.0).GetInt64(); }},
      {"GetDouble on uint", [] { Value(1u).GetDouble(); }},
      {"GetFloat on int64", [] { Value(int64_t{1}).GetFloat(); }},
      {"GetString on null", [] { Value().GetString(); }},
      {"GetList on dictionary", [] { Value(Type::DICTIONARY).GetList(); }},
      {"Append to dictionary",
       [] { Value(Type::DICTIONARY).Append(Value(1)); }},
      {"GetListSize on string", [] { Value("x").GetListSize(); }},
      {"FindKey on list", [] { Value(Type::LIST).FindKey("a"); }},
      {"FindIntKey on null", [] { Value().FindIntKey("a"); }},
      {"SetIntKey on list", [] { Value(Type::LIST).SetIntKey("a", 1); }},
      {"FindPath on list", [] { Value(Type::LIST).FindPath("a"); }},
      {"DictItems on int", [] { Value(1).DictItems(); }},
      {"Dictionary entry without a value",
       [] {
         // The null pointer must be caught while the dictionary is being built, since nothing is
         // read from it afterwards.
         Value::DictStorage entries;
         entries.emplace_back("k", nullptr);
         Value dict(std::move(entries));
       }},
      {"Merge a list",
       [] { Value(Type::DICTIONARY).MergeDictionary(Value(Type::LIST)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The operation runs in a child process, so the loop goes on to the next row after each death.
    EXPECT_DEATH(c.operation(), "Check failed");
  }
}

// A moved-from value keeps its tag, while a string, list or dictionary payload is left empty. It
// can therefore still be serialized. A scalar has nothing to give up, so the 5 stays 5 on both
// sides.
TEST(ValueTest, MoveLeavesTypeWithEmptyPayload) {
  Value list(Type::LIST);
  list.Append(Value(1));
  Value dict(Type::DICTIONARY);
  dict.SetIntKey("a", 1);
  const uint8_t bytes[] = {1, 2};
  Value sources[] = {Value("text"), Value(bytes, sizeof(bytes)),
                     std::move(list), std::move(dict), Value(5)};
  // Both tables run parallel to sources, index by index. A null entry marks the binary row, whose
  // text is not compared.
  const char* expected_left[] = {"\"\"", nullptr, "[]", "{}", "5"};
  const char* expected_taken[] = {"\"text\"", nullptr, "[1]", "{\"a\":1}", "5"};
  for (size_t i = 0; i < std::size(sources); ++i) {
    SCOPED_TRACE(i);
    const Type type = sources[i].type();
    Value taken(std::move(sources[i]));
    // Reading the source after the move is intended: its tag is part of what is being tested.
    EXPECT_EQ(type, sources[i].type());
    EXPECT_EQ(type, taken.type());
    if (expected_left[i]) {
      EXPECT_EQ(expected_left[i], ToJson(sources[i]));
      EXPECT_EQ(expected_taken[i], ToJson(taken));
    }
    // Starting from a string makes the assignment drop an existing payload and, for all rows but
    // the first, change the tag as well.
    Value assigned("old payload");
    assigned = std::move(taken);
    EXPECT_EQ(type, assigned.type());
    if (expected_taken[i]) {
      EXPECT_EQ(expected_taken[i], ToJson(assigned));
    }
  }
}

TEST(ValueTest, MoveAssignFromOwnChild) {
  // The child lives inside the payload that the assignment replaces.
  Value root =
      Json(R"({"inner":{"leaf":[1,2,"long enough to be on the heap"]}})");
  // Assignment has to take the child's contents before it destroys the old payload of root; in the
  // other order it would read freed memory.
  root = std::move(*root.FindKey("inner"));
  EXPECT_EQ(R"({"leaf":[1,2,"long enough to be on the heap"]})", ToJson(root));

  // The same hazard with a list: the source is an element of the storage being replaced.
  Value list = Json(R"([["a string that does not fit inline", 2]])");
  list = std::move(list.GetList()[0]);
  EXPECT_EQ(R"(["a string that does not fit inline",2])", ToJson(list));

  Value self(Type::LIST);
  self.Append(Value("kept"));
  // Going through a reference makes this a move onto itself, which must keep the payload rather
  // than empty it.
  Value& alias = self;
  self = std::move(alias);
  EXPECT_EQ(R"(["kept"])", ToJson(self));
}

TEST(ValueTest, CloneIsDeep) {
  Value original = Json(R"({"a":{"b":[1,"x",{"c":2.5}]},"d":3000000000})");
  Value copy = original.Clone();
  EXPECT_TRUE(ValuesEquivalentForTesting(original, copy));
  // Edits a list two levels down in the copy. If the clone shared any node on that path, the 9
  // would show up in the original.
  copy.FindDictKeyMutable("a")->FindListKeyMutable("b")->Append(Value(9));
  copy.SetIntKey("d", 1);
  EXPECT_EQ(R"({"a":{"b":[1,"x",{"c":2.50}]},"d":3000000000})",
            ToJson(original));
  // The reader picked the unsigned tag because 3000000000 does not fit in int32. SetIntKey() on
  // the copy must not have changed it.
  EXPECT_EQ(Type::UNSIGNED_INTEGER, original.FindKey("d")->type());
  // The text of a FLOAT and a DOUBLE zero is the same, so only the tag can show that the clone
  // kept FLOAT.
  EXPECT_EQ(Type::FLOAT, Value(Type::FLOAT).Clone().type());
}

// Find...Key() reports a wrong type as nullopt or null, the same as a missing key, where a direct
// GetInt() would stop the process. The magnitudes are chosen by range: 3000000000 is above the
// int32 maximum, 5000000000 above the uint32 maximum of 4294967295, and 18446744073709551615 is
// the uint64 maximum.
TEST(ValueTest, TypedLookupsAcceptOnlyTheirTags) {
  Value dict = Json(R"({"int":7,"uint":3000000000,"int64":5000000000,
      "uint64":18446744073709551615,"double":1.5,"bool":true,"string":"s",
      "dict":{},"list":[],"null":null})");
  EXPECT_EQ(7, dict.FindIntKey("int"));
  EXPECT_EQ(std::nullopt, dict.FindIntKey("uint"));
  EXPECT_EQ(std::nullopt, dict.FindIntKey("int64"));
  EXPECT_EQ(std::nullopt, dict.FindIntKey("double"));
  EXPECT_EQ(std::nullopt, dict.FindIntKey("missing"));

  // INTEGER is accepted as a double, but the unsigned and 64-bit tags are not, just as with
  // GetDouble().
  EXPECT_EQ(7.0, dict.FindDoubleKey("int"));
  EXPECT_EQ(1.5, dict.FindDoubleKey("double"));
  EXPECT_EQ(std::nullopt, dict.FindDoubleKey("uint"));
  EXPECT_EQ(std::nullopt, dict.FindDoubleKey("int64"));
  EXPECT_EQ(std::nullopt, dict.FindDoubleKey("uint64"));
  EXPECT_EQ(std::nullopt, dict.FindDoubleKey("string"));

  EXPECT_EQ(true, dict.FindBoolKey("bool"));
  EXPECT_EQ(std::nullopt, dict.FindBoolKey("int"));
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_TRUE(dict.FindStringKey("string"));
  EXPECT_EQ("s", *dict.FindStringKey("string"));
  EXPECT_FALSE(dict.FindStringKey("int"));
  EXPECT_TRUE(dict.FindDictKey("dict"));
  EXPECT_FALSE(dict.FindDictKey("list"));
  EXPECT_TRUE(dict.FindListKey("list"));
  EXPECT_FALSE(dict.FindListKey("dict"));
  // A stored null is found, so it can be told apart from a missing key.
  EXPECT_TRUE(dict.FindKeyOfType("null", Type::NONE));
  EXPECT_FALSE(dict.FindKeyOfType("int", Type::UNSIGNED_INTEGER));
  EXPECT_TRUE(dict.FindKeyConst("null"));
  // A prefix of an existing key must not match.
  EXPECT_FALSE(dict.FindKey("nul"));

  *dict.FindStringKeyMutable("string") = "changed";
  // The mutable lookups point into the dictionary, so the edits need no write back; the reads
  // below see them.
  dict.FindListKeyMutable("list")->Append(Value(1));
  dict.FindDictKeyMutable("dict")->SetIntKey("k", 2);
  EXPECT_EQ("changed", *dict.FindStringKey("string"));
  EXPECT_EQ(1u, dict.FindListKey("list")->GetListSize());
  EXPECT_EQ(2, dict.FindDictKey("dict")->FindIntKey("k"));
}

TEST(ValueTest, SettersKeepKeysSortedAndUnique) {
  Value dict(Type::DICTIONARY);
  dict.SetIntKey("b", 1);
  dict.SetIntKey("a", 2);
  dict.SetIntKey("c", 3);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Keys(dict));

  // Setting an existing key replaces its value in place of adding a second entry, and may change
  // its type, here from INTEGER to STRING. The returned pointer is the one a later lookup finds.
  Value* stored = dict.SetStringKeyView("b", "replaced");
  EXPECT_EQ(stored, dict.FindKey("b"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Keys(dict));
  EXPECT_EQ("replaced", *dict.FindStringKey("b"));

  // Byte order: upper case first, prefixes first, bytes compared unsigned.
  Value order(Type::DICTIONARY);
  // 0xC3 is 195 as an unsigned byte and sorts after 'b' (98). Compared as signed char it would be
  // -61 and land before "B".
  for (const char* key : {"a", "\xC3\xA9", "B", "ab", "", "b"})
    order.SetKey(key, Value(1));
  EXPECT_EQ((std::vector<std::string>{"", "B", "a", "ab", "b", "\xC3\xA9"}),
            Keys(order));
  EXPECT_TRUE(order.FindKey(""));
  EXPECT_FALSE(order.FindKey("A"));
  // The first byte alone is only a prefix of the stored two-byte key.
  EXPECT_FALSE(order.FindKey("\xC3"));
}

// The setter decides the tag, not the value: 1 is stored as UNSIGNED_INTEGER by one setter and as
// UNSIGNED_INTEGER64 by another. The final text shows both as 1, so the tags are checked one by
// one first.
TEST(ValueTest, EverySetterStoresItsType) {
  Value dict(Type::DICTIONARY);
  std::string moved = "moved";
  EXPECT_EQ(Type::INTEGER, dict.SetIntKey("a", -1)->type());
  EXPECT_EQ(Type::UNSIGNED_INTEGER, dict.SetUintKey("b", 1)->type());
  EXPECT_EQ(Type::INTEGER64, dict.SetInt64Key("c", -1)->type());
  EXPECT_EQ(Type::UNSIGNED_INTEGER64, dict.SetUint64Key("d", 1)->type());
  EXPECT_EQ(Type::DOUBLE, dict.SetDoubleKey("e", 0.5)->type());
  EXPECT_EQ("view", dict.SetStringKeyView("f", "view")->GetString());
  EXPECT_EQ("cstr", dict.SetStringKeyCStr("g", "cstr")->GetString());
  EXPECT_EQ("moved", dict.SetStringKeyMove("h", std::move(moved))->GetString());
  EXPECT_EQ(Type::LIST, dict.SetKeyView("i", Value(Type::LIST))->type());
  // The unique_ptr hands its value over to the dictionary, and the returned pointer refers to that
  // value without owning it.
  EXPECT_EQ(Type::NONE,
            dict.SetKeyInternal("j", std::make_unique<Value>())->type());
  EXPECT_EQ(
      R"({"a":-1,"b":1,"c":-1,"d":1,"e":0.50,"f":"view","g":"cstr","h":"moved","i":[],"j":null})",
      ToJson(dict));
}

// Entries may come unsorted and with repeats. The outcome equals setting them one after another:
// "b" gets 1, 3, then 5 and keeps 5; "a" gets 2, then 6 and keeps 6.
TEST(ValueTest, DictionaryFromEntriesLastDuplicateWins) {
  Value::DictStorage entries;
  entries.emplace_back("b", std::make_unique<Value>(1));
  entries.emplace_back("a", std::make_unique<Value>(2));
  entries.emplace_back("b", std::make_unique<Value>(3));
  entries.emplace_back("c", std::make_unique<Value>(4));
  entries.emplace_back("b", std::make_unique<Value>(5));
  entries.emplace_back("a", std::make_unique<Value>(6));
  Value dict(std::move(entries));
  EXPECT_EQ(R"({"a":6,"b":5,"c":4})", ToJson(dict));
}

TEST(ValueTest, ClearDictAndItems) {
  Value dict = Json(R"({"x":1,"y":2})");
  // The item is a by-value pair, but its second member refers to the stored value, so assigning to
  // it changes the dictionary.
  for (auto item : dict.DictItemsMutable())
    item.second = Value(item.first + "!");
  EXPECT_EQ(R"({"x":"x!","y":"y!"})", ToJson(dict));
  dict.ClearDict();
  EXPECT_EQ("{}", ToJson(dict));
  EXPECT_FALSE(dict.FindKey("x"));
}

// Where both sides hold a dictionary under a key, the merge descends into it; otherwise the value
// from the argument wins. So {"x":{"q":2}} with {"x":{"p":1}} keeps both inner keys, while {"x":5}
// replaces the whole inner dictionary, and a list replaces a number without being combined with
// it.
TEST(ValueTest, MergeDictionary) {
  struct Case {
    const char* base;
    const char* other;
    const char* merged;
  } cases[] = {
      {R"({"x":{"q":2},"y":3})", R"({"x":{"p":1}})",
       R"({"x":{"p":1,"q":2},"y":3})"},
      {R"({"x":{"q":2},"y":3})", R"({"x":5})", R"({"x":5,"y":3})"},
      {R"({"x":5})", R"({"x":{"p":1}})", R"({"x":{"p":1}})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":[3]},"e":4}})",
       R"({"a":{"b":{"c":1,"d":[3]},"e":4}})"},
      {R"({})", R"({"k":"v"})", R"({"k":"v"})"},
      {R"({"k":"v"})", R"({})", R"({"k":"v"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    Value base = Json(c.base);
    const Value other = Json(c.other);
    base.MergeDictionary(other);
    EXPECT_EQ(c.merged, ToJson(base));
    // Merging must leave its argument alone. Comparing with a fresh parse makes both sides go
    // through the same serializer.
    EXPECT_EQ(ToJson(Json(c.other)), ToJson(other));
  }

  // The merged-in values are copies.
  Value base = Json(R"({})");
  Value other = Json(R"({"l":[1]})");
  base.MergeDictionary(other);
  // Appending to the source after the merge would show up in base if the two shared the list.
  other.FindListKeyMutable("l")->Append(Value(2));
  EXPECT_EQ(R"({"l":[1]})", ToJson(base));
}

TEST(ValueTest, FindPath) {
  const Value root =
      Json(R"({"a":{"b":1,"":{"c":2}},"n":1,"":{"e":3},"s":"t"})");
  // Dots separate keys, and a key may be empty: "a..c" goes through the "" entry inside "a" to
  // reach 2, and ".e" starts at the "" entry of the root. One trailing dot adds no step, so "a.b."
  // finds the same value as "a.b".
  struct Case {
    const char* path;
    const char* found;  // JSON of the value found, or null.
  } cases[] = {
      {"a.b", "1"},   {"a.b.", "1"},      {"a..c", "2"},    {".e", "3"},
      {"n", "1"},     {"n.b", nullptr},   {"s.t", nullptr}, {"a.x", nullptr},
      {"x", nullptr}, {"a.b.c", nullptr}, {"A.b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Value* found = root.FindPath(c.path);
    if (!c.found) {
      EXPECT_FALSE(found);
      // A null output pointer is accepted here, and a miss is still reported through the result.
      EXPECT_FALSE(root.GetPath(c.path, static_cast<const Value**>(nullptr)));
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(c.found, ToJson(*found));
  }
  // An empty path takes no step and gives the root itself, not the entry stored under the key "".
  EXPECT_EQ(&root, root.FindPath(""));

  // A number where a dictionary is expected ends the walk.
  const Value number_under_a = Json(R"({"a":1})");
  EXPECT_FALSE(number_under_a.FindPath("a.b"));
}

TEST(ValueTest, TypedPathReads) {
  Value root = Json(
      R"({"result":{"code":3,"big":3000000000,"text":"hi","words":[1],"obj":{}}})");
  int32_t code = 0;
  EXPECT_TRUE(root.GetIntegerPath("result.code", &code));
  EXPECT_EQ(3, code);
  // With a null output the call only tests that the path exists and has the right type.
  EXPECT_TRUE(root.GetIntegerPath("result.code", nullptr));
  // Reset so that the check after the two failed reads shows whether either of them wrote to the
  // output.
  code = 0;
  // The value has the unsigned tag, and this read accepts no other tag than INTEGER for it.
  EXPECT_FALSE(root.GetIntegerPath("result.big", &code));
  EXPECT_FALSE(root.GetIntegerPath("result.text", &code));
  EXPECT_EQ(0, code);

  std::string text;
  EXPECT_TRUE(root.GetStringPath("result.text", &text));
  EXPECT_EQ("hi", text);
  EXPECT_TRUE(root.GetStringPath("result.text", nullptr));
  EXPECT_FALSE(root.GetStringPath("result.code", &text));
  EXPECT_FALSE(root.GetStringPath("result.none", &text));

  Value* words = nullptr;
  EXPECT_TRUE(root.GetListPath("result.words", &words));
  ASSERT_TRUE(words);
  words->Append(Value(2));
  EXPECT_EQ(2u, root.FindPath("result.words")->GetListSize());
  // The failed lookup must leave the pointer as it was, because it is compared with the const
  // result further down.
  EXPECT_FALSE(root.GetListPath("result.obj", &words));
  const Value* const_words = nullptr;
  EXPECT_TRUE(static_cast<const Value&>(root).GetListPath("result.words",
                                                          &const_words));
  EXPECT_EQ(words, const_words);

  Value* obj = nullptr;
  EXPECT_TRUE(root.GetPath("result.obj", &obj));
  EXPECT_TRUE(obj->GetAsDictionary(nullptr));
  EXPECT_FALSE(root.GetPath("result.obj.x", &obj));
}

TEST(ValueTest, GetAsStringAndDictionary) {
  std::string out = "unchanged";
  EXPECT_FALSE(Value(1).GetAsString(&out));
  EXPECT_EQ("unchanged", out);
  EXPECT_TRUE(Value("s").GetAsString(&out));
  EXPECT_EQ("s", out);
  EXPECT_TRUE(Value("s").GetAsString(nullptr));

  Value dict(Type::DICTIONARY);
  Value* as_dict = nullptr;
  EXPECT_TRUE(dict.GetAsDictionary(&as_dict));
  // The output is the address of the value itself, not of a copy.
  EXPECT_EQ(&dict, as_dict);
  const Value* const_dict = nullptr;
  EXPECT_TRUE(static_cast<const Value&>(dict).GetAsDictionary(&const_dict));
  EXPECT_EQ(&dict, const_dict);
  EXPECT_FALSE(Value(Type::LIST).GetAsDictionary(&as_dict));
  // A string that happens to contain JSON is still a string; nothing is parsed.
  EXPECT_FALSE(Value("{}").GetAsDictionary(nullptr));
}

TEST(ValueTest, ListAppendAndIterate) {
  Value list(Type::LIST);
  EXPECT_EQ(0u, list.GetListSize());
  EXPECT_TRUE(list.GetList().empty());
  for (int i = 0; i < 5; ++i)
    list.Append(Value(i * 10));
  EXPECT_EQ(5u, list.GetListSize());
  int expected = 0;
  // The cast picks the const overload, so both read-only and mutable iteration are covered.
  for (const Value& element : static_cast<const Value&>(list).GetList()) {
    EXPECT_EQ(expected, element.GetInt());
    expected += 10;
  }
  // Five elements in steps of 10 leave 50, which proves that the loop visited all of them.
  EXPECT_EQ(50, expected);
  for (Value& element : list.GetList())
    element = Value(element.GetInt() + 1);
  EXPECT_EQ("[1,11,21,31,41]", ToJson(list));
  EXPECT_EQ(21, list.GetList()[2].GetInt());

  Value::ListStorage elements;
  elements.push_back(Value("a"));
  elements.push_back(Value(Type::LIST));
  EXPECT_EQ(R"(["a",[]])", ToJson(Value(std::move(elements))));
}

TEST(ValueDeathTest, ListIteratorsAreBoundsChecked) {
  Value list = Json("[1,2]");
  // Equal contents but separate storage, needed for the cross-list iterator comparison below.
  Value other = Json("[1,2]");
  auto view = list.GetList();
  // Forming the end iterator is allowed; only dereferencing it stops the process.
  EXPECT_DEATH(*view.end(), "Check failed");
  // With two elements, the second increment reaches the end, which is allowed, and the third steps
  // past it.
  EXPECT_DEATH(
      {
        auto it = view.begin();
        ++it;
        ++it;
        ++it;
      },
      "Check failed");
  EXPECT_DEATH(view[2], "Check failed");
  // Iterators from different lists may not be compared, even at the same index.
  EXPECT_DEATH((void)(view.begin() == other.GetList().begin()), "Check failed");
  Value empty(Type::LIST);
  // In an empty list begin() is already the end, so it cannot be dereferenced.
  EXPECT_DEATH(*empty.GetList().begin(), "Check failed");
}

}  // namespace
}  // namespace base
