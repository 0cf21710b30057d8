// Value: the tagged tree that holds JSON documents in memory.
//
// A Value is one of null, bool, 32- and 64-bit signed and unsigned integers,
// float, double, string (UTF-8 bytes), binary, dictionary or list. The JSON
// reader (base/json/json_reader.h) builds trees, the JSON writer prints them;
// the rest of the system reads replies and configuration through the typed
// lookups and builds request bodies with the typed setters.
//
//   base::Value reply(base::Value::Type::DICTIONARY);
//   reply.SetIntKey("code", 0);
//   reply.SetStringKeyView("text", "hello");
//   reply.FindIntKey("code");                 // 0
//   reply.FindIntKey("text");                 // nullopt: not an int
//   int32_t begin;
//   reply.GetIntegerPath("result.begin", &begin);   // false: no "result"
//
// Dictionaries are vectors of {key, owned value} kept sorted by key (byte
// order, as std::string compares); keys are unique and lookups are binary
// searches. A double is always finite: every way of storing one stores 0.0 in
// place of NaN or an infinity.
//
// Reading a value as another type (GetInt on a string, FindKey on a list)
// is a programming error and stops the process. Untrusted trees are read with
// the Find*, Get*Path and GetAs* lookups, which return null, empty or false
// instead.
//
// A Value is a plain value type: not thread-safe, copied only explicitly with
// Clone(), moved cheaply. Pointers and views into a dictionary or list are
// invalidated by any change to that container.

#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <stddef.h>
#include <stdint.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_view.h"

namespace base {

class Value;

namespace internal {

// Iterator over a contiguous range that stops the process instead of reading
// or moving outside the range, or comparing with another range's iterator.
template <typename T>
class CheckedIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_const_t<T>;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  CheckedIterator() = default;
  CheckedIterator(T* start, T* current, T* end)
      : start_(start), current_(current), end_(end) {}

  T& operator*() const {
    CHECK(current_ != end_) << "list iterator dereferenced at its end";
    return *current_;
  }
  T* operator->() const { return &**this; }

  CheckedIterator& operator++() {
    CHECK(current_ != end_) << "list iterator advanced past its end";
    ++current_;
    return *this;
  }
  CheckedIterator operator++(int) {
    CheckedIterator old = *this;
    ++*this;
    return old;
  }

  bool operator==(const CheckedIterator& other) const {
    CHECK(start_ == other.start_ && end_ == other.end_)
        << "iterators of different lists compared";
    return current_ == other.current_;
  }
  bool operator!=(const CheckedIterator& other) const {
    return !(*this == other);
  }

 private:
  T* start_ = nullptr;
  T* current_ = nullptr;
  T* end_ = nullptr;
};

// The elements of a list as a range of checked iterators.
template <typename T>
class CheckedRange {
 public:
  using iterator = CheckedIterator<T>;

  CheckedRange(T* data, size_t size) : data_(data), size_(size) {}

  iterator begin() const { return iterator(data_, data_, data_ + size_); }
  iterator end() const { return iterator(data_, data_ + size_, data_ + size_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Element |index|; an index past the end stops the process.
  T& operator[](size_t index) const {
    CHECK_LT(index, size_) << "list index out of range";
    return data_[index];
  }

 private:
  T* data_;
  size_t size_;
};

// Iterator over dictionary entries giving (key, value) reference pairs, so
// that callers can neither rename a key nor drop an owned value.
template <typename EntryIterator, typename ValueType>
class DictItemIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::pair<const std::string&, ValueType&>;
  using difference_type = std::ptrdiff_t;
  using reference = value_type;

  explicit DictItemIterator(EntryIterator it) : it_(it) {}

  value_type operator*() const { return value_type(it_->first, *it_->second); }
  DictItemIterator& operator++() {
    ++it_;
    return *this;
  }
  bool operator==(const DictItemIterator& other) const {
    return it_ == other.it_;
  }
  bool operator!=(const DictItemIterator& other) const {
    return it_ != other.it_;
  }

 private:
  EntryIterator it_;
};

template <typename I>
class IteratorRange {
 public:
  using Iterator = I;

  IteratorRange(Iterator begin, Iterator end) : begin_(begin), end_(end) {}
  Iterator begin() const { return begin_; }
  Iterator end() const { return end_; }

 private:
  Iterator begin_;
  Iterator end_;
};

}  // namespace internal

class Value {
 public:
  // The type tag; the numbers are part of the data model.
  enum class Type : uint8_t {
    NONE = 0,
    BOOLEAN = 1,
    INTEGER = 2,             // int32_t
    UNSIGNED_INTEGER = 3,    // uint32_t
    INTEGER64 = 4,           // int64_t
    UNSIGNED_INTEGER64 = 5,  // uint64_t
    FLOAT = 6,
    DOUBLE = 7,
    STRING = 8,
    BINARY = 9,
    DICTIONARY = 10,
    LIST = 11,
  };

  using BlobStorage = std::vector<uint8_t>;
  using DictEntry = std::pair<std::string, std::unique_ptr<Value>>;
  using DictStorage = std::vector<DictEntry>;
  using ListStorage = std::vector<Value>;
  using ListView = internal::CheckedRange<Value>;
  using ConstListView = internal::CheckedRange<const Value>;
  using DictItemRange = internal::IteratorRange<
      internal::DictItemIterator<DictStorage::iterator, Value>>;
  using ConstDictItemRange = internal::IteratorRange<
      internal::DictItemIterator<DictStorage::const_iterator, const Value>>;

  // A null value.
  Value();
  // The zero value of |type|: false, 0, 0.0, or an empty string, byte vector,
  // dictionary or list.
  explicit Value(Type type);
  explicit Value(bool value);
  explicit Value(int32_t value);
  explicit Value(uint32_t value);
  explicit Value(int64_t value);
  explicit Value(uint64_t value);
  // A double; NaN and infinities are stored as 0.0.
  explicit Value(double value);
  // A string copied from |value| (null gives the empty string).
  explicit Value(const char* value);
  explicit Value(StringView value);
  explicit Value(std::string&& value);
  // Binary: a copy of |size| bytes at |data|.
  Value(const uint8_t* data, size_t size);
  // A dictionary from entries in any order. Entries are sorted by key; among
  // equal keys the one that came last in |entries| wins. Every entry must own
  // a value.
  explicit Value(DictStorage&& entries);
  explicit Value(ListStorage&& elements);

  // Takes the payload of |other|. |other| keeps its type; a string, binary,
  // dictionary or list payload is left empty in it.
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  // A deep copy.
  Value Clone() const;

  Type type() const { return type_; }

  // Typed reads of this value; another type stops the process.
  // BOOLEAN.
  bool GetBool() const;
  // INTEGER.
  int32_t GetInt() const;
  // INTEGER or UNSIGNED_INTEGER, the 32 bits as stored.
  uint32_t GetUint() const;
  // INTEGER (sign-extended), UNSIGNED_INTEGER (zero-extended), INTEGER64, or
  // UNSIGNED_INTEGER64 (its 64 bits as stored).
  int64_t GetInt64() const;
  // INTEGER, FLOAT or DOUBLE converted to double.
  double GetDouble() const;
  // INTEGER, FLOAT or DOUBLE converted to float.
  float GetFloat() const;
  // STRING.
  const std::string& GetString() const;
  // LIST: its elements.
  ListView GetList();
  ConstListView GetList() const;

  // For a string, copies it to |out| (when not null) and returns true; false
  // for any other type.
  bool GetAsString(std::string* out) const;
  // For a dictionary, stores this value's address in |out| (when not null)
  // and returns true; false for any other type.
  bool GetAsDictionary(Value** out);
  bool GetAsDictionary(const Value** out) const;

  // Lists; another type stops the process.
  size_t GetListSize() const;
  void Append(Value&& value);

  // Dictionaries; another type stops the process.
  //
  // The value under |key|, or null.
  Value* FindKey(StringView key);
  const Value* FindKeyConst(StringView key) const;
  // The value under |key| when it has |type|, or null.
  const Value* FindKeyOfType(StringView key, Type type) const;

  // Typed lookups: empty or null when |key| is missing or of another type.
  std::optional<bool> FindBoolKey(StringView key) const;
  // INTEGER only: an unsigned or 64-bit number gives nullopt.
  std::optional<int32_t> FindIntKey(StringView key) const;
  // INTEGER, FLOAT or DOUBLE, converted.
  std::optional<double> FindDoubleKey(StringView key) const;
  const std::string* FindStringKey(StringView key) const;
  std::string* FindStringKeyMutable(StringView key);
  const Value* FindDictKey(StringView key) const;
  Value* FindDictKeyMutable(StringView key);
  const Value* FindListKey(StringView key) const;
  Value* FindListKeyMutable(StringView key);

  // Setters: insert |key| or replace the value under it (destroying the old
  // one) and return the stored value.
  Value* SetKeyInternal(StringView key, std::unique_ptr<Value> value);
  Value* SetKeyView(StringView key, Value&& value);
  Value* SetKey(const char* key, Value&& value);
  Value* SetIntKey(StringView key, int32_t value);
  Value* SetUintKey(StringView key, uint32_t value);
  Value* SetInt64Key(StringView key, int64_t value);
  Value* SetUint64Key(StringView key, uint64_t value);
  // NaN and infinities are stored as 0.0.
  Value* SetDoubleKey(StringView key, double value);
  Value* SetStringKeyView(StringView key, StringView value);
  Value* SetStringKeyCStr(StringView key, const char* value);
  Value* SetStringKeyMove(StringView key, std::string&& value);

  // Removes every entry. The caller guarantees a dictionary.
  void ClearDict();

  // (key, value) pairs in key order.
  DictItemRange DictItemsMutable();
  ConstDictItemRange DictItems() const;

  // Merges the dictionary |other| into this one, in key order: where both
  // hold a dictionary under a key they merge recursively, otherwise a clone
  // of |other|'s value replaces this one's. |other| is unchanged and must not
  // be this value or lie inside it.
  void MergeDictionary(const Value& other);

  // Dotted paths ("result.word_list"): each component is a key of the
  // dictionary reached so far. A non-dictionary on the way, or a missing key,
  // gives null; the empty path gives this value. A trailing '.' adds no
  // component, two dots in a row give the empty key. This value must be a
  // dictionary.
  Value* FindPath(StringView path);
  const Value* FindPath(StringView path) const;
  // True when the path leads to a value, stored in |out| when not null.
  bool GetPath(StringView path, Value** out);
  bool GetPath(StringView path, const Value** out) const;
  // True when the path leads to an INTEGER, stored in |out| when not null.
  bool GetIntegerPath(StringView path, int32_t* out) const;
  // GetAsString of the value at the path; false when there is none.
  bool GetStringPath(StringView path, std::string* out) const;
  // True when the path leads to a list, stored in |out| when not null.
  bool GetListPath(StringView path, Value** out);
  bool GetListPath(StringView path, const Value** out) const;

 private:
  void ConstructOfType(Type type);
  void InitEmptyDictionary();
  void InitEmptyList();
  void MoveConstruct(Value&& other);
  void MoveAssign(Value&& other);
  void DestroyPayload();

  // First entry whose key is not less than |key|.
  DictStorage::iterator LowerBound(StringView key);
  DictStorage::const_iterator LowerBound(StringView key) const;

  Type type_;
  union {
    bool bool_value_;
    int32_t int_value_;
    uint32_t uint_value_;
    int64_t int64_value_;
    uint64_t uint64_value_;
    float float_value_;
    double double_value_;
    std::string string_value_;
    BlobStorage binary_value_;
    DictStorage dict_;
    ListStorage list_;
  };
};

}  // namespace base

#endif  // BASE_VALUES_H_
