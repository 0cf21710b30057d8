/*
 * Implements a tagged union whose tag, type_, says which payload member is alive; reading or
 * destroying another member would be undefined behaviour. String, binary, dictionary and list
 * payloads are started with placement new and ended in DestroyPayload, so construction, moves and
 * destruction have to keep tag and payload in step. Dictionary lookups go through LowerBound,
 * which relies on the order set up by the sorting constructor and kept by SetKeyInternal. The
 * typed Find lookups build on FindKeyConst, the typed setters end in SetKeyInternal, and the path
 * getters share FindPath. Mutable lookups mostly reuse the const ones and cast the result.
 */
#include "base/values.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace base {

namespace {

// Dictionaries up to this size are sorted in place by insertion.
constexpr size_t kInsertionSortLimit = 16;

// Used by the double constructor, which SetDoubleKey and Clone also go through. JSON has no
// notation for NaN or infinity.
double FiniteOrZero(double value) {
  return std::isfinite(value) ? value : 0.0;
}

// Byte-wise order of std::string::compare, without building a std::string.
int CompareKeys(const std::string& entry_key, StringView key) {
  // Only the shared prefix is compared first. For "ab" against "abc" common is 2, the prefixes
  // match, and the shorter key orders first, giving -1.
  size_t common = std::min(entry_key.size(), key.size());
  // With an empty key memcmp is skipped, since a view of length zero may carry a null pointer.
  // memcmp compares bytes as unsigned, as std::string does for char, so this order agrees with the
  // operator< used for sorting; if the two differed, binary searches would miss keys.
  int result = common ? memcmp(entry_key.data(), key.data(), common) : 0;
  if (result != 0)
    return result;
  if (entry_key.size() == key.size())
    return 0;
  return entry_key.size() < key.size() ? -1 : 1;
}

// The table is indexed by the tag's number, so its order must follow Value::Type: DICTIONARY is 10
// and picks "dictionary". A new type needs its name at the matching position, as the index is not
// range-checked.
const char* TypeName(Value::Type type) {
  static const char* const kNames[] = {
      "none",  "bool",   "int",    "unsigned int", "int64",      "uint64",
      "float", "double", "string", "binary",       "dictionary", "list"};
  return kNames[static_cast<size_t>(type)];
}

}  // namespace

// The tag names in the check messages make a wrong-type read easy to place.
#define CHECK_TYPE(condition) \
  CHECK(condition) << "value of type " << TypeName(type_) << ' '

// NONE has no payload, so no union member is started and DestroyPayload has nothing to end.
Value::Value() : type_(Type::NONE) {}

Value::Value(Type type) {
  ConstructOfType(type);
}

Value::Value(bool value) : type_(Type::BOOLEAN), bool_value_(value) {}

Value::Value(int32_t value) : type_(Type::INTEGER), int_value_(value) {}

Value::Value(uint32_t value)
    : type_(Type::UNSIGNED_INTEGER), uint_value_(value) {}

Value::Value(int64_t value) : type_(Type::INTEGER64), int64_value_(value) {}

Value::Value(uint64_t value)
    : type_(Type::UNSIGNED_INTEGER64), uint64_value_(value) {}

Value::Value(double value)
    : type_(Type::DOUBLE), double_value_(FiniteOrZero(value)) {}

// Without this overload a string literal would become a BOOLEAN, because the built-in
// pointer-to-bool conversion is preferred over a user-defined one to StringView.
Value::Value(const char* value) : Value(StringView(value)) {}

Value::Value(StringView value) : type_(Type::STRING) {
  // The union does not construct its members, so the string is built in place. A plain assignment
  // would work on a std::string that does not exist yet.
  new (&string_value_) std::string(value.data(), value.size());
}

Value::Value(std::string&& value) : type_(Type::STRING) {
  new (&string_value_) std::string(std::move(value));
}

Value::Value(const uint8_t* data, size_t size) : type_(Type::BINARY) {
  new (&binary_value_) BlobStorage(data, data + size);
}

Value::Value(DictStorage&& entries) : type_(Type::DICTIONARY) {
  // Clone, MergeDictionary and the item iterators dereference entry values without a null test, so
  // a null is refused here before it can enter the dictionary.
  for (const DictEntry& entry : entries)
    CHECK(entry.second) << "dictionary entry without a value";
  const auto key_less = [](const DictEntry& a, const DictEntry& b) {
    return a.first < b.first;
  };
  // Entries that are already strictly increasing need no work.
  if (std::adjacent_find(entries.begin(), entries.end(),
                         [&](const DictEntry& a, const DictEntry& b) {
                           // True for a descending pair and also for an equal one, so duplicates
                           // in otherwise sorted input still take the sorting path.
                           return !key_less(a, b);
                         }) != entries.end()) {
    // Reversing first lets a stable sort put the last of equal keys in
    // front, where std::unique keeps it.
    std::reverse(entries.begin(), entries.end());
    // Example: {b:1, a:2, b:3} reverses to {b:3, a:2, b:1}, sorts to {a:2, b:3, b:1}, and
    // std::unique then drops b:1. At the limit of 16 entries the insertion sort makes at most 120
    // swaps.
    if (entries.size() <= kInsertionSortLimit) {
      // Stable, and without the temporary buffer of std::stable_sort.
      for (size_t i = 1; i < entries.size(); ++i) {
        // Swaps only while strictly less, so equal keys never pass each other. That stability is
        // what keeps the later input entry in front.
        for (size_t j = i; j > 0 && key_less(entries[j], entries[j - 1]); --j)
          std::swap(entries[j], entries[j - 1]);
      }
    } else {
      std::stable_sort(entries.begin(), entries.end(), key_less);
    }
    // std::unique only compares neighbours, so it must run after the sort. It moves the kept
    // entries forward, and erase removes the leftovers behind them.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const DictEntry& a, const DictEntry& b) {
                                return a.first == b.first;
                              }),
                  entries.end());
  }
  new (&dict_) DictStorage(std::move(entries));
}

Value::Value(ListStorage&& elements) : type_(Type::LIST) {
  new (&list_) ListStorage(std::move(elements));
}

// type_ holds no meaningful tag until MoveConstruct sets it, so nothing may read or destroy the
// payload before that call.
Value::Value(Value&& other) noexcept {
  MoveConstruct(std::move(other));
}

Value& Value::operator=(Value&& other) noexcept {
  MoveAssign(std::move(other));
  return *this;
}

Value::~Value() {
  DestroyPayload();
}

// Starts the payload for a tag chosen at run time. It overwrites type_ without ending an earlier
// payload, so it may only run on a value that has none.
void Value::ConstructOfType(Type type) {
  type_ = type;
  switch (type) {
    case Type::NONE:
      return;
    case Type::BOOLEAN:
      bool_value_ = false;
      return;
    case Type::INTEGER:
      int_value_ = 0;
      return;
    case Type::UNSIGNED_INTEGER:
      uint_value_ = 0;
      return;
    case Type::INTEGER64:
      int64_value_ = 0;
      return;
    case Type::UNSIGNED_INTEGER64:
      uint64_value_ = 0;
      return;
    case Type::FLOAT:
      float_value_ = 0.0f;
      return;
    case Type::DOUBLE:
      double_value_ = 0.0;
      return;
    case Type::STRING:
      new (&string_value_) std::string();
      return;
    case Type::BINARY:
      new (&binary_value_) BlobStorage();
      return;
    case Type::DICTIONARY:
      InitEmptyDictionary();
      return;
    case Type::LIST:
      InitEmptyList();
      return;
  }
  // Reached only when the tag is outside the enumerators, for instance after a cast from a raw
  // number. The switch has no default, which lets compilers warn when a new type is not handled.
  CHECK(false) << "unknown value type " << static_cast<int>(type);
}

void Value::InitEmptyDictionary() {
  type_ = Type::DICTIONARY;
  new (&dict_) DictStorage();
}

void Value::InitEmptyList() {
  type_ = Type::LIST;
  new (&list_) ListStorage();
}

// Expects this value to have no live payload: either it is under construction or DestroyPayload
// has just run. Calling it over a live string or container would leak that payload.
void Value::MoveConstruct(Value&& other) {
  type_ = other.type_;
  switch (type_) {
    case Type::NONE:
      return;
    case Type::BOOLEAN:
      bool_value_ = other.bool_value_;
      return;
    case Type::INTEGER:
      int_value_ = other.int_value_;
      return;
    case Type::UNSIGNED_INTEGER:
      uint_value_ = other.uint_value_;
      return;
    case Type::INTEGER64:
      int64_value_ = other.int64_value_;
      return;
    case Type::UNSIGNED_INTEGER64:
      uint64_value_ = other.uint64_value_;
      return;
    case Type::FLOAT:
      float_value_ = other.float_value_;
      return;
    case Type::DOUBLE:
      double_value_ = other.double_value_;
      return;
    case Type::STRING:
      new (&string_value_) std::string(std::move(other.string_value_));
      // A moved-from std::string is valid but its content is unspecified, so it is cleared to
      // leave a definite empty payload. The source's tag is unchanged and its own destructor still
      // ends the member.
      other.string_value_.clear();
      return;
    case Type::BINARY:
      new (&binary_value_) BlobStorage(std::move(other.binary_value_));
      other.binary_value_.clear();
      return;
    case Type::DICTIONARY:
      new (&dict_) DictStorage(std::move(other.dict_));
      other.dict_.clear();
      return;
    case Type::LIST:
      new (&list_) ListStorage(std::move(other.list_));
      other.list_.clear();
      return;
  }
}

void Value::MoveAssign(Value&& other) {
  if (this == &other)
    return;
  // |other| may live inside this value's payload (a parent taking one of its
  // children), so it is moved out before the old payload is destroyed.
  Value taken;
  // From here on |other| is not touched again. If it was a child of this value, the next call
  // destroys it, while its content survives in |taken|.
  taken.MoveConstruct(std::move(other));
  DestroyPayload();
  MoveConstruct(std::move(taken));
}

// Ends the active member only; the default branch covers types without a destructor to run.
// Dictionary and list destructors destroy their child values in turn.
void Value::DestroyPayload() {
  switch (type_) {
    case Type::STRING:
      string_value_.~basic_string();
      break;
    case Type::BINARY:
      binary_value_.~BlobStorage();
      break;
    case Type::DICTIONARY:
      dict_.~DictStorage();
      break;
    case Type::LIST:
      list_.~ListStorage();
      break;
    default:
      break;
  }
  // Resetting the tag makes a second call do nothing and leaves the value ready for MoveConstruct.
  type_ = Type::NONE;
}

// Recurses through dictionaries and lists, so the copy shares no storage with the source.
Value Value::Clone() const {
  switch (type_) {
    case Type::NONE:
      return Value();
    case Type::BOOLEAN:
      return Value(bool_value_);
    case Type::INTEGER:
      return Value(int_value_);
    case Type::UNSIGNED_INTEGER:
      return Value(uint_value_);
    case Type::INTEGER64:
      return Value(int64_value_);
    case Type::UNSIGNED_INTEGER64:
      return Value(uint64_value_);
    // There is no float constructor. Passing float_value_ to Value would promote it to double and
    // turn the copy into a DOUBLE, so the tag is set first and the member filled in.
    case Type::FLOAT: {
      Value copy(Type::FLOAT);
      copy.float_value_ = float_value_;
      return copy;
    }
    case Type::DOUBLE:
      return Value(double_value_);
    case Type::STRING:
      return Value(StringView(string_value_));
    case Type::BINARY:
      return Value(binary_value_.data(), binary_value_.size());
    case Type::DICTIONARY: {
      // Entries are already sorted and unique, so they are copied in place
      // rather than through the sorting constructor.
      Value copy(Type::DICTIONARY);
      // Reserving up front avoids regrowing the vector. Appending in source order keeps the keys
      // sorted and unique.
      copy.dict_.reserve(dict_.size());
      for (const DictEntry& entry : dict_) {
        copy.dict_.emplace_back(entry.first,
                                std::make_unique<Value>(entry.second->Clone()));
      }
      return copy;
    }
    case Type::LIST: {
      ListStorage elements;
      elements.reserve(list_.size());
      for (const Value& element : list_)
        elements.push_back(element.Clone());
      return Value(std::move(elements));
    }
  }
  CHECK(false) << "unknown value type " << static_cast<int>(type_);
  return Value();
}

bool Value::GetBool() const {
  CHECK_TYPE(type_ == Type::BOOLEAN);
  return bool_value_;
}

// Exact type only: a number held as UNSIGNED_INTEGER or INTEGER64 stops the process even if it
// would fit.
int32_t Value::GetInt() const {
  CHECK_TYPE(type_ == Type::INTEGER);
  return int_value_;
}

// Both accepted types occupy the same 32 bits of the union, so a negative INTEGER wraps: -1 reads
// as 4294967295.
uint32_t Value::GetUint() const {
  CHECK_TYPE(type_ == Type::INTEGER || type_ == Type::UNSIGNED_INTEGER);
  return uint_value_;
}

int64_t Value::GetInt64() const {
  switch (type_) {
    case Type::INTEGER:
      return int_value_;
    case Type::UNSIGNED_INTEGER:
      // Zero-extended: 3000000000 stays positive.
      return static_cast<int64_t>(uint_value_);
    case Type::INTEGER64:
      return int64_value_;
    case Type::UNSIGNED_INTEGER64:
      // Values of 2^63 and above come out negative: 18446744073709551615 reads as -1.
      return static_cast<int64_t>(uint64_value_);
    default:
      CHECK_TYPE(false);
      // Not reached, since the failed check ends the process; it only gives the branch a return
      // value.
      return 0;
  }
}

// The accepted types all fit a double exactly. Unsigned and 64-bit integers are refused, and
// FindDoubleKey depends on this same set.
double Value::GetDouble() const {
  switch (type_) {
    case Type::INTEGER:
      return int_value_;
    case Type::FLOAT:
      return float_value_;
    case Type::DOUBLE:
      return double_value_;
    default:
      CHECK_TYPE(false);
      return 0.0;
  }
}

float Value::GetFloat() const {
  switch (type_) {
    case Type::INTEGER:
      // A float has 24 bits of precision, so larger integers may round: 16777217 becomes 16777216.
      return static_cast<float>(int_value_);
    case Type::FLOAT:
      return float_value_;
    case Type::DOUBLE:
      return static_cast<float>(double_value_);
    default:
      CHECK_TYPE(false);
      return 0.0f;
  }
}

const std::string& Value::GetString() const {
  CHECK_TYPE(type_ == Type::STRING);
  return string_value_;
}

Value::ListView Value::GetList() {
  CHECK_TYPE(type_ == Type::LIST);
  // The view keeps a raw pointer and the current size. A later Append may reallocate the vector,
  // so the view must be fetched again after it.
  return ListView(list_.data(), list_.size());
}

Value::ConstListView Value::GetList() const {
  CHECK_TYPE(type_ == Type::LIST);
  return ConstListView(list_.data(), list_.size());
}

// On a type mismatch |out| is left as it was, so a caller can preset a default. Passing null turns
// the call into a type test.
bool Value::GetAsString(std::string* out) const {
  if (type_ != Type::STRING)
    return false;
  if (out)
    *out = string_value_;
  return true;
}

bool Value::GetAsDictionary(Value** out) {
  if (type_ != Type::DICTIONARY)
    return false;
  if (out)
    *out = this;
  return true;
}

bool Value::GetAsDictionary(const Value** out) const {
  if (type_ != Type::DICTIONARY)
    return false;
  if (out)
    *out = this;
  return true;
}

size_t Value::GetListSize() const {
  CHECK_TYPE(type_ == Type::LIST);
  return list_.size();
}

void Value::Append(Value&& value) {
  CHECK_TYPE(type_ == Type::LIST);
  list_.push_back(std::move(value));
}

// Requires a live dictionary payload; callers check the type first. With keys "a" and "c",
// searching "b" gives the entry "c", which is also where "b" has to be inserted.
Value::DictStorage::iterator Value::LowerBound(StringView key) {
  return std::lower_bound(dict_.begin(), dict_.end(), key,
                          [](const DictEntry& entry, StringView k) {
                            return CompareKeys(entry.first, k) < 0;
                          });
}

Value::DictStorage::const_iterator Value::LowerBound(StringView key) const {
  return std::lower_bound(dict_.begin(), dict_.end(), key,
                          [](const DictEntry& entry, StringView k) {
                            return CompareKeys(entry.first, k) < 0;
                          });
}

Value* Value::FindKey(StringView key) {
  // Casting const away is valid because this overload runs on a non-const value.
  return const_cast<Value*>(FindKeyConst(key));
}

const Value* Value::FindKeyConst(StringView key) const {
  CHECK_TYPE(type_ == Type::DICTIONARY);
  auto it = LowerBound(key);
  // The lower bound may be the end or the next greater key, so equality must be confirmed before
  // the entry is used.
  if (it == dict_.end() || CompareKeys(it->first, key) != 0)
    return nullptr;
  return it->second.get();
}

// Compares the tag exactly, with no numeric conversion. Null covers both a missing key and a wrong
// type; callers that must tell them apart need FindKeyConst.
const Value* Value::FindKeyOfType(StringView key, Type type) const {
  const Value* value = FindKeyConst(key);
  return value && value->type_ == type ? value : nullptr;
}

std::optional<bool> Value::FindBoolKey(StringView key) const {
  const Value* value = FindKeyOfType(key, Type::BOOLEAN);
  return value ? std::optional<bool>(value->bool_value_) : std::nullopt;
}

std::optional<int32_t> Value::FindIntKey(StringView key) const {
  const Value* value = FindKeyOfType(key, Type::INTEGER);
  return value ? std::optional<int32_t>(value->int_value_) : std::nullopt;
}

std::optional<double> Value::FindDoubleKey(StringView key) const {
  const Value* value = FindKeyConst(key);
  if (!value)
    return std::nullopt;
  // Filters to the types GetDouble accepts, because GetDouble would stop the process on another
  // one. Change the two lists together.
  switch (value->type_) {
    case Type::INTEGER:
    case Type::FLOAT:
    case Type::DOUBLE:
      return value->GetDouble();
    default:
      return std::nullopt;
  }
}

const std::string* Value::FindStringKey(StringView key) const {
  const Value* value = FindKeyOfType(key, Type::STRING);
  return value ? &value->string_value_ : nullptr;
}

std::string* Value::FindStringKeyMutable(StringView key) {
  return const_cast<std::string*>(FindStringKey(key));
}

const Value* Value::FindDictKey(StringView key) const {
  return FindKeyOfType(key, Type::DICTIONARY);
}

Value* Value::FindDictKeyMutable(StringView key) {
  return const_cast<Value*>(FindDictKey(key));
}

const Value* Value::FindListKey(StringView key) const {
  return FindKeyOfType(key, Type::LIST);
}

Value* Value::FindListKeyMutable(StringView key) {
  return const_cast<Value*>(FindListKey(key));
}

// Takes ownership of |value|. The returned pointer refers to the heap object held by the entry.
Value* Value::SetKeyInternal(StringView key, std::unique_ptr<Value> value) {
  CHECK_TYPE(type_ == Type::DICTIONARY);
  CHECK(value) << "null value for key " << key;
  auto it = LowerBound(key);
  if (it != dict_.end() && CompareKeys(it->first, key) == 0) {
    // Only the value is swapped, so the key and the order stay as they are. The old value is
    // destroyed here, and pointers into it dangle.
    it->second = std::move(value);
    return it->second.get();
  }
  // The key is copied before the insertion: it may point into an entry that
  // the insertion moves.
  std::string owned_key(key.data(), key.size());
  // Inserting at the lower bound keeps the vector sorted: "b" goes before "c" in {"a", "c"}. The
  // insertion may reallocate, so |it| is replaced by the iterator emplace returns.
  it = dict_.emplace(it, std::move(owned_key), std::move(value));
  return it->second.get();
}

Value* Value::SetKeyView(StringView key, Value&& value) {
  // The payload moves to the heap before the lookup, so |value| may even be the one now stored
  // under |key|: its content is out before the old object is destroyed.
  return SetKeyInternal(key, std::make_unique<Value>(std::move(value)));
}

Value* Value::SetKey(const char* key, Value&& value) {
  return SetKeyView(StringView(key), std::move(value));
}

Value* Value::SetIntKey(StringView key, int32_t value) {
  return SetKeyView(key, Value(value));
}

Value* Value::SetUintKey(StringView key, uint32_t value) {
  return SetKeyView(key, Value(value));
}

Value* Value::SetInt64Key(StringView key, int64_t value) {
  return SetKeyView(key, Value(value));
}

Value* Value::SetUint64Key(StringView key, uint64_t value) {
  return SetKeyView(key, Value(value));
}

Value* Value::SetDoubleKey(StringView key, double value) {
  return SetKeyView(key, Value(value));
}

Value* Value::SetStringKeyView(StringView key, StringView value) {
  // The text is copied into a new Value before the dictionary changes, so |value| may view the
  // very string being replaced.
  return SetKeyView(key, Value(value));
}

Value* Value::SetStringKeyCStr(StringView key, const char* value) {
  return SetKeyView(key, Value(value));
}

Value* Value::SetStringKeyMove(StringView key, std::string&& value) {
  return SetKeyView(key, Value(std::move(value)));
}

void Value::ClearDict() {
  DCHECK(type_ == Type::DICTIONARY);
  dict_.clear();
}

// Values may be changed during the walk, but adding or removing keys invalidates the vector
// iterators inside the range.
Value::DictItemRange Value::DictItemsMutable() {
  CHECK_TYPE(type_ == Type::DICTIONARY);
  using Iterator = DictItemRange::Iterator;
  return DictItemRange(Iterator(dict_.begin()), Iterator(dict_.end()));
}

Value::ConstDictItemRange Value::DictItems() const {
  CHECK_TYPE(type_ == Type::DICTIONARY);
  using Iterator = ConstDictItemRange::Iterator;
  return ConstDictItemRange(Iterator(dict_.begin()), Iterator(dict_.end()));
}

// Example: {a:{x:1}, b:2} merged with {a:{y:3}, b:{z:4}} gives {a:{x:1, y:3}, b:{z:4}}. The loop
// walks |other|'s entries while this dictionary is written, which is why the two trees must be
// separate.
void Value::MergeDictionary(const Value& other) {
  CHECK_TYPE(type_ == Type::DICTIONARY);
  CHECK(other.type_ == Type::DICTIONARY) << "merging a non-dictionary";
  for (const DictEntry& entry : other.dict_) {
    const Value& other_value = *entry.second;
    if (other_value.type_ == Type::DICTIONARY) {
      Value* own = FindKey(entry.first);
      // A dictionary on one side only is not merged: control falls through and the clone replaces
      // whatever was under the key.
      if (own && own->type_ == Type::DICTIONARY) {
        own->MergeDictionary(other_value);
        continue;
      }
    }
    SetKeyView(entry.first, other_value.Clone());
  }
}

// Traced for "result.word_list": the dot is at 6, so the first key is substr(0, 6) and start
// becomes 7; no further dot is found, so dot becomes 16, the second key is substr(7, 9), and start
// 17 ends the loop.
const Value* Value::FindPath(StringView path) const {
  CHECK_TYPE(type_ == Type::DICTIONARY);
  const Value* current = this;
  size_t start = 0;
  while (start < path.size()) {
    size_t dot = path.find('.', start);
    if (dot == StringView::npos)
      dot = path.size();
    // Must come before the lookup, since FindKeyConst stops the process on a non-dictionary. For
    // "a.b" with a number under "a" the result is null.
    if (current->type_ != Type::DICTIONARY)
      return nullptr;
    current = current->FindKeyConst(path.substr(start, dot - start));
    if (!current)
      return nullptr;
    // Steps over the dot. For "a." start becomes 2, the path's size, and the loop ends at "a"; for
    // "a..b" the second round looks up an empty key.
    start = dot + 1;
  }
  return current;
}

Value* Value::FindPath(StringView path) {
  // The cast to const selects the other overload; without it this function would call itself
  // endlessly.
  return const_cast<Value*>(static_cast<const Value*>(this)->FindPath(path));
}

// |out| is written only on success. The path may lead to a value of whatever type, including null,
// so true says only that something is there.
bool Value::GetPath(StringView path, Value** out) {
  Value* value = FindPath(path);
  if (!value)
    return false;
  if (out)
    *out = value;
  return true;
}

bool Value::GetPath(StringView path, const Value** out) const {
  const Value* value = FindPath(path);
  if (!value)
    return false;
  if (out)
    *out = value;
  return true;
}

bool Value::GetIntegerPath(StringView path, int32_t* out) const {
  const Value* value = FindPath(path);
  // Other number types are not converted: an INTEGER64 holding 5 gives false.
  if (!value || value->type_ != Type::INTEGER)
    return false;
  if (out)
    *out = value->int_value_;
  return true;
}

bool Value::GetStringPath(StringView path, std::string* out) const {
  const Value* value = FindPath(path);
  // GetAsString does the type test and accepts a null |out|, so only a missing value needs
  // handling here.
  return value && value->GetAsString(out);
}

// |out| receives the list value itself, not a copy, so an Append through it changes this tree.
bool Value::GetListPath(StringView path, Value** out) {
  Value* value = FindPath(path);
  if (!value || value->type_ != Type::LIST)
    return false;
  if (out)
    *out = value;
  return true;
}

bool Value::GetListPath(StringView path, const Value** out) const {
  const Value* value = FindPath(path);
  if (!value || value->type_ != Type::LIST)
    return false;
  if (out)
    *out = value;
  return true;
}

#undef CHECK_TYPE

}  // namespace base
