// StringView and StringView16: non-owning references to byte and UTF-16
// text, with the search operations the string utilities are built on.
//
// A view holds a pointer and a length; the text must outlive the view. Views
// are cheap to copy and are passed by value.
//
//   base::StringView line("key=value");
//   size_t eq = line.find('=');                  // 3
//   std::string key = line.substr(0, eq).as_string();
//
// Positions are byte (or unit) offsets; every search returns npos when it
// finds nothing. Views are immutable and may be used from any thread as long
// as the referenced text does not change.

#ifndef BASE_STRINGS_STRING_VIEW_H_
#define BASE_STRINGS_STRING_VIEW_H_

#include <stddef.h>

#include <iosfwd>
#include <string>

#include "base/strings/string16.h"

namespace base {

class StringView {
 public:
  using size_type = size_t;
  using const_iterator = const char*;

  // The "not found" position, also "to the end" for lengths.
  static constexpr size_t npos = static_cast<size_t>(-1);

  // An empty view.
  constexpr StringView() : data_(nullptr), length_(0) {}
  // A NUL-terminated string; null gives an empty view.
  StringView(const char* str);  // NOLINT(google-explicit-constructor)
  // The bytes of |str| (embedded NULs included).
  StringView(const std::string& str)  // NOLINT(google-explicit-constructor)
      : data_(str.data()), length_(str.size()) {}
  // |length| bytes at |data|.
  constexpr StringView(const char* data, size_t length)
      : data_(data), length_(length) {}

  const char* data() const { return data_; }
  size_t size() const { return length_; }
  size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }

  char operator[](size_t i) const { return data_[i]; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + length_; }

  // Negative, zero or positive as this view sorts before, equal to or after
  // |other|: bytes compared unsigned, then the shorter view first.
  int compare(StringView other) const;

  // The bytes from |pos| (clamped to the length), at most |n| of them.
  StringView substr(size_t pos, size_t n = npos) const;

  // First index at or after |pos| holding |c|.
  size_t find(char c, size_t pos = 0) const;
  // First index at or after |pos| where |s| starts; an empty |s| is found at
  // |pos| when |pos| is not beyond the length.
  size_t find(StringView s, size_t pos = 0) const;
  // Last index at or before |pos| holding |c|.
  size_t rfind(char c, size_t pos = npos) const;

  // First index at or after |pos| whose byte is in |set|.
  size_t find_first_of(StringView set, size_t pos = 0) const;
  // First index at or after |pos| whose byte is not in |set|.
  size_t find_first_not_of(StringView set, size_t pos = 0) const;
  // First index at or after |pos| whose byte is not |c|.
  size_t find_first_not_of(char c, size_t pos = 0) const;
  // Last index at or before |pos| whose byte is in |set|.
  size_t find_last_of(StringView set, size_t pos = npos) const;
  // Last index at or before |pos| whose byte is not in |set|.
  size_t find_last_not_of(StringView set, size_t pos = npos) const;

  // True when the last |n| bytes of the view equal the |n| bytes at |text|.
  bool EndsWith(const char* text, size_t n) const;

  // A std::string holding a copy of the bytes.
  std::string as_string() const;
  // Replaces the contents of |target| with the bytes.
  void CopyToString(std::string* target) const;
  // Appends the bytes to |target|.
  void AppendToString(std::string* target) const;

 private:
  const char* data_;
  size_t length_;
};

bool operator==(StringView a, StringView b);
inline bool operator!=(StringView a, StringView b) {
  return !(a == b);
}
inline bool operator<(StringView a, StringView b) {
  return a.compare(b) < 0;
}
inline bool operator>(StringView a, StringView b) {
  return a.compare(b) > 0;
}
inline bool operator<=(StringView a, StringView b) {
  return a.compare(b) <= 0;
}
inline bool operator>=(StringView a, StringView b) {
  return a.compare(b) >= 0;
}

// Writes the bytes of |view|, embedded NULs included.
std::ostream& operator<<(std::ostream& out, StringView view);

class StringView16 {
 public:
  using size_type = size_t;
  using const_iterator = const char16*;

  static constexpr size_t npos = static_cast<size_t>(-1);

  constexpr StringView16() : data_(nullptr), length_(0) {}
  // A 0-terminated string of units; null gives an empty view.
  StringView16(const char16* str);   // NOLINT(google-explicit-constructor)
  StringView16(const String16& str)  // NOLINT(google-explicit-constructor)
      : data_(str.data()), length_(str.size()) {}
  constexpr StringView16(const char16* data, size_t length)
      : data_(data), length_(length) {}

  const char16* data() const { return data_; }
  size_t size() const { return length_; }
  size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }

  char16 operator[](size_t i) const { return data_[i]; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + length_; }

  // Unit by unit, then the shorter view first.
  int compare(StringView16 other) const;

  // The units from |pos| (clamped to the length), at most |n| of them.
  StringView16 substr(size_t pos, size_t n = npos) const;

 private:
  const char16* data_;
  size_t length_;
};

bool operator==(StringView16 a, StringView16 b);
inline bool operator!=(StringView16 a, StringView16 b) {
  return !(a == b);
}
inline bool operator<(StringView16 a, StringView16 b) {
  return a.compare(b) < 0;
}

}  // namespace base

#endif  // BASE_STRINGS_STRING_VIEW_H_
